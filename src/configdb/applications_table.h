// Replication applications: one Applications row per application of a
// target, one ApplicationExs row per application of a super target; the
// 1152-byte parameter union is stored as base64 of its raw bytes.
#pragma once

#include "common/application_records.h"

// The parameters of a failover pair stored in the older layout (fewer than
// 1152 bytes decoded): the old partner becomes portal pair 0, of type 1.
void ConvertOldFailover(const FAIL_OVER_OLD& old, FAIL_OVER* converted);

extern "C" {
// ID 0xFFFFFFFF inserts under the target named by TargetName (-107 when no
// target has it) and writes the new ID back; any other ID rewrites only the
// row's parameters.
int addeditapplication(_ISCSI_APPLICATION* application);
int GetApplications(DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed);
// Fills ID, TargetName, Type and Params; -161 without a row.
int LoadApplication(_ISCSI_APPLICATION* application);
int DeleteApplication(DWORD applicationId);

// The same for super targets (owners in TargetExs); the load converts no
// older layout.
int addeditapplicationex(_ISCSI_APPLICATION* application);
int GetApplicationExs(DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed);
int LoadApplicationEx(_ISCSI_APPLICATION* application);
int DeleteApplicationEx(DWORD applicationId);
}
