// Records of a snapshot of an image medium, as the snapshot operations and
// the partner vendor commands carry them.
#pragma once

#include "common/record_types.h"

#pragma pack(push, 1)

struct _SNAPSHOT_INFO {
    MHANDLE Handle;
    CHAR Name[32];
    CHAR Desp[RECORD_DESCRIPTION_LENGTH];  // description
};
static_assert(sizeof(_SNAPSHOT_INFO) == 1064);
static_assert(offsetof(_SNAPSHOT_INFO, Name) == 8);
static_assert(offsetof(_SNAPSHOT_INFO, Desp) == 40);

struct _SNAPSHOT_STAT {
    BOOL CanBeDeleted;
    BOOL CanBeCommitted;
    BOOL CanRevertTo;
    BOOL IsActive;
    BOOL YouAreHere;
    BOOL Reserved[3];
};
static_assert(sizeof(_SNAPSHOT_STAT) == 32);
static_assert(offsetof(_SNAPSHOT_STAT, YouAreHere) == 16);
static_assert(offsetof(_SNAPSHOT_STAT, Reserved) == 20);

#pragma pack(pop)
