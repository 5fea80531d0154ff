#include "service/rpc_management_commands.h"

#include "common/result_codes.h"
#include "service/management.h"
#include "service/management_handles.h"
#include "service/rpc_application_commands.h"
#include "service/rpc_probe_commands.h"
#include "service/rpc_object_lookup.h"
#include "service/rpc_portal_probe_commands.h"
#include "service/rpc_snapshot_commands.h"
#include "target/ISCSITarget.h"

int ResolveTargetStoredId(uint64_t handle, RpcTargetKind kind, DWORD* storedId)
{
    *storedId = 0;
    // Super targets are not listed in this build: their handles name
    // nothing, and the store is never asked about an unrelated row.
    if (kind != RpcTargetKind::Target) return RC_UNKNOWN_HANDLE;
    ListedTarget target(handle);
    if (!target) return RC_UNKNOWN_HANDLE;
    *storedId = target->GetTargetConfigPtr()->ID;
    return 0;
}

void RegisterManagementCommands(RpcCommandTable& table)
{
    RegisterServerCommands(table);
    RegisterTargetCommands(table);
    RegisterClientCommands(table);
    RegisterAccountCommands(table);
    RegisterChapLinkCommands(table, ResolveTargetStoredId);
    RegisterHostProbeCommands(table);
    RegisterLogCommands(table);
    RegisterMailCommands(table);
    RegisterObjectLookupCommand(table);
    RegisterPortalProbeCommands(table);
    RegisterSnapshotCommands(table);
    RegisterApplicationCommands(table);
}
