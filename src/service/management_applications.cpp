// Flat management functions of replication applications.
#include "service/management_applications.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "server/IocpServer.h"
#include "service/management_handles.h"
#include "target/ISCSIApplication.h"
#include "target/ISCSITarget.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// The handle of the enabled plain target of that name (letter case
// ignored), 0 when none.
MHANDLE EnabledTargetByName(const char* name)
{
    if (name == nullptr) return 0;
    CIocpServer& server = g_IscsiTargetServer;
    server.EnterLinkSync();
    CISCSITarget* target = server.FindTargetByName(name);
    const MHANDLE handle = target != nullptr && target->GetEnabled() ? HandleOf(target) : 0;
    server.LeaveLinkSync();
    return handle;
}

// Runs body(target, application) with the target held and the application
// listed, under the target's link lock.
template <class Body>
int WithApplication(MHANDLE targetHandle, MHANDLE applicationHandle, Body body)
{
    ListedTarget target(targetHandle);
    if (!target) return RC_UNKNOWN_HANDLE;
    ListedNode<CISCSIApplication> application(target.get(), TARGET_LIST_APPLICATIONS, applicationHandle);
    if (!application) return RC_UNKNOWN_HANDLE;
    target->EnterLinkSync();
    const int rc = target->IsApplicationValid(application.get()) ? body(target.get(), application.get())
                                                                 : RC_UNKNOWN_HANDLE;
    target->LeaveLinkSync();
    return rc;
}

bool RecordFits(const _ISCSI_APPLICATION* record, DWORD length)
{
    return record != nullptr && length >= sizeof(_ISCSI_APPLICATION);
}

}  // namespace

extern "C" {

int checkapplicationcreate(const char* name, _ISCSI_APPLICATION* record, DWORD length)
{
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    ListedTarget target(EnabledTargetByName(name));
    if (target) return target->CheckAppliction(record);
    return RC_UNKNOWN_HANDLE;
}

int createapplication(MHANDLE* handle, const char* name, _ISCSI_APPLICATION* record, DWORD length)
{
    if (handle != nullptr) *handle = 0;
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    ListedTarget target(EnabledTargetByName(name));
    if (!target) {
        SysLog("", 2, "RPC create application failed: target '%s' not found or disabled.", name != nullptr ? name : "");
        return RC_UNKNOWN_HANDLE;
    }
    CISCSIApplication* application = nullptr;
    const int rc = target->CreateApplication(&application, record, 0);
    if (rc != 0) {
        SysLog(target->GetTargetNamePtr(), 2, "RPC create application failed on target: appType=%d appId=%d ret=%x.",
               static_cast<int>(record->Type), static_cast<int>(record->ID), static_cast<unsigned>(rc));
        return rc;
    }
    if (handle != nullptr) *handle = HandleOf(application);
    return 0;
}

int findnextapplication(MHANDLE target, MHANDLE previous, MHANDLE* next)
{
    if (next == nullptr) return RC_WIN32_INVALID_PARAMETER;
    *next = 0;
    ListedTarget listed(target);
    if (!listed) return RC_UNKNOWN_HANDLE;
    NextListedHandle<CISCSIApplication>(listed.get(), TARGET_LIST_APPLICATIONS, previous, next);
    return 0;
}

int getapplicationconfig(MHANDLE target, MHANDLE application, _ISCSI_APPLICATION* record, DWORD length)
{
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    return WithApplication(target, application, [&](CISCSITarget*, CISCSIApplication* app) {
        app->GetApplicationConfig(record);
        BlankApplicationSecrets(record);
        return 0;
    });
}

int setapplicationconfig(MHANDLE target, MHANDLE application, _ISCSI_APPLICATION* record, DWORD length)
{
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    return WithApplication(target, application,
                           [&](CISCSITarget*, CISCSIApplication* app) { return app->SetApplicationConfig(record); });
}

int repareapplicationconnection(MHANDLE target, MHANDLE application)
{
    return WithApplication(target, application,
                           [](CISCSITarget*, CISCSIApplication* app) { return app->RepareConnection(0); });
}

int deleteapplication(MHANDLE target, MHANDLE application)
{
    ListedTarget listed(target);
    if (!listed) return RC_UNKNOWN_HANDLE;
    ListedNode<CISCSIApplication> app(listed.get(), TARGET_LIST_APPLICATIONS, application);
    if (!app) return RC_UNKNOWN_HANDLE;
    return listed->DeleteApplication(app.get());
}

}  // extern "C"
