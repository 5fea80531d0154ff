// Unit selection for a target's medium and device type.
#include "targets/target_units.h"

#include "scsi/cdp_unit.h"
#include "scsi/recorder_unit.h"
#include "scsi/raid_unit.h"
#include "scsi/logical_unit.h"
#include "scsi/tape_unit.h"
#include "targets/link_units.h"

#include <new>

namespace {

// Host devices can serve a tape or a disk unit; SelectTargetUnitKind tests for them before the
// image media.
bool IsHostDeviceMedium(ULONG media) {
    return media == ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION || media == ISCSI_TARGET_MEDIA_TYPE_DISK ||
           media == ISCSI_TARGET_MEDIA_TYPE_CDROM || media == ISCSI_TARGET_MEDIA_TYPE_SCSI;
}

// Image media: their parameters are read as ImageFile.
bool IsImageMedium(ULONG media) {
    switch (media) {
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
    case ISCSI_TARGET_MEDIA_TYPE_CDP:
    case ISCSI_TARGET_MEDIA_TYPE_CDP_LINK:
    case ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
        return true;
    default:
        return false;
    }
}

// Media whose CreateNew is a one-shot request; a recorder's too, so a burnt
// disc is not wiped at every start.
bool IsCreatableImage(ULONG media) {
    return media == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE || media == ISCSI_TARGET_MEDIA_TYPE_VHD ||
           media == ISCSI_TARGET_MEDIA_TYPE_VHDX || media == ISCSI_TARGET_MEDIA_TYPE_CDRW ||
           media == ISCSI_TARGET_MEDIA_TYPE_DVDRW;
}

bool IsRecorder(ULONG media) {
    return media == ISCSI_TARGET_MEDIA_TYPE_CDRW || media == ISCSI_TARGET_MEDIA_TYPE_DVDRW;
}

// Maps the record's creation bits to the unit's option bits and drops bits without a mapping. 0x5
// gives 0x4000000 | 0x10000000 = 0x14000000, while 0x10000 passes through unchanged.
ULONG ImageCreateFlagOptions(ULONG createFlags) {
    ULONG options = 0;
    if (createFlags & 0x1) options |= 0x4000000;
    if (createFlags & 0x2) options |= 0x20000000;
    if (createFlags & 0x4) options |= 0x10000000;
    if (createFlags & 0x8) options |= 0x400000;
    if (createFlags & 0x10000) options |= 0x10000;
    return options;
}

}  // namespace

// The order of the tests decides. Memory is a disk whatever the device type, a tape device wins
// over the link media, and the links win over ISCSI_TARGET_TYPE_ADVANCE, which wins over a
// recorder. A CDP medium with another device type therefore falls through to a plain disk.
// TARGET_UNIT_RAID is never chosen here; a caller has to ask CreateTargetUnit for it.
TargetUnitKind SelectTargetUnitKind(ULONG media, ULONG device) {
    if (media == ISCSI_TARGET_MEDIA_TYPE_MEMORY) return TARGET_UNIT_DISK;
    if (IsHostDeviceMedium(media)) return device == ISCSI_TARGET_TYPE_TAPE ? TARGET_UNIT_TAPE : TARGET_UNIT_DISK;
    if (!IsImageMedium(media)) return TARGET_UNIT_NONE;
    if (device == ISCSI_TARGET_TYPE_TAPE) return TARGET_UNIT_TAPE;
    if (media == ISCSI_TARGET_MEDIA_TYPE_CDP_LINK) return TARGET_UNIT_CDP_LINK;
    if (media == ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK) return TARGET_UNIT_SNAP_LINK;
    if (device == ISCSI_TARGET_TYPE_ADVANCE) return TARGET_UNIT_CDP;
    if (IsRecorder(media)) return TARGET_UNIT_CDRW;
    return TARGET_UNIT_DISK;
}

ULONG BuildTargetUnitOptions(_ISCSI_TARGET* record, bool* consumed) {
    *consumed = false;
    ULONG options = record->bReportReadonly ? UNIT_OPTION_REPORT_READONLY : 0;
    const ULONG media = record->iScsiTargetMediaType;
    // A view of the first word of the parameter block, which is read in a different shape for each
    // medium; it is used only for a tape on a host disk.
    ULONG* word0 = reinterpret_cast<ULONG*>(record->Params.Raw);
    if (media == ISCSI_TARGET_MEDIA_TYPE_DISK && record->iScsiTargetDeviceType == ISCSI_TARGET_TYPE_TAPE &&
        *word0 != 0) {
        // Clearing the word makes the request one-shot. The caller must store the record when
        // *consumed is true, or the stored request would be found again at the next start.
        options |= UNIT_OPTION_CREATE;
        *word0 = 0;
        *consumed = true;
    }
    if (media == ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION) {
        const ULONG boot = record->Params.PartitionToDisk.MakeBootRecordFlags;
        // The first bit wins when both are set: flags of 0x3 give 0x800000 alone.
        if (boot & 0x1)
            options |= 0x800000;
        else if (boot & 0x2)
            options |= 0x1000000;
    }
    if (IsImageMedium(media)) {
        _ISCSI_TARGET_IMAGE_FILE& image = record->Params.ImageFile;
        // The file system value is merged into the word as it stands, with 0x80000 marking that
        // one was given; 0 adds neither.
        if (image.FileSystem != 0) options |= image.FileSystem | 0x80000;
        // For CDP and link media CreateNew is neither acted on nor cleared.
        if (IsCreatableImage(media) && image.CreateNew != 0) {
            options |= UNIT_OPTION_CREATE;
            image.CreateNew = 0;
            *consumed = true;
        }
        if (image.UseSparse != 0) options |= 0x40000000;
        // The creation flags and the sparse flag are passed on even when no new image is
        // requested, so they do not depend on CreateNew.
        options |= ImageCreateFlagOptions(image.CreateFlags);
    }
    return options;
}

// The nothrow form makes a failed allocation come back as null, the same answer as for a kind
// without a unit, so a caller must test the result in either case.
CSCSIRef* CreateTargetUnit(TargetUnitKind kind, void* owner) {
    if (kind == TARGET_UNIT_DISK) return new (std::nothrow) CSCSIRef(owner);
    if (kind == TARGET_UNIT_CDRW) return new (std::nothrow) CCDRWSCSIRef(owner);
    if (kind == TARGET_UNIT_TAPE) return new (std::nothrow) CTapeSCSIRef(owner);
    if (kind == TARGET_UNIT_RAID) return new (std::nothrow) CRaidSCSIRef(owner);
    if (kind == TARGET_UNIT_CDP) return new (std::nothrow) CCDPSCSIRef(owner);
    if (kind == TARGET_UNIT_CDP_LINK) return new (std::nothrow) CCDPLinkSCSIRef(owner);
    if (kind == TARGET_UNIT_SNAP_LINK) return new (std::nothrow) CSnapLinkSCSIRef(owner);
    return nullptr;
}

// The answers are string literals, not to be freed; a value outside the enumeration reads as
// "none".
const char* TargetUnitKindName(TargetUnitKind kind) {
    switch (kind) {
    case TARGET_UNIT_DISK: return "disk";
    case TARGET_UNIT_TAPE: return "tape";
    case TARGET_UNIT_CDRW: return "CD/DVD recorder";
    case TARGET_UNIT_CDP: return "CDP";
    case TARGET_UNIT_CDP_LINK: return "CDP link";
    case TARGET_UNIT_SNAP_LINK: return "snapshot link";
    case TARGET_UNIT_RAID: return "RAID";
    default: return "none";
    }
}
