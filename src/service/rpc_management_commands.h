// The management commands of targetd: the server and its pools (10-18),
// targets (21-32), super targets (40-51), IP filters and connected clients
// (61-74), and the accounts and CHAP links (90-126), each calling its flat
// management function. All of them are served only after login.
#pragma once

#include "service/rpc_account_commands.h"
#include "service/rpc_commands.h"

void RegisterServerCommands(RpcCommandTable& table);
void RegisterTargetCommands(RpcCommandTable& table);
void RegisterClientCommands(RpcCommandTable& table);

// Stored IDs of listed targets for the CHAP-link commands (super targets
// answer -116 while this build serves none).
int ResolveTargetStoredId(uint64_t handle, RpcTargetKind kind, DWORD* storedId);

// Everything above, with the accounts and the CHAP links.
void RegisterManagementCommands(RpcCommandTable& table);
