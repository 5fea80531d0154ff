// CHAP links: a user or a group admitted to one target (TargetChapRelations)
// or super target (TargetExChapRelations) with an access level. A link whose
// target or account row is gone is ignored by the lists and the evaluation.
#pragma once

#include "configdb/store_result.h"
#include "platform/wintypes.h"

// Link types.
constexpr DWORD kChapLinkGroup = 0;
constexpr DWORD kChapLinkUser = 1;

// The link table and the table of the targets it points at.
struct ChapLinkTables {
    const char* links;
    const char* targets;
};
constexpr ChapLinkTables kTargetChapTables = {"TargetChapRelations", "Targets"};
constexpr ChapLinkTables kTargetExChapTables = {"TargetExChapRelations", "TargetExs"};

// Inside the store lock: creates TargetExChapRelations when missing and
// answers the tables for a target (0) or a super target (non-zero).
ChapLinkTables StoreChapTables(DWORD isTargetEx);
// Inside the store lock: false when the target table does not exist yet (no
// super target was ever stored), so no link of it can count.
bool StoreTargetTableExists(const ChapLinkTables& tables);
// Inside the store lock: removes every link of a deleted user (kChapLinkUser)
// or group (kChapLinkGroup) from the target, super-target and NFS link tables.
void StoreRemoveAccountLinks(DWORD accountID, DWORD type);

extern "C" {
// Creates TargetExChapRelations when it is missing; call inside the store lock.
void InitTargetExChap();

int gettargetgroups(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed);
int gettargetusers(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed);
int gettargetexgroups(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed);
int gettargetexusers(DWORD targetID, DWORD* ids, DWORD capacity, DWORD* needed);

// type 0 names a group, any other type a user; -161 when no such account.
int linktargetchap(DWORD targetID, const char* name, DWORD type, DWORD access);
int linktargetexchap(DWORD targetID, const char* name, DWORD type, DWORD access);
// -111 when the same target, account and type are linked already.
int linktargetchapbyid(DWORD targetID, DWORD accountID, DWORD type, DWORD access);
int linktargetexchapbyid(DWORD targetID, DWORD accountID, DWORD type, DWORD access);
int unlinktargetchap(DWORD targetID, const char* name, DWORD type);
int unlinktargetexchap(DWORD targetID, const char* name, DWORD type);

// 0 when a link row with that ID exists (its level into *access when
// given), -115 when not.
int getchapaccess(DWORD linkID, DWORD* access = nullptr);
int getchapaccessex(DWORD linkID, DWORD* access = nullptr);
// The level of the first such link (3 when empty); -115 when none.
int gettargetchapaccess(DWORD targetID, DWORD accountID, DWORD type, DWORD* access);
int gettargetexchapaccess(DWORD targetID, DWORD accountID, DWORD type, DWORD* access);
}
