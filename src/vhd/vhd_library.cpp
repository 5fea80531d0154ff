// The library's further operations for tools (vhd_library.h).
#include "vhd/vhd_library.h"

#include "platform/pal.h"
#include "platform/winfile.h"
#include "vhd/vhd_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// A chain deeper than this is taken as a loop of locators.
constexpr int kMaxChainDepth = 256;
// Seconds from the Unix epoch to the VHD epoch, 2000-01-01 00:00:00 UTC.
constexpr time_t kVhdEpoch = 946684800;
// Versions of tap images whose hidden flag lives in the footer copy only.
constexpr uint32_t kTapHiddenInCopyV1 = 0x00000001;
constexpr uint32_t kTapHiddenInCopyV2 = 0x00010001;

// Appends one code point as UTF-8.
void AppendUtf8(uint32_t cp, std::string* out)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch and becomes E2 82 AC: the top 4 bits go into the lead byte,
        // then two groups of 6 bits follow.
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 big-endian text up to its first zero unit as UTF-8; false for a
// lone or reversed surrogate.
bool DecodeUtf16Be(const uint8_t* bytes, size_t size, std::string* out)
{
    // Each unit is built from single bytes, so neither the host's byte order nor the alignment of
    // the field matters.
    auto unit = [bytes](size_t i) { return static_cast<uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]); };
    // An odd last byte is ignored. Text that fills the field needs no terminator, because the loop
    // also ends at this count.
    const size_t units = size / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = unit(i);
        if (cp == 0) break;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units) return false;
            // Advancing i here consumes the low half, so the loop doesn't meet it again and reject
            // it as lone.
            const uint32_t low = unit(++i);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(cp, out);
    }
    return true;
}

// Callers set errno to 0 before the operation, so a failure that leaves it unset becomes -EIO
// instead of some stale code. The result is never 0, which would read as success.
int LastError()
{
    return errno != 0 ? -errno : -EIO;
}

// Picks the locator entries that vhd_change_parent rewrites; entries with other codes keep their
// contents.
bool IsParentLocatorCode(uint32_t code)
{
    return code == PLAT_CODE_MACX || code == PLAT_CODE_W2KU || code == PLAT_CODE_W2RU;
}

// The Unique Id a new parent gives its child, read from the parent opened
// read-only.
int ParentUniqueId(const char* parent, uint8_t* uuid)
{
    vhd_image_context image;
    int err = vhd_open(&image, parent, VHD_OPEN_RDONLY);
    if (err != 0)
        return err;
    memcpy(uuid, image.footer.uuid, sizeof image.footer.uuid);
    vhd_close(&image);
    return 0;
}

// Whole-length transfer at the file position through the platform layer.
template <class Transfer, class Buffer>
int AtPosition(vhd_image_context* ctx, Buffer buffer, uint64_t length, Transfer transfer)
{
    // The count passed to a transfer is a 32-bit DWORD, so long requests are split: 2.5 GiB moves
    // as 1 GiB, 1 GiB and 0.5 GiB.
    constexpr uint64_t kChunk = 1ull << 30;
    for (uint64_t done = 0; done < length;) {
        const DWORD n = static_cast<DWORD>(length - done < kChunk ? length - done : kChunk);
        DWORD moved = 0;
        errno = 0;
        transfer(ctx->fd, buffer + done, n, &moved);
        // The count moved decides success, not the call's return value. A short transfer is an
        // error, even at end of file, and the chunks before it stay transferred.
        if (moved != n)
            return LastError();
        done += n;
    }
    return 0;
}

}  // namespace

// Counts ctx itself as 1 and adds one for each ancestor opened, so a differencing image on a
// differencing image on a fixed base gives 3. On failure depth is left unwritten.
int vhd_chain_depth(vhd_image_context* ctx, int* depth)
{
    if (ctx == nullptr || depth == nullptr)
        return -EINVAL;
    vhd_image_context parent{};
    bool parentOpen = false;
    vhd_image_context* child = ctx;
    int count = 1;
    int err = 0;
    while (child->footer.type == HD_TYPE_DIFF) {
        if (count >= kMaxChainDepth) {
            err = -EINVAL;
            break;
        }
        char* path = nullptr;
        // The path is looked up from child, which after the first round is the parent variable.
        // That image therefore has to stay open until its own parent has been opened.
        if ((err = vhd_parent_locator_get(child, &path)) != 0)
            break;
        vhd_image_context next;
        err = vhd_open(&next, path, VHD_OPEN_RDONLY);
        free(path);
        if (err != 0)
            break;
        if (parentOpen)
            vhd_close(&parent);
        // After this copy only parent may be closed; closing next as well would close the same
        // file twice.
        parent = next;  // the open file now belongs to parent
        parentOpen = true;
        child = &parent;
        ++count;
    }
    // Reached on success and on errors alike, so the last ancestor opened is released either way.
    // The caller's ctx is never closed here.
    if (parentOpen)
        vhd_close(&parent);
    if (err == 0)
        *depth = count;
    return err;
}

// Changes are gathered in a copy of the header, and ctx->header takes them only once the header
// has been written. With clearId set, the stored id is zeroed and the parent is not opened to read
// one.
int vhd_change_parent(vhd_image_context* ctx, const char* parent, int clearId)
{
    if (ctx == nullptr || parent == nullptr || ctx->footer.type != HD_TYPE_DIFF)
        return -EINVAL;
    std::string real;
    struct stat st;
    int err = vhd_real_parent_path(parent, &real, &st);
    if (err != 0)
        return err;
    vhd_header header = ctx->header;
    if (clearId != 0)
        memset(header.prt_uuid, 0, sizeof header.prt_uuid);
    else if ((err = ParentUniqueId(real.c_str(), header.prt_uuid)) != 0)
        return err;
    header.prt_ts = vhd_time(st.st_mtime);
    for (vhd_parent_locator& loc : header.loc) {
        if (!IsParentLocatorCode(loc.code))
            continue;
        // The old entry supplies the offset, code and space for the new text, while loc itself is
        // handed over to be updated.
        const vhd_parent_locator old = loc;
        err = vhd_parent_locator_write_at(ctx, real.c_str(), old.data_offset, old.code, vhd_locator_space(&old), &loc);
        if (err != 0)
            return err;
    }
    if ((err = vhd_write_header(ctx, &header)) != 0)
        return err;
    ctx->header = header;
    return 0;
}

int vhd_hidden(vhd_image_context* ctx, int* hidden)
{
    if (ctx == nullptr || hidden == nullptr)
        return -EINVAL;
    const vhd_footer& footer = ctx->footer;
    const bool copyOnly = vhd_type_dynamic(ctx) && vhd_creator_tap(&footer) &&
                          (footer.crtr_ver == kTapHiddenInCopyV1 || footer.crtr_ver == kTapHiddenInCopyV2);
    if (!copyOnly) {
        *hidden = footer.hidden;
        return 0;
    }
    // For these images the flag is taken from the footer copy at offset 0, and only after that
    // copy has been decoded and validated.
    alignas(512) uint8_t raw[VHD_FOOTER_SIZE];
    int err = vhd_pread(ctx, raw, 0, sizeof raw);
    if (err != 0)
        return err;
    vhd_footer copy;
    vhd_footer_in(raw, &copy);
    if ((err = vhd_validate_footer(&copy)) != 0)
        return err;
    *hidden = copy.hidden;
    return 0;
}

int vhd_get_phys_size(vhd_image_context* ctx, uint64_t* size)
{
    uint64_t end = 0;
    int err = vhd_end_of_data(ctx, &end);
    if (err == 0)
        *size = end + VHD_FOOTER_SIZE;
    return err;
}

// The size must hold all data plus a footer, which also keeps the subtraction below from wrapping.
// A block device only gets the footer written, since its length can't be cut.
int vhd_set_phys_size(vhd_image_context* ctx, uint64_t size)
{
    uint64_t least = 0;
    int err = vhd_get_phys_size(ctx, &least);
    if (err != 0)
        return err;
    if (size < least)
        return -EINVAL;
    if ((err = vhd_write_footer_at(ctx, &ctx->footer, size - VHD_FOOTER_SIZE)) != 0 || ctx->is_block)
        return err;
    // The footer must be the file's last sector to be found again.
    errno = 0;
    return vhd_cut_file(ctx, size) ? 0 : LastError();
}

int vhd_offset(vhd_image_context* ctx, uint32_t sector, uint32_t* fileSector)
{
    // The spb test also guards the division and the remainder below.
    if (!vhd_type_dynamic(ctx) || ctx->spb == 0)
        return -EINVAL;
    int err = vhd_get_bat(ctx);
    if (err != 0)
        return err;
    const uint32_t block = sector / ctx->spb;
    if (block >= ctx->bat.entries)
        return -ERANGE;
    // With 4096 sectors per block, sector 10000 is sector 1808 of block 2. If that block's entry
    // is 5000 and its bitmap takes 1 sector, the result is 5000 + 1 + 1808 = 6809. An unallocated
    // block is reported as VHD_BAT_UNUSED with a return of 0.
    const uint32_t entry = ctx->bat.bat[block];
    *fileSector = entry == VHD_BAT_UNUSED ? VHD_BAT_UNUSED : entry + ctx->bm_secs + sector % ctx->spb;
    return 0;
}

int vhd_get_footer(vhd_image_context* ctx)
{
    if (vhd_validate_footer(&ctx->footer) == 0)
        return 0;
    // Reading into a local leaves ctx->footer as it was when the read fails.
    vhd_footer footer;
    int err = vhd_read_footer(ctx, &footer);
    if (err == 0)
        ctx->footer = footer;
    return err;
}

int vhd_get_header(vhd_image_context* ctx)
{
    if (!vhd_type_dynamic(ctx))
        return -EINVAL;
    if (vhd_validate_header(&ctx->header) == 0)
        return 0;
    vhd_header header;
    int err = vhd_read_header(ctx, &header);
    if (err == 0)
        ctx->header = header;
    return err;
}

// The position comes from the footer held in ctx, so that must be loaded first. ctx->header is not
// updated; vhd_change_parent does so itself.
int vhd_write_header(vhd_image_context* ctx, const vhd_header* header)
{
    return vhd_write_header_at(ctx, header, ctx->footer.data_offset);
}

// A non-null table pointer marks the table as loaded, so repeated calls don't read it again.
int vhd_get_bat(vhd_image_context* ctx)
{
    return ctx->bat.bat != nullptr ? 0 : vhd_read_bat(ctx, &ctx->bat);
}

void vhd_put_bat(vhd_image_context* ctx)
{
    PAL_VirtualFree(ctx->bat.bat);
    // Clearing the pointer makes the next vhd_get_bat read the table afresh instead of using freed
    // memory.
    memset(&ctx->bat, 0, sizeof ctx->bat);
}

void vhd_put_batmap(vhd_image_context* ctx)
{
    PAL_VirtualFree(ctx->batmap.map);
    memset(&ctx->batmap, 0, sizeof ctx->batmap);
}

// Clears only the copy in memory. The image type and the header's offset are taken from it, so
// call vhd_get_footer before using functions that need them.
void vhd_put_footer(vhd_image_context* ctx)
{
    memset(&ctx->footer, 0, sizeof ctx->footer);
}

void vhd_put_header(vhd_image_context* ctx)
{
    memset(&ctx->header, 0, sizeof ctx->header);
}

int vhd_seek(vhd_image_context* ctx, int64_t offset, int whence)
{
    errno = 0;
    return PAL_SetFilePointer(ctx->fd, static_cast<uint64_t>(offset), whence) == UINT64_MAX ? LastError() : 0;
}

// Position and error share the return value: a negative result is an errno code.
int64_t vhd_position(vhd_image_context* ctx)
{
    errno = 0;
    const uint64_t at = PAL_GetFilePointer(ctx->fd);
    return at == UINT64_MAX ? LastError() : static_cast<int64_t>(at);
}

int vhd_read(vhd_image_context* ctx, void* buffer, uint64_t length)
{
    return AtPosition(ctx, static_cast<uint8_t*>(buffer), length, PAL_ReadFile);
}

int vhd_write(vhd_image_context* ctx, const void* buffer, uint64_t length)
{
    return AtPosition(ctx, static_cast<const uint8_t*>(buffer), length, PAL_WriteFile);
}

int vhd_test_file_fixed(const char* path, int* isBlock)
{
    if (path == nullptr || isBlock == nullptr)
        return -EINVAL;
    struct stat st;
    if (stat(path, &st) != 0)
        return -errno;
    *isBlock = S_ISBLK(st.st_mode) ? 1 : 0;
    return 0;
}

// target needs room for at least the 26 bytes ctime_r writes. The text is in local time; in UTC,
// timestamp 0 gives "Sat Jan  1 00:00:00 2000".
void vhd_time_to_string(uint32_t timestamp, char* target)
{
    const time_t when = kVhdEpoch + static_cast<time_t>(timestamp);
    if (ctime_r(&when, target) == nullptr) {
        target[0] = '\0';
        return;
    }
    // ctime_r ends its text with a newline, which is cut off here.
    target[strcspn(target, "\n")] = '\0';
}

// Gives the fixed number of locator slots, not how many are in use.
int vhd_parent_locator_count(const vhd_image_context*)
{
    return static_cast<int>(VHD_LOCATOR_COUNT);
}

void libvhd_set_log_level(int) {}

// On success the caller owns the string and releases it with free; on failure location is null.
int vhd_header_decode_parent(const vhd_header* header, char** location)
{
    static constexpr char kScheme[] = "file://";
    *location = nullptr;
    std::string name;
    if (!DecodeUtf16Be(header->prt_name, sizeof(header->prt_name), &name)) return -EINVAL;
    if (name.size() <= sizeof(kScheme) - 1 || name.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return -EINVAL;
    *location = strdup(name.c_str() + sizeof(kScheme) - 1);
    return *location == nullptr ? -ENOMEM : 0;
}
