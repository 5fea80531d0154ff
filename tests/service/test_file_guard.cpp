// The one guard over files, against one targetd run as scripts/run runs it
// (programs, libraries, store, log and pages in one folder that is also
// the allowed folder): the file commands (delete, move, log export, new
// folder) refuse the service's own files and the files its targets and
// replications use, whatever the spelling of the path, and leave every one
// byte for byte as it was; targetd then starts again whole. A refused add
// of a new image leaves the file, device node or FIFO it named as it was,
// and a disk is never served from a character device or a FIFO.
#include "common/result_codes.h"
#include "configdb/pagecipher.h"
#include "replication_services.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;

constexpr long long kDiskBytes = 1024 * 1024;
constexpr const char* kServedName = "iqn.2026-01.test.fileguard:served";
constexpr const char* kCopiedName = "iqn.2026-01.test.fileguard:copied";
// A size no ext4 file (16 TiB at most) nor VHD or VHDX image can be given.
constexpr long long kSizeNoFileSystemGives = 1ll << 50;

std::vector<WCHAR> Wide(const std::string& text)
{
    std::vector<WCHAR> wide(text.begin(), text.end());
    wide.push_back(0);
    return wide;
}

// What a file is on disk: its kind, inode, device number and bytes.
struct FileState {
    bool exists = false;
    mode_t kind = 0;
    ino_t inode = 0;
    dev_t rdev = 0;
    std::string bytes;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path)
{
    FileState state;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return state;
    state = {true, info.st_mode & S_IFMT, info.st_ino, info.st_rdev, {}};
    if (S_ISREG(info.st_mode)) state.bytes = targetd_test::ReadText(path);
    return state;
}

// targetd in its folder with that folder allowed, a page script under
// html/ beside it, and links/ for the other spellings of a path.
class FileGuard : public testing::Test {
protected:
    void StartService()
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_EQ(::mkdir(At("html").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(At("html/js").c_str(), 0700), 0);
        WriteFile(At("html/js/console.js"), "document.title = 'console';\n");
        ASSERT_EQ(::mkdir(At("links").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(At("images").c_str(), 0700), 0);
        ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", service.process.dir.path().c_str(), 1), 0);
        service.Start();
        ::unsetenv("QUARVELL_ALLOWED_PATHS");
    }

    static void WriteFile(const std::string& path, const std::string& bytes)
    {
        FILE* file = std::fopen(path.c_str(), "we");
        ASSERT_NE(file, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

public:
    std::string At(const std::string& relative) const { return service.process.dir.file(relative); }

protected:
    // A character device as /dev/null is, and a FIFO.
    static void MakeNodeAndFifo(const std::string& node, const std::string& fifo)
    {
        // Tests run as root in CI: without it the fault cannot be set up.
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0)
            << "mknod of a character device failed (" << strerror(errno) << "): this test needs root (CAP_MKNOD)";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    }

    MHANDLE AddTarget(_ISCSI_TARGET record)
    {
        MHANDLE handle = 0;
        EXPECT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
        return handle;
    }

    Service service;
};

// ---- the file commands over own and used files ----

struct Protected {
    const char* name;
    std::string path;  // below the service's folder
    int refusal;
};

// How a path to the file is spelt: as given, or through a link made for it.
struct Spelling {
    const char* name;
    std::function<std::string(FileGuard&, const Protected&)> path;
};

struct Command {
    const char* name;
    std::function<int(Service&, const std::string& path, const std::string& scratch)> run;
};

TEST_F(FileGuard, FileCommandsRefuseOwnAndUsedFilesByEverySpellingAndLeaveThemWhole)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    // The mail settings are written by the service itself.
    ASSERT_NO_FATAL_FAILURE(service.MailTo(FreeLoopbackPort()));
    ASSERT_TRUE(targetd_test::FileExists(At("Smtp.xml")));
    // A served VHD with a snapshot layer, and a disk whose asynchronous
    // replication keeps a journal in its work folder.
    const MHANDLE vhd = service.AddVhdTarget(kServedName, kDiskBytes);
    ASSERT_NE(vhd, 0u);
    char snapshotName[] = "first";
    ASSERT_EQ(I(service.client.CreateSnapshot(vhd, 0, snapshotName, nullptr, TRUE)), 0) << service.process.Log();
    std::string layer;
    for (const auto& entry : std::filesystem::directory_iterator(service.process.dir.path()))
        if (entry.path().extension() == ".rhd") layer = entry.path().filename();
    ASSERT_FALSE(layer.empty()) << "no snapshot layer beside partner.vhd";
    const MHANDLE disk = AddTarget(targetd_test::NewImageTargetRecord(kCopiedName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE,
                                                                      At("images/disk.img"), kDiskBytes));
    _ISCSI_APPLICATION async{};
    async.ID = kRpcNoId;
    async.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    snprintf(async.Params.MirrorDrive.FileMirror.FileName, sizeof async.Params.MirrorDrive.FileMirror.FileName, "%s",
             At("images/copy.img").c_str());
    MHANDLE app = 0;
    ASSERT_EQ(I(service.client.CreateApplication(&app, kCopiedName, &async)), 0) << service.process.Log();
    _ISCSI_APPLICATION stored{};
    ASSERT_EQ(I(service.client.GetApplicationConfig(disk, app, &stored)), 0);
    const std::string work = stored.Params.MirrorDrive.WorkPath;
    const std::string journal = work.substr(service.process.dir.path().size() + 1) + "/deferred-" +
                                std::to_string(stored.ID) + ".journal";
    ASSERT_TRUE(targetd_test::FileExists(At(journal))) << journal;

    const std::vector<Protected> files = {
        {"Store", "Users.db", RC_SERVER_OWN_FILE},
        {"Library", "libconfigdb.so", RC_SERVER_OWN_FILE},
        {"MailSettings", "Smtp.xml", RC_SERVER_OWN_FILE},
        {"PageScript", "html/js/console.js", RC_SERVER_OWN_FILE},
        {"ServedImage", "partner.vhd", RC_FILE_SERVED},
        {"SnapshotLayer", layer, RC_FILE_SERVED},
        {"AsyncJournal", journal, RC_SERVER_OWN_FILE},
    };
    const std::vector<Spelling> spellings = {
        {"Absolute", [](FileGuard& t, const Protected& f) { return t.At(f.path); }},
        // The service's working folder is its own folder.
        {"Relative", [](FileGuard&, const Protected& f) { return f.path; }},
        {"DotDot", [](FileGuard& t, const Protected& f) { return t.At("links/../" + f.path); }},
        {"Symlink",
         [](FileGuard& t, const Protected& f) {
             const std::string link = t.At(std::string("links/sym-") + f.name);
             if (::symlink(t.At(f.path).c_str(), link.c_str()) != 0 && errno != EEXIST) ADD_FAILURE() << link;
             return link;
         }},
        {"HardLink",
         [](FileGuard& t, const Protected& f) {
             const std::string link = t.At(std::string("links/hard-") + f.name);
             if (::link(t.At(f.path).c_str(), link.c_str()) != 0 && errno != EEXIST) ADD_FAILURE() << link;
             return link;
         }},
    };
    const std::vector<Command> commands = {
        {"DeleteFile", [](Service& s, const std::string& path, const std::string&) {
             return I(s.client.DeleteFileI(Wide(path).data()));
         }},
        {"MoveFileAway", [](Service& s, const std::string& path, const std::string& scratch) {
             return I(s.client.MoveFileI(Wide(path).data(), Wide(scratch + ".moved").data()));
         }},
        {"MoveFileOnto", [](Service& s, const std::string& path, const std::string& scratch) {
             return I(s.client.MoveFileI(Wide(scratch).data(), Wide(path).data()));
         }},
        {"ExportLog", [](Service& s, const std::string& path, const std::string&) {
             return I(s.client.ExportLog(path.c_str()));
         }},
        {"CreateDirectory", [](Service& s, const std::string& path, const std::string&) {
             return I(s.client.CreateDirectoryI(Wide(path).data(), nullptr));
         }},
    };
    const std::string scratch = At("images/scratch.bin");
    WriteFile(scratch, "scratch");
    std::vector<FileState> before;
    for (const Protected& file : files) before.push_back(StateOf(At(file.path)));

    int cases = 0;
    for (const Command& command : commands)
        for (const Protected& file : files)
            for (const Spelling& spelling : spellings) {
                SCOPED_TRACE(std::string(command.name) + "/" + file.name + "/" + spelling.name);
                const std::string path = spelling.path(*this, file);
                EXPECT_EQ(command.run(service, path, scratch), file.refusal) << path << "\n"
                                                                              << service.process.Log();
                ++cases;
            }
    EXPECT_EQ(cases, 175);
    EXPECT_TRUE(targetd_test::FileExists(scratch)) << "the scratch file was moved";
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(StateOf(At(files[i].path)) == before[i]) << files[i].path << " changed";
    // The refusals say what the file is.
    const std::string log = service.process.Log();
    EXPECT_NE(log.find("is the store of the storage server"), std::string::npos);
    EXPECT_NE(log.find("is the storage server's mail settings"), std::string::npos);
    EXPECT_NE(log.find("is a page of the console"), std::string::npos);
    EXPECT_NE(log.find("that target " + std::string(kServedName) + " serves"), std::string::npos);
    // A folder that holds them is refused as a whole; an ordinary file
    // beside them is still the administrator's.
    EXPECT_EQ(I(service.client.MoveFileI(Wide(At("html")).data(), Wide(At("images/pages")).data())),
              RC_SERVER_OWN_FILE);
    EXPECT_EQ(I(service.client.DeleteFileI(Wide(scratch).data())), 0);
    EXPECT_EQ(I(service.client.ExportLog(At("images/exported.log").c_str())), 0);
    EXPECT_NE(targetd_test::ReadText(At("images/exported.log")).find("refused"), std::string::npos);

    // targetd starts again with its store, programs and images whole.
    service.process.Kill();
    ASSERT_NO_FATAL_FAILURE(service.Start());
    MHANDLE first = 0;
    ASSERT_EQ(I(service.client.FindNextTarget(0, &first)), 0);
    EXPECT_NE(first, 0u) << service.process.Log();
    _ISCSI_TARGET record{};
    ASSERT_EQ(I(service.client.GetTargetConfig(first, &record)), 0);
    DWORD properties = 0;
    MHANDLE owner = 0;
    ASSERT_EQ(I(service.client.GetTargetProperties(first, &properties, &owner)), 0);
    EXPECT_TRUE(properties & TARGET_RUNTIME_ENABLED) << record.TargetName << " is not served\n" << service.process.Log();
}

// An export over an ordinary file reached through a hard link replaces
// that name with a new file: the other name keeps its bytes.
TEST_F(FileGuard, TheLogExportReplacesTheNameAndNeverWritesThroughIt)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string kept = At("images/kept.txt");
    WriteFile(kept, "kept bytes\n");
    const std::string link = At("images/export.log");
    ASSERT_EQ(::link(kept.c_str(), link.c_str()), 0) << strerror(errno);
    EXPECT_EQ(I(service.client.ExportLog(link.c_str())), 0) << service.process.Log();
    EXPECT_EQ(targetd_test::ReadText(kept), "kept bytes\n");
    EXPECT_NE(targetd_test::ReadText(link).find("Remote mangement service"), std::string::npos)
        << targetd_test::ReadText(link);
    // Nothing of the copy is left beside it.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(At("images"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

// A new folder where the store's journal goes is refused, and the store
// keeps taking changes.
TEST_F(FileGuard, ANewFolderWhereTheStoresJournalGoesIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    for (const char* side : {"Users.db-journal", "Users.db-wal", "Users.db-shm"}) {
        SCOPED_TRACE(side);
        EXPECT_EQ(I(service.client.CreateDirectoryI(Wide(At(side)).data(), nullptr)), RC_SERVER_OWN_FILE);
        struct stat info {};
        EXPECT_FALSE(::lstat(At(side).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << side << " was made";
    }
    EXPECT_NE(AddTarget(targetd_test::NewImageTargetRecord(kServedName, ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE,
                                                           At("images/disk.img"), kDiskBytes)),
              0u);
}

// A folder made there by other means stops targetd at its next start with
// that reason, and without the advice to move the whole store aside.
TEST_F(FileGuard, AFolderWhereTheStoresJournalGoesIsNamedAtStartAndNotCalledDamage)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    service.process.Kill();
    const std::string store = targetd_test::ReadText(At("Users.db"));
    ASSERT_EQ(::mkdir(At("Users.db-journal").c_str(), 0700), 0);
    service.process.Start();
    EXPECT_GT(service.process.WaitExit(30000), 0) << "targetd did not stop with a failure status";
    const std::string output = service.process.Output();
    EXPECT_NE(output.find("Users.db-journal is a folder, where the store writes its journal"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("move it aside"), std::string::npos) << output;
    EXPECT_EQ(targetd_test::ReadText(At("Users.db")), store);
}

// ---- refused adds leave what they name ----

struct Medium {
    const char* name;
    ULONG media;
    ULONG device;
};

const Medium kMedia[] = {
    {"Image", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_DISK},
    {"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK},
    {"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, ISCSI_TARGET_TYPE_DISK},
    {"Cdp", ISCSI_TARGET_MEDIA_TYPE_CDP, ISCSI_TARGET_TYPE_ADVANCE},
    {"CdRecorder", ISCSI_TARGET_MEDIA_TYPE_CDRW, ISCSI_TARGET_TYPE_CDROM},
    {"DvdRecorder", ISCSI_TARGET_MEDIA_TYPE_DVDRW, ISCSI_TARGET_TYPE_CDROM},
};

_ISCSI_TARGET NewMediumRecord(const Medium& medium, const std::string& path, long long bytes)
{
    _ISCSI_TARGET record =
        targetd_test::NewImageTargetRecord("iqn.2026-01.test.fileguard:new", medium.media, path, bytes);
    record.iScsiTargetDeviceType = medium.device;
    return record;
}

bool AnyTarget(Service& service)
{
    MHANDLE next = 0;
    return service.client.FindNextTarget(0, &next) == 0 && next != 0;
}

TEST_F(FileGuard, RefusedNewImagesLeaveTheFileTheDeviceNodeOrTheFifoAsTheyWere)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string node = At("images/null-node");
    const std::string fifo = At("images/fifo");
    ASSERT_NO_FATAL_FAILURE(MakeNodeAndFifo(node, fifo));
    const std::string image = At("images/kept.img");
    WriteFile(image, std::string(4096, 'k'));

    for (const Medium& medium : kMedia) {
        // Over a regular file, with a size no file there can have.
        {
            SCOPED_TRACE(std::string(medium.name) + "/RegularFile");
            const FileState before = StateOf(image);
            _ISCSI_TARGET record = NewMediumRecord(medium, image, kSizeNoFileSystemGives);
            MHANDLE handle = 0;
            EXPECT_LT(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
            EXPECT_TRUE(StateOf(image) == before) << image << " changed";
        }
        for (const std::string& path : {node, fifo}) {
            SCOPED_TRACE(std::string(medium.name) + "/" + path);
            const FileState before = StateOf(path);
            _ISCSI_TARGET record = NewMediumRecord(medium, path, kDiskBytes);
            MHANDLE handle = 0;
            EXPECT_EQ(I(service.client.AddTarget(&handle, &record)), RC_NOT_A_DISK_FILE) << service.process.Log();
            EXPECT_TRUE(StateOf(path) == before) << path << " changed";
        }
    }
    EXPECT_FALSE(AnyTarget(service));
    // Nothing is left beside them either.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(At("images"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
}

// A disk is served from a regular file or a block device only, in words,
// and an existing VHDX on a FIFO is answered at once.
TEST_F(FileGuard, DisksOnACharacterDeviceOrAFifoAreRefusedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string node = At("images/null-node");
    const std::string fifo = At("images/fifo");
    ASSERT_NO_FATAL_FAILURE(MakeNodeAndFifo(node, fifo));
    struct Case {
        const char* name;
        ULONG media;
        std::string path;
    };
    for (const Case& c : {Case{"RawDiskOnCharDevice", ISCSI_TARGET_MEDIA_TYPE_DISK, node},
                          Case{"RawDiskOnFifo", ISCSI_TARGET_MEDIA_TYPE_DISK, fifo},
                          Case{"ImageOnFifo", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, fifo},
                          Case{"VhdxOnFifo", ISCSI_TARGET_MEDIA_TYPE_VHDX, fifo}}) {
        SCOPED_TRACE(c.name);
        _ISCSI_TARGET record = targetd_test::ImageTargetRecord("iqn.2026-01.test.fileguard:raw", c.media, c.path, 0);
        MHANDLE handle = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(I(service.client.AddTarget(&handle, &record)), RC_NOT_A_DISK_FILE) << service.process.Log();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    EXPECT_FALSE(AnyTarget(service));
    EXPECT_NE(service.process.Log().find("is a FIFO"), std::string::npos) << service.process.Log();
}

// A stored disk and VHDX whose files became FIFOs while targetd was
// stopped are not served at the next start, which is not held up by them.
TEST_F(FileGuard, StoredDisksWhoseFilesBecameFifosAreNotServedAtStart)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string raw = At("images/raw.img");
    AddTarget(targetd_test::FileTargetRecord("iqn.2026-01.test.fileguard:raw", raw, kDiskBytes));
    const std::string vhdx = At("images/disk.vhdx");
    AddTarget(targetd_test::NewImageTargetRecord("iqn.2026-01.test.fileguard:vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX,
                                                 vhdx, kDiskBytes));
    service.process.Kill();
    for (const std::string& path : {raw, vhdx}) {
        ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }
    ASSERT_NO_FATAL_FAILURE(service.Start());
    int listed = 0;
    for (MHANDLE handle = 0, next = 0; service.client.FindNextTarget(handle, &next) == 0 && next != 0; handle = next) {
        DWORD properties = 0;
        MHANDLE owner = 0;
        ASSERT_EQ(I(service.client.GetTargetProperties(next, &properties, &owner)), 0);
        EXPECT_FALSE(properties & TARGET_RUNTIME_ENABLED) << service.process.Log();
        ++listed;
    }
    EXPECT_EQ(listed, 2);
    const std::string log = service.process.Log();
    for (const std::string& path : {raw, vhdx})
        EXPECT_NE(log.find(path + " is a FIFO"), std::string::npos) << log;
}

// ---- the store's key setting ----

TEST(StoreKeySetting, AMalformedKeyStopsTargetdNamingTheSetting)
{
    targetd_test::TargetdProcess process;
    process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_EQ(::setenv(kCipherKeyEnv, "0123456789abcdef-not-a-key", 1), 0);
    process.Start();
    ::unsetenv(kCipherKeyEnv);
    const int status = process.WaitExit(30000);
    EXPECT_GT(status, 0) << "targetd did not stop with a failure status";
    EXPECT_NE(process.Output().find(std::string(kCipherKeyEnv) + " is set but is not a key"), std::string::npos)
        << process.Output();
}

}  // namespace
