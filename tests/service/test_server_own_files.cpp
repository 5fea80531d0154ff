// Targets and replications over the service's own files, against one
// targetd run as scripts/run runs it: its programs, libraries, store, log
// and output in one folder that is also the allowed folder. A target or a
// partner file that leads to one of them (by name, through a folder link,
// through "..", relative to the data folder, or into a live replication's
// work folder) is refused with its own code and a log line saying what the
// file is, and the file is left as it was; an ordinary image beside them
// is still served, and a target stored over one of them still loads.
#include "common/result_codes.h"
#include "configdb/targets_table.h"
#include "replication_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;

constexpr long long kDiskBytes = 1024 * 1024;
constexpr const char* kTargetName = "iqn.2026-01.test.ownfiles:disk";

// The file's bytes and its time of change, to tell that nothing touched it.
struct FileState {
    std::string bytes;
    long long changed = 0;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {targetd_test::ReadText(path), info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec};
}

// targetd in its folder with that folder allowed (or no folder setting),
// images/ beside its files, images/data a link back to the folder and
// images/store.img a link to the store.
class ServerOwnFiles : public testing::Test {
protected:
    void StartService(bool confined)
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_EQ(::mkdir(At("images").c_str(), 0700), 0);
        ASSERT_EQ(::symlink(service.process.dir.path().c_str(), At("images/data").c_str()), 0);
        ASSERT_EQ(::symlink(At("Users.db").c_str(), At("images/store.img").c_str()), 0);
        if (confined) {
            ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", service.process.dir.path().c_str(), 1), 0);
        }
        service.Start();
        ::unsetenv("QUARVELL_ALLOWED_PATHS");
    }

    std::string At(const std::string& relative) const { return service.process.dir.file(relative); }

    // An add of a disk target on the path as given: its result.
    int AddDisk(const std::string& path, bool createNew, MHANDLE* handle)
    {
        _ISCSI_TARGET record =
            targetd_test::ImageTargetRecord(kTargetName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, path, kDiskBytes);
        record.Params.ImageFile.CreateNew = createNew ? 1 : 0;
        *handle = 0;
        return I(service.client.AddTarget(handle, &record));
    }

    // A new application of that kind copying to the file.
    static _ISCSI_APPLICATION CopyToFile(ULONG type, const std::string& file)
    {
        _ISCSI_APPLICATION record{};
        record.ID = kRpcNoId;
        record.Type = type;
        snprintf(record.Params.MirrorDrive.FileMirror.FileName, sizeof record.Params.MirrorDrive.FileMirror.FileName,
                 "%s", file.c_str());
        return record;
    }

    bool AnyTarget()
    {
        MHANDLE next = 0;
        return service.client.FindNextTarget(0, &next) == 0 && next != 0;
    }

    bool Logged(const std::string& words) { return service.process.Log().find(words) != std::string::npos; }

    Service service;
};

// ---- targets over the service's files ----

struct OwnFileCase {
    const char* name;
    const char* path;   // as the client sends it; below the service's folder unless it starts with '/'
    const char* file;   // the service's file it leads to, below its folder
    const char* words;  // what the log says the file is
    bool confined;      // the service started with its folder allowed
    bool createNew;     // the add makes a new image there
    bool unwritten;     // the service never writes it (a program, a library)
};

void PrintTo(const OwnFileCase& c, std::ostream* out) { *out << c.name; }

class TargetOverOwnFile : public ServerOwnFiles, public testing::WithParamInterface<OwnFileCase> {};

TEST_P(TargetOverOwnFile, IsRefusedInWordsAndTheFileIsLeftAlone)
{
    const OwnFileCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartService(c.confined));
    const std::string file = At(c.file);
    const bool existed = targetd_test::FileExists(file);
    const FileState before = existed ? StateOf(file) : FileState{};
    const std::string path = c.path[0] == '/' ? c.path : c.path[0] == '@' ? c.path + 1 : At(c.path);
    MHANDLE handle = 0;
    EXPECT_EQ(AddDisk(path, c.createNew, &handle), RC_SERVER_OWN_FILE) << service.process.Log();
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(Logged(std::string(" is ") + c.words)) << service.process.Log();
    // A file the service does not write itself is as it was; none is made.
    if (!existed) {
        EXPECT_FALSE(targetd_test::FileExists(file)) << file << " was made";
    } else if (c.unwritten) {
        EXPECT_TRUE(StateOf(file) == before) << file << " was changed";
    }
    EXPECT_FALSE(AnyTarget()) << "a target was listed";
}

// A path starting with '@' is sent as it stands (relative).
INSTANTIATE_TEST_SUITE_P(
    Files, TargetOverOwnFile,
    testing::Values(
        OwnFileCase{"Store", "Users.db", "Users.db", "the store of the storage server", true, false, false},
        OwnFileCase{"StoreRelativeToTheDataFolder", "@Users.db", "Users.db", "the store of the storage server", true,
                    false, false},
        OwnFileCase{"StoreThroughALink", "images/store.img", "Users.db", "the store of the storage server", true,
                    false, false},
        OwnFileCase{"StoreThroughAFolderLink", "images/data/Users.db", "Users.db", "the store of the storage server",
                    true, false, false},
        OwnFileCase{"StoreThroughDotDotUnconfined", "images/../Users.db", "Users.db",
                    "the store of the storage server", false, false, false},
        OwnFileCase{"NewImageOverTheStoreUnconfined", "Users.db", "Users.db", "the store of the storage server",
                    false, true, false},
        OwnFileCase{"StoreSideFileNotYetMade", "Users.db-wal", "Users.db-wal",
                    "a file the store writes beside itself", true, true, false},
        OwnFileCase{"Log", "Quarvell.log", "Quarvell.log", "the storage server's log", true, false, false},
        OwnFileCase{"LogOlderFile", "Quarvell2.log", "Quarvell2.log", "the older file of the storage server's log",
                    true, true, false},
        OwnFileCase{"Program", "targetd", "targetd", "a program or library of the storage server", true, false, true},
        OwnFileCase{"Library", "images/data/libconfigdb.so", "libconfigdb.so",
                    "a program or library of the storage server", true, false, true},
        OwnFileCase{"Output", "targetd.out", "targetd.out", "an output file of the storage server's programs", true,
                    false, false},
        OwnFileCase{"ConsoleSettings", "depotline.conf", "depotline.conf", "the console's configuration file", true,
                    true, false},
        OwnFileCase{"SourceIdentity", "SourceIdentity", "SourceIdentity", "the storage server's identity as a source",
                    true, true, false}),
    [](const testing::TestParamInfo<OwnFileCase>& info) { return info.param.name; });

TEST_F(ServerOwnFiles, AnOrdinaryImageBesideThemIsServedAndCannotBeMovedOntoTheStore)
{
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    MHANDLE handle = 0;
    ASSERT_EQ(AddDisk(At("images/disk1.img"), true, &handle), 0) << service.process.Log();
    ASSERT_NE(handle, 0u);

    _ISCSI_TARGET record{};
    ASSERT_EQ(I(service.client.GetTargetConfig(handle, &record)), 0);
    snprintf(record.FileName, sizeof record.FileName, "%s", At("images/data/Users.db").c_str());
    EXPECT_EQ(I(service.client.SetTargetConfig(handle, &record)), RC_SERVER_OWN_FILE) << service.process.Log();
    _ISCSI_TARGET after{};
    ASSERT_EQ(I(service.client.GetTargetConfig(handle, &after)), 0);
    EXPECT_STREQ(after.FileName, At("images/disk1.img").c_str());
    EXPECT_TRUE(Logged(" is the store of the storage server")) << service.process.Log();
    // Another change of the target (its file kept) is still taken.
    after.bMultipleInitiator = 0;
    EXPECT_EQ(I(service.client.SetTargetConfig(handle, &after)), 0) << service.process.Log();
}

// ---- replications ----

// A file mirror's partner file is written as the target is: it may not be
// the store either.
TEST_F(ServerOwnFiles, AMirrorToTheStoreIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    MHANDLE target = 0;
    ASSERT_EQ(AddDisk(At("images/disk1.img"), true, &target), 0) << service.process.Log();
    _ISCSI_APPLICATION mirror = CopyToFile(ISCSI_APPLICATION_TYPE_MIRROR, At("Users.db"));
    _ISCSI_APPLICATION checked = mirror;
    EXPECT_EQ(I(service.client.CheckApplicationCreate(kTargetName, &checked)), RC_SERVER_OWN_FILE);
    MHANDLE app = 0;
    EXPECT_EQ(I(service.client.CreateApplication(&app, kTargetName, &mirror)), RC_SERVER_OWN_FILE)
        << service.process.Log();
    EXPECT_TRUE(service.Applications(target).empty());
    EXPECT_TRUE(Logged("application partner file refused")) << service.process.Log();
}

// A live asynchronous replication keeps its journal in its work folder:
// a second target over that journal is refused, and so is one on any
// other file there.
TEST_F(ServerOwnFiles, ATargetOverALiveReplicationsJournalIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    MHANDLE target = 0;
    ASSERT_EQ(AddDisk(At("images/disk1.img"), true, &target), 0) << service.process.Log();
    _ISCSI_APPLICATION async = CopyToFile(ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION, At("images/copy.img"));
    MHANDLE app = 0;
    ASSERT_EQ(I(service.client.CreateApplication(&app, kTargetName, &async)), 0) << service.process.Log();
    _ISCSI_APPLICATION stored{};
    ASSERT_EQ(I(service.client.GetApplicationConfig(target, app, &stored)), 0);
    const std::string work = stored.Params.MirrorDrive.WorkPath;
    ASSERT_FALSE(work.empty());
    const std::string journal = work + "/deferred-" + std::to_string(stored.ID) + ".journal";
    ASSERT_TRUE(targetd_test::FileExists(journal)) << journal;
    const FileState before = StateOf(journal);

    _ISCSI_TARGET record = targetd_test::ImageTargetRecord("iqn.2026-01.test.ownfiles:journal",
                                                           ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, journal, kDiskBytes);
    MHANDLE second = 0;
    EXPECT_EQ(I(service.client.AddTarget(&second, &record)), RC_SERVER_OWN_FILE) << service.process.Log();
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(Logged(" is a replication application's work file")) << service.process.Log();
    EXPECT_TRUE(StateOf(journal) == before);
    // A new image in that folder is refused as well.
    record = targetd_test::NewImageTargetRecord("iqn.2026-01.test.ownfiles:beside", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE,
                                                work + "/beside.img", kDiskBytes);
    EXPECT_EQ(I(service.client.AddTarget(&second, &record)), RC_SERVER_OWN_FILE) << service.process.Log();
    EXPECT_FALSE(targetd_test::FileExists(work + "/beside.img"));
    // The application itself can still be changed with its work folder kept.
    EXPECT_EQ(I(service.client.SetApplicationConfig(target, app, &stored)), 0) << service.process.Log();
}

// ---- stored before ----

// A target stored over the store (by an earlier version) still loads, and
// the log says what its file is.
TEST_F(ServerOwnFiles, ATargetStoredOverTheStoreStillLoadsWithAWarning)
{
    service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    initialize_users();
    StoreClose();
    SetStoreFolder(service.process.dir.path().c_str());
    _ISCSI_TARGET record = targetd_test::ImageTargetRecord(kTargetName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE,
                                                           At("Users.db"), 0);
    record.ID = 0xFFFFFFFFu;
    record.bEnable = 0;
    ASSERT_EQ(addedittarget(&record), 0);
    StoreClose();
    SetStoreFolder(nullptr);
    ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", service.process.dir.path().c_str(), 1), 0);
    service.Start();
    ::unsetenv("QUARVELL_ALLOWED_PATHS");
    MHANDLE listed = 0;
    ASSERT_EQ(I(service.client.FindNextTarget(0, &listed)), 0);
    _ISCSI_TARGET loaded{};
    ASSERT_EQ(I(service.client.GetTargetConfig(listed, &loaded)), 0);
    EXPECT_STREQ(loaded.TargetName, kTargetName);
    EXPECT_TRUE(Logged("is stored over " + At("Users.db") + ", which is the store of the storage server"))
        << service.process.Log();
}

}  // namespace
