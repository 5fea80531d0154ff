// The host's addresses behind every target's portal lists: a start-up of
// 200 stored targets with a name server that never answers neither waits
// for it nor asks it once per target, and the answer is used once it comes.
#include "server/host_addresses.h"

#include "configdb/serverconfig.h"
#include "configdb/store.h"
#include "configdb/targets_table.h"
#include "configdb/users.h"
#include "eventlog/eventlog.h"
#include "server/portal_server.h"
#include "server_fixture.h"
#include "targets/iscsi_target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace {

// A name server that answers only when the test lets it.
struct SilentNameServer {
    std::mutex lock;
    std::condition_variable released;
    bool answer = false;
    std::atomic<int> asked{0};
};
SilentNameServer g_nameServer;

int SilentResolver(const char*, std::vector<std::array<uint8_t, 16>>* addresses)
{
    g_nameServer.asked++;
    std::unique_lock lock(g_nameServer.lock);
    // Bounded, so a failing test cannot leave the thread waiting for ever.
    g_nameServer.released.wait_for(lock, std::chrono::seconds(60), [] { return g_nameServer.answer; });
    std::array<uint8_t, 16> address{};
    address[0] = 0x20;
    address[1] = 0x01;
    address[2] = 0x0d;
    address[3] = 0xb8;
    address[15] = 7;
    addresses->push_back(address);
    return 0;
}

void ReleaseNameServer()
{
    std::lock_guard lock(g_nameServer.lock);
    g_nameServer.answer = true;
    g_nameServer.released.notify_all();
}

TEST(HostAddresses, TwoHundredTargetsLoadWithoutWaitingForTheNameServer)
{
    server_test::TempDir dir;
    initialize_users();
    StoreClose();
    SetStoreFolder(dir.path().c_str());
    SetSysLogFolder(dir.path().c_str());
    _ISCSI_SERVER_CONFIG config{};
    ASSERT_EQ(LoadServerConfig(0, &config), 0);
    config.AutoStart = 0;
    ASSERT_EQ(SaveServerConfig(0, &config), 0);
    constexpr int kTargets = 200;
    for (int i = 0; i < kTargets; i++) {
        _ISCSI_TARGET record{};
        record.ID = kStoreNewRowId;
        snprintf(record.TargetName, sizeof record.TargetName, "iqn.2026-01.test.start:disk%d", i);
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_MEMORY;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        record.DeviceSize = 1 << 20;
        ASSERT_EQ(addedittarget(&record), 0);
    }
    SetHostNameResolver(SilentResolver);

    // The load runs while the name server stays silent; were it waited for
    // per target, the load would not end before the name server is let go.
    auto loaded = std::async(std::launch::async, [] { g_IscsiTargetServer.LoadAll(); });
    bool endedWhileSilent = loaded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    int askedWhileLoading = g_nameServer.asked.load();
    ReleaseNameServer();
    loaded.wait();
    EXPECT_TRUE(endedWhileSilent);
    EXPECT_LE(askedWhileLoading, 1) << "the host name is resolved once, not per target";

    int listed = 0;
    for (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget(); t; t = g_IscsiTargetServer.FindNextTarget(t))
        listed++;
    EXPECT_EQ(listed, kTargets);

    // Once answered, the name's address is announced.
    bool announced = false;
    for (int i = 0; i < 500 && !announced; i++) {
        uint8_t addresses[4][16] = {};
        uint32_t size = sizeof addresses;
        announced = ServerHostAddresses6(addresses, &size) == 0 && size == 16 && addresses[0][15] == 7;
        if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(announced);
    EXPECT_EQ(g_nameServer.asked.load(), 1);

    while (CISCSITarget* target = g_IscsiTargetServer.FindFirstTarget())
        if (g_IscsiTargetServer.DeleteTarget(target) != 0) break;
    SetHostNameResolver(nullptr);
    StoreClose();
    SetStoreFolder(nullptr);
}

}  // namespace
