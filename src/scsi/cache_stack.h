// The RAM read cache and the SSD cache of one logical unit, stacked over its
// device: RAM cache, then SSD cache, then the device. Every transfer of the
// unit other than the caches' own passes through here, so no cache answers
// with bytes that a write has since changed.
#pragma once

#include "common/device_interfaces.h"
#include "common/target_records.h"

#include <functional>
#include <memory>
#include <string>

class CLRUCache;
class CSSDCache;

class CCacheStack {
public:
    // The unit's device below every cache: a synchronous read or write,
    // 0 or an error.
    using MediumIo = std::function<int(bool read, LARGE_INTEGER offset, ULONG length, void* buffer)>;

    CCacheStack(MediumIo medium, ULONGLONG deviceBytes);
    // The SSD cache writes its write-back blocks to the device on the way
    // out, so the stack goes before the device is closed.
    ~CCacheStack();
    CCacheStack(const CCacheStack&) = delete;
    CCacheStack& operator=(const CCacheStack&) = delete;

    // 0, or the cache's error; the stack then goes on without that cache.
    int LoadRamCache(const _ISCSI_CACHE& settings);
    // The files are "<folder>/ssdcache_<first>_<second>" (the target's stored
    // ID and the unit's second number); owner names the unit (target and
    // medium) they serve, and files tagged for another are not used.
    int LoadSsdCache(const _ISCSI_SSD_CACHE& settings, ULONG first, ULONG second,
                     const std::string& owner);
    bool Empty() const { return m_ram == nullptr && m_ssd == nullptr; }

    // Flag VIRTUAL_IO_BYPASS_CACHE: a read skips the caches unless write-back
    // blocks may be newer than the device; a write goes to the device at once
    // and refreshes the cached copies. 0, or an error.
    int Read(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);
    int Write(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);
    // Zeroes a range on the device through zeroDevice and in every cached
    // copy; zeroDevice's answer.
    BOOL ZeroRange(LARGE_INTEGER offset, ULONGLONG length, const std::function<BOOL()>& zeroDevice);
    // The SSD cache's commit; RC_NO_SSD_CACHE without one.
    int Commit();
    // Writes back and forgets every cached block: for a device whose contents
    // change beneath the caches (a snapshot made current, for one).
    int DropAll();
    // The device's size after it grew; blocks past it are never cached.
    void SetDeviceSize(ULONGLONG bytes);

    CLRUCache* RamCache() const { return m_ram.get(); }
    CSSDCache* SsdCache() const { return m_ssd.get(); }

private:
    class MediumPath;
    class BelowRamPath;

    int ReadBelowRam(LARGE_INTEGER offset, ULONG length, void* buffer, bool bypass);
    int WriteBelowRam(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags);

    MediumIo m_mediumIo;
    ULONGLONG m_deviceBytes;
    std::unique_ptr<ISnapshotImpl> m_medium;    // what the SSD cache sees below it
    std::unique_ptr<ISnapshotImpl> m_belowRam;  // what the RAM cache sees below it
    std::unique_ptr<CSSDCache> m_ssd;
    std::unique_ptr<CLRUCache> m_ram;
};
