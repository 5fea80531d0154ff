// A device whose blocks live on another server: every read and write goes
// through the service's own iSCSI initiator to LUN 0 of a target there. The
// members of a data-center super target's RAID set are such devices.
#pragma once

#include "common/device_interfaces.h"
#include "common/target_records.h"

#include <atomic>

class CISCSIInitiator;

class CInitiatorDevice : public IDeviceImpl {
public:
    CInitiatorDevice();
    ~CInitiatorDevice() override;
    CInitiatorDevice(const CInitiatorDevice&) = delete;
    CInitiatorDevice& operator=(const CInitiatorDevice&) = delete;

    // Logs on to the remote target now; when that fails the initiator keeps
    // the target and its logon thread keeps trying, and the answer is that
    // of handing it over (0 when the hand-over itself worked).
    int Initialize(const _REMOTE_TARGET* target);

    // 0 while logged on; -1 otherwise, and once after every loss of the
    // session, however soon it came back: the set's journal must see that
    // the member was away, since what stands behind it may have changed.
    int CheckStatus() override;
    LONGLONG GetCapacity() override;
    int GetHardSerial(BYTE* serial) override;
    int SetHardSerial(BYTE* serial) override;
    // Offsets and lengths go out in 512-byte blocks; a remainder is dropped.
    int DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override;
    int DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override;

    CISCSIInitiator* GetInitiator() const { return m_initiator; }

private:
    static void OnSessionChange(ULONG loggedOn, void* self);
    int Transfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context);

    std::atomic<bool> m_lost{false};
    CISCSIInitiator* m_initiator;
};
