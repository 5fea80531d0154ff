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
void* popRecord(void** head, int32_t* count, CRITICAL_SECTION* lock) {
    EnterCriticalSection(lock);
    void* record = *head;
    if (record != nullptr) {
        *head = nextOf(record);
        --*count;
    }
    LeaveCriticalSection(lock);
    return record;
}

// Pushes a record when the list has room; false when the caller must free it.
bool pushRecord(void** head, int32_t* count, int32_t max, CRITICAL_SECTION* lock, void* record) {
    EnterCriticalSection(lock);
    bool kept = *count < max;
    if (kept) {
        nextOf(record) = *head;
        *head = record;
        ++*count;
    }
    LeaveCriticalSection(lock);
    return kept;
}

}  // namespace

void QzDataPool_Init(QzDataPool* pool, int32_t blockSize, uint64_t cap) {
    memset(pool->stack, 0, sizeof pool->stack);
    pool->top = -1;
    pool->handed_out = 0;
    pool->cap = static_cast<int64_t>(cap);
    pool->block_size = blockSize;
    pool->system_allocs.store(0);
    InitializeCriticalSection(&pool->lock);
}

void QzDataPool_Destroy(QzDataPool* pool) {
    EnterCriticalSection(&pool->lock);
    for (int i = 0; i <= pool->top; ++i) {
        free(pool->stack[i]);
        pool->stack[i] = nullptr;
    }
    pool->top = -1;
    LeaveCriticalSection(&pool->lock);
    DeleteCriticalSection(&pool->lock);
}

void* QzDataPool_Alloc(QzDataPool* pool) {
    EnterCriticalSection(&pool->lock);
    if (pool->top >= 0) {
        void* block = pool->stack[pool->top];
        pool->stack[pool->top--] = nullptr;
        pool->handed_out += pool->block_size;
        LeaveCriticalSection(&pool->lock);
        return block;
    }
    LeaveCriticalSection(&pool->lock);
    void* block = alignedBlock(static_cast<size_t>(pool->block_size));
    if (block == nullptr) return nullptr;
    pool->system_allocs.fetch_add(1, std::memory_order_relaxed);
    EnterCriticalSection(&pool->lock);
    pool->handed_out += pool->block_size;
    LeaveCriticalSection(&pool->lock);
    return block;
}

void QzDataPool_Free(QzDataPool* pool, void* block) {
    if (block == nullptr) return;
    EnterCriticalSection(&pool->lock);
    pool->handed_out -= pool->block_size;
    bool keep = pool->handed_out <= pool->cap && pool->top < QZ_DATA_POOL_DEPTH - 1;
    if (keep) pool->stack[++pool->top] = block;
    LeaveCriticalSection(&pool->lock);
    if (!keep) free(block);
}

void QzPduPool_Init(QzPduPool* pool, int32_t max) {
    pool->head = nullptr;
    pool->count = 0;
    pool->max = max;
    pool->system_allocs.store(0);
    InitializeCriticalSection(&pool->lock);
}

void QzPduPool_Destroy(QzPduPool* pool) {
    EnterCriticalSection(&pool->lock);
    while (pool->head != nullptr) {
        void* record = pool->head;
        pool->head = nextOf(record);
        free(record);
    }
    pool->count = 0;
    LeaveCriticalSection(&pool->lock);
    DeleteCriticalSection(&pool->lock);
}

void* QzPduPool_Alloc(QzPduPool* pool) {
    void* record = popRecord(&pool->head, &pool->count, &pool->lock);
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
    if (!pushRecord(&pool->head, &pool->count, pool->max, &pool->lock, record)) free(record);
}

void QzPduInfoPool_Init(QzPduInfoPool* pool, int32_t max) {
    pool->head = nullptr;
    pool->count = 0;
    pool->max = max;
    pool->system_allocs.store(0);
    InitializeCriticalSection(&pool->lock);
}

void QzPduInfoPool_Destroy(QzPduInfoPool* pool) {
    EnterCriticalSection(&pool->lock);
    while (pool->head != nullptr) {
        void* record = pool->head;
        pool->head = nextOf(record);
        CloseHandle(eventOf(record));
        free(record);
    }
    pool->count = 0;
    LeaveCriticalSection(&pool->lock);
    DeleteCriticalSection(&pool->lock);
}

void* QzPduInfoPool_Alloc(QzPduInfoPool* pool) {
    void* record = popRecord(&pool->head, &pool->count, &pool->lock);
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
    if (!pushRecord(&pool->head, &pool->count, pool->max, &pool->lock, record)) {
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
    std::mutex lock;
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
