// The handshake commands of the management protocol (version, login,
// service name), the host-name command and the no-operation code.
#pragma once

#include "common/records.h"
#include "service/rpc_commands.h"

#include <string>

// Registers 0, 1 and 3 as handshake commands, 2 and 260 as commands of a
// logged-in connection.
void RegisterHandshakeCommands(RpcCommandTable& table);

// True when user and password equal the block's UserName and Password
// (byte-wise, case-sensitive). Both fields are compared over their whole
// 256 bytes whatever the texts, so the time taken tells nothing of where
// they differ. An empty stored user name or password admits nobody.
bool RpcLoginMatches(const _REMOTE_CONTROL& stored, const std::string& user, const std::string& password);

// The built-in default password is a known secret: it logs in only from
// this host, until it has been changed.
bool RpcLoginAllowedFrom(const _REMOTE_CONTROL& stored, bool loopback);
