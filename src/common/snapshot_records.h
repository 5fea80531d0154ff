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
    // The bytes the snapshot's own files take on disk (allocated, not their
    // length), in what were reserved words; 0 when unknown, as servers that
    // do not measure it answer.
    ULONGLONG SpaceUsed;
    BOOL Reserved;
};
static_assert(sizeof(_SNAPSHOT_STAT) == 32);
static_assert(offsetof(_SNAPSHOT_STAT, YouAreHere) == 16);
static_assert(offsetof(_SNAPSHOT_STAT, SpaceUsed) == 20);
static_assert(offsetof(_SNAPSHOT_STAT, Reserved) == 28);

#pragma pack(pop)
