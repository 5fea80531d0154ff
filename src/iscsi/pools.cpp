// PDU memory pools. Each lock is held only for the list operation, never
// while memory is allocated, freed or cleared.
#include "iscsi/pools.h"

#include "iscsi/pdu.h"
#include "platform/winthread.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::atomic<const QzPduPools*> g_hookPools{nullptr};

void*& nextOf(void* record) { return *static_cast<void**>(record); }

HANDLE& eventOf(void* record) {
    return *reinterpret_cast<HANDLE*>(static_cast<char*>(record) + QZ_PDU_INFO_EVENT_OFFSET);
}

void* alignedBlock(size_t size) {
    void* block = nullptr;
    return posix_memalign(&block, 4096, size ? size : 1) == 0 ? block : nullptr;
}

// Pops the head of a record free list; null when empty.
void* popRecord(QzFreeListShard* shard) {
    CriticalSectionGuard hold(&shard->lock);
    void* record = shard->head;
    if (record != nullptr) {
        shard->head = nextOf(record);
        // Other threads read the count without the lock.
        __atomic_store_n(&shard->count, shard->count - 1, __ATOMIC_RELAXED);
    }
    return record;
}

// Pushes a record when the list has room; false when the caller must free it.
bool pushRecord(QzFreeListShard* shard, int32_t max, void* record) {
    CriticalSectionGuard hold(&shard->lock);
    bool kept = shard->count < max;
    if (kept) {
        nextOf(record) = shard->head;
        shard->head = record;
        __atomic_store_n(&shard->count, shard->count + 1, __ATOMIC_RELAXED);
    }
    return kept;
}

// The calling thread's part of every sharded free list.
int ownShard() {
    static std::atomic<unsigned> nextThread{0};
    thread_local const int shard = static_cast<int>(nextThread.fetch_add(1) % QZ_POOL_SHARDS);
    return shard;
}

// Records kept in all parts together, read without their locks.
int32_t keptRecords(const QzFreeListShard* shards) {
    int32_t kept = 0;
    for (int i = 0; i < QZ_POOL_SHARDS; ++i) kept += __atomic_load_n(&shards[i].count, __ATOMIC_RELAXED);
    return kept;
}

// A record from the thread's own part, else from any other part; null when
// all are empty. A record given back to a part already looked at during the
// walk is found by the next walk.
void* takeRecord(QzFreeListShard* shards) {
    constexpr int kWalks = 4;
    const int own = ownShard();
    for (int walk = 0; walk < kWalks; ++walk) {
        for (int i = 0; i < QZ_POOL_SHARDS; ++i) {
            QzFreeListShard* shard = &shards[(own + i) % QZ_POOL_SHARDS];
            if (i != 0 && __atomic_load_n(&shard->count, __ATOMIC_RELAXED) == 0) continue;
            if (void* record = popRecord(shard)) return record;
        }
        if (keptRecords(shards) == 0) break;
    }
    return nullptr;
}

// Keeps a record in the thread's own part, else in any other part with
// room; false when all are full (the caller frees it).
bool keepRecord(QzFreeListShard* shards, int32_t max, void* record) {
    const int own = ownShard();
    for (int i = 0; i < QZ_POOL_SHARDS; ++i) {
        QzFreeListShard* shard = &shards[(own + i) % QZ_POOL_SHARDS];
        if (i != 0 && __atomic_load_n(&shard->count, __ATOMIC_RELAXED) >= max) continue;
        if (pushRecord(shard, max, record)) return true;
    }
    return false;
}

void initShards(QzFreeListShard* shards) {
    for (int i = 0; i < QZ_POOL_SHARDS; ++i) {
        shards[i].head = nullptr;
        shards[i].count = 0;
        InitializeCriticalSection(&shards[i].lock);
    }
}

// Frees every kept record (with `beforeFree` on each) and the locks.
void destroyShards(QzFreeListShard* shards, void (*beforeFree)(void*)) {
    for (int i = 0; i < QZ_POOL_SHARDS; ++i) {
        QzFreeListShard* shard = &shards[i];
        {
            CriticalSectionGuard hold(&shard->lock);
            while (shard->head != nullptr) {
                void* record = shard->head;
                shard->head = nextOf(record);
                if (beforeFree != nullptr) beforeFree(record);
                free(record);
            }
            __atomic_store_n(&shard->count, 0, __ATOMIC_RELAXED);
        }
        DeleteCriticalSection(&shard->lock);
    }
}

// Records kept per part: the pool's whole allowance spread over the parts.
int32_t shardMax(int32_t max) { return max / QZ_POOL_SHARDS > 0 ? max / QZ_POOL_SHARDS : 1; }

void closeRecordEvent(void* record) { CloseHandle(eventOf(record)); }

}  // namespace

void QzDataPool_Init(QzDataPool* pool, int32_t blockSize, uint64_t cap) {
    memset(pool->stack, 0, sizeof pool->stack);
    pool->top = -1;
    pool->handed_out.store(0);
    pool->cap = static_cast<int64_t>(cap);
    pool->block_size = blockSize;
    pool->system_allocs.store(0);
    InitializeCriticalSection(&pool->lock);
    for (QzDataShard& shard : pool->shards) {
        shard.count = 0;
        InitializeCriticalSection(&shard.lock);
    }
}

void QzDataPool_Destroy(QzDataPool* pool) {
    for (QzDataShard& shard : pool->shards) {
        {
            CriticalSectionGuard hold(&shard.lock);
            for (int i = 0; i < shard.count; ++i) free(shard.blocks[i]);
            __atomic_store_n(&shard.count, 0, __ATOMIC_RELAXED);
        }
        DeleteCriticalSection(&shard.lock);
    }
    {
        CriticalSectionGuard hold(&pool->lock);
        for (int i = 0; i <= pool->top; ++i) {
            free(pool->stack[i]);
            pool->stack[i] = nullptr;
        }
        pool->top = -1;
    }
    DeleteCriticalSection(&pool->lock);
}

// A block of the part, or null when it holds none.
void* popBlock(QzDataShard* shard) {
    void* block = nullptr;
    CriticalSectionGuard hold(&shard->lock);
    if (shard->count > 0) {
        block = shard->blocks[shard->count - 1];
        // Other threads read the count without the lock.
        __atomic_store_n(&shard->count, shard->count - 1, __ATOMIC_RELAXED);
    }
    return block;
}

void* QzDataPool_Alloc(QzDataPool* pool) {
    // The thread's own blocks first: no lock another thread takes as well.
    const int own = ownShard();
    void* block = popBlock(&pool->shards[own]);
    if (block == nullptr) {
        CriticalSectionGuard hold(&pool->lock);
        if (pool->top >= 0) {
            block = pool->stack[pool->top];
            pool->stack[pool->top--] = nullptr;
        }
    }
    // Blocks other threads (ended ones among them) keep are still the pool's.
    for (int i = 1; block == nullptr && i < QZ_POOL_SHARDS; ++i) {
        QzDataShard* other = &pool->shards[(own + i) % QZ_POOL_SHARDS];
        if (__atomic_load_n(&other->count, __ATOMIC_RELAXED) > 0) block = popBlock(other);
    }
    if (block == nullptr) {
        block = alignedBlock(static_cast<size_t>(pool->block_size));
        if (block == nullptr) return nullptr;
        pool->system_allocs.fetch_add(1, std::memory_order_relaxed);
    }
    pool->handed_out.fetch_add(pool->block_size);
    return block;
}

void QzDataPool_Free(QzDataPool* pool, void* block) {
    if (block == nullptr) return;
    const bool underCap = pool->handed_out.fetch_sub(pool->block_size) - pool->block_size <= pool->cap;
    if (!underCap) {
        free(block);
        return;
    }
    QzDataShard& shard = pool->shards[ownShard()];
    {
        CriticalSectionGuard hold(&shard.lock);
        if (shard.count < QZ_DATA_SHARD_DEPTH) {
            shard.blocks[shard.count] = block;
            __atomic_store_n(&shard.count, shard.count + 1, __ATOMIC_RELAXED);
            return;
        }
    }
    bool keep = false;
    {
        CriticalSectionGuard hold(&pool->lock);
        keep = pool->top < QZ_DATA_POOL_DEPTH - 1;
        if (keep) pool->stack[++pool->top] = block;
    }
    if (!keep) free(block);
}

void QzPduPool_Init(QzPduPool* pool, int32_t max) {
    initShards(pool->shards);
    pool->max = shardMax(max);
    pool->system_allocs.store(0);
}

void QzPduPool_Destroy(QzPduPool* pool) { destroyShards(pool->shards, nullptr); }

void* QzPduPool_Alloc(QzPduPool* pool) {
    void* record = takeRecord(pool->shards);
    if (record != nullptr) {
        memset(record, 0, sizeof(iscsi_pdu_incore));
        return record;
    }
    record = calloc(1, sizeof(iscsi_pdu_incore));
    if (record != nullptr) pool->system_allocs.fetch_add(1, std::memory_order_relaxed);
    return record;
}

void QzPduPool_Free(QzPduPool* pool, void* record) {
    if (record == nullptr) return;
    if (!keepRecord(pool->shards, pool->max, record)) free(record);
}

void QzPduInfoPool_Init(QzPduInfoPool* pool, int32_t max) {
    initShards(pool->shards);
    pool->max = shardMax(max);
    pool->system_allocs.store(0);
}

void QzPduInfoPool_Destroy(QzPduInfoPool* pool) { destroyShards(pool->shards, closeRecordEvent); }

void* QzPduInfoPool_Alloc(QzPduInfoPool* pool) {
    void* record = takeRecord(pool->shards);
    if (record != nullptr) {
        HANDLE event = eventOf(record);
        memset(record, 0, QZ_PDU_INFO_SIZE);
        eventOf(record) = event;
        ResetEvent(event);
        return record;
    }
    record = calloc(1, QZ_PDU_INFO_SIZE);
    if (record == nullptr) return nullptr;
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        free(record);
        return nullptr;
    }
    eventOf(record) = event;
    pool->system_allocs.fetch_add(1, std::memory_order_relaxed);
    return record;
}

void QzPduInfoPool_Free(QzPduInfoPool* pool, void* record) {
    if (record == nullptr) return;
    if (!keepRecord(pool->shards, pool->max, record)) {
        CloseHandle(eventOf(record));
        free(record);
    }
}

HANDLE QzPduInfo_Event(void* record) { return eventOf(record); }

void qz_tls_thread_buf_destructor(void* buffer) { free(buffer); }

void QzTlsThreadBuf_Init(QzTlsThreadBuf* buf) {
    buf->valid = pthread_key_create(&buf->key, qz_tls_thread_buf_destructor) == 0 ? 1 : 0;
}

void QzTlsThreadBuf_Destroy(QzTlsThreadBuf* buf) {
    if (!buf->valid) return;
    // The calling thread's buffer is freed here; other threads' buffers go
    // with their threads, which must have ended before the key is deleted.
    free(pthread_getspecific(buf->key));
    pthread_setspecific(buf->key, nullptr);
    pthread_key_delete(buf->key);
    buf->valid = 0;
}

void* QzTlsThreadBuf_Get(QzTlsThreadBuf* buf) {
    if (!buf->valid) return nullptr;
    void* buffer = pthread_getspecific(buf->key);
    if (buffer != nullptr) return buffer;
    buffer = malloc(QZ_TLS_BUFFER_SIZE);
    if (buffer == nullptr) return nullptr;
    if (pthread_setspecific(buf->key, buffer) != 0) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

void QzInstallPduHooks(const QzPduPools* pools) {
    g_hookPools.store(pools);
    // A server started again while other threads allocate PDUs finds the
    // hooks in place: they are written only the first time.
    if (__atomic_load_n(&pdu_alloc_hook, __ATOMIC_ACQUIRE) == _pdu_alloc_pool) return;
    __atomic_store_n(&pdu_free_hook, &_pdu_free_pool, __ATOMIC_RELEASE);
    __atomic_store_n(&pdu_data_free_hook, &_pdu_data_free_pool, __ATOMIC_RELEASE);
    __atomic_store_n(&pdu_data_alloc_hook, &_pdu_data_alloc_pool, __ATOMIC_RELEASE);
    __atomic_store_n(&pdu_alloc_hook, &_pdu_alloc_pool, __ATOMIC_RELEASE);
}

void* _pdu_alloc_pool(int) { return QzPduPool_Alloc(g_hookPools.load()->records); }

namespace {

// Data blocks above the pool's block size (the buffers of large reads and
// gathered writes) are kept per power-of-two size class for reuse, so that a
// steady stream of large commands allocates nothing; what is kept is capped.
constexpr int kLargeClasses = 8;  // 512 KiB .. 64 MiB
constexpr int kLargeDepth = 16;
constexpr size_t kLargeCapBytes = 256ull << 20;

struct LargeBlocks {
    std::mutex lock;  // guards the fields below; nothing is taken under it
    void* blocks[kLargeClasses][kLargeDepth] = {};
    int count[kLargeClasses] = {};
    size_t kept = 0;
};

LargeBlocks& largeBlocks() {
    static LargeBlocks* blocks = new LargeBlocks;  // never destroyed: threads may free late
    return *blocks;
}

// The class of a size above the pool's blocks, -1 when too large to keep.
int largeClass(size_t size, size_t* classBytes) {
    size_t bytes = static_cast<size_t>(QZ_DATA_BLOCK_SIZE) * 2;
    for (int c = 0; c < kLargeClasses; ++c, bytes *= 2) {
        if (size <= bytes) {
            *classBytes = bytes;
            return c;
        }
    }
    return -1;
}

}  // namespace

void* _pdu_data_alloc_pool(int size) {
    if (size >= 1 && size <= QZ_DATA_BLOCK_SIZE) return QzDataPool_Alloc(g_hookPools.load()->data);
    size_t bytes = 0;
    const int c = size > 0 ? largeClass(static_cast<size_t>(size), &bytes) : -1;
    if (c < 0) return alignedBlock(static_cast<size_t>(size < 0 ? 0 : size));
    LargeBlocks& large = largeBlocks();
    {
        std::lock_guard<std::mutex> guard(large.lock);
        if (large.count[c] > 0) {
            large.kept -= bytes;
            return large.blocks[c][--large.count[c]];
        }
    }
    return alignedBlock(bytes);
}

void _pdu_free_pool(void* record) { QzPduPool_Free(g_hookPools.load()->records, record); }

void _pdu_data_free_pool(void* block, int size) {
    if (size >= 1 && size <= QZ_DATA_BLOCK_SIZE) {
        QzDataPool_Free(g_hookPools.load()->data, block);
        return;
    }
    size_t bytes = 0;
    const int c = block != nullptr && size > 0 ? largeClass(static_cast<size_t>(size), &bytes) : -1;
    if (c >= 0) {
        LargeBlocks& large = largeBlocks();
        std::lock_guard<std::mutex> guard(large.lock);
        if (large.count[c] < kLargeDepth && large.kept + bytes <= kLargeCapBytes) {
            large.blocks[c][large.count[c]++] = block;
            large.kept += bytes;
            return;
        }
    }
    free(block);
}
