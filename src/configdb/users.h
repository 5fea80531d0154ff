// CHAP users, groups of users and memberships (tables Users, Groups and
// Relations). Users carry the CHAP secret and the optional mutual secret the
// login path needs in the clear; the database file itself is enciphered.
#pragma once

#include "configdb/store_result.h"
#include "platform/wintypes.h"

#include <string>
#include <vector>

// Names live in 256-byte fields of the service's records.
constexpr size_t kStoreNameMax = 255;
// The login path reads secrets into 256-byte buffers: longer secrets are
// refused when stored and never copied out.
constexpr size_t kStoreSecretMax = 255;

// A secret longer than kStoreSecretMax: refused when stored; a stored one
// (written by an older release or by hand) is reported instead of copied.
constexpr int STORE_SECRET_TOO_LONG = -113;
// An empty or over-long user or group name.
constexpr int STORE_INVALID_NAME = RC_WIN32_INVALID_PARAMETER;

// The ID that asks for a new row.
constexpr DWORD kStoreNewRowId = 0xFFFFFFFFu;

extern "C" {
// Lists (two-call rule). An empty or null name lists every row.
int getusers(const char* groupName, DWORD* ids, DWORD capacity, DWORD* needed);
int getgroups2(const char* userName, DWORD* ids, DWORD* size);
// Names joined with ","; -112 when they do not fit (the start is written).
int getusergroupnames(const char* userName, char* names, DWORD capacity);
int getgroupusernames(const char* groupName, char* names, DWORD capacity);

// Single rows: 0, or -161 when no row has that ID or name.
int getusername(DWORD userID, char* name, DWORD capacity, DWORD* isMutual);
int getuserid(const char* userName, DWORD* userID);
int getgroupname(DWORD groupID, char* name, DWORD capacity);
int getgroupid(const char* groupName, DWORD* groupID);
int getgroupaccess(DWORD groupID, DWORD* access);
// 1 when the user is a member of the group, 0 when not.
int checkusergroup(const char* userName, const char* groupName);

// userID kStoreNewRowId adds a user; any other edits it, where an empty text
// or isMutual -1 keeps the stored value. Users carry no access of their own:
// the management request's access mode is accepted and not stored.
int addedituser(DWORD userID, const char* userName, const char* password, int isMutual,
                const char* mutualPassword, DWORD accessMode = 0);
int setusername(DWORD userID, const char* userName);
int setuserpass(const char* userName, const char* password);
// Removes the user with its memberships and CHAP links.
int deleteuser(DWORD userID);

int addeditgroup(DWORD groupID, const char* groupName, DWORD access);
int setgroupname(DWORD groupID, const char* groupName);
// Removes the group with its memberships and CHAP links.
int deletegroup(DWORD groupID);

int linkusergroup(const char* userName, const char* groupName);
int linkusergroupbyid(DWORD userID, DWORD groupID);
int unlinkusergroup(const char* userName, const char* groupName);
int unlinkusergroupbyid(DWORD userID, DWORD groupID);
// Removes every membership of the group.
int unlinkalluser(DWORD groupID);
}

// Inside the store lock: the IDs of the groups the named user belongs to, in
// row order. An empty name has no groups (it never means "all groups").
std::vector<DWORD> StoreGroupsOfUser(const char* userName);
// Inside the store lock: the ID of the user or group with exactly this name.
bool StoreFindUser(const char* userName, DWORD* userID);
bool StoreFindGroup(const char* groupName, DWORD* groupID);
