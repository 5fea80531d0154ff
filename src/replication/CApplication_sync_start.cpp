// Starting a synchronisation or a verification: what a quick or a full
// one copies, the first copy of a new application or of a moved one, and
// the partner each run goes to.
#include "replication/CApplication.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "replication/CDeferredRepPlugIn.h"
#include "replication/CSyncMirror.h"
#include "replication/CTargetSynchronize.h"
#include "takeover/CTakeover.h"

#include <algorithm>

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
    std::lock_guard<std::mutex> guard(m_startLock);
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
    return StartSyncLocked(quick, offset, length, 0);
}

int CApplication::StartFirstSync(ULONG full)
{
    std::lock_guard<std::mutex> guard(m_startLock);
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
    // An engine still held by a run that is ending, or by a quick one: later.
    const int rc = StartSyncLocked(full ? 0 : 1, 0, 0, 0);
    return rc == RC_RUN_UNDER_WAY ? kRunUnderWay : rc;
}

int CApplication::StartSyncLocked(ULONG quick, ULONGLONG offset, ULONGLONG length, ULONGLONG resumeAt)
{
    // The parameters name a partner the device may not be logged on to yet.
    if (m_moving.load()) return RC_PARTNER_MOVING;
    CTargetSynchronize* engine = m_engines[0];
    PartnerView view;
    if (engine == nullptr || !GetPartnerView(&view)) return PELLARIX_ERR_UNKNOW;
    ULONGLONG start = 0, end = 0, done = 0;
    if (!quick && m_copyRecord.Get(&start, &end, &done)) {
        // What an earlier copy left is copied by this one too.
        const ULONGLONG size = UnitBytes();
        end = std::min(end, size);
        const ULONGLONG from = length != 0 ? offset : 0, to = length != 0 ? offset + length : size;
        if (done < end && to <= size) {
            offset = std::min(from, done);
            length = std::max(to, end) - offset;
        }
    }
    engine->SetWriteGuard(view.guard);
    engine->SetResumePoint(resumeAt);
    const int rc = view.file != nullptr
                       ? engine->DoFileSynchronize(view.file, quick, offset, length, view.fd)
                       : engine->DoIscsiSynchronize(view.initiator, quick, offset, length, view.localPortal, view.host,
                                                    view.port, view.targetName, view.user, view.password, view.flags);
    engine->SetResumePoint(0);
    return rc;
}

int CApplication::StartVerify()
{
    // One start at a time on the engine: a synchronisation's start may run
    // beside this one now that neither holds the target's link lock.
    std::lock_guard<std::mutex> guard(m_startLock);
    if (m_moving.load()) return RC_PARTNER_MOVING;
    CTargetSynchronize* engine = m_engines[0];
    PartnerView view;
    if (engine == nullptr || !GetPartnerView(&view)) return PELLARIX_ERR_UNKNOW;
    engine->SetWriteGuard(view.guard);
    if (view.file != nullptr) return engine->DoFileVerify(view.file, view.fd);
    return engine->DoIscsiVerify(view.initiator, view.localPortal, view.host, view.port, view.targetName, view.user,
                                 view.password);
}

void CApplication::CopyToNewPartner()
{
    const char* name = m_record != nullptr ? m_record->TargetName : "";
    std::lock_guard<std::mutex> guard(m_startLock);
    m_copyHeld = false;
    m_resumeNotBefore = 0;
    if (m_hasCopyRecord) {
        if (const int rc = m_copyRecord.Begin(0, CFullCopyRecord::kWholeUnit, 0); rc != 0)
            SysLog(name, 2, "The record of the full copy to the new partner %s cannot be written (error %d).",
                   m_copyRecord.Path().c_str(), rc);
    }
    // The copy that cannot start yet (a pair still logging on) is started by
    // the resumer once the partner takes it.
    const int rc = StartSyncLocked(0, 0, 0, 0);
    if (rc == 0)
        SysLog(name, 0, "The application moved to another partner: the whole target is copied to it.");
    else
        SysLog(name, 1,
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
