// Building blocks of the logical-unit tests: request blocks, CDBs, units
// over the different back ends, and a temporary folder.
#pragma once

#include "support/cdb.h"
#include "support/temp_dir.h"
#include "scsi/logical_unit.h"
#include "scsi/scsi_bytes.h"
#include "test_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using test_support::Cdb10;

// One command's request block with its own data buffer (at least 64 KiB, as
// the target gives).
struct TestSrb {
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb{};
    std::vector<UCHAR> buffer;

    TestSrb(iscsi_session* session, const std::vector<UCHAR>& cdb, UCHAR dataIn, ULONG length)
        : buffer(std::max<ULONG>(length, SRB_MIN_DATA_BUFFER), 0)
    {
        srb.Length = 56;
        srb.CdbLength = 16;
        srb.SenseInfoLength = SRB_SENSE_BYTES;
        srb.DataIn = dataIn;
        srb.DataTransferLength = length;
        srb.TimeOutValue = 180;
        srb.SenseInfoOffset = 64;
        memcpy(srb.Cdb, cdb.data(), std::min<size_t>(cdb.size(), 16));
        srb.Session = session;
        srb.Data = buffer.data();
        srb.DataBuffer = buffer.data();
    }
    UCHAR* data() { return buffer.data(); }
    UCHAR status() const { return srb.ScsiStatus; }
    UCHAR key() const { return srb.Sense[2] & 0x0F; }
    UCHAR asc() const { return srb.Sense[12]; }
    UCHAR ascq() const { return srb.Sense[13]; }
};

inline std::vector<UCHAR> Cdb6(UCHAR op, ULONG lba, UCHAR count)
{
    return {op, static_cast<UCHAR>((lba >> 16) & 0x1F), static_cast<UCHAR>(lba >> 8),
            static_cast<UCHAR>(lba), count, 0};
}

inline std::vector<UCHAR> Cdb16(UCHAR op, ULONGLONG lba, ULONG count, UCHAR flags = 0)
{
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = op;
    cdb[1] = flags;
    PutBE64(cdb.data() + 2, lba);
    PutBE32(cdb.data() + 10, count);
    return cdb;
}

// A folder under the build tree, removed with its files at the end.
using TempDir = test_support::TempDir;

// A unit with the target record it keeps a pointer to.
struct TestUnit {
    _ISCSI_TARGET record{};
    std::unique_ptr<CSCSIRef> unit = std::make_unique<CSCSIRef>(nullptr);
    ULONG initResult = 0;

    TestUnit(ULONG media, ULONG deviceType, const std::string& path, LONGLONG size,
             ULONG options = 0, const char* name = "iqn.2026-01.test:unit")
    {
        snprintf(record.TargetName, sizeof(record.TargetName), "%s", name);
        snprintf(record.FileName, sizeof(record.FileName), "%s", path.c_str());
        record.DeviceSize = size;
        record.iScsiTargetMediaType = media;
        record.iScsiTargetDeviceType = deviceType;
        const UCHAR serial[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        memcpy(record.HardSerial, serial, sizeof(serial));
        LARGE_INTEGER wanted;
        wanted.QuadPart = size;
        initResult = unit->Initialize(&record, 0, 0, path.empty() ? nullptr : path.c_str(),
                                      &wanted, deviceType, media, 0, options, nullptr);
    }
    CSCSIRef* operator->() { return unit.get(); }
};

inline std::unique_ptr<TestUnit> MemoryUnit(LONGLONG bytes, ULONG options = 0)
{
    return std::make_unique<TestUnit>(ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK, "",
                                      bytes, options);
}

// Fills a buffer with a pattern that differs per byte and per seed.
inline void FillPattern(UCHAR* data, size_t length, ULONG seed)
{
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<UCHAR>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
}

// A session that lives for one test.
class ScopedSession {
public:
    explicit ScopedSession(const char* initiator = "iqn.2026-01.test:initiator",
                           int connectionAccess = 0)
        : m_session(CreateTestSession(initiator, connectionAccess))
    {
    }
    ~ScopedSession() { DestroyTestSession(m_session); }
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;
    iscsi_session* get() const { return m_session; }
    operator iscsi_session*() const { return m_session; }

private:
    iscsi_session* m_session;
};
