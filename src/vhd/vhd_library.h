// The library's further operations for tools that work on image files
// directly; nothing in targetd calls them. They keep the layout and the
// rules of the rest of the library: results are 0 or a negative error,
// records are validated before they are written, and every transfer moves
// its whole length.
#pragma once

#include "vhd/vhd_image.h"

// Tools bind these by their plain names.
extern "C" {

// Images in the chain from ctx down to its last parent (1 for an image that
// is not differencing), each parent opened read-only: 0 with *depth, or the
// error of the first parent that cannot be found or opened.
int vhd_chain_depth(vhd_image_context* ctx, int* depth);
// Points a differencing image at another parent: its Unique Id (cleared
// instead when clearId is non-zero) and time stamp go into the header, each
// existing "MacX", "W2ku" and "W2ru" locator is rewritten within its space,
// then the header is written. -EINVAL for an image that is not
// differencing or a parent that is no regular file or block device.
int vhd_change_parent(vhd_image_context* ctx, const char* parent, int clearId);
// *hidden = the footer's hidden flag; old tap images (versions 0x00000001
// and 0x00010001) keep it in the footer copy at offset 0 only.
int vhd_hidden(vhd_image_context* ctx, int* hidden);
// *size = the end of the data plus the 512-byte footer.
int vhd_get_phys_size(vhd_image_context* ctx, uint64_t* size);
// Puts the footer at size - 512 and ends the file there; -EINVAL for a
// size that would cut into the data.
int vhd_set_phys_size(vhd_image_context* ctx, uint64_t size);
// *fileSector = where a virtual sector of a dynamic or differencing image
// lies in the file, VHD_BAT_UNUSED when its block is not allocated;
// -ERANGE past the table, -EINVAL for a fixed image.
int vhd_offset(vhd_image_context* ctx, uint32_t sector, uint32_t* fileSector);
// Re-reads the footer (or header) when the one in memory does not validate.
int vhd_get_footer(vhd_image_context* ctx);
int vhd_get_header(vhd_image_context* ctx);
// Writes a header at the footer's Data Offset (dynamic and differencing
// images; -EINVAL for others or for a header that does not validate).
int vhd_write_header(vhd_image_context* ctx, const vhd_header* header);
// Loads the block table when it is not loaded.
int vhd_get_bat(vhd_image_context* ctx);
// Drop the loaded block table or batmap; clear the footer or header kept
// in memory.
void vhd_put_bat(vhd_image_context* ctx);
void vhd_put_batmap(vhd_image_context* ctx);
void vhd_put_footer(vhd_image_context* ctx);
void vhd_put_header(vhd_image_context* ctx);
// Moves the file position (whence SEEK_SET, SEEK_CUR or SEEK_END); 0 or
// -errno.
int vhd_seek(vhd_image_context* ctx, int64_t offset, int whence);
// The file position, or -errno.
int64_t vhd_position(vhd_image_context* ctx);
// Read or write length bytes at the file position, which moves past them;
// a short transfer fails.
int vhd_read(vhd_image_context* ctx, void* buffer, uint64_t length);
int vhd_write(vhd_image_context* ctx, const void* buffer, uint64_t length);
// *isBlock = 1 when the path names a block device, else 0; 0 or -errno.
int vhd_test_file_fixed(const char* path, int* isBlock);
// The VHD time stamp as local-time text without its newline, into target
// (at least 26 bytes).
void vhd_time_to_string(uint32_t timestamp, char* target);
// The location a header's Parent Unicode Name holds when it reads "file://"
// followed by a path (UTF-16 big-endian in the header): 0 with *location,
// a UTF-8 copy of the path after "file://" to free(); -EINVAL when the
// name is empty, is no valid UTF-16 or holds anything else.
int vhd_header_decode_parent(const vhd_header* header, char** location);
// Locator entries of a header: 8.
int vhd_parent_locator_count(const vhd_image_context* ctx);
// The library writes no log: the level is ignored.
void libvhd_set_log_level(int level);

}  // extern "C"
