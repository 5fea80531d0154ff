// Initiator filters (static clients): one Filters row per _CLIENTCONFIG,
// under a target ID (0 for the whole server). A filter grants an access kind
// to an IPv4, IPv6 or MAC address; a filter whose address is all zero is a
// wildcard for every initiator of its own family.
#pragma once

#include "common/client_records.h"

// The family the access lookup gives MAC filters.
constexpr ULONG FILTER_FAMILY_MAC = 28;

// Super targets number their rows apart from targets, so their own filters
// are kept under their ID with this bit set: a target and a super target of
// the same row number never share filters.
constexpr DWORD FILTER_OWNER_SUPER_TARGET = 0x80000000u;
inline DWORD FilterOwner(DWORD id, bool superTarget) { return superTarget ? (id | FILTER_OWNER_SUPER_TARGET) : id; }

// A filter record a client may have stored: one of the four access kinds
// and the IPv4 (0, 2), IPv6 (30) or MAC (28) family.
bool FilterRecordAcceptable(const _CLIENTCONFIG* filter);

extern "C" {
// ID 0xFFFFFFFF inserts under targetId (-110 when the target has a filter
// for that address) and writes the new ID back; any other ID rewrites that
// row's address, access and name (its target never changes).
int addeditfilter(DWORD targetId, _CLIENTCONFIG* filter);
int GetFilters(DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed);
// Fills ID, AF_Family, the address, bAccess, bHasName and pcName of
// filter->ID; -161 without a row.
int LoadFilter(_CLIENTCONFIG* filter);
int DeleteFilter(DWORD filterId);

// The smallest access kind of the target's filters that match the address,
// 3 (refuse) when none does. Always written: a failed lookup leaves 3.
int GetFilterAccess(DWORD targetId, const _CLIENTCONFIG* client, DWORD* access);
int GetFilterAccess4(DWORD targetId, ULONG address, DWORD* access);
int GetFilterAccess6(DWORD targetId, const UCHAR address[16], DWORD* access);
int GetFilterAccessMac(DWORD targetId, const UCHAR mac[8], DWORD* access);
}
