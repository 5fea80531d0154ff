// The replication applications of a super target (list 1): one broker
// attached to the RAID unit, or to the units of all bound volumes with
// their LUNs, and its rows in the super-target table.
#include "target/ISCSITargetEx.h"

#include "common/result_codes.h"
#include "configdb/applications_table.h"
#include "eventlog/eventlog.h"
#include "scsi/CSCSIRef.h"
#include "target/target_application.h"

#include <cstring>
#include <vector>

// Builds an application in a fixed order: store its record if new, initialize it, attach it to the
// units, then list it. With load 0 the record is new and stored here; any other value means it is
// already in the table. Until it is listed this method owns the object and deletes it on failure,
// and out stays null.
int CISCSITargetEx::CreateApplication(_ISCSI_APPLICATION* record, CTargetApplication** out, ULONG load)
{
    if (out != nullptr) *out = nullptr;
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    const TargetApplicationHooks& hooks = GetTargetApplicationHooks();
    if (hooks.NewApplication == nullptr) return RC_UNSUPPORTED_APPLICATION_TYPE;
    CTargetApplication* application = hooks.NewApplication(record);
    _ISCSI_APPLICATION* own = application->GetApplicationConfigPtr();
    // The record always carries this target's name, whatever name the caller's record held.
    strncpy(own->TargetName, m_record.TargetName, sizeof own->TargetName - 1);
    own->TargetName[sizeof own->TargetName - 1] = 0;
    // A new application is stored first: its device (an asynchronous
    // replication's journal) is named by the ID the store gives it.
    if (load == 0) {
        own->ID = 0xFFFFFFFFu;
        const int rc = addeditapplicationex(own);
        if (rc != 0) {
            SysLog(m_record.TargetName, kLogError,
                   "Create application failed on super target: its record could not be stored (%s).",
                   ResultWords(rc, ResultContext::Management).c_str());
            delete application;
            return rc;
        }
    }
    const int rc = application->Initialize(this, load);
    if (rc != 0) {
        SysLog(m_record.TargetName, kLogError,
               "Create application failed on super target: %s.", ResultWords(rc, ResultContext::Replication).c_str());
        // Only a row stored by this call is taken back; a loaded application keeps its row when it
        // fails to start. The row goes first because its ID is read through the application's own
        // record.
        if (load == 0) DeleteApplicationEx(own->ID);
        delete application;
        return rc;
    }
    if (IsRaidType()) {
        application->StartSyncHelper(this, 0);
        application->AttachToUnit(m_unit, 0);
    } else {
        // The slot number is the LUN, and gaps are kept: volumes in slots 0 and 2 are attached as
        // LUNs 0 and 2.
        for (ULONG lun = 0; lun < SUPER_TARGET_MAX_LUNS; ++lun) {
            CISCSITarget* volume = m_slots[lun];
            if (volume == nullptr) continue;
            application->StartSyncHelper(volume, lun);
            application->AttachToUnit(volume->GetSCSIRef(), lun);
        }
    }
    // Listed last, so FindApplicationByHandle cannot hand out an application that is not yet
    // attached.
    InsertNode(TARGET_LIST_APPLICATIONS, application);
    if (out != nullptr) *out = application;
    return 0;
}

// The first call has no buffer and only asks for the size, so RC_BUFFER_TOO_SMALL is the answer
// that leads on; any other result, 0 included, ends the load and is returned.
int CISCSITargetEx::LoadApplicationsEx()
{
    DWORD needed = 0;
    int rc = GetApplicationExs(m_record.ID, nullptr, 0, &needed);
    if (rc != RC_BUFFER_TOO_SMALL) return rc;
    // One spare entry keeps the buffer from being empty: 12 bytes needed give 4 entries, of which
    // 3 are expected to be filled.
    std::vector<DWORD> ids(needed / sizeof(DWORD) + 1);
    rc = GetApplicationExs(m_record.ID, ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed);
    if (rc != 0) return rc;
    for (size_t i = 0; i < needed / sizeof(DWORD) && i < ids.size(); ++i) {
        _ISCSI_APPLICATION app;
        memset(&app, 0, sizeof app);
        app.ID = ids[i];
        rc = LoadApplicationEx(&app);
        if (rc == 0) rc = CreateApplication(&app, nullptr, 1);
        // The first failure ends the load: later applications are not tried, while those already
        // created stay listed and attached.
        if (rc != 0) {
            SysLog(m_record.TargetName, kLogError, "Create application error %x", static_cast<unsigned>(rc));
            return rc;
        }
    }
    return 0;
}

// The handle is compared with the addresses of listed applications and never used as a pointer
// itself, so an unknown one simply gives null. The guard covers the walk through the list.
CTargetApplication* CISCSITargetEx::FindApplicationByHandle(MHANDLE handle)
{
    CTargetApplication* found = nullptr;
    LinkSyncGuard hold(this);
    for (CLinkNode* node = GetFirstNode(TARGET_LIST_APPLICATIONS); node != nullptr; node = node->GetNextNode()) {
        auto* application = static_cast<CTargetApplication*>(node);
        if (static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(application)) == handle) {
            found = application;
            break;
        }
    }
    return found;
}
