// Management commands of the CHAP accounts: users, groups, memberships
// (90-102, 109, 111, 112) and the CHAP links of targets and super targets
// (103-108, 121-126). They call the configuration store directly; a store
// failure travels back as the command's result.
#pragma once

#include "service/rpc_commands.h"

#include <functional>

// Users, groups, memberships and the link lookup of 109: only the store.
void RegisterAccountCommands(RpcCommandTable& table);

enum class RpcTargetKind {
    Target,       // codes 103-108: the Targets table
    SuperTarget,  // codes 121-126: the TargetExs table
};

// Turns a live handle into the stored ID of a listed object of that kind:
// 0 and *storedId, or -116 when the handle names no such object.
using RpcTargetIdResolver = std::function<int(uint64_t handle, RpcTargetKind kind, DWORD* storedId)>;

// The CHAP-link commands. A target command given a super target's handle
// (or the reverse) answers -116: the two kinds number their rows apart,
// so the other kind's ID would name an unrelated row.
void RegisterChapLinkCommands(RpcCommandTable& table, RpcTargetIdResolver resolver);
