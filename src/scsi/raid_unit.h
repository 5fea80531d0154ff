// The logical unit of a RAID super target: the disk command set of the
// engine, with the device reads and writes sent to the software RAID set one
// at a time.
#pragma once

#include "scsi/logical_unit.h"

class CSoftRaid;

class CRaidSCSIRef : public CSCSIRef {
public:
    explicit CRaidSCSIRef(void* owner);
    ~CRaidSCSIRef() override;

    using CSCSIRef::Initialize;
    // Binds the set (not owned): a 512-byte-block disk of the set's
    // capacity, with no target record and no back end of its own. 0.
    int Initialize(CSoftRaid* array);

    // Served at once under the unit's lock; the event and status are not
    // used. 1 done, 0 failed (errno set, *done 0).
    UCHAR ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                     HANDLE event, ULONG* status) override;
    UCHAR WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                      HANDLE event, ULONG* status) override;
    // SYNCHRONIZE CACHE and FUA writes reach the members' media.
    ULONG FlushPendingWrites() override;

private:
    UCHAR Transfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);

    CSoftRaid* m_array = nullptr;
    // The set's read-modify-write of rows never interleaves between two
    // requests of the unit; taken before the set's own lock.
    CRITICAL_SECTION m_ioLock;
};
