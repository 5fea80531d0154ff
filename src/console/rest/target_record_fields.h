// The blocks that targets and super targets share in their records and in
// the REST answers and bodies: portal slots and the virtual-write block.
#pragma once

#include "common/records.h"

#include <json/json.h>

// The used portal slots in slot order; null when none is used.
Json::Value PortalsObject(const _ISCSI_TARGET_PORTAL (&slots)[ISCSI_MAX_PORTALS]);
Json::Value Portals6Object(const _ISCSI_TARGET_PORTAL6 (&slots)[ISCSI_MAX_PORTALS]);
// Entry i of the body's list sets slot i; slots beyond the list keep theirs.
void TakePortals(const Json::Value& list, _ISCSI_TARGET_PORTAL (&slots)[ISCSI_MAX_PORTALS]);
void TakePortals6(const Json::Value& list, _ISCSI_TARGET_PORTAL6 (&slots)[ISCSI_MAX_PORTALS]);

Json::Value VirtualWriteObject(const _ISCSI_VIRTUAL_WRITE& write);
// Mode 0 leaves the other fields as they are.
void TakeVirtualWrite(const Json::Value& write, _ISCSI_VIRTUAL_WRITE* out);
