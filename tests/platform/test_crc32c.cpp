// CRC-32C of the PDU digests: published vectors, chaining, and agreement of
// the instruction and table engines with a plain bitwise reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/crc32c.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CrcFn = uint32_t (*)(const void*, size_t, uint32_t, uint32_t*);

// Independent reference: one bit at a time, reflected Castagnoli polynomial.
uint32_t BitwiseCrc32c(const uint8_t* p, size_t n)
{
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int b = 0; b < 8; ++b) reg = (reg & 1) ? (reg >> 1) ^ 0x82F63B78u : reg >> 1;
    }
    return ~reg;
}

Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

struct Engine {
    const char* name;
    CrcFn fn;
};

// Every engine the tests compare; the instruction one only where it exists.
std::vector<Engine> Engines()
{
    std::vector<Engine> e = {{"crc32c", crc32c}, {"table", crc32c_sw}};
    if (crc32c_hw_available()) e.push_back({"hardware", crc32c_hw});
    return e;
}

struct Vector {
    const char* name;
    Bytes data;
    uint32_t crc;
};

std::vector<Vector> PublishedVectors()
{
    Bytes ascending(32), descending(32);
    std::iota(ascending.begin(), ascending.end(), uint8_t(0));
    for (int i = 0; i < 32; ++i) descending[i] = uint8_t(31 - i);
    // RFC 3720 B.4: an iSCSI SCSI Read (10) command PDU.
    Bytes readPdu = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                     0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::string digits = "123456789";
    return {
        {"32 zeros", Bytes(32, 0x00), 0x8a9136aa},
        {"32 0xff", Bytes(32, 0xff), 0x62a8ab43},
        {"ascending", ascending, 0x46dd794e},
        {"descending", descending, 0x113fdb5c},
        {"read PDU", readPdu, 0xd9963a56},
        {"123456789", Bytes(digits.begin(), digits.end()), 0xe3069283},
    };
}

TEST(Crc32c, PublishedVectors)
{
    for (const auto& e : Engines()) {
        for (const auto& v : PublishedVectors()) {
            uint32_t crc = 0x12345678;
            EXPECT_EQ(e.fn(v.data.data(), v.data.size(), CRC32C_START, &crc), v.crc)
                << e.name << ": " << v.name;
            EXPECT_EQ(crc, v.crc) << e.name << ": result is stored in *crc";
            EXPECT_EQ(BitwiseCrc32c(v.data.data(), v.data.size()), v.crc) << "reference: " << v.name;
        }
    }
}

TEST(Crc32c, ChainedInTwoCallsAtEverySplit)
{
    std::mt19937 rng(7);
    Bytes data = RandomBytes(rng, 77);
    uint32_t whole = BitwiseCrc32c(data.data(), data.size());
    for (const auto& e : Engines()) {
        for (size_t split = 0; split <= data.size(); ++split) {
            uint32_t crc = 0;
            e.fn(data.data(), split, CRC32C_START, &crc);
            EXPECT_EQ(e.fn(data.data() + split, data.size() - split, 0, &crc), whole)
                << e.name << " split " << split;
        }
    }
}

TEST(Crc32c, ChainedInManyUnevenPieces)
{
    std::mt19937 rng(11);
    Bytes data = RandomBytes(rng, 10000);
    uint32_t whole = BitwiseCrc32c(data.data(), data.size());
    for (const auto& e : Engines()) {
        uint32_t crc = 0;
        size_t pos = 0, piece = 1, calls = 0;
        for (; pos < data.size(); pos += piece, piece = piece * 3 % 61 + 1, ++calls) {
            size_t n = std::min(piece, data.size() - pos);
            e.fn(data.data() + pos, n, calls == 0 ? CRC32C_START : 0, &crc);
        }
        EXPECT_EQ(crc, whole) << e.name;
    }
}

// Lengths and alignments around the 8-byte steps of both engines.
TEST(Crc32c, MatchesReferenceOnRandomBuffers)
{
    std::mt19937 rng(42);
    Bytes data = RandomBytes(rng, 4096 + 16);
    for (const auto& e : Engines()) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t len : {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 1000, 4096}) {
                uint32_t crc;
                EXPECT_EQ(e.fn(data.data() + offset, len, CRC32C_START, &crc),
                          BitwiseCrc32c(data.data() + offset, len))
                    << e.name << " offset " << offset << " length " << len;
            }
        }
    }
}

TEST(Crc32c, HardwareEqualsTable)
{
    if (!crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2 crc32 instruction";
    std::mt19937 rng(99);
    for (int i = 0; i < 200; ++i) {
        Bytes data = RandomBytes(rng, rng() % 3000);
        uint32_t seed = rng(), a = seed, b = seed;
        // Same start and chained continuation from an arbitrary prior result.
        EXPECT_EQ(crc32c_hw(data.data(), data.size(), CRC32C_START, &a),
                  crc32c_sw(data.data(), data.size(), CRC32C_START, &b));
        a = b = seed;
        EXPECT_EQ(crc32c_hw(data.data(), data.size(), 0, &a), crc32c_sw(data.data(), data.size(), 0, &b));
    }
}

// The instruction engine runs long buffers as three streams over blocks of
// 3 x 256 and 3 x 2048 bytes, joined by shift tables, and the rest one word
// at a time: every length up to 3 KiB and the lengths around one, two and
// several blocks of each size, from odd addresses, whole and continued from
// an arbitrary earlier result, must give the table engine's answer.
TEST(Crc32c, LongBuffersInThreeStreamsMatchTheTableEngine)
{
    if (!crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2 crc32 instruction";
    std::mt19937 rng(2024);
    Bytes data = RandomBytes(rng, 4 * 6144 + 64);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 3072; ++len) lengths.push_back(len);
    for (size_t block : {768, 6144})
        for (size_t blocks : {1, 2, 3, 4})
            for (size_t len = blocks * block - 9; len <= blocks * block + 9; ++len) lengths.push_back(len);
    for (size_t offset : {0, 1, 3, 7}) {
        for (size_t len : lengths) {
            const uint8_t* p = data.data() + offset;
            uint32_t hw = 0, sw = 0;
            ASSERT_EQ(crc32c_hw(p, len, CRC32C_START, &hw), crc32c_sw(p, len, CRC32C_START, &sw))
                << "offset " << offset << " length " << len;
            hw = sw = uint32_t(rng());
            ASSERT_EQ(crc32c_hw(p, len, 0, &hw), crc32c_sw(p, len, 0, &sw))
                << "continued, offset " << offset << " length " << len;
        }
    }
    // A record's checksum as the journal forms it: a short header, then a
    // long data piece chained onto it.
    const uint32_t whole = BitwiseCrc32c(data.data(), 20 + 4096);
    uint32_t crc = 0;
    crc32c_hw(data.data(), 20, CRC32C_START, &crc);
    EXPECT_EQ(crc32c_hw(data.data() + 20, 4096, 0, &crc), whole);
}

TEST(Crc32c, EmptyInput)
{
    for (const auto& e : Engines()) {
        uint32_t crc = 0xdeadbeef;
        EXPECT_EQ(e.fn(nullptr, 0, CRC32C_START, &crc), 0u) << e.name;
        EXPECT_EQ(crc, 0u);
        crc = 0xdeadbeef;
        EXPECT_EQ(e.fn(nullptr, 0, 0, &crc), 0xdeadbeefu) << e.name << ": continuing with nothing";
        // Without a place for the result, a fresh checksum is still answered.
        const uint8_t zeros[32] = {};
        EXPECT_EQ(e.fn(zeros, sizeof zeros, 0, nullptr), 0x8a9136aau) << e.name;
    }
}

}  // namespace
