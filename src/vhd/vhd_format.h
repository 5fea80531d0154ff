// VHD records (footer, dynamic header, parent locators, batmap header) kept
// in host order in memory, with their big-endian on-disk encodings, the
// checksums and the validation rules.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t VHD_SECTOR_SIZE = 512;
constexpr uint32_t VHD_SECTOR_SHIFT = 9;
constexpr uint32_t HD_TYPE_FIXED = 2;
constexpr uint32_t HD_TYPE_DYNAMIC = 3;
constexpr uint32_t HD_TYPE_DIFF = 4;
constexpr uint32_t VHD_BLOCK_SIZE = 0x200000;
constexpr uint32_t VHD_MAX_BAT_ENTRIES = 0x000FF000;
constexpr uint32_t VHD_BAT_UNUSED = 0xFFFFFFFF;
constexpr uint64_t VHD_NO_OFFSET = 0xFFFFFFFFFFFFFFFFull;
constexpr uint32_t VHD_FOOTER_SIZE = 512;
constexpr uint32_t VHD_HEADER_SIZE = 1024;
constexpr uint32_t VHD_LOCATOR_COUNT = 8;

constexpr uint32_t VHD_FF_VERSION = 0x00010000;
constexpr uint32_t VHD_HEADER_VERSION = 0x00010000;
constexpr uint32_t VHD_CREATOR_VERSION = 0x00010003;
constexpr uint32_t VHD_BATMAP_VERSION = 0x00010002;

constexpr uint32_t PLAT_CODE_NONE = 0;
constexpr uint32_t PLAT_CODE_WI2R = 0x57693272;
constexpr uint32_t PLAT_CODE_WI2K = 0x5769326B;
constexpr uint32_t PLAT_CODE_W2RU = 0x57327275;
constexpr uint32_t PLAT_CODE_W2KU = 0x57326B75;
constexpr uint32_t PLAT_CODE_MAC = 0x4D616320;
constexpr uint32_t PLAT_CODE_MACX = 0x4D616358;

struct vhd_footer {
    char cookie[8];
    uint32_t features;
    uint32_t ff_version;
    uint64_t data_offset;
    uint32_t timestamp;
    char crtr_app[4];
    uint32_t crtr_ver;
    uint32_t crtr_os;
    uint64_t orig_size;
    uint64_t curr_size;
    uint32_t geometry;
    uint32_t type;
    uint32_t checksum;
    uint8_t uuid[16];
    uint8_t saved;
    uint8_t hidden;
    uint8_t reserved[426];
};

struct vhd_parent_locator {
    uint32_t code;
    uint32_t data_space;
    uint32_t data_len;
    uint32_t res;
    uint64_t data_offset;
};

struct vhd_header {
    char cookie[8];
    uint64_t data_offset;
    uint64_t table_offset;
    uint32_t hdr_ver;
    uint32_t max_bat_size;
    uint32_t block_size;
    uint32_t checksum;
    uint8_t prt_uuid[16];
    uint32_t prt_ts;
    uint32_t res1;
    uint8_t prt_name[512];
    vhd_parent_locator loc[VHD_LOCATOR_COUNT];
    uint8_t res2[256];
};

struct vhd_batmap_header {
    char cookie[8];
    uint64_t batmap_offset;
    uint32_t batmap_size;  // sectors
    uint32_t batmap_version;
    uint32_t checksum;
    uint32_t marker;
};

struct vhd_bat {
    uint32_t spb;
    uint32_t entries;
    uint32_t* bat;
};

struct vhd_batmap {
    vhd_batmap_header header;
    uint8_t* map;
};

// Encodings: the record to or from its on-disk bytes (512, 1024 or 512).
void vhd_footer_out(const vhd_footer* footer, uint8_t* out);
void vhd_footer_in(const uint8_t* in, vhd_footer* footer);
void vhd_header_out(const vhd_header* header, uint8_t* out);
void vhd_header_in(const uint8_t* in, vhd_header* header);
void vhd_batmap_header_out(const vhd_batmap_header* header, uint8_t* out);
void vhd_batmap_header_in(const uint8_t* in, vhd_batmap_header* header);

// The checks and checksums below, the geometry, time base and bit helpers
// are exported under their plain names for tools that work on image files.
extern "C" {

// The one's complement of the byte sum of the record as stored, with its
// checksum field taken as zero.
uint32_t vhd_checksum_footer(const vhd_footer* footer);
uint32_t vhd_checksum_header(const vhd_header* header);
// The one's complement of the map's byte sum (bytes signed for batmap version 1.1).
uint32_t vhd_checksum_batmap(const vhd_batmap_header* header, const uint8_t* map);

// 0 for a parent locator code a header may hold (none, "Wi2r", "Wi2k", "W2ru", "W2ku", "Mac ", "MacX"), else -EINVAL.
int vhd_validate_platform_code(uint32_t code);
// 0 for a footer with a known cookie and a matching checksum, else -EINVAL.
int vhd_validate_footer(const vhd_footer* footer);
// 0 for a header with its cookie, version, locator codes and checksum right, else -EINVAL.
int vhd_validate_header(const vhd_header* header);
// 0 for a batmap header with its cookie and a version this library reads, else -EINVAL.
int vhd_validate_batmap_header(const vhd_batmap_header* header);
// 0 when the map is there and matches the header's checksum, else -EINVAL.
int vhd_validate_batmap(const vhd_batmap_header* header, const uint8_t* map);

}  // extern "C"

// Creator "tap" with the given version test.
bool vhd_creator_tap(const vhd_footer* footer);
// The 32-bit little-endian word bitmap order of the oldest tap images.
bool vhd_creator_tap_v1(const vhd_footer* footer);

void vhd_uuid_generate(uint8_t* uuid);

extern "C" {

// The disk geometry of a size in bytes: cylinders << 16 | heads << 8 | sectors per track.
uint32_t vhd_chs(uint64_t size);
// A VHD time stamp: seconds since 2000-01-01 00:00:00 UTC.
uint32_t vhd_time(int64_t unixSeconds);

// Bit helpers: batmap bits (most significant bit first) and sector bitmap
// bits (the same, or the little-endian word order of tap v1 images).
// 1 when the batmap's bit is set, else 0.
int vhd_batmap_test(const uint8_t* map, uint32_t bit);
// Sets one bit of the batmap.
void vhd_batmap_set(uint8_t* map, uint32_t bit);
// 1 when the sector bitmap's bit is set, else 0.
int vhd_bitmap_test(bool tapV1, const uint8_t* map, uint32_t bit);
// Sets one bit of a sector bitmap.
void vhd_bitmap_set(bool tapV1, uint8_t* map, uint32_t bit);
// Clears one bit of the batmap.
void vhd_batmap_clear(uint8_t* map, uint32_t bit);
// Clears one bit of a sector bitmap.
void vhd_bitmap_clear(bool tapV1, uint8_t* map, uint32_t bit);

}  // extern "C"

// Bytes rounded up to whole sectors, counted in sectors, at least one.
uint32_t vhd_bytes_to_sectors_min1(uint64_t bytes);
