// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the header and data
// digests of iSCSI PDUs.
#pragma once

#include <cstddef>
#include <cstdint>

// Bit 0 of flags: start a new checksum at 0xFFFFFFFF. Clear: continue the
// checksum whose result is in *crc. The result is stored in *crc and returned,
// so two calls on one *crc (flags 1, then 0) give the CRC of the whole buffer.
// A null crc starts fresh and stores nothing.
constexpr uint32_t CRC32C_START = 0x1;

uint32_t crc32c(const void* data, size_t length, uint32_t flags, uint32_t* crc);

// The two engines behind crc32c, with its start/chain rule, for tests and
// benchmarks. crc32c_hw may be called only when crc32c_hw_available().
uint32_t crc32c_sw(const void* data, size_t length, uint32_t flags, uint32_t* crc);
uint32_t crc32c_hw(const void* data, size_t length, uint32_t flags, uint32_t* crc);
bool crc32c_hw_available();
