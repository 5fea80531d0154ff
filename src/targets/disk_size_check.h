// A disk holds at least one whole block: a size that holds none would be
// announced as one block that no read or write can reach.
#pragma once

#include "common/target_records.h"

// At add: a disk given a positive size below one block, or a new image (or
// per-client disks, each a new image at login)
// given none. 0, or RC_SIZE_NO_WHOLE_BLOCK with a log line naming the target.
int RefuseSizeWithoutBlock(const _ISCSI_TARGET& record);
// Once its unit is open: 0, or RC_SIZE_NO_WHOLE_BLOCK with a log line when
// the disk's medium (an existing file or device served as it is: an image, a
// CDP data file, a disk device or partition, even a regular file) holds no
// whole block.
int RefuseUnitWithoutBlock(const _ISCSI_TARGET& record, long long bytes, unsigned long blockSize);
