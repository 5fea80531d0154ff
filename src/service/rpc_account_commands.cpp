/*
 * Serves the remote management commands that read and change CHAP users, groups, their memberships
 * and their links to targets and super targets. A handler reads its parameters in wire order,
 * gives up with Close if that reading failed, and otherwise calls a store function and answers
 * with its result code, even when the store refused. Text holding a zero byte is turned away
 * before it reaches the store, whose functions take C strings. Link commands first turn the
 * client's handle into a store ID through a resolver. The two register functions at the end bind
 * handlers to command codes and must run before those commands can be served.
 */
#include "service/rpc_account_commands.h"

#include "common/account_names.h"
#include "common/result_codes.h"
#include "configdb/chaplinks.h"
#include "configdb/users.h"

#include <string.h>
#include <string>
#include <vector>

namespace {

// Name buffers of the store's account rows.
constexpr DWORD kNameBuffer = kStoreNameMax + 1;

// An ID buffer for a capacity from the wire, already cut to the limit.
std::vector<DWORD> IdBuffer(uint32_t capacity)
{
    // Capacity counts bytes, so it is rounded up to whole elements: with four-byte DWORDs, 10
    // bytes give (10 + 3) / 4 = 3 elements. A capacity of 0 gives an empty vector, which the
    // callers pass to the store as a null buffer.
    return std::vector<DWORD>((capacity + sizeof(DWORD) - 1) / sizeof(DWORD));
}

// A new CHAP user name must be one initiators can type; a name the user
// already has is kept as it is; an empty one is the store's to refuse.
bool UserNameAcceptable(DWORD id, const std::string& name)
{
    char stored[kNameBuffer] = {};
    // If the lookup fails there is no stored name to compare with, and the name is judged as a new
    // one. The comparison is exact, so a change of case alone also counts as new.
    if (getusername(id, stored, sizeof stored, nullptr) == 0 && name == stored) return true;
    return ChapUserNameCharacters(name);
}

// Ends a command whose reply is the result code and nothing else; handlers with more fields write
// their replies themselves.
RpcVerdict ResultOnly(RpcCall& call, int result)
{
    call.reply.I32(result);
    return RpcVerdict::Reply;
}

// ---- users and groups ----

RpcVerdict GetUsers(RpcCall& call)
{
    std::string group = call.params.String(kRpcNameCap);
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    // Tested once, after the last read and before the values are used. Close leaves the reply
    // unwritten, so malformed parameters get no result code.
    if (!call.params.ok()) return RpcVerdict::Close;
    std::vector<DWORD> ids = IdBuffer(capacity);
    DWORD size = capacity;
    // c_str() ends at the first zero byte, so without this refusal a group sent as "ab", zero, "c"
    // would be looked up as "ab".
    int result = call.params.TextHoldsZero()
        ? RC_TEXT_HOLDS_ZERO_BYTE
        : getusers(group.c_str(), ids.empty() ? nullptr : ids.data(), capacity, &size);
    RpcReplySizedList(call.reply, result, ids.data(), size, capacity);
    return RpcVerdict::Reply;
}

RpcVerdict GetUserNameFromId(RpcCall& call)
{
    DWORD id = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    char name[kNameBuffer] = {};
    DWORD mutual = 0;
    int result = getusername(id, name, sizeof name, &mutual);
    call.reply.I32(result);
    // The length stops one short of the buffer, at kStoreNameMax. The fields are written on
    // failure too, so the reply keeps one layout; a lookup that stored nothing yields an empty
    // name and 0.
    call.reply.String(name, strnlen(name, sizeof name - 1));
    call.reply.U32(mutual);
    return RpcVerdict::Reply;
}

RpcVerdict DeleteUser(RpcCall& call)
{
    DWORD id = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, deleteuser(id));
}

// Creates or changes a user, then reports the ID now stored under that name, which is how a caller
// learns the ID of a new user.
RpcVerdict AddEditUser(RpcCall& call)
{
    DWORD id = call.params.U32();
    std::string user = call.params.String(kRpcNameCap);
    std::string password = call.params.String(kRpcNameCap);
    int mutual = call.params.I32();
    std::string mutualPassword = call.params.String(kRpcNameCap);
    DWORD access = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;

    // An empty secret on an edit keeps the stored one (the store's rule).
    int result = UserNameAcceptable(id, user) ? 0 : RC_WIN32_INVALID_PARAMETER;
    // Overrides the verdict on the name, so a zero byte in the texts is what gets reported even
    // when the name's characters are also unacceptable.
    if (call.params.TextHoldsZero()) result = RC_TEXT_HOLDS_ZERO_BYTE;
    if (result == 0) result = addedituser(id, user.c_str(), password.c_str(), mutual, mutualPassword.c_str(), access);
    // The secrets are wiped once the store call no longer needs them. explicit_bzero is used
    // because an ordinary memset just before the strings are destroyed may be optimized away.
    explicit_bzero(password.data(), password.size());
    explicit_bzero(mutualPassword.data(), mutualPassword.size());
    DWORD stored = 0;
    call.reply.I32(result);
    // The lookup also runs after other failures, so an ID here does not mean success: a refused
    // edit whose name belongs to a user returns that user's ID beside the error. It is skipped for
    // a zero byte, where the shortened name could match a different user.
    call.reply.U32(result != RC_TEXT_HOLDS_ZERO_BYTE && getuserid(user.c_str(), &stored) == 0 ? stored : kRpcNoId);
    return RpcVerdict::Reply;
}

RpcVerdict SetUserName(RpcCall& call)
{
    DWORD id = call.params.U32();
    std::string name = call.params.String(kRpcNameCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    if (call.params.TextHoldsZero()) return ResultOnly(call, RC_TEXT_HOLDS_ZERO_BYTE);
    // Comes after the zero byte test, so the name checked here is the whole name that the store
    // will receive.
    if (!UserNameAcceptable(id, name)) return ResultOnly(call, RC_WIN32_INVALID_PARAMETER);
    return ResultOnly(call, setusername(id, name.c_str()));
}

// Unlike a user name, a group name gets no character check here; what is acceptable is left to
// setgroupname.
RpcVerdict SetGroupName(RpcCall& call)
{
    DWORD id = call.params.U32();
    std::string name = call.params.String(kRpcNameCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    if (call.params.TextHoldsZero()) return ResultOnly(call, RC_TEXT_HOLDS_ZERO_BYTE);
    return ResultOnly(call, setgroupname(id, name.c_str()));
}

RpcVerdict GetGroups(RpcCall& call)
{
    std::string user = call.params.String(kRpcNameCap);
    uint32_t capacity = RpcCapCapacity(call.params.U32());
    if (!call.params.ok()) return RpcVerdict::Close;
    std::vector<DWORD> ids = IdBuffer(capacity);
    // getgroups2 has no separate capacity argument, so this starting value is what tells it how
    // large the buffer is. It must be set before the call, which may replace it with the list's
    // size.
    DWORD size = capacity;
    int result = call.params.TextHoldsZero() ? RC_TEXT_HOLDS_ZERO_BYTE
                                             : getgroups2(user.c_str(), ids.empty() ? nullptr : ids.data(), &size);
    RpcReplySizedList(call.reply, result, ids.data(), size, capacity);
    return RpcVerdict::Reply;
}

RpcVerdict GetGroupName(RpcCall& call)
{
    DWORD id = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    char name[kNameBuffer] = {};
    int result = getgroupname(id, name, sizeof name);
    call.reply.I32(result);
    call.reply.String(name, strnlen(name, sizeof name - 1));
    return RpcVerdict::Reply;
}

RpcVerdict GetGroupAccess(RpcCall& call)
{
    DWORD id = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    // Starts at 0 so that the reply holds a defined value if the lookup fails without setting it.
    // The result code tells that apart from a real access of 0.
    DWORD access = 0;
    int result = getgroupaccess(id, &access);
    call.reply.I32(result);
    call.reply.U32(access);
    return RpcVerdict::Reply;
}

RpcVerdict DeleteGroup(RpcCall& call)
{
    DWORD id = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, deletegroup(id));
}

RpcVerdict AddEditGroup(RpcCall& call)
{
    DWORD id = call.params.U32();
    std::string name = call.params.String(kRpcNameCap);
    DWORD access = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    const bool holdsZero = call.params.TextHoldsZero();
    int result = holdsZero ? RC_TEXT_HOLDS_ZERO_BYTE : addeditgroup(id, name.c_str(), access);
    DWORD stored = 0;
    call.reply.I32(result);
    // As in AddEditUser, the ID is looked up by name after the change and may accompany a failure
    // code; kRpcNoId stands for no match.
    call.reply.U32(!holdsZero && getgroupid(name.c_str(), &stored) == 0 ? stored : kRpcNoId);
    return RpcVerdict::Reply;
}

// The store function is a template argument, so each instantiation is a plain handler that can be
// registered directly. Store must take the user first and the group second: both are strings, and
// the compiler would not notice a swap.
template <int (*Store)(const char*, const char*)>
RpcVerdict ByNames(RpcCall& call)
{
    std::string user = call.params.String(kRpcNameCap);
    std::string group = call.params.String(kRpcNameCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    if (call.params.TextHoldsZero()) return ResultOnly(call, RC_TEXT_HOLDS_ZERO_BYTE);
    return ResultOnly(call, Store(user.c_str(), group.c_str()));
}

// The counterpart of ByNames for IDs, with the same user-then-group order. It carries no text, so
// there is no zero byte to test for.
template <int (*Store)(DWORD, DWORD)>
RpcVerdict ByIds(RpcCall& call)
{
    DWORD user = call.params.U32();
    DWORD group = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    return ResultOnly(call, Store(user, group));
}

RpcVerdict GetChapAccess(RpcCall& call)
{
    DWORD id = call.params.U32();
    if (!call.params.ok()) return RpcVerdict::Close;
    DWORD access = 0;
    int result = getchapaccess(id, &access);
    call.reply.I32(result);
    call.reply.U32(access);
    return RpcVerdict::Reply;
}

// ---- CHAP links of targets and super targets ----

// The store functions of one target kind.
struct ChapLinkStore {
    // Handed to the resolver with the handle, so that an ID is looked up as the kind these
    // functions work on.
    RpcTargetKind kind;
    // The first argument of each function is the resolved target ID. groups and users share one
    // signature, so exchanging them in an initializer would compile and answer the wrong list.
    int (*groups)(DWORD, DWORD*, DWORD, DWORD*);
    int (*users)(DWORD, DWORD*, DWORD, DWORD*);
    int (*link)(DWORD, const char*, DWORD, DWORD);
    int (*linkById)(DWORD, DWORD, DWORD, DWORD);
    int (*unlink)(DWORD, const char*, DWORD);
    int (*access)(DWORD, DWORD, DWORD, DWORD*);
};

// The handlers keep a reference to these tables, not a copy, so they must have static lifetime; a
// local table passed to the factories below would dangle.
constexpr ChapLinkStore kTargetLinks = {RpcTargetKind::Target, gettargetgroups, gettargetusers,
    linktargetchap, linktargetchapbyid, unlinktargetchap, gettargetchapaccess};
constexpr ChapLinkStore kTargetExLinks = {RpcTargetKind::SuperTarget, gettargetexgroups, gettargetexusers,
    linktargetexchap, linktargetexchapbyid, unlinktargetexchap, gettargetexchapaccess};

int Resolve(const RpcTargetIdResolver& resolver, uint64_t handle, RpcTargetKind kind, DWORD* id)
{
    *id = 0;
    // A missing resolver and any failure code from a present one give the same answer, so a client
    // learns only that the handle is not usable for this kind.
    int result = resolver ? resolver(handle, kind, id) : RC_UNKNOWN_HANDLE;
    return result == 0 ? 0 : RC_UNKNOWN_HANDLE;
}

// Builds the handler for both list commands; users picks which list, fixed at registration and not
// sent by the client.
RpcHandler LinkList(RpcTargetIdResolver resolver, const ChapLinkStore& store, bool users)
{
    return [resolver, &store, users](RpcCall& call) {
        uint64_t handle = call.params.U64();
        uint32_t capacity = RpcCapCapacity(call.params.U32());
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD target = 0;
        int result = Resolve(resolver, handle, store.kind, &target);
        if (result != 0) {
            // Without a target the list is answered empty with capacity 0, before a buffer is
            // allocated.
            RpcReplySizedList(call.reply, result, nullptr, 0, 0);
            return RpcVerdict::Reply;
        }
        std::vector<DWORD> ids = IdBuffer(capacity);
        DWORD size = capacity;
        DWORD* buffer = ids.empty() ? nullptr : ids.data();
        result = users ? store.users(target, buffer, capacity, &size) : store.groups(target, buffer, capacity, &size);
        RpcReplySizedList(call.reply, result, ids.data(), size, capacity);
        return RpcVerdict::Reply;
    };
}

RpcHandler Link(RpcTargetIdResolver resolver, const ChapLinkStore& store)
{
    return [resolver, &store](RpcCall& call) {
        uint64_t handle = call.params.U64();
        std::string name = call.params.String(kRpcNameCap);
        DWORD type = call.params.U32();
        DWORD access = call.params.U32();
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD target = 0;
        int result = Resolve(resolver, handle, store.kind, &target);
        // The handle's error wins: an unknown handle sent with a zero byte in the name answers
        // RC_UNKNOWN_HANDLE. The store is called only when both tests pass.
        if (result == 0 && call.params.TextHoldsZero()) result = RC_TEXT_HOLDS_ZERO_BYTE;
        return ResultOnly(call, result != 0 ? result : store.link(target, name.c_str(), type, access));
    };
}

RpcHandler LinkById(RpcTargetIdResolver resolver, const ChapLinkStore& store)
{
    return [resolver, &store](RpcCall& call) {
        uint64_t handle = call.params.U64();
        DWORD account = call.params.U32();
        DWORD type = call.params.U32();
        DWORD access = call.params.U32();
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD target = 0;
        int result = Resolve(resolver, handle, store.kind, &target);
        // Account, type and access are all DWORDs, so their order here and in the reads above must
        // be kept by hand.
        return ResultOnly(call, result != 0 ? result : store.linkById(target, account, type, access));
    };
}

// Takes the same leading fields as Link but no access, and refuses in the same order.
RpcHandler Unlink(RpcTargetIdResolver resolver, const ChapLinkStore& store)
{
    return [resolver, &store](RpcCall& call) {
        uint64_t handle = call.params.U64();
        std::string name = call.params.String(kRpcNameCap);
        DWORD type = call.params.U32();
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD target = 0;
        int result = Resolve(resolver, handle, store.kind, &target);
        if (result == 0 && call.params.TextHoldsZero()) result = RC_TEXT_HOLDS_ZERO_BYTE;
        return ResultOnly(call, result != 0 ? result : store.unlink(target, name.c_str(), type));
    };
}

RpcHandler LinkAccess(RpcTargetIdResolver resolver, const ChapLinkStore& store)
{
    return [resolver, &store](RpcCall& call) {
        uint64_t handle = call.params.U64();
        DWORD account = call.params.U32();
        DWORD type = call.params.U32();
        if (!call.params.ok()) return RpcVerdict::Close;
        DWORD target = 0;
        DWORD access = 0;
        int result = Resolve(resolver, handle, store.kind, &target);
        // If the handle is refused the store is not asked and access stays 0, yet both fields are
        // still sent, so the reply has one layout.
        if (result == 0) result = store.access(target, account, type, &access);
        call.reply.I32(result);
        call.reply.U32(access);
        return RpcVerdict::Reply;
    };
}

}  // namespace

void RegisterAccountCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_GET_USERS, after, GetUsers);
    table.Register(RPC_GET_USER_NAME_FROM_ID, after, GetUserNameFromId);
    table.Register(RPC_DELETE_USER, after, DeleteUser);
    table.Register(RPC_ADD_EDIT_USER, after, AddEditUser);
    table.Register(RPC_SET_USER_NAME, after, SetUserName);
    table.Register(RPC_SET_GROUP_NAME, after, SetGroupName);
    table.Register(RPC_GET_GROUPS, after, GetGroups);
    table.Register(RPC_GET_GROUP_NAME, after, GetGroupName);
    table.Register(RPC_GET_GROUP_ACCESS, after, GetGroupAccess);
    table.Register(RPC_DELETE_GROUP, after, DeleteGroup);
    table.Register(RPC_ADD_EDIT_GROUP, after, AddEditGroup);
    // Linking and unlinking share a wire layout, so the template argument alone decides which one
    // a command does.
    table.Register(RPC_LINK_USER_GROUP, after, ByNames<linkusergroup>);
    table.Register(RPC_UNLINK_USER_GROUP, after, ByNames<unlinkusergroup>);
    table.Register(RPC_LINK_USER_GROUP_BY_ID, after, ByIds<linkusergroupbyid>);
    table.Register(RPC_UNLINK_USER_GROUP_BY_ID, after, ByIds<unlinkusergroupbyid>);
    table.Register(RPC_GET_CHAP_ACCESS, after, GetChapAccess);
}

// Kept apart from the account commands because these need a resolver, which each handler captures
// by value.
void RegisterChapLinkCommands(RpcCommandTable& table, RpcTargetIdResolver resolver)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    // The command code, the table and the flag must agree: false lists groups, true lists users.
    table.Register(RPC_GET_TARGET_GROUPS, after, LinkList(resolver, kTargetLinks, false));
    table.Register(RPC_GET_TARGET_USERS, after, LinkList(resolver, kTargetLinks, true));
    table.Register(RPC_LINK_TARGET_CHAP, after, Link(resolver, kTargetLinks));
    table.Register(RPC_LINK_TARGET_CHAP_BY_ID, after, LinkById(resolver, kTargetLinks));
    table.Register(RPC_UNLINK_TARGET_CHAP, after, Unlink(resolver, kTargetLinks));
    table.Register(RPC_GET_TARGET_CHAP_ACCESS, after, LinkAccess(resolver, kTargetLinks));
    // The same factories with the super target table, so a handle is resolved as
    // RpcTargetKind::SuperTarget here.
    table.Register(RPC_GET_TARGET_EX_GROUPS, after, LinkList(resolver, kTargetExLinks, false));
    table.Register(RPC_GET_TARGET_EX_USERS, after, LinkList(resolver, kTargetExLinks, true));
    table.Register(RPC_LINK_TARGET_EX_CHAP, after, Link(resolver, kTargetExLinks));
    table.Register(RPC_LINK_TARGET_EX_CHAP_BY_ID, after, LinkById(resolver, kTargetExLinks));
    table.Register(RPC_UNLINK_TARGET_EX_CHAP, after, Unlink(resolver, kTargetExLinks));
    table.Register(RPC_GET_TARGET_EX_CHAP_ACCESS, after, LinkAccess(resolver, kTargetExLinks));
}
