// The caches of one logical unit stacked over its device.
#include "scsi/cache_stack.h"

#include "common/result_codes.h"
#include "scsi/read_cache.h"
#include "scsi/ssd_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The device itself, below every cache.
class CCacheStack::MediumPath : public ISnapshotImpl {
public:
    // Only the reference is stored, because the stack is still being constructed when this object
    // is made.
    explicit MediumPath(CCacheStack& stack) : m_stack(stack) {}
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        return m_stack.m_mediumIo(true, offset, length, buffer);
    }
    // Nothing is cached at this level, so reading through is the same transfer as a plain read.
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return m_stack.m_mediumIo(true, offset, length, buffer);
    }
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        return m_stack.m_mediumIo(false, offset, length, buffer);
    }

private:
    CCacheStack& m_stack;
};

// What lies below the RAM cache: the SSD cache when there is one.
class CCacheStack::BelowRamPath : public ISnapshotImpl {
public:
    explicit BelowRamPath(CCacheStack& stack) : m_stack(stack) {}
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        // The SSD cache is looked up at each call, so it may be loaded before or after the RAM
        // cache.
        return m_stack.ReadBelowRam(offset, length, buffer, false);
    }
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return m_stack.ReadBelowRam(offset, length, buffer, false);
    }
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override
    {
        // The flags must travel on, or a bypassing write that came through the RAM cache could
        // stop in a write-back SSD cache.
        return m_stack.WriteBelowRam(offset, length, buffer, flags);
    }

private:
    CCacheStack& m_stack;
};

CCacheStack::CCacheStack(MediumIo medium, ULONGLONG deviceBytes)
    : m_mediumIo(std::move(medium)), m_deviceBytes(deviceBytes),
      m_medium(std::make_unique<MediumPath>(*this)),
      m_belowRam(std::make_unique<BelowRamPath>(*this))
{
}

// Members go in reverse order of declaration: the RAM cache, then the SSD cache, while the device
// path and the I/O function it writes back through still exist. It is defined here because the
// header only declares the cache classes.
CCacheStack::~CCacheStack() = default;

int CCacheStack::LoadRamCache(const _ISCSI_CACHE& settings)
{
    auto cache = std::make_unique<CLRUCache>(m_belowRam.get(), settings.CacheSize,
                                             settings.RefreshTime, settings.Granularity);
    int rc = cache->Initialize();
    if (rc != 0)
        return rc;
    cache->SetDeviceLimit(m_deviceBytes);
    // Installed only once initialized and limited; on an earlier return the new cache is destroyed
    // and m_ram stays as it was.
    m_ram = std::move(cache);
    return 0;
}

int CCacheStack::LoadSsdCache(const _ISCSI_SSD_CACHE& settings, ULONG first, ULONG second,
                              const std::string& owner)
{
    // The folder field may fill its array without a terminating null, hence the bounded length
    // here and the precision in the format below. Folder "/cache" with numbers 5 and 2 gives
    // "/cache/ssdcache_5_2".
    int folder = static_cast<int>(strnlen(settings.Perfix, sizeof(settings.Perfix)));
    if (folder == 0)
        return EINVAL;  // never files at the root of the file system
    char path[sizeof(settings.Perfix) + 32];
    snprintf(path, sizeof(path), "%.*s/ssdcache_%d_%d", folder, settings.Perfix,
             static_cast<int>(first), static_cast<int>(second));
    // This cache sits on m_medium, not m_belowRam: the latter leads back to the SSD cache, so its
    // own misses would call it again without end.
    auto cache = std::make_unique<CSSDCache>(m_medium.get(), path, settings.CacheSize,
                                             settings.RefreshTime, settings.Granularity,
                                             settings.Flags);
    cache->SetOwner(owner);
    int rc = cache->Initialize();
    if (rc != 0)
        return rc;
    cache->SetDeviceLimit(m_deviceBytes);
    m_ssd = std::move(cache);
    return 0;
}

int CCacheStack::Read(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    // Skipping the RAM cache loses no data, since writes are passed down through it and it holds
    // no block newer than the layers below.
    if (flags & VIRTUAL_IO_BYPASS_CACHE)
        return ReadBelowRam(offset, length, buffer, true);
    if (m_ram != nullptr)
        return m_ram->VirtualRead(offset, length, buffer, 0);
    return ReadBelowRam(offset, length, buffer, false);
}

int CCacheStack::Write(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    // The RAM cache refreshes its copies and passes the flags down.
    if (m_ram != nullptr)
        return m_ram->VirtualWrite(offset, length, buffer, flags);
    return WriteBelowRam(offset, length, buffer, flags);
}

int CCacheStack::ReadBelowRam(LARGE_INTEGER offset, ULONG length, void* buffer, bool bypass)
{
    // A bypassing read still goes to a write-back SSD cache, whose blocks may be newer than the
    // device; with a cache that is not write-back it goes straight to the device.
    if (m_ssd != nullptr && (!bypass || m_ssd->IsWriteBack()))
        return m_ssd->VirtualRead(offset, length, buffer, 0);
    return m_medium->VirtualRead(offset, length, buffer, VIRTUAL_IO_BYPASS_CACHE);
}

int CCacheStack::WriteBelowRam(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    if (m_ssd == nullptr)
        return m_medium->VirtualWrite(offset, length, buffer, VIRTUAL_IO_BYPASS_CACHE);
    // Without the flag, a write-back cache may keep the data for later; with it, the data must
    // reach the device before this returns.
    if (flags & VIRTUAL_IO_BYPASS_CACHE)
        return m_ssd->WriteThrough(offset, length, buffer, 0);
    return m_ssd->VirtualWrite(offset, length, buffer, 0);
}

BOOL CCacheStack::ZeroRange(LARGE_INTEGER offset, ULONGLONG length,
                            const std::function<BOOL()>& zeroDevice)
{
    // Write-back copies are zeroed first, so none written back meanwhile
    // brings the old bytes back; every copy again afterwards, for blocks
    // fetched while the device was being zeroed.
    if (m_ssd != nullptr && m_ssd->IsWriteBack())
        m_ssd->ZeroRange(offset, length);
    BOOL zeroed = zeroDevice();
    if (zeroed) {
        // The SSD cache comes before the RAM cache, which refills from it: in the other order a
        // read in between could bring old bytes back into RAM.
        if (m_ssd != nullptr)
            m_ssd->ZeroRange(offset, length);
        if (m_ram != nullptr)
            m_ram->ZeroRange(offset, length);
    }
    return zeroed;
}

int CCacheStack::Commit()
{
    return m_ssd != nullptr ? m_ssd->CommitCache() : RC_NO_SSD_CACHE;
}

int CCacheStack::DropAll()
{
    // Having no SSD cache counts as success here, unlike in Commit. The RAM cache is dropped even
    // when the commit fails, and the commit's error is still returned.
    int rc = m_ssd != nullptr ? m_ssd->CommitCache() : 0;
    if (m_ram != nullptr)
        m_ram->DropAll();
    return rc;
}

void CCacheStack::SetDeviceSize(ULONGLONG bytes)
{
    // Kept as well as passed on, because a cache loaded later takes its limit from this field.
    m_deviceBytes = bytes;
    if (m_ram != nullptr)
        m_ram->SetDeviceLimit(bytes);
    if (m_ssd != nullptr)
        m_ssd->SetDeviceLimit(bytes);
}
