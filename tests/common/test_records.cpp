// Byte images of the shared records: values written through the fields must
// land at the stored offsets, little-endian, and survive a raw copy.
#include "common/device_interfaces.h"
#include "common/records.h"
#include "common/result_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Copies the object's whole storage, padding included, so that offsets in the result equal offsets
// in the record. Record must be trivially copyable.
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record)
{
    std::vector<uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order: 0xBC,
// 0x0C gives 0x0CBC, which is 3260. The width may be at most 8.
uint64_t ReadLittleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        // at() throws when a field would lie past the record's end, failing the test. The cast
        // comes before the shift because shifting an int by 32 or more is undefined.
        value |= uint64_t(bytes.at(offset + i)) << (8 * i);
    }
    return value;
}

// One expected field: its label for failures, its byte offset and width, and its value without
// sign extension, so -1 in four bytes is listed as 0xFFFFFFFF.
struct FieldAt {
    const char* field;
    size_t offset;
    size_t width;
    uint64_t value;
};

void ExpectFields(const std::vector<uint8_t>& bytes, const std::vector<FieldAt>& fields)
{
    for (const FieldAt& f : fields) {
        EXPECT_EQ(ReadLittleEndian(bytes, f.offset, f.width), f.value) << f.field;
    }
}

// memset clears padding and the full extent of unions too, so bytes a test does not set read as 0
// in the image.
template <typename Record>
Record Zeroed()
{
    Record record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

// Offsets of array elements are spelled out as array start + index * element size + offset in the
// element. Portal[1].ulNatPort is 328 + 16 + 8 = 352. Using the last element, Portal6[31], checks
// the element size as well: one byte more per element would move it by 31.
TEST(Records, TargetFieldsLandAtStoredOffsets)
{
    auto t = Zeroed<_ISCSI_TARGET>();
    t.ID = 0x11223344;
    t.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
    t.HardSerial[0] = 0xAB;
    t.DeviceSize = 0x0102030405060708LL;
    t.PoolID = 7;
    t.Portal[1].ulNatPort = 3260;
    t.Portal6[31].ulType = 2;
    std::strcpy(t.FileName, "/img");
    t.VirtualWrite.VirtualWriteQuota = 0x55;
    t.Cache.CacheSize = 0x66;
    t.SSDCache.Perfix[0] = 'p';
    t.Params.StorageVolume.VolumeHandle = 0x7766554433221100ULL;

    ExpectFields(BytesOf(t), {
        {"ID", 256, 4, 0x11223344},
        {"iScsiTargetMediaType", 264, 4, 0x10008},
        {"HardSerial", 288, 1, 0xAB},
        {"DeviceSize", 296, 8, 0x0102030405060708ULL},
        {"PoolID", 320, 4, 7},
        {"Portal[1].ulNatPort", 328 + 16 + 8, 2, 3260},
        {"Portal6[31].ulType", 840 + 31 * 24 + 16, 4, 2},
        {"FileName", 1608, 4, 0x676d692f},  // "/img"
        {"VirtualWriteQuota", 1872 + 8, 8, 0x55},
        {"CacheSize", 2152 + 16, 8, 0x66},
        {"Perfix", 2176 + 24, 1, 'p'},
        {"VolumeHandle", 2328 + 8, 8, 0x7766554433221100ULL},
    });
}

// VolumeNames and Targets both begin 16 bytes into Params, at 1880, and so overlap. The elements
// written here lie far apart, at 1880 + 15 * 256 = 5720 and 1880 + 15 * 808 + 780 = 14780, so
// neither write disturbs the other.
TEST(Records, SuperTargetMembersLandAtStoredOffsets)
{
    auto t = Zeroed<_ISCSI_TARGET_EX>();
    t.DeviceCount = 16;
    t.Flags = 0x80;
    t.Params.Raid.BlockSize = 65536;
    t.Params.MultiLun.VolumeNames[15][0] = 'v';
    t.Params.Datacenter.Targets[15].Portals[0].Port = 3260;

    ExpectFields(BytesOf(t), {
        {"DeviceCount", 272, 4, 16},
        {"Flags", 300, 4, 0x80},
        {"BlockSize", 1864 + 8, 4, 65536},
        {"VolumeNames[15]", 1864 + 16 + 15 * 256, 1, 'v'},
        {"Targets[15].Portals[0].Port", 1864 + 16 + 15 * 808 + 776 + 4, 2, 3260},
    });
}

// IPV4 and IPV6 are two views of the bytes from offset 8. AF_Family tells which one holds; writing
// one overwrites the other.
TEST(Records, ClientAddressUnionSharesItsBytes)
{
    auto c = Zeroed<_CLIENTCONFIG>();
    c.AF_Family = STORED_AF_INET6;
    c.IPV6.IPAddress[0] = 0xFE;
    c.IPV6.IPAddress[15] = 0x01;
    c.bAccess = ISCSI_ACCESS_REFUSE;
    c.socket = -1;
    c.DataOut = 0x1234;
    std::strcpy(c.ChapName, "chap");

    // On a little-endian host the low byte of the IPv4 address is the first byte of the IPv6
    // address, hence 0xFE.
    EXPECT_EQ(c.IPV4.IPAddress & 0xFF, 0xFEu);
    ExpectFields(BytesOf(c), {
        {"AF_Family", 4, 4, 30},
        {"IPV6[0]", 8, 1, 0xFE},
        {"IPV6[15]", 23, 1, 0x01},
        {"bAccess", 24, 1, 3},
        {"socket", 28, 4, 0xFFFFFFFF},
        {"DataOut", 40, 8, 0x1234},
        {"ChapName", 440, 4, 0x70616863},  // "chap"
    });
}

// The parameter blocks of the different application types all begin at offset 272 and share
// storage, so a fresh zeroed record is used for the second type instead of reusing the first.
TEST(Records, ApplicationParameterBlocksLandAtStoredOffsets)
{
    auto a = Zeroed<_ISCSI_APPLICATION>();
    a.Type = ISCSI_APPLICATION_TYPE_CLUSTER;
    a.Params.FailOver.CreateNew = 1;
    a.Params.FailOver.iSCSI.PortalPairs[3].Reserved = 9;
    a.Status = 1;
    ExpectFields(BytesOf(a), {
        {"Type", 4, 4, 1},
        {"FailOver.CreateNew", 272 + 12, 1, 1},
        {"PortalPairs[3].Reserved", 272 + 792 + 3 * 24 + 20, 4, 9},
        {"Status", 1424, 4, 1},
    });

    auto snap = Zeroed<_ISCSI_APPLICATION>();
    snap.Params.AutoSnapshot.iSCSI.LocalPort = 3261;
    // This field is stored four bytes wide at offset 28 of the time, unlike the Win32 SYSTEMTIME,
    // which keeps it in two bytes at offset 14.
    snap.Params.AutoSnapshot.CreateTime.wMilliseconds = 999;
    ExpectFields(BytesOf(snap), {
        {"AutoSnapshot.LocalPort", 272 + 800, 4, 3261},
        {"CreateTime.wMilliseconds", 272 + 1068 + 28, 4, 999},
    });

    // The older failover layout shares its partner block with AUTO_SNAP.
    EXPECT_EQ(snap.Params.OldFailover.iSCSI.LocalPort, 3261u);
}

// HttpPort lies before Port, at 132 and 134. Their values differ, 3262 and 3261, so swapping the
// two neighbours would show.
TEST(Records, ServerRecordAndRemoteControlLandAtStoredOffsets)
{
    auto s = Zeroed<_ISCSI_SERVER_CONFIG>();
    s.IPFamily = STORED_AF_INET6;
    s.AddressV6[0] = 0x20;
    s.Port = ISCSI_DEFAULT_PORT;
    s.ClusterPort = 0xBEEF;
    s.RemoteControl.Port = REMOTE_CONTROL_DEFAULT_PORT;
    s.RemoteControl.HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
    std::strcpy(s.RemoteControl.Password, "x");
    s.Portal6[31].Reserved = 0x7777;

    ExpectFields(BytesOf(s), {
        {"IPFamily", 20, 4, 30},
        {"AddressV6[0]", 24, 1, 0x20},
        {"Port", 40, 2, 3260},
        {"ClusterPort", 42, 2, 0xBEEF},
        {"RemoteControl.HttpPort", 112 + 20, 2, 3262},
        {"RemoteControl.Port", 112 + 22, 2, 3261},
        {"RemoteControl.Password", 112 + 280, 1, 'x'},
        {"Portal6[31].Reserved", 1160 + 31 * 24 + 22, 2, 0x7777},
    });
    // The IPv4 address overlays the start of AddressV6, so its low byte is the 0x20 stored there.
    EXPECT_EQ(s.AddressV4 & 0xFF, 0x20u);
}

TEST(Records, RawCopyRoundTripsEveryByte)
{
    // A record filled with a byte pattern copies back unchanged, padding too.
    std::vector<uint8_t> pattern(sizeof(_ISCSI_TARGET_EX));
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Since 31 is odd, the pattern runs through all 256 byte values before it repeats: 7, 38,
        // 69 and so on. Neighbouring bytes differ, so bytes that are shifted or left out are
        // noticed.
        pattern[i] = uint8_t(i * 31 + 7);
    }
    _ISCSI_TARGET_EX record;
    std::memcpy(&record, pattern.data(), sizeof(record));
    _ISCSI_TARGET_EX copy = record;
    EXPECT_EQ(BytesOf(copy), pattern);
}

// These numbers are part of the stored format; renumbering an enumerator would change the meaning
// of records already saved.
TEST(RecordTypes, EnumerationValues)
{
    struct {
        const char* name;
        DWORD actual;
        DWORD expected;
    } const cases[] = {
        {"MEMORY", ISCSI_TARGET_MEDIA_TYPE_MEMORY, 0x10000},
        {"SNAPSHOT_LINK", ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, 0x1000E},
        {"VHDX", ISCSI_TARGET_MEDIA_TYPE_VHDX, 0x20000},
        {"WEAVELOT", ISCSI_TARGET_MEDIA_TYPE_WEAVELOT, 0x40000},
        {"HYBRID_STOR", ISCSI_TARGET_MEDIA_TYPE_HYBRID_STOR, 0x50000},
        {"TYPE_CDROM", ISCSI_TARGET_TYPE_CDROM, 5},
        {"TYPE_VOLUME", ISCSI_TARGET_TYPE_VOLUME, 26},
        {"TYPE_ADVANCE", ISCSI_TARGET_TYPE_ADVANCE, 240},
        {"TYPE_SCSI", ISCSI_TARGET_TYPE_SCSI, 255},
        {"TORVANEX", TARGET_CONFIGURATION_TYPE_TORVANEX, 128},
        {"AUTO_SNAPSHOT", ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT, 3},
        {"FS_FAT32", ISCSI_TARGET_FS_FAT32, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    // The width matters as much as the values: the media type is checked above as four bytes at
    // offset 264.
    static_assert(sizeof(_ISCSI_TARGET_MEDIA_TYPES) == 4);
}

TEST(RecordTypes, AccessKindNames)
{
    const char* const expected[] = {"read-write", "virtual-write", "read-only", "refuse",
                                    "unknown"};
    // Kinds 0 to 3 have names. Kind 4, the first one past them, and the largest DWORD must both
    // give "unknown" rather than index beyond the names.
    for (DWORD kind = 0; kind < 5; ++kind) {
        EXPECT_STREQ(AccessKindName(kind), expected[kind]) << kind;
    }
    EXPECT_STREQ(AccessKindName(0xFFFFFFFF), "unknown");
}

// RESULT_CODE_LIST expands COLLECT once per entry. insert() reports false in .second for a value
// already in the set, so a number given to two names fails with the name of the later one.
TEST(ResultCodes, EveryCodeHasOneName)
{
    std::set<int> codes;
#define COLLECT(name, value, words) EXPECT_TRUE(codes.insert(value).second) << #name " repeats " << value;
    RESULT_CODE_LIST(COLLECT)
#undef COLLECT
    EXPECT_STREQ(ResultCodeName(-116), "RC_UNKNOWN_HANDLE");
    // Codes are not all negative: pending is the positive 997, so a test for less than zero does
    // not catch it.
    EXPECT_STREQ(ResultCodeName(997), "RC_PENDING");
    EXPECT_STREQ(ResultCodeName(-405), "PELLARIX_ERR_CHECK_APP_TARGET_LARGER");
    // A number outside the list has no name but a null pointer, which callers must check before
    // printing.
    EXPECT_EQ(ResultCodeName(-9999), nullptr);
}

// An implementation that overrides only what it must.
class MinimalTarget : public ISnapshotExImpl {
public:
    // These six overrides are enough to create an object. FlushPendingWrites and IsRdmaEnabled are
    // left out on purpose, so that the test below reaches the interface's own versions.
    int VirtualRead(ULONG, LARGE_INTEGER, ULONG, void*, ULONG) override { return 0; }
    int VirtualReadThrough(ULONG, LARGE_INTEGER, ULONG, void*) override { return 0; }
    int VirtualWrite(ULONG, LARGE_INTEGER, ULONG, void*, ULONG) override { return 0; }
    ISnapshotImpl* GetSnapshotImplByLun(ULONG) override { return nullptr; }
    IDeviceImpl* GetDeviceImplByLun(ULONG) override { return nullptr; }
    ULONG GetLunCount() override { return 1; }
};

TEST(DeviceInterfaces, SnapshotExDefaults)
{
    MinimalTarget target;
    ISnapshotExImpl& device = target;
    EXPECT_EQ(device.FlushPendingWrites(0), 0);
    // The default answer is 1, so an implementation without RDMA has to override this method to
    // say so.
    EXPECT_EQ(device.IsRdmaEnabled(), 1);
}

}  // namespace
