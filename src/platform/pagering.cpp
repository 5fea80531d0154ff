// dpage_ring and page_ring over one contiguous image.
#include "platform/pagering.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps a page allocator and a circular item queue inside flat memory images whose bookkeeping is
// indices, not addresses, so the same bytes can be loaded again elsewhere in memory. A small heap
// handle points at the image and carries the persist callback. The create calls format an image,
// load checks an existing one, and load_if picks between the two by the magic. Operations then
// change the image in place and pass changed ranges to Persist, while resize moves the contents
// into a larger image supplied by the caller.
constexpr uint64_t kDpageHeader = sizeof(dpage_ring_header);
constexpr uint64_t kPageHeader = sizeof(page_ring_header);

// The stores before it reach the image before those after it: the compiler
// keeps their order and the processor drains its store buffer.
void StoreFence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_sfence();
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

// a + b x c rounded up to the alignment, 0 when any step overflows.
uint64_t ImageSize(uint64_t header, uint64_t perItem, uint64_t capacity)
{
    // Adding 4095 before the division rounds up: ten items of 4112 bytes with a 48-byte header
    // make 41168, which becomes 45056.
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(perItem, capacity, &bytes) ||
        __builtin_add_overflow(bytes, header + kPageRingAlign - 1, &bytes))
        return 0;
    return bytes / kPageRingAlign * kPageRingAlign;
}

// The rings read 64-bit words in place.
bool Aligned(const void* image)
{
    return image != nullptr && reinterpret_cast<uintptr_t>(image) % alignof(uint64_t) == 0;
}

template <class Ring>
int Persist(Ring* r, void* address, size_t length)
{
    return r->persist != nullptr ? r->persist(r->user, address, length) : 0;
}

template <class Ring>
Ring* NewHandle(void* image, bool owned)
{
    // Zeroed memory leaves persist null, so Persist reports success until a callback is set.
    auto* r = static_cast<Ring*>(calloc(1, sizeof(Ring)));
    if (r != nullptr) {
        r->image = image;
        r->owned = owned;
    }
    return r;
}

template <class Ring>
void FreeHandle(Ring* r)
{
    if (r == nullptr)
        return;
    // owned is true just for images that create allocated and turns false after growth, so memory
    // supplied by the caller stays with the caller.
    if (r->owned)
        free(r->image);
    free(r);
}

// ---- dpage_ring layout ----

dpage_ring_header* DHeader(dpage_ring* r)
{
    return static_cast<dpage_ring_header*>(r->image);
}

uint64_t* FreeRing(void* image)
{
    // The image holds the header, free ring, flags and pages, in that order. With capacity 10 the
    // free ring starts at byte 48, the flags at 128 and the pages at 208.
    return reinterpret_cast<uint64_t*>(static_cast<char*>(image) + kDpageHeader);
}

uint64_t* Flags(void* image, uint64_t capacity)
{
    return FreeRing(image) + capacity;
}

char* Pages(void* image, uint64_t capacity)
{
    return reinterpret_cast<char*>(Flags(image, capacity) + capacity);
}

uint64_t DImageBytes(const dpage_ring_header* h)
{
    // The 16 bytes are a page's free-ring entry and its flag word. Unlike dpage_ring_size this is
    // not rounded up, so persisting stops at the last page.
    return kDpageHeader + h->capacity * (h->item_size + 16ull);
}

bool InUse(void* image, uint64_t capacity, uint64_t page)
{
    // Each 64-bit word keeps the flags of eight pages in its low byte: page 10 is bit 2 of word 1.
    // get and put must use this same mapping, and stored images depend on it.
    return (Flags(image, capacity)[page / 8] >> (page % 8)) & 1;
}

void DFormat(void* image, uint32_t itemSize, uint64_t capacity)
{
    auto* h = static_cast<dpage_ring_header*>(image);
    *h = dpage_ring_header{kPageRingMagic, itemSize, capacity, 0, capacity, 0, 0};
    // A fresh ring hands out pages in the order 0, 1, 2 and so on; returned pages queue up behind
    // them.
    uint64_t* ring = FreeRing(image);
    for (uint64_t n = 0; n < capacity; n++)
        ring[n] = n;
    // A flag left over from earlier contents would pin a page for ever.
    memset(Flags(image, capacity), 0, capacity * sizeof(uint64_t));
}

// Every index the operations use stays inside the image.
bool DConsistent(const void* image)
{
    const auto* h = static_cast<const dpage_ring_header*>(image);
    uint64_t c = h->capacity;
    if (h->magic != kPageRingMagic || h->item_size == 0 || c == 0 ||
        dpage_ring_size(h->item_size, c) == 0)
        return false;
    if (h->free_head >= c || h->free_count > c || h->used_count > c)
        return false;
    const uint64_t* ring = FreeRing(const_cast<void*>(image));
    // Only the free_count entries from free_head on are live. The rest are leftovers that put
    // overwrites before get can read them.
    for (uint64_t i = 0; i < h->free_count; i++) {
        if (ring[(h->free_head + i) % c] >= c)
            return false;
    }
    return true;
}

// ---- page_ring layout ----

page_ring_header* PHeader(page_ring* r)
{
    return static_cast<page_ring_header*>(r->image);
}

char* Slot(void* image, uint64_t k)
{
    const auto* h = static_cast<const page_ring_header*>(image);
    // The item size comes from the image's own header, so the header must be written before Slot
    // is used.
    return static_cast<char*>(image) + kPageHeader + k * h->item_size;
}

uint64_t PImageBytes(const page_ring_header* h)
{
    return kPageHeader + h->capacity * h->item_size;
}

// The full form holds the 64-bit numbers 0 to C - 1, one at the start of each
// slot; items narrower than a number cannot hold it.
bool PFormat(void* image, int noFill, uint32_t itemSize, uint64_t capacity)
{
    // Refusing before the first write leaves the caller's image untouched.
    if (!noFill && itemSize < sizeof(uint64_t))
        return false;
    auto* h = static_cast<page_ring_header*>(image);
    *h = page_ring_header{kPageRingMagic, itemSize, capacity, 0, 0};
    // The empty form leaves old slot contents in place; a count of 0 keeps them out of reach of
    // pop.
    if (noFill)
        return true;
    memset(Slot(image, 0), 0, capacity * itemSize);
    // memcpy is used because a slot need not be 8-byte aligned: with 12-byte items, slot 1 starts
    // at byte 44.
    for (uint64_t k = 0; k < capacity; k++)
        memcpy(Slot(image, k), &k, sizeof(k));
    h->count = capacity;
    return true;
}

bool PConsistent(const void* image)
{
    const auto* h = static_cast<const page_ring_header*>(image);
    return h->magic == kPageRingMagic && h->item_size != 0 && h->capacity != 0 &&
           page_ring_size(h->item_size, h->capacity) != 0 && h->head < h->capacity &&
           h->count <= h->capacity;
}

}  // namespace

// ---- dpage_ring ----

uint64_t dpage_ring_size(uint32_t item_size, uint64_t capacity)
{
    return ImageSize(kDpageHeader, item_size + 16ull, capacity);
}

dpage_ring* dpage_ring_create(uint32_t item_size, uint64_t capacity)
{
    uint64_t size = dpage_ring_size(item_size, capacity);
    // A zero item size or capacity would still yield 4096 or more because of the header, so both
    // are tested separately.
    if (size == 0 || item_size == 0 || capacity == 0)
        return nullptr;
    void* image = calloc(1, size);
    if (image == nullptr)
        return nullptr;
    DFormat(image, item_size, capacity);
    auto* r = NewHandle<dpage_ring>(image, true);
    if (r == nullptr)
        free(image);
    return r;
}

dpage_ring* dpage_ring_create_at(void* image, uint32_t item_size, uint64_t capacity)
{
    if (!Aligned(image) || item_size == 0 || capacity == 0 ||
        dpage_ring_size(item_size, capacity) == 0)
        return nullptr;
    DFormat(image, item_size, capacity);
    return NewHandle<dpage_ring>(image, false);
}

dpage_ring* dpage_ring_load(void* image)
{
    if (!Aligned(image) || !DConsistent(image))
        return nullptr;
    return NewHandle<dpage_ring>(image, false);
}

dpage_ring* dpage_ring_load_if(void* image, uint32_t item_size, uint64_t capacity)
{
    if (!Aligned(image))
        return nullptr;
    const auto* h = static_cast<const dpage_ring_header*>(image);
    // The magic alone decides between formatting and loading. An image of zeros, such as a newly
    // extended file, lacks it and is formatted.
    if (h->magic != kPageRingMagic)
        return dpage_ring_create_at(image, item_size, capacity);
    if (h->item_size != item_size || h->capacity != capacity)
        return nullptr;
    return dpage_ring_load(image);
}

void dpage_ring_free(dpage_ring* ring)
{
    FreeHandle(ring);
}

void dpage_ring_set_persist(dpage_ring* ring, ring_persist_fn persist, void* user)
{
    ring->persist = persist;
    ring->user = user;
    // Formatting ran before a callback existed, so the whole image is handed over once; later
    // calls pass only what changed.
    if (persist != nullptr)
        persist(user, ring->image, DImageBytes(DHeader(ring)));
}

// Takes n numbers from the head of the free ring, finishing one page before the next, so a
// callback error returns with the earlier numbers already taken.
int dpage_ring_get(dpage_ring* ring, uint64_t* numbers, uint64_t n)
{
    dpage_ring_header* h = DHeader(ring);
    uint64_t c = h->capacity;
    if (h->free_count < n)
        return -1;
    uint64_t* flags = Flags(ring->image, c);
    for (uint64_t i = 0; i < n; i++) {
        uint64_t page = FreeRing(ring->image)[h->free_head];
        if (page >= c)
            return -1;  // the image was damaged after it was loaded
        h->free_count--;
        StoreFence();
        h->free_head = (h->free_head + 1) % c;
        numbers[i] = page;
        flags[page / 8] |= 1ull << (page % 8);
        int rc = Persist(ring, &flags[page / 8], sizeof(uint64_t));
        if (rc != 0)
            return rc;
        StoreFence();
        h->used_count++;
        rc = Persist(ring, h, sizeof(*h));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A number that names no page or a page not in use is refused before
// anything changes: either would put a page in the free ring twice.
int dpage_ring_put(dpage_ring* ring, const uint64_t* numbers, uint64_t n)
{
    dpage_ring_header* h = DHeader(ring);
    uint64_t c = h->capacity;
    if (h->used_count < n)
        return -1;
    for (uint64_t i = 0; i < n; i++) {
        if (numbers[i] >= c || !InUse(ring->image, c, numbers[i]))
            return -1;
    }
    uint64_t* flags = Flags(ring->image, c);
    uint64_t* freeRing = FreeRing(ring->image);
    for (uint64_t i = 0; i < n; i++) {
        uint64_t page = numbers[i];
        // The first pass cannot see a number listed twice, since the page is still in use both
        // times: {7, 7} gets through it and stops here at the second 7, with the first already
        // returned.
        if (!InUse(ring->image, c, page) || h->free_count >= c)
            return -1;  // named twice in one call
        h->used_count--;
        StoreFence();
        flags[page / 8] &= ~(1ull << (page % 8));
        int rc = Persist(ring, &flags[page / 8], sizeof(uint64_t));
        if (rc != 0)
            return rc;
        // A returned page joins the tail, behind the pages freed before it. With capacity 4, head
        // 3 and two free, its slot is (3 + 2) % 4 = 1.
        uint64_t* slot = &freeRing[(h->free_head + h->free_count) % c];
        *slot = page;
        // The entry is durable before the count that covers it.
        rc = Persist(ring, slot, sizeof(*slot));
        if (rc != 0)
            return rc;
        StoreFence();
        h->free_count++;
        rc = Persist(ring, h, sizeof(*h));
        if (rc != 0)
            return rc;
    }
    return 0;
}

void* dpage_ring_get_ref(dpage_ring* ring, void** page)
{
    uint64_t number = 0;
    void* address = dpage_ring_get(ring, &number, 1) == 0 ? dpage_ring_at(ring, number) : nullptr;
    if (page != nullptr)
        *page = address;
    return address;
}

int dpage_ring_put_ref(dpage_ring* ring, void* page)
{
    uint64_t number = dpage_ring_index(ring, page);
    if (number == UINT64_MAX)
        return -1;
    return dpage_ring_put(ring, &number, 1);
}

void* dpage_ring_at(dpage_ring* ring, uint64_t n)
{
    const dpage_ring_header* h = DHeader(ring);
    // Only the range is checked, so a free page has an address too; dpage_ring_l_at relies on
    // that.
    if (n >= h->capacity)
        return nullptr;
    return Pages(ring->image, h->capacity) + n * h->item_size;
}

uint64_t dpage_ring_index(dpage_ring* ring, const void* address)
{
    const dpage_ring_header* h = DHeader(ring);
    const char* pages = Pages(ring->image, h->capacity);
    const char* p = static_cast<const char*>(address);
    if (p < pages || p >= pages + h->capacity * h->item_size)
        return UINT64_MAX;
    // The division rounds down, so an address inside a page names that page: with 4096-byte items,
    // offset 5000 is page 1. dpage_ring_put_ref therefore accepts such addresses as well.
    return static_cast<uint64_t>(p - pages) / h->item_size;
}

uint64_t dpage_ring_capacity(dpage_ring* ring)
{
    return DHeader(ring)->capacity;
}

uint64_t dpage_ring_lcount(dpage_ring* ring)
{
    return DHeader(ring)->free_count;
}

uint64_t dpage_ring_rcount(dpage_ring* ring)
{
    return DHeader(ring)->used_count;
}

void* dpage_ring_get_base(dpage_ring* ring)
{
    return ring->image;
}

void* dpage_ring_l_at(dpage_ring* ring, uint64_t i)
{
    const dpage_ring_header* h = DHeader(ring);
    // Position 0 is the page the next get takes.
    return dpage_ring_at(ring, FreeRing(ring->image)[(h->free_head + i) % h->capacity]);
}

void* dpage_ring_r_at(dpage_ring* ring, uint64_t i)
{
    uint64_t c = DHeader(ring)->capacity;
    for (uint64_t page = 0; page < c; page++) {
        // i falls only on pages in use, because its side is evaluated only when InUse holds: with
        // pages 2, 5 and 9 in use, i = 1 gives page 5. The order is by number, not by time taken.
        if (InUse(ring->image, c, page) && i-- == 0)
            return dpage_ring_at(ring, page);
    }
    return nullptr;
}

int dpage_ring_r_for_each_ref(dpage_ring* ring, int (*fn)(void* user, void* page), void* user)
{
    uint64_t c = DHeader(ring)->capacity;
    for (uint64_t page = 0; page < c; page++) {
        if (!InUse(ring->image, c, page))
            continue;
        // The flag is read afresh for each page, so fn may give back the page it receives. A
        // nonzero result ends the walk and becomes the return value.
        int result = fn(user, dpage_ring_at(ring, page));
        if (result != 0)
            return result;
    }
    return 0;
}

// Growth lays the free ring out anew from position 0: the free numbers in
// their ring order, then the added pages. Pages, flags and the used count
// keep their values.
int dpage_ring_resize(dpage_ring* ring, uint64_t new_capacity, void* new_image)
{
    const dpage_ring_header* h = DHeader(ring);
    uint64_t c = h->capacity;
    if (new_capacity == c)
        return 0;
    if (new_capacity < c)
        return 1;
    uint64_t size = dpage_ring_size(h->item_size, new_capacity);
    if (!Aligned(new_image) || size == 0 || new_image == ring->image)
        return -1;
    memset(new_image, 0, size);
    auto* nh = static_cast<dpage_ring_header*>(new_image);
    *nh = *h;
    nh->capacity = new_capacity;
    nh->free_head = 0;
    nh->free_count = h->free_count + (new_capacity - c);
    uint64_t* oldRing = FreeRing(ring->image);
    uint64_t* newRing = FreeRing(new_image);
    // Growing from 4 to 6 with head 3 and two pages free, the entries in slots 3 and 0 move to
    // slots 0 and 1, and pages 4 and 5 follow, for a free_count of 4.
    for (uint64_t j = 0; j < h->free_count; j++)
        newRing[j] = oldRing[(h->free_head + j) % c];
    for (uint64_t p = c; p < new_capacity; p++)
        newRing[h->free_count + (p - c)] = p;
    memcpy(Flags(new_image, new_capacity), Flags(ring->image, c), c * sizeof(uint64_t));
    memcpy(Pages(new_image, new_capacity), Pages(ring->image, c), c * h->item_size);
    if (ring->owned)
        free(ring->image);
    // The pages now live at new addresses, so pointers from dpage_ring_at or dpage_ring_get_ref go
    // stale, while page numbers stay valid.
    ring->image = new_image;
    ring->owned = false;
    // The switch is already made, so it stands even when the callback fails and -1 comes back.
    return Persist(ring, new_image, DImageBytes(nh)) == 0 ? 0 : -1;
}

// ---- page_ring ----

uint64_t page_ring_size(uint32_t item_size, uint64_t capacity)
{
    return ImageSize(kPageHeader, item_size, capacity);
}

page_ring* page_ring_create(int no_fill, uint32_t item_size, uint64_t capacity)
{
    if (item_size == 0 || capacity == 0 || page_ring_size(item_size, capacity) == 0)
        return nullptr;
    void* image = calloc(1, kPageHeader + capacity * item_size);
    if (image == nullptr)
        return nullptr;
    page_ring* r = PFormat(image, no_fill, item_size, capacity)
                       ? NewHandle<page_ring>(image, true)
                       : nullptr;
    if (r == nullptr)
        free(image);
    return r;
}

page_ring* page_ring_create_at(void* image, int no_fill, uint32_t item_size, uint64_t capacity)
{
    if (!Aligned(image) || item_size == 0 || capacity == 0 ||
        page_ring_size(item_size, capacity) == 0 || !PFormat(image, no_fill, item_size, capacity))
        return nullptr;
    return NewHandle<page_ring>(image, false);
}

page_ring* page_ring_load(void* image)
{
    if (!Aligned(image) || !PConsistent(image))
        return nullptr;
    return NewHandle<page_ring>(image, false);
}

page_ring* page_ring_load_if(void* image, int no_fill, uint32_t item_size, uint64_t capacity)
{
    if (!Aligned(image))
        return nullptr;
    const auto* h = static_cast<const page_ring_header*>(image);
    if (h->magic != kPageRingMagic)
        return page_ring_create_at(image, no_fill, item_size, capacity);
    if (h->item_size != item_size || h->capacity != capacity)
        return nullptr;
    return page_ring_load(image);
}

void page_ring_free(page_ring* ring)
{
    FreeHandle(ring);
}

void page_ring_set_persist(page_ring* ring, ring_persist_fn persist, void* user)
{
    ring->persist = persist;
    ring->user = user;
    if (persist != nullptr)
        persist(user, ring->image, PImageBytes(PHeader(ring)));
}

// Each item is durable in its slot before the count that covers it.
int page_ring_push(page_ring* ring, const void* items, uint64_t n)
{
    page_ring_header* h = PHeader(ring);
    // count never exceeds capacity, so this subtraction cannot wrap, whereas count + n could.
    if (n > h->capacity - h->count)
        return -1;
    const char* item = static_cast<const char*>(items);
    for (uint64_t i = 0; i < n; i++, item += h->item_size) {
        char* slot = Slot(ring->image, (h->head + h->count) % h->capacity);
        memcpy(slot, item, h->item_size);
        // Until count rises, pop does not see this slot, so a callback error here leaves the item
        // out of the queue.
        int rc = Persist(ring, slot, h->item_size);
        if (rc != 0)
            return rc;
        StoreFence();
        h->count++;
        rc = Persist(ring, &h->count, sizeof(h->count));
        if (rc != 0)
            return rc;
    }
    return 0;
}

int page_ring_pop(page_ring* ring, void* buffer, uint64_t n)
{
    page_ring_header* h = PHeader(ring);
    if (h->count < n)
        return -1;
    char* out = static_cast<char*>(buffer);
    for (uint64_t i = 0; i < n; i++, out += h->item_size) {
        memcpy(out, Slot(ring->image, h->head), h->item_size);
        h->head = (h->head + 1) % h->capacity;
        h->count--;
        // head and count are neighbouring 64-bit words, so one 16-byte range covers both. The
        // popped slot keeps its bytes until a push overwrites them.
        int rc = Persist(ring, &h->head, 2 * sizeof(uint64_t));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Returns the number of slots, held or free; page_ring_in_count gives the items held.
uint64_t page_ring_count(page_ring* ring)
{
    return PHeader(ring)->capacity;
}

uint64_t page_ring_in_count(page_ring* ring)
{
    return PHeader(ring)->count;
}

uint64_t page_ring_out_count(page_ring* ring)
{
    return PHeader(ring)->capacity - PHeader(ring)->count;
}

void* page_ring_at(page_ring* ring, uint64_t k)
{
    // k is a physical slot number, independent of head; page_ring_in_at and page_ring_out_at take
    // queue positions.
    return k < PHeader(ring)->capacity ? Slot(ring->image, k) : nullptr;
}

void* page_ring_in_at(page_ring* ring, uint64_t i)
{
    const page_ring_header* h = PHeader(ring);
    // Position 0 is the oldest item, the one pop returns next.
    return i < h->count ? Slot(ring->image, (h->head + i) % h->capacity) : nullptr;
}

void* page_ring_out_at(page_ring* ring, uint64_t i)
{
    const page_ring_header* h = PHeader(ring);
    if (i >= h->capacity - h->count)
        return nullptr;
    // Position 0 is the slot the next push fills. With capacity 4, head 3 and count 2, positions 0
    // and 1 are slots 1 and 2.
    return Slot(ring->image, (h->head + h->count + i) % h->capacity);
}

uint64_t page_ring_item_index(page_ring* ring, const void* address)
{
    const page_ring_header* h = PHeader(ring);
    const char* first = Slot(ring->image, 0);
    const char* p = static_cast<const char*>(address);
    if (p < first || p >= first + h->capacity * h->item_size)
        return UINT64_MAX;
    return static_cast<uint64_t>(p - first) / h->item_size;
}

// Growth copies the items in queue order to slots 0 onward.
int page_ring_resize(page_ring* ring, uint64_t new_capacity, void* new_image)
{
    const page_ring_header* h = PHeader(ring);
    if (new_capacity == h->capacity)
        return 0;
    if (new_capacity < h->capacity)
        return 1;
    uint64_t size = page_ring_size(h->item_size, new_capacity);
    if (!Aligned(new_image) || size == 0 || new_image == ring->image)
        return -1;
    memset(new_image, 0, kPageHeader + new_capacity * h->item_size);
    auto* nh = static_cast<page_ring_header*>(new_image);
    *nh = page_ring_header{kPageRingMagic, h->item_size, new_capacity, 0, h->count};
    // page_ring_in_at reads through ring->image, which must stay on the old image until this loop
    // ends. With capacity 4, head 3 and count 2, slots 3 and 0 become 0 and 1.
    for (uint64_t i = 0; i < h->count; i++)
        memcpy(Slot(new_image, i), page_ring_in_at(ring, i), h->item_size);
    if (ring->owned)
        free(ring->image);
    ring->image = new_image;
    ring->owned = false;
    return Persist(ring, new_image, PImageBytes(nh)) == 0 ? 0 : -1;
}
