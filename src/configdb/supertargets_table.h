// Super targets: one TargetExs row per _ISCSI_TARGET_EX, the virtual-write
// block and the 12944-byte parameter union as base64 of their raw bytes;
// portals are PortalAddressEx / PortalAddressEx6 rows under the ID. The
// three tables are created and upgraded by these functions themselves.
#pragma once

#include "common/target_records.h"

// Creates and upgrades TargetExs, PortalAddressEx and PortalAddressEx6.
// Runs inside the store lock at the start of every super-target function;
// a failure is logged and the calling function goes on.
void InitTargetEx();

extern "C" {
// ID 0xFFFFFFFF inserts (-111 when the name exists) and writes the new ID
// back; any other ID rewrites the row. Both replace the portal rows and
// first limit the record's DeviceCount to 16.
int addedittargetex(_ISCSI_TARGET_EX* target);
// A table that cannot be read is logged and answered with its error code.
int GetTargetExs(DWORD* ids, DWORD capacity, DWORD* needed);
// Clears the record but its ID, then fills it with the row and its IPv4
// portals; -161 without a row.
int LoadTargetEx(_ISCSI_TARGET_EX* target);
int dbdeletetargetex(DWORD targetId);
int GetTargetExPortal(DWORD targetId, _ISCSI_TARGET_PORTAL* portals);
int GetTargetExPortal6(DWORD targetId, _ISCSI_TARGET_PORTAL6* portals);
int dbattachtargetextopool(DWORD targetId, DWORD poolId);
}
