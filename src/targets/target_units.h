// Which logical unit a target's medium and device type call for, the option
// word the unit is opened with, and the construction of the unit itself.
#pragma once

#include "common/target_records.h"

class CSCSIRef;

enum TargetUnitKind {
    TARGET_UNIT_NONE = 0,  // no shared unit (per-session images, mirrors, tapes, volumes)
    TARGET_UNIT_DISK,      // CSCSIRef
    TARGET_UNIT_TAPE,      // CTapeSCSIRef
    TARGET_UNIT_CDRW,      // CCDRWSCSIRef
    TARGET_UNIT_CDP,       // CCDPSCSIRef
    TARGET_UNIT_CDP_LINK,  // CCDPLinkSCSIRef
    TARGET_UNIT_SNAP_LINK, // CSnapLinkSCSIRef
    TARGET_UNIT_RAID,      // CRaidSCSIRef of a RAID super target, bound to its set afterwards
};

TargetUnitKind SelectTargetUnitKind(ULONG mediaType, ULONG deviceType);

// The option word of the unit's Initialize. Consumes the record's one-shot
// creation requests (they are cleared in the record) and reports through
// *consumed whether one was set, so the caller can store the cleared record.
ULONG BuildTargetUnitOptions(_ISCSI_TARGET* record, bool* consumed);

// A new unit of that kind owned by owner, or null when this build has no
// such unit (the caller reports it as not available).
CSCSIRef* CreateTargetUnit(TargetUnitKind kind, void* owner);
const char* TargetUnitKindName(TargetUnitKind kind);
