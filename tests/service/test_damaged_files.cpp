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

enum class Damage {
    Remove,
    CutToHalf,
    CutTo60Percent,
    GarbageHead,
    BlockTableEntryPastTheEnd,
    CutBy1Byte,
    // A byte of the VHD footer's creator at the end of the file flipped:
    // its checksum no longer holds, though the copy at the start does.
    FooterAtTheEndDamaged,
};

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

void DamageFile(const std::string& file, Damage damage)
{
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
    switch (damage) {
    case Damage::Remove:
        ASSERT_EQ(::unlink(file.c_str()), 0);
        break;
    case Damage::CutToHalf:
        ASSERT_EQ(::truncate(file.c_str(), before.st_size / 2), 0);
        break;
    case Damage::CutTo60Percent:
        ASSERT_EQ(::truncate(file.c_str(), before.st_size * 6 / 10), 0);
        break;
    case Damage::BlockTableEntryPastTheEnd:
        ASSERT_NO_FATAL_FAILURE(PointBlockPastTheEnd(file));
        break;
    case Damage::CutBy1Byte:
        ASSERT_EQ(::truncate(file.c_str(), before.st_size - 1), 0);
        break;
    case Damage::FooterAtTheEndDamaged: {
        Bytes bytes = configdb_test::ReadBytes(file);
        bytes.at(bytes.size() - 512 + 28) ^= 0x20;
        configdb_test::WriteBytes(file, bytes);
        break;
    }
    case Damage::GarbageHead: {
        Bytes bytes = configdb_test::ReadBytes(file);
        Bytes garbage = Random(4096, 11);
        std::copy(garbage.begin(), garbage.end(), bytes.begin());
        configdb_test::WriteBytes(file, bytes);
        break;
    }
    }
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
    ASSERT_NO_FATAL_FAILURE(DamageFile(file, c.damage));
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
    {"VhdCutBy1Byte", &UsedFolder::Vhd, kVhdName, Damage::CutBy1Byte,
     "is cut short: the footer at the end of the file lacks its last 1 bytes"},
    {"VhdFooterAtTheEndDamaged", &UsedFolder::Vhd, kVhdName, Damage::FooterAtTheEndDamaged,
     "is damaged: the footer at the end of the file does not check"},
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
        GTEST_FAIL() << "a small file system cannot be mounted here";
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

// A disk whose size holds no whole block is refused when added, in words,
// and no image is made for it: a new image of size 0 or below a block, or
// per-client disks given none, or an existing file of 0, 100 or 511 bytes
// served as it is, on every medium that serves an existing file so (an
// image, a disk device or a partition given a regular file); the file is
// left as it was.
TEST_F(ManagementRecords, ADiskWhoseSizeHoldsNoWholeBlockIsRefusedInWords)
{
    struct SizeCase {
        std::string name;
        ULONG media;
        long long size;      // of a new image
        long long existing;  // bytes of the existing file served as it is; -1: a new image
    };
    std::vector<SizeCase> cases = {
        {"new image of size 0", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, 0, -1},
        {"new image of 511 bytes", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, 511, -1},
        {"new VHD of size 0", ISCSI_TARGET_MEDIA_TYPE_VHD, 0, -1},
        {"new VHD of 1 byte", ISCSI_TARGET_MEDIA_TYPE_VHD, 1, -1},
        {"new VHDX of size 0", ISCSI_TARGET_MEDIA_TYPE_VHDX, 0, -1},
        {"per-client disks of size 0", ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE, 0, -1},
    };
    const std::pair<const char*, ULONG> asItIs[] = {
        {"image", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE},
        {"disk device", ISCSI_TARGET_MEDIA_TYPE_DISK},
        {"partition", ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION},
    };
    for (const auto& [kind, media] : asItIs)
        for (long long bytes : {0ll, 100ll, 511ll})
            cases.push_back({std::string("existing file of ") + std::to_string(bytes) + " bytes as a " + kind, media, 0,
                             bytes});
    int n = 0;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "iqn.2026-01.test.damaged:size" + std::to_string(n);
        const std::string file = service.process.dir.file("size" + std::to_string(n++) + ".img");
        _ISCSI_TARGET record = targetd_test::NewImageTargetRecord(name, c.media, file, c.size);
        if (c.existing >= 0) {
            record = targetd_test::FileTargetRecord(name, file, c.existing);
            record.iScsiTargetMediaType = c.media;
            record.DeviceSize = 0;  // the file as it is
        }
        MHANDLE handle = 0;
        EXPECT_EQ(I(service.client.AddTarget(&handle, &record)), RC_SIZE_NO_WHOLE_BLOCK) << service.process.Log();
        EXPECT_EQ(handle, 0u);
        struct stat left;
        const bool exists = ::stat(file.c_str(), &left) == 0;
        EXPECT_EQ(exists, c.existing >= 0) << "no image is made";
        if (exists) {
            EXPECT_EQ(left.st_size, c.existing) << "the file is left as it was";
        }
        EXPECT_NE(service.process.Log().find("Target " + name + " is not served"), std::string::npos)
            << service.process.Log();
    }
    EXPECT_NE(service.process.Log().find("which hold no whole block of 512 bytes"), std::string::npos)
        << service.process.Log();
    MHANDLE first = 0;
    service.client.FindNextTarget(0, &first);
    EXPECT_EQ(first, 0u) << "no target is listed";
}

// A disk device served from a regular file that was cut below a block
// while the server was stopped is not served at its next start, with a
// line naming the target, and management says it is not served.
TEST_F(ManagementRecords, AFileCutBelowABlockWhileStoppedIsNotServedAtStart)
{
    const std::string name = "iqn.2026-01.test.damaged:shrunk";
    const std::string file = service.process.dir.file("shrunk.img");
    _ISCSI_TARGET record = targetd_test::FileTargetRecord(name, file, 64 * 1024);
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_DISK;
    MHANDLE handle = 0;
    ASSERT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
    service.process.Kill();
    ASSERT_EQ(::truncate(file.c_str(), 100), 0);
    ASSERT_NO_FATAL_FAILURE(service.Start());
    ASSERT_EQ(I(service.client.FindNextTarget(0, &handle)), 0);
    ASSERT_NE(handle, 0u) << "the stored target is listed";
    _ISCSI_TARGET listed{};
    ASSERT_EQ(I(service.client.GetTargetConfig(handle, &listed)), 0);
    EXPECT_EQ(listed.bEnable, 0) << "not listed as served";
    DWORD state = TARGET_SERVING_SERVED;
    std::string words;
    ASSERT_EQ(I(service.client.GetTargetServing(handle, &state, &words)), 0);
    EXPECT_EQ(state, static_cast<DWORD>(TARGET_SERVING_NOT_ENABLED)) << words;
    const std::string log = service.process.Log();
    EXPECT_NE(log.find("Target " + name + " is not served"), std::string::npos) << log;
    struct stat left;
    ASSERT_EQ(::stat(file.c_str(), &left), 0);
    EXPECT_EQ(left.st_size, 100) << "nothing is made in its place";
}

// A target moved to a server pool that does not exist is refused in words
// and stays served where it was, also after a restart.
TEST_F(ManagementRecords, AttachingToAPoolThatDoesNotExistIsRefusedAndTheTargetStaysServed)
{
    const char* name = "iqn.2026-01.test.damaged:pooled";
    MHANDLE handle = service.AddFileTarget(name, 1 << 20);
    ASSERT_NE(handle, 0u) << service.process.Log();
    for (DWORD pool : {5u, 12345u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pool);
        const int rc = I(service.client.AttachToPoolByID(handle, pool));
        EXPECT_EQ(rc, RC_NOT_FOUND);
        EXPECT_NE(ResultWords(rc, ResultContext::Management).find("not found"), std::string::npos);
        EXPECT_NE(service.process.Log().find("there is no server pool " + std::to_string(pool)), std::string::npos)
            << service.process.Log();
    }
    // The default server's IDs are taken.
    EXPECT_EQ(I(service.client.AttachToPoolByID(handle, 1)), 0) << service.process.Log();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before the restart" : "after the restart");
        ASSERT_EQ(I(service.client.FindNextTarget(0, &handle)), 0);
        ASSERT_NE(handle, 0u);
        _ISCSI_TARGET listed{};
        ASSERT_EQ(I(service.client.GetTargetConfig(handle, &listed)), 0);
        EXPECT_EQ(listed.bEnable, 1);
        EXPECT_LE(listed.PoolID, 1u) << "still in the default pool";
        RunResult ls = RunBounded("iscsi-ls " + service.process.Portal(), 30);
        EXPECT_NE(ls.output.find(name), std::string::npos) << "discovered through the portal\n" << ls.output;
        if (round == 0) {
            service.process.Kill();
            ASSERT_NO_FATAL_FAILURE(service.Start());
        }
    }
}

// A CDP disk whose data file is named like its own journal (its name ends
// in "cls") is refused for that, and nothing is made.
TEST_F(ManagementRecords, ACdpDataFileNamedLikeItsJournalIsRefusedForThat)
{
    const std::string data = service.process.dir.file("vol.cls");
    _ISCSI_TARGET cdp =
        targetd_test::ImageTargetRecord("iqn.2026-01.test.damaged:cls", ISCSI_TARGET_MEDIA_TYPE_CDP, data, kDiskBytes);
    cdp.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
    cdp.Params.CDP.CreateNew = 1;
    cdp.Params.CDP.UseSparse = 1;
    MHANDLE handle = 0;
    const int rc = I(service.client.AddTarget(&handle, &cdp));
    EXPECT_EQ(rc, RC_CDP_DATA_NAMED_AS_JOURNAL) << service.process.Log();
    EXPECT_NE(ResultWords(rc, ResultContext::Management).find("would be its own journal"), std::string::npos);
    EXPECT_FALSE(targetd_test::FileExists(data)) << "nothing is made";
    const std::string log = service.process.Log();
    EXPECT_NE(log.find("is named like its own journal"), std::string::npos) << log;
    EXPECT_EQ(log.find("is damaged"), std::string::npos) << "not told as a damaged journal\n" << log;
}

// A VHD or VHDX made and written by qemu, then cut short or given a table
// entry past its end, added as it is (no new file): refused in words, the
// log names the file, and no target is listed.
struct CutAtAddCase {
    const char* name;
    const char* format;  // qemu's name of the format
    ULONG media;
    Damage damage;
};

void PrintTo(const CutAtAddCase& c, std::ostream* out) { *out << c.name; }

class CutImageAtAdd : public ManagementRecords, public testing::WithParamInterface<CutAtAddCase> {};

TEST_P(CutImageAtAdd, IsRefusedInWordsAndNamedInTheLog)
{
    const CutAtAddCase& c = GetParam();
    if (!replication_test::HaveTools()) GTEST_FAIL() << "qemu-img and qemu-io are not installed";
    const std::string file = service.process.dir.file(std::string("cut.") + c.format);
    const std::string options = std::string(c.format) == "vpc" ? " -o subformat=dynamic" : "";
    RunResult made = RunBounded(std::string("qemu-img create -q -f ") + c.format + options + " " + file + " 8M", 60);
    ASSERT_EQ(made.status, 0) << made.output;
    RunResult written = RunBounded(std::string("qemu-io -f ") + c.format + " -c 'write -P 0x6b 0 8M' " + file, 60);
    ASSERT_EQ(written.status, 0) << written.output;
    ASSERT_NO_FATAL_FAILURE(DamageFile(file, c.damage));

    _ISCSI_TARGET record = targetd_test::ImageTargetRecord("iqn.2026-01.test.damaged:cut", c.media, file, 8 << 20);
    MHANDLE handle = 0;
    const int rc = I(service.client.AddTarget(&handle, &record));
    EXPECT_EQ(rc, -ENODATA) << service.process.Log();
    EXPECT_NE(ResultWords(rc, ResultContext::Management).find("cut short"), std::string::npos);
    EXPECT_EQ(handle, 0u);
    EXPECT_NE(service.process.Log().find(file + " is cut short"), std::string::npos) << service.process.Log();
    MHANDLE first = 0;
    service.client.FindNextTarget(0, &first);
    EXPECT_EQ(first, 0u) << "no target is listed";
}

const CutAtAddCase kCutAtAddCases[] = {
    {"VhdxCutToHalf", "vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, Damage::CutToHalf},
    {"VhdxCutTo60Percent", "vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, Damage::CutTo60Percent},
    {"VhdCutTo60Percent", "vpc", ISCSI_TARGET_MEDIA_TYPE_VHD, Damage::CutTo60Percent},
    {"VhdBlockTableEntryPastTheEnd", "vpc", ISCSI_TARGET_MEDIA_TYPE_VHD, Damage::BlockTableEntryPastTheEnd},
};

INSTANTIATE_TEST_SUITE_P(Cases, CutImageAtAdd, testing::ValuesIn(kCutAtAddCases),
                         [](const testing::TestParamInfo<CutAtAddCase>& info) { return info.param.name; });

// A VHDX or layered-image target with a snapshot, written through it by
// qemu-io (which flushes), then its snapshot's layer cut short while the
// service was stopped: at start it is not served, its line says a snapshot
// layer may be the file cut short, and no read answers the blocks as they
// were before the snapshot. The whole layer put back, it reads as written.
struct LayerCutCase {
    const char* name;
    ULONG media;
    const char* file;
    const char* kind;  // as the line names the image
};

void PrintTo(const LayerCutCase& c, std::ostream* out) { *out << c.name; }

class SnapshotLayerCut : public ManagementRecords, public testing::WithParamInterface<LayerCutCase> {};

TEST_P(SnapshotLayerCut, IsNotServedAtStartAndReadsAsWrittenOnceWhole)
{
    const LayerCutCase& c = GetParam();
    if (!replication_test::HaveTools()) GTEST_FAIL() << "qemu-io and libiscsi's tools are not installed";
    const std::string file = service.process.dir.file(c.file);
    const std::string layer = file + ".snap1.cdp";
    _ISCSI_TARGET record = targetd_test::NewImageTargetRecord(kVhdxName, c.media, file, kDiskBytes);
    MHANDLE handle = 0;
    ASSERT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
    RunResult before = RunBounded("qemu-io -f raw -c 'write -P 0x21 0 4M' " + service.process.Url(kVhdxName), 60);
    ASSERT_EQ(before.status, 0) << before.output;
    char name[] = "s1", description[] = "";
    ASSERT_EQ(I(service.client.CreateSnapshot(handle, 0, name, description, 1)), 0) << service.process.Log();
    RunResult since = RunBounded("qemu-io -f raw -c 'write -P 0x22 0 1M' -c 'write -P 0x23 3M 1M' " +
                                     service.process.Url(kVhdxName), 60);
    ASSERT_EQ(since.status, 0) << since.output;
    service.process.Kill();
    const Bytes whole = configdb_test::ReadBytes(layer);
    ASSERT_GT(whole.size(), 4096u);
    ASSERT_EQ(::truncate(layer.c_str(), static_cast<off_t>(whole.size() / 2)), 0);

    ASSERT_NO_FATAL_FAILURE(service.Start());
    const std::string log = service.process.Log();
    EXPECT_NE(log.find(std::string("Target ") + kVhdxName + " is not served: the " + c.kind + " image " + file +
                       " is cut short"), std::string::npos) << log;
    EXPECT_NE(log.find(file + ".snap<N>.cdp"), std::string::npos) << log;
    EXPECT_NE(RunBounded("iscsi-inq " + service.process.Url(kVhdxName), 60).status, 0);

    service.process.Kill();
    configdb_test::WriteBytes(layer, whole);
    ASSERT_NO_FATAL_FAILURE(service.Start());
    RunResult read = RunBounded("qemu-io -f raw -c 'read -P 0x22 0 1M' -c 'read -P 0x21 1M 2M' -c 'read -P 0x23 3M 1M' " +
                                    service.process.Url(kVhdxName), 60);
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("Pattern verification failed"), std::string::npos) << read.output;
}

const LayerCutCase kLayerCutCases[] = {
    {"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, "snap.vhdx", "VHDX"},
    {"LayeredImage", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, "snap.img", "layered"},
};

INSTANTIATE_TEST_SUITE_P(Media, SnapshotLayerCut, testing::ValuesIn(kLayerCutCases),
                         [](const testing::TestParamInfo<LayerCutCase>& info) { return info.param.name; });

// A CDP disk whose data file is a named pipe would open and then fail
// every read and write: the add is refused in words, the log names the
// file, and no journal is made beside it.
TEST_F(ManagementRecords, ACdpDiskOnAPipeIsRefusedAndMakesNoJournal)
{
    const std::string data = service.process.dir.file("pipe.cdp");
    ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0);
    _ISCSI_TARGET cdp = targetd_test::ImageTargetRecord(kCdpName, ISCSI_TARGET_MEDIA_TYPE_CDP, data, kDiskBytes);
    cdp.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
    cdp.Params.CDP.CreateNew = 1;
    cdp.Params.CDP.UseSparse = 1;
    MHANDLE handle = 0;
    const int rc = I(service.client.AddTarget(&handle, &cdp));
    EXPECT_EQ(rc, RC_NOT_A_DISK_FILE) << service.process.Log();
    EXPECT_EQ(handle, 0u);
    EXPECT_NE(service.process.Log().find(data + " is a FIFO"), std::string::npos) << service.process.Log();
    EXPECT_FALSE(targetd_test::FileExists(service.process.dir.file("pipe.cls")));
}

// ---- one file, one target ----

constexpr char kFirstName[] = "iqn.2026-01.test.damaged:first";
constexpr char kSecondName[] = "iqn.2026-01.test.damaged:second";

// The first target served on a file of its kind, made by the service;
// the second asks for one of its files by another spelling of the path.
struct SharedFileCase {
    const char* name;
    ULONG firstMedia;
    ULONG firstDevice;
    const char* firstFile;  // below the test's folder
    ULONG secondMedia;
    ULONG secondDevice;
    const char* secondFile;  // below the test's folder: "link" leads to the folder, "sub" is a folder
};

void PrintTo(const SharedFileCase& c, std::ostream* out) { *out << c.name; }

class SharedFile : public ManagementRecords, public testing::WithParamInterface<SharedFileCase> {
protected:
    void SetUp() override
    {
        ManagementRecords::SetUp();
        ASSERT_EQ(::mkdir(service.process.dir.file("sub").c_str(), 0700), 0);
        ASSERT_EQ(::symlink(service.process.dir.path().c_str(), service.process.dir.file("link").c_str()), 0);
    }

    _ISCSI_TARGET Record(const char* name, ULONG media, ULONG device, const char* file, bool create)
    {
        _ISCSI_TARGET record = targetd_test::ImageTargetRecord(name, media, service.process.dir.file(file), kDiskBytes);
        record.iScsiTargetDeviceType = device;
        record.Params.ImageFile.CreateNew = create ? 1 : 0;
        if (media == ISCSI_TARGET_MEDIA_TYPE_CDP) record.Params.CDP.UseSparse = 1;
        return record;
    }
};

TEST_P(SharedFile, ASecondTargetIsRefusedInWordsAndTheFirstStaysServed)
{
    const SharedFileCase& c = GetParam();
    _ISCSI_TARGET first = Record(kFirstName, c.firstMedia, c.firstDevice, c.firstFile, true);
    MHANDLE firstHandle = 0;
    ASSERT_EQ(I(service.client.AddTarget(&firstHandle, &first)), 0) << service.process.Log();

    _ISCSI_TARGET second = Record(kSecondName, c.secondMedia, c.secondDevice, c.secondFile, false);
    MHANDLE handle = 0;
    const int rc = I(service.client.AddTarget(&handle, &second));
    EXPECT_EQ(rc, RC_FILE_OF_ANOTHER_TARGET) << service.process.Log();
    EXPECT_NE(ResultWords(rc, ResultContext::Management).find("another target's"), std::string::npos);
    EXPECT_EQ(handle, 0u);
    EXPECT_NE(service.process.Log().find(std::string("is the file of target ") + kFirstName),
              std::string::npos) << service.process.Log();

    // Nor may a target on a file of its own move onto it.
    _ISCSI_TARGET other = Record(kSecondName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK,
                                 "other.img", true);
    MHANDLE otherHandle = 0;
    ASSERT_EQ(I(service.client.AddTarget(&otherHandle, &other)), 0) << service.process.Log();
    _ISCSI_TARGET moved{};
    ASSERT_EQ(I(service.client.GetTargetConfig(otherHandle, &moved)), 0);
    std::snprintf(moved.FileName, sizeof moved.FileName, "%s", service.process.dir.file(c.secondFile).c_str());
    moved.iScsiTargetMediaType = c.secondMedia;
    moved.iScsiTargetDeviceType = c.secondDevice;
    EXPECT_EQ(I(service.client.SetTargetConfig(otherHandle, &moved)), RC_FILE_OF_ANOTHER_TARGET);

    if (RunBounded("sh -c 'command -v iscsi-inq'", 10).status == 0) {
        RunResult served = RunBounded("iscsi-inq " + service.process.Url(kFirstName), 60);
        EXPECT_EQ(served.status, 0) << served.output;
    }
}

const SharedFileCase kSharedFileCases[] = {
    {"ImageThroughDotDot", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, "a.img",
     ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, "sub/../a.img"},
    {"VhdThroughALink", ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, "a.vhd", ISCSI_TARGET_MEDIA_TYPE_VHD,
     ISCSI_TARGET_TYPE_DISK, "link/a.vhd"},
    {"VhdxAsAnImageThroughALink", ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK, "a.vhdx",
     ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, "link/a.vhdx"},
    {"CdpDataAsAnImage", ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE, "vol.cdp",
     ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, "sub/../vol.cdp"},
    {"CdpJournalAsAnImage", ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE, "vol.cdp",
     ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, "link/vol.cls"},
    {"ImageAsACdpJournal", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK, "b.cls",
     ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE, "link/b.cdp"},
    {"RecorderImage", ISCSI_TARGET_MEDIA_TYPE_CDRW, ISCSI_TARGET_TYPE_CDROM, "disc.iso",
     ISCSI_TARGET_MEDIA_TYPE_DVDRW, ISCSI_TARGET_TYPE_CDROM, "link/disc.iso"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedFile, testing::ValuesIn(kSharedFileCases),
                         [](const testing::TestParamInfo<SharedFileCase>& info) { return info.param.name; });

// Two stored targets that come to name one file (the second's file made a
// link to the first's while the service was stopped): at start the first
// is served, the second is not and its line names it, the file and the
// first; writes through the first read back after a restart.
TEST_F(ManagementRecords, OfTwoStoredTargetsOnOneFileTheSecondIsNotServedAtStart)
{
    const std::string firstFile = service.process.dir.file("first.vhd");
    const std::string secondFile = service.process.dir.file("second.vhd");
    MHANDLE handle = 0;
    _ISCSI_TARGET first = targetd_test::NewImageTargetRecord(kFirstName, ISCSI_TARGET_MEDIA_TYPE_VHD, firstFile,
                                                             kDiskBytes);
    ASSERT_EQ(I(service.client.AddTarget(&handle, &first)), 0) << service.process.Log();
    _ISCSI_TARGET second = targetd_test::NewImageTargetRecord(kSecondName, ISCSI_TARGET_MEDIA_TYPE_VHD, secondFile,
                                                              kDiskBytes);
    ASSERT_EQ(I(service.client.AddTarget(&handle, &second)), 0) << service.process.Log();
    service.process.Kill();
    ASSERT_EQ(::unlink(secondFile.c_str()), 0);
    ASSERT_EQ(::symlink(firstFile.c_str(), secondFile.c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(service.Start());
    const std::string log = service.process.Log();
    EXPECT_NE(log.find(std::string("Target ") + kSecondName + " is not served: its file " + secondFile +
                       " is the file of target " + kFirstName),
              std::string::npos) << log;
    // The second is listed, not served; enabling it is refused.
    MHANDLE listed = 0, secondHandle = 0;
    for (int i = 0; i < 4 && service.client.FindNextTarget(listed, &listed) == 0 && listed != 0;) {
        _ISCSI_TARGET record{};
        if (service.client.GetTargetConfig(listed, &record) == 0 && std::string(record.TargetName) == kSecondName)
            secondHandle = listed;
        ++i;
    }
    ASSERT_NE(secondHandle, 0u);
    EXPECT_EQ(I(service.client.SetTargetEnabled(secondHandle, 1)), RC_FILE_OF_ANOTHER_TARGET);
    if (!replication_test::HaveTools()) return;
    EXPECT_NE(RunBounded("iscsi-inq " + service.process.Url(kSecondName), 60).status, 0);
    RunResult written =
        RunBounded("qemu-io -f raw -c 'write -P 0x3c 0 64k' -c 'write -P 0x3d 1M 64k' " + service.process.Url(kFirstName), 60);
    ASSERT_EQ(written.status, 0) << written.output;
    service.process.Kill();
    ASSERT_NO_FATAL_FAILURE(service.Start());
    RunResult read = RunBounded("qemu-io -f raw -c 'read -P 0x3c 0 64k' -c 'read -P 0x3d 1M 64k' " +
                                    service.process.Url(kFirstName), 60);
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("Pattern verification failed"), std::string::npos) << read.output;
}

}  // namespace
