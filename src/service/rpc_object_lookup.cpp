// Object lookup (command 245): stored IDs to live handles. Kinds this
// service has no objects of (storage pools and volumes, applications, and
// super targets, which this build does not serve) match nothing.
#include "service/rpc_object_lookup.h"

#include "common/rpc_protocol.h"
#include "server/IocpServer.h"
#include "service/management_handles.h"
#include "target/ISCSIClient.h"
#include "target/ISCSITarget.h"

#include <mutex>
#include <shared_mutex>

namespace {

constexpr ULONG kDefaultPoolId = 1;

// First the live handle itself, then the first node whose stored ID is id,
// all under the owner's link lock so no node leaves the list meanwhile.
template <class T, class Owner, class StoredId>
MHANDLE MatchOnList(Owner* owner, int list, MHANDLE id, StoredId storedId)
{
    MHANDLE found = kRpcNoObject;
    owner->EnterLinkSync();
    for (CLinkNode* node = owner->GetFirstNode(list); node != nullptr; node = node->GetNextNode())
        if (HandleOf(static_cast<T*>(node)) == id) found = id;
    if (found == kRpcNoObject) {
        for (CLinkNode* node = owner->GetFirstNode(list); node != nullptr; node = node->GetNextNode()) {
            if (storedId(static_cast<T*>(node)) != id) continue;
            found = HandleOf(static_cast<T*>(node));
            break;
        }
    }
    owner->LeaveLinkSync();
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
    ListedTarget target(parent);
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

}  // namespace

extern "C" MHANDLE getmidbyid(DWORD kind, MHANDLE parent, MHANDLE id)
{
    switch (kind) {
    case MID_SERVER_POOL:
        return LookUpServerPool(id);
    case MID_TARGET:
        return LookUpTarget(id);
    case MID_IP_FILTER:
        return LookUpIpFilter(parent, id);
    default:
        return kRpcNoObject;
    }
}

void RegisterObjectLookupCommand(RpcCommandTable& table)
{
    table.Register(RPC_GET_MID_BY_ID, RpcAccess::LoggedIn, GetMIdById);
}
