// The replication applications of a target (list 1): creation with its
// store row, the partner pre-check, lookup and deletion.
#include "targets/iscsi_target.h"

#include "common/result_codes.h"
#include "configdb/applications_table.h"
#include "eventlog/eventlog.h"
#include "scsi/logical_unit.h"
#include "targets/target_application.h"

#include <cstring>
#include <deque>

int CISCSITarget::CheckAppliction(_ISCSI_APPLICATION* record)
{
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    const TargetApplicationHooks& hooks = GetTargetApplicationHooks();
    if (hooks.CheckPartner == nullptr) return RC_UNSUPPORTED_APPLICATION_TYPE;
    return hooks.CheckPartner(record, m_config.TargetName, GetCapacity(), IsRdmaEnabled());
}

int CISCSITarget::NewApplication(const _ISCSI_APPLICATION* record, ULONG load, const ApplicationRows& rows,
                                 CTargetApplication** made)
{
    *made = nullptr;
    const TargetApplicationHooks& hooks = GetTargetApplicationHooks();
    if (hooks.NewApplication == nullptr) return RC_UNSUPPORTED_APPLICATION_TYPE;
    CTargetApplication* application = hooks.NewApplication(record);
    _ISCSI_APPLICATION* own = application->GetApplicationConfigPtr();
    const char* ownerName = GetTargetNamePtr();
    strncpy(own->TargetName, ownerName, sizeof own->TargetName - 1);
    own->TargetName[sizeof own->TargetName - 1] = 0;
    // A new application is stored first: its device (an asynchronous
    // replication's journal) is named by the ID the store gives it.
    if (load == 0) {
        own->ID = 0xFFFFFFFFu;
        const int rc = rows.store(own);
        if (rc != 0) {
            SysLog(ownerName, kLogError, rows.storeFailure, ResultWords(rc, ResultContext::Management).c_str());
            delete application;
            return rc;
        }
    }
    const int rc = application->Initialize(this, load);
    if (rc != 0) {
        SysLog(ownerName, kLogError, rows.startFailure, ResultWords(rc, ResultContext::Replication).c_str());
        if (load == 0) rows.remove(own->ID);
        delete application;
        return rc;
    }
    *made = application;
    return 0;
}

int CISCSITarget::CreateApplication(CTargetApplication** out, _ISCSI_APPLICATION* record, ULONG load)
{
    static const ApplicationRows kRows{addeditapplication, ::DeleteApplication,
                                       "Create application failed: its record could not be stored (%s).",
                                       "Create application failed on target: %s."};
    if (out != nullptr) *out = nullptr;
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    CTargetApplication* application = nullptr;
    const int rc = NewApplication(record, load, kRows, &application);
    if (rc != 0) return rc;
    // The caller learns the ID the store gave a new application.
    if (load == 0) record->ID = application->GetApplicationConfigPtr()->ID;
    application->StartSyncHelper(this, 0);
    application->AttachToUnit(m_unit, 0);
    InsertNode(TARGET_LIST_APPLICATIONS, application);
    {
        CriticalSectionGuard hold(&m_stateLock);
        StartReplicationThreads();
    }
    if (out != nullptr) *out = application;
    return 0;
}

BOOL CISCSITarget::IsApplicationValid(CLinkNode* application)
{
    return application != nullptr && IsNodeValid(TARGET_LIST_APPLICATIONS, application);
}

int CISCSITarget::DeleteApplication(CTargetApplication* application)
{
    bool listed = false;
    DWORD id = 0;
    {
        LinkSyncGuard hold(this);
        listed = IsApplicationValid(application);
        id = listed ? application->GetApplicationConfigPtr()->ID : 0;
    }
    if (!listed) return RC_UNKNOWN_HANDLE;
    const int rc = m_isSuperTarget ? DeleteApplicationEx(id) : ::DeleteApplication(id);
    if (rc != 0) return rc;
    // The unit stops calling the broker before the application leaves the
    // list; a management call that still holds it finds no device. Under
    // the link lock, as every management use of the broker.
    bool detached = false;
    {
        LinkSyncGuard hold(this);
        detached = IsApplicationValid(application);
        if (detached) {
            application->RemoveFilesOnClose();
            application->Detach();
        }
    }
    // Its files are gone before the administrator is answered.
    if (detached) application->WaitUntilBrokerGone();
    DeleteNode(TARGET_LIST_APPLICATIONS, application);
    return 0;
}

std::vector<_ISCSI_APPLICATION> CISCSITarget::GetApplicationRecords()
{
    std::vector<_ISCSI_APPLICATION> records;
    LinkSyncGuard hold(this);
    for (CLinkNode* node = GetFirstNode(TARGET_LIST_APPLICATIONS); node != nullptr; node = node->GetNextNode())
        records.push_back(*static_cast<CTargetApplication*>(node)->GetApplicationConfigPtr());
    return records;
}

void CISCSITarget::DeleteAllApplications()
{
    std::deque<CScopedNodeRef> held;
    {
        LinkSyncGuard hold(this);
        for (CLinkNode* node = GetFirstNode(TARGET_LIST_APPLICATIONS); node != nullptr; node = node->GetNextNode()) {
            static_cast<CTargetApplication*>(node)->Detach();
            node->AddRef();
            held.emplace_back(this, node);
        }
    }
    // A device still closing on a hook's thread uses this target until it is gone.
    for (const CScopedNodeRef& application : held)
        static_cast<CTargetApplication*>(application.GetNode())->WaitUntilBrokerGone();
    DeleteAllNodes(TARGET_LIST_APPLICATIONS);
}
