// PDU memory pools: reuse, caps, hooks, per-thread buffers, and a bounded
// stress from eight threads.
#include "iscsi/pdu.h"
#include "iscsi/pools.h"
#include "platform/winthread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Blocks a thread keeps in its own part of the pool, plus the shared stack.
int KeptBlocks(const QzDataPool& pool) {
    int kept = pool.top + 1;
    for (const QzDataShard& shard : pool.shards) kept += shard.count;
    return kept;
}

// A thread's own part fills first, then the shared stack; past both the
// block goes back to the system.
TEST(QzDataPool, KeepsAtMostItsDepthAndOneThreadsPart) {
    QzDataPool pool;
    QzDataPool_Init(&pool, 4096, QZ_DATA_POOL_CAP);
    std::vector<void*> blocks;
    for (int i = 0; i < QZ_DATA_POOL_DEPTH + QZ_DATA_SHARD_DEPTH + 1; ++i) blocks.push_back(QzDataPool_Alloc(&pool));
    for (void* b : blocks) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
    }
    for (void* b : blocks) QzDataPool_Free(&pool, b);
    EXPECT_EQ(pool.top, QZ_DATA_POOL_DEPTH - 1);
    EXPECT_EQ(KeptBlocks(pool), QZ_DATA_POOL_DEPTH + QZ_DATA_SHARD_DEPTH);
    EXPECT_EQ(pool.handed_out.load(), 0);
    // Another thread takes the shared stack's blocks: nothing new is made.
    std::thread([&] {
        for (int i = 0; i < QZ_DATA_POOL_DEPTH; ++i) QzDataPool_Free(&pool, QzDataPool_Alloc(&pool));
    }).join();
    EXPECT_EQ(pool.system_allocs.load(), QZ_DATA_POOL_DEPTH + QZ_DATA_SHARD_DEPTH + 1);
    QzDataPool_Free(&pool, nullptr);
    QzDataPool_Destroy(&pool);
}

TEST(QzPduPool, ReusedRecordsAreZero) {
    QzPduPool pool;
    QzPduPool_Init(&pool, 2);
    auto* a = static_cast<iscsi_pdu_incore*>(QzPduPool_Alloc(&pool));
    memset(a, 0xAB, sizeof *a);
    QzPduPool_Free(&pool, a);
    auto* b = static_cast<iscsi_pdu_incore*>(QzPduPool_Alloc(&pool));
    EXPECT_EQ(a, b);
    static const iscsi_pdu_incore zero{};
    EXPECT_EQ(memcmp(b, &zero, sizeof zero), 0);
    QzPduPool_Free(&pool, b);
    QzPduPool_Destroy(&pool);
}

// Each thread keeps its records in a part of the pool of its own; records a
// thread gave back serve another thread's requests, and a pool keeps no
// more than its allowance however the threads spread the records.
TEST(QzPduPool, RecordsGivenBackOnOneThreadServeAnother) {
    constexpr int kRecords = 64;
    QzPduPool pool;
    QzPduPool_Init(&pool, kRecords);
    std::vector<void*> records;
    for (int i = 0; i < kRecords; ++i) records.push_back(QzPduPool_Alloc(&pool));
    std::thread([&] {
        for (void* r : records) QzPduPool_Free(&pool, r);
    }).join();
    const int64_t before = pool.system_allocs.load();
    std::set<void*> again;
    for (int i = 0; i < kRecords; ++i) again.insert(QzPduPool_Alloc(&pool));
    EXPECT_EQ(pool.system_allocs.load(), before) << "every record came back from the other thread's part";
    EXPECT_EQ(again, std::set<void*>(records.begin(), records.end()));
    // More than the allowance given back: the surplus goes to the system.
    for (int i = 0; i < kRecords; ++i) again.insert(QzPduPool_Alloc(&pool));
    for (void* r : again) QzPduPool_Free(&pool, r);
    int32_t kept = 0;
    for (const QzFreeListShard& shard : pool.shards) kept += shard.count;
    EXPECT_LE(kept, kRecords);
    QzPduPool_Destroy(&pool);
}

TEST(QzPduInfoPool, RecordKeepsItsEventReset) {
    QzPduInfoPool pool;
    QzPduInfoPool_Init(&pool, 4);
    void* r = QzPduInfoPool_Alloc(&pool);
    ASSERT_NE(r, nullptr);
    HANDLE event = QzPduInfo_Event(r);
    SetEvent(event);
    memset(r, 0x11, 8);
    QzPduInfoPool_Free(&pool, r);
    void* again = QzPduInfoPool_Alloc(&pool);
    EXPECT_EQ(again, r);
    EXPECT_EQ(QzPduInfo_Event(again), event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(*static_cast<uint64_t*>(again), 0u);
    QzPduInfoPool_Free(&pool, again);
    QzPduInfoPool_Destroy(&pool);
}

TEST(QzTlsThreadBuf, OneBufferPerThread) {
    QzTlsThreadBuf buf;
    QzTlsThreadBuf_Init(&buf);
    void* mine = QzTlsThreadBuf_Get(&buf);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(QzTlsThreadBuf_Get(&buf), mine);
    void* theirs = nullptr;
    std::thread([&] {
        theirs = QzTlsThreadBuf_Get(&buf);
        static_cast<char*>(theirs)[QZ_TLS_BUFFER_SIZE - 1] = 1;
    }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    QzTlsThreadBuf_Destroy(&buf);
}

class PoolHooks : public ::testing::Test {
protected:
    void SetUp() override {
        QzDataPool_Init(&data, QZ_DATA_BLOCK_SIZE, QZ_DATA_POOL_CAP);
        QzPduPool_Init(&records, QZ_RECORD_POOL_MAX);
        pools = {&data, &records};
        saved = {pdu_alloc_hook, pdu_data_alloc_hook, pdu_free_hook, pdu_data_free_hook};
        QzInstallPduHooks(&pools);
    }
    void TearDown() override {
        pdu_alloc_hook = saved.a;
        pdu_data_alloc_hook = saved.da;
        pdu_free_hook = saved.f;
        pdu_data_free_hook = saved.df;
        QzPduPool_Destroy(&records);
        QzDataPool_Destroy(&data);
    }
    struct {
        void* (*a)(int);
        void* (*da)(int);
        void (*f)(void*);
        void (*df)(void*, int);
    } saved;
    QzDataPool data;
    QzPduPool records;
    QzPduPools pools;
};

// A PDU made before the pools were installed (a partner login while the
// service starts) gives its block back to the system: the pool then hands
// out only blocks of its own size (ASan reports the overflow otherwise).
TEST(PoolHooksInstalledLate, EarlierBlocksNeverEnterThePool) {
    iscsi_pdu_incore* early = alloc_pdu(0, 4096, 1);
    ASSERT_NE(early, nullptr);
    QzDataPool data;
    QzPduPool records;
    QzDataPool_Init(&data, QZ_DATA_BLOCK_SIZE, QZ_DATA_POOL_CAP);
    QzPduPool_Init(&records, QZ_RECORD_POOL_MAX);
    QzPduPools pools = {&data, &records};
    const auto savedAlloc = pdu_alloc_hook;
    const auto savedDataAlloc = pdu_data_alloc_hook;
    const auto savedFree = pdu_free_hook;
    const auto savedDataFree = pdu_data_free_hook;
    QzInstallPduHooks(&pools);
    free_pdu(early);
    EXPECT_EQ(KeptBlocks(data), 0) << "the early block stays out of the pool";
    iscsi_pdu_incore* later = alloc_pdu(0, QZ_DATA_BLOCK_SIZE, 1);
    ASSERT_NE(later, nullptr);
    memset(later->data, 0x5A, QZ_DATA_BLOCK_SIZE);
    free_pdu(later);
    pdu_alloc_hook = savedAlloc;
    pdu_data_alloc_hook = savedDataAlloc;
    pdu_free_hook = savedFree;
    pdu_data_free_hook = savedDataFree;
    QzPduPool_Destroy(&records);
    QzDataPool_Destroy(&data);
}

TEST_F(PoolHooks, SizesChooseWhereBlocksComeFrom) {
    const struct {
        int size;
        bool pooled;
    } cases[] = {{0, false}, {1, true}, {262144, true}, {262145, false}};
    for (const auto& c : cases) {
        void* block = _pdu_data_alloc_pool(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
        EXPECT_EQ(data.handed_out.load(), c.pooled ? QZ_DATA_BLOCK_SIZE : 0) << c.size;
        _pdu_data_free_pool(block, c.size);  // ASan flags a block freed to the wrong place
    }
}

// Blocks above the pool's size (large reads and gathered writes) are kept per
// size class: a freed one serves the next request of its class.
TEST_F(PoolHooks, LargeBlocksAreReusedPerSizeClass) {
    void* first = _pdu_data_alloc_pool(1048576);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
    memset(first, 0xA5, 1048576);
    _pdu_data_free_pool(first, 1048576);
    // 1 MiB - 1 shares the class; the whole class size is usable.
    void* again = _pdu_data_alloc_pool(1048575);
    EXPECT_EQ(again, first);
    memset(again, 0x5A, 1048576);
    // Another class gets a block of its own.
    void* other = _pdu_data_alloc_pool(4 * 1048576);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, again);
    _pdu_data_free_pool(other, 4 * 1048576);
    _pdu_data_free_pool(again, 1048575);
    EXPECT_EQ(data.handed_out.load(), 0);
}

// Warm pools serve steady traffic without touching the system allocator.
TEST_F(PoolHooks, EightThreadStressReusesMemory) {
    constexpr int kThreads = 8, kRounds = 2000;
    auto traffic = [](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            int size = 1 + (seed * 7919 + i * 104729) % 262144;
            iscsi_pdu_incore* chain = alloc_pdu(0, size, 1);
            ASSERT_NE(chain, nullptr);
            chain->data[0] = static_cast<uint8_t>(i);
            chain->data[size - 1] = static_cast<uint8_t>(seed);
            chain->next = alloc_pdu(0, 48, 1);
            ASSERT_NE(chain->next, nullptr);
            free_pdu(chain);
        }
    };
    auto run = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(traffic, t);
        for (auto& t : threads) t.join();
    };
    run();  // warm-up
    // Warm means enough blocks and records for every thread's peak.
    std::vector<iscsi_pdu_incore*> warm;
    for (int i = 0; i < 2 * kThreads; ++i) warm.push_back(alloc_pdu(0, 100, 1));
    for (auto* p : warm) free_pdu(p);
    const int64_t dataBefore = data.system_allocs.load(), recordsBefore = records.system_allocs.load();
    run();
    EXPECT_EQ(data.system_allocs.load(), dataBefore);
    EXPECT_EQ(records.system_allocs.load(), recordsBefore);
    EXPECT_EQ(data.handed_out.load(), 0);
}

}  // namespace
