// Single-LUN targets: one Targets row per _ISCSI_TARGET, the hard serial as
// 16 hex digits and the nested blocks as base64 of their raw bytes; the
// portals are PortalAddress / PortalAddress6 rows under the target's ID.
#pragma once

#include "common/target_records.h"

// Reads a stored hard serial: byte i from the hex pair at 2i; at most 16
// digits are read, a missing or unreadable pair gives 0.
void ParseHardSerial(const char* text, UCHAR serial[8]);

extern "C" {
// ID 0xFFFFFFFF inserts (-111 when the name exists) and writes the new ID
// back; any other ID updates that row and, unless the target inherits the
// server's portals, replaces its IPv4 and IPv6 portal rows. Medium, device
// type and parameters are fixed by the insert.
int addedittarget(_ISCSI_TARGET* target);
int GetTargets(DWORD* ids, DWORD capacity, DWORD* needed);
// Fills the record of target->ID with its IPv4 portals; -161 without a row.
int LoadTarget(_ISCSI_TARGET* target);
int DeleteTarget(DWORD targetId);
// Fill the 32 slots from the first; later slots are not written.
int GetTargetPortal(DWORD targetId, _ISCSI_TARGET_PORTAL* portals);
int GetTargetPortal6(DWORD targetId, _ISCSI_TARGET_PORTAL6* portals);
int dbattachtargettopool(DWORD targetId, DWORD poolId);
}
