// Object lookup (command 245): stored IDs to live handles. Kinds this
// service has no objects of (storage pools and volumes) match nothing; the
// storage-pool commands 4097 to 4099 answer that there are none.
#include "service/rpc_object_lookup.h"

#include "common/result_codes.h"

#include "common/rpc_protocol.h"
#include "server/portal_server.h"
#include "service/management_handles.h"
#include "targets/target_client.h"
#include "replication/replication_application.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <deque>
#include <mutex>
#include <vector>
#include <shared_mutex>

namespace {

constexpr ULONG kDefaultPoolId = 1;

// First the live handle itself, then the first node whose stored ID is id,
// all under the owner's link lock so no node leaves the list meanwhile.
template <class T, class Owner, class StoredId>
MHANDLE MatchOnList(Owner* owner, int list, MHANDLE id, StoredId storedId)
{
    MHANDLE found = kRpcNoObject;
    LinkSyncGuard hold(owner);
    for (CLinkNode* node = owner->GetFirstNode(list); node != nullptr; node = node->GetNextNode())
        if (HandleOf(static_cast<T*>(node)) == id) found = id;
    if (found == kRpcNoObject) {
        for (CLinkNode* node = owner->GetFirstNode(list); node != nullptr; node = node->GetNextNode()) {
            if (storedId(static_cast<T*>(node)) != id) continue;
            found = HandleOf(static_cast<T*>(node));
            break;
        }
    }
    return found;
}

// The ID a pool is stored under. The default server runs as pool 0 but is
// row 1 of the store (which reads 0 as 1), and is shown and addressed as 1.
MHANDLE StoredPoolId(const CIocpServer* pool)
{
    const ULONG id = pool->GetPoolId();
    return id == 0 ? kDefaultPoolId : id;
}

MHANDLE LookUpServerPool(MHANDLE id)
{
    std::shared_lock lock(ServerPoolLock());
    for (CIocpServer* pool = &g_IscsiTargetServer; pool != nullptr; pool = pool->GetNextServer())
        if (HandleOf(pool) == id) return id;
    for (CIocpServer* pool = &g_IscsiTargetServer; pool != nullptr; pool = pool->GetNextServer())
        if (StoredPoolId(pool) == id) return HandleOf(pool);
    return kRpcNoObject;
}

MHANDLE LookUpTarget(MHANDLE id)
{
    return MatchOnList<CISCSITarget>(&g_IscsiTargetServer, SERVER_LIST_TARGETS, id,
                                     [](CISCSITarget* target) { return MHANDLE{target->GetTargetConfigPtr()->ID}; });
}

MHANDLE LookUpTargetEx(MHANDLE id)
{
    return MatchOnList<CISCSITargetEx>(&g_IscsiTargetServer, SERVER_LIST_TARGET_EXS, id,
                                       [](CISCSITargetEx* target) { return MHANDLE{target->GetTargetConfigExPtr()->ID}; });
}

// The applications of one target; with handles accepted, a live handle
// equal to id matches before the stored IDs are compared.
MHANDLE MatchApplication(CISCSITarget* target, MHANDLE id, bool handles)
{
    auto storedId = [](CISCSIApplication* app) { return MHANDLE{app->GetApplicationConfigPtr()->ID}; };
    if (handles) return MatchOnList<CISCSIApplication>(target, TARGET_LIST_APPLICATIONS, id, storedId);
    MHANDLE found = kRpcNoObject;
    LinkSyncGuard hold(target);
    for (CLinkNode* node = target->GetFirstNode(TARGET_LIST_APPLICATIONS); node != nullptr; node = node->GetNextNode()) {
        auto* app = static_cast<CISCSIApplication*>(node);
        if (storedId(app) != id) continue;
        found = HandleOf(app);
        break;
    }
    return found;
}

// The targets (list SERVER_LIST_TARGETS) or super targets of the server,
// each referenced while the holder lives, so their own locks are taken
// without the server's held.
class HeldTargets {
public:
    explicit HeldTargets(int list)
    {
        CIocpServer& server = g_IscsiTargetServer;
        LinkSyncGuard hold(&server);
        for (CLinkNode* node = server.GetFirstNode(list); node != nullptr; node = node->GetNextNode()) {
            if (!server.ReferenceNodeIfValid(list, node)) continue;
            mRefs.emplace_back(&server, node);
            mTargets.push_back(static_cast<CISCSITarget*>(node));
        }
    }
    const std::vector<CISCSITarget*>& targets() const { return mTargets; }

private:
    std::deque<CScopedNodeRef> mRefs;
    std::vector<CISCSITarget*> mTargets;
};

// Targets' applications by stored ID only, then super targets', whose
// live handles are accepted too.
MHANDLE LookUpApplication(MHANDLE id)
{
    for (int list : {SERVER_LIST_TARGETS, SERVER_LIST_TARGET_EXS}) {
        HeldTargets held(list);
        for (CISCSITarget* target : held.targets()) {
            const MHANDLE found = MatchApplication(target, id, list == SERVER_LIST_TARGET_EXS);
            if (found != kRpcNoObject) return found;
        }
    }
    return kRpcNoObject;
}

MHANDLE FilterId(CISCSIClient* filter)
{
    return filter->GetClientConfigPtr()->ID;
}

// The filters of the whole server (parent 0) or of one target; a parent
// that is neither owns no filters.
MHANDLE LookUpIpFilter(MHANDLE parent, MHANDLE id)
{
    if (parent == 0)
        return MatchOnList<CISCSIClient>(&g_IscsiTargetServer, SERVER_LIST_STATIC_CLIENTS, id, FilterId);
    ListedAnyTarget target(parent);
    if (!target) return kRpcNoObject;
    return MatchOnList<CISCSIClient>(target.get(), TARGET_LIST_FILTERS, id, FilterId);
}

RpcVerdict GetMIdById(RpcCall& call)
{
    DWORD kind = call.params.U32();
    MHANDLE parent = call.params.U64();
    MHANDLE id = call.params.U64();
    if (!call.params.ok()) return RpcVerdict::Close;
    call.reply.I32(0);
    call.reply.U64(getmidbyid(kind, parent, id));
    return RpcVerdict::Reply;
}

// This service keeps no storage pools: an add and a delete are refused, the
// list is empty. The request is not read.
RpcVerdict AddStoragePool(RpcCall& call)
{
    call.reply.I32(RC_STORAGE_POOLS_NOT_KEPT);
    call.reply.U64(0);
    return RpcVerdict::Reply;
}

RpcVerdict DeleteStoragePool(RpcCall& call)
{
    call.reply.I32(RC_STORAGE_POOLS_NOT_KEPT);
    return RpcVerdict::Reply;
}

RpcVerdict FindNextStoragePool(RpcCall& call)
{
    call.reply.I32(0);
    call.reply.U64(0);
    return RpcVerdict::Reply;
}

}  // namespace

extern "C" MHANDLE getmidbyid(DWORD kind, MHANDLE parent, MHANDLE id)
{
    switch (kind) {
    case MID_SERVER_POOL:
        return LookUpServerPool(id);
    case MID_TARGET:
        return LookUpTarget(id);
    case MID_TARGET_EX:
        return LookUpTargetEx(id);
    case MID_APPLICATION:
        return LookUpApplication(id);
    case MID_IP_FILTER:
        return LookUpIpFilter(parent, id);
    default:
        return kRpcNoObject;
    }
}

void RegisterObjectLookupCommand(RpcCommandTable& table)
{
    table.Register(RPC_GET_MID_BY_ID, RpcAccess::LoggedIn, GetMIdById);
    table.Register(RPC_ADD_STORAGE_POOL, RpcAccess::LoggedIn, AddStoragePool);
    table.Register(RPC_DELETE_STORAGE_POOL, RpcAccess::LoggedIn, DeleteStoragePool);
    table.Register(RPC_FIND_NEXT_STORAGE_POOL, RpcAccess::LoggedIn, FindNextStoragePool);
}
