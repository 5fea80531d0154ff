// Two targetd with stores of their own and the files one of them writes
// beside what it serves: a snapshot layer it made while serving, a mirror's
// partner file, an asynchronous replication's journal in its work folder.
// The other server is refused each of them in words (-174, the log naming
// the file), and the first one's data stays as it wrote it.
#include "common/result_codes.h"
#include "replication_services.h"
#include "support/cdb.h"
#include "support/raw_initiator.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;
using test_support::Cdb10Bytes;
using test_support::RawInitiator;

constexpr long long kBytes = 16ll << 20;
constexpr uint32_t kChunk = 64 * 1024;
constexpr const char* kFirstName = "iqn.2026-01.test.held:first";
constexpr const char* kSecondName = "iqn.2026-01.test.held:second";

class TwoServersHeldFiles : public testing::Test {
protected:
    void SetUp() override
    {
        for (Service* s : {&first, &second}) s->process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(first.Start());
        ASSERT_NO_FATAL_FAILURE(second.Start());
    }

    // The second server's add of the file as a disk (as it is, or a new
    // image over it): refused -174 with the file named, the file where it was.
    void ExpectSecondRefused(const std::string& file, const std::string& what)
    {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0) << what;
        _ISCSI_TARGET asIs = targetd_test::ImageTargetRecord(kSecondName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, file, 0);
        _ISCSI_TARGET anew = targetd_test::NewImageTargetRecord(kSecondName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, file,
                                                                kBytes);
        for (_ISCSI_TARGET* record : {&asIs, &anew}) {
            MHANDLE handle = 0;
            EXPECT_EQ(I(second.client.AddTarget(&handle, record)), RC_FILE_OF_ANOTHER_TARGET)
                << what << (record == &anew ? " (a new image over it)" : "") << "\n" << second.process.Log();
        }
        EXPECT_NE(second.process.Log().find(file), std::string::npos) << "the log names " << file;
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0) << what << ": the file stays where it is";
        EXPECT_EQ(after.st_ino, before.st_ino) << what;
    }

    // Chunk i of the first server's disk written with its number.
    void WriteFirst(const char* name, int chunks)
    {
        RawInitiator session(first.process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", name)) << first.process.Log();
        for (int i = 0; i < chunks; ++i)
            ASSERT_EQ(session.Command(Cdb10Bytes(0x2A, i * kChunk, kChunk), kChunk, true,
                                      std::string(kChunk, char(0x40 + i))).status, 0) << i;
    }

    void ExpectFirstReads(const char* name, int chunks)
    {
        RawInitiator session(first.process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", name)) << first.process.Log();
        for (int i = 0; i < chunks; ++i) {
            const test_support::ScsiAnswer read = session.Command(Cdb10Bytes(0x28, i * kChunk, kChunk), kChunk, false);
            EXPECT_EQ(read.status, 0) << i;
            EXPECT_TRUE(read.data == std::string(kChunk, char(0x40 + i))) << "chunk " << i << " lost";
        }
    }

    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(first.process.dir.path()))
            names.insert(entry.path().string());
        return names;
    }

    Service first, second;
};

// The target over a layered file: named by the file's extension.
std::string LayersTarget(const char* file)
{
    return std::string("iqn.2026-01.test.held:layers-") + (strchr(file, '.') + 1);
}

// A snapshot taken while served (made current) writes a new layer file; the
// second server is refused it like the image itself, on each layered medium.
TEST_F(TwoServersHeldFiles, ASnapshotLayerMadeWhileServedIsRefusedToTheOtherServer)
{
    struct Medium {
        const char* name;
        ULONG media;
        const char* file;
        const char* layer;  // how the layer's name ends
    };
    const Medium media[] = {
        {"image", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, "layered.img", ".cdp"},
        {"VHD", ISCSI_TARGET_MEDIA_TYPE_VHD, "layered.vhd", ".rhd"},
        {"VHDX", ISCSI_TARGET_MEDIA_TYPE_VHDX, "layered.vhdx", ".cdp"},
    };
    for (const Medium& m : media) {
        SCOPED_TRACE(m.name);
        const std::string name = LayersTarget(m.file);
        _ISCSI_TARGET record = targetd_test::NewImageTargetRecord(name, m.media, first.process.dir.file(m.file), kBytes);
        MHANDLE target = 0;
        ASSERT_EQ(I(first.client.AddTarget(&target, &record)), 0) << first.process.Log();
        const std::set<std::string> before = Files();
        char snapshot[] = "made-while-served";
        ASSERT_EQ(I(first.client.CreateSnapshot(target, 0, snapshot, nullptr, TRUE)), 0) << first.process.Log();
        ASSERT_NO_FATAL_FAILURE(WriteFirst(name.c_str(), 8));
        std::vector<std::string> layers;
        for (const std::string& file : Files())
            if (!before.count(file) && file.size() > strlen(m.layer) &&
                file.compare(file.size() - strlen(m.layer), std::string::npos, m.layer) == 0)
                layers.push_back(file);
        ASSERT_FALSE(layers.empty()) << "no new layer beside " << m.file;
        for (const std::string& layer : layers) ExpectSecondRefused(layer, std::string("the layer ") + layer);
        ASSERT_NO_FATAL_FAILURE(ExpectFirstReads(name.c_str(), 8));
    }
    // Started again, the first serves them all with its writes.
    first.process.Kill();
    first.process.Start();
    ASSERT_TRUE(first.process.WaitListening()) << first.process.Log();
    for (const Medium& m : media) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(ExpectFirstReads(LayersTarget(m.file).c_str(), 8));
    }
}

// A mirror's partner file is the mirror's: the other server may neither add
// it nor make a new image over it, and a mirror into a file the other
// server serves is refused before a byte is copied.
TEST_F(TwoServersHeldFiles, AMirrorsPartnerFileAndAFileServedElsewhereAreEachOnesOwn)
{
    MHANDLE target = 0;
    _ISCSI_TARGET source = targetd_test::FileTargetRecord(kFirstName, first.process.dir.file("source.img"), kBytes);
    ASSERT_EQ(I(first.client.AddTarget(&target, &source)), 0) << first.process.Log();
    const std::string partnerFile = first.process.dir.file("replica.img");
    _ISCSI_APPLICATION mirror{};
    mirror.ID = kRpcNoId;
    mirror.Type = ISCSI_APPLICATION_TYPE_MIRROR;
    snprintf(mirror.Params.MirrorDrive.FileMirror.FileName, sizeof mirror.Params.MirrorDrive.FileMirror.FileName, "%s",
             partnerFile.c_str());
    MHANDLE app = 0;
    ASSERT_EQ(I(first.client.CreateApplication(&app, kFirstName, &mirror)), 0) << first.process.Log();
    ASSERT_NO_FATAL_FAILURE(WriteFirst(kFirstName, 8));
    ExpectSecondRefused(partnerFile, "the mirror's partner file");

    // The other way round: the second serves a file, the first mirrors into it.
    const std::string servedThere = second.process.dir.file("theirs.img");
    _ISCSI_TARGET theirs = targetd_test::FileTargetRecord(kSecondName, servedThere, kBytes);
    MHANDLE theirTarget = 0;
    ASSERT_EQ(I(second.client.AddTarget(&theirTarget, &theirs)), 0) << second.process.Log();
    {
        RawInitiator session(second.process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", kSecondName));
        ASSERT_EQ(session.Command(Cdb10Bytes(0x2A, 0, kChunk), kChunk, true, std::string(kChunk, 'T')).status, 0);
    }
    const std::string other = "iqn.2026-01.test.held:other";
    MHANDLE otherTarget = 0;
    _ISCSI_TARGET otherRecord = targetd_test::FileTargetRecord(other, first.process.dir.file("other.img"), kBytes);
    ASSERT_EQ(I(first.client.AddTarget(&otherTarget, &otherRecord)), 0);
    snprintf(mirror.Params.MirrorDrive.FileMirror.FileName, sizeof mirror.Params.MirrorDrive.FileMirror.FileName, "%s",
             servedThere.c_str());
    MHANDLE refused = 0;
    EXPECT_EQ(I(first.client.CreateApplication(&refused, other.c_str(), &mirror)), RC_FILE_OF_ANOTHER_TARGET)
        << first.process.Log();
    EXPECT_NE(first.process.Log().find(servedThere), std::string::npos) << "the log names the file";
    RawInitiator session(second.process.iscsiPort);
    ASSERT_TRUE(session.connected());
    ASSERT_TRUE(session.Login("Normal", kSecondName));
    const test_support::ScsiAnswer read = session.Command(Cdb10Bytes(0x28, 0, kChunk), kChunk, false);
    EXPECT_TRUE(read.data == std::string(kChunk, 'T')) << "the served file's acknowledged write was overwritten";
}

// Two servers' asynchronous replications given one work folder: the journal
// there is the first one's; the second application is refused, naming it.
TEST_F(TwoServersHeldFiles, TwoServersAsynchronousReplicationsInOneWorkFolderAreRefusedTheSecond)
{
    const std::string work = first.process.dir.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
    auto async = [&](const std::string& partnerFile) {
        _ISCSI_APPLICATION app{};
        app.ID = kRpcNoId;
        app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
        snprintf(app.Params.MirrorDrive.FileMirror.FileName, sizeof app.Params.MirrorDrive.FileMirror.FileName, "%s",
                 partnerFile.c_str());
        snprintf(app.Params.MirrorDrive.WorkPath, sizeof app.Params.MirrorDrive.WorkPath, "%s", work.c_str());
        return app;
    };
    MHANDLE mine = 0, theirs = 0;
    _ISCSI_TARGET a = targetd_test::FileTargetRecord(kFirstName, first.process.dir.file("a.img"), kBytes);
    _ISCSI_TARGET b = targetd_test::FileTargetRecord(kSecondName, second.process.dir.file("b.img"), kBytes);
    ASSERT_EQ(I(first.client.AddTarget(&mine, &a)), 0);
    ASSERT_EQ(I(second.client.AddTarget(&theirs, &b)), 0);
    _ISCSI_APPLICATION firstApp = async(first.process.dir.file("a-copy.img"));
    MHANDLE app = 0;
    ASSERT_EQ(I(first.client.CreateApplication(&app, kFirstName, &firstApp)), 0) << first.process.Log();
    _ISCSI_APPLICATION stored{};
    ASSERT_EQ(I(first.client.GetApplicationConfig(mine, app, &stored)), 0);
    const std::string journal = work + "/deferred-" + std::to_string(stored.ID) + ".journal";
    ASSERT_TRUE(targetd_test::FileExists(journal)) << journal;

    _ISCSI_APPLICATION secondApp = async(second.process.dir.file("b-copy.img"));
    MHANDLE refused = 0;
    EXPECT_EQ(I(second.client.CreateApplication(&refused, kSecondName, &secondApp)), RC_FILE_OF_ANOTHER_TARGET)
        << second.process.Log();
    EXPECT_NE(second.process.Log().find(work + "/deferred-"), std::string::npos)
        << "the log names the journal\n" << second.process.Log();

    // The first application's writes all reach its copy.
    ASSERT_NO_FATAL_FAILURE(WriteFirst(kFirstName, 16));
    ASSERT_TRUE(replication_test::WaitLevel(first, mine, app, 60000)) << first.process.Log();
    ASSERT_NO_FATAL_FAILURE(ExpectFirstReads(kFirstName, 16));
    const int copy = ::open(first.process.dir.file("a-copy.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copy, 0);
    std::string got(kChunk, '\0');
    int same = 0;
    for (int i = 0; i < 16; ++i)
        same += ::pread(copy, got.data(), kChunk, i * kChunk) == kChunk && got == std::string(kChunk, char(0x40 + i));
    ::close(copy);
    EXPECT_EQ(same, 16) << "acknowledged writes missing from the replica";
}

// A server that starts with a stored target whose file the other server
// holds does not serve it, and a snapshot asked of it says why (-174), not
// that the medium keeps no snapshots.
TEST_F(TwoServersHeldFiles, ASnapshotOfATargetWhoseFileIsHeldElsewhereSaysSo)
{
    const std::string file = second.process.dir.file("shared.vhd");
    _ISCSI_TARGET record = targetd_test::NewImageTargetRecord(kSecondName, ISCSI_TARGET_MEDIA_TYPE_VHD, file, kBytes);
    MHANDLE stored = 0;
    ASSERT_EQ(I(second.client.AddTarget(&stored, &record)), 0) << second.process.Log();
    second.process.Kill();
    _ISCSI_TARGET taken = targetd_test::ImageTargetRecord(kFirstName, ISCSI_TARGET_MEDIA_TYPE_VHD, file, kBytes);
    MHANDLE target = 0;
    ASSERT_EQ(I(first.client.AddTarget(&target, &taken)), 0) << first.process.Log();
    ASSERT_NO_FATAL_FAILURE(second.Start());
    MHANDLE listed = 0;
    ASSERT_EQ(I(second.client.FindNextTarget(0, &listed)), 0) << second.process.Log();
    char snapshot[] = "asked-of-a-held-file";
    EXPECT_EQ(I(second.client.CreateSnapshot(listed, 0, snapshot, nullptr, TRUE)), RC_FILE_OF_ANOTHER_TARGET)
        << second.process.Log();
    EXPECT_NE(second.process.Log().find(file), std::string::npos) << "the log names the file";
}

}  // namespace
