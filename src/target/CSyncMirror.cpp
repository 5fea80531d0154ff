// Synchronous mirror device.
//
// Partner formats: an iSCSI partner is the partner target's own LUN, written
// block for block at the host write's offset (no header, no metadata); a
// file partner is a plain image of the local device, byte for byte at the
// same offsets, created 0600 and sized to the local device.
#include "target/CSyncMirror.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "target/CISCSIInitiator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes the whole range at offset; the negated errno on failure.
int WriteAll(int fd, const void* buffer, size_t length, off_t offset)
{
    const auto* bytes = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -errno : -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

CSyncMirror::CSyncMirror(const char* targetName, ISnapshotExImpl* target) : m_target(target)
{
    if (targetName != nullptr) strncpy(m_targetName, targetName, sizeof m_targetName - 1);
}

CSyncMirror::~CSyncMirror() { Close(); }

void CSyncMirror::Close()
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (m_initiator != nullptr) {
        m_initiator->Logout();
        delete m_initiator;
        m_initiator = nullptr;
    }
    if (m_file >= 0) ::close(m_file);
    m_file = -1;
    m_blockSize = 0;
}

HANDLE CSyncMirror::GetFileHandle() const
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_isIscsi ? -1 : m_file));
}

int CSyncMirror::OpenFile()
{
    const char* path = m_params.FileMirror.FileName;
    if (path[0] == '\0') return RC_WIN32_INVALID_PARAMETER;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    IDeviceImpl* device = m_target != nullptr ? m_target->GetDeviceImplByLun(0) : nullptr;
    const LONGLONG size = device != nullptr ? device->GetCapacity() : m_params.DeviceSize;
    if (size > 0 && ::ftruncate(fd, size) != 0) {
        const int error = -errno;
        ::close(fd);
        return error;
    }
    m_file = fd;
    m_blockSize = 1;
    return 0;
}

int CSyncMirror::OpenPartner(ULONG load)
{
    const _MIRROR_ISCSI_PARTNER& partner = m_params.iSCSI;
    auto* initiator = new CISCSIInitiator(nullptr, nullptr);
    initiator->SetRdmaEnabled(m_target != nullptr ? m_target->IsRdmaEnabled() : 1);
    const char* user = partner.IsChap ? partner.UserName : "";
    const char* password = partner.IsChap ? partner.Password : "";
    const int rc = initiator->Logon(partner.LocalPortal, partner.Host, static_cast<int>(partner.Port),
                                    partner.TargetName, user, password, 1);
    if (rc != 0 && load == 0) {
        SysLog(m_targetName, 2, "Mirror partner %s could not be logged on, error %d.", partner.TargetName, rc);
        initiator->Logout();
        delete initiator;
        return PELLARIX_ERR_CHECK_APP_LOGIN_ERROR;
    }
    if (rc != 0)
        SysLog(m_targetName, 1, "Mirror partner %s is not reachable (error %d); writes wait for its return.",
               partner.TargetName, rc);
    m_initiator = initiator;
    return 0;
}

int CSyncMirror::Initialize(const _ISCSI_APPLICATION_PARAMS* params, ULONG load)
{
    if (params == nullptr) return RC_WIN32_INVALID_PARAMETER;
    Close();
    std::unique_lock<std::shared_mutex> guard(m_lock);
    memcpy(&m_params, &params->MirrorDrive, sizeof m_params);
    m_isIscsi = m_params.m_bISCSI ? 1 : 0;
    return m_isIscsi ? OpenPartner(load) : OpenFile();
}

ULONG CSyncMirror::PartnerBlockSize()
{
    ULONG size = m_blockSize.load();
    if (size != 0 || m_initiator == nullptr) return size;
    ULONGLONG lastLba = 0;
    ULONG block = 0;
    if (m_initiator->iscsi_scsi_read_caps16(0, &lastLba, &block) != 0 || block == 0) {
        ULONG last32 = 0;
        if (m_initiator->iscsi_scsi_read_caps(0, &last32, &block) != 0) return 0;
    }
    m_blockSize = block;
    return block;
}

int CSyncMirror::MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (length == 0) return 0;
    if (buffer == nullptr || offset.QuadPart < 0) return RC_WIN32_INVALID_PARAMETER;
    std::shared_lock<std::shared_mutex> guard(m_lock);
    std::shared_lock<std::shared_mutex> syncing(m_syncGuard);
    if (!m_isIscsi) return m_file < 0 ? PELLARIX_ERR_UNKNOW : WriteAll(m_file, buffer, length, offset.QuadPart);
    if (m_initiator == nullptr || !m_initiator->GetLoggedOn()) {
        if (done != nullptr) *done = 0;
        return PARTNER_NOT_READY;
    }
    const ULONG block = PartnerBlockSize();
    // A range that is not whole partner blocks cannot be written there as
    // it stands: refusing keeps both sides equal.
    if (block == 0 || offset.QuadPart % block != 0 || length % block != 0) return PELLARIX_ERR_UNKNOW;
    ULONG written = 0;
    const int rc = m_initiator->iscsi_scsi_write16(lun, buffer, static_cast<ULONGLONG>(offset.QuadPart) / block,
                                                   length / block, &written);
    if (rc != 0) return rc;
    return written == length ? 0 : PELLARIX_ERR_WRITE_ERROR;
}

ULONG CSyncMirror::GetStatus(ULONG)
{
    if (!m_isIscsi) return m_file >= 0 ? MIRROR_STATE_WORKING : MIRROR_STATE_FAIL;
    return m_initiator != nullptr && m_initiator->GetLoggedOn() ? MIRROR_STATE_WORKING : MIRROR_STATE_FAIL;
}
