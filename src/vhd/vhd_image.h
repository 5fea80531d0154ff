// One open VHD image: open, close, creation of fixed, dynamic and
// differencing images, footers, end of data and the virtual size; and the
// sector reads and writes over it (vhd_io.cpp).
#pragma once

#include "platform/wintypes.h"
#include "vhd/vhd_format.h"

#include <functional>
#include <mutex>

class CMappedFile;

constexpr uint32_t VHD_OPEN_RDONLY = 0x01;
constexpr uint32_t VHD_OPEN_FAST = 0x04;
constexpr uint32_t VHD_OPEN_STRICT = 0x08;
constexpr uint32_t VHD_OPEN_IGNORE_DISABLED = 0x10;
// The open does not check where every block of the table lies: a caller
// that reads only a few table entries checks those (a parent opened for
// one read of its child, whose base image's table is megabytes).
constexpr uint32_t VHD_OPEN_BLOCKS_CHECKED_ON_READ = 0x20;
// A served image: its footer at the end is whole (checked before it is
// served), so while served a file one byte short of it was cut.
constexpr uint32_t VHD_OPEN_WHOLE_FOOTER = 0x40;

// Paths longer than these are refused with -ENAMETOOLONG.
constexpr size_t VHD_MAX_OPEN_PATH = 1000;
constexpr size_t VHD_MAX_CREATE_PATH = 1023;

struct vhd_image_context {
    HANDLE fd;
    char* file;
    uint32_t oflags;
    uint32_t is_block;
    uint32_t spb;
    uint32_t bm_secs;
    uint32_t has_batmap;  // decided at open from the creator and, for some versions, the file
    vhd_header header;
    vhd_footer footer;
    vhd_bat bat;
    vhd_batmap batmap;
    // End of the data in bytes once known (0 until then): kept as blocks are
    // added, so placing a block does not walk the whole table.
    uint64_t data_end;
    // An end of the file's data (size less the footer) the file is known to
    // reach, 0 until seen: reads below it need no look at the file's size.
    // The file only grows while open; cutting it sets this back to 0.
    uint64_t data_seen;
    // A mapping block data is read through (null: none; vhd_map_for_reads).
    CMappedFile* mapped;
    // Set when a cut came between a new block's size check and the file's
    // growth over it: what the file lost is not known, so nothing of it is
    // read or written until it is opened again.
    uint32_t cut_while_growing;
};

int vhd_open(vhd_image_context* ctx, const char* path, uint32_t flags);
void vhd_close(vhd_image_context* ctx);
// thenOpen, when given, opens the new file for use before the maker's
// descriptor closes: that open shares the maker's lock, so the file is never
// unlocked between its making and its use. Its answer is the call's.
int vhd_create(const char* path, uint64_t size, int type, int flags, const std::function<int()>& thenOpen = {});
int vhd_snapshot(const char* path, uint64_t size, const char* parent, int flags,
                 const std::function<int()>& thenOpen = {});
int vhd_get_virt_size(vhd_image_context* ctx, LARGE_INTEGER* out);
int vhd_set_virt_size(vhd_image_context* ctx, uint64_t size);
int vhd_write_footer(vhd_image_context* ctx, const vhd_footer* footer);
int vhd_write_footer_at(vhd_image_context* ctx, const vhd_footer* footer, uint64_t off);
int vhd_write_header_at(vhd_image_context* ctx, const vhd_header* header, uint64_t off);
// The footer found as opening finds it (the primary, else the copy at
// offset 0 unless the open was strict); the header at the footer's Data
// Offset. 0 when it validates, else the error; nothing in ctx changes.
int vhd_read_footer(vhd_image_context* ctx, vhd_footer* out);
// (Exported by its plain name; -EINVAL for a fixed image.)
extern "C" int vhd_read_header(vhd_image_context* ctx, vhd_header* out);
int vhd_end_of_headers(vhd_image_context* ctx, uint64_t* out);
int vhd_end_of_data(vhd_image_context* ctx, uint64_t* out);
char* relative_path_to(const char* from, const char* to, int* error);

// Whether the image is dynamic or differencing (has a header and a table).
bool vhd_type_dynamic(const vhd_image_context* ctx);
bool vhd_has_batmap(vhd_image_context* ctx);
// Size in bytes of the file (or device) behind the context.
int vhd_file_size(vhd_image_context* ctx, uint64_t* out);
// Cuts the file to `size` bytes (and forgets the data end seen); true when done.
bool vhd_cut_file(vhd_image_context* ctx, uint64_t size);
// Where the data of a file of `fileSize` bytes may reach: up to its footer,
// which may be the one-byte-short form some writers leave (511 bytes).
inline uint64_t vhd_data_limit(uint64_t fileSize)
{
    return fileSize >= VHD_FOOTER_SIZE - 1 ? fileSize - (VHD_FOOTER_SIZE - 1) : 0;
}
// The end of the file's data (vhd_data_limit of its size), taken from the
// file unless `need` lies below the end already seen; 0 or an error.
int vhd_data_end(vhd_image_context* ctx, uint64_t need, uint64_t* out);
// Whole-length positioned transfers; -errno or -EIO on a short transfer.
int vhd_pread(vhd_image_context* ctx, void* buffer, uint64_t offset, uint64_t length);
// Block data reads of an image served for long: from a mapping of the file
// (room for every block the table may add), without a system call each;
// data written in place go through it too.
void vhd_map_for_reads(vhd_image_context* ctx);
// As vhd_pread, through the mapping where there is one; a range the file
// does not hold whole (cut short since it was opened) is -ENODATA.
int vhd_read_data(vhd_image_context* ctx, void* buffer, uint64_t offset, uint64_t length);
int vhd_pwrite(vhd_image_context* ctx, const void* buffer, uint64_t offset, uint64_t length);
// Padded size in bytes of the block table.
uint64_t vhd_bat_bytes(uint32_t entries);
// Bytes reserved for a locator's text (0 when the space field is unusable).
uint64_t vhd_locator_space(const vhd_parent_locator* loc);
int vhd_parent_locator_write_at(vhd_image_context* ctx, const char* parent, uint64_t off,
                                uint32_t code, uint64_t maxSpace, vhd_parent_locator* loc);

// Sector I/O (vhd_io.cpp).
int vhd_io_read(vhd_image_context* ctx, void* buffer, uint64_t sector, uint32_t count);
int vhd_io_write(vhd_image_context* ctx, const void* buffer, uint64_t sector, uint32_t count);
// Writes into allocated blocks may run at once (their caller holds the
// image's lock shared): a block's sector bitmap changes under its stripe of
// these locks, the batmap under its own.
struct vhd_io_locks {
    static constexpr uint32_t kStripes = 64;
    std::mutex bitmap[kStripes];  // a block's sector bitmap; taken before batmap
    std::mutex batmap;            // the batmap; taken after a block's bitmap stripe, nothing under it
};
// Answer of vhd_io_write_shared when the write needs the image to itself.
constexpr int VHD_IO_EXCLUSIVE = 1;
// The block table (and the batmap, when the image has one) are loaded, so
// reads and vhd_io_write_shared change nothing in the context but bits.
bool vhd_io_ready(const vhd_image_context* ctx);
// vhd_io_write for a caller that lets other such writes and reads run at
// once. Writes nothing and answers VHD_IO_EXCLUSIVE when the range needs a
// new block or the image is not ready; the caller then writes with
// vhd_io_write holding the image to itself.
int vhd_io_write_shared(vhd_image_context* ctx, vhd_io_locks* locks, const void* buffer, uint64_t sector,
                        uint32_t count);
int vhd_read_bat(vhd_image_context* ctx, vhd_bat* bat);
int vhd_write_bat(vhd_image_context* ctx, vhd_bat* bat);
int vhd_read_batmap(vhd_image_context* ctx, vhd_batmap* batmap);
int vhd_get_batmap(vhd_image_context* ctx);
int vhd_write_batmap(vhd_image_context* ctx, vhd_batmap* batmap);
int vhd_read_bitmap(vhd_image_context* ctx, uint32_t block, uint8_t* bitmap);
int vhd_write_bitmap(vhd_image_context* ctx, uint32_t block, const uint8_t* bitmap);
// One block's whole data area (sectors per block x 512 bytes); the block
// table is loaded when needed. -ERANGE beyond the table, -EINVAL for a block
// not allocated, -ENODATA for one the file no longer holds whole (cut short).
int vhd_read_block(vhd_image_context* ctx, uint32_t block, uint8_t* data);
// Writes one allocated block's whole data area as it stands (its sector
// bitmap is left as it is); errors as vhd_read_block. Exported by its plain name.
extern "C" int vhd_write_block(vhd_image_context* ctx, uint32_t block, const uint8_t* data);
// Makes the differencing image's parent the image at parentPath (of the
// same size): its locators, in the space they have, and the parent's
// identity in the header. 0, or the error with nothing changed.
int vhd_set_parent(vhd_image_context* ctx, const char* parentPath);
int vhd_parent_locator_get(vhd_image_context* ctx, char** out);
int vhd_parent_locator_read(vhd_image_context* ctx, const vhd_parent_locator* loc, char** out);
int vhd_find_parent(vhd_image_context* ctx, const char* location, char** out);
