// Fixed-capacity structures kept inside one contiguous image, so that the
// image can be a memory-mapped file that survives a restart:
//  - dpage_ring: a page allocator (ring of free page numbers, in-use flags,
//    the pages themselves);
//  - page_ring: a circular queue of fixed-size items;
//  - pmmap: a mapped file that supplies the persist callback.
// Every change is ordered so that a crash at any point loses no page, with a
// store fence between dependent stores and the persist callback making each
// changed range durable. No locking: the caller serialises each ring.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kPageRingMagic = 0x6b737072;
constexpr uint64_t kPageRingAlign = 4096;

// 0, or an error at which the ring operation stops and which it returns.
typedef int (*ring_persist_fn)(void* user, void* address, size_t length);

#pragma pack(push, 1)
struct dpage_ring_header {
    uint32_t magic;
    uint32_t item_size;
    uint64_t capacity;
    uint64_t free_head;
    uint64_t free_count;
    uint64_t reserved;
    uint64_t used_count;
};
struct page_ring_header {
    uint32_t magic;
    uint32_t item_size;
    uint64_t capacity;
    uint64_t head;
    uint64_t count;
};
#pragma pack(pop)
static_assert(sizeof(dpage_ring_header) == 48);
static_assert(offsetof(dpage_ring_header, used_count) == 40);
static_assert(sizeof(page_ring_header) == 32);
static_assert(offsetof(page_ring_header, count) == 24);

struct dpage_ring {
    void* image;
    ring_persist_fn persist;
    void* user;
    bool owned;
};

struct page_ring {
    void* image;
    ring_persist_fn persist;
    void* user;
    bool owned;
};

// ---- dpage_ring ----

// 48 + C x (item size + 16) rounded up to 4096; 0 when it overflows.
uint64_t dpage_ring_size(uint32_t item_size, uint64_t capacity);
dpage_ring* dpage_ring_create(uint32_t item_size, uint64_t capacity);
dpage_ring* dpage_ring_create_at(void* image, uint32_t item_size, uint64_t capacity);
// NULL when the image is not a consistent ring (wrong magic, sizes or counts
// out of range, a free-ring entry that names no page).
dpage_ring* dpage_ring_load(void* image);
// Formats the image first when it lacks the magic. An image with the magic
// but another item size or capacity is refused (NULL): its stored sizes may
// reach beyond the memory the caller sized for the ones asked.
dpage_ring* dpage_ring_load_if(void* image, uint32_t item_size, uint64_t capacity);
void dpage_ring_free(dpage_ring* ring);
void dpage_ring_set_persist(dpage_ring* ring, ring_persist_fn persist, void* user);
int dpage_ring_get(dpage_ring* ring, uint64_t* numbers, uint64_t n);
int dpage_ring_put(dpage_ring* ring, const uint64_t* numbers, uint64_t n);
void* dpage_ring_get_ref(dpage_ring* ring, void** page);
int dpage_ring_put_ref(dpage_ring* ring, void* page);
void* dpage_ring_at(dpage_ring* ring, uint64_t n);
// The page number of an address inside the pages; UINT64_MAX outside.
uint64_t dpage_ring_index(dpage_ring* ring, const void* address);
uint64_t dpage_ring_capacity(dpage_ring* ring);
uint64_t dpage_ring_lcount(dpage_ring* ring);
uint64_t dpage_ring_rcount(dpage_ring* ring);
void* dpage_ring_get_base(dpage_ring* ring);
void* dpage_ring_l_at(dpage_ring* ring, uint64_t i);
void* dpage_ring_r_at(dpage_ring* ring, uint64_t i);
int dpage_ring_r_for_each_ref(dpage_ring* ring, int (*fn)(void* user, void* page), void* user);
// 0 unchanged or grown into new_image (sized for the new capacity), 1 shrink
// refused, -1 without a new image or when the size overflows.
int dpage_ring_resize(dpage_ring* ring, uint64_t new_capacity, void* new_image);

// ---- page_ring ----

uint64_t page_ring_size(uint32_t item_size, uint64_t capacity);
page_ring* page_ring_create(int no_fill, uint32_t item_size, uint64_t capacity);
page_ring* page_ring_create_at(void* image, int no_fill, uint32_t item_size, uint64_t capacity);
page_ring* page_ring_load(void* image);
page_ring* page_ring_load_if(void* image, int no_fill, uint32_t item_size, uint64_t capacity);
void page_ring_free(page_ring* ring);
void page_ring_set_persist(page_ring* ring, ring_persist_fn persist, void* user);
// -1 (nothing changed) when n exceeds the free slots.
int page_ring_push(page_ring* ring, const void* items, uint64_t n);
// -1 (nothing changed) when fewer than n items are held.
int page_ring_pop(page_ring* ring, void* buffer, uint64_t n);
uint64_t page_ring_count(page_ring* ring);
uint64_t page_ring_in_count(page_ring* ring);
uint64_t page_ring_out_count(page_ring* ring);
void* page_ring_at(page_ring* ring, uint64_t k);
void* page_ring_in_at(page_ring* ring, uint64_t i);
void* page_ring_out_at(page_ring* ring, uint64_t i);
uint64_t page_ring_item_index(page_ring* ring, const void* address);
int page_ring_resize(page_ring* ring, uint64_t new_capacity, void* new_image);

// ---- pmmap ----

struct pmmap {
    uint32_t reserved;
    uint32_t sync;  // 1: write back after each copy
    uint64_t length;
    void* address;
};

// 0, or the positive errno.
int pmmap_map(pmmap* map, const char* path, uint64_t length);
void pmmap_unmap(pmmap* map);
// The persist callback: writes back the whole pages holding the range.
int pmmap_sync(void* user, void* address, size_t length);
void* pmmap_memcpy(pmmap* map, void* destination, const void* source, size_t length);
void* pmmap_memmove(pmmap* map, void* destination, const void* source, size_t length);
void* pmmap_memset(pmmap* map, void* address, int byte, size_t length);
