// NFS targets (table NFSTargets) and the links of users and groups to them,
// each with an access level (table NFSTargetChapRelations), and the access a
// user gets on an NFS target. Link types (0 a group, else a user) and access
// levels (0 to 2, 3 none) are those of the target CHAP links.
#pragma once

#include "configdb/store_result.h"
#include "platform/wintypes.h"

// Inside the store lock: creates NFSTargetChapRelations when it is missing.
void CreateNfsLinkTable();

extern "C" {
// Create the table when it is missing: 0, or the store's error code. The
// store's opening runs neither; nothing in the store adds NFS targets.
int InitNFSTarget();
int InitNFSTargetChap();

// The IDs of the groups / users linked to the NFS target, under the list
// rule; SQLite's error code 1 while NFSTargets does not exist.
int getnfstargetgroups(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed);
int getnfstargetusers(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed);

// By name: -1 when no such user or group. A second link of the same pair
// adds another row.
int linknfstargetchap(DWORD targetID, const char* name, DWORD type, DWORD access);
// By ID: -111 when the same target, account and type are linked already.
int linknfstargetchapbyid(DWORD targetID, DWORD accountID, DWORD type, DWORD access);
// Removes the target's links of that account and type; -1 without the account.
int unlinknfstargetchap(DWORD targetID, const char* name, DWORD type);
int unlinkallnfstargetchap(DWORD targetID);

// 0 when a link row with the ID exists, -115 when not.
int getnfstargetchapaccessbyid(DWORD linkID);
// The level of the first such link (3 when empty); -115 when none.
int getnfstargetchapaccess(DWORD targetID, DWORD accountID, DWORD type, DWORD* access);

// Lowers *access to the best level the group is linked with on the target;
// a failure leaves it as it was. Always 0.
int GetNFSGroupMaxAccess(DWORD* access, DWORD groupID, DWORD targetID);
// targetID 0: server-wide, as for iSCSI logins. Otherwise the best of the
// user's own and the guest account's user links; the user's groups can only
// improve on it, the guest account's groups count only without a user link.
int getnfstargetuseraccess(DWORD targetID, const char* userName, DWORD* access);
}
