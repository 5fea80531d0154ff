// The RemoteCall commands that have the server probe another iSCSI portal
// (205 discovery, 206 one target's INQUIRY and capacity); served only
// after login.
#pragma once

#include "service/rpc_commands.h"

void RegisterPortalProbeCommands(RpcCommandTable& table);
