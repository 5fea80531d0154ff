// Opening, creating and closing images; footers, end of data and the
// virtual size. All file access goes through the platform layer's
// positioned PAL_ transfers in whole sectors.
#include "vhd/vhd_image.h"

#include "platform/pal.h"
#include "platform/mapped_file.h"
#include "platform/locked_open.h"
#include "platform/path_guard.h"
#include "platform/winfile.h"
#include "vhd/vhd_exports.h"
#include "vhd/vhd_paths.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr uint64_t kChunk = 1ull << 30;
constexpr uint32_t kFillChunk = VHD_BLOCK_SIZE;
// Caps on what a file may claim, far above anything this library writes
// and what the table layout can address.
constexpr uint32_t kMaxBlockSize = 256u << 20;
constexpr uint32_t kMaxTableEntries = 1u << 26;

int LastError()
{
    return errno != 0 ? -errno : -EIO;
}

bool IsPowerOfTwo(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

uint64_t RoundUp(uint64_t v, uint64_t unit)
{
    return (v + unit - 1) / unit * unit;
}

int ReadFooterAt(vhd_image_context* ctx, uint64_t off, uint32_t length, vhd_footer* footer)
{
    alignas(512) uint8_t buf[VHD_FOOTER_SIZE] = {};
    int err = vhd_pread(ctx, buf, off, length);
    if (err != 0)
        return err;
    vhd_footer_in(buf, footer);
    return vhd_validate_footer(footer);
}

// The primary footer at the end, then a footer cut one byte short, then
// (unless strict) the copy at offset 0.
int ReadFooter(vhd_image_context* ctx, vhd_footer* footer)
{
    uint64_t size = 0;
    int err = vhd_file_size(ctx, &size);
    if (err != 0)
        return err;
    if (size < VHD_FOOTER_SIZE)
        return -EINVAL;
    err = ReadFooterAt(ctx, size - VHD_FOOTER_SIZE, VHD_FOOTER_SIZE, footer);
    if (err != -EINVAL)
        return err;
    err = ReadFooterAt(ctx, size - (VHD_FOOTER_SIZE - 1), VHD_FOOTER_SIZE - 1, footer);
    if (err != -EINVAL || (ctx->oflags & VHD_OPEN_STRICT))
        return err;
    return ReadFooterAt(ctx, 0, VHD_FOOTER_SIZE, footer);
}

int ReadHeaderAt(vhd_image_context* ctx, uint64_t off, vhd_header* header)
{
    alignas(512) uint8_t buf[VHD_HEADER_SIZE];
    int err = vhd_pread(ctx, buf, off, sizeof(buf));
    if (err != 0)
        return err;
    vhd_header_in(buf, header);
    return vhd_validate_header(header);
}

// Sizes and offsets a file claims must fit the file and the table before
// anything is addressed through them.
int CheckFixedLayout(vhd_image_context* ctx, uint64_t fileSize)
{
    if (ctx->is_block)
        return ctx->footer.curr_size <= fileSize ? 0 : -EINVAL;
    // The footer may be the one-byte-short form, so the data ends 511
    // bytes before the end of the file at the latest.
    return ctx->footer.curr_size <= fileSize - (VHD_FOOTER_SIZE - 1) ? 0 : -ENODATA;
}

int CheckDynamicLayout(vhd_image_context* ctx, uint64_t fileSize)
{
    const vhd_header& h = ctx->header;
    if (!IsPowerOfTwo(h.block_size) || h.block_size < VHD_SECTOR_SIZE || h.block_size > kMaxBlockSize)
        return -EINVAL;
    if (h.max_bat_size == 0 || h.max_bat_size > kMaxTableEntries)
        return -EINVAL;
    if (h.table_offset % VHD_SECTOR_SIZE != 0 || h.table_offset < VHD_SECTOR_SIZE)
        return -EINVAL;
    // A table that runs past the end: the file was cut short (ENODATA).
    if (h.table_offset > fileSize || vhd_bat_bytes(h.max_bat_size) > fileSize - h.table_offset)
        return -ENODATA;
    uint64_t coverage = static_cast<uint64_t>(h.max_bat_size) * h.block_size;
    return ctx->footer.curr_size <= coverage ? 0 : -EINVAL;
}

int LoadHeader(vhd_image_context* ctx, uint64_t fileSize)
{
    uint64_t off = ctx->footer.data_offset;
    if (off % VHD_SECTOR_SIZE != 0)
        return -EINVAL;
    if (off > fileSize || fileSize - off < VHD_HEADER_SIZE)
        return -ENODATA;
    int err = ReadHeaderAt(ctx, off, &ctx->header);
    if (err != 0)
        return err;
    return CheckDynamicLayout(ctx, fileSize);
}

// Every block the table names lies whole (its bitmap and data) within the
// file, before at least the one-byte-short footer: a file cut short, or a
// table entry past the end, would otherwise open and then fail its reads
// there (ENODATA).
int CheckBlocksInFile(vhd_image_context* ctx, uint64_t fileSize)
{
    const uint64_t dataEnd = vhd_data_limit(fileSize);
    const vhd_header& h = ctx->header;
    const uint64_t bytes = vhd_bat_bytes(h.max_bat_size);
    auto* raw = static_cast<uint8_t*>(PAL_VirtualAlloc(bytes));
    if (raw == nullptr)
        return -ENOMEM;
    int err = vhd_pread(ctx, raw, h.table_offset, bytes);
    const uint64_t bitmapBytes =
        static_cast<uint64_t>(vhd_bytes_to_sectors_min1(h.block_size / VHD_SECTOR_SIZE / 8)) * VHD_SECTOR_SIZE;
    for (uint32_t i = 0; err == 0 && i < h.max_bat_size; ++i) {
        const uint8_t* p = raw + static_cast<uint64_t>(i) * 4;
        const uint32_t sector = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (sector == VHD_BAT_UNUSED)
            continue;
        const uint64_t end = static_cast<uint64_t>(sector) * VHD_SECTOR_SIZE + bitmapBytes + h.block_size;
        if (end > dataEnd)
            err = -ENODATA;
    }
    PAL_VirtualFree(raw);
    return err;
}

int FastOpen(vhd_image_context* ctx, uint64_t fileSize)
{
    int err = ReadFooterAt(ctx, 0, VHD_FOOTER_SIZE, &ctx->footer);
    if (err != 0 || !vhd_type_dynamic(ctx))
        return err;
    return LoadHeader(ctx, fileSize);
}

int FullOpen(vhd_image_context* ctx, uint64_t fileSize)
{
    int err = ReadFooter(ctx, &ctx->footer);
    if (err != 0)
        return err;
    if (memcmp(ctx->footer.cookie, "v_poison", 8) == 0 && !(ctx->oflags & VHD_OPEN_IGNORE_DISABLED))
        return -EINVAL;
    if (!vhd_type_dynamic(ctx))
        return 0;
    err = LoadHeader(ctx, fileSize);
    if (err != 0 || ctx->is_block || (ctx->oflags & VHD_OPEN_BLOCKS_CHECKED_ON_READ))
        return err;
    return CheckBlocksInFile(ctx, fileSize);
}

// Versions 2 to 0x00010001 of tap images have a batmap only when its
// header is found in place. Later versions always have one, unless its
// sector no longer carries the batmap cookie: a writer that does not know
// the extension (qemu) puts its first new block right behind the table,
// over the batmap, and the image must stay writable afterwards.
void DetectBatmap(vhd_image_context* ctx)
{
    ctx->has_batmap = 0;
    if (!vhd_type_dynamic(ctx) || !vhd_creator_tap(&ctx->footer) || ctx->footer.crtr_ver <= 1)
        return;
    alignas(512) uint8_t buf[VHD_SECTOR_SIZE];
    uint64_t off = ctx->header.table_offset + vhd_bat_bytes(ctx->header.max_bat_size);
    vhd_batmap_header header;
    if (vhd_pread(ctx, buf, off, sizeof(buf)) != 0)
        return;
    vhd_batmap_header_in(buf, &header);
    if (ctx->footer.crtr_ver > 0x00010001)
        ctx->has_batmap = memcmp(header.cookie, "tdbatmap", 8) == 0 ? 1 : 0;
    else
        ctx->has_batmap = vhd_validate_batmap_header(&header) == 0 ? 1 : 0;
}

// The image file opened (read-write, as every image file is) or created
// through the host's path opener, where management may: a handle, or
// INVALID_HANDLE_VALUE with *err set. An image that is written holds its
// lock; one only read (a parent, a probe) takes none, so a look never
// stands in another server's way: a served image's parents are read-locked
// with the target's files.
HANDLE OpenImageFile(const char* path, int flags, bool readOnly, int* err)
{
    HANDLE handle = readOnly ? OpenGuardedFileHandle(path, O_RDWR | O_CLOEXEC | flags, 0600)
                             : OpenLockedFileHandle(path, O_RDWR | O_CLOEXEC | flags, 0600);
    if (handle == INVALID_HANDLE_VALUE)
        *err = errno != 0 ? -errno : -EIO;
    return handle;
}

int OpenSteps(vhd_image_context* ctx, const char* path)
{
    int err = 0;
    ctx->fd = OpenImageFile(path, 0, (ctx->oflags & VHD_OPEN_RDONLY) != 0, &err);
    if (ctx->fd == INVALID_HANDLE_VALUE)
        return err;
    struct stat st;
    if (fstat(GetFdFromHandle(ctx->fd), &st) != 0)
        return -errno;
    ctx->is_block = S_ISBLK(st.st_mode) ? 1 : 0;
    uint64_t fileSize = 0;
    err = vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    err = (ctx->oflags & VHD_OPEN_FAST) ? FastOpen(ctx, fileSize) : FullOpen(ctx, fileSize);
    if (err == 0 && !vhd_type_dynamic(ctx))
        err = CheckFixedLayout(ctx, fileSize);
    return err;
}

void InitFooter(vhd_footer* f, uint64_t size, uint32_t type)
{
    memset(f, 0, sizeof(*f));
    memcpy(f->cookie, "conectix", 8);
    f->features = 0x00000002;
    f->ff_version = VHD_FF_VERSION;
    f->data_offset = VHD_NO_OFFSET;
    f->timestamp = vhd_time(time(nullptr));
    memcpy(f->crtr_app, "tap", 4);
    f->crtr_ver = VHD_CREATOR_VERSION;
    f->orig_size = size;
    f->curr_size = size;
    f->geometry = vhd_chs(size);
    f->type = type;
    vhd_uuid_generate(f->uuid);
    f->checksum = vhd_checksum_footer(f);
}

void InitHeader(vhd_header* h)
{
    memset(h, 0, sizeof(*h));
    memcpy(h->cookie, "cxsparse", 8);
    h->data_offset = VHD_NO_OFFSET;
    h->table_offset = VHD_SECTOR_SIZE * 3;
    h->hdr_ver = VHD_HEADER_VERSION;
    h->max_bat_size = VHD_MAX_BAT_ENTRIES;
    h->block_size = VHD_BLOCK_SIZE;
}

int WriteZeros(vhd_image_context* ctx, uint64_t off, uint64_t length)
{
    void* zeros = PAL_VirtualAlloc(kFillChunk);
    if (zeros == nullptr)
        return -1;
    memset(zeros, 0, kFillChunk);
    int err = 0;
    for (uint64_t done = 0; done < length && err == 0; done += kFillChunk) {
        uint64_t n = length - done < kFillChunk ? length - done : kFillChunk;
        err = vhd_pwrite(ctx, zeros, off + done, n);
    }
    PAL_VirtualFree(zeros);
    return err;
}

// Where the footer of a fixed image or the primary footer goes.
int FooterPosition(vhd_image_context* ctx, uint64_t* out)
{
    if (ctx->is_block) {
        uint64_t size = 0;
        int err = vhd_file_size(ctx, &size);
        if (err == 0 && size < VHD_FOOTER_SIZE)
            err = -EINVAL;
        *out = size - VHD_FOOTER_SIZE;
        return err;
    }
    return vhd_end_of_data(ctx, out);
}

int CreateFixed(vhd_image_context* ctx)
{
    int err = WriteZeros(ctx, 0, ctx->footer.curr_size);
    if (err != 0)
        return err;
    uint64_t pos = ctx->footer.curr_size;
    if (ctx->is_block && (err = FooterPosition(ctx, &pos)) != 0)
        return err;
    return vhd_write_footer_at(ctx, &ctx->footer, pos);
}

int WriteEmptyBatmap(vhd_image_context* ctx)
{
    vhd_batmap_header& bh = ctx->batmap.header;
    memcpy(bh.cookie, "tdbatmap", 8);
    uint64_t headerOff = ctx->header.table_offset + vhd_bat_bytes(ctx->header.max_bat_size);
    bh.batmap_offset = headerOff + VHD_SECTOR_SIZE;
    bh.batmap_size = vhd_bytes_to_sectors_min1((ctx->header.max_bat_size + 7) / 8);
    bh.batmap_version = VHD_BATMAP_VERSION;
    uint64_t mapBytes = static_cast<uint64_t>(bh.batmap_size) * VHD_SECTOR_SIZE;
    ctx->batmap.map = static_cast<uint8_t*>(PAL_VirtualAlloc(mapBytes));
    if (ctx->batmap.map == nullptr)
        return -ENOMEM;
    memset(ctx->batmap.map, 0, mapBytes);
    bh.checksum = vhd_checksum_batmap(&bh, ctx->batmap.map);
    ctx->has_batmap = 1;
    return vhd_write_batmap(ctx, &ctx->batmap) == 0 ? 0 : -EIO;
}

int WriteEmptyBat(vhd_image_context* ctx)
{
    ctx->bat.spb = ctx->header.block_size / VHD_SECTOR_SIZE;
    ctx->bat.entries = ctx->header.max_bat_size;
    ctx->bat.bat = static_cast<uint32_t*>(PAL_VirtualAlloc(vhd_bat_bytes(ctx->bat.entries)));
    if (ctx->bat.bat == nullptr)
        return -ENOMEM;
    for (uint32_t i = 0; i < ctx->bat.entries; ++i)
        ctx->bat.bat[i] = VHD_BAT_UNUSED;
    return vhd_write_bat(ctx, &ctx->bat);
}

// Opens the parent read-only and hands it, with its file's status, to
// take; the parent is closed again whatever take answers.
template <typename Take>
int WithParent(const char* parentPath, Take take)
{
    vhd_image_context parent;
    int err = vhd_open(&parent, parentPath, VHD_OPEN_RDONLY);
    if (err != 0)
        return err;
    struct stat st;
    err = stat(parentPath, &st) != 0 ? -errno : take(parent, st);
    vhd_close(&parent);
    return err;
}

int TakeParent(vhd_image_context* ctx, const char* parentPath, uint64_t size)
{
    return WithParent(parentPath, [&](const vhd_image_context& parent, const struct stat& st) {
        ctx->header.prt_ts = vhd_time(st.st_mtime);
        memcpy(ctx->header.prt_uuid, parent.footer.uuid, 16);
        uint64_t sz = size != 0 ? size : parent.footer.curr_size;
        ctx->footer.orig_size = ctx->footer.curr_size = sz;
        ctx->footer.geometry = vhd_chs(sz);
        // A differencing image (a snapshot) covers its parent's size: its
        // table is not the whole reserve a base image keeps for growing,
        // which would cost every snapshot megabytes of table.
        const uint64_t entries = (sz + ctx->header.block_size - 1) / ctx->header.block_size;
        if (entries != 0 && entries < ctx->header.max_bat_size)
            ctx->header.max_bat_size = static_cast<uint32_t>(entries);
        return 0;
    });
}

int WriteLocators(vhd_image_context* ctx, const char* parentPath)
{
    static const uint32_t kCodes[] = {PLAT_CODE_MACX, PLAT_CODE_W2KU, PLAT_CODE_W2RU};
    const vhd_batmap_header& bh = ctx->batmap.header;
    uint64_t off = bh.batmap_offset + static_cast<uint64_t>(bh.batmap_size) * VHD_SECTOR_SIZE;
    for (int i = 0; i < 3; ++i) {
        int err = vhd_parent_locator_write_at(ctx, parentPath, off, kCodes[i], 0, &ctx->header.loc[i]);
        if (err != 0)
            return err;
        off += ctx->header.loc[i].data_space;
    }
    return 0;
}

int CreateDynamic(vhd_image_context* ctx, const char* parentPath, uint64_t size)
{
    InitHeader(&ctx->header);
    ctx->footer.data_offset = VHD_SECTOR_SIZE;
    ctx->spb = VHD_BLOCK_SIZE / VHD_SECTOR_SIZE;
    ctx->bm_secs = vhd_bytes_to_sectors_min1(ctx->spb / 8);
    int err = 0;
    if (ctx->footer.type == HD_TYPE_DIFF && (err = TakeParent(ctx, parentPath, size)) != 0)
        return err;
    if (ctx->footer.curr_size > static_cast<uint64_t>(VHD_MAX_BAT_ENTRIES) * VHD_BLOCK_SIZE)
        return -ERANGE;
    if ((err = vhd_write_footer_at(ctx, &ctx->footer, 0)) != 0 ||
        (err = vhd_write_header_at(ctx, &ctx->header, ctx->footer.data_offset)) != 0 ||
        (err = WriteEmptyBatmap(ctx)) != 0 || (err = WriteEmptyBat(ctx)) != 0)
        return err;
    if (ctx->footer.type == HD_TYPE_DIFF) {
        if ((err = WriteLocators(ctx, parentPath)) != 0 ||
            (err = vhd_write_header_at(ctx, &ctx->header, ctx->footer.data_offset)) != 0)
            return err;
    }
    uint64_t pos = 0;
    if ((err = FooterPosition(ctx, &pos)) != 0)
        return err;
    return vhd_write_footer_at(ctx, &ctx->footer, pos);
}

int CreateSteps(vhd_image_context* ctx, const char* path, uint64_t size, int type, const char* parent, bool exclusive)
{
    int err = 0;
    ctx->fd = OpenImageFile(path, O_CREAT | (exclusive ? O_EXCL : O_TRUNC), false, &err);
    if (ctx->fd == INVALID_HANDLE_VALUE)
        return err;
    ctx->file = strdup(path);
    if (ctx->file == nullptr)
        return -ENOMEM;
    struct stat st;
    if (fstat(GetFdFromHandle(ctx->fd), &st) != 0)
        return -errno;
    ctx->is_block = S_ISBLK(st.st_mode) ? 1 : 0;
    if (size > UINT64_MAX - VHD_BLOCK_SIZE)
        return -EINVAL;
    InitFooter(&ctx->footer, RoundUp(size, VHD_BLOCK_SIZE), static_cast<uint32_t>(type));
    if (type == HD_TYPE_FIXED)
        return CreateFixed(ctx);
    return CreateDynamic(ctx, parent, size);
}

int CreateImage(const char* path, uint64_t size, int type, const char* parent, bool exclusive,
                const std::function<int()>& thenOpen)
{
    bool valid = type == HD_TYPE_FIXED || type == HD_TYPE_DYNAMIC || (type == HD_TYPE_DIFF && parent != nullptr);
    if (path == nullptr || !valid)
        return -EINVAL;
    if (strlen(path) >= VHD_MAX_CREATE_PATH)
        return -ENAMETOOLONG;
    vhd_image_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.fd = INVALID_HANDLE_VALUE;
    int err = CreateSteps(&ctx, path, size, type, parent, exclusive);
    const bool opened = ctx.fd != INVALID_HANDLE_VALUE;
    const bool made = err == 0;
    if (made && thenOpen) {
        HandOverOnReopen(GetFdFromHandle(ctx.fd));
        err = thenOpen();
    }
    // Removed while still held: once closed, its name may be another
    // server's file.
    if (!made && opened)
        PAL_RemoveGuardedFile(path);
    vhd_close(&ctx);
    return err;
}

int GrowFixed(vhd_image_context* ctx, uint64_t size)
{
    uint64_t oldEnd = ctx->footer.curr_size;
    int err = WriteZeros(ctx, oldEnd, size - oldEnd);
    vhd_footer footer = ctx->footer;
    if (err == 0) {
        footer.orig_size = footer.curr_size = size;
        err = vhd_write_footer_at(ctx, &footer, size);
    }
    if (err != 0) {
        // The fill overwrote the old footer: put it back and cut the file
        // there, so a failed growth leaves the image as it was.
        vhd_write_footer_at(ctx, &ctx->footer, oldEnd);
        vhd_cut_file(ctx, oldEnd + VHD_FOOTER_SIZE);
        return err;
    }
    ctx->footer = footer;
    return 0;
}

}  // namespace

uint64_t vhd_bat_bytes(uint32_t entries)
{
    uint64_t bytes = RoundUp(static_cast<uint64_t>(entries) * 4, VHD_SECTOR_SIZE);
    return bytes == 0 ? VHD_SECTOR_SIZE : bytes;
}

bool vhd_type_dynamic(const vhd_image_context* ctx)
{
    return ctx->footer.type == HD_TYPE_DYNAMIC || ctx->footer.type == HD_TYPE_DIFF;
}

bool vhd_has_batmap(vhd_image_context* ctx)
{
    return ctx->has_batmap != 0;
}

int vhd_file_size(vhd_image_context* ctx, uint64_t* out)
{
    // A file's size from its status: seeking to the end takes the open
    // file's position lock, which every read of the image would queue on.
    struct stat st;
    if (!ctx->is_block && fstat(GetFdFromHandle(ctx->fd), &st) == 0 && S_ISREG(st.st_mode)) {
        *out = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    errno = 0;
    uint64_t end = PAL_SetFilePointer(ctx->fd, 0, FILE_END);
    if (end == UINT64_MAX)
        return LastError();
    *out = end;
    return 0;
}

bool vhd_cut_file(vhd_image_context* ctx, uint64_t size)
{
    std::atomic_ref<uint64_t>(ctx->data_seen).store(0, std::memory_order_relaxed);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return SetFileSizeEx(ctx->fd, end) != FALSE;
}

// Reads run at once and may each store what they saw: the size does not
// change while they run, since only writes with the image to themselves
// change it.
int vhd_data_end(vhd_image_context* ctx, uint64_t need, uint64_t* out)
{
    std::atomic_ref<uint64_t> seen(ctx->data_seen);
    uint64_t known = seen.load(std::memory_order_relaxed);
    if (known != 0 && need <= known) {
        *out = known;
        return 0;
    }
    uint64_t fileSize = 0;
    int err = vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    *out = vhd_data_limit(fileSize);
    seen.store(*out, std::memory_order_relaxed);
    return 0;
}

int vhd_pread(vhd_image_context* ctx, void* buffer, uint64_t offset, uint64_t length)
{
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        DWORD n = static_cast<DWORD>(length - done < kChunk ? length - done : kChunk);
        DWORD got = 0;
        errno = 0;
        PAL_ReadFileEx(ctx->fd, p + done, offset + done, n, &got);
        if (got != n)
            return LastError();
        done += n;
    }
    return 0;
}

void vhd_map_for_reads(vhd_image_context* ctx)
{
    uint64_t span = 0;
    if (ctx->mapped != nullptr || ctx->is_block || vhd_file_size(ctx, &span) != 0)
        return;
    if (vhd_type_dynamic(ctx))
        span += uint64_t(ctx->header.max_bat_size) * (ctx->header.block_size + uint64_t(ctx->bm_secs) * VHD_SECTOR_SIZE);
    auto* mapped = new CMappedFile;
    // Writable where the image is: data written in place through it can
    // never grow a file cut short back.
    if (mapped->Map(GetFdFromHandle(ctx->fd), span, true))
        ctx->mapped = mapped;
    else
        delete mapped;
}

int vhd_read_data(vhd_image_context* ctx, void* buffer, uint64_t offset, uint64_t length)
{
    // The size first: the mapping reads the rest of the file's last page
    // as zeros, and a short read would leave the caller's buffer as it was.
    // (A disk device does not shrink, and its size costs a seek.)
    uint64_t fileSize = 0;
    int err = ctx->is_block ? 0 : vhd_file_size(ctx, &fileSize);
    if (err != 0)
        return err;
    if (!ctx->is_block && (offset > fileSize || length > fileSize - offset))
        return -ENODATA;
    if (ctx->mapped != nullptr && ctx->mapped->Copy(offset, length, buffer))
        return 0;
    return vhd_pread(ctx, buffer, offset, length);
}

int vhd_pwrite(vhd_image_context* ctx, const void* buffer, uint64_t offset, uint64_t length)
{
    auto* p = static_cast<const uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        DWORD n = static_cast<DWORD>(length - done < kChunk ? length - done : kChunk);
        DWORD put = 0;
        errno = 0;
        PAL_WriteFileEx(ctx->fd, p + done, offset + done, n, &put);
        if (put != n)
            return LastError();
        done += n;
    }
    return 0;
}

int vhd_open(vhd_image_context* ctx, const char* path, uint32_t flags)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->fd = INVALID_HANDLE_VALUE;
    ctx->oflags = (flags & VHD_OPEN_STRICT) ? (flags & ~VHD_OPEN_FAST) : flags;
    if (path == nullptr)
        return -EINVAL;
    if (strlen(path) >= VHD_MAX_OPEN_PATH)
        return -ENAMETOOLONG;
    ctx->file = strdup(path);
    int err = ctx->file == nullptr ? -ENOMEM : OpenSteps(ctx, path);
    if (err != 0) {
        vhd_close(ctx);
        return err;
    }
    if (vhd_type_dynamic(ctx)) {
        ctx->spb = ctx->header.block_size / VHD_SECTOR_SIZE;
        ctx->bm_secs = vhd_bytes_to_sectors_min1(ctx->spb / 8);
    }
    DetectBatmap(ctx);
    return 0;
}

void vhd_close(vhd_image_context* ctx)
{
    delete ctx->mapped;
    if (ctx->fd != INVALID_HANDLE_VALUE && ctx->fd != nullptr)
        PAL_CloseHandle(ctx->fd);
    free(ctx->file);
    PAL_VirtualFree(ctx->bat.bat);
    PAL_VirtualFree(ctx->batmap.map);
    memset(ctx, 0, sizeof(*ctx));
    ctx->fd = INVALID_HANDLE_VALUE;
}

int vhd_create(const char* path, uint64_t size, int type, int flags, const std::function<int()>& thenOpen)
{
    if (type != HD_TYPE_FIXED && type != HD_TYPE_DYNAMIC)
        return -EINVAL;
    return CreateImage(path, size, type, nullptr, (flags & VHD_CREATE_EXCLUSIVE) != 0, thenOpen);
}

int vhd_snapshot(const char* path, uint64_t size, const char* parent, int flags, const std::function<int()>& thenOpen)
{
    return CreateImage(path, size, HD_TYPE_DIFF, parent, false, thenOpen);
}

int vhd_get_virt_size(vhd_image_context* ctx, LARGE_INTEGER* out)
{
    out->QuadPart = static_cast<LONGLONG>(ctx->footer.curr_size);
    return 0;
}

int vhd_set_virt_size(vhd_image_context* ctx, uint64_t size)
{
    size = size / VHD_BLOCK_SIZE * VHD_BLOCK_SIZE;
    if (size < ctx->footer.curr_size)
        return -EINVAL;
    if (!vhd_type_dynamic(ctx)) {
        if (ctx->is_block)
            return -EINVAL;  // a device does not grow by writing past its end
        return GrowFixed(ctx, size);
    }
    if (size > static_cast<uint64_t>(ctx->header.max_bat_size) * ctx->header.block_size)
        return -ERANGE;
    vhd_footer footer = ctx->footer;
    footer.curr_size = size;
    int err = vhd_write_footer(ctx, &footer);
    if (err == 0)
        ctx->footer = footer;
    return err;
}

int vhd_write_footer_at(vhd_image_context* ctx, const vhd_footer* footer, uint64_t off)
{
    vhd_footer copy = *footer;
    copy.checksum = vhd_checksum_footer(&copy);
    if (vhd_validate_footer(&copy) != 0)
        return -EINVAL;
    alignas(512) uint8_t buf[VHD_FOOTER_SIZE];
    vhd_footer_out(&copy, buf);
    return vhd_pwrite(ctx, buf, off, sizeof(buf));
}

int vhd_write_header_at(vhd_image_context* ctx, const vhd_header* header, uint64_t off)
{
    if (!vhd_type_dynamic(ctx))
        return -EINVAL;
    vhd_header copy = *header;
    copy.checksum = vhd_checksum_header(&copy);
    if (vhd_validate_header(&copy) != 0)
        return -EINVAL;
    alignas(512) uint8_t buf[VHD_HEADER_SIZE];
    vhd_header_out(&copy, buf);
    return vhd_pwrite(ctx, buf, off, sizeof(buf));
}

// The primary footer first, then the copy at offset 0: the copy is what a
// torn write falls back on, so it changes last.
int vhd_write_footer(vhd_image_context* ctx, const vhd_footer* footer)
{
    uint64_t pos = 0;
    int err = FooterPosition(ctx, &pos);
    if (err == 0)
        err = vhd_write_footer_at(ctx, footer, pos);
    if (err == 0 && vhd_type_dynamic(ctx))
        err = vhd_write_footer_at(ctx, footer, 0);
    return err;
}

uint64_t vhd_locator_space(const vhd_parent_locator* loc)
{
    if (loc->data_space < VHD_SECTOR_SIZE)
        return static_cast<uint64_t>(loc->data_space) * VHD_SECTOR_SIZE;
    if (loc->data_space % VHD_SECTOR_SIZE == 0)
        return loc->data_space;
    return 0;
}

int vhd_read_footer(vhd_image_context* ctx, vhd_footer* out)
{
    return ReadFooter(ctx, out);
}

int vhd_read_header(vhd_image_context* ctx, vhd_header* out)
{
    if (!vhd_type_dynamic(ctx))
        return -EINVAL;
    return ReadHeaderAt(ctx, ctx->footer.data_offset, out);
}

int vhd_end_of_headers(vhd_image_context* ctx, uint64_t* out)
{
    *out = 0;
    if (!vhd_type_dynamic(ctx))
        return 0;
    const vhd_header& h = ctx->header;
    uint64_t eoh = ctx->footer.data_offset + VHD_HEADER_SIZE;
    uint64_t tableEnd = h.table_offset + vhd_bat_bytes(h.max_bat_size);
    eoh = eoh > tableEnd ? eoh : tableEnd;
    if (vhd_has_batmap(ctx)) {
        int err = vhd_get_batmap(ctx);
        if (err != 0)
            return err;
        const vhd_batmap_header& bh = ctx->batmap.header;
        uint64_t mapEnd = bh.batmap_offset + static_cast<uint64_t>(bh.batmap_size) * VHD_SECTOR_SIZE;
        eoh = eoh > tableEnd + VHD_SECTOR_SIZE ? eoh : tableEnd + VHD_SECTOR_SIZE;
        eoh = eoh > mapEnd ? eoh : mapEnd;
    }
    for (const vhd_parent_locator& l : h.loc) {
        if (l.code == PLAT_CODE_NONE)
            continue;
        uint64_t end = l.data_offset + vhd_locator_space(&l);
        eoh = eoh > end ? eoh : end;
    }
    *out = eoh;
    return 0;
}

int vhd_end_of_data(vhd_image_context* ctx, uint64_t* out)
{
    if (!vhd_type_dynamic(ctx)) {
        uint64_t size = 0;
        int err = vhd_file_size(ctx, &size);
        *out = size >= VHD_FOOTER_SIZE ? size - VHD_FOOTER_SIZE : 0;
        return err;
    }
    uint64_t eoh = 0;
    int err = vhd_end_of_headers(ctx, &eoh);
    if (err == 0 && ctx->bat.bat == nullptr)
        err = vhd_read_bat(ctx, &ctx->bat);
    if (err != 0)
        return err;
    uint64_t end = (eoh + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE;
    for (uint32_t i = 0; i < ctx->bat.entries; ++i) {
        uint32_t e = ctx->bat.bat[i];
        if (e == VHD_BAT_UNUSED)
            continue;
        uint64_t blockEnd = static_cast<uint64_t>(e) + ctx->spb + ctx->bm_secs;
        end = end > blockEnd ? end : blockEnd;
    }
    *out = end * VHD_SECTOR_SIZE;
    return 0;
}

int vhd_parent_locator_write_at(vhd_image_context* ctx, const char* parent, uint64_t off,
                                uint32_t code, uint64_t maxSpace, vhd_parent_locator* loc)
{
    memset(loc, 0, sizeof(*loc));
    if (ctx->footer.type != HD_TYPE_DIFF ||
        (code != PLAT_CODE_MACX && code != PLAT_CODE_W2KU && code != PLAT_CODE_W2RU))
        return -EINVAL;
    std::string real;
    int err = vhd_real_parent_path(parent, &real, nullptr);
    if (err != 0)
        return err;
    char* location = relative_path_to(ctx->file, real.c_str(), &err);
    if (location == nullptr)
        return err != 0 ? err : -EINVAL;
    std::string text = std::string("file://") + location;
    free(location);
    uint64_t space = RoundUp(text.size(), VHD_SECTOR_SIZE);
    space = space == 0 ? VHD_SECTOR_SIZE : space;
    if (maxSpace != 0 && maxSpace < space)
        return -ENAMETOOLONG;
    void* buf = PAL_VirtualAlloc(space);
    if (buf == nullptr)
        return -ENOMEM;
    memset(buf, 0, space);
    memcpy(buf, text.data(), text.size());
    err = vhd_pwrite(ctx, buf, off, space);
    PAL_VirtualFree(buf);
    if (err != 0)
        return err;
    *loc = {code, static_cast<uint32_t>(space), static_cast<uint32_t>(text.size()), 0, off};
    return 0;
}

int vhd_set_parent(vhd_image_context* ctx, const char* parentPath)
{
    if (ctx->footer.type != HD_TYPE_DIFF || parentPath == nullptr)
        return -EINVAL;
    vhd_header header = ctx->header;
    int err = WithParent(parentPath, [&](const vhd_image_context& parent, const struct stat& st) {
        if (parent.footer.curr_size != ctx->footer.curr_size)
            return -EINVAL;
        header.prt_ts = vhd_time(st.st_mtime);
        memcpy(header.prt_uuid, parent.footer.uuid, 16);
        return 0;
    });
    // Each locator is written again in the space it has: a path that does
    // not fit leaves every locator as it was.
    for (uint32_t i = 0; err == 0 && i < VHD_LOCATOR_COUNT; ++i) {
        const vhd_parent_locator& old = ctx->header.loc[i];
        if (old.code == 0)
            continue;
        const uint64_t space = vhd_locator_space(&old);
        std::string real;
        if (space == 0)
            err = -EINVAL;
        if (err != 0 || (err = vhd_real_parent_path(parentPath, &real, nullptr)) != 0)
            break;
        int relErr = 0;
        char* location = relative_path_to(ctx->file, real.c_str(), &relErr);
        if (location == nullptr) {
            err = relErr != 0 ? relErr : -EINVAL;
            break;
        }
        const size_t length = strlen("file://") + strlen(location);
        free(location);
        if (length > space)
            err = -ENAMETOOLONG;
    }
    for (uint32_t i = 0; err == 0 && i < VHD_LOCATOR_COUNT; ++i) {
        const vhd_parent_locator old = ctx->header.loc[i];
        if (old.code != 0)
            err = vhd_parent_locator_write_at(ctx, parentPath, old.data_offset, old.code, vhd_locator_space(&old),
                                              &header.loc[i]);
    }
    if (err == 0)
        err = vhd_write_header_at(ctx, &header, ctx->footer.data_offset);
    if (err == 0)
        ctx->header = header;
    return err;
}
