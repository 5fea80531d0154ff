// Starting a synchronisation or a verification: what a quick or a full
// one copies, the first copy of a new application or of a moved one, and
// the partner each run goes to.
#include "replication/application_broker.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "replication/async_replication.h"
#include "replication/sync_mirror.h"
#include "replication/target_synchronize.h"
#include "takeover/failover_device.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

bool CApplication::GetPartnerView(PartnerView* view)
{
    *view = {};
    // The device's partner is already logged on and carries the host
    // writes; the copy goes over it too. The device parameters are the
    // pair's business.
    view->flags = SYNC_FLAG_NO_DEVICE_PARAMS;
    if (m_mirror != nullptr || m_async != nullptr) {
        const MIRROR_DRIVE& p = m_mirror != nullptr ? m_mirror->GetParams() : m_async->GetParams();
        const HANDLE file = m_mirror != nullptr ? m_mirror->GetFileHandle() : m_async->GetFileHandle();
        view->initiator = m_mirror != nullptr ? m_mirror->GetInitiator() : m_async->GetInitiator();
        view->guard = m_mirror != nullptr ? &m_mirror->SyncGuard() : &m_async->SyncGuard();
        view->file = p.m_bISCSI ? nullptr : p.FileMirror.FileName;
        view->fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
        view->localPortal = p.iSCSI.LocalPortal;
        view->host = p.iSCSI.Host;
        view->port = static_cast<USHORT>(p.iSCSI.Port);
        view->targetName = p.iSCSI.TargetName;
        view->user = p.iSCSI.IsChap ? p.iSCSI.UserName : "";
        view->password = p.iSCSI.IsChap ? p.iSCSI.Password : "";
        return true;
    }
    if (m_autoSnapshot != nullptr && m_record != nullptr) {
        // The view points into the application's record, which outlives the
        // copy (the schedule's own parameters are handed out as copies).
        const AUTO_SNAP& a = m_record->Params.AutoSnapshot;
        *view = {nullptr, nullptr, -1, a.iSCSI.LocalPortal, a.iSCSI.Host, static_cast<USHORT>(a.iSCSI.Port),
                 a.iSCSI.TargetName, a.iSCSI.IsChap ? a.iSCSI.UserName : "", a.iSCSI.IsChap ? a.iSCSI.Password : "",
                 ((a.CreatePlicy & 0x2) ? SYNC_FLAG_SNAPSHOT_AFTER : 0) | SYNC_FLAG_NO_DEVICE_PARAMS, nullptr};
        return true;
    }
    if (m_takeover != nullptr && m_record != nullptr) {
        // The copy logs on with the pair's partner account through the
        // first configured portal pair.
        const _FAIL_OVER_PARTNER& p = m_record->Params.FailOver.iSCSI;
        const int first = m_takeover->GetFirstConfiguredPortal();
        if (first < 0) return false;
        const PORTAL_PAIR& pair = p.PortalPairs[first];
        *view = {nullptr, nullptr, -1, pair.LocalPortal, pair.Host, static_cast<USHORT>(pair.Port), p.TargetName,
                 p.IsChap ? p.UserName : "", p.IsChap ? p.Password : "", SYNC_FLAG_NO_DEVICE_PARAMS,
                 m_pairGuard.get()};
        return true;
    }
    return false;
}

int CApplication::StartSync(ULONG quick, ULONGLONG offset, ULONGLONG length, bool copyKnown)
{
    std::unique_lock<std::mutex> starts(m_startLock);
    // A quick synchronisation copies what is known to differ: the range a
    // verification found, or a copy cut short or due.
    ULONGLONG diffAt = 0, diffBytes = 0;
    const bool differs = quick && copyKnown && FoundDifferences(&diffAt, &diffBytes);
    const bool due = quick && copyKnown && m_copyRecord.Unfinished();
    if (differs || due) {
        quick = 0;
        offset = differs ? diffAt : 0;
        length = differs ? diffBytes : 0;
        if (due && !differs) {
            ULONGLONG start = 0, end = 0, done = 0;
            if (m_copyRecord.Get(&start, &end, &done)) {
                end = std::min(end, UnitBytes());
                if (start < end) offset = start, length = end - start;
            }
        }
    }
    if (!quick) {
        m_copyHeld = false;
        m_resumeNotBefore = 0;
    }
    return StartRun(starts, false, quick, offset, length, 0);
}

int CApplication::StartFirstSync(ULONG full)
{
    std::unique_lock<std::mutex> starts(m_startLock);
    if (CTargetSynchronize* engine = m_engines[0]) {
        ULONG param = 0;
        const ULONG run = engine->GetSyncStatus(&param);
        if (run == SYNC_STATE_SYNCHRONISING) return 0;
        if (run == SYNC_STATE_VERIFYING) return kRunUnderWay;
    }
    if (full) {
        m_copyHeld = false;
        m_resumeNotBefore = 0;
    }
    // An engine still held by a run that is ending, by a quick one or by a
    // start logging on: later.
    const int rc = StartRun(starts, false, full ? 0 : 1, 0, 0, 0);
    return rc == RC_RUN_UNDER_WAY ? kRunUnderWay : rc;
}

int CApplication::StartRun(std::unique_lock<std::mutex>& starts, bool verify, ULONG quick, ULONGLONG offset,
                           ULONGLONG length, ULONGLONG resumeAt)
{
    // Another start still preparing (as a rule the creation's first quick
    // run, which logs on and off in a few ms) is let finish for a moment,
    // without the lock, rather than refusing this one at once.
    constexpr auto kOtherStartWait = std::chrono::milliseconds(300);
    const auto until = std::chrono::steady_clock::now() + kOtherStartWait;
    while (m_engines[0] != nullptr && m_engines[0]->HeldWithoutRun() && std::chrono::steady_clock::now() < until) {
        starts.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        starts.lock();
    }
    // The parameters name a partner the device may not be logged on to yet.
    if (m_moving.load()) return RC_PARTNER_MOVING;
    CTargetSynchronize* engine = m_engines[0];
    PartnerView view;
    if (engine == nullptr || !GetPartnerView(&view)) return PELLARIX_ERR_UNKNOW;
    if (verify) {
        offset = length = 0;
    } else if (!quick) {
        ULONGLONG start = 0, end = 0, done = 0;
        if (m_copyRecord.Get(&start, &end, &done)) {
            // What an earlier copy left is copied by this one too.
            const ULONGLONG size = UnitBytes();
            end = std::min(end, size);
            const ULONGLONG from = length != 0 ? offset : 0, to = length != 0 ? offset + length : size;
            if (done < end && to <= size) {
                offset = std::min(from, done);
                length = std::max(to, end) - offset;
            }
        }
    }
    const bool local = view.file != nullptr;
    int rc = engine->Claim(offset, length, !local && view.initiator != nullptr);
    if (rc != 0) return rc;
    engine->SetWriteGuard(view.guard);
    engine->SetResumePoint(verify ? 0 : resumeAt);
    using Run = CTargetSynchronize::Run;
    const Run run = verify ? Run::Verify : quick ? Run::QuickCopy : Run::Copy;
    if (local) {
        // A file on this host: nothing to wait for.
        rc = engine->PrepareFileRun(view.file, view.fd, !verify);
        return rc != 0 ? rc : engine->Launch(run);
    }
    // The view points into parameters a change rewrites once the lock is
    // let go: the logon uses copies, and they tell afterwards whether the
    // partner is still the one prepared.
    const std::string targetName = view.targetName, user = view.user, password = view.password;
    const unsigned moves = m_moves.load();
    starts.unlock();
    rc = engine->PrepareIscsi(view.initiator, view.localPortal, view.host, view.port, targetName.c_str(),
                              user.c_str(), password.c_str(), view.flags);
    starts.lock();
    if (rc != 0) return rc;
    PartnerView now;
    const bool same = !m_moving.load() && m_moves.load() == moves && GetPartnerView(&now) && now.file == nullptr &&
                      now.initiator == view.initiator && now.localPortal == view.localPortal &&
                      now.host == view.host && now.port == view.port && targetName == now.targetName &&
                      user == now.user && password == now.password;
    if (!same || run == Run::QuickCopy) {
        // Let go without the lock: the logout, or a quick run's parameters,
        // go to the partner.
        starts.unlock();
        rc = same ? engine->Launch(run) : engine->Abandon(RC_PARTNER_MOVING);
        starts.lock();
        return rc;
    }
    return engine->Launch(run);
}

int CApplication::StartVerify()
{
    // One start at a time on the engine: a synchronisation's start may run
    // beside this one now that neither holds the target's link lock.
    std::unique_lock<std::mutex> starts(m_startLock);
    return StartRun(starts, true, 0, 0, 0, 0);
}

void CApplication::CopyToNewPartner()
{
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    std::unique_lock<std::mutex> starts(m_startLock);
    m_copyHeld = false;
    m_resumeNotBefore = 0;
    if (m_hasCopyRecord) {
        if (const int rc = m_copyRecord.Begin(0, CFullCopyRecord::kWholeUnit, 0); rc != 0)
            SysLog(name, kLogError, "The record of the full copy to the new partner %s cannot be written (error %d).",
                   m_copyRecord.Path().c_str(), rc);
    }
    // The copy that cannot start yet (a pair still logging on, or another
    // start's logon still holding the engine) is started by the resumer once
    // the partner takes it.
    const int rc = StartRun(starts, false, 0, 0, 0, 0);
    if (rc == 0)
        SysLog(name, kLogInfo, "The application moved to another partner: the whole target is copied to it.");
    else
        SysLog(name, kLogWarning,
               "The application moved to another partner: its full copy to it starts once the partner answers "
               "(error %d).",
               rc);
}

bool CApplication::FoundDifferences(ULONGLONG* offset, ULONGLONG* length)
{
    CTargetSynchronize* engine = m_engines[0];
    if (engine == nullptr || engine->IsRunning()) return false;
    ULONG param = 0;
    if (engine->GetSyncStatus(&param) != SYNC_STATE_VERIFY_FAILED ||
        static_cast<int>(param) != RC_VERIFY_FOUND_DIFFERENCES)
        return false;
    LARGE_INTEGER start{}, bytes{};
    engine->GetDifference(&start, &bytes);
    if (bytes.QuadPart <= 0) return false;
    *offset = static_cast<ULONGLONG>(start.QuadPart);
    *length = static_cast<ULONGLONG>(bytes.QuadPart);
    return true;
}
