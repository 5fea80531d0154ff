/*
 * Resolves wire handles to targets, super targets and server pools by comparing them with the
 * addresses of listed objects. The list holders keep a reference for their lifetime, while the
 * plain finders return bare pointers.
 */
#include "service/management_handles.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "server/portal_server.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

ListedTarget::ListedTarget(MHANDLE handle) : ListedNode<CISCSITarget>(&g_IscsiTargetServer, SERVER_LIST_TARGETS, handle)
{
}

// A handle names a target or a super target, never both: each is the
// object's own address.
ListedAnyTarget::ListedAnyTarget(MHANDLE handle)
    : mTarget(handle), mSuper(&g_IscsiTargetServer, SERVER_LIST_TARGET_EXS, mTarget ? 0 : handle)
{
}

CISCSITarget* ListedAnyTarget::get() const
{
    // At most one member is set, since mSuper is given handle 0 once mTarget has matched.
    if (mTarget) return mTarget.get();
    return mSuper.get();
}

CISCSITargetEx* FindListedTargetEx(MHANDLE handle)
{
    if (handle == 0) return nullptr;
    CIocpServer& server = g_IscsiTargetServer;
    LinkSyncGuard hold(&server);
    CISCSITargetEx* found = nullptr;
    for (CISCSITargetEx* target = server.FindFirstTargetEx(); target != nullptr;
         target = server.FindNextTargetEx(target)) {
        if (HandleOf(target) == handle) {
            found = target;
            break;
        }
    }
    return found;
}

bool IsListedTargetEx(MHANDLE handle)
{
    // Only the null test is used, so nothing is dereferenced after the link lock is released.
    return FindListedTargetEx(handle) != nullptr;
}

std::shared_mutex& ServerPoolLock()
{
    // Constructed on first call, so it is ready whatever the order of static initialisation.
    static std::shared_mutex lock;
    return lock;
}

CIocpServer* FindServerPool(MHANDLE handle)
{
    CIocpServer* server = &g_IscsiTargetServer;
    if (handle == 0) return server;
    // The walk starts at the default server, so its own handle matches on the first step.
    for (; server != nullptr; server = server->GetNextServer())
        if (HandleOf(server) == handle) return server;
    return nullptr;
}

