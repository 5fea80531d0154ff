// What the service checks in a new application's record whichever command
// brings it (the pre-check 220 or the creation 221, which a client may send
// alone), against one targetd started with allowed folders: paths outside
// them are refused with -13 and a log line, nothing stored and nothing made
// outside; a failover pair on a single-initiator target is refused with its
// own code; a schedule without a work path gets a folder of its own.
#include "common/result_codes.h"
#include "replication_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;

constexpr long long kDiskBytes = 8ll * 1024 * 1024;
constexpr const char* kTargetName = "iqn.2026-01.test.checks:local";
constexpr const char* kSingleName = "iqn.2026-01.test.checks:single";

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Which field of the record carries the path under test.
enum class Field { WorkPath, PartnerFile };

struct PathCase {
    const char* name;
    Field field;
    // The path, relative to the test's folder, and what it must not create.
    const char* path;
    const char* mustNotExist;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class ApplicationChecks : public testing::Test {
protected:
    void SetUp() override
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        const std::string root = service.process.dir.path();
        for (const char* folder : {"allowed", "outside", "allowedX"})
            ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0700), 0);
        ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/allowed/link").c_str()), 0);
        // The child takes the setting from its environment.
        const std::string allowed = root + "/allowed" + ExtraAllowed();
        ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", allowed.c_str(), 1), 0);
        service.Start();
        ::unsetenv("QUARVELL_ALLOWED_PATHS");
        ASSERT_FALSE(HasFatalFailure());
        target = AddTarget(kTargetName, true);
        ASSERT_NE(target, 0u) << service.process.Log();
    }

    // A target on an image inside the allowed folder.
    MHANDLE AddTarget(const char* name, bool multipleInitiators)
    {
        const std::string image = At("allowed/") + (std::string(name).substr(std::string(name).rfind(':') + 1)) + ".img";
        _ISCSI_TARGET record = targetd_test::FileTargetRecord(name, image, kDiskBytes);
        record.bMultipleInitiator = multipleInitiators ? 1 : 0;
        MHANDLE handle = 0;
        EXPECT_EQ(I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
        return handle;
    }

    std::string At(const char* relative) const { return service.process.dir.path() + "/" + relative; }
    // More of the setting after the allowed folder (":"-led), for fixtures
    // that let the service make its own folders in the data folder.
    virtual std::string ExtraAllowed() const { return {}; }

    // An asynchronous replication to a partner target (never reached: the
    // checks come first), or a mirror to a file.
    _ISCSI_APPLICATION Record(const PathCase& c) const
    {
        _ISCSI_APPLICATION app{};
        app.ID = kRpcNoId;
        MIRROR_DRIVE& mirror = app.Params.MirrorDrive;
        if (c.field == Field::WorkPath) {
            app.Type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
            mirror.m_bISCSI = 1;
            mirror.iSCSI.Host = htonl(INADDR_LOOPBACK);
            mirror.iSCSI.Port = 1;
            snprintf(mirror.iSCSI.TargetName, sizeof mirror.iSCSI.TargetName, "iqn.2026-01.test.checks:partner");
            snprintf(mirror.WorkPath, sizeof mirror.WorkPath, "%s", At(c.path).c_str());
        } else {
            app.Type = ISCSI_APPLICATION_TYPE_MIRROR;
            snprintf(mirror.FileMirror.FileName, sizeof mirror.FileMirror.FileName, "%s", At(c.path).c_str());
        }
        return app;
    }

    Service service;
    MHANDLE target = 0;
};

class PathConfinementOfApplications : public ApplicationChecks, public testing::WithParamInterface<PathCase> {};

TEST_P(PathConfinementOfApplications, IsRefusedBy220And221AndLeavesNothing)
{
    const PathCase& c = GetParam();
    _ISCSI_APPLICATION checked = Record(c);
    EXPECT_EQ(I(service.client.CheckApplicationCreate(kTargetName, &checked)), -EACCES);
    // 221 alone, as a client that skips the pre-check would send it.
    _ISCSI_APPLICATION created = Record(c);
    MHANDLE handle = 0;
    EXPECT_EQ(I(service.client.CreateApplication(&handle, kTargetName, &created)), -EACCES);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(service.Applications(target).empty()) << "nothing is stored";
    EXPECT_FALSE(Exists(At(c.mustNotExist))) << "nothing is made outside";
    // A ".." is refused for what it is, wherever it leads.
    const std::string log = service.process.Log();
    const bool dotDot = std::string(c.path).find("/../") != std::string::npos;
    EXPECT_NE(log.find(dotDot ? "holds a \"..\" element, which is not followed while QUARVELL_ALLOWED_PATHS"
                              : "is outside the folders of QUARVELL_ALLOWED_PATHS"), std::string::npos) << log;
    if (dotDot) {
        EXPECT_EQ(log.find("\" is outside the folders"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathConfinementOfApplications,
    testing::Values(PathCase{"WorkPathOutside", Field::WorkPath, "outside/work", "outside/work"},
                    PathCase{"WorkPathDotDot", Field::WorkPath, "allowed/../outside/work", "outside/work"},
                    PathCase{"WorkPathDotDotBackInside", Field::WorkPath, "allowed/link/../allowed/work",
                             "allowed/work"},
                    PathCase{"WorkPathThroughALinkOut", Field::WorkPath, "allowed/link/work", "outside/work"},
                    PathCase{"WorkPathLookAlikeFolder", Field::WorkPath, "allowedX/work", "allowedX/work"},
                    PathCase{"PartnerFileOutside", Field::PartnerFile, "outside/copy.img", "outside/copy.img"},
                    PathCase{"PartnerFileDotDot", Field::PartnerFile, "allowed/../outside/copy.img",
                             "outside/copy.img"},
                    PathCase{"PartnerFileThroughALinkOut", Field::PartnerFile, "allowed/link/copy.img",
                             "outside/copy.img"},
                    PathCase{"PartnerFileLookAlikeFolder", Field::PartnerFile, "allowedX/copy.img",
                             "allowedX/copy.img"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// A failover pair to a partner on this host, without CHAP.
_ISCSI_APPLICATION FailoverRecord()
{
    _ISCSI_APPLICATION app{};
    app.ID = kRpcNoId;
    app.Type = ISCSI_APPLICATION_TYPE_CLUSTER;
    snprintf(app.Params.FailOver.iSCSI.TargetName, sizeof app.Params.FailOver.iSCSI.TargetName,
             "iqn.2026-01.test.checks:partner");
    app.Params.FailOver.iSCSI.PortalPairs[0].Host = htonl(INADDR_LOOPBACK);
    app.Params.FailOver.iSCSI.PortalPairs[0].Port = 1;
    return app;
}

TEST_F(ApplicationChecks, AFailoverPairOnASingleInitiatorTargetIsRefusedWithItsOwnCode)
{
    const MHANDLE single = AddTarget(kSingleName, false);
    ASSERT_NE(single, 0u);
    _ISCSI_APPLICATION app = FailoverRecord();
    _ISCSI_APPLICATION checked = app;
    EXPECT_EQ(I(service.client.CheckApplicationCreate(kSingleName, &checked)), RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS);
    MHANDLE handle = 0;
    EXPECT_EQ(I(service.client.CreateApplication(&handle, kSingleName, &app)), RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS);
    EXPECT_TRUE(service.Applications(single).empty());
    EXPECT_NE(service.process.Log().find("a failover pair needs a target that allows several initiators"),
              std::string::npos)
        << service.process.Log();
}

// Without a CHAP account the partner refuses the pair's state and
// reservation commands: such a pair is refused in words, before and at
// creation, and nothing is stored.
TEST_F(ApplicationChecks, AFailoverPairWithoutAPartnerAccountIsRefusedInWords)
{
    _ISCSI_APPLICATION app = FailoverRecord();
    for (const char* user : {"", "failover"}) {
        SCOPED_TRACE(*user ? "CHAP off with a user name" : "CHAP off");
        snprintf(app.Params.FailOver.iSCSI.UserName, sizeof app.Params.FailOver.iSCSI.UserName, "%s", user);
        _ISCSI_APPLICATION checked = app, created = app;
        EXPECT_EQ(I(service.client.CheckApplicationCreate(kTargetName, &checked)), RC_FAILOVER_NEEDS_PARTNER_ACCOUNT);
        MHANDLE handle = 0;
        EXPECT_EQ(I(service.client.CreateApplication(&handle, kTargetName, &created)),
                  RC_FAILOVER_NEEDS_PARTNER_ACCOUNT);
    }
    EXPECT_TRUE(service.Applications(target).empty());
    EXPECT_NE(service.process.Log().find("a failover pair needs a CHAP account on the partner target"),
              std::string::npos)
        << service.process.Log();
}

// A schedule without a work path: the service makes its folder itself.
_ISCSI_APPLICATION ScheduleWithoutWorkPath()
{
    _ISCSI_APPLICATION app{};
    app.ID = kRpcNoId;
    app.Type = ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT;
    AUTO_SNAP& snap = app.Params.AutoSnapshot;
    snap.iSCSI.Host = htonl(INADDR_LOOPBACK);
    snap.iSCSI.Port = 1;
    snprintf(snap.iSCSI.TargetName, sizeof snap.iSCSI.TargetName, "iqn.2026-01.test.checks:partner");
    snap.CreatePlicy = 1440u << 16;
    return app;
}

TEST_F(ApplicationChecks, NoWorkFolderIsMadeInADataFolderOutsideTheAllowedFolders)
{
    _ISCSI_APPLICATION app = ScheduleWithoutWorkPath();
    MHANDLE handle = 0;
    EXPECT_EQ(I(service.client.CreateApplication(&handle, kTargetName, &app)), -EACCES);
    EXPECT_TRUE(service.Applications(target).empty()) << "nothing is stored";
    EXPECT_FALSE(Exists(At("applications"))) << "nothing is made outside";
    EXPECT_NE(service.process.Log().find("application work folder refused"), std::string::npos)
        << service.process.Log();
}

// A work path of each kind that keeps files, missing or under a file.
struct WorkFolderCase {
    const char* name;
    ULONG type;
};

void PrintTo(const WorkFolderCase& c, std::ostream* out) { *out << c.name; }

_ISCSI_APPLICATION WithWorkPath(ULONG type, const std::string& work)
{
    _ISCSI_APPLICATION app{};
    if (type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT) {
        app = ScheduleWithoutWorkPath();
        snprintf(app.Params.AutoSnapshot.WorkPath, sizeof app.Params.AutoSnapshot.WorkPath, "%s", work.c_str());
    } else if (type == ISCSI_APPLICATION_TYPE_CLUSTER) {
        app = FailoverRecord();
        app.Params.FailOver.iSCSI.IsChap = 1;
        snprintf(app.Params.FailOver.iSCSI.UserName, sizeof app.Params.FailOver.iSCSI.UserName, "failover");
        snprintf(app.Params.FailOver.iSCSI.Password, sizeof app.Params.FailOver.iSCSI.Password, "failover-secret");
        snprintf(app.Params.FailOver.WorkPath, sizeof app.Params.FailOver.WorkPath, "%s", work.c_str());
    } else {
        app.ID = kRpcNoId;
        app.Type = type;
        MIRROR_DRIVE& mirror = app.Params.MirrorDrive;
        mirror.m_bISCSI = 1;
        mirror.iSCSI.Host = htonl(INADDR_LOOPBACK);
        mirror.iSCSI.Port = 1;
        snprintf(mirror.iSCSI.TargetName, sizeof mirror.iSCSI.TargetName, "iqn.2026-01.test.checks:partner");
        snprintf(mirror.WorkPath, sizeof mirror.WorkPath, "%s", work.c_str());
    }
    return app;
}

class MissingWorkFolder : public ApplicationChecks, public testing::WithParamInterface<WorkFolderCase> {};

// Made, each missing folder on the way, whatever the kind; when the
// creation fails later (a partner that cannot be reached), the folders it
// made go with it and the words are not about folders.
TEST_P(MissingWorkFolder, IsMadeAlikeForEveryKind)
{
    const WorkFolderCase& c = GetParam();
    const std::string work = At("allowed/work") + "/" + c.name;
    _ISCSI_APPLICATION app = WithWorkPath(c.type, work);
    MHANDLE handle = 0;
    const int rc = I(service.client.CreateApplication(&handle, kTargetName, &app));
    const std::string log = service.process.Log();
    EXPECT_EQ(log.find("a part of the path is not a folder"), std::string::npos) << log;
    if (rc == 0) {
        struct stat st;
        ASSERT_EQ(::lstat(work.c_str(), &st), 0) << log;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(log.find("Application work folder " + work + " created"), std::string::npos) << log;
    } else {
        EXPECT_NE(rc, -ENOTDIR);
        EXPECT_NE(rc, -ENOENT);
        EXPECT_FALSE(Exists(At("allowed/work"))) << "the folders made for a creation that failed go with it";
    }
    if (c.type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT) {
        EXPECT_EQ(rc, 0) << "a schedule needs no partner to be created";
    }
}

// Under a file: refused, naming the file, before anything is stored.
TEST_P(MissingWorkFolder, UnderAFileIsRefusedNamingTheFile)
{
    const WorkFolderCase& c = GetParam();
    const std::string file = At("allowed/afile");
    { std::ofstream(file) << "x"; }
    _ISCSI_APPLICATION app = WithWorkPath(c.type, file + "/work");
    MHANDLE handle = 0;
    EXPECT_EQ(I(service.client.CreateApplication(&handle, kTargetName, &app)), -ENOTDIR);
    EXPECT_TRUE(service.Applications(target).empty()) << "nothing is stored";
    EXPECT_NE(service.process.Log().find("a part of \"" + file + "/work\" is a file, not a folder"), std::string::npos)
        << service.process.Log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, MissingWorkFolder,
                         testing::Values(WorkFolderCase{"Async", ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION},
                                         WorkFolderCase{"Failover", ISCSI_APPLICATION_TYPE_CLUSTER},
                                         WorkFolderCase{"Schedule", ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT}),
                         [](const testing::TestParamInfo<WorkFolderCase>& info) { return info.param.name; });

// The data folder's own "applications" folder among the allowed ones.
class ApplicationChecksWithWorkFolders : public ApplicationChecks {
protected:
    std::string ExtraAllowed() const override { return ":" + At("applications"); }
};

TEST_F(ApplicationChecksWithWorkFolders, AScheduleWithoutAWorkPathGetsAFolderOfItsOwnUnderTheDataFolder)
{
    _ISCSI_APPLICATION app = ScheduleWithoutWorkPath();
    MHANDLE first = 0, second = 0;
    // A second schedule of the target writes to a partner target of its own.
    _ISCSI_APPLICATION again = app;
    snprintf(again.Params.AutoSnapshot.iSCSI.TargetName, sizeof again.Params.AutoSnapshot.iSCSI.TargetName,
             "iqn.2026-01.test.checks:partner2");
    ASSERT_EQ(I(service.client.CreateApplication(&first, kTargetName, &app)), 0) << service.process.Log();
    ASSERT_EQ(I(service.client.CreateApplication(&second, kTargetName, &again)), 0) << service.process.Log();
    _ISCSI_APPLICATION one{}, two{};
    ASSERT_EQ(I(service.client.GetApplicationConfig(target, first, &one)), 0);
    ASSERT_EQ(I(service.client.GetApplicationConfig(target, second, &two)), 0);
    const std::string folder = one.Params.AutoSnapshot.WorkPath;
    EXPECT_EQ(folder.rfind(At("applications/"), 0), 0u) << folder;
    EXPECT_NE(folder, std::string(two.Params.AutoSnapshot.WorkPath)) << "each application has a folder of its own";
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

namespace {

// A change of a file mirror toward an iSCSI partner that lacks a field of it.
struct KindCase {
    const char* name;
    void (*change)(MIRROR_DRIVE& mirror);
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class PartnerKindChanges : public ApplicationChecks, public testing::WithParamInterface<KindCase> {};

TEST_P(PartnerKindChanges, AreRefusedAndTheStoredRecordStays)
{
    _ISCSI_APPLICATION mirror{};
    mirror.ID = kRpcNoId;
    mirror.Type = ISCSI_APPLICATION_TYPE_MIRROR;
    const std::string copy = At("allowed/copy.img");
    snprintf(mirror.Params.MirrorDrive.FileMirror.FileName, sizeof mirror.Params.MirrorDrive.FileMirror.FileName, "%s",
             copy.c_str());
    MHANDLE app = 0;
    ASSERT_EQ(I(service.client.CreateApplication(&app, kTargetName, &mirror)), 0) << service.process.Log();
    _ISCSI_APPLICATION stored{};
    ASSERT_EQ(I(service.client.GetApplicationConfig(target, app, &stored)), 0);

    _ISCSI_APPLICATION change = stored;
    change.Params.MirrorDrive.m_bISCSI = 1;
    MIRROR_DRIVE& partner = change.Params.MirrorDrive;
    partner.iSCSI.Host = htonl(INADDR_LOOPBACK);
    partner.iSCSI.Port = 3260;
    snprintf(partner.iSCSI.TargetName, sizeof partner.iSCSI.TargetName, "iqn.2026-01.test.checks:partner");
    GetParam().change(partner);
    EXPECT_EQ(I(service.client.SetApplicationConfig(target, app, &change)), RC_PARTNER_KIND_INCOMPLETE);

    _ISCSI_APPLICATION after{};
    ASSERT_EQ(I(service.client.GetApplicationConfig(target, app, &after)), 0);
    EXPECT_EQ(after.Params.MirrorDrive.m_bISCSI, 0) << "still a file mirror";
    EXPECT_STREQ(after.Params.MirrorDrive.FileMirror.FileName, copy.c_str());
    EXPECT_NE(service.process.Log().find("Change application refused"), std::string::npos) << service.process.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Partners, PartnerKindChanges,
    testing::Values(
        // Only the kind flipped: the old path's bytes would be read as address and port.
        KindCase{"OnlyTheKindFlipped",
                 [](MIRROR_DRIVE& m) {
                     std::memset(m.FileMirror.FileName, 0, sizeof m.FileMirror.FileName);
                     snprintf(m.FileMirror.FileName, sizeof m.FileMirror.FileName, "/srv/images/copy.img");
                 }},
        KindCase{"NoAddress", [](MIRROR_DRIVE& m) { m.iSCSI.Host = 0; }},
        KindCase{"PortZero", [](MIRROR_DRIVE& m) { m.iSCSI.Port = 0; }},
        KindCase{"PortAboveTheRange", [](MIRROR_DRIVE& m) { m.iSCSI.Port = 65536; }},
        KindCase{"NoTargetName", [](MIRROR_DRIVE& m) { m.iSCSI.TargetName[0] = '\0'; }},
        KindCase{"TargetNameWithControlCharacters", [](MIRROR_DRIVE& m) { m.iSCSI.TargetName[3] = '\n'; }}),
    [](const testing::TestParamInfo<KindCase>& info) { return info.param.name; });

}  // namespace
