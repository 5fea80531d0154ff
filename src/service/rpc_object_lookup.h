// Command 245: the console names objects by their stored IDs and asks for
// the live handle before it acts on one.
#pragma once

#include "common/records.h"
#include "service/rpc_commands.h"

extern "C" {

// The live handle of the object of that kind (MIdType) under parent (0 =
// the whole server) whose stored ID is id, or id itself when it is already
// a live handle of such an object; all ones when nothing matches.
MHANDLE getmidbyid(DWORD kind, MHANDLE parent, MHANDLE id);

}

void RegisterObjectLookupCommand(RpcCommandTable& table);
