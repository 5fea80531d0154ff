// The initiator library against another implementation of the target side:
// tgtd (Debian tgt) on a loopback portal of its own, with a file-backed
// disk as LUN 1 of one target and a second target that demands CHAP.
// tgtd needs root; without it, or without tgt installed, the tests skip.
#include "initiator_session.h"
#include "server_fixture.h"
#include "support/port_owner.h"
#include "support/run_bounded.h"

#include "iscsi/initiator.h"

#include <csignal>
#include <spawn.h>
#include <sys/types.h>

// Runs one tgtd process for the whole suite and drives it with the initiator library over
// loopback. SetUpTestSuite creates the backing file, starts the daemon, then defines both targets
// through tgtadm; the tests share that daemon, its port and its disk through static members. Each
// test opens its own Session, and Login supplies the loopback address and current port. A setup
// step that fails leaves its reason in skip_, which SetUp turns into a failure before the test
// body runs.
extern char** environ;

using namespace initiator_test;

namespace {

constexpr const char* kPlainTarget = "iqn.2026-01.test.tgt:plain";
constexpr const char* kChapTarget = "iqn.2026-01.test.tgt:chap";
// 33554432 bytes, used both to size the backing file and to check the capacity the target reports.
constexpr long long kDiskBytes = 32ll << 20;
// Must match the --lun 1 given to tgtadm in SetUpTestSuite.
constexpr uint32_t kDiskLun = 1;
constexpr int kStartSeconds = 30;

// One tgtd for the whole suite, stopped by its process id.
class Tgtd {
public:
    // On another port when another process took this one before tgtd bound it.
    bool Start(const std::string& folder) {
        // Each pass takes a fresh port and control port. Listening ends the loop with success and
        // a timeout ends it with failure; any other outcome goes on to the next attempt.
        for (int attempt = 0; attempt < test_support::kPortAttempts; ++attempt) {
            // Ends and reaps the child of the previous attempt before pid is overwritten; on the
            // first pass there is normally none and this does nothing.
            Stop();
            port = server_test::FreePort();
            // tgtd takes control ports below 32768.
            control = 1000 + static_cast<int>((getpid() + attempt) % 30000);
            const std::string log = folder + "/tgtd.log";
            const std::string controlText = std::to_string(control);
            const std::string portal = "portal=127.0.0.1:" + std::to_string(port);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Append mode keeps the output of earlier attempts, since they all write to the same
            // log. Descriptor 1 has to be opened before it is duplicated onto 2, so that stderr
            // lands in the file too.
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            // The array points into controlText and portal, so both strings must outlive the spawn
            // call. With -f tgtd stays in the foreground, which makes the spawned pid the one to
            // kill later.
            const char* argv[] = {"tgtd", "-f", "-C", controlText.c_str(), "--iscsi", portal.c_str(), nullptr};
            int rc = posix_spawnp(&pid, "tgtd", &actions, nullptr, const_cast<char* const*>(argv), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) {
                // After a failed spawn the content of pid is unspecified; -1 keeps Stop() from
                // signalling some unrelated process.
                pid = -1;
                return false;
            }
            const auto outcome = test_support::WaitUntilListening(&pid, {port}, kStartSeconds * 1000);
            if (outcome == test_support::ListenOutcome::Listening) return true;
            if (outcome == test_support::ListenOutcome::TimedOut) return false;
        }
        return false;
    }

    // tgtd does not end on SIGTERM while it has targets; nothing of it is kept.
    void Stop() {
        // The guard matters: kill() with 0 would hit the caller's process group, and with -1 every
        // process it may signal, which for root is nearly the whole system.
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        // Reaps the child, so no zombie remains and the id is not forgotten while still in use.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // Records a test failure with tgtadm's output and also returns false, because ADD_FAILURE does
    // not leave the function; callers chain calls with && to stop at the first error. The
    // arguments go into a command string unquoted.
    bool Admin(const std::string& arguments) {
        RunResult r =
            RunBounded("tgtadm -C " + std::to_string(control) + " --lld iscsi " + arguments, 30);
        if (r.status != 0) ADD_FAILURE() << "tgtadm " << arguments << ": " << r.output;
        return r.status == 0;
    }

    uint16_t port = 0;

private:
    pid_t pid = -1;
    // Lies between 1000 and 30999: process id 45000 on attempt 1 gives 45001 % 30000 = 15001,
    // hence 16001. Admin() must use the value of the last attempt.
    int control = 0;
};

class InitiatorTgtdTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "tgtd needs root";
            return;
        }
        if (!HaveProgram("tgtd") || !HaveProgram("tgtadm")) {
            skip_ = "tgt is not installed";
            return;
        }
        dir_ = new test_support::TempDir("initiator-tgtd");
        disk_ = dir_->path() + "/disk.img";
        int fd = ::open(disk_.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, kDiskBytes) != 0) {
            skip_ = "cannot make the backing file";
            return;
        }
        ::close(fd);
        tgtd_ = new Tgtd;
        if (!tgtd_->Start(dir_->path())) {
            skip_ = "tgtd did not start: " + RunBounded("cat " + dir_->path() + "/tgtd.log", 10).output;
            return;
        }
        // Order counts: a target must exist before a LUN or address is bound to it, and an account
        // before it is bound to a target. Both targets share one backing file. alice is the
        // account the initiator logs in with; tgtself, bound with --outgoing, is the one the
        // target proves itself with.
        bool ok = tgtd_->Admin(std::string("--mode target --op new --tid 1 --targetname ") + kPlainTarget) &&
                  tgtd_->Admin("--mode logicalunit --op new --tid 1 --lun 1 --backing-store " + disk_) &&
                  tgtd_->Admin("--mode target --op bind --tid 1 --initiator-address ALL") &&
                  tgtd_->Admin(std::string("--mode target --op new --tid 2 --targetname ") + kChapTarget) &&
                  tgtd_->Admin("--mode logicalunit --op new --tid 2 --lun 1 --backing-store " + disk_) &&
                  tgtd_->Admin("--mode target --op bind --tid 2 --initiator-address ALL") &&
                  tgtd_->Admin("--mode account --op new --user alice --password alicesecret12") &&
                  tgtd_->Admin("--mode account --op bind --tid 2 --user alice") &&
                  tgtd_->Admin("--mode account --op new --user tgtself --password targetsecret34") &&
                  tgtd_->Admin("--mode account --op bind --tid 2 --user tgtself --outgoing");
        if (!ok) skip_ = "tgtadm could not configure the targets";
    }

    // The daemon is stopped before the directory with its disk and log goes away. Both pointers
    // may still be null when setup returned early.
    static void TearDownTestSuite() {
        if (tgtd_ != nullptr) tgtd_->Stop();
        delete tgtd_;
        tgtd_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_FAIL() << skip_;
    }

    // Returns the library's result, 0 on success. Left at their defaults, the arguments offer no
    // CHAP; a null targetSecret asks for no proof from the target.
    int Login(Session& s, const char* target, const char* user = "", const char* secret = "",
              const char* targetSecret = nullptr) {
        return iscsi_login_mutual(s.get(), 0, kLoopback, tgtd_->port, target, user, secret, targetSecret);
    }

    // Empty means the suite is ready; otherwise it holds the reason reported for each test.
    static inline std::string skip_;
    static inline test_support::TempDir* dir_ = nullptr;
    static inline std::string disk_;
    static inline Tgtd* tgtd_ = nullptr;
};

TEST_F(InitiatorTgtdTest, DiscoveryListsTheTargets) {
    Session s;
    ASSERT_EQ(0, iscsi_discover_get_targets(s.get(), kLoopback, tgtd_->port));
    std::vector<std::string> names;
    for (const iscsi_discovered_target* t : s.Targets()) {
        names.emplace_back(t->name);
        EXPECT_EQ(kLoopback, t->portals[0].address) << t->name;
        EXPECT_EQ(tgtd_->port, t->portals[0].port) << t->name;
    }
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), kPlainTarget));
}

TEST_F(InitiatorTgtdTest, InquiryCapacityAndDataOfTheDisk) {
    Session s;
    ASSERT_EQ(0, Login(s, kPlainTarget));
    _INQUIRYDATA controller{}, disk{};
    ASSERT_EQ(0, iscsi_scsi_inquiry(s.get(), 0, &controller));
    // The mask keeps the low five bits, where INQUIRY data carries the device type; the bits above
    // are the qualifier.
    EXPECT_EQ(0x0C, controller.DeviceType & 0x1F) << "LUN 0 of tgt is its controller";
    ASSERT_EQ(0, iscsi_scsi_inquiry(s.get(), kDiskLun, &disk));
    EXPECT_EQ(0x00, disk.DeviceType & 0x1F);
    // tgt answers the first command after a login with a unit attention
    // (power on or reset); TEST UNIT READY takes it.
    const uint8_t testUnitReady[16] = {};
    // Has to come after the login and before the capacity read, which would otherwise receive the
    // unit attention and fail its assertion. The INQUIRY commands above do not consume it.
    EXPECT_NE(0, iscsi_scsi_command(s.get(), kDiskLun, testUnitReady, nullptr, 0, nullptr, nullptr, nullptr));
    uint64_t last = 0;
    uint32_t block = 0;
    ASSERT_EQ(0, iscsi_scsi_read_caps16(s.get(), kDiskLun, &last, &block));
    // The target returns the address of the last block, not a count, hence the + 1: with 512-byte
    // blocks, last is 65535 and 65536 * 512 gives 33554432.
    EXPECT_EQ(kDiskBytes, static_cast<long long>((last + 1) * block));

    // tgt asks for everything past its first burst with R2Ts, 8 KiB a segment.
    const std::vector<uint8_t> pattern = Pattern(1 << 20, 11);
    // 1048576 / 512 = 2048 blocks. Written from block 8 they end at block 2055, well inside the
    // disk.
    const uint32_t blocks = static_cast<uint32_t>(pattern.size() / 512);
    uint32_t done = 0;
    ASSERT_EQ(0, iscsi_scsi_write16(s.get(), kDiskLun, pattern.data(), 8, blocks, &done));
    EXPECT_EQ(pattern.size(), done);
    std::vector<uint8_t> back(pattern.size());
    ASSERT_EQ(0, iscsi_scsi_read10_ex(s.get(), kDiskLun, back.data(), 8, blocks));
    EXPECT_TRUE(back == pattern);
    EXPECT_EQ(0, iscsi_nop_ping(s.get()));
    EXPECT_EQ(0, iscsi_logout(s.get()));
}

TEST_F(InitiatorTgtdTest, ChapOneWayAndMutual) {
    struct Case {
        const char* label;
        const char* user;
        const char* secret;
        // Null for one-way CHAP; otherwise the secret the target is expected to prove.
        const char* targetSecret;
        bool admitted;
    } cases[] = {
        {"one-way, right secret", "alice", "alicesecret12", nullptr, true},
        {"one-way, wrong secret", "alice", "wrongsecret99", nullptr, false},
        {"no CHAP offered", "", "", nullptr, false},
        {"mutual, right secrets", "alice", "alicesecret12", "targetsecret34", true},
        {"mutual, target proves another secret", "alice", "alicesecret12", "notthesecret", false},
    };
    for (const Case& c : cases) {
        // A new session per case, so a refused login leaves no state for the next one.
        Session s;
        int rc = Login(s, kChapTarget, c.user, c.secret, c.targetSecret);
        if (!c.admitted) {
            EXPECT_NE(0, rc) << c.label;
            continue;
        }
        // A fatal assertion here leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(0, rc) << c.label;
        _INQUIRYDATA inquiry{};
        EXPECT_EQ(0, iscsi_scsi_inquiry(s.get(), kDiskLun, &inquiry)) << c.label;
        EXPECT_EQ(0, iscsi_logout(s.get())) << c.label;
    }
}

}  // namespace
