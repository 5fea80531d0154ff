// CHAP guessing over iSCSI: a flood of wrong responses is checked no faster
// than the management login's pacing allows (per source address, per
// initiator name), a paced connection is answered within the login time-out,
// the right secret from another address logs in meanwhile, and the log says
// who was refused.
#include "server_fixture.h"
#include "chap_login.h"

#include "common/login_guard.h"
#include "iscsi/chap.h"
#include "iscsi/chap_codec.h"
#include "support/case_names.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace server_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "alice";
constexpr const char* kSecret = "alicesecret12";
// Short, so a connection waiting for its turn past it shows at once.
constexpr int kLoginTimeoutSeconds = 6;
constexpr int kFloodThreads = 16;
constexpr int kFloodAttempts = 10000;
constexpr auto kFloodTime = std::chrono::seconds(20);

constexpr uint16_t kStatusAuthFailed = 0x0201;
constexpr uint16_t kStatusServiceUnavailable = 0x0301;

// The most checks one key's pacing lets through within `window`: the free
// failures, then turns spaced by the doubling delay.
int AllowedChecks(std::chrono::milliseconds window) {
    const LoginGuardLimits limits;
    int checks = static_cast<int>(limits.freeFailures) + 1;
    uint64_t at = 0, delay = limits.firstDelayMs;
    while ((at += delay) <= static_cast<uint64_t>(window.count())) {
        checks++;
        delay = std::min<uint64_t>(delay * 2, limits.maxDelayMs);
    }
    return checks;
}

// Seconds the pacing takes at least before `checks` responses of one key
// have been checked.
double SecondsToCheck(int checks) {
    const LoginGuardLimits limits;
    double seconds = 0;
    uint64_t delay = limits.firstDelayMs;
    for (int i = static_cast<int>(limits.freeFailures) + 1; i < checks; i++) {
        seconds += delay / 1000.0;
        delay = std::min<uint64_t>(delay * 2, limits.maxDelayMs);
    }
    return seconds;
}

struct Flood {
    const char* what;
    // Source addresses of the wrong responses, taken in turn.
    std::vector<std::string> sources;
    // One initiator name for every attempt, or a new one each time.
    bool oneInitiator;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.what; }

struct FloodCounts {
    std::atomic<int> attempts{0}, checked{0}, paced{0}, other{0};
    std::atomic<long long> longestMs{0};
    // When each checked answer came (ms since the flood began), for a failure's message.
    std::mutex lock;
    std::string checkedAt;
};

// A server with one target whose CHAP user is kUser.
class ChapServer : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ASSERT_EQ(0, setenv(kLoginTimeoutEnv, std::to_string(kLoginTimeoutSeconds).c_str(), 1));
        ConfigureServer();
        CISCSITarget* target = AddFileTarget(kTargetName, 1024 * 1024, 1);
        ASSERT_NE(nullptr, target);
        ASSERT_EQ(0, addedituser(kStoreNewRowId, kUser, kSecret, 0, ""));
        ASSERT_EQ(0, linktargetchap(target->GetTargetConfigPtr()->ID, kUser, kChapLinkUser, 0));
        StartServer();
    }
    void TearDown() override {
        unsetenv(kLoginTimeoutEnv);
        ServerFixture::TearDown();
    }

    // Wrong responses from the flood's sources until kFloodAttempts were
    // sent or kFloodTime passed.
    void RunFlood(const Flood& flood, FloodCounts* counts) {
        const auto begun = Clock::now();
        const auto end = begun + kFloodTime;
        std::vector<std::thread> threads;
        for (int t = 0; t < kFloodThreads; t++) {
            threads.emplace_back([&, t] {
                for (int n = t; Clock::now() < end; n += kFloodThreads) {
                    if (counts->attempts.fetch_add(1) >= kFloodAttempts) break;
                    RawInitiator ini(port_, flood.sources[n % flood.sources.size()].c_str());
                    if (!ini.connected()) {
                        counts->other++;
                        continue;
                    }
                    const std::string initiator =
                        "iqn.2026-01.test.flood:" + (flood.oneInitiator ? std::string("one") : std::to_string(n));
                    const auto started = Clock::now();
                    const int status = ChapLogin(ini, initiator, "wrong-guess-" + std::to_string(n), false);
                    const long long tookMs =
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
                    long long longest = counts->longestMs.load();
                    while (tookMs > longest && !counts->longestMs.compare_exchange_weak(longest, tookMs)) {
                    }
                    if (status == kStatusAuthFailed) {
                        counts->checked++;
                        std::lock_guard<std::mutex> hold(counts->lock);
                        counts->checkedAt += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                Clock::now() - begun).count()) + " ";
                    } else if (status != kStatusServiceUnavailable) {
                        std::lock_guard<std::mutex> hold(counts->lock);
                        counts->checkedAt += "(status " + std::to_string(status) + ") ";
                    }
                    if (status == kStatusServiceUnavailable)
                        counts->paced++;
                    else if (status != kStatusAuthFailed)
                        counts->other++;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }

    std::string SecurityLog() const {
        std::ifstream in(dir_.path() + "/QuarvellSecurity.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

class ChapPacing : public ChapServer, public ::testing::WithParamInterface<Flood> {};

TEST_P(ChapPacing, WrongResponsesAreCheckedOnlyAsThePacingAllows) {
    const Flood& flood = GetParam();
    FloodCounts counts;
    const auto started = Clock::now();
    std::thread flooder([&] { RunFlood(flood, &counts); });

    // Once the flood is paced, the right secret from an address and an
    // initiator name of its own logs in.
    const bool pacedSoon = WaitFor([&] { return counts.paced.load() > 0; }, 10000);
    int good = kNoAnswer;
    if (pacedSoon) {
        RawInitiator ini(port_, "127.0.0.2");
        good = ini.connected() ? ChapLogin(ini, "iqn.2026-01.test.good:host", kSecret, true) : kNoAnswer;
    }
    const int pacedBeforeGood = counts.paced.load();
    flooder.join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    ASSERT_TRUE(pacedSoon) << "the flood was never paced: " << counts.checked << " of " << counts.attempts
                           << " wrong responses checked";
    EXPECT_EQ(0, good) << "the right secret from 127.0.0.2 was refused while 127.0.0.1 was paced";
    EXPECT_GT(pacedBeforeGood, 0);
    const int allowed = AllowedChecks(elapsed);
    EXPECT_LE(counts.checked.load(), allowed)
        << "checked " << counts.checked << " wrong responses in " << elapsed.count() << " ms, at " << counts.checkedAt;
    // A connection waits for its turn only within its login time-out.
    EXPECT_LE(counts.longestMs.load(), (kLoginTimeoutSeconds + 3) * 1000LL);
    EXPECT_EQ(0, counts.other.load()) << "attempts closed without an answer: " << counts.checkedAt;
    std::cout << flood.what << ": " << counts.attempts.load() << " wrong responses in " << elapsed.count()
              << " ms, " << counts.checked.load() << " checked (at most " << allowed << " allowed), "
              << counts.paced.load() << " answered 'service unavailable' unchecked, longest answer "
              << counts.longestMs.load() << " ms; checking " << kFloodAttempts << " would take at least "
              << SecondsToCheck(kFloodAttempts) / 3600.0 << " h\n";

    // The security record names the initiator, the CHAP user and the
    // address of both kinds of refusal.
    const std::string initiator = flood.oneInitiator ? "iqn.2026-01.test.flood:one" : "iqn.2026-01.test.flood:";
    EXPECT_TRUE(WaitFor([&] {
        const std::string log = SecurityLog();
        return log.find("A login of initiator " + initiator) != std::string::npos &&
               log.find("was refused: the CHAP response of the user alice was not accepted: the user is not known "
                        "here, the secret given for it is wrong") != std::string::npos &&
               log.find("was refused: the CHAP response of the user alice was not checked: too many failed CHAP "
                        "logins") != std::string::npos;
    }, 5000)) << SecurityLog();
    // Whichever of the flood's addresses a checked response came from.
    const std::string log = SecurityLog();
    EXPECT_TRUE(std::any_of(flood.sources.begin(), flood.sources.end(), [&](const std::string& source) {
        return log.find(" from " + source + " was refused: the CHAP response of the user alice") != std::string::npos;
    })) << log;
}

std::vector<std::string> Sources(int first, int count) {
    std::vector<std::string> sources;
    for (int i = 0; i < count; i++) sources.push_back("127.0.0." + std::to_string(first + i));
    return sources;
}

INSTANTIATE_TEST_SUITE_P(Floods, ChapPacing,
                         ::testing::Values(Flood{"one address, a new initiator name each time", {"127.0.0.1"}, false},
                                           Flood{"one initiator name from eight addresses", Sources(3, 8), true}),
                         test_support::NameFromWhat());

// Initiator names are not secret: strangers guessing with a victim's name
// from other addresses never pace the victim's own logins from the address
// it logged in from before, while their guesses at the name stay paced.
struct Strangers {
    const char* what;
    int addresses;
};

void PrintTo(const Strangers& strangers, std::ostream* out) { *out << strangers.what; }

class ChapVictim : public ChapServer, public ::testing::WithParamInterface<Strangers> {};

TEST_P(ChapVictim, LogsInWithinTwoSecondsWhileStrangersGuessWithItsName) {
    constexpr const char* kVictim = "iqn.2026-01.test.victim:host";
    constexpr const char* kVictimAddress = "127.0.0.2";
    constexpr auto kVictimBound = std::chrono::seconds(2);
    constexpr auto kAttack = std::chrono::seconds(15);
    {
        RawInitiator ini(port_, kVictimAddress);
        ASSERT_TRUE(ini.connected());
        ASSERT_EQ(0, ChapLogin(ini, kVictim, kSecret, true)) << "the victim's first login, before any guessing";
    }
    FloodCounts counts;
    const Flood flood{"strangers", Sources(3, GetParam().addresses), true};
    std::atomic<bool> stop{false};
    const auto begun = Clock::now();
    std::vector<std::thread> guessers;
    for (int t = 0; t < kFloodThreads; t++) {
        guessers.emplace_back([&, t] {
            for (int n = t; !stop && Clock::now() - begun < kAttack; n += kFloodThreads) {
                RawInitiator ini(port_, flood.sources[n % flood.sources.size()].c_str());
                if (!ini.connected()) continue;
                counts.attempts++;
                const int status = ChapLogin(ini, kVictim, "wrong-guess-" + std::to_string(n), false);
                if (status == kStatusAuthFailed) counts.checked++;
                if (status == kStatusServiceUnavailable) counts.paced++;
            }
        });
    }
    // The victim logs in again and again, from its own address with its
    // right secret, while the guessing goes on.
    std::vector<long long> took;
    std::vector<int> statuses;
    while (Clock::now() - begun < kAttack - std::chrono::seconds(1)) {
        RawInitiator ini(port_, kVictimAddress);
        const auto started = Clock::now();
        statuses.push_back(ini.connected() ? ChapLogin(ini, kVictim, kSecret, true) : kNoAnswer);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    for (std::thread& thread : guessers) thread.join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);

    ASSERT_GE(took.size(), 5u);
    for (size_t i = 0; i < took.size(); i++) {
        EXPECT_EQ(0, statuses[i]) << "login " << i << " of the victim";
        EXPECT_LE(took[i], std::chrono::duration_cast<std::chrono::milliseconds>(kVictimBound).count())
            << "login " << i << " of the victim";
    }
    EXPECT_GT(counts.paced.load(), 0) << "the strangers were never paced: " << counts.checked << " of "
                                      << counts.attempts << " checked";
    // Every stranger's guess takes a turn of the name: together they are
    // checked no faster than one address alone.
    EXPECT_LE(counts.checked.load(), AllowedChecks(elapsed)) << counts.attempts << " guesses in " << elapsed.count()
                                                             << " ms";
    std::cout << GetParam().what << ": " << took.size() << " logins of the victim, longest "
              << *std::max_element(took.begin(), took.end()) << " ms; " << counts.attempts << " guesses, "
              << counts.checked << " checked, " << counts.paced << " paced\n";
}

// Another account's good logins, however many and with whatever initiator
// names, never push the victim out of the clients admitted lately: guessing
// with its name from twenty addresses afterwards leaves its logins unpaced.
TEST_F(ChapServer, AnotherAccountsLoginsNeverEvictAnAdmittedInitiator) {
    constexpr const char* kVictim = "iqn.2026-01.test.evict:victim";
    constexpr const char* kVictimAddress = "127.0.0.2";
    constexpr const char* kOther = "bob";
    constexpr const char* kOtherSecret = "bobsecret1234";
    constexpr int kOtherLogins = 5000;
    constexpr int kVictimLogins = 10;
    constexpr auto kVictimBound = std::chrono::seconds(2);
    ASSERT_EQ(0, addedituser(kStoreNewRowId, kOther, kOtherSecret, 0, ""));
    ASSERT_EQ(0, linktargetchap(g_IscsiTargetServer.FindTargetByName(kTargetName)->GetTargetConfigPtr()->ID, kOther,
                                kChapLinkUser, 0));
    {
        RawInitiator ini(port_, kVictimAddress);
        ASSERT_EQ(0, ChapLogin(ini, kVictim, kSecret, true)) << "the victim's first login";
    }
    // The other account's logins, each with a new initiator name, from
    // addresses of its own.
    std::atomic<int> good{0};
    std::vector<std::thread> logins;
    for (int t = 0; t < 8; t++)
        logins.emplace_back([&, t] {
            for (int n = t; n < kOtherLogins; n += 8) {
                RawInitiator ini(port_, ("127.0.1." + std::to_string(1 + n % 4)).c_str());
                good += ini.connected() &&
                        ChapLogin(ini, "iqn.2026-01.test.evict:other" + std::to_string(n), kOtherSecret, false,
                                  kTargetName, kOther) == 0;
            }
        });
    for (std::thread& login : logins) login.join();
    ASSERT_EQ(kOtherLogins, good.load()) << "the other account's logins";

    std::atomic<bool> stop{false};
    std::atomic<int> paced{0};
    std::vector<std::thread> guessers;
    const std::vector<std::string> sources = Sources(3, 20);
    for (int t = 0; t < kFloodThreads; t++)
        guessers.emplace_back([&, t] {
            for (int n = t; !stop; n += kFloodThreads) {
                RawInitiator ini(port_, sources[n % sources.size()].c_str());
                if (ini.connected() &&
                    ChapLogin(ini, kVictim, "wrong-guess-" + std::to_string(n), false) == kStatusServiceUnavailable)
                    paced++;
            }
        });
    // The guessing has made the victim's name paced before the victim comes back.
    WaitFor([&] { return paced.load() > 0; }, 10000);
    int ok = 0;
    std::string took;
    for (int i = 0; i < kVictimLogins; i++) {
        RawInitiator ini(port_, kVictimAddress);
        const auto started = Clock::now();
        const int status = ini.connected() ? ChapLogin(ini, kVictim, kSecret, true) : kNoAnswer;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        ok += status == 0 && ms <= std::chrono::duration_cast<std::chrono::milliseconds>(kVictimBound).count();
        took += std::to_string(status) + "/" + std::to_string(ms) + "ms ";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop = true;
    for (std::thread& guesser : guessers) guesser.join();
    EXPECT_GT(paced.load(), 0) << "the guesses with the victim's name were never paced";
    EXPECT_EQ(kVictimLogins, ok) << "the victim's logins (status/time): " << took;
    std::cout << kOtherLogins << " logins of another account, then " << ok << "/" << kVictimLogins
              << " logins of the victim while " << paced.load() << " guesses were paced: " << took << "\n";
}

INSTANTIATE_TEST_SUITE_P(Guessers, ChapVictim,
                         ::testing::Values(Strangers{"three other addresses", 3},
                                           Strangers{"twenty other addresses", 20}),
                         test_support::NameFromWhat());

}  // namespace
}  // namespace server_test
