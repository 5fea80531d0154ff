// Logins to different targets proceed at once: while one target's link lock
// is held (as a management change of that target holds it), 64 initiators
// logging in together to four targets are served at every target but that
// one, whose logins complete once the lock is let go.
#include "server_fixture.h"

#include <atomic>
#include <memory>

using namespace server_test;

namespace {

constexpr int kTargets = 4;
constexpr int kInitiators = 64;
// Within the raw initiator's 10 s answer time, so the held target's logins
// are still waiting when the lock goes.
constexpr int kHoldBoundMs = 7000;

class LoginConcurrency : public ServerFixture {};

std::string TargetName(int i) { return "iqn.2026-01.test.concurrent:disk" + std::to_string(i); }

}  // namespace

TEST_F(LoginConcurrency, LoginsToOtherTargetsAreServedWhileOneTargetsLinkLockIsHeld) {
    ConfigureServer();
    std::vector<CISCSITarget*> targets;
    for (int i = 0; i < kTargets; ++i) {
        targets.push_back(AddFileTarget(TargetName(i), 1024 * 1024));
        ASSERT_NE(nullptr, targets.back());
    }
    StartServer();
    CISCSITarget* held = targets[0];
    auto heldLock = std::make_unique<LinkSyncGuard<CISCSITarget>>(held);
    auto release = [&] { heldLock.reset(); };

    std::atomic<int> othersDone{0}, othersOk{0}, heldDone{0}, heldOk{0};
    std::vector<std::thread> logins;
    for (int n = 0; n < kInitiators; ++n) {
        logins.emplace_back([&, n] {
            const int target = n % kTargets;
            RawInitiator ini(port_);
            ini.SetInitiatorName("iqn.2026-01.test.concurrent:host" + std::to_string(n));
            const bool ok = ini.connected() && ini.Login("Normal", TargetName(target));
            (target == 0 ? heldOk : othersOk) += ok ? 1 : 0;
            (target == 0 ? heldDone : othersDone)++;
        });
    }
    const int others = kInitiators - kInitiators / kTargets;
    const bool othersServed = WaitFor([&] { return othersDone.load() == others; }, kHoldBoundMs);
    const int heldDoneWhileHeld = heldDone.load();
    release();
    for (std::thread& login : logins) login.join();

    EXPECT_TRUE(othersServed) << othersDone.load() << " of " << others
                              << " logins to the other targets answered while one target's link lock was held";
    EXPECT_EQ(others, othersOk.load());
    EXPECT_EQ(0, heldDoneWhileHeld) << "a login to the held target completed while its link lock was held";
    EXPECT_EQ(kInitiators / kTargets, heldOk.load()) << "logins to the held target once its lock was let go";
}
