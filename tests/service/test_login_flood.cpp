// What strangers can hold on targetd's iSCSI port before they log in, with
// a targetd on free ports and a short login time-out: 2,000 idle
// connections from one address leave the thread count bounded, the cap is
// logged once, management still answers, a real initiator from another
// address still logs in, and every idle connection is closed after the
// time-out; a logged-in session idle for longer than the time-out is kept.
// Discovery sessions have caps and an idle time-out of their own; eight
// addresses that refill their connections leave room for a ninth; a
// descriptor limit reached refuses connections without spinning, and leaves
// room for an address that holds less than its share.
#include "replication_services.h"
#include "support/raw_initiator.h"
#include "support/socket_flood.h"

#include "eventlog/trace_budget.h"
#include "eventlog/eventlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using replication_test::Count;
using replication_test::I;
using replication_test::Service;
using rpc_test::FreeLoopbackPort;
using test_support::ClosedByPeer;
using test_support::ConnectFrom;
using test_support::RaiseOpenFileLimit;

constexpr const char* kTargetName = "iqn.2026-01.test.flood:disk";
constexpr long long kDiskBytes = 8ll * 1024 * 1024;
constexpr int kIdleConnections = 2000;
constexpr int kLoginTimeoutS = 6;
// The cap of pending logins per address the service is started with.
constexpr int kPerAddressCap = 32;
// Threads the service may start besides those of pending logins (close,
// accept and management threads come and go).
constexpr int kThreadMargin = 16;
// Descriptors besides: refused connections not yet closed, the probes'
// connections, log and store files.
constexpr int kDescriptorMargin = 64;

int Threads(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// The numbers named in a folder of /proc (a process's descriptors or
// threads); none when it cannot be listed.
std::vector<long> Numbers(const std::string& path)
{
    std::vector<long> numbers;
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return numbers;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') numbers.push_back(std::atol(entry->d_name));
    ::closedir(folder);
    return numbers;
}

// The process's open descriptors.
int Descriptors(pid_t pid)
{
    const std::vector<long> open = Numbers("/proc/" + std::to_string(pid) + "/fd");
    return open.empty() ? -1 : static_cast<int>(open.size());
}

// The lowest descriptor number the process has free: every one below it is open.
rlim_t LowestFreeDescriptor(pid_t pid)
{
    std::vector<long> open = Numbers("/proc/" + std::to_string(pid) + "/fd");
    std::sort(open.begin(), open.end());
    long lowest = 0;
    for (long fd : open) lowest += fd == lowest ? 1 : 0;
    return static_cast<rlim_t>(lowest);
}

// Processor time used, user and system, in clock ticks, from a stat file of
// /proc: a process's or one of its threads'.
long long StatTicks(const std::string& path)
{
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    // After the name come the state (field 3) ... utime (14) and stime (15).
    std::istringstream fields(text.substr(end + 2));
    std::vector<std::string> values;
    for (std::string value; values.size() < 13 && fields >> value;) values.push_back(value);
    return values.size() < 13 ? -1 : std::atoll(values[11].c_str()) + std::atoll(values[12].c_str());
}

// Processor time the process has used, in clock ticks.
long long ProcessorTicks(pid_t pid)
{
    return StatTicks("/proc/" + std::to_string(pid) + "/stat");
}

// Each thread of the process with the processor time it has used, in clock ticks.
std::map<pid_t, long long> ThreadTicks(pid_t pid)
{
    std::map<pid_t, long long> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (long thread : Numbers(tasks)) {
        const long long ticks = StatTicks(tasks + std::to_string(thread) + "/stat");
        if (ticks >= 0) threads[static_cast<pid_t>(thread)] = ticks;
    }
    return threads;
}

// What the service's processor did while newcomers from 127.0.0.3 knocked
// every 20 ms for three seconds.
struct Knocking {
    int knocks = 0;
    double seconds = 0;
    // All its threads', per knock: each may cost a connection's set-up.
    double msPerKnock = 0;
    // The threads there at the end, as a share of a core. A loop that spins,
    // in the accept thread, the close thread or receive threads, keeps its
    // thread; the set-up and tear-down of the knocks' connections are done
    // by threads that come and go.
    double lastingThreads = 0;
};

Knocking Knock(pid_t pid, int port)
{
    const std::map<pid_t, long long> threadsBefore = ThreadTicks(pid);
    const long long ticksBefore = ProcessorTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    Knocking result;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        const int fd = ConnectFrom("127.0.0.3", port);
        if (fd >= 0) ::close(fd);
        ++result.knocks;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::map<pid_t, long long> threadsAfter = ThreadTicks(pid);
    const long long ticksAfter = ProcessorTicks(pid);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    result.msPerKnock = static_cast<double>(ticksAfter - ticksBefore) * tick * 1000 / result.knocks;
    long long lasting = 0;
    for (const auto& [thread, ticks] : threadsAfter) {
        const auto before = threadsBefore.find(thread);
        lasting += ticks - (before == threadsBefore.end() ? 0 : before->second);
    }
    result.lastingThreads = static_cast<double>(lasting) * tick / result.seconds;
    return result;
}

using Settings = std::vector<std::pair<const char*, std::string>>;

// The settings of the first test: a short login time-out and a small cap per address.
Settings ShortLoginTimeOut()
{
    return {{"QUARVELL_LOGIN_TIMEOUT", std::to_string(kLoginTimeoutS)},
            {"QUARVELL_LOGIN_PENDING_PER_ADDRESS", std::to_string(kPerAddressCap)}};
}

// iscsi-inq from 127.0.0.1 (a login and an INQUIRY) again and again on a
// thread of its own until stopped, each run timed.
class Prober {
public:
    explicit Prober(const std::string& url)
    {
        thread_ = std::thread([this, url] {
            while (!stop_.load()) {
                const auto start = std::chrono::steady_clock::now();
                const RunResult run = RunBounded("iscsi-inq " + url, kProbeBoundS);
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count();
                std::lock_guard hold(lock_);
                (run.status == 0 ? times_ : failed_).push_back(ms);
                if (run.status != 0 && firstFailure_.empty()) firstFailure_ = run.output;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Prober() { Stop(); }

    void Stop()
    {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    size_t Runs()
    {
        std::lock_guard hold(lock_);
        return times_.size() + failed_.size();
    }
    // Every run succeeded within the bound; prints the times.
    void Check(const char* during)
    {
        Stop();
        std::vector<long long> sorted = times_;
        std::sort(sorted.begin(), sorted.end());
        std::printf("iscsi-inq from 127.0.0.1 %s: %zu succeeded, %zu failed; median %lld ms, slowest %lld ms\n",
                    during, sorted.size(), failed_.size(), sorted.empty() ? -1 : sorted[sorted.size() / 2],
                    sorted.empty() ? -1 : sorted.back());
        EXPECT_GE(sorted.size(), 3u) << "too few runs to tell";
        EXPECT_TRUE(failed_.empty()) << firstFailure_;
        // The login and INQUIRY take milliseconds. A port kept full would
        // make most runs wait for a flood connection's login time-out (or
        // refuse them); one slow run on a loaded machine is no such sign.
        if (!sorted.empty()) {
            EXPECT_LT(sorted[sorted.size() / 2], kProbeLatencyBoundMs);
        }
    }

    // Whole seconds a run may take before it counts as failed.
    static constexpr int kProbeBoundS = 10;
    static constexpr long long kProbeLatencyBoundMs = kLoginTimeoutS * 1000;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<long long> times_;
    std::vector<long long> failed_;
    std::string firstFailure_;
};

// The largest thread and descriptor counts of the service seen so far.
struct Peaks {
    int threads = 0;
    int descriptors = 0;
    void Sample(pid_t pid)
    {
        threads = std::max(threads, Threads(pid));
        descriptors = std::max(descriptors, Descriptors(pid));
    }
};

class LoginFlood : public testing::Test {
protected:
    void SetUp() override
    {
        if (RunBounded("sh -c 'command -v iscsi-inq && command -v qemu-io'", 10).status != 0)
            GTEST_FAIL() << "iscsi-inq or qemu-io is not installed";
        // The floods' sockets are this process's own; the service started
        // from here inherits the limit.
        if (!RaiseOpenFileLimit(kIdleConnections + 1024))
            GTEST_FAIL() << "the open-file limit cannot hold " << kIdleConnections << " sockets";
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    }

    // Starts the service with the settings in its environment.
    void Start(const Settings& settings)
    {
        for (const auto& [name, value] : settings) ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
        service.Start();
        for (const auto& setting : settings) ::unsetenv(setting.first);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(service.AddFileTarget(kTargetName, kDiskBytes), 0u) << service.process.Log();
        pid = service.process.pid;
        threadsBefore = Threads(pid);
        descriptorsBefore = Descriptors(pid);
        ASSERT_GT(threadsBefore, 0);
        ASSERT_GT(descriptorsBefore, 0);
    }

    void TearDown() override
    {
        for (int fd : idle) ::close(fd);
    }

    Service service;
    std::vector<int> idle;
    pid_t pid = -1;
    int threadsBefore = 0;
    int descriptorsBefore = 0;
};

TEST_F(LoginFlood, IdleConnectionsAreCappedAndTimedOutWhileOthersLogIn)
{
    Start(ShortLoginTimeOut());
    const int before = threadsBefore;
    // 127.0.0.2 reaches the service on 127.0.0.1 as another address would.
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = ConnectFrom("127.0.0.2", service.process.iscsiPort);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        idle.push_back(fd);
    }
    ASSERT_TRUE(targetd_test::WaitFor([&] { return Count(service.process.Log(), "reached the cap of") > 0; }, 5000))
        << service.process.Log();
    const int during = Threads(pid);
    std::printf("threads before the flood %d, with %d idle connections %d\n", before, kIdleConnections, during);
    EXPECT_LE(during, before + kPerAddressCap + kThreadMargin);
    EXPECT_EQ(Count(service.process.Log(), "from 127.0.0.2 reached the cap of"), 1u) << "the cap is logged once";

    // Management and a real initiator are served while the flood holds its places.
    _ISCSI_TARGET record{};
    MHANDLE target = 0;
    EXPECT_EQ(I(service.client.FindNextTarget(0, &target)), 0);
    EXPECT_EQ(I(service.client.GetTargetConfig(target, &record)), 0);
    const auto start = std::chrono::steady_clock::now();
    const RunResult inquiry = RunBounded("iscsi-inq " + service.process.Url(kTargetName), kLoginTimeoutS - 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("iscsi-inq during the flood: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(inquiry.status, 0) << inquiry.output << service.process.Log();
    size_t held = 0;
    for (int fd : idle) held += ClosedByPeer(fd) ? 0 : 1;
    EXPECT_GE(held, static_cast<size_t>(kPerAddressCap)) << "the initiator logged in while the flood held its places";

    // Every idle connection is ended once the time-out has passed.
    const auto allClosed = [&] {
        for (int fd : idle)
            if (!ClosedByPeer(fd)) return false;
        return true;
    };
    EXPECT_TRUE(targetd_test::WaitFor(allClosed, (kLoginTimeoutS + 5) * 1000));
    EXPECT_NE(service.process.Log().find("did not log in within"), std::string::npos);
    EXPECT_TRUE(targetd_test::WaitFor([&] { return Threads(pid) <= before + kThreadMargin; }, 5000))
        << Threads(pid);
}

TEST_F(LoginFlood, ALoggedInSessionIdleLongerThanTheTimeOutIsKept)
{
    Start(ShortLoginTimeOut());
    const std::string pause = std::to_string((kLoginTimeoutS + 2) * 1000);
    const RunResult run = RunBounded("qemu-io -f raw -c 'read 0 4k' -c 'sleep " + pause + "' -c 'read 0 4k' " +
                                         service.process.Url(kTargetName),
                                     kLoginTimeoutS + 30);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(service.process.Log().find("did not log in within"), std::string::npos) << service.process.Log();
}

TEST_F(LoginFlood, DiscoverySessionsHaveCapsAndAnIdleTimeOutOfTheirOwn)
{
    constexpr int kAttempts = 1500;
    constexpr size_t kDiscoveryPerAddress = 8;  // the default
    // Longer than the flood takes on a loaded machine: the held sessions
    // stay until it ends.
    constexpr int kIdleS = 25;
    // The flood spends the minute's budget of lines that unidentified
    // sessions set off; a minute of 5 s lets the idle close write its own.
    Start({{"QUARVELL_DISCOVERY_IDLE_TIMEOUT", std::to_string(kIdleS)}, {"QUARVELL_LOG_MINUTE_SECONDS", "5"}});
    Prober prober(service.process.Url(kTargetName));
    Peaks peaks;
    std::vector<std::unique_ptr<test_support::RawInitiator>> held;
    int refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAttempts; ++i) {
        auto session = std::make_unique<test_support::RawInitiator>(service.process.iscsiPort, "127.0.0.2");
        ASSERT_TRUE(session->connected()) << "connection " << i << ": " << std::strerror(errno);
        session->SetInitiatorName("iqn.2026-01.test.flood:discovery" + std::to_string(i));
        if (session->Login("Discovery", ""))
            held.push_back(std::move(session));
        else
            ++refused;
        if (i % 50 == 0) peaks.Sample(pid);
    }
    const long long floodMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    peaks.Sample(pid);
    // Probes until a few ran during the held sessions too.
    EXPECT_TRUE(targetd_test::WaitFor([&] { return prober.Runs() >= 5; }, 30000));
    prober.Check("during 1,500 discovery logins from 127.0.0.2");
    std::printf("%d discovery logins in %lld ms: %zu held, %d refused; threads %d -> at most %d, descriptors %d -> "
                "at most %d\n", kAttempts, floodMs, held.size(), refused, threadsBefore, peaks.threads,
                descriptorsBefore, peaks.descriptors);
    // Past the idle time-out (a flood slower than it on a loaded machine),
    // held sessions are closed and others take their places.
    const size_t rounds = 1 + static_cast<size_t>(floodMs / (kIdleS * 1000));
    const auto open = std::count_if(held.begin(), held.end(), [](const auto& session) {
        return !ClosedByPeer(session->fd());
    });
    EXPECT_EQ(static_cast<size_t>(open), kDiscoveryPerAddress);
    EXPECT_GE(held.size(), kDiscoveryPerAddress);
    EXPECT_LE(held.size(), kDiscoveryPerAddress * rounds);
    EXPECT_LE(peaks.threads, threadsBefore + static_cast<int>(kDiscoveryPerAddress) + kThreadMargin);
    EXPECT_LE(peaks.descriptors, descriptorsBefore + static_cast<int>(kDiscoveryPerAddress) + kDescriptorMargin);
    const size_t logged = Count(service.process.Log(), "discovery sessions from 127.0.0.2 reached the cap of");
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, rounds) << "the cap is logged once";
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& session) { return ClosedByPeer(session->fd()); }),
               held.end());
    ASSERT_FALSE(held.empty());

    // A held session is a working one: it lists the target.
    uint8_t text[test_support::RawInitiator::kBhsBytes] = {};
    text[0] = ISCSI_OP_TEXT;
    text[1] = 0x80;
    test_support::RawInitiator::SetBe32(text + 16, held.front()->NextItt());
    test_support::RawInitiator::SetBe32(text + 20, 0xFFFFFFFFu);
    test_support::RawInitiator::SetBe32(text + 24, held.front()->NextCmdSn());
    test_support::RawInitiator::SetBe32(text + 28, held.front()->ExpStatSn());
    ASSERT_TRUE(held.front()->Send(text, test_support::RawInitiator::Keys({"SendTargets=All"})));
    uint8_t answer[test_support::RawInitiator::kBhsBytes];
    std::string targets;
    ASSERT_TRUE(held.front()->Receive(answer, &targets)) << service.process.Log();
    EXPECT_NE(targets.find(kTargetName), std::string::npos) << targets;

    // Sessions that then send nothing are closed after the idle time-out.
    const auto allClosed = [&] {
        for (const auto& session : held)
            if (!ClosedByPeer(session->fd())) return false;
        return true;
    };
    EXPECT_TRUE(targetd_test::WaitFor(allClosed, (kIdleS + 10) * 1000));
    EXPECT_NE(service.process.Log().find("discovery session from 127.0.0.2 sent nothing for"), std::string::npos);
}

TEST_F(LoginFlood, EightAddressesRefillingTheirConnectionsLeaveRoomForAnother)
{
    // The defaults: 64 per address and 512 in total, which these fill.
    constexpr int kAddresses = 8;
    constexpr int kPerAddress = 64;
    constexpr auto kFloodTime = std::chrono::seconds(12);
    Start({});
    test_support::RefillingFlood flood;
    ASSERT_TRUE(flood.Open(service.process.iscsiPort, kAddresses, kPerAddress, kFloodTime + std::chrono::seconds(30)))
        << std::strerror(errno);
    Peaks peaks;
    Prober prober(service.process.Url(kTargetName));
    const auto end = std::chrono::steady_clock::now() + kFloodTime;
    while (std::chrono::steady_clock::now() < end) {
        peaks.Sample(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    prober.Check("while 8 addresses refill 64 idle connections each");
    flood.Stop();
    std::printf("reopened %lld times; threads %d -> at most %d, descriptors %d -> at most %d\n", flood.Reopened(),
                threadsBefore, peaks.threads, descriptorsBefore, peaks.descriptors);
    const int held = kAddresses * kPerAddress;
    EXPECT_LE(peaks.threads, threadsBefore + held + kThreadMargin);
    EXPECT_LE(peaks.descriptors, descriptorsBefore + held + kDescriptorMargin);
    EXPECT_EQ(Count(service.process.Log(), "not yet logged in reached the cap of 512"), 1u) << "logged once";
    // Management answers too.
    MHANDLE target = 0;
    EXPECT_EQ(I(service.client.FindNextTarget(0, &target)), 0);
}

TEST_F(LoginFlood, ADescriptorLimitReachedRefusesConnectionsWithoutSpinning)
{
    constexpr rlim_t kLimit = 256;
    constexpr int kFlood = 400;
    // Caps above the limit: the descriptors run out first.
    Start({{"QUARVELL_LOGIN_PENDING_PER_ADDRESS", "4096"}, {"QUARVELL_LOGIN_PENDING_TOTAL", "4096"}});
    const rlimit lower{kLimit, kLimit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0) << std::strerror(errno);
    for (int i = 0; i < kFlood; ++i) {
        const int fd = ConnectFrom("127.0.0.2", service.process.iscsiPort);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        idle.push_back(fd);
    }
    ASSERT_TRUE(targetd_test::WaitFor(
        [&] { return service.process.Log().find("file descriptors in use") != std::string::npos; }, 10000))
        << service.process.Log();
    // Newcomers keep knocking while the service holds what it can, and
    // then with the limit at its lowest free descriptor, so that nothing
    // can be accepted at all.
    const std::pair<const char*, bool> phases[] = {{"with descriptors nearly exhausted", false},
                                                   {"with the limit at the lowest free descriptor", true}};
    int descriptors = 0;
    for (const auto& [phase, noneFree] : phases) {
        const rlimit limit = noneFree ? rlimit{LowestFreeDescriptor(pid), kLimit} : lower;
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
        const Knocking knocking = Knock(pid, service.process.iscsiPort);
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0) << std::strerror(errno);
        const int held = Descriptors(pid);
        descriptors = std::max(descriptors, held);
        std::printf("limit %llu, %s: %d descriptors held; over %.1f s with %d new connections, %.1f ms of processor "
                    "time per connection, the threads left %.1f%% of a core\n",
                    static_cast<unsigned long long>(limit.rlim_cur), phase, held, knocking.seconds,
                    knocking.knocks, knocking.msPerKnock, knocking.lastingThreads * 100);
        EXPECT_LT(knocking.lastingThreads, 0.3) << phase << ": a loop spins";
    }
    EXPECT_LE(descriptors, static_cast<int>(kLimit));
    EXPECT_EQ(Count(service.process.Log(), "file descriptors in use"), 1u) << "logged once";
    // Management keeps its descriptors.
    MHANDLE target = 0;
    EXPECT_EQ(I(service.client.FindNextTarget(0, &target)), 0);
    // Once the flood ends, logins are served again.
    for (int fd : idle) ::close(fd);
    idle.clear();
    EXPECT_TRUE(targetd_test::WaitFor([&] { return Descriptors(pid) < static_cast<int>(kLimit) / 2; }, 10000));
    const RunResult inquiry = RunBounded("iscsi-inq " + service.process.Url(kTargetName), 20);
    EXPECT_EQ(inquiry.status, 0) << inquiry.output << service.process.Log();
}

// The descriptors run out long before the caps are reached: seven
// addresses hold what the service can, and refill their connections as it
// closes them; logins from another address still get places of theirs.
TEST_F(LoginFlood, AddressesHoldingTheLastDescriptorsLeaveRoomForAnother)
{
    constexpr rlim_t kLimit = 256;
    constexpr int kAddresses = 7;  // 127.0.0.2 to 127.0.0.8
    constexpr int kPerAddress = 58;
    constexpr int kLogins = 99;
    constexpr auto kFloodBound = std::chrono::seconds(300);
    Start({});
    const rlimit lower{kLimit, kLimit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0) << std::strerror(errno);
    test_support::RefillingFlood flood;
    ASSERT_TRUE(flood.Open(service.process.iscsiPort, kAddresses, kPerAddress, kFloodBound)) << std::strerror(errno);
    ASSERT_TRUE(targetd_test::WaitFor(
        [&] { return service.process.Log().find("file descriptors in use") != std::string::npos; }, 20000))
        << service.process.Log();
    int failed = 0;
    std::string firstFailure;
    for (int i = 0; i < kLogins; ++i) {
        const RunResult inquiry = RunBounded("iscsi-inq " + service.process.Url(kTargetName), Prober::kProbeBoundS);
        if (inquiry.status == 0) continue;
        if (firstFailure.empty()) firstFailure = inquiry.output;
        ++failed;
    }
    const int descriptors = Descriptors(pid);
    flood.Stop();
    std::printf("limit %llu, %d addresses refilling %d idle connections each (reopened %lld times): %d of %d logins "
                "from 127.0.0.1 failed; %d descriptors held\n", static_cast<unsigned long long>(kLimit), kAddresses,
                kPerAddress, flood.Reopened(), failed, kLogins, descriptors);
    EXPECT_EQ(failed, 0) << firstFailure;
    EXPECT_GT(flood.Reopened(), 0) << "the service made room by closing flood connections";
    EXPECT_LE(descriptors, static_cast<int>(kLimit));
    EXPECT_EQ(Count(service.process.Log(), "file descriptors in use"), 1u) << "logged once";
    MHANDLE target = 0;
    EXPECT_EQ(I(service.client.FindNextTarget(0, &target)), 0);
}

}  // namespace

namespace {

// Lines of a log text (CR LF-terminated).
size_t Lines(const std::string& text)
{
    return replication_test::Count(text, "\r\n");
}

// One Login PDU naming a target, sent on a new connection from the source
// address, which is then closed: what a stranger's connection sets off.
void OneLoginPduThenClose(const std::string& source, int port, int n)
{
    const int fd = ConnectFrom(source, port);
    if (fd < 0) return;
    uint8_t bhs[48] = {};
    bhs[0] = 0x43;
    bhs[1] = 0x81;
    bhs[8] = 0x40;
    bhs[13] = 0x01;
    const std::string keys = std::string("InitiatorName=iqn.2026-01.test.stranger:") + std::to_string(n) + '\0' +
                             "SessionType=Normal" + '\0' + "AuthMethod=None" + '\0' +
                             "TargetName=iqn.2026-01.test.stranger:nosuch" + '\0';
    bhs[5] = static_cast<uint8_t>(keys.size() >> 16);
    bhs[6] = static_cast<uint8_t>(keys.size() >> 8);
    bhs[7] = static_cast<uint8_t>(keys.size());
    std::string wire(reinterpret_cast<const char*>(bhs), sizeof bhs);
    wire += keys;
    wire.resize((wire.size() + 3) & ~size_t{3}, '\0');
    (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    ::close(fd);
}

}  // namespace

// 40 addresses open connections that each send one Login PDU and close, for
// 30 s, with the log's minute shortened to 3 s (the flood is ten of its
// minutes): the lines they set off in the default log stay within the 300 of
// each minute and its count line, the security record within its own 300 and
// counts, and the line written before the flood is still in the log.
TEST_F(LoginFlood, OnePduConnectionsFromFortyAddressesKeepTheLinesBeforeThemInTheLog)
{
    constexpr int kAddresses = 40;
    constexpr int kThreads = 16;
    constexpr auto kFlood = std::chrono::seconds(30);
    constexpr int kMinuteSeconds = 3;
    Start({{"QUARVELL_LOG_MINUTE_SECONDS", std::to_string(kMinuteSeconds)}});
    const std::string before = service.process.Log();
    // The administrator's line the flood must not push out: the target's creation.
    const std::string marker = "Create target success.";
    ASSERT_NE(before.find(marker), std::string::npos) << before;
    const size_t linesBefore = Lines(before);
    const size_t recordBefore = Lines(targetd_test::ReadText(service.process.dir.file("QuarvellSecurity.log")));

    std::atomic<long long> connections{0};
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = t; std::chrono::steady_clock::now() - begun < kFlood; n += kThreads) {
                OneLoginPduThenClose("127.0.2." + std::to_string(1 + n % kAddresses), service.process.iscsiPort, n);
                connections++;
            }
        });
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // The last closes are written.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(service.process.Running()) << service.process.Output();

    const std::string log = service.process.Log();
    const std::string rotated = targetd_test::ReadText(service.process.dir.file("Quarvell2.log"));
    const std::string record = targetd_test::ReadText(service.process.dir.file("QuarvellSecurity.log"));
    const size_t minutes = static_cast<size_t>(seconds) / kMinuteSeconds + 2;
    const size_t written = Lines(log) - linesBefore + Lines(rotated);
    std::printf("%lld one-PDU connections from %d addresses in %.1f s: %zu lines (%zu bytes) in the default log "
                "(%.0f bytes a minute of the flood), %zu lines in the security record; %zu budget minutes\n",
                connections.load(), kAddresses, seconds, written, log.size() + rotated.size() - before.size(),
                static_cast<double>(log.size() + rotated.size() - before.size()) * 60 / seconds,
                Lines(record) - recordBefore, minutes);
    EXPECT_GT(connections.load(), 2000) << "the flood never got going";
    EXPECT_NE(log.find(marker), std::string::npos) << "the line written before the flood is gone";
    EXPECT_TRUE(rotated.empty()) << "the default log rotated under the flood";
    // 300 lines a minute and the minute's count line.
    EXPECT_LE(written, minutes * (kTraceLinesPerMinute + 1));
    EXPECT_NE(log.find("that connections not logged in set off in the last minute were not written"), std::string::npos)
        << "no count of the lines held back";
    EXPECT_LE(Lines(record) - recordBefore, minutes * (kSecurityLinesPerMinute + 1));
    EXPECT_NE(record.find("was refused: no target named \"iqn.2026-01.test.stranger:nosuch\" is served here"),
              std::string::npos);
}
