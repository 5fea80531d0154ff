// Two snapshot links over one snapshot, on each medium that keeps snapshots
// (VHD, VHDX, layered image), served by targetd as a child process: each
// link reads its own writes and the snapshot's data beside them, the
// served disk never changes, both hold across a restart (kill -9) and a
// link's rename, and
// deleting one link removes its writes only; deleting the snapshot removes
// the rest.
#include "console/remote_call_client.h"

#include "targetd_process.h"

#include <dirent.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using rpc_test::FreeLoopbackPort;
using targetd_test::TargetdProcess;

constexpr long long kDiskBytes = 16ll << 20;
constexpr const char* kSource = "iqn.2026-01.test.targetd:linksource";
constexpr const char* kFirst = "iqn.2026-01.test.targetd:linkfirst";
constexpr const char* kSecond = "iqn.2026-01.test.targetd:linksecond";
constexpr const char* kRenamed = "iqn.2026-01.test.targetd:linkrenamed";
constexpr const char* kSnapshot = "taken";

struct Medium {
    const char* name;
    ULONG media;
    const char* file;
};

int I(DWORD rc) { return static_cast<int>(rc); }

// The links' layers in the folder ("<snapshot file>.link<ID>.cdp").
std::vector<std::string> LinkLayers(const std::string& folder)
{
    std::vector<std::string> found;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.find(".link") != std::string::npos && name.size() > 4 && name.compare(name.size() - 4, 4, ".cdp") == 0)
            found.push_back(name);
    }
    ::closedir(listing);
    return found;
}

class SnapshotLinkLayers : public ::testing::TestWithParam<Medium> {
protected:
    void SetUp() override
    {
        for (const char* tool : {"qemu-io", "iscsi-inq"})
            if (!HaveProgram(tool)) GTEST_FAIL() << tool << " is not installed";
        process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        Start();
    }
    void Start()
    {
        process.Start();
        ASSERT_TRUE(process.WaitListening()) << process.Log();
        client = std::make_unique<CRemoteCallClient>();
        ASSERT_EQ(I(client->ConnectTo("127.0.0.1", process.managementPort, "root", process.password.c_str(), 0)), 0);
    }
    MHANDLE Handle(const std::string& name)
    {
        MHANDLE at = 0;
        for (int bound = 0; bound < 64 && client->FindNextTarget(at, &at) == 0 && at != 0; ++bound) {
            _ISCSI_TARGET record{};
            if (client->GetTargetConfig(at, &record) == 0 && name == record.TargetName) return at;
        }
        return 0;
    }
    // The source target on the medium of the case, in a new image.
    void AddSource(MHANDLE* handle)
    {
        const Medium& medium = GetParam();
        const std::string image = process.dir.file(medium.file);
        _ISCSI_TARGET source = medium.media == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE
                                   ? targetd_test::FileTargetRecord(kSource, image, kDiskBytes)
                                   : targetd_test::NewImageTargetRecord(kSource, medium.media, image, kDiskBytes);
        ASSERT_EQ(I(client->AddTarget(handle, &source)), 0) << process.Log();
    }
    void AddLink(const char* name)
    {
        _ISCSI_TARGET link = targetd_test::ImageTargetRecord(name, ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, kSource, 0);
        snprintf(link.VirtualWrite.VirtualWritePath, sizeof link.VirtualWrite.VirtualWritePath, "%s", kSnapshot);
        MHANDLE handle = 0;
        ASSERT_EQ(I(client->AddTarget(&handle, &link)), 0) << process.Log();
    }
    // qemu-io's commands on the target over libiscsi; "" when all passed,
    // else its output.
    std::string Io(const std::string& target, const std::string& commands)
    {
        RunResult run = RunBounded("qemu-io -f raw " + commands + " " + process.Url(target), 120);
        const bool failed = run.status != 0 || run.output.find("fail") != std::string::npos ||
                            run.output.find("error") != std::string::npos;
        return failed ? target + ": " + run.output : std::string();
    }
    // Each link reads its own 128 KiB and the snapshot's data after them;
    // the source serves what was written to it after the snapshot.
    void ExpectEachLinkReadsItsOwn(const char* when)
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(Io(kFirst, "-r -c 'read -P 0xa1 0 128k' -c 'read -P 0x11 128k 1920k'"), "");
        EXPECT_EQ(Io(kSecond, "-r -c 'read -P 0xb2 0 128k' -c 'read -P 0x11 128k 1920k'"), "");
        EXPECT_EQ(Io(kSource, "-r -c 'read -P 0x22 0 1M' -c 'read -P 0x11 1M 1M'"), "");
    }

    TargetdProcess process;
    std::unique_ptr<CRemoteCallClient> client;
};

TEST_P(SnapshotLinkLayers, EachLinkKeepsItsOwnWritesAcrossARestartARenameAndADelete)
{
    MHANDLE handle = 0;
    ASSERT_NO_FATAL_FAILURE(AddSource(&handle));
    ASSERT_EQ(Io(kSource, "-c 'write -P 0x11 0 2M'"), "");
    char name[] = "taken";
    ASSERT_EQ(I(client->CreateSnapshot(handle, 0, name, nullptr, TRUE)), 0) << process.Log();
    ASSERT_EQ(Io(kSource, "-c 'write -P 0x22 0 1M'"), "");

    AddLink(kFirst);
    AddLink(kSecond);
    // The same blocks through both links at once: each its own data.
    ASSERT_EQ(Io(kFirst, "-c 'write -P 0xa1 0 128k'"), "");
    ASSERT_EQ(Io(kSecond, "-c 'write -P 0xb2 0 128k'"), "");
    ExpectEachLinkReadsItsOwn("before the restart");
    EXPECT_EQ(LinkLayers(process.dir.path()).size(), 2u);

    process.Kill();
    Start();
    ExpectEachLinkReadsItsOwn("after a restart");

    // A renamed link keeps its writes: they are named by its stored ID.
    _ISCSI_TARGET renamed{};
    const MHANDLE second = Handle(kSecond);
    ASSERT_EQ(I(client->GetTargetConfig(second, &renamed)), 0);
    snprintf(renamed.TargetName, sizeof renamed.TargetName, "%s", kRenamed);
    ASSERT_EQ(I(client->SetTargetConfig(second, &renamed)), 0) << process.Log();
    EXPECT_EQ(Io(kRenamed, "-r -c 'read -P 0xb2 0 128k' -c 'read -P 0x11 128k 1920k'"), "");

    const MHANDLE first = Handle(kFirst);
    ASSERT_NE(first, 0u);
    ASSERT_EQ(I(client->DeleteTarget(first)), 0) << process.Log();
    EXPECT_EQ(LinkLayers(process.dir.path()).size(), 1u) << "the deleted link's writes go with it";
    EXPECT_EQ(Io(kRenamed, "-r -c 'read -P 0xb2 0 128k' -c 'read -P 0x11 128k 1920k'"), "");
    // A new link over the snapshot starts from the snapshot as taken.
    AddLink(kFirst);
    EXPECT_EQ(Io(kFirst, "-r -c 'read -P 0x11 0 2M'"), "");

    MHANDLE snapshot = 0;
    handle = Handle(kSource);
    ASSERT_EQ(I(client->GetSnapshotByName(handle, kSnapshot, &snapshot)), 0);
    ASSERT_EQ(I(client->DeleteSnapshot(handle, snapshot)), 0) << process.Log();
    EXPECT_TRUE(LinkLayers(process.dir.path()).empty()) << "every link's writes go with the snapshot";
    EXPECT_EQ(Handle(kRenamed), 0u) << "the links go with their snapshot";
}

// Deleting a source takes its links along, each link's writes too, and
// logs no failure; what stays is the image and its snapshots' files, which
// the console's confirmation names ("<image>.tree" and "<image>.snap<N>.cdp",
// or for VHD "<stem>.xml", "<stem><NNN>.rhd" and a parent's "<stem><NNN>.xml").
TEST_P(SnapshotLinkLayers, DeletingTheSourceLeavesOnlyItsImageAndSnapshotFiles)
{
    MHANDLE handle = 0;
    ASSERT_NO_FATAL_FAILURE(AddSource(&handle));
    ASSERT_EQ(Io(kSource, "-c 'write -P 0x11 0 2M'"), "");
    char name[] = "taken";
    ASSERT_EQ(I(client->CreateSnapshot(handle, 0, name, nullptr, TRUE)), 0) << process.Log();
    AddLink(kFirst);
    AddLink(kSecond);  // nothing is written through this one
    ASSERT_EQ(Io(kFirst, "-c 'write -P 0xa1 0 128k'"), "");
    ASSERT_EQ(LinkLayers(process.dir.path()).size(), 1u);

    ASSERT_EQ(I(client->DeleteTarget(handle)), 0) << process.Log();
    EXPECT_EQ(Handle(kFirst), 0u);
    EXPECT_EQ(Handle(kSecond), 0u);
    EXPECT_TRUE(LinkLayers(process.dir.path()).empty()) << "a link's writes go with it";
    EXPECT_EQ(process.Log().find("could not be removed"), std::string::npos) << process.Log();

    const Medium& medium = GetParam();
    const std::string file = medium.file;
    const std::string stem = file.substr(0, file.rfind('.'));
    const std::vector<std::string> named =
        medium.media == ISCSI_TARGET_MEDIA_TYPE_VHD
            ? std::vector<std::string>{file, stem + ".xml", stem + "000.rhd"}  // a leaf keeps no record
            : std::vector<std::string>{file, file + ".snap1.cdp", file + ".tree"};
    std::vector<std::string> left;
    DIR* listing = ::opendir(process.dir.path().c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = ::readdir(listing))
        if (std::string(entry->d_name).rfind(stem, 0) == 0) left.push_back(entry->d_name);
    ::closedir(listing);
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = named;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Snapshot names and descriptions given over RemoteCall come back byte for
// byte, also after the service is killed and started again: line breaks,
// control bytes and UTF-8 text alike.
TEST_P(SnapshotLinkLayers, NamesAndDescriptionsComeBackExactlyAfterARestart)
{
    MHANDLE handle = 0;
    ASSERT_NO_FATAL_FAILURE(AddSource(&handle));
    const std::vector<std::pair<std::string, std::string>> taken = {
        {"2026-12-15\r\n12:49:40", "line\r\nbreaks\rand\nmore"},
        {"ctl\x03\x01", "bell\x07 escape\x1b"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\xf0\x9f\x93\xb8 na\xc3\xafve"},
        {"&#x03;<b>", "\"quoted\" & 'single'"},
    };
    for (const auto& [name, description] : taken)
        ASSERT_EQ(I(client->CreateSnapshot(handle, 0, const_cast<char*>(name.c_str()),
                                           const_cast<char*>(description.c_str()), TRUE)),
                  0)
            << process.Log();
    const auto listed = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        const MHANDLE target = Handle(kSource);
        for (MHANDLE node = 0; found.size() < 16;) {
            std::vector<_SNAPSHOT_INFO> list(8);
            DWORD bytes = static_cast<DWORD>(list.size() * sizeof(_SNAPSHOT_INFO));
            if (client->GetSnapshots(target, node, list.data(), &bytes) != 0 || bytes == 0) break;
            found.emplace_back(list[0].Name, list[0].Desp);
            node = list[0].Handle;
        }
        return found;
    };
    EXPECT_EQ(listed(), taken);
    process.Kill();
    Start();
    EXPECT_EQ(listed(), taken) << "after a restart";
}

INSTANTIATE_TEST_SUITE_P(Media, SnapshotLinkLayers,
                         ::testing::Values(Medium{"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, "source.vhd"},
                                           Medium{"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, "source.vhdx"},
                                           Medium{"Layered", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, "source.img"}),
                         [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
