#include "service/rpc_management_commands.h"

#include "common/result_codes.h"
#include "service/management.h"
#include "service/management_handles.h"
#include "service/path_confinement.h"
#include "service/rpc_application_commands.h"
#include "service/rpc_probe_commands.h"
#include "service/rpc_object_lookup.h"
#include "service/rpc_portal_probe_commands.h"
#include "service/rpc_snapshot_commands.h"
#include "service/server_own_files.h"
#include "targets/iscsi_target.h"

// Each kind's commands name only that kind's objects: the two number their
// rows apart, so the other kind's ID would name an unrelated row.
int ResolveTargetStoredId(uint64_t handle, RpcTargetKind kind, DWORD* storedId)
{
    *storedId = 0;
    ListedAnyTarget target(handle);
    const bool super = target.superTarget() != nullptr;
    if (!target || super != (kind == RpcTargetKind::SuperTarget)) return RC_UNKNOWN_HANDLE;
    *storedId = target.get()->GetTargetConfigPtr()->ID;
    return 0;
}

void RegisterManagementCommands(RpcCommandTable& table)
{
    // The file commands below refuse the service's own and its targets' files.
    SetManagementFileGuard(GuardManagementPath);
    RegisterServerCommands(table);
    RegisterTargetCommands(table);
    RegisterClientCommands(table);
    RegisterAccountCommands(table);
    RegisterChapLinkCommands(table, ResolveTargetStoredId);
    RegisterHostProbeCommands(table);
    RegisterLogCommands(table);
    RegisterMailCommands(table);
    RegisterPathCommands(table);
    RegisterObjectLookupCommand(table);
    RegisterPortalProbeCommands(table);
    RegisterSnapshotCommands(table);
    RegisterApplicationCommands(table);
}
