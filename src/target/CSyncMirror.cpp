// Synchronous mirror device. The partner's format is CMirrorPartner's: the
// partner target's LUN, or an image file, at the host write's offsets; the
// mirror keeps nothing of its own on disk.
#include "target/CSyncMirror.h"

#include "common/result_codes.h"
#include "target/CISCSIInitiator.h"

#include <cstring>

CSyncMirror::CSyncMirror(const char* targetName, ISnapshotExImpl* target) : m_target(target)
{
    if (targetName != nullptr) strncpy(m_targetName, targetName, sizeof m_targetName - 1);
}

CSyncMirror::~CSyncMirror()
{
    // Waits for writes that still hold the lock shared before the partner is closed under them.
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_partner.Close();
}

HANDLE CSyncMirror::GetFileHandle() const
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_partner.IsIscsi() ? -1 : m_partner.File()));
}

int CSyncMirror::Initialize(const _ISCSI_APPLICATION_PARAMS* params, ULONG load)
{
    if (params == nullptr) return RC_WIN32_INVALID_PARAMETER;
    std::unique_lock<std::shared_mutex> guard(m_lock);
    return m_partner.Open(params->MirrorDrive, m_target, m_targetName, load == 0);
}

int CSyncMirror::MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (length == 0) return 0;
    // A negative offset must stop here: cast to unsigned below, it would become a huge position.
    if (buffer == nullptr || offset.QuadPart < 0) return RC_WIN32_INVALID_PARAMETER;
    std::shared_lock<std::shared_mutex> guard(m_lock);
    // Taken after m_lock and held until the partner has answered, so a synchronisation cannot copy
    // the same chunk halfway through this write.
    CRangeGuard::Range syncing(m_syncGuard, static_cast<ULONGLONG>(offset.QuadPart), length, false);
    const int rc = m_partner.Write(lun, static_cast<ULONGLONG>(offset.QuadPart), length, buffer);
    // Only a failure touches done; on success the caller's value stays as it was, so it is no byte
    // count.
    if (rc != 0 && done != nullptr) *done = 0;
    return rc;
}

// Answers WORKING or FAIL from the partner's readiness at this moment; PENDING is not used here
// and the argument is ignored.
ULONG CSyncMirror::GetStatus(ULONG)
{
    return m_partner.Ready() ? MIRROR_STATE_WORKING : MIRROR_STATE_FAIL;
}
