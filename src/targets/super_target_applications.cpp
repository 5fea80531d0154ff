// The replication applications of a super target (list 1): one broker
// attached to the RAID unit, or to the units of all bound volumes with
// their LUNs, and its rows in the super-target table.
#include "targets/super_target.h"

#include "common/result_codes.h"
#include "configdb/applications_table.h"
#include "eventlog/eventlog.h"
#include "scsi/logical_unit.h"
#include "targets/target_application.h"

#include <cstring>
#include <vector>

// Unlike a target's, the caller's record keeps the ID it came with; the
// stored ID is the new application's own.
int CISCSITargetEx::CreateApplication(_ISCSI_APPLICATION* record, CTargetApplication** out, ULONG load)
{
    static const ApplicationRows kRows{addeditapplicationex, DeleteApplicationEx,
                                       "Create application failed on super target: its record could not be stored (%s).",
                                       "Create application failed on super target: %s."};
    // Cleared before the first check, so a caller that ignores the result still reads null after
    // any failure.
    if (out != nullptr) *out = nullptr;
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    CTargetApplication* application = nullptr;
    const int rc = NewApplication(record, load, kRows, &application);
    if (rc != 0) return rc;
    // A RAID set shows the applications a single unit, so the helper gets the super target itself
    // and the broker is attached once, as LUN 0.
    if (IsRaidType()) {
        application->StartSyncHelper(this, 0);
        application->AttachToUnit(m_unit, 0);
    } else {
        // The slot index is the LUN and empty slots are not closed up: with volumes in slots 0 and
        // 2 the broker is attached as LUN 0 and LUN 2.
        for (ULONG lun = 0; lun < SUPER_TARGET_MAX_LUNS; ++lun) {
            CISCSITarget* volume = m_slots[lun];
            if (volume == nullptr) continue;
            application->StartSyncHelper(volume, lun);
            application->AttachToUnit(volume->GetSCSIRef(), lun);
        }
    }
    // Linked in only after every unit is attached, so FindApplicationByHandle cannot return an
    // application that is still being set up.
    InsertNode(TARGET_LIST_APPLICATIONS, application);
    if (out != nullptr) *out = application;
    return 0;
}

// Asks for the size, then for the IDs, then creates each application in turn. The first failure
// ends the load, and applications created before it stay in the list.
int CISCSITargetEx::LoadApplicationsEx()
{
    DWORD needed = 0;
    int rc = GetApplicationExs(m_record.ID, nullptr, 0, &needed);
    // The call without a buffer is expected to fail this way; any other code, 0 included, goes
    // back to the caller with nothing created.
    if (rc != RC_BUFFER_TOO_SMALL) return rc;
    // One spare entry keeps the buffer non-empty: 12 bytes needed gives 3 + 1 entries, and 16
    // bytes are offered below.
    std::vector<DWORD> ids(needed / sizeof(DWORD) + 1);
    rc = GetApplicationExs(m_record.ID, ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed);
    if (rc != 0) return rc;
    // The second call wrote needed again, so it sets the count, while the vector's size stops the
    // loop from reading past the buffer.
    for (size_t i = 0; i < needed / sizeof(DWORD) && i < ids.size(); ++i) {
        _ISCSI_APPLICATION app;
        memset(&app, 0, sizeof app);
        app.ID = ids[i];
        rc = LoadApplicationEx(&app);
        if (rc == 0) rc = CreateApplication(&app, nullptr, 1);
        if (rc != 0) {
            SysLog(m_record.TargetName, kLogError, "Create application error %x", static_cast<unsigned>(rc));
            return rc;
        }
    }
    return 0;
}

CTargetApplication* CISCSITargetEx::FindApplicationByHandle(MHANDLE handle)
{
    CTargetApplication* found = nullptr;
    LinkSyncGuard hold(this);
    for (CLinkNode* node = GetFirstNode(TARGET_LIST_APPLICATIONS); node != nullptr; node = node->GetNextNode()) {
        auto* application = static_cast<CTargetApplication*>(node);
        // The cast to CTargetApplication comes first, so a handle must be made from a pointer of
        // that type to match.
        if (static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(application)) == handle) {
            found = application;
            break;
        }
    }
    return found;
}
