// targetd started on a folder it used before, with one file damaged while
// it was stopped. A store that cannot be read whole stops the service with
// a line naming it and the damage, and stays byte for byte as it was; a
// medium whose file is missing, cut short or damaged is not served, with a
// line naming the file, and no fresh file takes its place. Records that
// management sends are checked before anything is stored or made.
#include "common/result_codes.h"
#include "common/smtp_records.h"
#include "configdb/users.h"
#include "replication_services.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::Count;
using replication_test::I;
using replication_test::Service;

constexpr long long kDiskBytes = 4ll * 1024 * 1024;
constexpr char kUser[] = "operator";
constexpr char kImageName[] = "iqn.2026-01.test.damaged:image";
constexpr char kCdpName[] = "iqn.2026-01.test.damaged:cdp";
constexpr char kVhdName[] = "iqn.2026-01.test.damaged:vhd";
constexpr char kVhdxName[] = "iqn.2026-01.test.damaged:vhdx";
constexpr char kDeviceName[] = "iqn.2026-01.test.damaged:device";

using Bytes = std::vector<unsigned char>;

Bytes Random(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// A folder the service has used: a user, a raw image, a CDP disk and a VHD
// disk, written to through the initiator, then the service killed.
class UsedFolder : public testing::Test {
protected:
    void SetUp() override
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(service.Start());
        DWORD user = 0;
        ASSERT_EQ(I(service.client.AddEditUser(kStoreNewRowId, kUser, "secret-secret", 0, "", 0, &user)), 0);
        service.AddFileTarget(kImageName, kDiskBytes);
        _ISCSI_TARGET cdp = targetd_test::ImageTargetRecord(kCdpName, ISCSI_TARGET_MEDIA_TYPE_CDP, CdpData(), kDiskBytes);
        cdp.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
        cdp.Params.CDP.CreateNew = 1;
        cdp.Params.CDP.UseSparse = 1;
        MHANDLE handle = 0;
        ASSERT_EQ(I(service.client.AddTarget(&handle, &cdp)), 0) << service.process.Log();
        _ISCSI_TARGET vhd = targetd_test::NewImageTargetRecord(kVhdName, ISCSI_TARGET_MEDIA_TYPE_VHD, Vhd(), kDiskBytes);
        ASSERT_EQ(I(service.client.AddTarget(&handle, &vhd)), 0) << service.process.Log();
        _ISCSI_TARGET vhdx =
            targetd_test::NewImageTargetRecord(kVhdxName, ISCSI_TARGET_MEDIA_TYPE_VHDX, Vhdx(), kDiskBytes);
        ASSERT_EQ(I(service.client.AddTarget(&handle, &vhdx)), 0) << service.process.Log();
        // A disk-device path that names a plain file: served at its length.
        targetd_test::FileTargetRecord("unused", Device(), kDiskBytes);
        _ISCSI_TARGET device = targetd_test::ImageTargetRecord(kDeviceName, ISCSI_TARGET_MEDIA_TYPE_DISK, Device(), 0);
        ASSERT_EQ(I(service.client.AddTarget(&handle, &device)), 0) << service.process.Log();
        if (RunBounded("sh -c 'command -v qemu-io'", 10).status == 0) {
            for (const char* name : {kImageName, kCdpName})
                EXPECT_EQ(RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 1M' " + service.process.Url(name), 60).status, 0);
            // Every block of the VHD and VHDX disks is given its place in the file.
            for (const char* name : {kVhdName, kVhdxName})
                EXPECT_EQ(RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 4M' " + service.process.Url(name), 60).status, 0);
        }
        service.process.Kill();
    }

public:
    std::string Store() const { return service.process.dir.file("Users.db"); }
    std::string CdpData() const { return service.process.dir.file("cdp.img"); }
    std::string CdpJournal() const { return service.process.dir.file("cdp.cls"); }
    std::string Vhd() const { return service.process.dir.file("disk.vhd"); }
    std::string Vhdx() const { return service.process.dir.file("disk.vhdx"); }
    std::string Device() const { return service.process.dir.file("device.raw"); }
    std::string Image() const { return service.Image(kImageName); }

protected:
    Service service;
};

// ---- the store ----

struct StoreCase {
    const char* name;
    std::function<void(Bytes&)> damage;  // null: the bytes stay
    const char* words;                   // what the line says of the damage
    bool readOnlyFolder;
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class DamagedStore : public UsedFolder, public testing::WithParamInterface<StoreCase> {};

TEST_P(DamagedStore, StopsTheServiceNamesTheDamageAndLeavesTheFileAsItWas)
{
    const StoreCase& c = GetParam();
    Bytes bytes = configdb_test::ReadBytes(Store());
    ASSERT_GT(bytes.size(), 4096u + 64u);
    if (c.damage) {
        c.damage(bytes);
        configdb_test::WriteBytes(Store(), bytes);
    }
    const std::string logBefore = service.process.Log();
    service.process.readOnlyFolder = c.readOnlyFolder;
    service.process.Start();
    const int status = service.process.WaitExit(targetd_test::kStartBoundMs);
    const std::string output = service.process.Output();
    EXPECT_GT(status, 0) << output;
    EXPECT_NE(output.find(Store()), std::string::npos) << output;
    EXPECT_NE(output.find(c.words), std::string::npos) << output;
    EXPECT_EQ(Count(output, "targetd stops: "), 1u) << "said once: " << output;
    EXPECT_EQ(configdb_test::ReadBytes(Store()), bytes) << "the store is left byte for byte as it was";
    if (!c.readOnlyFolder) {
        const std::string log = service.process.Log().substr(logBefore.size());
        EXPECT_NE(log.find("targetd stops: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.words), std::string::npos) << log;
    }
    EXPECT_FALSE(targetd_test::CanConnect(service.process.managementPort));
}

const StoreCase kStoreCases[] = {
    {"EmptyWhereTheFolderWasUsed", [](Bytes& b) { b.clear(); }, "is empty (0 bytes) although the folder was used", false},
    {"CutTo100Bytes", [](Bytes& b) { b.resize(100); }, "is cut short", false},
    {"CutToHalf", [](Bytes& b) { b.resize(b.size() / 2); }, "is cut short", false},
    {"Garbage", [](Bytes& b) { b = Random(b.size(), 7); }, "is damaged", false},
    {"FirstPageDamaged", [](Bytes& b) { for (size_t i = 16; i < 48; ++i) b[i] ^= 0xff; }, "move it aside", false},
    {"SixtyFourBytesFlippedAt4096", [](Bytes& b) { for (size_t i = 4096; i < 4096 + 64; ++i) b[i] ^= 0xff; },
     "is damaged", false},
    {"ReadOnlyFolder", nullptr, "cannot be written (read-only)", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStore, testing::ValuesIn(kStoreCases),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

// ---- media ----

enum class Damage { Remove, CutToHalf, CutTo60Percent, GarbageHead, BlockTableEntryPastTheEnd };

uint64_t BigEndian64(const Bytes& bytes, size_t at)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | bytes.at(at + i);
    return value;
}

// A dynamic VHD's second block-table entry pointed far past the file's
// end: the header is found through the footer's copy at offset 0.
void PointBlockPastTheEnd(const std::string& file)
{
    Bytes bytes = configdb_test::ReadBytes(file);
    const uint64_t header = BigEndian64(bytes, 16);
    const uint64_t table = BigEndian64(bytes, header + 16);
    const uint32_t farSector = 0x00F00000u;  // 7.5 GiB into the file
    for (int i = 0; i < 4; ++i) bytes.at(table + 4 + i) = static_cast<unsigned char>(farSector >> (24 - 8 * i));
    configdb_test::WriteBytes(file, bytes);
}

struct MediumCase {
    const char* name;
    std::string (UsedFolder::*file)() const;
    const char* target;
    Damage damage;
    const char* words;  // after the file's path
};

void PrintTo(const MediumCase& c, std::ostream* out) { *out << c.name; }

class DamagedMedium : public UsedFolder, public testing::WithParamInterface<MediumCase> {};

TEST_P(DamagedMedium, IsRefusedAtStartWithALineNamingTheFile)
{
    const MediumCase& c = GetParam();
    const std::string file = (this->*c.file)();
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
    if (c.damage == Damage::Remove) {
        ASSERT_EQ(::unlink(file.c_str()), 0);
    }
    if (c.damage == Damage::CutToHalf) {
        ASSERT_EQ(::truncate(file.c_str(), before.st_size / 2), 0);
    }
    if (c.damage == Damage::CutTo60Percent) {
        ASSERT_EQ(::truncate(file.c_str(), before.st_size * 6 / 10), 0);
    }
    if (c.damage == Damage::BlockTableEntryPastTheEnd) {
        ASSERT_NO_FATAL_FAILURE(PointBlockPastTheEnd(file));
    }
    if (c.damage == Damage::GarbageHead) {
        Bytes bytes = configdb_test::ReadBytes(file);
        Bytes garbage = Random(4096, 11);
        std::copy(garbage.begin(), garbage.end(), bytes.begin());
        configdb_test::WriteBytes(file, bytes);
    }
    struct stat damaged;
    const bool present = ::stat(file.c_str(), &damaged) == 0;

    ASSERT_NO_FATAL_FAILURE(service.Start());
    const std::string log = service.process.Log();
    EXPECT_NE(log.find(file + " " + c.words), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(c.target) + " is not served"), std::string::npos) << log;
    struct stat after;
    EXPECT_EQ(::stat(file.c_str(), &after) == 0, present) << "no fresh file takes the place of a missing one";
    if (present) {
        EXPECT_EQ(after.st_size, damaged.st_size);
    }
    // The other targets are served.
    if (RunBounded("sh -c 'command -v iscsi-inq'", 10).status == 0) {
        EXPECT_NE(RunBounded("iscsi-inq " + service.process.Url(c.target), 60).status, 0);
        const char* other = std::string(c.target) == kVhdName ? kImageName : kVhdName;
        RunResult served = RunBounded("iscsi-inq " + service.process.Url(other), 60);
        EXPECT_EQ(served.status, 0) << served.output;
    }
}

const MediumCase kMediumCases[] = {
    {"CdpDataRemoved", &UsedFolder::CdpData, kCdpName, Damage::Remove, "is missing"},
    {"CdpDataCut", &UsedFolder::CdpData, kCdpName, Damage::CutToHalf, "is cut short"},
    {"CdpJournalRemoved", &UsedFolder::CdpJournal, kCdpName, Damage::Remove, "is missing"},
    {"CdpJournalCut", &UsedFolder::CdpJournal, kCdpName, Damage::CutToHalf, "is cut short"},
    {"CdpJournalGarbage", &UsedFolder::CdpJournal, kCdpName, Damage::GarbageHead, "is damaged"},
    {"ImageRemoved", &UsedFolder::Image, kImageName, Damage::Remove, "is missing"},
    {"ImageCut", &UsedFolder::Image, kImageName, Damage::CutToHalf, "is cut short"},
    {"VhdRemoved", &UsedFolder::Vhd, kVhdName, Damage::Remove, "is missing"},
    {"VhdCutTo60Percent", &UsedFolder::Vhd, kVhdName, Damage::CutTo60Percent, "is cut short"},
    {"VhdBlockTableEntryPastTheEnd", &UsedFolder::Vhd, kVhdName, Damage::BlockTableEntryPastTheEnd, "is cut short"},
    {"VhdxCutToHalf", &UsedFolder::Vhdx, kVhdxName, Damage::CutToHalf, "is cut short"},
    {"VhdxCutTo60Percent", &UsedFolder::Vhdx, kVhdxName, Damage::CutTo60Percent, "is cut short"},
    {"VhdxGarbageHead", &UsedFolder::Vhdx, kVhdxName, Damage::GarbageHead, "is damaged"},
    {"DiskDeviceFileCut", &UsedFolder::Device, kDeviceName, Damage::CutToHalf, "is cut short"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedMedium, testing::ValuesIn(kMediumCases),
                         [](const testing::TestParamInfo<MediumCase>& info) { return info.param.name; });

// ---- records from management ----

class ManagementRecords : public testing::Test {
protected:
    void SetUp() override
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(service.Start());
    }
    void TearDown() override
    {
        if (!small.empty()) ::umount2(small.c_str(), MNT_DETACH);
    }

    Service service;
    std::string small;
};

// A filter whose access kind or address family means nothing is refused,
// and nothing is stored; garbage mail settings likewise.
TEST_F(ManagementRecords, FiltersAndMailSettingsAreCheckedBeforeTheyAreStored)
{
    struct FilterCase {
        const char* name;
        ULONG family;
        UCHAR access;
        DWORD expected;
    };
    const FilterCase cases[] = {
        {"IPv4 read-only", STORED_AF_INET, ISCSI_ACCESS_READ_ONLY, 0},
        {"access 127", STORED_AF_INET, 127, RC_WIN32_INVALID_PARAMETER},
        {"access 181", STORED_AF_INET6, 181, RC_WIN32_INVALID_PARAMETER},
        {"family 77", 77, ISCSI_ACCESS_READ_WRITE, RC_WIN32_INVALID_PARAMETER},
    };
    for (const FilterCase& c : cases) {
        _CLIENTCONFIG record{};
        record.ID = kStoreNewRowId;
        record.AF_Family = c.family;
        record.bAccess = c.access;
        record.IPV4.IPAddress = htonl(0xC0000207u);
        MHANDLE added = 0;
        EXPECT_EQ(service.client.AddStaticClient(0, &record, &added), c.expected) << c.name;
    }
    MHANDLE first = 0, next = 0;
    ASSERT_EQ(service.client.FindNextStaticClient(0, 0, &first), 0u);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(service.client.FindNextStaticClient(0, first, &next), 0u);
    EXPECT_EQ(next, 0u) << "only the sound filter is stored";
    _CLIENTCONFIG stored{};
    ASSERT_EQ(service.client.GetStaticClientConfig(0, first, &stored), 0u);
    stored.bAccess = 127;
    EXPECT_EQ(service.client.SetStaticClientConfig(0, first, &stored), RC_WIN32_INVALID_PARAMETER);

    SMTP_HEADER garbage;
    Bytes random = Random(sizeof garbage, 5);
    std::memcpy(&garbage, random.data(), sizeof garbage);
    EXPECT_EQ(service.client.SmtpSetHeader(&garbage), 87u);
    EXPECT_FALSE(targetd_test::FileExists(service.process.dir.file("Smtp.xml")));
}

// A raw image larger than its disk's free space is refused with a negative
// code that reads as words, and no empty file is left behind.
TEST_F(ManagementRecords, AnImageTooLargeForItsDiskIsRefusedInWordsAndLeavesNothing)
{
    small = service.process.dir.file("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        small.clear();
        GTEST_SKIP() << "a small file system cannot be mounted here";
    }
    const std::string file = small + "/big.img";
    _ISCSI_TARGET record = targetd_test::NewImageTargetRecord("iqn.2026-01.test.damaged:big",
                                                              ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, file, 64ll << 20);
    MHANDLE handle = 0;
    const int rc = I(service.client.AddTarget(&handle, &record));
    EXPECT_EQ(rc, -ENOSPC) << service.process.Log();
    EXPECT_NE(ResultWords(rc, ResultContext::Management).find("no space"), std::string::npos);
    EXPECT_FALSE(targetd_test::FileExists(file)) << "nothing is left of the refused image";
    EXPECT_NE(service.process.Log().find(file + " could not be given its"), std::string::npos) << service.process.Log();
}

}  // namespace
