// Synchronous mirror device. The partner's format is CMirrorPartner's: the
// partner target's LUN, or an image file, at the host write's offsets. The
// mirror's own file is its dirty-range map (CDirtyRangeMap's format).
#include "replication/CSyncMirror.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "replication/CISCSIInitiator.h"
#include "replication/replication_alerts.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

constexpr auto kCatchUpTick = std::chrono::milliseconds(200);
// Recorded chunks go to a returning partner only once it has answered this
// long: writes a stalled partner still held from before are done by then.
constexpr DWORD kSettleMs = 1000;
constexpr DWORD kFlushMs = 1000;
// A partner that took no command for this long is asked whether it still
// answers: a frozen one is then said DEGRADED without a host write waiting.
constexpr DWORD kQuietMs = 1000;

}  // namespace

CSyncMirror::CSyncMirror(const char* targetName, ISnapshotExImpl* target) : m_target(target)
{
    if (targetName != nullptr) strncpy(m_targetName, targetName, sizeof m_targetName - 1);
}

CSyncMirror::~CSyncMirror()
{
    Stop();
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_partner.Close();
    }
    const std::string path = m_map.Path();
    m_map.Close();
    if (m_removeFiles.load() && !path.empty()) ::unlink(path.c_str());
}

HANDLE CSyncMirror::GetFileHandle() const
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_partner.IsIscsi() ? -1 : m_partner.File()));
}

const char* CSyncMirror::PartnerName() const
{
    const MIRROR_DRIVE& p = m_partner.Params();
    return p.m_bISCSI ? p.iSCSI.TargetName : p.FileMirror.FileName;
}

int CSyncMirror::OpenRangeMap(const std::string& path, bool fresh)
{
    return m_map.OpenFor(m_target, path, fresh);
}

void CSyncMirror::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_catchUp.joinable()) m_catchUp.join();
    m_stop = false;
}

int CSyncMirror::Initialize(const _ISCSI_APPLICATION_PARAMS* params, ULONG load)
{
    if (params == nullptr) return RC_WIN32_INVALID_PARAMETER;
    const bool repair = m_catchUp.joinable();
    Stop();
    int rc = 0;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        rc = m_partner.Open(params->MirrorDrive, m_target, m_targetName, load == 0);
    }
    if (rc != 0 && !repair) return rc;  // a new mirror whose partner does not answer is not made
    // Chunks recorded before this start are a degradation to recover from.
    if (m_map.AnyDirty() || m_map.Flag()) m_fellBehind = true;
    // Even a repair that could not reach the partner keeps recording and
    // clearing: the mirror stays degraded until the next repair.
    // A partner that answers takes the writes again at once; chunks recorded
    // before are still copied by the catch-up.
    if (m_partner.Ready())
        m_degraded = false;
    else
        Degrade(rc != 0 ? rc : PARTNER_NOT_READY);
    m_catchUp = std::thread(&CSyncMirror::CatchUpLoop, this);
    return rc;
}

void CSyncMirror::Degrade(int error)
{
    m_fellBehind = true;
    if (m_degraded.exchange(true)) return;
    SysLog(m_targetName, 1,
           "Mirror partner %s does not take writes (error %d): the mirror is degraded; host writes go on and are "
           "recorded for the partner.",
           PartnerName(), error);
    // One mail a degradation, also across a restart of this service.
    if (m_map.Flag()) return;
    m_map.SetFlag(true);
    SendReplicationAlert(ReplicationAlert::MirrorDegraded, m_targetName, PartnerName(), "");
}

int CSyncMirror::MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (length == 0) return 0;
    if (buffer == nullptr || offset.QuadPart < 0) return RC_WIN32_INVALID_PARAMETER;
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    std::shared_lock<std::shared_mutex> guard(m_lock);
    bool toPartner = false;
    if (!m_map.Begin(lun, at, length, m_degraded.load(), &toPartner)) {
        // Without its record a write could differ unseen: it is refused.
        if (!m_mapFailed.exchange(true))
            SysLog(m_targetName, 2, "Mirror: the dirty-range record %s cannot be written (error %d); host writes "
                   "are refused.", m_map.Path().c_str(), errno);
        if (done != nullptr) *done = 0;
        return PELLARIX_ERR_WRITE_ERROR;
    }
    m_mapFailed = false;
    if (m_underWay.Begin(lun, at, length)) m_map.MarkDirty(lun, at, length);
    // While the partner answers, every write reaches it, also one into
    // chunks still waiting for their copy: an answered write is on both sides.
    if (toPartner || !m_degraded.load()) SendToPartner(lun, at, length, buffer);
    return 0;
}

void CSyncMirror::SendToPartner(ULONG lun, ULONGLONG at, ULONG length, const void* buffer)
{
    int rc = 0;
    {
        CRangeGuard::Range syncing(m_syncGuard, at, length, false);
        rc = m_partner.WriteOnce(lun, at, length, buffer);
    }
    if (rc == 0) return;
    m_map.MarkDirty(lun, at, length);
    Degrade(rc);
}

void CSyncMirror::WriteDone(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, bool resend)
{
    if (length == 0 || offset.QuadPart < 0) return;
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    if (resend && !m_degraded.load() && buffer != nullptr) {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        SendToPartner(lun, at, length, buffer);
    }
    m_underWay.End(lun, at, length);
    m_map.End(lun, at, length);
}

ULONG CSyncMirror::GetStatus(ULONG)
{
    if (m_mapFailed.load()) return MIRROR_STATE_FAIL;
    if (m_degraded.load() || !m_partner.Ready() || !m_partner.Answering(CMirrorPartner::kAnswerMs))
        return MIRROR_STATE_DEGRADED;
    return m_map.AnyDirty() ? MIRROR_STATE_PENDING : MIRROR_STATE_WORKING;
}

// Copies what was recorded once the partner answers, and says when the
// mirror is synchronous again.
void CSyncMirror::CatchUp()
{
    ULONGLONG copied = 0;
    const DWORD began = GetTickCount();
    const ULONGLONG recorded = m_map.DirtyBytes();
    for (;;) {
        // New writes to chunks the partner holds go to it again.
        m_degraded = false;
        int rc = 0;
        {
            std::shared_lock<std::shared_mutex> guard(m_lock);
            rc = m_partner.CopyRecorded(m_map, m_syncGuard, m_target, m_stop, &copied);
        }
        if (m_stop.load()) return;
        if (rc != 0 && rc != CMirrorPartner::kCopyBusy) {
            Degrade(rc);
            return;
        }
        if (rc == 0 && !m_map.AnyDirty() && !m_degraded.load()) break;
        // Chunks under a host write are taken on the next round.
        std::unique_lock<std::mutex> wait(m_wakeLock);
        m_wake.wait_for(wait, std::chrono::milliseconds(10), [&] { return m_stop.load(); });
        if (m_stop.load() || m_degraded.load()) return;
    }
    m_map.Flush();
    // Ranges of overlapping writes are copied as a matter of course; only a
    // return from degradation is told.
    if (m_fellBehind.exchange(false))
        SysLog(m_targetName, 0,
               "Mirror partner %s is synchronous again: %llu bytes copied (%llu recorded) in %u seconds, without a full "
               "synchronisation.",
               PartnerName(), static_cast<unsigned long long>(copied), static_cast<unsigned long long>(recorded),
               static_cast<unsigned>((GetTickCount() - began) / 1000));
    if (!m_map.Flag()) return;
    m_map.SetFlag(false);
    SendReplicationAlert(ReplicationAlert::MirrorRecovered, m_targetName, PartnerName(), "");
}

void CSyncMirror::CatchUpLoop()
{
    DWORD readySince = 0, lastFlush = GetTickCount();
    for (;;) {
        {
            std::unique_lock<std::mutex> wait(m_wakeLock);
            m_wake.wait_for(wait, kCatchUpTick, [&] { return m_stop.load(); });
        }
        if (m_stop.load()) return;
        const DWORD now = GetTickCount();
        if (now - lastFlush >= kFlushMs) {
            m_map.Flush();
            lastFlush = now;
        }
        if (!m_partner.Ready()) {
            readySince = 0;
            Degrade(PARTNER_NOT_READY);
            continue;
        }
        if (readySince == 0) readySince = now;
        // An alert mailed for a degradation is answered once all is copied.
        const bool behind = m_degraded.load() || m_map.AnyDirty() || m_map.Flag();
        if (!behind) {
            if (m_partner.Quiet(kQuietMs))
                if (const int rc = m_partner.Probe(); rc != 0) Degrade(rc);
            continue;
        }
        if (now - readySince < kSettleMs) continue;
        // A session still logged on to a partner that stopped answering
        // (frozen) is no return: the catch-up starts once it answers.
        if (const int rc = m_partner.Probe(); rc != 0) {
            readySince = 0;
            Degrade(rc);
            continue;
        }
        CatchUp();
    }
}
