// The RemoteCall commands of a target's snapshots (140-153, 159), served
// only after login.
#pragma once

class RpcCommandTable;

void RegisterSnapshotCommands(RpcCommandTable& table);
