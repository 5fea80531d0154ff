// Building blocks of the cache tests: a device in memory that records what
// reaches it, a file-backed unit with the caches its record asks for, and
// four threads driving a random mix of reads and writes through a unit.
#pragma once

#include "unit_fixture.h"

#include "scsi/ssd_cache.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

// ---- a device in memory ----

struct DeviceCall {
    bool write;
    ULONGLONG offset;
    ULONG length;
    ULONG flags;
};

class MemoryDevice : public ISnapshotImpl {
public:
    explicit MemoryDevice(size_t bytes, ULONG seed = 1) : m_bytes(bytes)
    {
        FillPattern(m_bytes.data(), m_bytes.size(), seed);
    }
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({false, static_cast<ULONGLONG>(offset.QuadPart), length, flags});
        if (failReads || static_cast<size_t>(offset.QuadPart) + length > m_bytes.size())
            return EIO;
        memcpy(buffer, m_bytes.data() + offset.QuadPart, length);
        return 0;
    }
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return VirtualRead(offset, length, buffer, 0);
    }
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({true, static_cast<ULONGLONG>(offset.QuadPart), length, flags});
        if (failWrites || static_cast<size_t>(offset.QuadPart) + length > m_bytes.size())
            return EIO;
        memcpy(m_bytes.data() + offset.QuadPart, buffer, length);
        return 0;
    }
    // The calls since the last look, then forgotten.
    std::vector<DeviceCall> TakeCalls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_calls, {});
    }
    std::vector<UCHAR> Bytes(ULONGLONG offset, size_t length)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return {m_bytes.begin() + offset, m_bytes.begin() + offset + length};
    }

    std::atomic<bool> failReads{false};
    std::atomic<bool> failWrites{false};

private:
    std::mutex m_lock;
    std::vector<UCHAR> m_bytes;
    std::vector<DeviceCall> m_calls;
};

inline LARGE_INTEGER At(ULONGLONG offset)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return at;
}

inline std::vector<UCHAR> Pattern(size_t length, ULONG seed)
{
    std::vector<UCHAR> data(length);
    FillPattern(data.data(), data.size(), seed);
    return data;
}

// ---- a file-backed unit with caches ----

inline _ISCSI_CACHE RamCache(ULONG granularity, LONGLONG bytes)
{
    return {TRUE, granularity, 0, 0, bytes};
}

inline _ISCSI_SSD_CACHE SsdCache(const std::string& folder, ULONG granularity, LONGLONG bytes,
                                 ULONG flags)
{
    _ISCSI_SSD_CACHE settings{TRUE, granularity, 0, flags, bytes, {}};
    snprintf(settings.Perfix, sizeof(settings.Perfix), "%s", folder.c_str());
    return settings;
}

inline void WriteWholeFile(const std::string& path, const std::vector<UCHAR>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<UCHAR> ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A disk unit over a file, with the caches of its record.
struct CachedUnit {
    _ISCSI_TARGET record{};
    std::unique_ptr<CSCSIRef> unit = std::make_unique<CSCSIRef>(nullptr);
    ULONG initResult = 0;

    CachedUnit(const std::string& path, const _ISCSI_CACHE& ram, const _ISCSI_SSD_CACHE& ssd,
               const char* name = "iqn.2026-01.test:cached",
               ULONG media = ISCSI_TARGET_MEDIA_TYPE_DISK)
    {
        snprintf(record.TargetName, sizeof(record.TargetName), "%s", name);
        snprintf(record.FileName, sizeof(record.FileName), "%s", path.c_str());
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        record.Cache = ram;
        record.SSDCache = ssd;
        LARGE_INTEGER size = {};
        initResult = unit->Initialize(&record, 0, 0, path.c_str(), &size, ISCSI_TARGET_TYPE_DISK,
                                      media, 0, 0, nullptr);
    }
    CSCSIRef* operator->() { return unit.get(); }
};

// READ(16) / WRITE(16) of whole 512-byte blocks; true when GOOD.
inline bool ReadBlocks(CSCSIRef* unit, iscsi_session* session, ULONGLONG lba, ULONG count,
                       std::vector<UCHAR>* out)
{
    TestSrb read(session, Cdb16(0x88, lba, count), SRB_DATA_IN, count * 512);
    if (unit->ScsiCommand(&read.srb) != SCSI_CMD_DONE || read.status() != 0)
        return false;
    out->assign(read.data(), read.data() + count * 512);
    return true;
}

inline bool WriteBlocks(CSCSIRef* unit, iscsi_session* session, ULONGLONG lba,
                        const std::vector<UCHAR>& data)
{
    ULONG count = static_cast<ULONG>(data.size() / 512);
    TestSrb write(session, Cdb16(0x8A, lba, count), SRB_DATA_OUT, count * 512);
    memcpy(write.data(), data.data(), data.size());
    return unit->ScsiCommand(&write.srb) == SCSI_CMD_DONE && write.status() == 0;
}

inline bool SynchronizeCache(CSCSIRef* unit, iscsi_session* session)
{
    TestSrb sync(session, Cdb10(0x35, 0, 0), SRB_NO_DATA, 0);
    return unit->ScsiCommand(&sync.srb) == SCSI_CMD_DONE && sync.status() == 0;
}

// ---- four threads, a random mix of reads and writes ----

namespace random_mix {

constexpr ULONG kThreads = 4;
constexpr ULONG kStripeBlocks = 8;  // each thread owns every fourth 4 KiB stripe
constexpr ULONG kUnitBlocks = 4096;  // 2 MiB
constexpr ULONG kOpsPerThread = 160;
constexpr ULONG kSeed = 20260117;

inline bool Owns(ULONG thread, ULONGLONG lba)
{
    return (lba / kStripeBlocks) % kThreads == thread;
}

// One step of a thread: a write inside one of its stripes, a read across
// everyone's stripes (only its own bytes can be checked), or a cache flush.
struct Step {
    enum Kind { kWrite, kRead, kSync } kind;
    ULONGLONG lba;
    ULONG count;
    ULONG seed;
};

inline std::vector<Step> Steps(ULONG thread)
{
    std::mt19937 random(kSeed + thread);
    std::vector<Step> steps;
    for (ULONG i = 0; i < kOpsPerThread; ++i) {
        ULONG pick = random() % 20;
        if (pick == 0) {
            steps.push_back({Step::kSync, 0, 0, 0});
        } else if (pick < 10) {
            ULONG stripe = random() % (kUnitBlocks / kStripeBlocks / kThreads);
            ULONGLONG base = (static_cast<ULONGLONG>(stripe) * kThreads + thread) * kStripeBlocks;
            ULONG first = random() % kStripeBlocks;
            ULONG count = 1 + random() % (kStripeBlocks - first);
            steps.push_back({Step::kWrite, base + first, count, thread * 100000 + i});
        } else {
            ULONG count = 1 + random() % 160;
            ULONGLONG lba = random() % (kUnitBlocks - count + 1);
            steps.push_back({Step::kRead, lba, count, 0});
        }
    }
    return steps;
}

// Runs every thread's steps on the unit at once. model holds the device's
// bytes before and is updated with each thread's writes; a read whose own
// bytes differ from the model counts as a failure, as does a refused command.
inline int Run(CSCSIRef* unit, std::vector<UCHAR>* model)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ScopedSession session;
            for (const Step& step : Steps(t)) {
                if (step.kind == Step::kSync) {
                    failures += SynchronizeCache(unit, session) ? 0 : 1;
                } else if (step.kind == Step::kWrite) {
                    std::vector<UCHAR> data = Pattern(step.count * 512, step.seed);
                    if (!WriteBlocks(unit, session, step.lba, data))
                        ++failures;
                    // Only this thread writes these bytes of the model.
                    memcpy(model->data() + step.lba * 512, data.data(), data.size());
                } else {
                    std::vector<UCHAR> got;
                    if (!ReadBlocks(unit, session, step.lba, step.count, &got)) {
                        ++failures;
                        continue;
                    }
                    for (ULONG b = 0; b < step.count; ++b)
                        if (Owns(t, step.lba + b) &&
                            memcmp(got.data() + b * 512, model->data() + (step.lba + b) * 512,
                                   512) != 0)
                            ++failures;
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    return failures;
}

}  // namespace random_mix

// A unit with the given caches and one without, over two copies of one
// file, run the same random mix: both must answer every read with the bytes
// written, and leave the same bytes in their files.
inline void ExpectSameAsUncached(const _ISCSI_CACHE& ram, const _ISCSI_SSD_CACHE& ssd,
                                 const TempDir& dir)
{
    using namespace random_mix;
    std::vector<UCHAR> initial = Pattern(kUnitBlocks * 512, 7);
    std::string cachedFile = dir.file("cached.img");
    std::string plainFile = dir.file("plain.img");
    WriteWholeFile(cachedFile, initial);
    WriteWholeFile(plainFile, initial);
    std::vector<UCHAR> cachedModel = initial;
    std::vector<UCHAR> plainModel = initial;
    {
        CachedUnit cached(cachedFile, ram, ssd);
        CachedUnit plain(plainFile, {}, {}, "iqn.2026-01.test:plain");
        ASSERT_EQ(0u, cached.initResult);
        ASSERT_EQ(0u, plain.initResult);
        EXPECT_EQ(0, Run(cached.unit.get(), &cachedModel));
        EXPECT_EQ(0, Run(plain.unit.get(), &plainModel));
        ASSERT_EQ(plainModel, cachedModel);
        ScopedSession session;
        for (ULONG lba = 0; lba < kUnitBlocks; lba += 128) {
            std::vector<UCHAR> fromCached, fromPlain;
            ASSERT_TRUE(ReadBlocks(cached.unit.get(), session, lba, 128, &fromCached));
            ASSERT_TRUE(ReadBlocks(plain.unit.get(), session, lba, 128, &fromPlain));
            ASSERT_EQ(fromPlain, fromCached) << "lba " << lba;
            ASSERT_TRUE(std::equal(fromCached.begin(), fromCached.end(),
                                   cachedModel.begin() + lba * 512))
                << "lba " << lba;
        }
    }
    // Closed units: write-back blocks are on the device by now.
    EXPECT_TRUE(ReadWholeFile(cachedFile) == cachedModel);
    EXPECT_TRUE(ReadWholeFile(plainFile) == plainModel);
}
