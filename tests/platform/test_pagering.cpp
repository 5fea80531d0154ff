// Page rings in memory and over mapped files: sizes, allocation order,
// recovery after an unclean end, refusal of damaged images.
#include "platform/pagering.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Drives two fixed-capacity rings, each kept in one flat image: dpage_ring gives out numbered
// pages and tracks which are free and which are in use, and page_ring queues items first in, first
// out. The handle is separate from the image, so a test can drop the handle, load the same bytes
// again and compare counts and order. An image sits in the ring's own memory, in a vector or in a
// file mapped through pmmap. Over a file the order is map, load, set the persist callback, use,
// free the handle, unmap. The fixture gives the file-backed tests a scratch folder.
class PageRingTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = std::string(TEST_BINARY_DIR) + "/plat-pagering-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // writable buffer; dir_ is set only once the folder exists.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        // With an error_code, remove_all reports a failure instead of throwing, so a failed
        // cleanup does not fail the test.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST(PageRingSize, RoundsToPages)
{
    // Sizes are rounded up to 4096: 1000 items of 16 bytes take 16000 bytes plus a header, so
    // 16384 in a page ring. The 4096-byte item needs a second page because the header shares the
    // image. A capacity whose byte count overflows 64 bits gives 0, not a small wrapped size.
    struct {
        uint32_t item;
        uint64_t capacity;
        uint64_t dpage;
        uint64_t page;
    } cases[] = {
        {16, 1000, 32768, 16384}, {16, 100, 4096, 4096}, {4096, 1, 8192, 8192},
        {8, UINT64_MAX / 2, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dpage_ring_size(c.item, c.capacity), c.dpage) << c.item << "x" << c.capacity;
        EXPECT_EQ(page_ring_size(c.item, c.capacity), c.page) << c.item << "x" << c.capacity;
    }
}

TEST(DpageRing, GivesPagesInFreeRingOrder)
{
    dpage_ring* r = dpage_ring_create(16, 3);
    ASSERT_NE(r, nullptr);
    uint64_t got[3];
    ASSERT_EQ(dpage_ring_get(r, got, 3), 0);
    EXPECT_EQ(std::vector<uint64_t>(got, got + 3), (std::vector<uint64_t>{0, 1, 2}));
    // With all three pages out, a get fails with -1 instead of waiting.
    EXPECT_EQ(dpage_ring_get(r, got, 1), -1);

    uint64_t one = 1;
    ASSERT_EQ(dpage_ring_put(r, &one, 1), 0);
    EXPECT_EQ(dpage_ring_put(r, &one, 1), -1);  // not in use any more
    uint64_t bad = 3;
    EXPECT_EQ(dpage_ring_put(r, &bad, 1), -1);  // names no page
    EXPECT_EQ(dpage_ring_lcount(r), 1u);
    EXPECT_EQ(dpage_ring_rcount(r), 2u);
    // Pages in use were 0, 1, 2; putting 1 back closes the gap, so position 1 now names page 2.
    // Positions in the used ring are not page numbers.
    EXPECT_EQ(dpage_ring_r_at(r, 1), dpage_ring_at(r, 2));
    EXPECT_EQ(dpage_ring_r_at(r, 2), nullptr);
    EXPECT_EQ(dpage_ring_l_at(r, 0), dpage_ring_at(r, 1));

    uint64_t zero = 0;
    ASSERT_EQ(dpage_ring_put(r, &zero, 1), 0);
    uint64_t next[2];
    ASSERT_EQ(dpage_ring_get(r, next, 2), 0);
    EXPECT_EQ(next[0], 1u);  // freed first, given first
    EXPECT_EQ(next[1], 0u);

    void* page = nullptr;
    // The two gets above emptied the free ring again, so the by-address form has nothing to give
    // and returns null.
    EXPECT_EQ(dpage_ring_get_ref(r, &page), nullptr);
    EXPECT_EQ(dpage_ring_put_ref(r, dpage_ring_at(r, 2)), 0);
    EXPECT_EQ(dpage_ring_get_ref(r, &page), dpage_ring_at(r, 2));
    EXPECT_EQ(dpage_ring_index(r, page), 2u);
    // The handle's own address lies outside the pages, so it has no index; UINT64_MAX stands for
    // that.
    EXPECT_EQ(dpage_ring_index(r, r), UINT64_MAX);
    EXPECT_EQ(dpage_ring_at(r, 3), nullptr);
    dpage_ring_free(r);
}

// Every persisted range lies inside the image.
TEST(DpageRing, PersistsOnlyInsideTheImage)
{
    struct Seen {
        char* base;
        uint64_t size;
        int calls = 0;
        bool outside = false;
    };
    dpage_ring* r = dpage_ring_create(32, 10);
    ASSERT_NE(r, nullptr);
    Seen seen{static_cast<char*>(dpage_ring_get_base(r)), dpage_ring_size(32, 10)};
    // The callback is a plain function pointer and can capture nothing, so its counters travel
    // through the user pointer.
    dpage_ring_set_persist(
        r,
        [](void* user, void* address, size_t length) {
            auto* s = static_cast<Seen*>(user);
            char* p = static_cast<char*>(address);
            s->calls++;
            // The |= keeps a single bad range on record even when later ones are inside.
            s->outside |= p < s->base || p + length > s->base + s->size;
            return 0;
        },
        &seen);
    uint64_t pages[4];
    ASSERT_EQ(dpage_ring_get(r, pages, 4), 0);
    ASSERT_EQ(dpage_ring_put(r, pages, 4), 0);
    // That is 1 + 8 + 12 = 21 calls; the two fours are the pages taken and the pages put back. A
    // changed number of persist steps shows here.
    EXPECT_EQ(seen.calls, 1 + 4 * 2 + 4 * 3);
    EXPECT_FALSE(seen.outside);
    dpage_ring_free(r);
}

TEST(DpageRing, PersistErrorStopsTheOperation)
{
    dpage_ring* r = dpage_ring_create(16, 4);
    ASSERT_NE(r, nullptr);
    dpage_ring_set_persist(r, [](void*, void*, size_t) { return 0; }, nullptr);
    dpage_ring_set_persist(r, [](void*, void*, size_t) { return 42; }, nullptr);
    uint64_t pages[2];
    // The callback's own value, 42, comes back to the caller rather than a general -1.
    EXPECT_EQ(dpage_ring_get(r, pages, 2), 42);
    // One page has left the free ring, 4 - 1 = 3, though the call failed: there is no rollback,
    // and the second page is never taken.
    EXPECT_EQ(dpage_ring_lcount(r), 3u);  // the first step was done
    dpage_ring_free(r);
}

// The page allocator over a mapped file comes back after the process left
// without a clean end, with the same pages in use and the same free order.
TEST_F(PageRingTest, DpageRingRecoversFromMappedFile)
{
    const uint32_t item = 64;
    const uint64_t cap = 50;
    uint64_t length = dpage_ring_size(item, cap);
    pmmap map{};
    ASSERT_EQ(pmmap_map(&map, Path("idx").c_str(), length), 0);
    // The file is new and reads as zeros, and load_if still succeeds: it sets up a blank image.
    // The same call after the remap finds the earlier contents.
    dpage_ring* r = dpage_ring_load_if(map.address, item, cap);
    ASSERT_NE(r, nullptr);
    // The map itself is the callback's user data, so it must stay in place while the ring is in
    // use.
    dpage_ring_set_persist(r, pmmap_sync, &map);
    uint64_t pages[10];
    ASSERT_EQ(dpage_ring_get(r, pages, 10), 0);
    // Each page is filled with a letter for its number, page 0 with 'a' up to page 9 with 'j', so
    // the contents can be matched to pages after the reload.
    for (uint64_t p : pages)
        memset(dpage_ring_at(r, p), static_cast<int>('a' + p), item);
    ASSERT_EQ(dpage_ring_put(r, &pages[3], 1), 0);
    // No clean close: the handle is dropped and the mapping goes.
    free(r);
    pmmap_unmap(&map);

    ASSERT_EQ(pmmap_map(&map, Path("idx").c_str(), length), 0);
    r = dpage_ring_load_if(map.address, item, cap);
    ASSERT_NE(r, nullptr);
    // Ten taken and one put back leaves 9 in use and 50 - 9 = 41 free.
    EXPECT_EQ(dpage_ring_rcount(r), 9u);
    EXPECT_EQ(dpage_ring_lcount(r), 41u);
    std::vector<char> firstBytes;
    dpage_ring_r_for_each_ref(
        r,
        [](void* user, void* page) {
            static_cast<std::vector<char>*>(user)->push_back(*static_cast<char*>(page));
            return 0;
        },
        &firstBytes);
    // Only 'd', page 3, is gone and the rest keep their order; filling the gap with the last page
    // would give "abcjefghi".
    EXPECT_EQ(std::string(firstBytes.begin(), firstBytes.end()), "abcefghij");
    uint64_t next = 0;
    ASSERT_EQ(dpage_ring_get(r, &next, 1), 0);
    EXPECT_EQ(next, 10u);  // page 3 went to the back of the free ring
    dpage_ring_free(r);
    pmmap_unmap(&map);
}

TEST_F(PageRingTest, DamagedImagesAreRefused)
{
    const uint32_t item = 16;
    const uint64_t cap = 8;
    uint64_t size = dpage_ring_size(item, cap);
    // Each value is just past its limit or plainly impossible. With capacity 8, heads run from 0
    // to 7 and counts from 0 to 8, so 8 and 9 are the first bad ones. Offset 48 + 8 * 2 is the
    // third word of the free ring, which starts right after the 48-byte header.
    struct {
        const char* what;
        size_t offset;  // into the header, or of a free-ring word
        uint64_t value;
    } cases[] = {
        {"free head past the ring", 16, cap},
        {"free count past capacity", 24, cap + 1},
        {"used count past capacity", 40, cap + 1},
        {"free-ring entry naming no page", 48 + 8 * 2, 1u << 30},
        {"capacity of zero", 8, 0},
    };
    for (const auto& c : cases) {
        // A new image for each case keeps one damaged word from hiding another. Words of uint64_t
        // give the image 8-byte alignment.
        std::vector<uint64_t> image(size / 8);
        dpage_ring* r = dpage_ring_create_at(image.data(), item, cap);
        ASSERT_NE(r, nullptr);
        // Frees the handle only; the image stays in the vector to be damaged and loaded.
        dpage_ring_free(r);
        memcpy(reinterpret_cast<char*>(image.data()) + c.offset, &c.value, 8);
        EXPECT_EQ(dpage_ring_load(image.data()), nullptr) << c.what;
        // load_if can set up blank memory, so this also shows that a damaged image is refused and
        // not quietly started afresh.
        EXPECT_EQ(dpage_ring_load_if(image.data(), item, cap), nullptr) << c.what;
    }
    // Another item size or capacity than asked is refused, not trusted.
    std::vector<uint64_t> image(dpage_ring_size(item, 200) / 8);
    dpage_ring_free(dpage_ring_create_at(image.data(), item, 200));
    EXPECT_EQ(dpage_ring_load_if(image.data(), item, cap), nullptr);
    EXPECT_EQ(dpage_ring_load_if(image.data(), item * 2, 200), nullptr);
    // Loading with the right sizes still works after both refusals, so a refused load leaves the
    // image usable.
    dpage_ring* kept = dpage_ring_load_if(image.data(), item, 200);
    ASSERT_NE(kept, nullptr);
    dpage_ring_free(kept);

    std::vector<uint64_t> ring(page_ring_size(8, 4) / 8);
    page_ring_free(page_ring_create_at(ring.data(), 1, 8, 4));
    ring[2] = 4;  // head past the slots
    EXPECT_EQ(page_ring_load(ring.data()), nullptr);
    // The head is put right first, so that the count alone is the reason for the next refusal.
    ring[2] = 0;
    ring[3] = 5;  // count past the slots
    EXPECT_EQ(page_ring_load(ring.data()), nullptr);
}

TEST(PageRing, PushPopAndBounds)
{
    // A first argument of 0 starts the ring full, holding the numbers 0 to 3; the 1 used further
    // down starts it empty.
    page_ring* full = page_ring_create(0, 8, 4);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(page_ring_in_count(full), 4u);
    uint64_t got[4];
    ASSERT_EQ(page_ring_pop(full, got, 4), 0);
    EXPECT_EQ(std::vector<uint64_t>(got, got + 4), (std::vector<uint64_t>{0, 1, 2, 3}));
    page_ring_free(full);

    page_ring* r = page_ring_create(1, 8, 4);
    ASSERT_NE(r, nullptr);
    uint64_t items[5] = {10, 11, 12, 13, 14};
    EXPECT_EQ(page_ring_push(r, items, 3), 0);
    // 3 held + 2 new exceeds 4 slots, and the push is refused as a whole: the one item that would
    // fit is not added either.
    EXPECT_EQ(page_ring_push(r, items, 2), -1);  // would overwrite the oldest
    EXPECT_EQ(page_ring_in_count(r), 3u);
    uint64_t out[5];
    // A pop of more than is held takes nothing, so the three items are still there for the next
    // pop.
    EXPECT_EQ(page_ring_pop(r, out, 4), -1);
    EXPECT_EQ(page_ring_in_count(r), 3u);
    ASSERT_EQ(page_ring_pop(r, out, 2), 0);
    ASSERT_EQ(page_ring_push(r, items + 3, 2), 0);  // wraps around
    EXPECT_EQ(*static_cast<uint64_t*>(page_ring_in_at(r, 0)), 12u);
    EXPECT_EQ(*static_cast<uint64_t*>(page_ring_in_at(r, 2)), 14u);
    EXPECT_EQ(page_ring_in_at(r, 3), nullptr);
    EXPECT_EQ(page_ring_out_count(r), 1u);
    // Items 12, 13 and 14 sit in slots 2, 3 and 0, which leaves slot 1 as the one free slot.
    EXPECT_EQ(page_ring_item_index(r, page_ring_out_at(r, 0)), 1u);
    EXPECT_EQ(page_ring_out_at(r, 1), nullptr);
    page_ring_free(r);
    EXPECT_EQ(page_ring_create(0, 4, 4), nullptr);  // items too narrow for numbers
}

TEST_F(PageRingTest, PageRingRecoversInOrderFromMappedFile)
{
    const uint32_t item = 24;
    const uint64_t cap = 100;
    uint64_t length = page_ring_size(item, cap);
    pmmap map{};
    ASSERT_EQ(pmmap_map(&map, Path("queue").c_str(), length), 0);
    page_ring* r = page_ring_load_if(map.address, 1, item, cap);
    ASSERT_NE(r, nullptr);
    page_ring_set_persist(r, pmmap_sync, &map);
    char rec[item];
    // Popping after every third push makes 43 pops for 130 pushes, so 87 items remain, under the
    // capacity of 100, while the write position passes the last slot and starts over. The first
    // item left is number 43, an 'R'.
    for (int i = 0; i < 130; i++) {  // wraps: pops keep room
        memset(rec, 'A' + i % 26, item);
        ASSERT_EQ(page_ring_push(r, rec, 1), 0);
        if (i % 3 == 2) {
            ASSERT_EQ(page_ring_pop(r, rec, 1), 0);
        }
    }
    uint64_t held = page_ring_in_count(r);
    // The expected order is read in place, without popping, so the image is left as it was for the
    // reload.
    std::string expected;
    for (uint64_t i = 0; i < held; i++)
        expected += *static_cast<char*>(page_ring_in_at(r, i));
    free(r);  // no clean close
    pmmap_unmap(&map);

    ASSERT_EQ(pmmap_map(&map, Path("queue").c_str(), length), 0);
    r = page_ring_load_if(map.address, 1, item, cap);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(page_ring_in_count(r), held);
    std::string recovered;
    while (page_ring_in_count(r) > 0) {
        ASSERT_EQ(page_ring_pop(r, rec, 1), 0);
        recovered += rec[0];
    }
    EXPECT_EQ(recovered, expected);
    page_ring_free(r);
    pmmap_unmap(&map);
}

TEST(PageRing, GrowthKeepsOrder)
{
    page_ring* r = page_ring_create(1, 8, 3);
    ASSERT_NE(r, nullptr);
    uint64_t v[3] = {1, 2, 3};
    ASSERT_EQ(page_ring_push(r, v, 3), 0);
    ASSERT_EQ(page_ring_pop(r, v, 1), 0);
    uint64_t four = 4;
    // The 4 goes into the slot freed by the 1, so the content wraps before the ring grows; copying
    // the slots straight across would give 4, 2, 3.
    ASSERT_EQ(page_ring_push(r, &four, 1), 0);
    EXPECT_EQ(page_ring_resize(r, 3, nullptr), 0);
    // Shrinking is refused with 1, while asking for the present capacity succeeds and needs no new
    // memory.
    EXPECT_EQ(page_ring_resize(r, 2, nullptr), 1);
    std::vector<uint64_t> bigger(page_ring_size(8, 6) / 8);
    ASSERT_EQ(page_ring_resize(r, 6, bigger.data()), 0);
    uint64_t out[3];
    ASSERT_EQ(page_ring_pop(r, out, 3), 0);
    EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{2, 3, 4}));
    // All three items are popped by now, so the count of free slots is the full new capacity.
    EXPECT_EQ(page_ring_out_count(r), 6u);
    page_ring_free(r);

    dpage_ring* d = dpage_ring_create(16, 2);
    ASSERT_NE(d, nullptr);
    uint64_t p;
    ASSERT_EQ(dpage_ring_get(d, &p, 1), 0);
    std::vector<uint64_t> grown(dpage_ring_size(16, 4) / 8);
    ASSERT_EQ(dpage_ring_resize(d, 4, grown.data()), 0);
    // Page 0 stays in use, while new pages 2 and 3 join page 1 in the free ring, behind it.
    EXPECT_EQ(dpage_ring_lcount(d), 3u);
    EXPECT_EQ(dpage_ring_rcount(d), 1u);
    uint64_t rest[3];
    ASSERT_EQ(dpage_ring_get(d, rest, 3), 0);
    EXPECT_EQ(std::vector<uint64_t>(rest, rest + 3), (std::vector<uint64_t>{1, 2, 3}));
    dpage_ring_free(d);
}

TEST_F(PageRingTest, MapSetsLengthAndCopiesSync)
{
    std::string path = Path("m");
    {
        std::vector<char> big(20000, 'z');
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(big.data(), 1, big.size(), f);
        fclose(f);
    }
    pmmap map{};
    ASSERT_EQ(pmmap_map(&map, path.c_str(), 8192), 0);
    EXPECT_EQ(map.sync, 1u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 20000-byte file is cut to the length asked for, so mapping with too small a length loses
    // the data past it.
    EXPECT_EQ(st.st_size, 8192);
    char* base = static_cast<char*>(map.address);
    EXPECT_EQ(pmmap_memcpy(&map, base + 4000, "abc", 3), base + 4000);  // spans two pages
    EXPECT_EQ(pmmap_memset(&map, base + 100, 'q', 10), base + 100);
    // Source and target overlap by nine bytes, which is why this goes through the memmove form.
    EXPECT_EQ(pmmap_memmove(&map, base + 101, base + 100, 10), base + 101);
    EXPECT_EQ(memcmp(base + 4000, "abc", 3), 0);
    pmmap_unmap(&map);
    // A missing parent folder and a length of zero both come back as a nonzero result.
    EXPECT_NE(pmmap_map(&map, (dir_ + "/no/such/dir").c_str(), 4096), 0);
    EXPECT_NE(pmmap_map(&map, path.c_str(), 0), 0);
}

}  // namespace
