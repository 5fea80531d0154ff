// The login path's questions to the store: a user's CHAP secrets, and the
// access level a user gets on a target, a super target or server-wide.
#pragma once

#include "configdb/store_result.h"
#include "configdb/users.h"
#include "platform/wintypes.h"

#include <cstdint>

// Access levels: the smaller is the more permissive; several entries -> the
// smallest wins.
constexpr DWORD kAccessReadWrite = 0;
constexpr DWORD kAccessVirtualWrite = 1;
constexpr DWORD kAccessReadOnly = 2;
constexpr DWORD kAccessRefuse = 3;

// The guest account: the user named exactly this. Its own links count for
// every login to a target, its groups' links for logins with no own link.
constexpr const char* kGuestAccountName = "Guest";

// The size of the login path's secret buffers, terminator included.
constexpr size_t kChapSecretBufferSize = kStoreSecretMax + 1;

extern "C" {
// targetID 0: server-wide; isTargetEx non-zero: a super target. Writes the
// level to *access and answers 0, or a store code leaving *access as it was.
int getuseraccess(DWORD targetID, const char* userName, DWORD* access, DWORD isTargetEx);
// Lowers *access to the best level the group is linked with on the target.
int GetGroupMaxAccess(DWORD* access, DWORD groupID, DWORD targetID, DWORD isTargetEx);
// 3 when the user exists (its secret copied into the 256-byte buffer), -114
// when not, STORE_SECRET_TOO_LONG for a stored secret the buffer cannot hold.
int checkuseraccess(const char* userName, char* secret);
// The same for the mutual secret, copied only when the user's IsMutual is set.
int checkusermutual(const char* userName, char* secret);
// 1 when the guest account exists, else 0.
int GuestEnabled();
// A number that moves whenever the store commits a change (or is reopened),
// read without the store lock: an answer read from the store after seeing
// number N still holds while the number is N.
uint64_t StoreGeneration();
}
