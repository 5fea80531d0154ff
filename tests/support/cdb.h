// The READ(10)/WRITE(10) command blocks the tests send.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

inline std::vector<uint8_t> Cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks, uint8_t flags = 0)
{
    return {opcode, flags, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

// The same for a byte range of 512-byte blocks.
inline std::vector<uint8_t> Cdb10Bytes(uint8_t opcode, long long offset, uint32_t bytes)
{
    return Cdb10(opcode, uint32_t(offset / 512), uint16_t(bytes / 512));
}

}  // namespace test_support
