// CRC-32C with the SSE4.2 crc32 instruction when the CPU has it (three
// streams at a time over long buffers), and a slicing-by-8 table engine
// otherwise; both give the same answers.
#include "platform/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the classic byte table (entry i: reflected CRC of byte i);
// table k advances a byte that sits k positions further from the end.
constexpr SliceTables MakeTables()
{
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (kPolynomial & (0u - (r & 1u)));
        t[0][i] = r;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr SliceTables kTables = MakeTables();

// The register after `bytes` zero bytes, as four byte tables: the register
// update is linear, so CRC(A||B) from a register r is Shift(r, |B|) xor the
// CRC of B from a zero register. Built from the 32 one-bit registers.
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTables MakeShiftTables(size_t bytes)
{
    const std::array<uint32_t, 256>& byteTable = kTables[0];
    std::array<uint32_t, 32> bit{};
    for (size_t b = 0; b < 32; ++b) {
        uint32_t reg = 1u << b;
        for (size_t i = 0; i < bytes; ++i) reg = byteTable[reg & 0xFF] ^ (reg >> 8);
        bit[b] = reg;
    }
    ShiftTables t{};
    for (size_t k = 0; k < 4; ++k)
        for (size_t v = 0; v < 256; ++v)
            for (size_t b = 0; b < 8; ++b)
                if (v & (1u << b)) t[k][v] ^= bit[8 * k + b];
    return t;
}

uint32_t Shift(const ShiftTables& t, uint32_t reg)
{
    return t[0][reg & 0xFF] ^ t[1][(reg >> 8) & 0xFF] ^ t[2][(reg >> 16) & 0xFF] ^ t[3][reg >> 24];
}

uint32_t UpdateBytes(uint32_t reg, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) reg = kTables[0][(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint32_t UpdateSoftware(uint32_t reg, const uint8_t* p, size_t n)
{
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // Little-endian words: the register folds into the first four bytes.
        lo ^= reg;
        reg = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^
              kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
              kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    }
    return UpdateBytes(reg, p, n);
}

#if defined(__x86_64__)
// The instruction's result takes three cycles but a new one can start every
// cycle, so a long buffer runs as three streams over the consecutive thirds
// of a block, joined with the shift tables: a long block for long buffers,
// a short one for the rest of them down to a few hundred bytes.
constexpr size_t kLongStream = 2048;
constexpr size_t kShortStream = 256;
constexpr ShiftTables kLongShift = MakeShiftTables(kLongStream);
constexpr ShiftTables kShortShift = MakeShiftTables(kShortStream);

template <size_t kStream>
__attribute__((target("sse4.2"))) inline uint32_t ThreeStreams(uint32_t reg, const uint8_t*& p, size_t& n,
                                                                const ShiftTables& shift)
{
    for (; n >= 3 * kStream; p += 3 * kStream, n -= 3 * kStream) {
        uint64_t a = reg, b = 0, c = 0;
        for (size_t i = 0; i < kStream; i += 8) {
            uint64_t wa, wb, wc;
            std::memcpy(&wa, p + i, 8);
            std::memcpy(&wb, p + kStream + i, 8);
            std::memcpy(&wc, p + 2 * kStream + i, 8);
            a = _mm_crc32_u64(a, wa);
            b = _mm_crc32_u64(b, wb);
            c = _mm_crc32_u64(c, wc);
        }
        reg = Shift(shift, Shift(shift, uint32_t(a)) ^ uint32_t(b)) ^ uint32_t(c);
    }
    return reg;
}

__attribute__((target("sse4.2"))) uint32_t UpdateHardware(uint32_t reg, const uint8_t* p, size_t n)
{
    reg = ThreeStreams<kLongStream>(reg, p, n, kLongShift);
    reg = ThreeStreams<kShortStream>(reg, p, n, kShortShift);
    uint64_t r = reg;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        r = _mm_crc32_u64(r, word);
    }
    uint32_t r32 = uint32_t(r);
    for (; n > 0; ++p, --n) r32 = _mm_crc32_u8(r32, *p);
    return r32;
}

bool DetectHardware() { return __builtin_cpu_supports("sse4.2"); }
#else
uint32_t UpdateHardware(uint32_t reg, const uint8_t* p, size_t n) { return UpdateSoftware(reg, p, n); }
bool DetectHardware() { return false; }
#endif

using UpdateFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

// Applies the start/chain rule around one engine.
uint32_t Run(UpdateFn update, const void* data, size_t length, uint32_t flags, uint32_t* crc)
{
    uint32_t reg = (flags & CRC32C_START) || crc == nullptr ? 0xFFFFFFFFu : ~*crc;
    if (length > 0) reg = update(reg, static_cast<const uint8_t*>(data), length);
    uint32_t result = ~reg;
    if (crc != nullptr) *crc = result;
    return result;
}

}  // namespace

bool crc32c_hw_available()
{
    static const bool available = DetectHardware();
    return available;
}

uint32_t crc32c_sw(const void* data, size_t length, uint32_t flags, uint32_t* crc)
{
    return Run(UpdateSoftware, data, length, flags, crc);
}

uint32_t crc32c_hw(const void* data, size_t length, uint32_t flags, uint32_t* crc)
{
    // Without the instruction the table engine answers, so a call is never fatal.
    return Run(crc32c_hw_available() ? UpdateHardware : UpdateSoftware, data, length, flags, crc);
}

uint32_t crc32c(const void* data, size_t length, uint32_t flags, uint32_t* crc)
{
    return crc32c_hw(data, length, flags, crc);
}
