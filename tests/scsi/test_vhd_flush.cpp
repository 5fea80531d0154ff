// SYNCHRONIZE CACHE and FUA on a VHD unit reach the disk: fdatasync is
// wrapped here (the executable's definition binds before the C library's,
// for the unit and for the image library alike) to see which files it
// flushed, for the base image and for the current snapshot's image.
#include "unit_fixture.h"

#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace {

std::mutex g_flushedLock;
std::set<std::string> g_flushed;

std::string FdPath(int fd)
{
    char link[64], target[PATH_MAX] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::set<std::string> TakeFlushed()
{
    std::lock_guard<std::mutex> hold(g_flushedLock);
    std::set<std::string> out;
    out.swap(g_flushed);
    return out;
}

std::string RealPath(const std::string& path)
{
    char out[PATH_MAX] = {};
    return realpath(path.c_str(), out) != nullptr ? std::string(out) : path;
}

}  // namespace

extern "C" int fdatasync(int fd)
{
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    {
        std::lock_guard<std::mutex> hold(g_flushedLock);
        g_flushed.insert(FdPath(fd));
    }
    return real(fd);
}

namespace {

struct FlushCase {
    const char* name;
    std::vector<UCHAR> cdb;  // a command that must flush
    UCHAR direction;
    ULONG length;
};

class VhdFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(VhdFlush, ReachesTheCurrentImage)
{
    TempDir dir;
    std::string path = dir.file("flushed.vhd");
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, path, 4 << 20, UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit.initResult);
    ScopedSession session;

    TakeFlushed();
    TestSrb first(session, GetParam().cdb, GetParam().direction, GetParam().length);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&first.srb));
    EXPECT_EQ(1u, TakeFlushed().count(RealPath(path)));

    // After a snapshot, writes go to the snapshot's own image: that is the
    // file that must be flushed.
    ASSERT_EQ(0, unit->CreateSnapshot(0, "s1", "", 1));
    MHANDLE current = 0;
    ASSERT_EQ(0, unit->GetCurrentSnapshot(&current));
    TakeFlushed();
    TestSrb second(session, GetParam().cdb, GetParam().direction, GetParam().length);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&second.srb));
    std::set<std::string> flushed = TakeFlushed();
    ASSERT_EQ(1u, flushed.size());
    EXPECT_NE(RealPath(path), *flushed.begin());
    EXPECT_EQ(RealPath(dir.path()), flushed.begin()->substr(0, RealPath(dir.path()).size()));
}

INSTANTIATE_TEST_SUITE_P(Commands, VhdFlush,
                         ::testing::Values(FlushCase{"SynchronizeCache10", Cdb10(0x35, 0, 0), SRB_NO_DATA, 0},
                                           FlushCase{"Write16Fua", Cdb16(0x8A, 8, 1, 0x08), SRB_DATA_OUT, 512},
                                           FlushCase{"Write10Fua", Cdb10(0x2A, 9, 1, 0x08), SRB_DATA_OUT, 512}),
                         [](const ::testing::TestParamInfo<FlushCase>& i) { return std::string(i.param.name); });

TEST(VhdFlushPlain, AWriteWithoutFuaDoesNotFlush)
{
    TempDir dir;
    std::string path = dir.file("plain.vhd");
    TestUnit unit(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, path, 4 << 20, UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit.initResult);
    ScopedSession session;
    TakeFlushed();
    TestSrb write(session, Cdb16(0x8A, 8, 1), SRB_DATA_OUT, 512);
    ASSERT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&write.srb));
    EXPECT_EQ(0u, TakeFlushed().count(RealPath(path)));
}

}  // namespace
