// The RemoteCall commands of replication applications (165-167, 220-229),
// served only after login.
#pragma once

class RpcCommandTable;

void RegisterApplicationCommands(RpcCommandTable& table);
