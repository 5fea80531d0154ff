// Client operations of the CHAP accounts: users, groups, memberships and
// the CHAP links of targets and super targets.
#include "console/remote_call_client.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

// ---- users, groups, memberships ----

DWORD CRemoteCallClient::GetUsers(const char* GroupName, DWORD* Buffer, DWORD* BufferLength)
{
    // The group name is the only request field; SizedList deals with the caller's buffer and its
    // length.
    return SizedList(*this, RPC_GET_USERS, [&](RpcWriter& out) { out.String(GroupName); }, Buffer, BufferLength);
}

DWORD CRemoteCallClient::GetUserNameFromID(DWORD id, char* name, DWORD namelen, unsigned int* bMutual)
{
    DWORD mutual = 0;
    // Set only when both reply fields were read, so the caller's flag is never filled from a reply
    // that broke off or never came.
    bool completed = false;
    DWORD result = Request(
        RPC_GET_USER_NAME_FROM_ID, [&](RpcWriter& out) { out.U32(id); },
        [&](RpcReplyStream& in, int*) {
            // The name precedes the flag in the reply, and a failed name read skips the flag,
            // since the stream would no longer stand where the flag begins.
            int code = in.String(name, namelen);
            if (code == 0) code = in.U32(&mutual);
            completed = code == 0;
            return code;
        });
    // The test is on completed and not on result, and bMutual may be null for a caller that wants
    // just the name.
    if (completed && bMutual) *bMutual = mutual;
    return result;
}

DWORD CRemoteCallClient::DeleteUser(DWORD id)
{
    return ResultOnly(*this, RPC_DELETE_USER, [&](RpcWriter& out) { out.U32(id); });
}

DWORD CRemoteCallClient::AddEditUser(DWORD id, const char* username, const char* password, int bmutual,
                                     const char* mutualpassword, int accessmode, DWORD* newId)
{
    return ReturnedId(
        *this, RPC_ADD_EDIT_USER,
        [&](RpcWriter& out) {
            // The writer receives bare values, so their order is the message layout. User name,
            // password and mutual password are all strings, and swapping two of them would compile
            // and send the wrong one.
            out.U32(id);
            out.String(username);
            out.String(password);
            out.I32(bmutual);
            out.String(mutualpassword);
            out.I32(accessmode);
        },
        newId);
}

DWORD CRemoteCallClient::SetUserName(DWORD id, const char* username)
{
    // Changes the name alone; AddEditUser would also send the passwords and the access mode.
    return ResultOnly(*this, RPC_SET_USER_NAME, [&](RpcWriter& out) {
        out.U32(id);
        out.String(username);
    });
}

DWORD CRemoteCallClient::SetGroupName(DWORD id, const char* groupName)
{
    return ResultOnly(*this, RPC_SET_GROUP_NAME, [&](RpcWriter& out) {
        out.U32(id);
        out.String(groupName);
    });
}

DWORD CRemoteCallClient::GetGroups(const char* UserName, DWORD* Buffer, DWORD* BufferLength)
{
    // The counterpart of GetUsers: it sends a user name where that one sends a group name.
    return SizedList(*this, RPC_GET_GROUPS, [&](RpcWriter& out) { out.String(UserName); }, Buffer, BufferLength);
}

DWORD CRemoteCallClient::GetGroupName(DWORD id, char* name, DWORD namelen)
{
    // The reply has a single field, so the read's own code can be handed straight back and no
    // completed flag is needed as in GetUserNameFromID.
    return Request(RPC_GET_GROUP_NAME, [&](RpcWriter& out) { out.U32(id); },
        [&](RpcReplyStream& in, int*) { return in.String(name, namelen); });
}

DWORD CRemoteCallClient::GetGroupAccess(DWORD id, unsigned int* access)
{
    return FixedU32(*this, RPC_GET_GROUP_ACCESS, [&](RpcWriter& out) { out.U32(id); }, access);
}

DWORD CRemoteCallClient::DeleteGroup(DWORD id)
{
    return ResultOnly(*this, RPC_DELETE_GROUP, [&](RpcWriter& out) { out.U32(id); });
}

DWORD CRemoteCallClient::AddEditGroup(DWORD id, const char* groupname, unsigned int Access, DWORD* newId)
{
    return ReturnedId(
        *this, RPC_ADD_EDIT_GROUP,
        [&](RpcWriter& out) {
            // Access is written unsigned here, while AddEditUser writes its access mode signed;
            // each follows its parameter's type.
            out.U32(id);
            out.String(groupname);
            out.U32(Access);
        },
        newId);
}

DWORD CRemoteCallClient::LinkUserGroup(const char* username, const char* groupname)
{
    return ResultOnly(*this, RPC_LINK_USER_GROUP, [&](RpcWriter& out) {
        // User first, group second. Both are strings, so the compiler would not notice an
        // exchange: linking "ann" to "ops" must write "ann" and then "ops".
        out.String(username);
        out.String(groupname);
    });
}

DWORD CRemoteCallClient::UnlinkUserGroup(const char* username, const char* groupname)
{
    // Writes the same two names in the same order as LinkUserGroup, so the pair that made a link
    // also removes it.
    return ResultOnly(*this, RPC_UNLINK_USER_GROUP, [&](RpcWriter& out) {
        out.String(username);
        out.String(groupname);
    });
}

DWORD CRemoteCallClient::GetChapAccess(DWORD chapid, int* Access)
{
    // The out pointer is signed here but unsigned in GetGroupAccess, so FixedU32 has to keep
    // accepting both.
    return FixedU32(*this, RPC_GET_CHAP_ACCESS, [&](RpcWriter& out) { out.U32(chapid); }, Access);
}

DWORD CRemoteCallClient::LinkUserGroupByID(DWORD UserId, DWORD GroupId)
{
    // Both IDs are plain DWORDs, so here too only the order tells the user from the group.
    return ResultOnly(*this, RPC_LINK_USER_GROUP_BY_ID, [&](RpcWriter& out) {
        out.U32(UserId);
        out.U32(GroupId);
    });
}

DWORD CRemoteCallClient::UnLinkUserGroupByID(DWORD UserId, DWORD GroupId)
{
    return ResultOnly(*this, RPC_UNLINK_USER_GROUP_BY_ID, [&](RpcWriter& out) {
        out.U32(UserId);
        out.U32(GroupId);
    });
}

// ---- CHAP links ----

namespace {

// Serves the group and user lists of targets and super targets alike; the command alone decides
// which list comes back. The handle is written with 64 bits, unlike the 32-bit account IDs.
DWORD LinkList(CRemoteCallClient& client, uint32_t command, MHANDLE target, DWORD* buffer, DWORD* length)
{
    return SizedList(client, command, [&](RpcWriter& out) { out.U64(target); }, buffer, length);
}

// The name may mean different accounts under different types, so type travels with it, ahead of
// the access value.
DWORD LinkByName(CRemoteCallClient& client, uint32_t command, MHANDLE target, const char* name, unsigned type,
                 unsigned access)
{
    return ResultOnly(client, command, [&](RpcWriter& out) {
        out.U64(target);
        out.String(name);
        out.U32(type);
        out.U32(access);
    });
}

// Same layout as LinkByName with the ID in place of the name, except that access is written
// signed.
DWORD LinkById(CRemoteCallClient& client, uint32_t command, MHANDLE target, DWORD id, unsigned type, int access)
{
    return ResultOnly(client, command, [&](RpcWriter& out) {
        out.U64(target);
        out.U32(id);
        out.U32(type);
        out.I32(access);
    });
}

// Sends no access value: target, name and type are all that the removal passes on.
DWORD UnlinkByName(CRemoteCallClient& client, uint32_t command, MHANDLE target, const char* name, unsigned type)
{
    return ResultOnly(client, command, [&](RpcWriter& out) {
        out.U64(target);
        out.String(name);
        out.U32(type);
    });
}

// The type is written signed here, while the three link and unlink helpers above write it
// unsigned, so the writer calls are not interchangeable by copying.
DWORD LinkAccess(CRemoteCallClient& client, uint32_t command, MHANDLE target, DWORD id, int type, int* access)
{
    return FixedU32(
        client, command,
        [&](RpcWriter& out) {
            out.U64(target);
            out.U32(id);
            out.I32(type);
        },
        access);
}

}  // namespace

DWORD CRemoteCallClient::GetTargetGroups(MHANDLE hTarget, DWORD* Buffer, DWORD* BufferLength)
{
    // Target and super-target handles are both MHANDLE, so the compiler cannot catch one passed
    // with the other's command. Each method must pair its handle with the command of its own kind.
    return LinkList(*this, RPC_GET_TARGET_GROUPS, hTarget, Buffer, BufferLength);
}

DWORD CRemoteCallClient::GetTargetUsers(MHANDLE hTarget, DWORD* Buffer, DWORD* BufferLength)
{
    return LinkList(*this, RPC_GET_TARGET_USERS, hTarget, Buffer, BufferLength);
}

DWORD CRemoteCallClient::LinkTargetChap(MHANDLE hTarget, const char* ChapName, unsigned int Type, unsigned int Access)
{
    return LinkByName(*this, RPC_LINK_TARGET_CHAP, hTarget, ChapName, Type, Access);
}

DWORD CRemoteCallClient::LinkTargetChapByID(MHANDLE hTarget, DWORD ChapID, unsigned int Type, int Access)
{
    // The ID must belong to the kind of account that Type states, because user and group IDs are
    // both plain DWORDs.
    return LinkById(*this, RPC_LINK_TARGET_CHAP_BY_ID, hTarget, ChapID, Type, Access);
}

DWORD CRemoteCallClient::UnlinkTargetChap(MHANDLE hTarget, const char* ChapName, unsigned int Type)
{
    // Takes a name only, so a caller that holds just an ID first asks GetUserNameFromID or
    // GetGroupName.
    return UnlinkByName(*this, RPC_UNLINK_TARGET_CHAP, hTarget, ChapName, Type);
}

DWORD CRemoteCallClient::GetTargetChapAccess(MHANDLE hTarget, DWORD ChapID, int Type, int* Access)
{
    // Asks about one account on one target, whereas GetChapAccess sends an account ID with no
    // target.
    return LinkAccess(*this, RPC_GET_TARGET_CHAP_ACCESS, hTarget, ChapID, Type, Access);
}

DWORD CRemoteCallClient::GetTargetExGroups(MHANDLE hTargetEx, DWORD* Buffer, DWORD* BufferLength)
{
    // From here on the methods repeat the target calls for super targets through the same helpers,
    // so a change in a helper's field order alters both families of messages at once.
    return LinkList(*this, RPC_GET_TARGET_EX_GROUPS, hTargetEx, Buffer, BufferLength);
}

DWORD CRemoteCallClient::GetTargetExUsers(MHANDLE hTargetEx, DWORD* Buffer, DWORD* BufferLength)
{
    return LinkList(*this, RPC_GET_TARGET_EX_USERS, hTargetEx, Buffer, BufferLength);
}

DWORD CRemoteCallClient::LinkTargetExChap(MHANDLE hTargetEx, const char* ChapName, unsigned int Type,
                                          unsigned int Access)
{
    return LinkByName(*this, RPC_LINK_TARGET_EX_CHAP, hTargetEx, ChapName, Type, Access);
}

DWORD CRemoteCallClient::LinkTargetExChapByID(MHANDLE hTargetEx, DWORD ChapID, unsigned int Type, int Access)
{
    // Access stays signed as in LinkTargetChapByID, while the form by name above takes it
    // unsigned.
    return LinkById(*this, RPC_LINK_TARGET_EX_CHAP_BY_ID, hTargetEx, ChapID, Type, Access);
}

DWORD CRemoteCallClient::UnlinkTargetExChap(MHANDLE hTargetEx, const char* ChapName, unsigned int Type)
{
    return UnlinkByName(*this, RPC_UNLINK_TARGET_EX_CHAP, hTargetEx, ChapName, Type);
}

DWORD CRemoteCallClient::GetTargetExChapAccess(MHANDLE hTargetEx, DWORD ChapID, int Type, int* Access)
{
    // The caller's Access is filled through FixedU32, and the returned code, not that value, tells
    // whether the call succeeded.
    return LinkAccess(*this, RPC_GET_TARGET_EX_CHAP_ACCESS, hTargetEx, ChapID, Type, Access);
}
