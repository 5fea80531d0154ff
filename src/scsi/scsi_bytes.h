// Big-endian fields of CDBs and SCSI parameter data.
#pragma once

#include <cstdint>

// Converts between integers and big-endian byte fields one byte at a time, so neither host byte
// order nor alignment matters. The 64-bit forms are built from the 32-bit ones. Callers must
// supply enough bytes, as no length is checked.
inline uint16_t GetBE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t GetBE24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

inline uint32_t GetBE32(const uint8_t* p)
{
    // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint64_t GetBE64(const uint8_t* p)
{
    return static_cast<uint64_t>(GetBE32(p)) << 32 | GetBE32(p + 4);
}

inline void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void PutBE24(uint8_t* p, uint32_t v)
{
    // Bits above 24 are dropped: 0x01000800 is stored as 00 08 00.
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

inline void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void PutBE64(uint8_t* p, uint64_t v)
{
    PutBE32(p, static_cast<uint32_t>(v >> 32));
    PutBE32(p + 4, static_cast<uint32_t>(v));
}
