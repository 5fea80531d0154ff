// Hash table and LRU cache.
#include "platform/lrucache.h"

#include "platform/listentry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The signed hash becomes unsigned here, so the modulo in Chain never gives a negative index: a
// hash of -1 turns into 4294967295, which with 65535 buckets lands in bucket 0.
uint32_t HashOf(const hash_table* t, void* key)
{
    return static_cast<uint32_t>(t->hash(key));
}

hash_node** Chain(hash_table* t, uint32_t hash)
{
    return &t->buckets[hash % t->bucket_count];
}

// The link that points at the matching node, or NULL.
hash_node** FindLink(hash_table* t, void* key)
{
    // A table made without a compare or hash function finds nothing instead of calling through a
    // null pointer.
    if (t->compare == nullptr || t->hash == nullptr)
        return nullptr;
    uint32_t hash = HashOf(t, key);
    // Walks by the address of the link rather than by node, so a caller can unlink the match
    // through the result without tracking a predecessor; the bucket head needs no special case.
    for (hash_node** link = Chain(t, hash); *link != nullptr; link = &(*link)->next) {
        // The stored hash is compared first, which spares the callback for nodes that merely share
        // the bucket.
        if ((*link)->hash == hash && t->compare((*link)->value, key, t->user) == 0)
            return link;
    }
    return nullptr;
}

// Moves every node to a new array; the table keeps its size when short of memory.
void Rehash(hash_table* t, uint32_t newCount)
{
    if (newCount == 0)
        return;
    auto** buckets = static_cast<hash_node**>(calloc(newCount, sizeof(hash_node*)));
    if (buckets == nullptr)
        return;
    // Nothing was touched before the new array existed, so the early returns above leave the table
    // usable at its old size. From here on nodes are relinked, not copied: their addresses stay
    // valid, but their links and buckets change, so no walk may continue across this call.
    for (uint32_t b = 0; b < t->bucket_count; b++) {
        hash_node* node = t->buckets[b];
        while (node != nullptr) {
            hash_node* next = node->next;
            hash_node** head = &buckets[node->hash % newCount];
            node->next = *head;
            *head = node;
            node = next;
        }
    }
    free(t->buckets);
    t->buckets = buckets;
    t->bucket_count = newCount;
}

// Doubles once there is more than one node per bucket on average: with 65535 buckets the 65536th
// insert grows the table to 131070. The second test keeps the doubling within 32 bits. A failed
// growth only makes the chains longer.
void GrowIfLoaded(hash_table* t)
{
    if (t->count > t->bucket_count && t->bucket_count <= UINT32_MAX / 2)
        Rehash(t, t->bucket_count * 2);
}

}  // namespace

hash_table* hash_create_table(hash_compare_fn compare, hash_fn hash, const char* name, void* user)
{
    auto* t = static_cast<hash_table*>(calloc(1, sizeof(hash_table)));
    if (t != nullptr)
        t->buckets = static_cast<hash_node**>(calloc(kHashInitialBuckets, sizeof(hash_node*)));
    // Covers both failed allocations: either t is null, which free accepts, or only the bucket
    // array is missing.
    if (t == nullptr || t->buckets == nullptr) {
        free(t);
        errno = -1;
        return nullptr;
    }
    // At most 255 characters are copied into the zeroed struct, so a longer name is cut but still
    // terminated.
    if (name != nullptr)
        strncpy(t->name, name, sizeof(t->name) - 1);
    t->bucket_count = kHashInitialBuckets;
    t->compare = compare;
    t->hash = hash;
    t->user = user;
    return t;
}

void* hash_table_find(hash_table* table, void* key)
{
    hash_node** link = FindLink(table, key);
    return link != nullptr ? (*link)->value : nullptr;
}

int hash_table_insert(hash_table* table, void* value, void* key, int replace)
{
    hash_node** link = FindLink(table, key);
    if (link != nullptr) {
        // Present and not to be replaced: the table is unchanged and the new value stays with the
        // caller. When replacing, the old value is overwritten without being freed, and the node
        // keeps its hash.
        if (!replace)
            return EEXIST;
        (*link)->value = value;
        return 0;
    }
    auto* node = static_cast<hash_node*>(malloc(sizeof(hash_node)));
    if (node == nullptr)
        return -1;
    node->hash = HashOf(table, key);
    node->value = value;
    hash_node** head = Chain(table, node->hash);
    node->next = *head;
    *head = node;
    table->count++;
    // Comes after the node is linked and counted, since a growth redistributes what is in the
    // chains.
    GrowIfLoaded(table);
    return 0;
}

int hash_table_remove(hash_table* table, void* key, void** value)
{
    hash_node** link = FindLink(table, key);
    if (link == nullptr)
        return ENOENT;
    hash_node* node = *link;
    *link = node->next;
    // Removal leaves the bucket array at its size; shrinking happens in hash_filter_table_entries.
    table->count--;
    if (value != nullptr)
        *value = node->value;
    else
        free(node->value);
    free(node);
    return 0;
}

// Stops at the first nonzero answer of fn and returns it. fn must not remove nodes or insert: the
// next pointer is read from the node after the call, and an insert may rehash the table under the
// walk.
int hash_iterate_table_entries(hash_table* table, int (*fn)(void* user, void* value), void* user)
{
    for (uint32_t b = 0; b < table->bucket_count; b++) {
        for (hash_node* node = table->buckets[b]; node != nullptr; node = node->next) {
            int result = fn(user, node->value);
            if (result != 0)
                return result;
        }
    }
    return 0;
}

uint32_t hash_filter_table_entries(hash_table* table, int (*keep)(void* user, void* value),
                                   void* user, void (*release)(void* value))
{
    // Restarts the walk after a shrink, since the nodes then sit elsewhere;
    // kept nodes are simply visited again.
    bool restart = true;
    while (restart) {
        restart = false;
        for (uint32_t b = 0; b < table->bucket_count && !restart; b++) {
            hash_node** link = &table->buckets[b];
            while (*link != nullptr) {
                hash_node* node = *link;
                // A kept node moves the link on; a removed one leaves link in place, because it
                // already points at the successor.
                if (keep(user, node->value) != 0) {
                    link = &node->next;
                    continue;
                }
                *link = node->next;
                table->count--;
                if (release != nullptr)
                    release(node->value);
                free(node);
                // Fewer nodes than half the buckets halves the array: at 65535 buckets, a removal
                // that leaves 32766 nodes shrinks it to 32767. With one bucket the half is 0 and
                // no count is below it, so the array never reaches zero buckets.
                if (table->count < table->bucket_count / 2) {
                    uint32_t before = table->bucket_count;
                    Rehash(table, table->bucket_count / 2);
                    // An unchanged size means the allocation failed and no node moved, so the walk
                    // goes on from the same link.
                    if (table->bucket_count != before) {
                        restart = true;
                        break;
                    }
                }
            }
        }
    }
    return table->bucket_count;
}

void hash_destroy_table(hash_table* table, void (*fn)(void* user, void* value), void* user)
{
    if (table == nullptr)
        return;
    for (uint32_t b = 0; b < table->bucket_count; b++) {
        hash_node* node = table->buckets[b];
        while (node != nullptr) {
            // Read before the node is freed.
            hash_node* next = node->next;
            if (fn != nullptr)
                fn(user, node->value);
            else
                free(node->value);
            free(node);
            node = next;
        }
    }
    free(table->buckets);
    free(table);
}

// ---- LRU cache ----

namespace {

// An empty list is a head whose forward link points back at itself, as InitializeListHead leaves
// it.
bool IsListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}

// The table's values are lru_entry wrappers, while the caller's compare expects the cached value,
// so this unwraps one. The table's user pointer is the cache itself, set in lru_init.
int CompareEntry(void* value, void* key, void* user)
{
    auto* lru = static_cast<lru_cache*>(user);
    return lru->compare(static_cast<lru_entry*>(value)->value, key);
}

lru_entry* EntryOf(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, lru_entry, link);
}

// An entry has a single link, so it must be off its former list before it comes here.
void PushFront(PLIST_ENTRY list, lru_entry* e)
{
    InsertHeadList(list, &e->link);
    e->list = list;
}

// Takes the least recently used entry, from the tail; the recency list must not be empty. In merge
// mode the entry is queued for FlushEvicted instead of unloaded, and no longer counts against the
// capacity.
void EvictOne(lru_cache* lru)
{
    lru_entry* e = EntryOf(RemoveTailList(&lru->recency));
    // The node is found by the key taken from the value, so get_key must give a key that hashes
    // and compares like the one used at insertion. The out pointer matters: with a null one the
    // table would free the entry, which is still needed below. This precedes unload, after which
    // the value may be gone.
    hash_table_remove(lru->table, lru->get_key(e->value), reinterpret_cast<void**>(&e));
    lru->count--;
    if (lru->merge) {
        PushFront(&lru->evicted, e);
        return;
    }
    lru->unload(&e->value, 1, lru->user);
    free(e);
}

// Runs before an insert, so the count does not pass the capacity: with capacity 3 and 3 entries,
// one leaves and the new one makes 3 again.
void EvictIfFull(lru_cache* lru)
{
    if (lru->count >= lru->capacity && lru->count > 0)
        EvictOne(lru);
}

// Hands the queue to unload in batches from its front; a batch whose unload
// fails stays queued so that a later flush offers it again.
int FlushEvicted(lru_cache* lru)
{
    void* values[kLruMergeBatch];
    while (!IsListEmpty(&lru->evicted)) {
        uint32_t n = 0;
        // Only collects the values; the entries stay linked until unload succeeds. With 150
        // queued, the batches are 64, 64 and 22.
        for (PLIST_ENTRY p = lru->evicted.Flink; p != &lru->evicted && n < kLruMergeBatch;
             p = p->Flink)
            values[n++] = EntryOf(p)->value;
        int result = lru->unload(values, n, lru->user);
        if (result != 0)
            return result;
        // Frees the first n entries, taken to be those just unloaded, so unload must not change
        // this queue.
        for (uint32_t i = 0; i < n; i++)
            free(EntryOf(RemoveHeadList(&lru->evicted)));
    }
    return 0;
}

// Caches a value as most recent; the key must not be present.
int AddEntry(lru_cache* lru, void* key, void* value)
{
    auto* e = static_cast<lru_entry*>(calloc(1, sizeof(lru_entry)));
    if (e == nullptr)
        return ENOMEM;
    e->value = value;
    // Insertion into the table comes first: if it fails, the entry is on no list and can simply be
    // freed, while the value remains the caller's to release.
    int result = hash_table_insert(lru->table, e, key, 0);
    if (result != 0) {
        free(e);
        return result;
    }
    PushFront(&lru->recency, e);
    lru->count++;
    return 0;
}

}  // namespace

int lru_init(lru_cache** lru, uint32_t capacity, lru_compare_fn compare, hash_fn hash,
             lru_get_key_fn get_key, lru_load_fn load, lru_unload_fn unload, void* user)
{
    if (lru == nullptr)
        return EINVAL;
    *lru = nullptr;
    // A cache of no entries would evict from an empty list.
    if (capacity == 0 || compare == nullptr || hash == nullptr || get_key == nullptr ||
        unload == nullptr)
        return EINVAL;
    auto* c = static_cast<lru_cache*>(calloc(1, sizeof(lru_cache)));
    if (c == nullptr)
        return ENOMEM;
    // The cache is passed as the table's user pointer so that CompareEntry can reach the caller's
    // compare. The load function may be null; lru_get then answers ENOENT on a miss.
    c->table = hash_create_table(CompareEntry, hash, "lru_cache", c);
    if (c->table == nullptr) {
        free(c);
        return ENOMEM;
    }
    InitializeListHead(&c->recency);
    InitializeListHead(&c->evicted);
    c->capacity = capacity;
    c->compare = compare;
    c->get_key = get_key;
    c->load = load;
    c->unload = unload;
    c->user = user;
    *lru = c;
    return 0;
}

// A plain lookup: it neither loads a missing value nor changes the recency order, unlike lru_get.
int lru_find(lru_cache* lru, void* key, void** value)
{
    auto* e = static_cast<lru_entry*>(hash_table_find(lru->table, key));
    *value = e != nullptr ? e->value : nullptr;
    return e != nullptr ? 0 : ENOENT;
}

int lru_get(lru_cache* lru, void* key, void** value)
{
    *value = nullptr;
    auto* e = static_cast<lru_entry*>(hash_table_find(lru->table, key));
    if (e != nullptr) {
        // The entry stays on the recency list, so its list field needs no update.
        MoveEntryToHead(&lru->recency, &e->link);
        *value = e->value;
        return 0;
    }
    if (lru->load == nullptr)
        return ENOENT;
    // Room is made before the load, so an eviction stands even when the load then fails.
    EvictIfFull(lru);
    void* loaded = nullptr;
    int result = lru->load(key, &loaded, lru->user);
    if (result != 0)
        return result;
    result = AddEntry(lru, key, loaded);
    if (result != 0) {
        // Not cached, so released now rather than lost.
        lru->unload(&loaded, 1, lru->user);
        return result;
    }
    *value = loaded;
    return 0;
}

int lru_set(lru_cache* lru, void* key, void* value)
{
    EvictIfFull(lru);
    if (hash_table_find(lru->table, key) != nullptr)
        return EEXIST;
    return AddEntry(lru, key, value);
}

// From here evictions queue up until lru_merge_end or lru_commit flushes them.
void lru_merge_start(lru_cache* lru)
{
    lru->merge = 1;
}

int lru_merge_end(lru_cache* lru)
{
    int result = FlushEvicted(lru);
    // On failure merge mode stays on and the unflushed entries stay queued, so the call can be
    // repeated.
    if (result != 0)
        return result;
    lru->merge = 0;
    return 0;
}

// Empties the cache, oldest entries first. Starting at 150 entries outside merge mode, the first
// 22 are unloaded singly; at 128 merge mode goes on, and the rest leave in two batches of 64. The
// final call turns merge mode off.
int lru_commit(lru_cache* lru)
{
    while (lru->count != 0) {
        EvictOne(lru);
        if (lru->count % kLruMergeBatch == 0) {
            int result = FlushEvicted(lru);
            if (result != 0)
                return result;
            lru->merge = 1;
        }
    }
    return lru_merge_end(lru);
}

// Queued evictions are unloaded too: they may hold work (dirty blocks) that
// would otherwise be lost with the cache.
int lru_destroy(lru_cache* lru)
{
    if (lru == nullptr)
        return 0;
    // FlushEvicted returns 0 only with the queue empty, so this loop ends after one call either
    // way. After a failure, the loop below frees the remaining entries without unloading their
    // values.
    while (!IsListEmpty(&lru->evicted)) {
        if (FlushEvicted(lru) != 0)
            break;
    }
    while (!IsListEmpty(&lru->evicted))
        free(EntryOf(RemoveHeadList(&lru->evicted)));
    while (!IsListEmpty(&lru->recency)) {
        lru_entry* e = EntryOf(RemoveHeadList(&lru->recency));
        lru->unload(&e->value, 1, lru->user);
        free(e);
    }
    // The entries are already freed; only the nodes remain.
    hash_destroy_table(lru->table, [](void*, void*) {}, nullptr);
    free(lru);
    return 0;
}

// Prints the values twice, by recency and then in bucket order; evictions still queued appear in
// neither.
void lru_dump(lru_cache* lru, void (*fn)(void* value))
{
    printf("== size %d\n", static_cast<int>(lru->count));
    printf("== queue\n");
    for (PLIST_ENTRY p = lru->recency.Flink; p != &lru->recency; p = p->Flink)
        fn(EntryOf(p)->value);
    printf("== hash\n");
    hash_iterate_table_entries(
        lru->table,
        [](void* user, void* value) {
            // The callback travels through the iterator's user pointer, and the wrapper is removed
            // so that fn sees the cached value.
            reinterpret_cast<void (*)(void*)>(user)(static_cast<lru_entry*>(value)->value);
            return 0;
        },
        reinterpret_cast<void*>(fn));
}
