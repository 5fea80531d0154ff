// Hostile paths through every door of one targetd started with one allowed
// folder: the existence probes (171, 172), the folder listing (177), the
// parent of a differencing VHD (absolute locator) or VHDX (relative path),
// an SSD cache folder stored while the cache is off, and snapshot names
// that read as paths. Each is refused with -13 whether the file outside
// exists or not, and nothing outside is read, listed or made.
#include "common/result_codes.h"
#include "plugins/vhdx_image.h"
#include "plugins/vhdx_test_child.h"
#include "replication_services.h"
#include "vhd/vhd_format.h"
#include "vhd/vhd_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;

constexpr long long kDiskBytes = 8ll * 1024 * 1024;
constexpr MHANDLE kNoListing = ~0ull;

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<WCHAR> Wide(const std::string& text)
{
    std::vector<WCHAR> wide(text.begin(), text.end());
    wide.push_back(0);
    return wide;
}

// allowed/ is the setting; outside/ beside it holds a file, allowed/link
// leads there, and allowedX/ starts with the same letters.
class PathDoors : public testing::Test {
protected:
    void SetUp() override
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        for (const char* folder : {"allowed", "outside", "allowedX"})
            ASSERT_EQ(::mkdir(At(folder).c_str(), 0700), 0);
        ASSERT_EQ(::symlink(At("outside").c_str(), At("allowed/link").c_str()), 0);
        for (const char* file : {"outside/secret.img", "allowedX/secret.img", "allowed/inside.img"})
            targetd_test::FileTargetRecord("unused", At(file), 4096);
        ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", At("allowed").c_str(), 1), 0);
        service.Start();
        ::unsetenv("QUARVELL_ALLOWED_PATHS");
    }

    std::string At(const std::string& relative) const
    {
        return relative[0] == '/' ? relative : service.process.dir.path() + "/" + relative;
    }

    // An existing image added as a target of that medium: the result, and
    // the handle or 0.
    int AddImage(const char* name, ULONG media, const std::string& file, MHANDLE* handle)
    {
        _ISCSI_TARGET record = targetd_test::ImageTargetRecord(name, media, file, kDiskBytes);
        *handle = 0;
        return I(service.client.AddTarget(handle, &record));
    }

    bool Logged(const std::string& words) { return service.process.Log().find(words) != std::string::npos; }

    Service service;
};

// ---- probes and listings ----

enum class Door { FileIsExist171, FilePathIsExist172, Listing177 };

struct ProbeCase {
    const char* name;
    Door door;
    const char* path;  // below the test's folder unless absolute
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ProbeDoors : public PathDoors, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeDoors, RefuseOutsideAlikeWhetherItExistsOrNot)
{
    const ProbeCase& c = GetParam();
    const std::string path = At(c.path);
    switch (c.door) {
    case Door::FileIsExist171:
        EXPECT_EQ(I(service.client.FileIsExist(path.c_str())), -EACCES);
        break;
    case Door::FilePathIsExist172:
        EXPECT_EQ(I(service.client.FilePathIsExist(path.c_str())), -EACCES);
        break;
    case Door::Listing177: {
        std::vector<WCHAR> folder = Wide(path);
        WIN32_FIND_DATAW data{};
        const MHANDLE search = service.client.FindFirstFileI(folder.data(), &data);
        EXPECT_TRUE(search == 0 || search == kNoListing) << "a listing was opened";
        EXPECT_EQ(data.cFileName[0], 0) << "an entry was answered";
        EXPECT_TRUE(Logged("folder listing refused")) << service.process.Log();
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProbeDoors,
    testing::Values(ProbeCase{"ExistsAbsoluteOutside", Door::FileIsExist171, "outside/secret.img"},
                    ProbeCase{"PathExistsAbsoluteOutside", Door::FilePathIsExist172, "outside/secret.img"},
                    ProbeCase{"PathExistsMissingOutside", Door::FilePathIsExist172, "outside/missing.img"},
                    ProbeCase{"PathExistsDotDot", Door::FilePathIsExist172, "allowed/../outside/secret.img"},
                    ProbeCase{"PathExistsThroughALinkOut", Door::FilePathIsExist172, "allowed/link/secret.img"},
                    ProbeCase{"PathExistsLookAlikeFolder", Door::FilePathIsExist172, "allowedX/secret.img"},
                    ProbeCase{"PathExistsSystemFile", Door::FilePathIsExist172, "/etc/passwd"},
                    ProbeCase{"ListingSystemFolder", Door::Listing177, "/etc"},
                    ProbeCase{"ListingRoot", Door::Listing177, "/"},
                    ProbeCase{"ListingProcSelf", Door::Listing177, "/proc/self"},
                    ProbeCase{"ListingOutside", Door::Listing177, "outside"},
                    ProbeCase{"ListingDotDot", Door::Listing177, "allowed/.."},
                    ProbeCase{"ListingThroughALinkOut", Door::Listing177, "allowed/link"},
                    ProbeCase{"ListingLookAlikeFolder", Door::Listing177, "allowedX"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(PathDoors, TheAllowedFolderItselfIsProbedAndListed)
{
    EXPECT_EQ(I(service.client.FilePathIsExist(At("allowed/inside.img").c_str())), 0);
    EXPECT_EQ(I(service.client.FilePathIsExist(At("allowed/missing.img").c_str())), -ENOENT);
    std::vector<WCHAR> folder = Wide(At("allowed"));
    WIN32_FIND_DATAW data{};
    const MHANDLE search = service.client.FindFirstFileI(folder.data(), &data);
    ASSERT_TRUE(search != 0 && search != kNoListing);
    service.client.FindCloseI(search);
}

// ---- parents of differencing images ----

struct ParentCase {
    const char* name;
    bool vhdx;
    const char* parentAt;  // where the parent image is made, below the test's folder
    const char* named;     // VHDX: the child's relative path to it
    bool parentKept;       // false: the parent is deleted before the add
};

void PrintTo(const ParentCase& c, std::ostream* out) { *out << c.name; }

// Rewrites every locator text of a VHD ("file://" and a path, ended by a
// zero within its sector) to name the path; answers how many it found.
int PointLocatorsAt(const std::string& image, const std::string& path)
{
    std::string bytes = targetd_test::ReadText(image);
    const std::string text = "file://" + path + std::string(1, '\0');
    int found = 0;
    for (size_t at = bytes.find("file://"); at != std::string::npos; at = bytes.find("file://", at + text.size())) {
        bytes.replace(at, text.size(), text);
        ++found;
    }
    std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    return found;
}

// Two new dynamic VHDX images, the child made a differencing image whose
// locator names the parent by the relative path given.
void MakeDifferencingVhdx(const std::string& parent, const std::string& child, const std::string& named)
{
    CVhdxImage* image = nullptr;
    ASSERT_EQ(MVhdX_Create(&image, parent.c_str(), kDiskBytes, 3, 0), 0);
    ASSERT_EQ(MVhdX_Close(image), 0);
    ASSERT_EQ(MVhdX_Create(&image, child.c_str(), kDiskBytes, 3, 0), 0);
    ASSERT_EQ(MVhdX_Close(image), 0);
    vhdx_test::MakeChild(child, named, vhdx_test::DataWriteGuid(parent));
}

class ParentDoors : public PathDoors, public testing::WithParamInterface<ParentCase> {};

TEST_P(ParentDoors, AddIsRefusedNamingTheParentAndNothingIsRead)
{
    const ParentCase& c = GetParam();
    const std::string parent = At(c.parentAt);
    const std::string child = At(c.vhdx ? "allowed/child.vhdx" : "allowed/child.vhd");
    if (c.vhdx) {
        ASSERT_NO_FATAL_FAILURE(MakeDifferencingVhdx(parent, child, c.named));
    } else {
        // A child of an image beside it, its locators then rewritten to name
        // the parent by its absolute path, as a crafted image would.
        const std::string beside = At("allowed/base.vhd");
        ASSERT_EQ(vhd_create(beside.c_str(), kDiskBytes, HD_TYPE_DYNAMIC, 0), 0);
        ASSERT_EQ(vhd_create(parent.c_str(), kDiskBytes, HD_TYPE_DYNAMIC, 0), 0);
        ASSERT_EQ(vhd_snapshot(child.c_str(), 0, beside.c_str(), 0), 0);
        ASSERT_EQ(PointLocatorsAt(child, parent), 3);
    }
    if (!c.parentKept) {
        ASSERT_EQ(::unlink(parent.c_str()), 0);
    }
    MHANDLE handle = 0;
    const ULONG media = c.vhdx ? ISCSI_TARGET_MEDIA_TYPE_VHDX : ISCSI_TARGET_MEDIA_TYPE_VHD;
    EXPECT_EQ(AddImage("iqn.2026-01.test.doors:child", media, child, &handle), -EACCES) << service.process.Log();
    EXPECT_EQ(handle, 0u);
    // The refusal names the parent as the image leads to it.
    const std::string kind = c.vhdx ? "differencing VHDX parent" : "differencing VHD parent";
    EXPECT_TRUE(Logged(kind + " refused")) << service.process.Log();
    EXPECT_TRUE(Logged(c.vhdx ? c.named : c.parentAt)) << service.process.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Images, ParentDoors,
    testing::Values(ParentCase{"VhdAbsoluteParentOutside", false, "outside/parent.vhd", "", true},
                    ParentCase{"VhdAbsoluteParentOutsideMissing", false, "outside/parent.vhd", "", false},
                    ParentCase{"VhdAbsoluteParentInLookAlikeFolder", false, "allowedX/parent.vhd", "", true},
                    ParentCase{"VhdxDotDotParentOutside", true, "outside/parent.vhdx", "../outside/parent.vhdx", true},
                    ParentCase{"VhdxDotDotParentOutsideMissing", true, "outside/parent.vhdx",
                               "../outside/parent.vhdx", false},
                    ParentCase{"VhdxParentThroughALinkOut", true, "outside/parent.vhdx", "link/parent.vhdx", true}),
    [](const testing::TestParamInfo<ParentCase>& info) { return info.param.name; });

TEST_F(PathDoors, ADifferencingVhdWithItsParentInsideIsServed)
{
    const std::string parent = At("allowed/base.vhd"), child = At("allowed/child.vhd");
    ASSERT_EQ(vhd_create(parent.c_str(), kDiskBytes, HD_TYPE_DYNAMIC, 0), 0);
    ASSERT_EQ(vhd_snapshot(child.c_str(), 0, parent.c_str(), 0), 0);
    MHANDLE handle = 0;
    EXPECT_EQ(AddImage("iqn.2026-01.test.doors:inside", ISCSI_TARGET_MEDIA_TYPE_VHD, child, &handle), 0)
        << service.process.Log();
    EXPECT_NE(handle, 0u);
}

// CreateDirectoryEx (183) makes its folder as any other and never reads
// its template: the folder made is confined, whatever the template names.
TEST_F(PathDoors, ANewFolderIsConfinedAndItsTemplateIsNot)
{
    const char* templates[] = {"", "/", "/etc", "outside", "allowed/link", "allowed", "allowed/missing"};
    int n = 0;
    for (const char* from : templates) {
        const std::vector<WCHAR> wideTemplate = Wide(from[0] == 0 || from[0] == '/' ? from : At(from));
        const std::string inside = At("allowed/made" + std::to_string(n)), outside = At("outside/made" + std::to_string(n));
        ++n;
        EXPECT_EQ(I(service.client.CreateDirectoryExI(wideTemplate.data(), Wide(inside).data(), nullptr)), 0)
            << "template \"" << from << "\"\n" << service.process.Log();
        EXPECT_TRUE(Exists(inside)) << from;
        EXPECT_EQ(I(service.client.CreateDirectoryExI(wideTemplate.data(), Wide(outside).data(), nullptr)), -EACCES)
            << from;
        EXPECT_FALSE(Exists(outside)) << from;
    }
}

// A differencing image and its parent are one target's files: whichever
// is served first, a target on the other is refused.
struct ParentTargetCase {
    const char* name;
    bool vhdx;
    bool parentServedFirst;
};

void PrintTo(const ParentTargetCase& c, std::ostream* out) { *out << c.name; }

class ParentOfAnotherTarget : public PathDoors, public testing::WithParamInterface<ParentTargetCase> {};

TEST_P(ParentOfAnotherTarget, IsRefused)
{
    const ParentTargetCase& c = GetParam();
    const std::string parent = At(c.vhdx ? "allowed/base.vhdx" : "allowed/base.vhd");
    const std::string child = At(c.vhdx ? "allowed/child.vhdx" : "allowed/child.vhd");
    if (c.vhdx) {
        ASSERT_NO_FATAL_FAILURE(MakeDifferencingVhdx(parent, child, "base.vhdx"));
    } else {
        ASSERT_EQ(vhd_create(parent.c_str(), kDiskBytes, HD_TYPE_DYNAMIC, 0), 0);
        ASSERT_EQ(vhd_snapshot(child.c_str(), 0, parent.c_str(), 0), 0);
    }
    const ULONG media = c.vhdx ? ISCSI_TARGET_MEDIA_TYPE_VHDX : ISCSI_TARGET_MEDIA_TYPE_VHD;
    const std::string first = c.parentServedFirst ? parent : child;
    const std::string second = c.parentServedFirst ? child : parent;
    MHANDLE handle = 0;
    ASSERT_EQ(AddImage("iqn.2026-01.test.doors:first", media, first, &handle), 0) << service.process.Log();
    EXPECT_EQ(AddImage("iqn.2026-01.test.doors:second", media, second, &handle), RC_FILE_OF_ANOTHER_TARGET)
        << service.process.Log();
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(Logged("is the file of target iqn.2026-01.test.doors:first")) << service.process.Log();
}

INSTANTIATE_TEST_SUITE_P(Images, ParentOfAnotherTarget,
                         testing::Values(ParentTargetCase{"VhdChildOfAServedParent", false, true},
                                         ParentTargetCase{"VhdParentOfAServedChild", false, false},
                                         ParentTargetCase{"VhdxChildOfAServedParent", true, true},
                                         ParentTargetCase{"VhdxParentOfAServedChild", true, false}),
                         [](const testing::TestParamInfo<ParentTargetCase>& info) { return info.param.name; });

// ---- links ----

// A link's fields name what it reads, not files: a CDP link names its CDP
// disk, a snapshot link its VHD and the VHD's snapshot, and both are made
// while management is kept inside the allowed folder.
TEST_F(PathDoors, LinksNameTheirSourceNotAFileAndAreMade)
{
    const std::string cdpName = "iqn.2026-01.test.doors:cdp";
    _ISCSI_TARGET cdp =
        targetd_test::ImageTargetRecord(cdpName, ISCSI_TARGET_MEDIA_TYPE_CDP, At("allowed/cdp.img"), kDiskBytes);
    cdp.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
    cdp.Params.CDP.CreateNew = 1;
    cdp.Params.CDP.UseSparse = 1;
    MHANDLE handle = 0;
    ASSERT_EQ(I(service.client.AddTarget(&handle, &cdp)), 0) << service.process.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    _ISCSI_TARGET cdpLink =
        targetd_test::ImageTargetRecord("iqn.2026-01.test.doors:cdplink", ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, cdpName, 0);
    cdpLink.Params.CDPLink.Time = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    MHANDLE link = 0;
    EXPECT_EQ(I(service.client.AddTarget(&link, &cdpLink)), 0) << service.process.Log();
    EXPECT_NE(link, 0u);

    const std::string vhdName = "iqn.2026-01.test.doors:vhd";
    _ISCSI_TARGET vhd =
        targetd_test::ImageTargetRecord(vhdName, ISCSI_TARGET_MEDIA_TYPE_VHD, At("allowed/v.vhd"), kDiskBytes);
    vhd.Params.ImageFile.CreateNew = 1;
    MHANDLE source = 0;
    ASSERT_EQ(I(service.client.AddTarget(&source, &vhd)), 0) << service.process.Log();
    char name[] = "s1", description[] = "";
    ASSERT_EQ(I(service.client.CreateSnapshot(source, 0, name, description, 0)), 0) << service.process.Log();
    _ISCSI_TARGET snapshotLink = targetd_test::ImageTargetRecord(
        "iqn.2026-01.test.doors:vhd-s1", ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, vhdName, 0);
    snprintf(snapshotLink.VirtualWrite.VirtualWritePath, sizeof snapshotLink.VirtualWrite.VirtualWritePath, "s1");
    link = 0;
    EXPECT_EQ(I(service.client.AddTarget(&link, &snapshotLink)), 0) << service.process.Log();
    EXPECT_NE(link, 0u);
}

// ---- cache folders and snapshot names ----

TEST_F(PathDoors, AnSsdCacheFolderOutsideIsRefusedEvenWhileTheCacheIsOff)
{
    _ISCSI_TARGET record = targetd_test::FileTargetRecord("iqn.2026-01.test.doors:cache", At("allowed/c.img"), kDiskBytes);
    record.SSDCache.EnableCache = 0;
    snprintf(record.SSDCache.Perfix, sizeof record.SSDCache.Perfix, "%s", At("outside/cache").c_str());
    MHANDLE handle = 0;
    EXPECT_EQ(I(service.client.AddTarget(&handle, &record)), -EACCES) << service.process.Log();
    EXPECT_EQ(handle, 0u);
    EXPECT_FALSE(Exists(At("outside/cache")));
}

TEST_F(PathDoors, SnapshotNamesThatReadAsPathsAreRefused)
{
    _ISCSI_TARGET record = targetd_test::ImageTargetRecord("iqn.2026-01.test.doors:snap", ISCSI_TARGET_MEDIA_TYPE_VHD,
                                                           At("allowed/snap.vhd"), kDiskBytes);
    record.Params.ImageFile.CreateNew = 1;
    MHANDLE target = 0;
    ASSERT_EQ(I(service.client.AddTarget(&target, &record)), 0) << service.process.Log();
    const std::string outside = At("outside/snap");
    DWORD before = 0;
    ASSERT_EQ(I(service.client.GetSnapshotCount(target, &before)), 0);
    for (std::string name : {std::string(".."), std::string("."), std::string("a/b/c"), outside}) {
        char description[] = "";
        EXPECT_EQ(I(service.client.CreateSnapshot(target, 0, name.data(), description, 0)), -EACCES) << name;
    }
    EXPECT_FALSE(Exists(outside));
    DWORD count = 0;
    ASSERT_EQ(I(service.client.GetSnapshotCount(target, &count)), 0);
    EXPECT_EQ(count, before) << "nothing is stored";
    char name[] = "daily", description[] = "";
    EXPECT_EQ(I(service.client.CreateSnapshot(target, 0, name, description, 0)), 0);
}

}  // namespace
