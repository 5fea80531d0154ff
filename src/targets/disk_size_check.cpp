#include "targets/disk_size_check.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/pal.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long long kSmallestBlock = 512;

// Tapes and recorders count their own records and discs.
bool IsDisk(const _ISCSI_TARGET& record)
{
    return record.iScsiTargetDeviceType == ISCSI_TARGET_TYPE_DISK ||
           record.iScsiTargetDeviceType == ISCSI_TARGET_TYPE_ADVANCE;
}

// Media a unit reads from a file or device as it is: an image, a CDP data
// file, a disk device or partition (which may be a regular file too).
bool ServedAsItIs(DWORD media)
{
    return TargetFileMedium(media) || media == ISCSI_TARGET_MEDIA_TYPE_DISK ||
           media == ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION;
}

int Refuse(const _ISCSI_TARGET& record, const char* what, long long bytes, long long block)
{
    const std::string name(record.TargetName, strnlen(record.TargetName, sizeof record.TargetName));
    std::vector<char> escaped(4 * name.size() + 1);
    PAL_EscapeText(name.c_str(), escaped.data(), escaped.size());
    SysLog("", kLogWarning, "Target %s is not served: %s %lld bytes, which hold no whole block of %lld bytes; a disk is at "
           "least one block.", escaped.data(), what, bytes, block);
    return RC_SIZE_NO_WHOLE_BLOCK;
}

}  // namespace

int RefuseSizeWithoutBlock(const _ISCSI_TARGET& record)
{
    // A memory disk given no size takes its default.
    if (!IsDisk(record) || (record.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY && record.DeviceSize == 0))
        return 0;
    const long long size = record.DeviceSize;
    if (size > 0 && size < kSmallestBlock) return Refuse(record, "its size is", size, kSmallestBlock);
    // Per-client disks are new images of the record's size, made at each
    // client's first login.
    const bool perClient = record.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE;
    if (size <= 0 && (TargetCreatesFile(record) || perClient))
        return Refuse(record, "its new image's size is", size, kSmallestBlock);
    return 0;
}

int RefuseUnitWithoutBlock(const _ISCSI_TARGET& record, long long bytes, unsigned long blockSize)
{
    const long long block = blockSize != 0 ? static_cast<long long>(blockSize) : kSmallestBlock;
    // Units over other targets, memory disks and passed-through devices take
    // their sizes from those.
    if (!IsDisk(record) || !ServedAsItIs(record.iScsiTargetMediaType) || bytes >= block) return 0;
    return Refuse(record, "its medium holds", bytes, block);
}
