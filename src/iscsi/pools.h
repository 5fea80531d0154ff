// Pools that keep PDU records, data blocks and per-command work records for
// reuse, and the per-thread receive buffer.
#pragma once

#include "platform/winbase.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

inline constexpr int QZ_DATA_POOL_DEPTH = 4096;
inline constexpr int QZ_DATA_BLOCK_SIZE = 262144;
inline constexpr uint64_t QZ_DATA_POOL_CAP = 1ull << 30;
inline constexpr int QZ_RECORD_POOL_MAX = 2048;
inline constexpr size_t QZ_TLS_BUFFER_SIZE = 0x400800;

// The per-command work record belongs to the target code; the pool knows its
// size, that its first field is a link, and where its event lives.
inline constexpr size_t QZ_PDU_INFO_SIZE = 224;
inline constexpr size_t QZ_PDU_INFO_EVENT_OFFSET = 40;

// A record free list in a few parts, each under its own lock: a thread takes
// and gives back records on its own part, so that threads serving different
// connections never meet on one lock; an empty part borrows from the others.
inline constexpr int QZ_POOL_SHARDS = 16;
struct alignas(64) QzFreeListShard {
    CRITICAL_SECTION lock;  // guards head and count's changes; nothing is taken under it
    void* head;
    int32_t count;
};

// Blocks a thread keeps for itself in front of a data pool's shared stack.
// A receive thread holds the answers to a whole queue of commands before it
// sends them, each with its block, so it keeps about as many.
inline constexpr int QZ_DATA_SHARD_DEPTH = 32;
struct alignas(64) QzDataShard {
    CRITICAL_SECTION lock;  // guards blocks and count's changes; nothing is taken under it
    int32_t count;
    void* blocks[QZ_DATA_SHARD_DEPTH];
};

struct QzDataPool {
    void* stack[QZ_DATA_POOL_DEPTH];
    int32_t top;
    std::atomic<int64_t> handed_out;  // bytes of blocks out with callers
    int64_t cap;
    CRITICAL_SECTION lock;  // guards stack and top; no shard's lock is held with it
    int32_t block_size;
    std::atomic<int64_t> system_allocs;  // blocks taken from the system, for tests
    QzDataShard shards[QZ_POOL_SHARDS];
};

struct QzPduPool {
    QzFreeListShard shards[QZ_POOL_SHARDS];
    int32_t max;  // records kept in each part
    std::atomic<int64_t> system_allocs;
};

struct QzPduInfoPool {
    QzFreeListShard shards[QZ_POOL_SHARDS];
    int32_t max;  // records kept in each part
    std::atomic<int64_t> system_allocs;
};

struct QzTlsThreadBuf {
    pthread_key_t key;
    int32_t valid;
};

void QzDataPool_Init(QzDataPool* pool, int32_t blockSize, uint64_t cap);
void QzDataPool_Destroy(QzDataPool* pool);
void* QzDataPool_Alloc(QzDataPool* pool);
void QzDataPool_Free(QzDataPool* pool, void* block);

void QzPduPool_Init(QzPduPool* pool, int32_t max);
void QzPduPool_Destroy(QzPduPool* pool);
void* QzPduPool_Alloc(QzPduPool* pool);
void QzPduPool_Free(QzPduPool* pool, void* record);

void QzPduInfoPool_Init(QzPduInfoPool* pool, int32_t max);
void QzPduInfoPool_Destroy(QzPduInfoPool* pool);
void* QzPduInfoPool_Alloc(QzPduInfoPool* pool);
void QzPduInfoPool_Free(QzPduInfoPool* pool, void* record);
HANDLE QzPduInfo_Event(void* record);

void QzTlsThreadBuf_Init(QzTlsThreadBuf* buf);
void QzTlsThreadBuf_Destroy(QzTlsThreadBuf* buf);
void* QzTlsThreadBuf_Get(QzTlsThreadBuf* buf);
void qz_tls_thread_buf_destructor(void* buffer);

// The codec's allocation hooks over a set of pools (the default server's).
struct QzPduPools {
    QzDataPool* data;
    QzPduPool* records;
};
void QzInstallPduHooks(const QzPduPools* pools);
void* _pdu_alloc_pool(int size);
void* _pdu_data_alloc_pool(int size);
void _pdu_free_pool(void* record);
void _pdu_data_free_pool(void* block, int size);
