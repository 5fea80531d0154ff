// Virtual-write logins over iSCSI with qemu-io and qemu-img: the client
// writes and reads back its own data, another initiator and the backing
// file keep the base, and a client past its quota is told that space
// allocation failed while nothing of the base changes.
#include "server_fixture.h"

#include <fstream>
#include <iterator>

using namespace server_test;

namespace {

constexpr long long kBytes = 8ll * 1024 * 1024;
constexpr const char* kName = "iqn.2026-01.test.server:vw";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VirtualWrite : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("qemu-io") || !HaveProgram("qemu-img")) GTEST_FAIL() << "qemu-utils is not installed";
    }

    // The target over a file of random data, a virtual-write user and a
    // read-write user; the base's first copy is kept beside it.
    void MakeTarget(ULONG mode, LONGLONG quota) {
        ConfigureServer();
        base_ = dir_.path() + "/vw.img";
        ASSERT_EQ(0, RunBounded("dd if=/dev/urandom of=" + base_ + " bs=1M count=8 status=none", 60).status);
        ASSERT_EQ(0, RunBounded("cp " + base_ + " " + base_ + ".orig", 60).status);
        _ISCSI_VIRTUAL_WRITE vw{};
        vw.VirtualWriteMode = mode;
        vw.VirtualWriteQuota = quota;
        snprintf(vw.VirtualWritePath, sizeof vw.VirtualWritePath, "%s", dir_.path().c_str());
        CISCSITarget* t = AddFileTarget(kName, kBytes, 1, 1, 0, &vw);
        ASSERT_NE(nullptr, t);
        const DWORD id = t->GetTargetConfigPtr()->ID;
        ASSERT_EQ(0, addedituser(kStoreNewRowId, "vwuser", "vwusersecret1", 0, ""));
        ASSERT_EQ(0, linktargetchap(id, "vwuser", kChapLinkUser, ISCSI_ACCESS_VIRTUAL_WRITE));
        ASSERT_EQ(0, addedituser(kStoreNewRowId, "plain", "plainsecret12", 0, ""));
        ASSERT_EQ(0, linktargetchap(id, "plain", kChapLinkUser, ISCSI_ACCESS_READ_WRITE));
        StartServer();
    }

    RunResult Io(const std::string& user, const std::string& commands) {
        return RunBounded("qemu-io -f raw " + commands + " " + Url(kName, user), 120);
    }

    // The whole disk as one initiator sees it, compared with a file.
    bool SeesFile(const std::string& user, const std::string& file) {
        const std::string copy = dir_.path() + "/seen.raw";
        RunResult r = RunBounded("qemu-img convert -f raw -O raw " + Url(kName, user) + " " + copy, 120);
        EXPECT_EQ(0, r.status) << r.output;
        return ReadFile(copy) == ReadFile(file);
    }

    std::string base_;
};

const char* kVw = "vwuser%vwusersecret1@";
const char* kPlain = "plain%plainsecret12@";

}  // namespace

TEST_F(VirtualWrite, ClientKeepsItsOwnDataAndTheBaseStaysByteIdentical) {
    MakeTarget(1, 0);
    RunResult write = Io(kVw, "-c 'write -P 0xab 4096 1M' -c 'read -P 0xab 4096 1M'");
    ASSERT_EQ(std::string::npos, write.output.find("failed")) << write.output;
    // A kept store: the next login of the same user reads it again.
    RunResult again = Io(kVw, "-c 'read -P 0xab 4096 1M'");
    EXPECT_EQ(std::string::npos, again.output.find("failed")) << again.output;
    EXPECT_NE(std::string::npos, again.output.find("read 1048576/1048576")) << again.output;
    // Another initiator sees the base.
    EXPECT_TRUE(SeesFile(kPlain, base_ + ".orig")) << "the read-write user does not see the base";
    g_IscsiTargetServer.StopServer(1);
    EXPECT_TRUE(ReadFile(base_) == ReadFile(base_ + ".orig")) << "the base image changed";
    EXPECT_EQ(0, access((dir_.path() + "/dump_vwuser.cdp").c_str(), F_OK)) << "the kept store is missing";
}

TEST_F(VirtualWrite, QuotaReachedIsSpaceAllocationFailedAndTheBaseUnchanged) {
    MakeTarget(2, 1 << 20);
    // One session: this store is not kept past it. qemu reads DATA PROTECT
    // with SPACE ALLOCATION FAILED WRITE PROTECT (0x27/0x07) as ENOSPC, any
    // other refusal (medium error, write protected) as another error.
    RunResult r = Io(kVw, "-c 'write -P 0x11 0 512k' -c 'write -P 0x22 2M 2M' -c 'read -P 0x11 0 512k' "
                          "-c 'read -P 0x22 2M 4k'");
    EXPECT_NE(std::string::npos, r.output.find("write failed: No space left on device")) << r.output;
    // The first write and its read back passed; the refused write took
    // nothing, so its range still reads the base (not its pattern).
    EXPECT_NE(std::string::npos, r.output.find("read 524288/524288")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Pattern verification failed at offset 2097152")) << r.output;
    EXPECT_TRUE(SeesFile(kPlain, base_ + ".orig"));
    g_IscsiTargetServer.StopServer(1);
    EXPECT_TRUE(ReadFile(base_) == ReadFile(base_ + ".orig")) << "the base image changed";
    // This store was not kept: it went with the sessions.
    EXPECT_NE(0, access((dir_.path() + "/dump_vwuser.cdp").c_str(), F_OK));
}
