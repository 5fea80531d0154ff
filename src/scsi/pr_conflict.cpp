#include "scsi/pr_conflict.h"

namespace {

int ReadConflicts(ULONG type)
{
    switch (type) {
    case 3:
    case 6:
    case 8:
        return 1;
    default:
        return 0;
    }
}

int MaintenanceOutConflicts(ULONG serviceAction)
{
    switch (serviceAction) {
    case 6:
    case 10:
    case 14:
    case 15:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

int spc_pgr_is_conflicting(const UCHAR* cdb, ULONG type)
{
    switch (cdb[0]) {
    case 0x04: case 0x15: case 0x1A: case 0x1C: case 0x1D: case 0x2A: case 0x3B:
    case 0x3C: case 0x4C: case 0x55: case 0x5A: case 0x83: case 0x8A: case 0x8C:
    case 0x8D:
        return 1;
    // Every other command that changes the medium: WRITE(6), WRITE AND
    // VERIFY, WRITE SAME, UNMAP and COMPARE AND WRITE would otherwise let a
    // fenced initiator write past the reservation.
    case 0x0A: case 0x2E: case 0x41: case 0x42: case 0x89: case 0x93:
        return 1;
    case 0x08: case 0x28: case 0x88:
        return ReadConflicts(type);
    case 0x1E:
        return cdb[4] & 0x01;
    case 0xA3: {
        ULONG serviceAction = (cdb[1] >> 1) & 0x0F;
        return serviceAction == 0x0C || serviceAction == 0x0D ? 1 : 0;
    }
    case 0xA4:
        return MaintenanceOutConflicts(cdb[1] & 0x1F);
    default:
        return 0;
    }
}
