#include "service/management_handles.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "server/IocpServer.h"
#include "target/ISCSITarget.h"

ListedTarget::ListedTarget(MHANDLE handle) : ListedNode<CISCSITarget>(&g_IscsiTargetServer, SERVER_LIST_TARGETS, handle)
{
}

CISCSITargetEx* FindListedTargetEx(MHANDLE handle)
{
    if (handle == 0) return nullptr;
    CIocpServer& server = g_IscsiTargetServer;
    server.EnterLinkSync();
    CISCSITargetEx* found = nullptr;
    for (CISCSITargetEx* target = server.FindFirstTargetEx(); target != nullptr;
         target = server.FindNextTargetEx(target)) {
        if (HandleOf(target) == handle) {
            found = target;
            break;
        }
    }
    server.LeaveLinkSync();
    return found;
}

bool IsListedTargetEx(MHANDLE handle)
{
    return FindListedTargetEx(handle) != nullptr;
}

std::shared_mutex& ServerPoolLock()
{
    static std::shared_mutex lock;
    return lock;
}

CIocpServer* FindServerPool(MHANDLE handle)
{
    CIocpServer* server = &g_IscsiTargetServer;
    if (handle == 0) return server;
    for (; server != nullptr; server = server->GetNextServer())
        if (HandleOf(server) == handle) return server;
    return nullptr;
}

int SuperTargetUnavailable(const char* operation)
{
    SysLog("", 1, "RPC %s: super targets are not available in this build.", operation);
    return PELLARIX_ERR_UNKNOW;
}
