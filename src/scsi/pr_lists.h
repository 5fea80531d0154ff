// The persistent-reservation state of a logical unit: registrations (a
// reservation key per initiator) and reservations (holder, scope and type).
// Each record has the layout partner servers exchange; the lists link them
// through a node around the record, so the record's own link bytes stay zero
// and never carry a pointer to a partner. Every function here runs under the
// unit's reservation lock.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>

constexpr size_t PR_NAME_BYTES = 256;

#pragma pack(push, 1)
struct spc_pr_key {
    ULONGLONG key;  // host byte order
    CHAR initiator[PR_NAME_BYTES];  // iSCSI name of the registering session
    CHAR port[PR_NAME_BYTES];       // the target name
    UCHAR link[16];  // the sender's list link: zero here, ignored when received
};
static_assert(sizeof(spc_pr_key) == 536);
static_assert(offsetof(spc_pr_key, initiator) == 8);
static_assert(offsetof(spc_pr_key, port) == 264);
static_assert(offsetof(spc_pr_key, link) == 520);

struct spc_pr_rsrv {
    ULONGLONG key;  // the holder's key, host byte order
    CHAR initiator[PR_NAME_BYTES];
    CHAR port[PR_NAME_BYTES];
    UCHAR scope;
    UCHAR type;
    UCHAR reserved[2];
    UCHAR link[16];
};
static_assert(sizeof(spc_pr_rsrv) == 540);
static_assert(offsetof(spc_pr_rsrv, scope) == 520);
static_assert(offsetof(spc_pr_rsrv, type) == 521);
static_assert(offsetof(spc_pr_rsrv, link) == 524);
#pragma pack(pop)

// The number of registrations, of reservations.
ULONG ReservationKeyLength(PLIST_ENTRY list);
ULONG ServiceKeyLength(PLIST_ENTRY list);
// The i-th record (from 0), or null.
spc_pr_key* GetReservationKeyAt(PLIST_ENTRY list, ULONG index);
spc_pr_rsrv* GetServiceKeyAt(PLIST_ENTRY list, ULONG index);
// TRUE when all 8 bytes are 0.
BOOL ReservationKeyIsZero(const UCHAR* key);

// The first record matching every criterion given: a key of 0 and an empty
// (or null) name match anything. Null when none.
spc_pr_key* SPC_PR_KeyFind(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                           const char* port);
spc_pr_rsrv* SPC_PR_RsrvFind(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                             const char* port);

// A new zeroed record with the key and the names (each cut to 255
// characters) appended to the list; null when out of memory.
spc_pr_key* SPC_PR_Key_Alloc(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                             const char* port);
spc_pr_rsrv* SPC_PR_Rsrv_Alloc(PLIST_ENTRY list, ULONGLONG key, const char* initiator,
                               const char* port, UCHAR scope, UCHAR type);

// Unlink and free one record (null is ignored).
void SPC_PR_KeyFree(spc_pr_key* record);
void SPC_PR_RsrvRelease(spc_pr_rsrv* record);
// Frees every record of a list.
void SPC_PR_KeyFreeAll(PLIST_ENTRY list);
void SPC_PR_RsrvReleaseAll(PLIST_ENTRY list);

int PR_Rsrv_Is_Holder();

// A record's name field (at most PR_NAME_BYTES, maybe unterminated when a
// partner sent it) as a terminated string with control characters escaped,
// for log lines.
constexpr size_t PR_NAME_TEXT_BYTES = PR_NAME_BYTES * 4;
void PrNameText(const char* field, char* out, size_t size);

// A diagnostic dump of both lists to standard output.
void PrintKeys(const char* title, const char* subtitle, PLIST_ENTRY registrations,
               PLIST_ENTRY reservations);
