// Hash table growth, shrink and lookups; LRU eviction order and batching.
#include "platform/lrucache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// A value whose first member is its key, as the caches lay theirs out.
struct Value {
    uint64_t key;
};

// Allocated with malloc because the filter and Unload release values with free.
Value* NewValue(uint64_t key)
{
    auto* v = static_cast<Value*>(malloc(sizeof(Value)));
    v->key = key;
    return v;
}

// Only equality matters: 0 means a match, and 1 says nothing about order.
int CompareValue(void* value, void* key, void*)
{
    return static_cast<Value*>(value)->key == *static_cast<uint64_t*>(key) ? 0 : 1;
}

// Keeps the low 32 bits, so the small keys used here hash to themselves.
int32_t HashKey(void* key)
{
    return static_cast<int32_t>(*static_cast<uint64_t*>(key));
}

TEST(HashTable, InsertFindRemoveTable)
{
    hash_table* t = hash_create_table(CompareValue, HashKey, "t", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->bucket_count, 65535u);
    // With 65535 buckets, 65536 leaves remainder 1, the bucket of key 1.
    uint64_t k1 = 1, k2 = 65536, k3 = 3;  // 1 and 65536 share a bucket
    Value* v1 = NewValue(1);
    Value* v2 = NewValue(65536);
    Value* v1b = NewValue(1);
    // The rows run in order on one table and build on each other. The refused v1b leaves v1 in
    // place; with replace set, the same v1b takes over and the count stays 2.
    struct {
        const char* what;
        Value* value;
        uint64_t* key;
        int replace;
        int result;
        uint32_t count;
    } inserts[] = {
        {"new", v1, &k1, 0, 0, 1},
        {"same chain", v2, &k2, 0, 0, 2},
        {"present", v1b, &k1, 0, EEXIST, 2},
        {"replaced", v1b, &k1, 1, 0, 2},
    };
    for (const auto& c : inserts) {
        EXPECT_EQ(hash_table_insert(t, c.value, c.key, c.replace), c.result) << c.what;
        EXPECT_EQ(t->count, c.count) << c.what;
    }
    EXPECT_EQ(hash_table_find(t, &k1), v1b);
    EXPECT_EQ(hash_table_find(t, &k2), v2);
    EXPECT_EQ(hash_table_find(t, &k3), nullptr);
    free(v1);  // replaced, not released by the table

    void* out = nullptr;
    EXPECT_EQ(hash_table_remove(t, &k3, &out), ENOENT);
    // Passing an out pointer hands the value to the caller, which is why v2 is freed here and not
    // by the table.
    EXPECT_EQ(hash_table_remove(t, &k2, &out), 0);
    EXPECT_EQ(out, v2);
    free(v2);
    EXPECT_EQ(hash_table_remove(t, &k1, nullptr), 0);  // freed by the table
    EXPECT_EQ(t->count, 0u);
    hash_destroy_table(t, nullptr, nullptr);
}

TEST(HashTable, GrowsPastBucketCountAndShrinksInFilter)
{
    hash_table* t = hash_create_table(CompareValue, HashKey, "t", nullptr);
    ASSERT_NE(t, nullptr);
    std::vector<uint64_t> keys(65536);
    for (uint64_t i = 0; i < keys.size(); i++) {
        keys[i] = i;
        ASSERT_EQ(hash_table_insert(t, NewValue(i), &keys[i], 0), 0);
        // Growth comes with the insert that first makes the count exceed the buckets: at i = 65534
        // there are 65535 of each, and at i = 65535 the table doubles to 131070.
        ASSERT_EQ(t->bucket_count, i + 1 < 65536 ? 65535u : 131070u) << i;
    }
    for (uint64_t i = 0; i < keys.size(); i += 977)
        ASSERT_NE(hash_table_find(t, &keys[i]), nullptr) << i;

    int visited = 0;
    // The comma expression counts the visit and then returns 0, which lets the iteration go on.
    hash_iterate_table_entries(
        t, [](void* user, void*) { return ++*static_cast<int*>(user), 0; }, &visited);
    EXPECT_EQ(visited, 65536);

    // Keep one value in 1000: the table halves as it empties.
    uint32_t buckets = hash_filter_table_entries(
        t, [](void*, void* v) { return static_cast<Value*>(v)->key % 1000 == 0 ? 1 : 0; },
        nullptr, free);
    // The multiples of 1000 below 65536 run from 0 to 65000, which makes 66.
    EXPECT_EQ(t->count, 66u);
    // The two bounds allow 66 to 133 buckets. Halving with rounding down passes 255, stops at 127,
    // and would have too few at 63.
    EXPECT_LT(buckets, 2 * 66u + 2);
    EXPECT_GE(buckets, 66u);
    for (uint64_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(hash_table_find(t, &keys[i]) != nullptr, i % 1000 == 0) << i;
    hash_destroy_table(t, nullptr, nullptr);
}

// The cache under test records every load and unload call.
struct Recorder {
    std::vector<uint64_t> loads;
    // One inner vector for each successful call, so the tests can see where batches begin and end.
    std::vector<std::vector<uint64_t>> unloads;
    // Number of coming Unload calls that are to fail.
    int failUnloads = 0;
};

// Points into the value itself, so the key is valid only as long as the value is.
void* KeyOf(void* value)
{
    return &static_cast<Value*>(value)->key;
}

int CompareCached(void* value, void* key)
{
    return CompareValue(value, key, nullptr);
}

int Load(void* key, void** value, void* user)
{
    uint64_t k = *static_cast<uint64_t*>(key);
    // Key 999 stands for a load that fails: it returns before anything is recorded or allocated.
    if (k == 999)
        return 5;
    static_cast<Recorder*>(user)->loads.push_back(k);
    *value = NewValue(k);
    return 0;
}

int Unload(void** values, uint32_t n, void* user)
{
    auto* rec = static_cast<Recorder*>(user);
    // A failing call frees and records nothing, so the values still belong to the cache and can be
    // offered again.
    if (rec->failUnloads > 0) {
        rec->failUnloads--;
        return 7;
    }
    std::vector<uint64_t> batch;
    for (uint32_t i = 0; i < n; i++) {
        batch.push_back(static_cast<Value*>(values[i])->key);
        free(values[i]);
    }
    rec->unloads.push_back(batch);
    return 0;
}

class LruTest : public testing::Test {
protected:
    void Make(uint32_t capacity)
    {
        ASSERT_EQ(lru_init(&lru_, capacity, CompareCached, HashKey, KeyOf, Load, Unload, &rec_),
                  0);
    }
    // Must cope with null: one test never calls Make, and another destroys the cache itself and
    // clears the pointer.
    void TearDown() override { lru_destroy(lru_); }
    // The key is a parameter that is gone on return, so the cache must not keep its address.
    int Get(uint64_t key)
    {
        void* v = nullptr;
        return lru_get(lru_, &key, &v);
    }
    lru_cache* lru_ = nullptr;
    Recorder rec_;
};

TEST_F(LruTest, RefusesCapacityZero)
{
    // Starts as a non-null dummy, so the null seen afterwards must have been written by the
    // refused init.
    lru_cache* c = reinterpret_cast<lru_cache*>(1);
    EXPECT_EQ(lru_init(&c, 0, CompareCached, HashKey, KeyOf, Load, Unload, &rec_), EINVAL);
    EXPECT_EQ(c, nullptr);
}

TEST_F(LruTest, EvictsLeastRecentlyUsed)
{
    Make(2);
    // The second get of 1 is a hit and makes 2 the oldest, so loading 3 evicts 2 and only three
    // loads are recorded.
    for (uint64_t k : {1, 2, 1, 3})
        ASSERT_EQ(Get(k), 0);
    EXPECT_EQ(rec_.loads, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(rec_.unloads, (std::vector<std::vector<uint64_t>>{{2}}));
    void* v = nullptr;
    uint64_t k2 = 2, k1 = 1;
    EXPECT_EQ(lru_find(lru_, &k2, &v), ENOENT);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(lru_find(lru_, &k1, &v), 0);
    EXPECT_EQ(Get(999), 5);  // a failed load caches nothing
    // The cache was full, and room is made before the load runs. The failed get therefore still
    // costs one entry and leaves one of two.
    EXPECT_EQ(lru_->count, 1u);
}

TEST_F(LruTest, SetOfPresentKeyOnFullCache)
{
    Make(2);
    ASSERT_EQ(Get(1), 0);
    ASSERT_EQ(Get(2), 0);
    Value* again = NewValue(2);
    // Room is made before the duplicate is noticed: the older key 1 is evicted, 2 is found
    // present, and the count drops to 1. The refused value stays with the caller.
    EXPECT_EQ(lru_set(lru_, &again->key, again), EEXIST);
    free(again);
    EXPECT_EQ(lru_->count, 1u);
    Value* fresh = NewValue(5);
    EXPECT_EQ(lru_set(lru_, &fresh->key, fresh), 0);
    EXPECT_EQ(lru_->count, 2u);
}

TEST_F(LruTest, MergeModeBatchesLastEvictedFirst)
{
    Make(2);
    ASSERT_EQ(Get(1), 0);
    ASSERT_EQ(Get(2), 0);
    lru_merge_start(lru_);
    for (uint64_t k : {3, 4, 5})
        ASSERT_EQ(Get(k), 0);
    EXPECT_TRUE(rec_.unloads.empty());
    // Makes the first flush fail. Its error comes back from lru_merge_end, merge mode stays on,
    // and the second call delivers the same batch.
    rec_.failUnloads = 1;
    EXPECT_EQ(lru_merge_end(lru_), 7);  // the batch stays queued
    EXPECT_EQ(lru_->merge, 1u);
    EXPECT_EQ(lru_merge_end(lru_), 0);
    // Loading 3, 4 and 5 evicted 1, 2 and 3 in that order; the queue is handed over newest first.
    EXPECT_EQ(rec_.unloads, (std::vector<std::vector<uint64_t>>{{3, 2, 1}}));
    EXPECT_EQ(lru_->merge, 0u);
}

TEST_F(LruTest, CommitUnloadsSinglyThenInBatchesOf64)
{
    Make(200);
    for (uint64_t k = 0; k < 130; k++)
        ASSERT_EQ(Get(k), 0);
    ASSERT_EQ(lru_commit(lru_), 0);
    // Keys 0 and 1 go alone, and the other 128 fill two batches: 2 to 65, then 66 to 129.
    ASSERT_EQ(rec_.unloads.size(), 4u);
    EXPECT_EQ(rec_.unloads[0], std::vector<uint64_t>{0});
    EXPECT_EQ(rec_.unloads[1], std::vector<uint64_t>{1});
    EXPECT_EQ(rec_.unloads[2].size(), 64u);
    EXPECT_EQ(rec_.unloads[2].front(), 65u);  // the most recently evicted first
    EXPECT_EQ(rec_.unloads[3].size(), 64u);
    EXPECT_EQ(lru_->count, 0u);
    EXPECT_EQ(lru_->merge, 0u);
}

// Evictions still queued when the cache goes are handed to unload too.
TEST_F(LruTest, DestroyUnloadsQueuedEvictions)
{
    Make(1);
    lru_merge_start(lru_);
    ASSERT_EQ(Get(1), 0);
    // With room for one, this evicts 1 into the queue. The destroy then unloads the queued 1 and
    // the cached 2 in separate calls.
    ASSERT_EQ(Get(2), 0);
    lru_destroy(lru_);
    // Keeps TearDown from destroying the same cache twice.
    lru_ = nullptr;
    EXPECT_EQ(rec_.unloads, (std::vector<std::vector<uint64_t>>{{1}, {2}}));
}

}  // namespace
