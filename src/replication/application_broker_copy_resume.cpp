// A full copy that was cut short (or a new application's first one) goes
// on by itself once the partner takes it; a partner short of space is
// tried again less and less often.
#include "replication/application_broker.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "replication/async_replication.h"
#include "replication/sync_mirror.h"
#include "replication/target_synchronize.h"
#include "replication/application_files.h"
#include "replication/partner_source.h"
#include "replication/replication_alerts.h"
#include "takeover/failover_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr auto kResumeTick = std::chrono::seconds(1);

// After a copy could not start, the next try waits this long.
constexpr DWORD kResumeRetryMs = 5000;
// How long a new application's first copy waits for the request that starts it.
constexpr DWORD kFirstCopyRequestMs = 150000;

}  // namespace

void CApplication::OpenCopyRecord(const _ISCSI_APPLICATION* record, ULONG load)
{
    const _ISCSI_APPLICATION_PARAMS& p = record->Params;
    const char* work = record->Type == ISCSI_APPLICATION_TYPE_CLUSTER ? p.FailOver.WorkPath : p.MirrorDrive.WorkPath;
    const std::string folder = ApplicationFilesFolder(std::string(work, strnlen(work, RECORD_PATH_LENGTH)), record->ID);
    if (folder.empty()) return;
    m_hasCopyRecord = true;
    m_copyRecord.Open(folder + "/fullcopy-" + std::to_string(record->ID) + ".progress");
    // A new application starts with no copy of an earlier one of its id.
    if (load == 0) m_copyRecord.Finish();
    ULONGLONG start = 0, end = 0, done = 0;
    if (m_takeover != nullptr && m_copyRecord.FoundOnly() && m_copyRecord.Get(&start, &end, &done))
        SysLog(record->TargetName, kLogWarning,
               "A verification found bytes %llu to %llu differing on the partner; until a synchronisation from "
               "either node copies them the pair is not synchronised.",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(std::min(end, UnitBytes())));
    else if (m_copyRecord.Get(&start, &end, &done))
        SysLog(record->TargetName, kLogWarning,
               "A full copy to the partner was cut short at %llu of %llu bytes; it goes on once the partner answers, "
               "and until it ends the partner is not synchronised.",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(std::min(end, UnitBytes())));
}

void CApplication::NeedFullCopy()
{
    if (!m_hasCopyRecord) return;
    m_resumeNotBefore = (GetTickCount() + kFirstCopyRequestMs) | 1;
    if (const int rc = m_copyRecord.Begin(0, CFullCopyRecord::kWholeUnit, 0); rc != 0)
        SysLog(m_record != nullptr ? m_record->TargetName : "", kLogError,
               "The record of the first full copy %s cannot be written (error %d).", m_copyRecord.Path().c_str(), rc);
}

bool CApplication::PartnerTakesCopy() const
{
    if (m_mirror != nullptr) {
        const ULONG state = m_mirror->GetStatus(0);
        return state == MIRROR_STATE_PENDING || state == MIRROR_STATE_WORKING;
    }
    if (m_async != nullptr) {
        const ULONG state = m_async->GetStatus(0, nullptr);
        return state == MIRROR_STATE_PENDING || state == MIRROR_STATE_WORKING;
    }
    if (m_takeover != nullptr) {
        // Only the node that serves copies to its partner: a node standing
        // by may hold older data than its partner.
        const ULONG state = m_takeover->GetStatus(0, nullptr);
        return (state == FAILOVER_STATE_WORKING || state == FAILOVER_STATE_FAILOVERING) &&
               m_takeover->HasReadySyncPortal();
    }
    return false;
}

void CApplication::WatchNewClaims(const _ISCSI_APPLICATION* record, ULONG load)
{
    m_claimSource = PartnerSourceIdentity(record->TargetName);
    // A new application's first full copy is due anyway.
    if (load == 0) TakePartnerClaimNewNotice(m_claimSource);
}

bool CApplication::PartnerClaimedAnew() const
{
    return m_claimSource != 0 && PartnerClaimNoticedNew(m_claimSource);
}

void CApplication::TakeNewClaim()
{
    if (!PartnerClaimedAnew()) return;
    // The notice goes only once the copy is due: the state never reads
    // WORKING in between.
    struct TakeNotice {
        uint64_t source;
        ~TakeNotice() { TakePartnerClaimNewNotice(source); }
    } take{m_claimSource};
    // A full copy already due covers the whole unit from where it got.
    if (m_copyRecord.Unfinished() && !m_copyRecord.FoundOnly()) return;
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    m_copyHeld = false;
    if (const int rc = m_copyRecord.Begin(0, CFullCopyRecord::kWholeUnit, 0); rc != 0)
        SysLog(name, kLogError, "The record of the full copy %s cannot be written (error %d).", m_copyRecord.Path().c_str(),
               rc);
    SysLog(name, kLogWarning,
           "The partner target took this target's claim as a new one (it lost or could not read its record of "
           "sources, or another source used it meanwhile): it may lack writes, so the whole target is copied to it "
           "again, and until that ends the partner is not synchronised.");
}

void CApplication::TryResume(DWORD* nextTry, bool* told)
{
    TakeNewClaim();
    CTargetSynchronize* engine = m_engines[0];
    if (!m_copyRecord.Unfinished() || m_copyHeld.load() || engine == nullptr || engine->IsRunning()) return;
    // Differences a verification found are copied when the administrator
    // asks (or after a restart): the partner's blocks may be worth a look.
    ULONG param = 0;
    if (engine->GetSyncStatus(&param) == SYNC_STATE_VERIFY_FAILED &&
        static_cast<int>(param) == RC_VERIFY_FOUND_DIFFERENCES)
        return;
    // A pair's found differences name no side: the administrator picks the
    // node to copy from, also after a restart.
    if (m_takeover != nullptr && m_copyRecord.FoundOnly()) return;
    if (WaitForPartnerSpace(engine, nextTry)) return;
    if (*nextTry != 0 && static_cast<LONG>(GetTickCount() - *nextTry) < 0) return;
    const DWORD notBefore = m_resumeNotBefore.load();
    if (notBefore != 0 && static_cast<LONG>(GetTickCount() - notBefore) < 0) return;
    if (!PartnerTakesCopy()) return;
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    ULONGLONG start = 0, end = 0, done = 0;
    const ULONGLONG size = UnitBytes();
    if (size == 0 || !m_copyRecord.Get(&start, &end, &done)) return;  // no unit to copy yet
    end = std::min(end, size);
    if (start >= end || done >= end) {
        // Everything the record names is on the partner.
        m_copyRecord.Finish();
        return;
    }
    int rc;
    {
        std::unique_lock<std::mutex> starts(m_startLock);
        rc = StartRun(starts, false, 0, start, end - start, done);
    }
    if (rc == 0) {
        *nextTry = 0;
        *told = false;
        m_spaceWaitScheduled = false;
        SysLog(name, kLogInfo, "The full copy to the partner goes on from %llu of %llu bytes.",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(end));
        return;
    }
    *nextTry = (GetTickCount() + kResumeRetryMs) | 1;
    if (!*told)
        SysLog(name, kLogWarning, "The full copy to the partner cannot go on yet (error %d); it is tried again.", rc);
    *told = true;
}

bool CApplication::WaitForPartnerSpace(CTargetSynchronize* engine, DWORD* nextTry)
{
    constexpr DWORD kFirstSpaceWaitMs = 2000, kLongestSpaceWaitMs = 60000;
    ULONG param = 0;
    const ULONG last = engine->GetSyncStatus(&param);
    if (last != SYNC_STATE_SYNC_FAILED || static_cast<int>(param) != RC_PARTNER_DISK_FULL) {
        if (last == SYNC_STATE_SYNC_DONE) m_spaceShortTold = false;
        m_spaceBackoffMs = 0;
        m_spaceWaitScheduled = false;
        return false;
    }
    if (m_spaceWaitScheduled) return static_cast<LONG>(GetTickCount() - *nextTry) < 0;
    // Each try writes until the disk refuses again: tries grow rarer.
    m_spaceBackoffMs = m_spaceBackoffMs == 0 ? kFirstSpaceWaitMs : std::min(m_spaceBackoffMs * 2, kLongestSpaceWaitMs);
    m_spaceWaitScheduled = true;
    *nextTry = (GetTickCount() + m_spaceBackoffMs) | 1;
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    SysLog(name, m_spaceShortTold ? 0 : 2, "The full copy to the partner waits %u seconds: %s.",
           static_cast<unsigned>(m_spaceBackoffMs / 1000), ReplicationResultWords(RC_PARTNER_DISK_FULL));
    if (!m_spaceShortTold) {
        m_spaceShortTold = true;
        PartnerView view{};
        const char* partner = GetPartnerView(&view) && view.targetName != nullptr ? view.targetName : "";
        SendReplicationAlert(ReplicationAlert::PartnerDiskFull, name, partner, "", view.host, view.port);
    }
    return true;
}

void CApplication::ResumeLoop()
{
    DWORD nextTry = 0;
    bool told = false;
    std::unique_lock<std::mutex> lock(m_resumeLock);
    while (!m_resumeStop) {
        m_resumeWake.wait_for(lock, kResumeTick, [&] { return m_resumeStop; });
        if (m_resumeStop) break;
        lock.unlock();
        TryResume(&nextTry, &told);
        lock.lock();
    }
}

void CApplication::StopResuming()
{
    {
        std::lock_guard<std::mutex> guard(m_resumeLock);
        m_resumeStop = true;
    }
    m_resumeWake.notify_all();
    if (m_resumer.joinable()) m_resumer.join();
}
