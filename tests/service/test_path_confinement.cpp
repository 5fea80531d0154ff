// Where the folders of the management path setting let a path lead: the
// path resolved as far as it exists, no "..", no link that leads out or to
// nowhere, and a device file only when the setting names it.
#include "service/path_confinement.h"

#include "configdb_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
        ASSERT_EQ(::mkdir(dir.file("database").c_str(), 0700), 0);
        ASSERT_EQ(::symlink(dir.file("other").c_str(), (data + "/link-out").c_str()), 0);
        ASSERT_EQ(::symlink(dir.file("other/missing").c_str(), (data + "/dangling").c_str()), 0);
        ASSERT_EQ(::symlink((data + "/inner").c_str(), (data + "/link-in").c_str()), 0);
        ASSERT_EQ(::mkdir((data + "/inner").c_str(), 0700), 0);
    }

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
    PathConfinement confinement(data + ":/dev/null");
    ASSERT_TRUE(confinement.Active());
    EXPECT_EQ(confinement.Check(Path(GetParam().path)), GetParam().result);
    // Without the setting every path is taken as given.
    EXPECT_EQ(PathConfinement("").Check(Path(GetParam().path)), 0);
}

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

TEST(PathConfinement, AnEntryThatCannotBeResolvedStillConfines)
{
    PathConfinement confinement("relative/folder");
    EXPECT_TRUE(confinement.Active());
    EXPECT_EQ(confinement.Check("/tmp/x"), -EACCES);
}

}  // namespace
