// Opening beneath a folder's descriptor: no link is followed anywhere on the
// way (in the middle, as the last name, absolute or relative, leading out
// or staying in), ".." is refused, missing folders are made and recorded,
// and an undo removes only what was made. Each case runs through the
// kernel's resolution and through the walk one component at a time.
#include "platform/beneath_open.h"

#include "support/file_checks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::FileContents;
using test_support::NamePresent;

struct Walked {
    const char* name;
    BeneathWalk walk;
};

// anchor/ holds inner/ (with a file), and links: to outside/ relatively and
// absolutely, to outside/victim as a last name, and to inner/ (staying in).
class BeneathOpen : public testing::TestWithParam<Walked> {
protected:
    void SetUp() override
    {
        for (const char* folder : {"anchor", "anchor/inner", "outside"})
            ASSERT_EQ(::mkdir(dir.file(folder).c_str(), 0700), 0);
        std::ofstream(dir.file("outside/victim")) << "keep me";
        std::ofstream(dir.file("anchor/inner/file")) << "inside";
        ASSERT_EQ(::symlink("../outside", dir.file("anchor/link-mid").c_str()), 0);
        ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("anchor/abs-link").c_str()), 0);
        ASSERT_EQ(::symlink("../outside/victim", dir.file("anchor/leaf-link").c_str()), 0);
        ASSERT_EQ(::symlink("inner", dir.file("anchor/in-link").c_str()), 0);
        anchor = ::open(dir.file("anchor").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(anchor, 0);
    }
    void TearDown() override { ::close(anchor); }

    // Creates parts/leaf as an image creator does (O_CREAT | O_TRUNC),
    // making the folders too when asked: a descriptor, or -errno.
    int Create(const std::vector<std::string>& parts, const std::string& leaf, std::vector<BeneathMade>* made,
        bool makeFolders = true)
    {
        const int folder = OpenFolderBeneath(anchor, parts, makeFolders ? made : nullptr, GetParam().walk);
        if (folder < 0) return folder;
        const int fd = OpenLeafBeneath(folder, leaf, O_RDWR | O_CREAT | O_TRUNC, 0600, made);
        ::close(folder);
        return fd;
    }

    void ExpectOutsideUntouched()
    {
        EXPECT_EQ(FileContents(dir.file("outside/victim")), "keep me");
        EXPECT_FALSE(NamePresent(dir.file("outside/new")));
        EXPECT_FALSE(NamePresent(dir.file("outside/a")));
    }

    test_support::TempDir dir{"beneath"};
    int anchor = -1;
};

struct RefusedCase {
    const char* name;
    std::vector<std::string> parts;
    const char* leaf;
    int result;
    bool makeFolders;
};

TEST_P(BeneathOpen, NoLinkIsFollowedAndNothingIsMadeOutside)
{
    const RefusedCase cases[] = {
        {"link in the middle", {"link-mid"}, "new", -ELOOP, false},
        {"link in the middle of folders to make", {"link-mid", "a", "b"}, "new", -ELOOP, true},
        {"absolute link", {"abs-link"}, "new", -ELOOP, false},
        {"absolute link before folders to make", {"abs-link", "a"}, "new", -ELOOP, true},
        {"link that stays inside", {"in-link"}, "new", -ELOOP, false},
        {"link as the last name", {}, "leaf-link", -ELOOP, false},
        {"dot-dot", {"..", "outside"}, "new", -EACCES, false},
        {"dot-dot as the last name", {}, "..", -EACCES, false},
        {"a file where a folder is", {"inner", "file"}, "new", -ENOTDIR, false},
    };
    for (const RefusedCase& c : cases) {
        std::vector<BeneathMade> made;
        const int fd = Create(c.parts, c.leaf, &made, c.makeFolders);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(fd, c.result) << c.name;
        UndoBeneathMade(&made);
        ExpectOutsideUntouched();
    }
}

TEST_P(BeneathOpen, OpensAndMakesInside)
{
    std::vector<BeneathMade> made;
    int fd = Create({"inner"}, "file", &made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(made.empty()) << "a file that was there is not one this call made";
    fd = Create({"a", "b"}, "new", &made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(NamePresent(dir.file("anchor/a/b/new")));
    ASSERT_EQ(made.size(), 3u);
    UndoBeneathMade(&made);
    EXPECT_FALSE(NamePresent(dir.file("anchor/a")));
    EXPECT_TRUE(NamePresent(dir.file("anchor/inner/file")));
}

TEST_P(BeneathOpen, AnUndoRemovesOnlyWhatStillIsWhatWasMade)
{
    std::vector<BeneathMade> made;
    int fd = Create({"a"}, "new", &made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Another file takes the made one's name, and the folder is not empty.
    ASSERT_EQ(::unlink(dir.file("anchor/a/new").c_str()), 0);
    std::ofstream(dir.file("anchor/a/new")) << "someone else's";
    UndoBeneathMade(&made);
    EXPECT_EQ(FileContents(dir.file("anchor/a/new")), "someone else's");
    EXPECT_TRUE(made.empty());
}

TEST_P(BeneathOpen, AKeptRecordLeavesWhatWasMade)
{
    std::vector<BeneathMade> made;
    int fd = Create({"kept"}, "new", &made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    KeepBeneathMade(&made);
    UndoBeneathMade(&made);
    EXPECT_TRUE(NamePresent(dir.file("anchor/kept/new")));
}

INSTANTIATE_TEST_SUITE_P(Walks, BeneathOpen,
    testing::Values(Walked{"Kernel", BeneathWalk::Kernel}, Walked{"Components", BeneathWalk::Components}),
    [](const testing::TestParamInfo<Walked>& info) { return std::string(info.param.name); });

TEST(BeneathOpenFollowingLinks, TakesThePathAsGivenButNeverALinkAsTheLastName)
{
    test_support::TempDir dir{"beneath"};
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("real/target", dir.file("real/leaf").c_str()), 0);
    const int top = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    const int folder = OpenFolderBeneath(top, {"link"}, nullptr, BeneathWalk::FollowLinks);
    ::close(top);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(OpenLeafBeneath(folder, "leaf", O_RDWR | O_CREAT, 0600, nullptr), -ELOOP);
    ::close(folder);
    EXPECT_FALSE(NamePresent(dir.file("real/target")));
}

}  // namespace
