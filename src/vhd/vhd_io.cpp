// Sector reads and writes of fixed, dynamic and differencing images: the
// block table, sector bitmaps, the batmap and the walk down a parent chain.
#include "vhd/vhd_image.h"

#include "platform/pal.h"
#include "platform/mapped_file.h"
#include "platform/path_guard.h"
#include "vhd/vhd_paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The shortest footer behind a dynamic image's data: the whole one for a
// served image, else the one-byte-short form other writers leave too.
uint64_t ShortestFooter(const vhd_image_context* ctx)
{
    return (ctx->oflags & VHD_OPEN_WHOLE_FOOTER) ? VHD_FOOTER_SIZE : VHD_FOOTER_SIZE - 1;
}

// The bytes the file reaches while served and whole: a fixed image's
// size, a dynamic one's data and footer; 0 while not known.
uint64_t KnownEnd(const vhd_image_context* ctx)
{
    if (ctx->mapped == nullptr)
        return 0;
    if (!vhd_type_dynamic(ctx))
        return ctx->mapped->KnownBytes();
    return ctx->data_end != 0 ? ctx->data_end + ShortestFooter(ctx) : 0;
}

// An error that says the file ends before what it should hold.
bool FileCut(int err)
{
    return err == -ENODATA || err == -kMediumFileCut;
}

// Writes data the file already holds room for, never growing it (a cut
// that races the write answers -kMediumFileCut). known: the bytes the file
// reaches while whole.
int WriteWithin(vhd_image_context* ctx, const void* buffer, uint64_t offset, uint64_t length, uint64_t known)
{
    if (ctx->mapped == nullptr)
        return vhd_pwrite(ctx, buffer, offset, length);
    return ctx->mapped->StoreWithin(offset, length, buffer, known,
                                    [&] { return vhd_pwrite(ctx, buffer, offset, length); });
}

int WriteWithin(vhd_image_context* ctx, const void* buffer, uint64_t offset, uint64_t length)
{
    return WriteWithin(ctx, buffer, offset, length, KnownEnd(ctx));
}

// The end of what a read of the range takes from the file: each block's
// bitmap and the data of the sectors read there (a fixed image's range
// itself).
uint64_t ReadReach(const vhd_image_context* ctx, uint64_t sector, uint32_t count)
{
    if (!vhd_type_dynamic(ctx))
        return (sector + count) * VHD_SECTOR_SIZE;
    uint64_t reach = 0;
    for (uint64_t s = sector; s < sector + count && ctx->bat.bat != nullptr;) {
        const uint64_t block = s / ctx->spb, within = s % ctx->spb;
        const uint64_t n = std::min<uint64_t>(ctx->spb - within, sector + count - s);
        if (block < ctx->bat.entries && ctx->bat.bat[block] != VHD_BAT_UNUSED)
            reach = std::max(reach, (uint64_t(ctx->bat.bat[block]) + ctx->bm_secs + within + n) * VHD_SECTOR_SIZE);
        s += n;
    }
    return reach;
}

// A chain deeper than this is taken as a loop of locators.
constexpr int kMaxChainDepth = 256;
// Longest locator text read from a file.
constexpr uint64_t kMaxLocatorSpace = 64 * 1024;
constexpr uint32_t kMaxBatmapSectors = 1u << 20;
constexpr uint32_t kPageSectors = 4096 / VHD_SECTOR_SIZE;

struct AlignedBuffer {
    uint8_t* p = nullptr;
    explicit AlignedBuffer(uint64_t n) { p = static_cast<uint8_t*>(PAL_VirtualAlloc(n)); }
    ~AlignedBuffer() { PAL_VirtualFree(p); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

uint64_t BitmapBytes(const vhd_image_context* ctx)
{
    return static_cast<uint64_t>(ctx->bm_secs) * VHD_SECTOR_SIZE;
}

bool TapV1(const vhd_image_context* ctx)
{
    return vhd_creator_tap_v1(&ctx->footer);
}

bool RangeFits(const vhd_image_context* ctx, uint64_t sector, uint32_t count)
{
    uint64_t total = ctx->footer.curr_size / VHD_SECTOR_SIZE;
    return sector <= total && count <= total - sector;
}

// First sector where a block may start: behind the header and the table.
uint64_t FirstDataSector(const vhd_image_context* ctx)
{
    uint64_t headerEnd = ctx->footer.data_offset + VHD_HEADER_SIZE;
    uint64_t tableEnd = ctx->header.table_offset + vhd_bat_bytes(ctx->header.max_bat_size);
    uint64_t end = headerEnd > tableEnd ? headerEnd : tableEnd;
    return (end + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE;
}

// Every allocated entry must point behind the metadata. An entry past the
// file's end (a file cut short) leaves the table usable: reads of that
// block fail, the blocks the file still holds read, and no write grows the
// file over the lost ones.
int CheckBatEntries(vhd_image_context* ctx, const vhd_bat* bat)
{
    uint64_t first = FirstDataSector(ctx);
    for (uint32_t i = 0; i < bat->entries; ++i) {
        uint64_t e = bat->bat[i];
        if (e != VHD_BAT_UNUSED && e < first)
            return -EINVAL;
    }
    return 0;
}

int CheckBlock(const vhd_image_context* ctx, uint32_t block)
{
    if (ctx->bat.bat == nullptr || block >= ctx->bat.entries)
        return -ERANGE;
    return ctx->bat.bat[block] == VHD_BAT_UNUSED ? -EINVAL : 0;
}

int EnsureBat(vhd_image_context* ctx)
{
    return ctx->bat.bat != nullptr ? 0 : vhd_read_bat(ctx, &ctx->bat);
}

int CheckBatmapPlacement(vhd_image_context* ctx, const vhd_batmap_header* h)
{
    uint64_t fileSize = 0;
    int err = vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    uint32_t needed = vhd_bytes_to_sectors_min1((static_cast<uint64_t>(ctx->header.max_bat_size) + 7) / 8);
    if (h->batmap_size < needed || h->batmap_size > kMaxBatmapSectors)
        return -EINVAL;
    uint64_t bytes = static_cast<uint64_t>(h->batmap_size) * VHD_SECTOR_SIZE;
    if (h->batmap_offset > fileSize || bytes > fileSize - h->batmap_offset)
        return -EINVAL;
    return 0;
}

// Reads the found sectors of one image into the caller's buffer.
struct Walk {
    uint8_t* buffer;
    uint64_t sector;
    uint32_t count;
    std::vector<uint8_t>& found;
    uint32_t foundCount;
};

bool Found(const Walk& w, uint32_t i)
{
    return (w.found[i >> 3] >> (i & 7)) & 1;
}

void MarkFound(Walk& w, uint32_t i)
{
    w.found[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    ++w.foundCount;
}

// Data of sectors [offset, offset+n) of a block, the part past the end of
// the file's data left zero.
int ReadBlockSectors(vhd_image_context* ctx, uint32_t entry, uint32_t offset, uint32_t n,
                     uint8_t* out, uint64_t dataEnd)
{
    uint64_t start = (static_cast<uint64_t>(entry) + ctx->bm_secs + offset) * VHD_SECTOR_SIZE;
    uint64_t length = static_cast<uint64_t>(n) * VHD_SECTOR_SIZE;
    memset(out, 0, length);
    if (start >= dataEnd)
        return 0;
    uint64_t avail = dataEnd - start;
    return vhd_read_data(ctx, out, start, length < avail ? length : avail);
}

int WalkBlock(vhd_image_context* ctx, Walk& w, uint32_t entry, uint32_t offset, uint32_t n,
              uint32_t index, uint64_t dataEnd, uint8_t* bitmap, uint8_t* data)
{
    const uint64_t blockAt = static_cast<uint64_t>(entry) * VHD_SECTOR_SIZE;
    // A file that ends before the block's bitmap holds nothing of it.
    if (blockAt + BitmapBytes(ctx) > dataEnd)
        return -ENODATA;
    int err = vhd_pread(ctx, bitmap, blockAt, BitmapBytes(ctx));
    if (err == 0)
        err = ReadBlockSectors(ctx, entry, offset, n, data, dataEnd);
    if (err != 0)
        return err;
    // Sectors the bitmap names but the file's data no longer reach (cut
    // short) are lost, not zeros.
    const uint64_t dataAt = blockAt + BitmapBytes(ctx) + static_cast<uint64_t>(offset) * VHD_SECTOR_SIZE;
    const uint64_t held = dataEnd > dataAt ? (dataEnd - dataAt) / VHD_SECTOR_SIZE : 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (Found(w, index + i) || !vhd_bitmap_test(TapV1(ctx), bitmap, offset + i))
            continue;
        if (i >= held)
            return -ENODATA;
        memcpy(w.buffer + static_cast<uint64_t>(index + i) * VHD_SECTOR_SIZE,
               data + static_cast<uint64_t>(i) * VHD_SECTOR_SIZE, VHD_SECTOR_SIZE);
        MarkFound(w, index + i);
    }
    return 0;
}

bool BatmapMarksFull(vhd_image_context* ctx, uint32_t block);

// A block the batmap marks full holds every sector: when none of the part
// is found yet, it is read straight into the caller's buffer, bitmap unread.
bool ReadFullBlockPart(vhd_image_context* ctx, Walk& w, uint32_t block, uint32_t entry, uint32_t offset, uint32_t n,
                       uint32_t index, uint64_t dataEnd, int* err)
{
    const uint64_t start = (static_cast<uint64_t>(entry) + ctx->bm_secs + offset) * VHD_SECTOR_SIZE;
    const uint64_t length = static_cast<uint64_t>(n) * VHD_SECTOR_SIZE;
    if (!BatmapMarksFull(ctx, block) || start > dataEnd || length > dataEnd - start)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (Found(w, index + i))
            return false;
    *err = vhd_read_data(ctx, w.buffer + static_cast<uint64_t>(index) * VHD_SECTOR_SIZE, start, length);
    for (uint32_t i = 0; *err == 0 && i < n; ++i)
        MarkFound(w, index + i);
    return true;
}

// The table entries a walk uses: the whole table of the image served, or,
// for a parent opened for one read, those of the blocks the read spans.
struct TableView {
    uint32_t first = 0;
    uint32_t count = 0;
    const uint32_t* entries = nullptr;

    uint32_t At(uint64_t block) const
    {
        return block >= first && block - first < count ? entries[block - first] : VHD_BAT_UNUSED;
    }
};

TableView WholeTable(const vhd_image_context* ctx)
{
    return TableView{0, ctx->bat.entries, ctx->bat.bat};
}

int WalkImage(vhd_image_context* ctx, Walk& w, const TableView& table)
{
    int err = 0;
    uint64_t dataEnd = 0;
    // One block's part at a time, never more than the read asks for: a
    // whole block (2 MiB) per small read costs more than the read. Taken
    // only when a block needs its bitmap.
    const uint32_t most = ctx->spb < w.count ? ctx->spb : w.count;
    std::unique_ptr<AlignedBuffer> bitmap, data;
    for (uint32_t index = 0; index < w.count;) {
        uint64_t s = w.sector + index;
        uint64_t block = s / ctx->spb;
        uint32_t offset = static_cast<uint32_t>(s % ctx->spb);
        uint32_t n = ctx->spb - offset < w.count - index ? ctx->spb - offset : w.count - index;
        // A parent smaller than its child has no blocks past its table.
        const uint32_t entry = table.At(block);
        const bool present = entry != VHD_BAT_UNUSED;
        const uint64_t need = present ? (uint64_t(entry) + ctx->bm_secs + offset + n) * VHD_SECTOR_SIZE : 0;
        if (need > dataEnd && (err = vhd_data_end(ctx, need, &dataEnd)) != 0)
            return err;
        if (present && !ReadFullBlockPart(ctx, w, static_cast<uint32_t>(block), entry, offset, n, index, dataEnd, &err)) {
            if (data == nullptr) {
                bitmap = std::make_unique<AlignedBuffer>(BitmapBytes(ctx));
                data = std::make_unique<AlignedBuffer>(static_cast<uint64_t>(most) * VHD_SECTOR_SIZE);
                if (bitmap->p == nullptr || data->p == nullptr)
                    return -ENOMEM;
            }
            err = WalkBlock(ctx, w, entry, offset, n, index, dataEnd, bitmap->p, data->p);
        }
        if (err != 0)
            return err;
        index += n;
    }
    return 0;
}

int OpenNextParent(vhd_image_context* child, vhd_image_context* parent)
{
    char* path = nullptr;
    int err = vhd_parent_locator_get(child, &path);
    if (err != 0)
        return err;
    err = vhd_open(parent, path, VHD_OPEN_RDONLY | VHD_OPEN_BLOCKS_CHECKED_ON_READ);
    free(path);
    if (err != 0)
        return err;
    return vhd_type_dynamic(parent) ? 0 : -EINVAL;
}

// The parent's table entries of the blocks the read spans, read from the
// file for this read alone, under the checks a whole table gets at open:
// each points behind the metadata and its block lies whole in the file.
int ReadTableWindow(vhd_image_context* ctx, const Walk& w, std::vector<uint32_t>& entries, TableView* view)
{
    *view = TableView{};
    const uint64_t firstBlock = w.sector / ctx->spb;
    if (w.count == 0 || firstBlock >= ctx->header.max_bat_size)
        return 0;
    const uint64_t lastBlock = std::min<uint64_t>((w.sector + w.count - 1) / ctx->spb, ctx->header.max_bat_size - 1);
    const uint64_t from = firstBlock * 4 / VHD_SECTOR_SIZE * VHD_SECTOR_SIZE;
    const uint64_t to = ((lastBlock + 1) * 4 + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE * VHD_SECTOR_SIZE;
    AlignedBuffer raw(to - from);
    if (raw.p == nullptr)
        return -ENOMEM;
    int err = vhd_pread(ctx, raw.p, ctx->header.table_offset + from, to - from);
    uint64_t fileSize = 0;
    if (err == 0)
        err = vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    const uint64_t dataLimit = vhd_data_limit(fileSize);
    const uint64_t firstData = FirstDataSector(ctx);
    try {
        entries.assign(lastBlock - firstBlock + 1, VHD_BAT_UNUSED);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    for (uint64_t block = firstBlock; block <= lastBlock; ++block) {
        const uint8_t* p = raw.p + (block * 4 - from);
        const uint32_t e = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (e == VHD_BAT_UNUSED)
            continue;
        if (e < firstData)
            return -EINVAL;
        if (static_cast<uint64_t>(e) * VHD_SECTOR_SIZE + BitmapBytes(ctx) + ctx->header.block_size > dataLimit)
            return -ENODATA;
        entries[block - firstBlock] = e;
    }
    *view = TableView{static_cast<uint32_t>(firstBlock), static_cast<uint32_t>(entries.size()), entries.data()};
    return 0;
}

// Walks the chain of parents until every sector is found or the chain ends.
int WalkParents(vhd_image_context* ctx, Walk& w)
{
    vhd_image_context parents[2];
    memset(parents, 0, sizeof(parents));
    parents[0].fd = parents[1].fd = INVALID_HANDLE_VALUE;
    vhd_image_context* current = ctx;
    std::vector<uint32_t> entries;
    int err = 0;
    for (int depth = 0; err == 0 && w.foundCount < w.count && current->footer.type == HD_TYPE_DIFF; ++depth) {
        if (depth >= kMaxChainDepth) {
            err = -EINVAL;
            break;
        }
        vhd_image_context* next = &parents[depth & 1];
        vhd_close(next);
        err = OpenNextParent(current, next);
        if (current != ctx)
            vhd_close(current);
        current = next;
        TableView table;
        if (err == 0)
            err = ReadTableWindow(current, w, entries, &table);
        if (err == 0)
            err = WalkImage(current, w, table);
    }
    vhd_close(&parents[0]);
    vhd_close(&parents[1]);
    return err;
}

int ReadDynamic(vhd_image_context* ctx, void* buffer, uint64_t sector, uint32_t count)
{
    int err = EnsureBat(ctx);
    if (err != 0)
        return err;
    std::vector<uint8_t> found;
    try {
        found.assign((static_cast<uint64_t>(count) + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    memset(buffer, 0, static_cast<uint64_t>(count) * VHD_SECTOR_SIZE);
    Walk w{static_cast<uint8_t*>(buffer), sector, count, found, 0};
    err = WalkImage(ctx, w, WholeTable(ctx));
    if (err != 0 || w.foundCount == count || ctx->footer.type != HD_TYPE_DIFF)
        return err;
    return WalkParents(ctx, w);
}

// Block placement: bitmap right before a 4096-byte aligned data area.
uint64_t AlignGap(const vhd_image_context* ctx, uint64_t end)
{
    uint64_t rem = (end / VHD_SECTOR_SIZE + ctx->bm_secs) % kPageSectors;
    return rem == 0 ? 0 : kPageSectors - rem;
}

void MarkBlockFullIfSo(vhd_image_context* ctx, uint32_t block, const uint8_t* bitmap, vhd_io_locks* locks);

int CachedDataEnd(vhd_image_context* ctx, uint64_t* out)
{
    if (ctx->data_end == 0) {
        int err = vhd_end_of_data(ctx, &ctx->data_end);
        if (err != 0) {
            ctx->data_end = 0;
            return err;
        }
    }
    *out = ctx->data_end;
    return 0;
}

// The one sector of the block table that holds the block's entry; known:
// the bytes the file reaches with the block added.
int WriteBatEntry(vhd_image_context* ctx, uint32_t block, uint64_t known)
{
    constexpr uint32_t kPerSector = VHD_SECTOR_SIZE / 4;
    const uint32_t first = block / kPerSector * kPerSector;
    alignas(512) uint8_t raw[VHD_SECTOR_SIZE] = {};
    for (uint32_t i = first; i < first + kPerSector && i < ctx->bat.entries; ++i) {
        uint8_t* p = raw + (i - first) * 4;
        uint32_t v = ctx->bat.bat[i];
        p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    }
    return WriteWithin(ctx, raw, ctx->header.table_offset + static_cast<uint64_t>(first) * 4, sizeof(raw), known);
}

// Lays out a new block at the end of the data: the gap and the bitmap,
// with the data behind them when they follow on; the rest of the data area
// is left to the file system, which reads a file's extension as zeros.
// `whole`: the area is not a fresh extension (a device, or space an earlier
// crash left behind the data), so all of it is written. The footer has moved
// behind the block: the file reaches `known` bytes, and none of these
// writes grows it again over a cut that came meanwhile.
int LayOutBlock(vhd_image_context* ctx, uint64_t end, uint64_t gap, const uint8_t* data, uint32_t offset,
                uint32_t n, uint8_t* bitmap, bool whole, uint64_t known)
{
    const uint64_t bitmapAt = end + gap * VHD_SECTOR_SIZE;
    const uint64_t dataAt = bitmapAt + BitmapBytes(ctx) + static_cast<uint64_t>(offset) * VHD_SECTOR_SIZE;
    const uint64_t dataBytes = static_cast<uint64_t>(n) * VHD_SECTOR_SIZE;
    const bool follows = whole || offset == 0;
    const uint64_t headBytes = (gap + ctx->bm_secs) * VHD_SECTOR_SIZE;
    const uint64_t areaBytes = whole ? headBytes + static_cast<uint64_t>(ctx->spb) * VHD_SECTOR_SIZE
                                     : headBytes + (follows ? dataBytes : 0);
    AlignedBuffer area(areaBytes);
    if (area.p == nullptr)
        return -ENOMEM;
    memset(area.p, 0, areaBytes);
    memcpy(area.p + gap * VHD_SECTOR_SIZE, bitmap, BitmapBytes(ctx));
    if (follows)
        memcpy(area.p + (dataAt - end), data, dataBytes);
    int err = WriteWithin(ctx, area.p, end, areaBytes, known);
    if (err == 0 && !follows)
        err = WriteWithin(ctx, data, dataAt, dataBytes, known);
    return err;
}

// Whether the file holds a footer at `at` (an image opened from the copy at
// its start may end in anything).
bool FooterAt(vhd_image_context* ctx, uint64_t at)
{
    char cookie[sizeof(ctx->footer.cookie)];
    return vhd_pread(ctx, cookie, at, sizeof(cookie)) == 0 && memcmp(cookie, ctx->footer.cookie, sizeof(cookie)) == 0;
}

// After the footer moved behind a new block, the old one at `at` is still
// there unless a cut came: one before the move left a hole the move grew
// the file over, reading as zeros. Where the file lost data is not known:
// it is cut back to end before the old footer, which no open takes for a
// whole image, and nothing of it is served until it is opened again.
int CheckOldFooter(vhd_image_context* ctx, uint64_t at)
{
    if (FooterAt(ctx, at))
        return 0;
    ctx->cut_while_growing = 1;
    uint64_t size = 0;
    if (vhd_file_size(ctx, &size) == 0 && size > at)
        vhd_cut_file(ctx, at);
    return -kMediumFileCut;
}

// A new block's data and bitmap are written before the table entry that
// makes the block visible, and the primary footer moves behind the block
// first, so a killed service leaves a valid footer at the file's end and at
// worst unused space behind the data. Like any write without FUA, nothing
// is flushed: SYNCHRONIZE CACHE and FUA put it on stable storage.
int AllocateAndWrite(vhd_image_context* ctx, uint32_t block, const uint8_t* data, uint32_t offset, uint32_t n)
{
    uint64_t end = 0;
    int err = CachedDataEnd(ctx, &end);
    if (err != 0)
        return err;
    const uint64_t gap = AlignGap(ctx, end);
    const uint64_t entry = end / VHD_SECTOR_SIZE + gap;
    const uint64_t newEnd = (entry + ctx->bm_secs + ctx->spb) * VHD_SECTOR_SIZE;
    if (entry >= VHD_BAT_UNUSED)
        return -ERANGE;
    AlignedBuffer bitmap(BitmapBytes(ctx));
    if (bitmap.p == nullptr)
        return -ENOMEM;
    memset(bitmap.p, 0, BitmapBytes(ctx));
    for (uint32_t i = 0; i < n; ++i)
        vhd_bitmap_set(TapV1(ctx), bitmap.p, offset + i);
    uint64_t fileSize = 0;
    if ((err = vhd_file_size(ctx, &fileSize)) != 0)
        return err;
    // A file cut below its data is not grown again past what was lost (the
    // shortest footer is the shortest healthy end); a served image's was
    // whole when it was opened, so it was cut while served.
    if (!ctx->is_block && fileSize < end + ShortestFooter(ctx))
        return (ctx->oflags & VHD_OPEN_WHOLE_FOOTER) ? -kMediumFileCut : -ENODATA;
    const bool whole = ctx->is_block != 0 || fileSize > end + VHD_FOOTER_SIZE;
    const uint64_t oldFooter = std::max(end, fileSize - VHD_FOOTER_SIZE);
    const bool footerThere = !ctx->is_block && FooterAt(ctx, oldFooter);
    if (!ctx->is_block && (err = vhd_write_footer_at(ctx, &ctx->footer, newEnd)) != 0)
        return err;
    if (footerThere && (err = CheckOldFooter(ctx, oldFooter)) != 0)
        return err;
    const uint64_t known = ctx->is_block ? 0 : newEnd + ShortestFooter(ctx);
    // Without a mapping the writes below are pwrites, which would grow it:
    // its size is asked first.
    if (ctx->mapped == nullptr && !ctx->is_block && (err = vhd_file_size(ctx, &fileSize)) == 0 && fileSize < known)
        err = -kMediumFileCut;
    if (err != 0 || (err = LayOutBlock(ctx, end, gap, data, offset, n, bitmap.p, whole, known)) != 0)
        return err;
    ctx->bat.bat[block] = static_cast<uint32_t>(entry);
    err = WriteBatEntry(ctx, block, known);
    // A cut after the footer moved took the block's data with it: the
    // write is not acknowledged.
    if (err == 0 && !ctx->is_block && (err = vhd_file_size(ctx, &fileSize)) == 0 && fileSize < known)
        err = -kMediumFileCut;
    if (err != 0) {
        ctx->bat.bat[block] = VHD_BAT_UNUSED;
        return err;
    }
    ctx->data_end = newEnd;
    MarkBlockFullIfSo(ctx, block, bitmap.p, nullptr);
    return 0;
}

bool BitmapFull(const vhd_image_context* ctx, const uint8_t* bitmap)
{
    for (uint32_t i = 0; i < ctx->spb; ++i)
        if (!vhd_bitmap_test(TapV1(ctx), bitmap, i))
            return false;
    return true;
}

// Batmap bits are read by writes running at once while one of them sets a
// bit (under the batmap lock), so they are touched atomically.
bool BatmapBit(vhd_batmap& bm, uint32_t block)
{
    return (std::atomic_ref<uint8_t>(bm.map[block >> 3]).load(std::memory_order_relaxed) & (0x80u >> (block & 7))) != 0;
}

void ChangeBatmapBit(vhd_batmap& bm, uint32_t block, bool set)
{
    std::atomic_ref<uint8_t> byte(bm.map[block >> 3]);
    const auto bit = static_cast<uint8_t>(0x80u >> (block & 7));
    if (set)
        byte.fetch_or(bit, std::memory_order_relaxed);
    else
        byte.fetch_and(static_cast<uint8_t>(~bit), std::memory_order_relaxed);
}

bool BatmapMarksFull(vhd_image_context* ctx, uint32_t block)
{
    vhd_batmap& bm = ctx->batmap;
    return bm.map != nullptr && block < static_cast<uint64_t>(bm.header.batmap_size) * VHD_SECTOR_SIZE * 8 &&
           BatmapBit(bm, block);
}

// locks: null for a single caller, else the locks of writes running at once.
void MarkBlockFullIfSo(vhd_image_context* ctx, uint32_t block, const uint8_t* bitmap, vhd_io_locks* locks)
{
    if (!vhd_has_batmap(ctx) || ctx->batmap.map == nullptr || !BitmapFull(ctx, bitmap))
        return;
    std::unique_lock<std::mutex> hold;
    if (locks != nullptr) {
        hold = std::unique_lock<std::mutex>(locks->batmap);
        if (BatmapMarksFull(ctx, block))
            return;
    }
    ChangeBatmapBit(ctx->batmap, block, true);
    // The batmap only saves bitmap updates; a failed write of it loses
    // nothing. A single caller drops the map, and the next use reads the
    // file's copy again; with other writes running the map stays (they read
    // it) and the bit is taken back.
    if (vhd_write_batmap(ctx, &ctx->batmap) == 0)
        return;
    if (locks != nullptr) {
        ChangeBatmapBit(ctx->batmap, block, false);
        return;
    }
    PAL_VirtualFree(ctx->batmap.map);
    ctx->batmap.map = nullptr;
}

int UpdateBitmap(vhd_image_context* ctx, uint32_t block, uint32_t offset, uint32_t n, vhd_io_locks* locks)
{
    if (BatmapMarksFull(ctx, block))
        return 0;
    AlignedBuffer bitmap(BitmapBytes(ctx));
    if (bitmap.p == nullptr)
        return -ENOMEM;
    std::unique_lock<std::mutex> hold;
    if (locks != nullptr)
        hold = std::unique_lock<std::mutex>(locks->bitmap[block % vhd_io_locks::kStripes]);
    int err = vhd_read_bitmap(ctx, block, bitmap.p);
    if (err != 0)
        return err;
    bool changed = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (!vhd_bitmap_test(TapV1(ctx), bitmap.p, offset + i)) {
            vhd_bitmap_set(TapV1(ctx), bitmap.p, offset + i);
            changed = true;
        }
    }
    if (changed && (err = vhd_write_bitmap(ctx, block, bitmap.p)) != 0) {
        // Never at the end of a file that was cut short: it would grow back.
        if (!FileCut(err))
            vhd_write_footer(ctx, &ctx->footer);
        return err;
    }
    if (hold.owns_lock())
        hold.unlock();
    MarkBlockFullIfSo(ctx, block, bitmap.p, locks);
    return 0;
}

int WriteBlockPart(vhd_image_context* ctx, uint32_t block, const uint8_t* data, uint32_t offset, uint32_t n,
                   vhd_io_locks* locks)
{
    if (ctx->bat.bat[block] == VHD_BAT_UNUSED)
        return AllocateAndWrite(ctx, block, data, offset, n);
    // A block the file no longer holds whole (cut short) is not written
    // back: the write would grow the file, and the sectors lost around it
    // would read as zeros the disk never held.
    // Where the mapped check before the write could tell (FileHolds: the file
    // still reaches the end of its data), its size is not asked again.
    const bool asked = !ctx->is_block && (ctx->mapped == nullptr || ctx->data_end == 0);
    uint64_t fileSize = 0;
    int err = asked ? vhd_file_size(ctx, &fileSize) : 0;
    if (err != 0)
        return err;
    const uint64_t blockEnd = (static_cast<uint64_t>(ctx->bat.bat[block]) + ctx->bm_secs + ctx->spb) * VHD_SECTOR_SIZE;
    if (asked && fileSize < blockEnd)
        return -ENODATA;
    uint64_t at = (static_cast<uint64_t>(ctx->bat.bat[block]) + ctx->bm_secs + offset) * VHD_SECTOR_SIZE;
    err = WriteWithin(ctx, data, at, static_cast<uint64_t>(n) * VHD_SECTOR_SIZE);
    return err != 0 ? err : UpdateBitmap(ctx, block, offset, n, locks);
}

// Whether every block of the range is in the table and allocated.
bool AllAllocated(const vhd_image_context* ctx, uint64_t sector, uint32_t count)
{
    const uint64_t first = sector / ctx->spb, last = (sector + count - 1) / ctx->spb;
    for (uint64_t block = first; count != 0 && block <= last; ++block)
        if (block >= ctx->bat.entries || ctx->bat.bat[block] == VHD_BAT_UNUSED)
            return false;
    return true;
}

int WriteDynamic(vhd_image_context* ctx, const void* buffer, uint64_t sector, uint32_t count, vhd_io_locks* locks)
{
    if (locks != nullptr && (!vhd_io_ready(ctx) || !AllAllocated(ctx, sector, count)))
        return VHD_IO_EXCLUSIVE;
    int err = EnsureBat(ctx);
    if (err == 0 && vhd_has_batmap(ctx))
        err = vhd_get_batmap(ctx);
    if (err != 0)
        return err;
    auto* src = static_cast<const uint8_t*>(buffer);
    for (uint32_t index = 0; index < count;) {
        uint64_t s = sector + index;
        uint64_t block = s / ctx->spb;
        uint32_t offset = static_cast<uint32_t>(s % ctx->spb);
        uint32_t n = ctx->spb - offset < count - index ? ctx->spb - offset : count - index;
        if (block >= ctx->bat.entries)
            return -ERANGE;
        err = WriteBlockPart(ctx, static_cast<uint32_t>(block), src + static_cast<uint64_t>(index) * VHD_SECTOR_SIZE,
                             offset, n, locks);
        if (err != 0) {
            // Put the primary footer back if an allocation overwrote it;
            // never at the end of a file that was cut short.
            if (!FileCut(err))
                vhd_write_footer(ctx, &ctx->footer);
            return err;
        }
        index += n;
    }
    // A new block moved the primary footer as it was added; the copy at
    // offset 0 holds the same record and stays as it is.
    return 0;
}

// A fixed image cut short is not grown back by a write past its end: the
// sectors lost before the write would read as zeros.
int WriteFixed(vhd_image_context* ctx, const void* buffer, uint64_t sector, uint32_t count)
{
    const uint64_t at = sector * VHD_SECTOR_SIZE, bytes = static_cast<uint64_t>(count) * VHD_SECTOR_SIZE;
    uint64_t fileSize = 0;
    int err = ctx->is_block ? 0 : vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    if (!ctx->is_block && at + bytes > fileSize)
        return -ENODATA;
    return WriteWithin(ctx, buffer, at, bytes);
}

bool ReadableRegularOrDevice(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
        return false;
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

int vhd_read_bat(vhd_image_context* ctx, vhd_bat* bat)
{
    if (!vhd_type_dynamic(ctx))
        return -EINVAL;
    uint32_t entries = ctx->header.max_bat_size;
    uint64_t bytes = vhd_bat_bytes(entries);
    auto* raw = static_cast<uint8_t*>(PAL_VirtualAlloc(bytes));
    if (raw == nullptr)
        return -ENOMEM;
    int err = vhd_pread(ctx, raw, ctx->header.table_offset, bytes);
    if (err != 0) {
        PAL_VirtualFree(raw);
        return err;
    }
    auto* table = reinterpret_cast<uint32_t*>(raw);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* p = raw + static_cast<uint64_t>(i) * 4;
        table[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    vhd_bat loaded{ctx->spb, entries, table};
    if ((err = CheckBatEntries(ctx, &loaded)) != 0) {
        PAL_VirtualFree(raw);
        return err;
    }
    if (bat->bat != nullptr && bat->bat != table)
        PAL_VirtualFree(bat->bat);
    *bat = loaded;
    return 0;
}

int vhd_write_bat(vhd_image_context* ctx, vhd_bat* bat)
{
    if (bat->bat == nullptr || !vhd_type_dynamic(ctx))
        return -EINVAL;
    uint64_t bytes = vhd_bat_bytes(bat->entries);
    AlignedBuffer raw(bytes);
    if (raw.p == nullptr)
        return -ENOMEM;
    memset(raw.p, 0, bytes);
    for (uint32_t i = 0; i < bat->entries; ++i) {
        uint8_t* p = raw.p + static_cast<uint64_t>(i) * 4;
        uint32_t v = bat->bat[i];
        p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    }
    return vhd_pwrite(ctx, raw.p, ctx->header.table_offset, bytes);
}

int vhd_read_batmap(vhd_image_context* ctx, vhd_batmap* batmap)
{
    if (!vhd_has_batmap(ctx))
        return -EINVAL;
    alignas(512) uint8_t buf[VHD_SECTOR_SIZE];
    uint64_t off = ctx->header.table_offset + vhd_bat_bytes(ctx->header.max_bat_size);
    int err = vhd_pread(ctx, buf, off, sizeof(buf));
    if (err != 0)
        return err;
    vhd_batmap_header header;
    vhd_batmap_header_in(buf, &header);
    if ((err = vhd_validate_batmap_header(&header)) != 0 || (err = CheckBatmapPlacement(ctx, &header)) != 0)
        return err;
    uint64_t bytes = static_cast<uint64_t>(header.batmap_size) * VHD_SECTOR_SIZE;
    auto* map = static_cast<uint8_t*>(PAL_VirtualAlloc(bytes));
    if (map == nullptr)
        return -ENOMEM;
    if ((err = vhd_pread(ctx, map, header.batmap_offset, bytes)) == 0)
        err = vhd_validate_batmap(&header, map);
    if (err != 0) {
        PAL_VirtualFree(map);
        return err;
    }
    PAL_VirtualFree(batmap->map);
    batmap->header = header;
    batmap->map = map;
    return 0;
}

int vhd_get_batmap(vhd_image_context* ctx)
{
    // A map in memory is the file's: each change is written at once and a
    // failed write drops it (checking its sum at every write cost more than
    // the write).
    vhd_batmap& bm = ctx->batmap;
    if (bm.map != nullptr)
        return 0;
    return vhd_read_batmap(ctx, &bm);
}

int vhd_write_batmap(vhd_image_context* ctx, vhd_batmap* batmap)
{
    if (!vhd_has_batmap(ctx) || batmap->map == nullptr)
        return -EINVAL;
    vhd_batmap_header header = batmap->header;
    header.checksum = vhd_checksum_batmap(&header, batmap->map);
    uint64_t bytes = static_cast<uint64_t>(header.batmap_size) * VHD_SECTOR_SIZE;
    int err = WriteWithin(ctx, batmap->map, header.batmap_offset, bytes);
    if (err != 0)
        return err;
    alignas(512) uint8_t buf[VHD_SECTOR_SIZE];
    vhd_batmap_header_out(&header, buf);
    err = WriteWithin(ctx, buf, ctx->header.table_offset + vhd_bat_bytes(ctx->header.max_bat_size), sizeof(buf));
    if (err == 0)
        batmap->header.checksum = header.checksum;
    return err;
}

int vhd_read_bitmap(vhd_image_context* ctx, uint32_t block, uint8_t* bitmap)
{
    int err = CheckBlock(ctx, block);
    if (err != 0)
        return err;
    return vhd_pread(ctx, bitmap, static_cast<uint64_t>(ctx->bat.bat[block]) * VHD_SECTOR_SIZE, BitmapBytes(ctx));
}

int vhd_write_bitmap(vhd_image_context* ctx, uint32_t block, const uint8_t* bitmap)
{
    int err = CheckBlock(ctx, block);
    if (err != 0)
        return err;
    return WriteWithin(ctx, bitmap, static_cast<uint64_t>(ctx->bat.bat[block]) * VHD_SECTOR_SIZE, BitmapBytes(ctx));
}

int vhd_read_block(vhd_image_context* ctx, uint32_t block, uint8_t* data)
{
    int err = vhd_type_dynamic(ctx) ? EnsureBat(ctx) : -EINVAL;
    if (err == 0)
        err = CheckBlock(ctx, block);
    uint64_t fileSize = 0;
    if (err == 0)
        err = vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    // A healthy file holds every block whole (the footer moves behind a new
    // block first): one that ends inside the block was cut short, and the
    // sectors it lost are not zeros.
    const uint64_t dataEnd = vhd_data_limit(fileSize);
    const uint64_t blockEnd = (static_cast<uint64_t>(ctx->bat.bat[block]) + ctx->bm_secs + ctx->spb) * VHD_SECTOR_SIZE;
    if (!ctx->is_block && blockEnd > dataEnd)
        return -ENODATA;
    return ReadBlockSectors(ctx, ctx->bat.bat[block], 0, ctx->spb, data, dataEnd);
}

int vhd_write_block(vhd_image_context* ctx, uint32_t block, const uint8_t* data)
{
    int err = vhd_type_dynamic(ctx) ? EnsureBat(ctx) : -EINVAL;
    if (err == 0)
        err = CheckBlock(ctx, block);
    if (err != 0)
        return err;
    const uint64_t start = (static_cast<uint64_t>(ctx->bat.bat[block]) + ctx->bm_secs) * VHD_SECTOR_SIZE;
    const uint64_t bytes = static_cast<uint64_t>(ctx->spb) * VHD_SECTOR_SIZE;
    // Never grown back over a cut: the sectors lost before the block would
    // read as zeros.
    uint64_t fileSize = 0;
    if (!ctx->is_block && (err = vhd_file_size(ctx, &fileSize)) != 0)
        return err;
    if (!ctx->is_block && start + bytes > vhd_data_limit(fileSize))
        return -ENODATA;
    return WriteWithin(ctx, data, start, bytes);
}

int vhd_io_read(vhd_image_context* ctx, void* buffer, uint64_t sector, uint32_t count)
{
    if (!RangeFits(ctx, sector, count))
        return -ERANGE;
    if (ctx->cut_while_growing != 0)
        return -kMediumFileCut;
    const int err = !vhd_type_dynamic(ctx)
                        ? vhd_read_data(ctx, buffer, sector * VHD_SECTOR_SIZE,
                                        static_cast<uint64_t>(count) * VHD_SECTOR_SIZE)
                        : ReadDynamic(ctx, buffer, sector, count);
    // Asked after the copy: a cut that raced it may have left zeros in the
    // data or in a bitmap (sectors then read as never written).
    if (err == 0 && ctx->mapped != nullptr) {
        const uint64_t reach = ReadReach(ctx, sector, count);
        uint64_t known = KnownEnd(ctx);
        if (known == 0)
            known = std::atomic_ref<uint64_t>(ctx->data_seen).load(std::memory_order_relaxed);
        if (!ctx->mapped->Holds(reach, std::max(known, reach)))
            return -kMediumFileCut;
    }
    return err;
}

// False when the file was cut short while served: a write would grow it
// back with holes where its lost data then read as zeros. A dynamic image
// checks that the file still reaches its known end (new blocks extend it).
static bool FileHolds(const vhd_image_context* ctx, uint64_t sector, uint32_t count)
{
    if (ctx->cut_while_growing != 0)
        return false;
    if (ctx->mapped == nullptr)
        return true;
    if (!vhd_type_dynamic(ctx))
        return ctx->mapped->Holds((sector + count) * VHD_SECTOR_SIZE);
    // (Its footer may be the one-byte-short form.) A load of its last page
    // tells a cut below that page; one within it is told by the range's
    // own checks (WriteWithin), which alone touch the bytes it took.
    const uint64_t known = KnownEnd(ctx);
    return ctx->mapped->Holds(CMappedFile::LastPageStart(known), known);
}

int vhd_io_write(vhd_image_context* ctx, const void* buffer, uint64_t sector, uint32_t count)
{
    return vhd_io_write_shared(ctx, nullptr, buffer, sector, count);
}

bool vhd_io_ready(const vhd_image_context* ctx)
{
    return !vhd_type_dynamic(ctx) ||
           (ctx->bat.bat != nullptr && (ctx->has_batmap == 0 || ctx->batmap.map != nullptr));
}

int vhd_io_write_shared(vhd_image_context* ctx, vhd_io_locks* locks, const void* buffer, uint64_t sector,
                        uint32_t count)
{
    if (!RangeFits(ctx, sector, count))
        return -ERANGE;
    if (!FileHolds(ctx, sector, count))
        return -kMediumFileCut;
    if (!vhd_type_dynamic(ctx))
        return WriteFixed(ctx, buffer, sector, count);
    return WriteDynamic(ctx, buffer, sector, count, locks);
}

int vhd_parent_locator_read(vhd_image_context* ctx, const vhd_parent_locator* loc, char** out)
{
    *out = nullptr;
    if (ctx->footer.type != HD_TYPE_DIFF ||
        (loc->code != PLAT_CODE_MACX && loc->code != PLAT_CODE_W2KU && loc->code != PLAT_CODE_W2RU))
        return -EINVAL;
    uint64_t space = vhd_locator_space(loc), fileSize = 0;
    int err = vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    if (space == 0 || space > kMaxLocatorSpace || loc->data_offset > fileSize || space > fileSize - loc->data_offset)
        return -EINVAL;
    AlignedBuffer text(space + 1);
    if (text.p == nullptr)
        return -ENOMEM;
    if ((err = vhd_pread(ctx, text.p, loc->data_offset, space)) != 0)
        return err;
    text.p[space] = 0;
    if (memcmp(text.p, "file://", 7) != 0)
        return -EINVAL;
    *out = strdup(reinterpret_cast<char*>(text.p) + 7);
    return *out == nullptr ? -ENOMEM : 0;
}

// Parents are regular files or block devices (never a FIFO that would
// block the open); relative locations may not climb out of the child's
// directory, and an image is never its own parent.
int vhd_find_parent(vhd_image_context* ctx, const char* location, char** out)
{
    *out = nullptr;
    if (location == nullptr || location[0] == 0)
        return -EINVAL;
    std::string self;
    int err = vhd_real_path(ctx->file, &self);
    if (err != 0)
        return err;
    std::string candidate;
    if (location[0] == '/') {
        candidate = location;
    } else {
        if (!vhd_location_confined(location))
            return -EINVAL;
        candidate = vhd_directory_of(self) + "/" + location;
    }
    // A locator is the file's own text: followed only where the service
    // may open a file, and refused alike whether the file exists or not.
    if ((err = PAL_GuardPath(candidate.c_str(), "differencing VHD parent")) != 0)
        return err;
    errno = 0;
    if (!ReadableRegularOrDevice(candidate))
        return errno != 0 ? -errno : -EINVAL;
    std::string real;
    if ((err = vhd_real_path(candidate.c_str(), &real)) != 0)
        return err;
    if (real == self)
        return -EINVAL;
    *out = strdup(real.c_str());
    return *out == nullptr ? -ENOMEM : 0;
}

int vhd_parent_locator_get(vhd_image_context* ctx, char** out)
{
    *out = nullptr;
    if (ctx->footer.type != HD_TYPE_DIFF)
        return -EINVAL;
    int err = -EINVAL;
    bool refused = false;
    for (const vhd_parent_locator& loc : ctx->header.loc) {
        char* location = nullptr;
        err = vhd_parent_locator_read(ctx, &loc, &location);
        if (err == 0) {
            err = vhd_find_parent(ctx, location, out);
            free(location);
            if (err == 0)
                return 0;
            refused = refused || err == -EACCES;
        }
    }
    // A locator that leads out is answered as such, whatever the others say.
    return refused ? -EACCES : err;
}
