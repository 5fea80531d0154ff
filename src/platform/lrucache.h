// A chained hash table of opaque values and, on top of it, a least-recently-
// used cache with caller-supplied key, load and unload functions. Neither
// locks: the caller serialises every call on one table or cache.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>

// ---- hash table ----

typedef int (*hash_compare_fn)(void* value, void* key, void* user);  // 0: value has key
typedef int32_t (*hash_fn)(void* key);

struct hash_node {
    uint32_t hash;  // kept so that resizing never hashes again
    void* value;
    hash_node* next;
};

struct hash_table {
    CHAR name[256];
    uint32_t bucket_count;
    uint32_t count;
    hash_node** buckets;
    hash_compare_fn compare;
    hash_fn hash;
    void* user;
};

constexpr uint32_t kHashInitialBuckets = 65535;

// NULL (errno -1) when memory is short.
hash_table* hash_create_table(hash_compare_fn compare, hash_fn hash, const char* name, void* user);
void* hash_table_find(hash_table* table, void* key);
// 0, 17 (EEXIST) when present and not replaced, -1 when out of memory.
int hash_table_insert(hash_table* table, void* value, void* key, int replace);
// 0 or 2 (ENOENT); with a NULL out pointer the value is freed.
int hash_table_remove(hash_table* table, void* key, void** value);
int hash_iterate_table_entries(hash_table* table, int (*fn)(void* user, void* value), void* user);
// Removes the values keep() answers 0 for; returns the final bucket count.
uint32_t hash_filter_table_entries(hash_table* table, int (*keep)(void* user, void* value),
                                   void* user, void (*release)(void* value));
// fn(user, value) for each value, or free(value) without fn.
void hash_destroy_table(hash_table* table, void (*fn)(void* user, void* value), void* user);

// ---- LRU cache ----

typedef int (*lru_compare_fn)(void* value, void* key);  // 0: value has key
typedef void* (*lru_get_key_fn)(void* value);
typedef int (*lru_load_fn)(void* key, void** value, void* user);
typedef int (*lru_unload_fn)(void** values, uint32_t n, void* user);

struct lru_entry {
    LIST_ENTRY link;  // recency list or eviction queue
    LIST_ENTRY* list;  // the list the entry is on
    void* value;
};

struct lru_cache {
    hash_table* table;  // key -> lru_entry
    LIST_ENTRY recency;  // most recent first
    LIST_ENTRY evicted;  // merge mode: most recently evicted first
    uint32_t count;
    uint32_t capacity;
    uint32_t merge;
    lru_compare_fn compare;
    lru_get_key_fn get_key;
    lru_load_fn load;
    lru_unload_fn unload;
    void* user;
};

constexpr uint32_t kLruMergeBatch = 64;

// 0, 12 (ENOMEM) or 22 (EINVAL: capacity 0 or a function missing).
int lru_init(lru_cache** lru, uint32_t capacity, lru_compare_fn compare, hash_fn hash,
             lru_get_key_fn get_key, lru_load_fn load, lru_unload_fn unload, void* user);
int lru_find(lru_cache* lru, void* key, void** value);
int lru_get(lru_cache* lru, void* key, void** value);
int lru_set(lru_cache* lru, void* key, void* value);
void lru_merge_start(lru_cache* lru);
int lru_merge_end(lru_cache* lru);
int lru_commit(lru_cache* lru);
int lru_destroy(lru_cache* lru);
void lru_dump(lru_cache* lru, void (*fn)(void* value));
