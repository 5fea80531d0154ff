// One round of member requests of a software RAID set: every member gets
// its own context and completion event, the requests are issued one after
// the other without waiting, and the round waits for all of them together.
#pragma once

#include "common/device_interfaces.h"

#include <vector>

class CRaidMemberRequests {
public:
    // slots: one per member position the round may touch.
    explicit CRaidMemberRequests(size_t slots);
    ~CRaidMemberRequests();
    CRaidMemberRequests(const CRaidMemberRequests&) = delete;
    CRaidMemberRequests& operator=(const CRaidMemberRequests&) = delete;

    // A member without a device fails its request at once.
    void Read(size_t slot, IDeviceImpl* member, LONGLONG offset, ULONG length, void* buffer);
    void Write(size_t slot, IDeviceImpl* member, LONGLONG offset, ULONG length, void* buffer);
    // Waits for every request issued; slots left out count as done.
    void WaitAll();
    // After WaitAll: true when the slot's request was issued and failed.
    bool Failed(size_t slot) const { return m_slots[slot].failed; }

    // One request that completes before the call returns (metadata and
    // rebuild I/O): 0, or the member's error.
    static int ReadNow(IDeviceImpl* member, LONGLONG offset, ULONG length, void* buffer);
    static int WriteNow(IDeviceImpl* member, LONGLONG offset, ULONG length, void* buffer);

private:
    struct Slot {
        ASYNC_CONTEXT context{};
        bool issued = false;
        bool failed = false;
        ULONG wanted = 0;  // bytes a read must bring back whole
    };
    void Issue(size_t slot, IDeviceImpl* member, bool read, LONGLONG offset, ULONG length,
               void* buffer);

    std::vector<Slot> m_slots;
};
