// Portal rows: one IPv4 or IPv6 portal per row of a portal table, under the
// ID of its owner (a server pool, a target or a super target). Shared by the
// server configuration, the targets and the super targets.
#pragma once

#include "common/portal_records.h"

// The statements of one portal table; each binds the owner ID first. The
// insert binds (address, port, type, owner).
struct PortalTable {
    const char* selectRows;
    const char* deleteRows;
    const char* insertRow;
    const char* addressColumn;  // the column an IPv6 address is read from
};

extern const PortalTable kPortalAddress;     // IPv4 portals of the server and of targets
extern const PortalTable kPortalAddress6;    // IPv6 portals of the server and of targets
extern const PortalTable kPortalAddressEx;   // IPv4 portals of super targets
extern const PortalTable kPortalAddressEx6;  // IPv6 portals of super targets

// Which stored types a load takes.
typedef bool (*PortalTypeFilter)(int type);
bool AnyPortalType(int type);

// Fill slots from the first with the owner's rows in row order, at most
// ISCSI_MAX_PORTALS; a NULL port reads as 3260. Slots after the last filled
// one, and an IPv6 slot whose stored text does not parse, keep their bytes.
void LoadPortals4(const PortalTable& table, long long ownerId, _ISCSI_TARGET_PORTAL* slots,
                  PortalTypeFilter accept = AnyPortalType);
void LoadPortals6(const PortalTable& table, long long ownerId, _ISCSI_TARGET_PORTAL6* slots,
                  PortalTypeFilter accept = AnyPortalType);

// Replace the owner's rows by the slots that keep() selects, in slot order.
typedef bool (*KeepPortal4)(const _ISCSI_TARGET_PORTAL& slot);
typedef bool (*KeepPortal6)(const _ISCSI_TARGET_PORTAL6& slot);
void SavePortals4(const PortalTable& table, long long ownerId, const _ISCSI_TARGET_PORTAL* slots,
                  KeepPortal4 keep);
void SavePortals6(const PortalTable& table, long long ownerId, const _ISCSI_TARGET_PORTAL6* slots,
                  KeepPortal6 keep);

// The usual selections: an address and a type both set.
bool PortalAddressAndType4(const _ISCSI_TARGET_PORTAL& slot);
bool PortalAddressAndType6(const _ISCSI_TARGET_PORTAL6& slot);
