// Synchronous mirror device. The partner's format is CMirrorPartner's: the
// partner target's LUN, or an image file, at the host write's offsets. The
// mirror's own file is its dirty-range map (CDirtyRangeMap's format).
#include "replication/sync_mirror.h"

#include "common/idle_work.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "partner/partner_initiator.h"
#include "replication/partner_log_text.h"
#include "replication/replication_alerts.h"
#include "scsi/command_answer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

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

struct CSyncMirror::WriteOp {
    WriteOp(CSyncMirror* mirror, ULONG lun, ULONGLONG at, ULONG length, bool endsWrite)
        : mirror(mirror), lun(lun), at(at), length(length), ends(endsWrite ? 2 : 1), endsWrite(endsWrite)
    {
    }
    CSyncMirror* mirror;
    ULONG lun;
    ULONGLONG at;
    ULONG length;
    std::optional<CRangeGuard::Range> syncing;  // held from before the send to the answer
    CCommandAnswer::Hold* answer = nullptr;
    std::atomic<int> ends;
    bool endsWrite;      // the write's own record (not a resend): its range is no longer under way at the end
    bool landed = false;  // WriteDone came: the local write succeeded
    CMirrorPartner::AsyncWrite partnerWrite{};
};

thread_local std::vector<CSyncMirror::WriteOp*> CSyncMirror::t_runOps;

CSyncMirror::CSyncMirror(const char* targetName, ISnapshotExImpl* target) : m_target(target)
{
    if (targetName != nullptr) strncpy(m_targetName, targetName, sizeof m_targetName - 1);
    m_partners.push_back(std::make_unique<CMirrorPartner>());
    m_partner = m_partners.back().get();
}

CSyncMirror::~CSyncMirror()
{
    Stop();
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        Partner().Close();
    }
    // Closing failed every partner write still out; the commands that made
    // them end their runs on their own threads, and the records they still
    // use go with the last of them.
    m_draining = true;
    {
        // A record that read m_draining just before it was set ends without
        // the lock and wakes no one: the count is looked at again each tick.
        std::unique_lock<std::mutex> wait(m_opsLock);
        while (m_liveOps.load() != 0) m_opsEnded.wait_for(wait, std::chrono::milliseconds(10));
    }
    const std::string path = m_map.Path();
    m_map.Close();
    if (m_removeFiles.load() && !path.empty()) ::unlink(path.c_str());
}

HANDLE CSyncMirror::GetFileHandle() const
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(Partner().IsIscsi() ? -1 : Partner().File()));
}

const char* CSyncMirror::PartnerName() const
{
    const MIRROR_DRIVE& p = Partner().Params();
    return p.m_bISCSI ? p.iSCSI.TargetName : p.FileMirror.FileName;
}

ULONG CSyncMirror::PartnerHost() const
{
    const MIRROR_DRIVE& p = Partner().Params();
    return p.m_bISCSI ? p.iSCSI.Host : 0;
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
    if (m_cutter.joinable()) m_cutter.join();
    m_stop = false;
}

int CSyncMirror::Initialize(const _ISCSI_APPLICATION_PARAMS* params, ULONG load)
{
    if (params == nullptr) return RC_WIN32_INVALID_PARAMETER;
    std::lock_guard<std::mutex> one(m_replaceLock);
    const bool repair = m_catchUp.joinable();
    // Logged on before anything stops: host writes go on to the old
    // partner meanwhile, and the catch-up thread still cuts its silent ones.
    // A repair's partner that does not answer yet is logged on by its own
    // reconnects, as at a start; the repair still says it did not answer.
    auto fresh = std::make_unique<CMirrorPartner>();
    const int opened = fresh->Open(params->MirrorDrive, m_target, m_targetName, load == 0 && !repair);
    if (opened != 0 && !repair) return opened;  // a new mirror whose partner does not answer is not made
    // Only a repair answers with its partner's logon error: a mirror loaded
    // at start is made degraded and logs on when the partner returns.
    const int rc = opened != 0 ? opened : repair ? fresh->OpenError() : 0;
    Stop();
    CMirrorPartner* old = nullptr;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        old = m_partner.load();
        m_dropping = old;
        m_partner = fresh.get();
        m_partners.push_back(std::move(fresh));
    }
    // The writes out on the old partner end there first; what is cut once
    // it stayed silent for the DEGRADED wait, or by its close, is recorded
    // and copied to the new one, without degrading the mirror.
    old->EndWrites();
    old->Close();
    m_dropping = nullptr;
    // Chunks recorded before this start are a degradation to recover from.
    if (m_map.AnyDirty() || m_map.Flag()) m_fellBehind = true;
    // Even a repair that could not reach the partner keeps recording and
    // clearing: the mirror stays degraded until the partner answers.
    // A partner that answers takes the writes again at once; chunks recorded
    // before are still copied by the catch-up.
    if (Partner().Ready())
        m_degraded = false;
    else
        Degrade(rc != 0 ? rc : PARTNER_NOT_READY);
    m_catchUp = std::thread(&CSyncMirror::CatchUpLoop, this);
    m_cutter = std::thread(&CSyncMirror::CutLoop, this);
    return rc;
}

void CSyncMirror::Degrade(int error)
{
    m_fellBehind = true;
    if (m_degraded.exchange(true)) return;
    TellDegraded(error);
}

void CSyncMirror::DegradeFromWrite(int error)
{
    m_fellBehind = true;
    if (m_degraded.exchange(true)) return;
    m_untoldDegrade = error;
    std::lock_guard<std::mutex> wake(m_wakeLock);
    m_wake.notify_all();
}

void CSyncMirror::TellDegraded(int error)
{
    SysLog(m_targetName, kLogWarning,
           "Mirror partner %s does not take writes (%s): the mirror is degraded; host writes go on and are "
           "recorded for the partner.",
           PartnerName(), PartnerErrorText(error, Partner().IsIscsi()).c_str());
    // One mail a degradation, also across a restart of this service.
    if (m_map.Flag()) return;
    m_map.SetFlag(true);
    SendReplicationAlert(ReplicationAlert::MirrorDegraded, m_targetName, PartnerName(), "", PartnerHost(),
                         Partner().Params().iSCSI.Port);
}

int CSyncMirror::MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    if (length == 0) return 0;
    if (buffer == nullptr || offset.QuadPart < 0) return RC_WIN32_INVALID_PARAMETER;
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    std::shared_lock<std::shared_mutex> guard = HoldPartner();
    bool toPartner = false;
    if (!m_map.Begin(lun, at, length, m_degraded.load(), &toPartner)) {
        // Without its record a write could differ unseen: it is refused.
        if (!m_mapFailed.exchange(true))
            SysLog(m_targetName, kLogError, "Mirror: the dirty-range record %s cannot be written (error %d); host writes "
                   "are refused.", m_map.Path().c_str(), errno);
        if (done != nullptr) *done = 0;
        return PELLARIX_ERR_WRITE_ERROR;
    }
    m_mapFailed = false;
    // Two writes of the same blocks under way at once may reach the two
    // sides in different orders: their range is copied from the local image
    // once both have ended (the chunks stay busy until then).
    if (m_underWay.Begin(lun, at, length)) m_map.MarkDirty(lun, at, length);
    // While the partner answers, every write reaches it, also one into
    // chunks still waiting for their copy: an answered write is on both sides.
    if (toPartner || !m_degraded.load())
        if (!SendHeld(lun, at, length, buffer, true)) SendToPartner(lun, at, length, buffer);
    return 0;
}

std::shared_lock<std::shared_mutex> CSyncMirror::HoldPartner()
{
    std::shared_lock<std::shared_mutex> guard(m_lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        // The partner is being swapped: this thread's queued sends leave
        // before it waits in turn, so no one waits on them meanwhile.
        idle_work::Run();
        guard.lock();
    }
    return guard;
}

bool CSyncMirror::SendHeld(ULONG lun, ULONGLONG at, ULONG length, const void* buffer, bool endsWrite)
{
    CCommandAnswer* answer = Partner().IsIscsi() ? CCommandAnswer::Current() : nullptr;
    if (answer == nullptr) return false;
    auto* op = new WriteOp(this, lun, at, length, endsWrite);
    m_liveOps.fetch_add(1);
    op->syncing.emplace(m_syncGuard, at, length, std::chrono::milliseconds(0));
    if (!op->syncing->Held()) {
        // A copy holding these chunks waits on the same partner: the wait
        // counts as one on the partner (a silent one is cut at the DEGRADED
        // wait, the copy's write with it), and past that wait the write is
        // recorded for the catch-up instead.
        CMirrorPartner::Sending waiting(Partner());
        op->syncing.reset();
        op->syncing.emplace(m_syncGuard, at, length, std::chrono::milliseconds(Partner().AnswerWaitLeft()));
        // The copy's write got no answer within the DEGRADED wait either:
        // the mirror is degraded now, so neither this write's resend nor
        // the next writes wait once more (the waits ending here may leave
        // none counted, and the silence would be timed afresh).
        if (!op->syncing->Held()) DegradeFromWrite(PARTNER_NOT_READY);
    }
    // The command's answer waits for the partner's; a write of its own
    // also ends with the command's run.
    op->answer = answer->Take(endsWrite ? &CommandRunEnded : nullptr, op);
    if (endsWrite) t_runOps.push_back(op);
    if (!op->syncing->Held()) {
        op->syncing.reset();
        m_map.MarkDirty(lun, at, length);
        EndOp(op);
        return true;
    }
    const int rc = Partner().WriteAsync(lun, at, length, buffer, &PartnerWriteEnded, op, &op->partnerWrite);
    if (rc != PARTNER_PENDING) {
        // Not sent: recorded and degraded here, as a waited write would be.
        op->syncing.reset();
        m_map.MarkDirty(lun, at, length);
        Degrade(rc);
        EndOp(op);
    }
    return true;
}

void CSyncMirror::PartnerWriteEnded(void* context, int result)
{
    auto* op = static_cast<WriteOp*>(context);
    CSyncMirror* mirror = op->mirror;
    op->syncing.reset();
    if (result != 0 && op->partnerWrite.partner == mirror->m_dropping.load()) {
        mirror->m_map.MarkDirty(op->lun, op->at, op->length);
    } else if (result != 0) {
        mirror->m_map.MarkDirty(op->lun, op->at, op->length);
        // Logging and the alert are the catch-up thread's: this may be the
        // partner's receive thread, which must not wait on anything.
        mirror->m_fellBehind = true;
        int none = 0;
        if (mirror->m_heldFailure.compare_exchange_strong(none, result)) {
            std::lock_guard<std::mutex> wake(mirror->m_wakeLock);
            mirror->m_wake.notify_all();
        }
    }
    mirror->EndOp(op);
}

void CSyncMirror::CommandRunEnded(void* context)
{
    auto* op = static_cast<WriteOp*>(context);
    const auto at = std::find(t_runOps.begin(), t_runOps.end(), op);
    if (at != t_runOps.end()) t_runOps.erase(at);
    // A local write that failed left the sides apart only where the partner
    // took it: the range is copied again from the local image.
    if (!op->landed) op->mirror->m_map.MarkDirty(op->lun, op->at, op->length);
    op->mirror->EndOp(op);
}

void CSyncMirror::EndOp(WriteOp* op)
{
    if (op->ends.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (op->endsWrite) {
        m_underWay.End(op->lun, op->at, op->length);
        m_map.End(op->lun, op->at, op->length);
    }
    CCommandAnswer::Hold* answer = op->answer;
    delete op;
    // Read first: once the count is 0 a going mirror may be freed.
    if (m_draining.load()) {
        std::lock_guard<std::mutex> ended(m_opsLock);
        if (m_liveOps.fetch_sub(1) == 1) m_opsEnded.notify_all();
    } else {
        m_liveOps.fetch_sub(1);
    }
    CCommandAnswer::Release(answer);
}

void CSyncMirror::SendToPartner(ULONG lun, ULONGLONG at, ULONG length, const void* buffer)
{
    int rc = 0;
    {
        CRangeGuard::Range syncing(m_syncGuard, at, length, false);
        rc = Partner().WriteOnce(lun, at, length, buffer);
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
        std::shared_lock<std::shared_mutex> guard = HoldPartner();
        if (!SendHeld(lun, at, length, buffer, false)) SendToPartner(lun, at, length, buffer);
    }
    // A write whose partner write is still out ends with it.
    for (WriteOp* op : t_runOps) {
        if (op->mirror != this || op->lun != lun || op->at != at || op->landed) continue;
        op->landed = true;
        return;
    }
    m_underWay.End(lun, at, length);
    m_map.End(lun, at, length);
}

ULONG CSyncMirror::GetStatus(ULONG)
{
    if (m_mapFailed.load()) return MIRROR_STATE_FAIL;
    if (m_degraded.load() || !Partner().Ready() || !Partner().Answering(CMirrorPartner::kAnswerMs))
        return MIRROR_STATE_DEGRADED;
    // A chunk whose copy is still on its way is not on the partner yet.
    return m_map.AnyUncopied() ? MIRROR_STATE_PENDING : MIRROR_STATE_WORKING;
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
            rc = Partner().CopyRecorded(m_map, m_syncGuard, m_target, m_stop, &copied);
        }
        if (m_stop.load()) return;
        if (rc != 0 && rc != CMirrorPartner::kCopyBusy) {
            Degrade(rc);
            return;
        }
        if (rc == 0 && !m_map.AnyUncopied() && !m_degraded.load()) break;
        // Chunks under a host write are taken on the next round.
        std::unique_lock<std::mutex> wait(m_wakeLock);
        m_wake.wait_for(wait, std::chrono::milliseconds(10), [&] { return m_stop.load(); });
        if (m_stop.load() || m_degraded.load()) return;
    }
    m_map.Flush();
    // Ranges of overlapping writes are copied as a matter of course; only a
    // return from degradation is told.
    if (m_fellBehind.exchange(false))
        SysLog(m_targetName, kLogInfo,
               "Mirror partner %s is synchronous again: %llu bytes copied (%llu recorded) in %s, without a full "
               "synchronisation.",
               PartnerName(), static_cast<unsigned long long>(copied), static_cast<unsigned long long>(recorded),
               DurationText(GetTickCount() - began).c_str());
    if (!m_map.Flag()) return;
    m_map.SetFlag(false);
    SendReplicationAlert(ReplicationAlert::MirrorRecovered, m_targetName, PartnerName(), "", PartnerHost(),
                         Partner().Params().iSCSI.Port);
}

// Writes out on a partner that stopped answering end failed once it has
// been silent for the DEGRADED wait, so their host commands are answered by
// then. A thread of its own: the catch-up's copies and probes wait on the
// partner (or on a chunk a full copy sends) themselves.
void CSyncMirror::CutLoop()
{
    for (;;) {
        {
            // Awake when the writes out reach the wait, not up to a tick later.
            const auto cutDue = std::chrono::milliseconds(Partner().AnswerWaitLeft() + 1);
            std::unique_lock<std::mutex> wait(m_wakeLock);
            m_wake.wait_for(wait, std::min<std::chrono::milliseconds>(kCatchUpTick, cutDue),
                            [&] { return m_stop.load(); });
        }
        if (m_stop.load()) return;
        if (Partner().CutIfSilent()) Degrade(PARTNER_NOT_READY);
    }
}

void CSyncMirror::CatchUpLoop()
{
    DWORD readySince = 0, lastFlush = GetTickCount();
    for (;;) {
        {
            std::unique_lock<std::mutex> wait(m_wakeLock);
            m_wake.wait_for(wait, kCatchUpTick, [&] {
                return m_stop.load() || m_heldFailure.load() != 0 || m_untoldDegrade.load() != 0;
            });
        }
        if (m_stop.load()) return;
        // Partner writes that ended failed on the partner's receive thread.
        if (const int failure = m_heldFailure.exchange(0); failure != 0) Degrade(failure);
        if (const int untold = m_untoldDegrade.exchange(0); untold != 0) TellDegraded(untold);
        const DWORD now = GetTickCount();
        if (now - lastFlush >= kFlushMs) {
            m_map.Flush();
            lastFlush = now;
        }
        if (!Partner().Ready()) {
            readySince = 0;
            Degrade(PARTNER_NOT_READY);
            continue;
        }
        if (readySince == 0) readySince = now;
        // An alert mailed for a degradation is answered once all is copied.
        const bool behind = m_degraded.load() || m_map.AnyDirty() || m_map.Flag();
        if (!behind) {
            if (Partner().Quiet(kQuietMs))
                if (const int rc = Partner().Probe(); rc != 0) Degrade(rc);
            continue;
        }
        if (now - readySince < kSettleMs) continue;
        // A session still logged on to a partner that stopped answering
        // (frozen) is no return: the catch-up starts once it answers.
        if (const int rc = Partner().Probe(); rc != 0) {
            readySince = 0;
            Degrade(rc);
            continue;
        }
        CatchUp();
    }
}
