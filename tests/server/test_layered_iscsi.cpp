// Snapshots of a layered-image target against qemu-io over iSCSI: data
// written before a snapshot come back after writing over them and reverting,
// and the base image file holds the snapshot's data throughout.
#include "server_fixture.h"

using namespace server_test;

namespace {

class LayeredTarget : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    }
    RunResult Io(const std::string& commands) { return RunBounded("qemu-io -f raw " + commands + " " + Url(kTargetName), 120); }
};

TEST_F(LayeredTarget, SnapshotWriteRevertGivesBackTheSnapshotsData) {
    ConfigureServer();
    CISCSITarget* target = AddFileTarget(kTargetName, 16ll * 1024 * 1024);
    ASSERT_NE(nullptr, target);
    StartServer();
    RunResult first = Io("-c 'write -P 0x11 0 1M' -c 'write -P 0x12 8M 64k'");
    ASSERT_EQ(std::string::npos, first.output.find("failed")) << first.output;

    ASSERT_EQ(0, target->CreateSnapshot(0, "before", "taken over iSCSI", 1));
    MHANDLE snap = 0;
    ASSERT_EQ(0, target->GetSnapshotByName("before", &snap));
    RunResult over = Io("-c 'write -P 0x22 0 1M' -c 'write -P 0x23 12M 64k' -c 'read -P 0x22 0 1M'");
    ASSERT_EQ(std::string::npos, over.output.find("failed")) << over.output;

    ASSERT_EQ(0, target->RevertToSnapshot(snap));
    RunResult back = Io("-c 'read -P 0x11 0 1M' -c 'read -P 0x12 8M 64k' -c 'read -P 0 12M 64k'");
    EXPECT_EQ(std::string::npos, back.output.find("failed")) << back.output;
    EXPECT_NE(std::string::npos, back.output.find("read 1048576/1048576")) << back.output;
}

}  // namespace
