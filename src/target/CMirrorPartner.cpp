// Partner of a mirror or an asynchronous replication. An iSCSI partner is
// the partner target's LUN written block for block at the same offsets; a
// file partner is a byte-for-byte image of the local device.
#include "target/CMirrorPartner.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "target/CISCSIInitiator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Returns 0 or a negative errno. A short write goes on from where it stopped: if 1000 of 4096
// bytes are taken, the next call writes 3096 at offset + 1000. A result of 0 counts as -EIO, since
// otherwise the loop could spin without progress.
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

// Returns 0 with the partner held in m_file or m_initiator, or an error with neither held. The
// parameters are copied before anything can fail, so after an error Ready and Write already judge
// by the new kind of partner.
int CMirrorPartner::Open(const MIRROR_DRIVE& params, ISnapshotExImpl* target, const char* logSource, bool mustAnswer)
{
    Close();
    memcpy(&m_params, &params, sizeof m_params);
    if (!m_params.m_bISCSI) {
        const char* path = m_params.FileMirror.FileName;
        if (path[0] == '\0') return RC_WIN32_INVALID_PARAMETER;
        // Without O_TRUNC an existing image keeps its contents, and O_NOFOLLOW makes the open fail
        // when the last part of the path is a symbolic link.
        const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -errno;
        IDeviceImpl* device = target != nullptr ? target->GetDeviceImplByLun(0) : nullptr;
        // The image takes the size of the target's LUN 0 device, or the recorded size when there
        // is none. A longer file is cut and a shorter one extended with zeros; a size of 0 or less
        // leaves the length alone.
        const LONGLONG size = device != nullptr ? device->GetCapacity() : m_params.DeviceSize;
        if (size > 0 && ::ftruncate(fd, size) != 0) {
            // errno is saved first because close may overwrite it.
            const int error = -errno;
            ::close(fd);
            return error;
        }
        m_file = fd;
        m_blockSize = 1;
        return 0;
    }
    const _MIRROR_ISCSI_PARTNER& partner = m_params.iSCSI;
    auto* initiator = new CISCSIInitiator(nullptr, nullptr);
    initiator->SetRdmaEnabled(target != nullptr ? target->IsRdmaEnabled() : 1);
    const int rc = initiator->Logon(partner.LocalPortal, partner.Host, static_cast<int>(partner.Port),
                                    partner.TargetName, partner.IsChap ? partner.UserName : "",
                                    partner.IsChap ? partner.Password : "", 1);
    if (rc != 0 && mustAnswer) {
        SysLog(logSource, 2, "Replication partner %s could not be logged on, error %d.", partner.TargetName, rc);
        initiator->Logout();
        delete initiator;
        return PELLARIX_ERR_CHECK_APP_LOGIN_ERROR;
    }
    // The initiator is kept although the logon failed; Write answers PARTNER_NOT_READY for as long
    // as GetLoggedOn says no.
    if (rc != 0)
        SysLog(logSource, 1, "Replication partner %s is not reachable (error %d); it is logged on when it returns.",
               partner.TargetName, rc);
    m_initiator = initiator;
    return 0;
}

// Can be called repeatedly, also with nothing open. The block size is cleared too, so that the
// next partner is asked for its own.
void CMirrorPartner::Close()
{
    if (m_initiator != nullptr) {
        m_initiator->Logout();
        delete m_initiator;
        m_initiator = nullptr;
    }
    if (m_file >= 0) ::close(m_file);
    m_file = -1;
    m_blockSize = 0;
}

bool CMirrorPartner::Ready() const
{
    return m_params.m_bISCSI ? m_initiator != nullptr && m_initiator->GetLoggedOn() : m_file >= 0;
}

// Asks the partner once and keeps the answer: the 16-byte capacity command first, then the older
// one if that fails or gives 0. A result of 0 means unknown and is not kept as an answer, so the
// next write asks again.
ULONG CMirrorPartner::BlockSize()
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

int CMirrorPartner::Write(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer)
{
    if (length == 0) return 0;
    if (!m_params.m_bISCSI)
        return m_file < 0 ? PELLARIX_ERR_UNKNOW : WriteAll(m_file, buffer, length, static_cast<off_t>(offset));
    if (m_initiator == nullptr || !m_initiator->GetLoggedOn()) return PARTNER_NOT_READY;
    const ULONG block = BlockSize();
    // A range that is not whole partner blocks cannot be written there as
    // it stands: refusing keeps both sides equal.
    if (block == 0 || offset % block != 0 || length % block != 0) return PELLARIX_ERR_UNKNOW;
    ULONG written = 0;
    // The command counts in blocks: with 512-byte blocks, offset 8192 and length 4096 become block
    // 16 and 8 blocks. The written count is compared in bytes, and a short one is a failure even
    // when the command succeeded.
    const int rc = m_initiator->iscsi_scsi_write16(lun, buffer, offset / block, length / block, &written);
    if (rc != 0) return rc;
    return written == length ? 0 : PELLARIX_ERR_WRITE_ERROR;
}
