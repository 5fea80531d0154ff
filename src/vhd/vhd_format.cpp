// Byte layout, checksums and validation of the VHD records.
#include "vhd/vhd_format.h"

#include "platform/pal.h"

#include <cerrno>
#include <cstring>

namespace {

// Big-endian field cursor over a record's bytes.
struct BeWriter {
    // Each call copies or shifts out its bytes and moves p past them, so the order of calls is the
    // on-disk layout. Nothing checks the end of the buffer; the caller must supply room for the
    // whole record.
    uint8_t* p;
    void bytes(const void* src, size_t n) { memcpy(p, src, n); p += n; }
    void u32(uint32_t v) { for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i)); }
    void u64(uint64_t v) { for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i)); }
};

// Mirror of BeWriter: the calls must follow the writer's order and widths exactly, or every later
// field is read from the wrong place.
struct BeReader {
    const uint8_t* p;
    void bytes(void* dst, size_t n) { memcpy(dst, p, n); p += n; }
    uint32_t u32() { uint32_t v = 0; for (int i = 0; i < 4; ++i) v = (v << 8) | *p++; return v; }
    uint64_t u64() { uint64_t v = 0; for (int i = 0; i < 8; ++i) v = (v << 8) | *p++; return v; }
};

// The sum wraps modulo 2^32, and the order of the bytes does not affect it.
uint32_t ByteSum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

// One locator takes 24 bytes: four 32-bit fields, then the 64-bit offset.
void LocatorOut(BeWriter& w, const vhd_parent_locator& l)
{
    w.u32(l.code);
    w.u32(l.data_space);
    w.u32(l.data_len);
    w.u32(l.res);
    w.u64(l.data_offset);
}

void LocatorIn(BeReader& r, vhd_parent_locator& l)
{
    l.code = r.u32();
    l.data_space = r.u32();
    l.data_len = r.u32();
    l.res = r.u32();
    l.data_offset = r.u64();
}

bool ChecksumMatches(const vhd_footer* footer)
{
    return vhd_checksum_footer(footer) == footer->checksum;
}

// Old tap images stored the checksum without counting the hidden flag.
bool HiddenTapChecksumMatches(const vhd_footer* footer)
{
    if (footer->hidden == 0 || !vhd_creator_tap(footer))
        return false;
    // The exception covers these two creator versions only; a hidden footer from another version
    // must pass the plain checksum.
    if (footer->crtr_ver != 0x00000001 && footer->crtr_ver != 0x00010001)
        return false;
    vhd_footer copy = *footer;
    copy.hidden = 0;
    return vhd_checksum_footer(&copy) == footer->checksum;
}

}  // namespace


// Writes the checksum field as it stands, so a changed footer needs vhd_checksum_footer stored in
// it first. The checksum lands at byte 64, saved at 84 and hidden at 85.
void vhd_footer_out(const vhd_footer* f, uint8_t* out)
{
    BeWriter w{out};
    w.bytes(f->cookie, 8);
    w.u32(f->features);
    w.u32(f->ff_version);
    w.u64(f->data_offset);
    w.u32(f->timestamp);
    w.bytes(f->crtr_app, 4);
    w.u32(f->crtr_ver);
    w.u32(f->crtr_os);
    w.u64(f->orig_size);
    w.u64(f->curr_size);
    w.u32(f->geometry);
    w.u32(f->type);
    w.u32(f->checksum);
    w.bytes(f->uuid, 16);
    w.bytes(&f->saved, 1);
    w.bytes(&f->hidden, 1);
    w.bytes(f->reserved, sizeof(f->reserved));
}

void vhd_footer_in(const uint8_t* in, vhd_footer* f)
{
    BeReader r{in};
    // Clears padding between the fields too, which the reads below do not touch.
    memset(f, 0, sizeof(*f));
    r.bytes(f->cookie, 8);
    f->features = r.u32();
    f->ff_version = r.u32();
    f->data_offset = r.u64();
    f->timestamp = r.u32();
    r.bytes(f->crtr_app, 4);
    f->crtr_ver = r.u32();
    f->crtr_os = r.u32();
    f->orig_size = r.u64();
    f->curr_size = r.u64();
    f->geometry = r.u32();
    f->type = r.u32();
    f->checksum = r.u32();
    r.bytes(f->uuid, 16);
    r.bytes(&f->saved, 1);
    r.bytes(&f->hidden, 1);
    r.bytes(f->reserved, sizeof(f->reserved));
}

void vhd_header_out(const vhd_header* h, uint8_t* out)
{
    BeWriter w{out};
    w.bytes(h->cookie, 8);
    w.u64(h->data_offset);
    w.u64(h->table_offset);
    w.u32(h->hdr_ver);
    w.u32(h->max_bat_size);
    w.u32(h->block_size);
    w.u32(h->checksum);
    w.bytes(h->prt_uuid, 16);
    w.u32(h->prt_ts);
    w.u32(h->res1);
    w.bytes(h->prt_name, sizeof(h->prt_name));
    for (const vhd_parent_locator& l : h->loc)
        LocatorOut(w, l);
    w.bytes(h->res2, sizeof(h->res2));
}

void vhd_header_in(const uint8_t* in, vhd_header* h)
{
    BeReader r{in};
    memset(h, 0, sizeof(*h));
    r.bytes(h->cookie, 8);
    h->data_offset = r.u64();
    h->table_offset = r.u64();
    h->hdr_ver = r.u32();
    h->max_bat_size = r.u32();
    h->block_size = r.u32();
    h->checksum = r.u32();
    r.bytes(h->prt_uuid, 16);
    h->prt_ts = r.u32();
    h->res1 = r.u32();
    r.bytes(h->prt_name, sizeof(h->prt_name));
    for (vhd_parent_locator& l : h->loc)
        LocatorIn(r, l);
    r.bytes(h->res2, sizeof(h->res2));
}

// The fields fill only the first 32 bytes, so the whole sector is zeroed first to keep stale
// buffer contents out of it. out must hold VHD_SECTOR_SIZE bytes.
void vhd_batmap_header_out(const vhd_batmap_header* h, uint8_t* out)
{
    memset(out, 0, VHD_SECTOR_SIZE);
    BeWriter w{out};
    w.bytes(h->cookie, 8);
    w.u64(h->batmap_offset);
    w.u32(h->batmap_size);
    w.u32(h->batmap_version);
    w.u32(h->checksum);
    w.u32(h->marker);
}

void vhd_batmap_header_in(const uint8_t* in, vhd_batmap_header* h)
{
    BeReader r{in};
    r.bytes(h->cookie, 8);
    h->batmap_offset = r.u64();
    h->batmap_size = r.u32();
    h->batmap_version = r.u32();
    h->checksum = r.u32();
    h->marker = r.u32();
}

// Sums the serialized bytes rather than the struct, so padding and host byte order play no part.
// The checksum field counts as zero, and the result is the complement: a sum of 0x1234 gives
// 0xFFFFEDCB.
uint32_t vhd_checksum_footer(const vhd_footer* footer)
{
    vhd_footer copy = *footer;
    copy.checksum = 0;
    uint8_t bytes[VHD_FOOTER_SIZE];
    vhd_footer_out(&copy, bytes);
    return ~ByteSum(bytes, sizeof(bytes));
}

uint32_t vhd_checksum_header(const vhd_header* header)
{
    vhd_header copy = *header;
    copy.checksum = 0;
    uint8_t bytes[VHD_HEADER_SIZE];
    vhd_header_out(&copy, bytes);
    return ~ByteSum(bytes, sizeof(bytes));
}

// map must hold batmap_size whole sectors. For version 0x00010001 bytes are added as signed
// values, so 0xFF counts as -1 there and as 255 otherwise; treating both alike would reject valid
// maps.
uint32_t vhd_checksum_batmap(const vhd_batmap_header* header, const uint8_t* map)
{
    uint64_t n = static_cast<uint64_t>(header->batmap_size) * VHD_SECTOR_SIZE;
    uint32_t sum = 0;
    bool signedBytes = header->batmap_version == 0x00010001;
    for (uint64_t i = 0; i < n; ++i)
        sum += signedBytes ? static_cast<uint32_t>(static_cast<int8_t>(map[i])) : map[i];
    return ~sum;
}

int vhd_validate_platform_code(uint32_t code)
{
    switch (code) {
    // An empty locator slot must pass, since vhd_validate_header checks every slot.
    case PLAT_CODE_NONE:
    case PLAT_CODE_WI2R:
    case PLAT_CODE_WI2K:
    case PLAT_CODE_W2RU:
    case PLAT_CODE_W2KU:
    case PLAT_CODE_MAC:
    case PLAT_CODE_MACX:
        return 0;
    default:
        return -EINVAL;
    }
}

int vhd_validate_footer(const vhd_footer* footer)
{
    if (memcmp(footer->cookie, "conectix", 8) != 0 && memcmp(footer->cookie, "v_poison", 8) != 0)
        return -EINVAL;
    // The plain checksum is tried first; the tap variant only gives a failed footer a second
    // chance.
    if (ChecksumMatches(footer) || HiddenTapChecksumMatches(footer))
        return 0;
    return -EINVAL;
}

int vhd_validate_header(const vhd_header* header)
{
    if (memcmp(header->cookie, "cxsparse", 8) != 0)
        return -EINVAL;
    if (header->hdr_ver != VHD_HEADER_VERSION || header->data_offset != VHD_NO_OFFSET)
        return -EINVAL;
    for (const vhd_parent_locator& l : header->loc)
        if (vhd_validate_platform_code(l.code) != 0)
            return -EINVAL;
    return vhd_checksum_header(header) == header->checksum ? 0 : -EINVAL;
}

// Checks the cookie and version only. The checksum covers the map's bytes, so it waits for
// vhd_validate_batmap, once the map is loaded.
int vhd_validate_batmap_header(const vhd_batmap_header* header)
{
    if (memcmp(header->cookie, "tdbatmap", 8) != 0 || header->batmap_version > VHD_BATMAP_VERSION)
        return -EINVAL;
    return 0;
}

int vhd_validate_batmap(const vhd_batmap_header* header, const uint8_t* map)
{
    if (map == nullptr)
        return -EINVAL;
    return vhd_checksum_batmap(header, map) == header->checksum ? 0 : -EINVAL;
}

bool vhd_creator_tap(const vhd_footer* footer)
{
    // Compares three of the four bytes, so the last one may hold anything.
    return memcmp(footer->crtr_app, "tap", 3) == 0;
}

bool vhd_creator_tap_v1(const vhd_footer* footer)
{
    return vhd_creator_tap(footer) && footer->crtr_ver == 0x00000001;
}

// Packs cylinders into the high 16 bits, then heads and sectors per track in 8 bits each. With
// 512-byte sectors, 1 GiB is 2097152 sectors: 17 and 31 per track give too many tracks, 63 gives
// 33288, and over 16 heads that is 2080 cylinders, or 0x0820103F. Divisions round down, so the
// geometry can cover less than size.
uint32_t vhd_chs(uint64_t size)
{
    uint64_t total = (size + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE;
    if (total == 0)
        total = 1;
    // The cap keeps cylinders at 65535 or below, so they fit their 16 bits.
    const uint64_t maxSectors = 65535ull * 16 * 255;
    if (total > maxSectors)
        total = maxSectors;
    uint64_t spt, heads, cth;
    if (total >= 65535ull * 16 * 63) {
        spt = 255;
        heads = 16;
        cth = total / spt;
    } else {
        spt = 17;
        cth = total / spt;
        heads = (cth + 1023) / 1024;
        // Also keeps the division below valid: under 17 sectors cth is 0 and heads would be 0.
        if (heads < 4)
            heads = 4;
        // Heads were rounded up, yet an exact multiple still lands here: cth 4096 gives 4 heads,
        // and 4096 >= 4 * 1024 moves on to 31 sectors per track.
        if (cth >= heads * 1024 || heads > 16) {
            spt = 31;
            heads = 16;
            cth = total / spt;
        }
        if (cth >= heads * 1024) {
            spt = 63;
            heads = 16;
            cth = total / spt;
        }
    }
    uint64_t cyl = cth / heads;
    return static_cast<uint32_t>((cyl << 16) | (heads << 8) | spt);
}

// Unix time 946684860 becomes 60.
uint32_t vhd_time(int64_t unixSeconds)
{
    const int64_t vhdEpoch = 946684800;  // 2000-01-01 00:00:00 UTC
    return static_cast<uint32_t>(unixSeconds - vhdEpoch);
}

// Ids come from the kernel's random source rather than a time-seeded rand(),
// so images made in the same second differ and the process's rand() state
// is left alone.
void vhd_uuid_generate(uint8_t* uuid)
{
    // If the secure source fails, all 16 bytes are refilled, so no partial result is kept.
    if (PAL_SecureRandom(uuid, 16) != 0)
        for (int i = 0; i < 16; ++i)
            uuid[i] = static_cast<uint8_t>(PAL_Random());
}

// Bits run from the high end of each byte: bit 10 is mask 0x20 in byte 1.
int vhd_batmap_test(const uint8_t* map, uint32_t bit)
{
    return (map[bit >> 3] & (0x80 >> (bit & 7))) != 0;
}

// Rewrites the whole byte, so concurrent changes to neighbouring bits need a lock held by the
// caller.
void vhd_batmap_set(uint8_t* map, uint32_t bit)
{
    map[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
}

// With tapV1 bits run from the low end of each byte: bit 10 is mask 0x04 in byte 1, not 0x20.
// Test, set and clear must get the same flag for a given map.
int vhd_bitmap_test(bool tapV1, const uint8_t* map, uint32_t bit)
{
    if (tapV1)
        return (map[(bit >> 5) * 4 + ((bit & 31) >> 3)] >> (bit & 7)) & 1;
    return vhd_batmap_test(map, bit);
}

void vhd_bitmap_set(bool tapV1, uint8_t* map, uint32_t bit)
{
    if (tapV1)
        map[(bit >> 5) * 4 + ((bit & 31) >> 3)] |= static_cast<uint8_t>(1u << (bit & 7));
    else
        vhd_batmap_set(map, bit);
}

void vhd_batmap_clear(uint8_t* map, uint32_t bit)
{
    map[bit >> 3] &= static_cast<uint8_t>(~(0x80u >> (bit & 7)));
}

void vhd_bitmap_clear(bool tapV1, uint8_t* map, uint32_t bit)
{
    if (tapV1)
        map[(bit >> 5) * 4 + ((bit & 31) >> 3)] &= static_cast<uint8_t>(~(1u << (bit & 7)));
    else
        vhd_batmap_clear(map, bit);
}

// Rounds up and never returns 0: with 512-byte sectors, 0 and 512 bytes both give 1, and 513 gives
// 2.
uint32_t vhd_bytes_to_sectors_min1(uint64_t bytes)
{
    uint64_t secs = (bytes + VHD_SECTOR_SIZE - 1) / VHD_SECTOR_SIZE;
    return secs == 0 ? 1 : static_cast<uint32_t>(secs);
}
