// Where the folders of the management path setting let a path lead: the
// path resolved as far as it exists, no "..", no link that leads out or to
// nowhere, and a device file only when the setting names it. Files are then
// opened, made and removed beneath the allowed folder, and what a refused
// change made is removed again.
#include "service/path_confinement.h"

#include "configdb_test_util.h"
#include "support/file_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The result is 0 for an accepted path or a negative errno. The name becomes the suffix of the
// test's name, so it has to be unique and made of letters, digits or underscores.
struct ConfinedCase {
    const char* name;
    const char* path;  // below the test folder unless it starts with '/' or '@'
    int result;
};

class PathConfinementTable : public testing::TestWithParam<ConfinedCase> {
protected:
    void SetUp() override
    {
        data = dir.file("data");
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.file("other").c_str(), 0700), 0);
        // The full path of this folder begins with the full path of data as plain text, so a check
        // that compared prefixes without minding the next slash would let database/x through.
        ASSERT_EQ(::mkdir(dir.file("database").c_str(), 0700), 0);
        ASSERT_EQ(::symlink(dir.file("other").c_str(), (data + "/link-out").c_str()), 0);
        // The target is never created: the link itself exists while what it points to does not,
        // which a check for mere existence would mistake for a free name.
        ASSERT_EQ(::symlink(dir.file("other/missing").c_str(), (data + "/dangling").c_str()), 0);
        // A symlink can be made before its target, so inner may follow on the next line; it has to
        // exist by the time a test resolves the link.
        ASSERT_EQ(::symlink((data + "/inner").c_str(), (data + "/link-in").c_str()), 0);
        ASSERT_EQ(::mkdir((data + "/inner").c_str(), 0700), 0);
    }

    // Turns a table entry into the path to check: data/new.img gets the test folder put before it,
    // /dev/null stays as it is, and @data/x becomes data/x, relative to the working directory.
    std::string Path(const char* given) const
    {
        if (given[0] == '/') return given;
        if (given[0] == '@') return given + 1;  // as given: relative
        return dir.path() + "/" + given;
    }

    configdb_test::TempDir dir;
    std::string data;
};

TEST_P(PathConfinementTable, ResolvesAndConfines)
{
    // A colon separates the two entries, a folder and a single device file. The device entry
    // admits /dev/null itself and nothing beside it, so /dev/zero is refused.
    PathConfinement confinement(data + ":/dev/null");
    ASSERT_TRUE(confinement.Active());
    EXPECT_EQ(confinement.Check(Path(GetParam().path)), GetParam().result);
    // Without the setting every path is taken as given.
    EXPECT_EQ(PathConfinement("").Check(Path(GetParam().path)), 0);
}

// Two rows are easy to misread. NewNestedFolders passes although data/a does not exist, since the
// check needs no existing parents. DotDotBackIn is refused although data/inner/../x would end up
// at data/x, inside the folder: the dots are rejected, not worked out.
INSTANTIATE_TEST_SUITE_P(Paths, PathConfinementTable,
    testing::Values(ConfinedCase{"TheFolderItself", "data", 0},
        ConfinedCase{"NewFileInside", "data/new.img", 0},
        ConfinedCase{"NewNestedFolders", "data/a/b/c.img", 0},
        ConfinedCase{"LinkThatStaysInside", "data/link-in/disk.img", 0},
        ConfinedCase{"DotSegments", "data/./inner/./x", 0},
        ConfinedCase{"DotDotOut", "data/../other/x", -EACCES},
        ConfinedCase{"DotDotBackIn", "data/inner/../x", -EACCES},
        ConfinedCase{"LinkThatLeadsOut", "data/link-out/x", -EACCES},
        ConfinedCase{"DanglingLink", "data/dangling", -EACCES},
        ConfinedCase{"SiblingWithTheSamePrefix", "database/x", -EACCES},
        ConfinedCase{"Relative", "@data/x", -EACCES},
        ConfinedCase{"DeviceNamedInTheSetting", "/dev/null", 0},
        ConfinedCase{"DeviceNotNamed", "/dev/zero", -EACCES},
        ConfinedCase{"SystemFile", "/etc/passwd", -EACCES}),
    [](const testing::TestParamInfo<ConfinedCase>& info) { return std::string(info.param.name); });

using test_support::FileContents;
using test_support::NamePresent;

// data/ is allowed; other/victim lies outside, data/link-out leads there,
// data/link-in (absolute) to data/inner, data/leaf-out to the victim.
class ConfinedFiles : public testing::Test {
protected:
    void SetUp() override
    {
        data = dir.file("data");
        // The order counts, as mkdir makes one level only: data has to come before data/inner.
        for (const std::string& folder : {data, dir.file("other"), data + "/inner"})
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::ofstream(dir.file("other/victim")) << "keep me";
        ASSERT_EQ(::symlink(dir.file("other").c_str(), (data + "/link-out").c_str()), 0);
        ASSERT_EQ(::symlink((data + "/inner").c_str(), (data + "/link-in").c_str()), 0);
        ASSERT_EQ(::symlink(dir.file("other/victim").c_str(), (data + "/leaf-out").c_str()), 0);
    }
    // The allowed paths are set through a free function and outlive the fixture, so they are reset
    // here lest one test's setting reach the next.
    void TearDown() override { SetManagementAllowedPaths(nullptr); }

    // Creates the file as an image creator does: 0, or -errno.
    static int Create(const PathConfinement& confinement, const std::string& path)
    {
        // O_TRUNC makes a wrongly followed link visible: opening the victim through it would empty
        // the file, which ExpectOutsideUntouched then notices.
        const int fd = confinement.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0600, nullptr);
        if (fd < 0) return fd;
        ::close(fd);
        return 0;
    }

    // The victim's content shows a truncation, removal or replacement; the two absent names show a
    // file or a parent folder made through link-out or by a direct path.
    void ExpectOutsideUntouched()
    {
        EXPECT_EQ(FileContents(dir.file("other/victim")), "keep me");
        EXPECT_FALSE(NamePresent(dir.file("other/x.img")));
        EXPECT_FALSE(NamePresent(dir.file("other/a")));
    }

    configdb_test::TempDir dir;
    std::string data;
};

TEST_F(ConfinedFiles, OpensMakesAndRemovesOnlyInside)
{
    PathConfinement confinement(data);
    EXPECT_EQ(Create(confinement, data + "/new.img"), 0);
    EXPECT_EQ(Create(confinement, data + "/link-in/disk.img"), 0) << "a link resolved inside is taken";
    EXPECT_TRUE(NamePresent(data + "/inner/disk.img"));
    // This has to run before MakeParentFolders below, while data/a is still missing; the same call
    // succeeds once the folders are there.
    EXPECT_EQ(Create(confinement, data + "/a/b/c.img"), -ENOENT) << "folders are made only when asked";
    EXPECT_EQ(confinement.MakeParentFolders(data + "/a/b/c.img", nullptr), 0);
    EXPECT_EQ(Create(confinement, data + "/a/b/c.img"), 0);

    EXPECT_EQ(Create(confinement, data + "/link-out/x.img"), -EACCES);
    EXPECT_EQ(confinement.MakeParentFolders(data + "/link-out/a/x.img", nullptr), -EACCES);
    EXPECT_EQ(Create(confinement, data + "/../other/x.img"), -EACCES);
    EXPECT_EQ(Create(confinement, dir.file("other/x.img")), -EACCES);
    // The victim exists, so the refusal comes from where the link leads and not from a missing
    // name.
    EXPECT_EQ(confinement.Remove(data + "/link-out/victim"), -EACCES);
    // The source is inside and only the destination leads out, so both ends of a rename have to be
    // checked. The refused call must also leave new.img in place, as the next rename needs it.
    EXPECT_EQ(confinement.Rename(data + "/new.img", data + "/link-out/victim"), -EACCES);
    EXPECT_EQ(confinement.Rename(data + "/new.img", data + "/renamed.img"), 0);
    EXPECT_EQ(confinement.Remove(data + "/renamed.img"), 0);
    ExpectOutsideUntouched();
}

TEST_F(ConfinedFiles, ALinkAsTheLastNameIsNeverCreatedThrough)
{
    // Confined, the link resolves outside; unconfined, it is still not
    // followed where a file is created, though an existing file opens.
    EXPECT_EQ(Create(PathConfinement(data), data + "/leaf-out"), -EACCES);
    SetManagementAllowedPaths("");
    // ELOOP is what open reports under O_NOFOLLOW when the last name is a link. The empty setting
    // lifts the confinement but not this rule for creating.
    EXPECT_EQ(OpenManagementFile(data + "/leaf-out", O_RDWR | O_CREAT | O_TRUNC, 0600), -ELOOP);
    const int fd = OpenManagementFile(data + "/leaf-out", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    ExpectOutsideUntouched();
}

TEST_F(ConfinedFiles, ARefusedChangeLeavesNothingItMade)
{
    // The same steps run with and without confinement, as the clean-up must not depend on the
    // setting. The word only labels failures and, by being non-empty, selects the data folder.
    for (const char* setting : {"confined", ""}) {
        SetManagementAllowedPaths(setting[0] != 0 ? data.c_str() : "");
        std::ofstream(data + "/there.img") << "was there";
        {
            // The calls below are not handed this object, yet what they make is undone when it
            // goes out of scope, so it has to be declared before them.
            ManagementCreations made;
            ASSERT_EQ(CreateManagementParentFolders(data + "/a/b/x.img"), 0) << setting;
            const int fd = OpenManagementFile(data + "/a/b/x.img", O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0) << setting;
            ::close(fd);
            // O_CREAT on a file that already exists creates nothing, so there.img must not be
            // counted as made here; otherwise leaving the scope would delete it.
            const int kept = OpenManagementFile(data + "/there.img", O_RDWR | O_CREAT, 0600);
            ASSERT_GE(kept, 0) << setting;
            ::close(kept);
        }
        // With data/a gone, x.img and b are gone too, since a folder can be removed only once it
        // is empty.
        EXPECT_FALSE(NamePresent(data + "/a")) << setting;
        EXPECT_EQ(FileContents(data + "/there.img"), "was there") << setting;
        {
            ManagementCreations made;
            ASSERT_EQ(CreateManagementParentFolders(data + "/k/x.img"), 0) << setting;
            // Without this call the folder k would vanish at the end of the scope, as a did above.
            made.Keep();
        }
        EXPECT_TRUE(NamePresent(data + "/k")) << setting;
        // Clears k for the second round, where a leftover folder would satisfy the check above
        // even if Keep had failed.
        ASSERT_EQ(::rmdir((data + "/k").c_str()), 0);
    }
}

TEST(PathConfinement, AnEntryThatCannotBeResolvedStillConfines)
{
    // The entry is relative and yields no folder to allow, but the setting is not empty.
    // Confinement therefore stays on and refuses the path, instead of falling back to the
    // unconfined behaviour of an empty setting.
    PathConfinement confinement("relative/folder");
    EXPECT_TRUE(confinement.Active());
    EXPECT_EQ(confinement.Check("/tmp/x"), -EACCES);
}

}  // namespace
