// AES, SHA-1 and base64 against their standards' examples and against the
// openssl, sha1sum and base64 command-line tools.
#include "configdb/aes.h"
#include "configdb/base64.h"
#include "configdb/sha1.h"
#include "configdb_test_util.h"

#include <cstring>
#include <memory>

using namespace configdb_test;

namespace {

// Two digits make one byte, so "0a1b" gives 0x0a and 0x1b. A single digit left at the end is
// dropped, and text that is not hexadecimal makes std::stoi throw.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Hashes n bytes in pieces of the given size, so one input can be tried with different splits. The
// chunk must be above 0 whenever n is, or the loop would not advance.
std::string Sha1Hex(const unsigned char* data, size_t n, size_t chunk)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // The last piece is cut to what is left: 1000 bytes in chunks of 7 make 142 full pieces and
    // one of 6. With n = 0 there is no update at all, only init and final.
    for (size_t at = 0; at < n; at += chunk) SHA1Update(&ctx, data + at, (uint32_t)std::min(chunk, n - at));
    unsigned char digest[20];
    SHA1Final(digest, &ctx);
    return Hex(digest, 20);
}

// The encoder allocates the text and the caller frees it. The string is built from the returned
// length before the buffer is released.
std::string Base64(const std::vector<unsigned char>& data)
{
    char* text = nullptr;
    int n = base64_encode(data.data(), (int)data.size(), &text);
    // "<" is not a base64 character, so the failure marker cannot equal a real encoding.
    std::string result = n >= 0 ? std::string(text, (size_t)n) : "<failed>";
    std::free(text);
    return result;
}

}  // namespace

// FIPS-197 appendix C: one plaintext, three keys.
TEST(ConfigdbAes, Fips197ExamplesAndRounds)
{
    struct Case {
        int bits;
        const char* key;
        const char* cipher;
        int rounds;
    } cases[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089", 14},
    };
    const auto plain = FromHex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        aes_context ctx;
        // The key bytes sit in a temporary that is gone after this statement, so the context must
        // keep what it needs and not a pointer to them.
        ASSERT_EQ(0, aes_set_key(&ctx, FromHex(c.key).data(), c.bits));
        // The round count is the key length in 32-bit words plus 6: 128 / 32 + 6 = 10, and
        // likewise 12 and 14.
        EXPECT_EQ(c.rounds, ctx.nr);
        unsigned char out[16], back[16];
        aes_encrypt(&ctx, plain.data(), out);
        EXPECT_EQ(c.cipher, Hex(out, 16));
        // One key setup serves both directions; the context is not prepared again for decryption.
        aes_decrypt(&ctx, out, back);
        EXPECT_EQ(0, std::memcmp(back, plain.data(), 16));
        // In place: the whole input is read before output is written.
        aes_decrypt(&ctx, out, out);
        EXPECT_EQ(0, std::memcmp(out, plain.data(), 16));
    }
}

TEST(ConfigdbAes, RejectsOtherKeyLengthsWithoutTouchingTheContext)
{
    // 64 bytes cover the longest length tried, 512 bits, so even a version that read the key
    // before refusing would stay inside the array.
    unsigned char key[64] = {0};
    for (int bits : {0, 64, 127, 512}) {
        aes_context ctx;
        std::memset(&ctx, 0xA5, sizeof ctx);
        EXPECT_EQ(1, aes_set_key(&ctx, key, bits)) << bits;
        // Four bytes of the 0xA5 fill read as one integer: the round count still holds what memset
        // put there.
        EXPECT_EQ((int32_t)0xA5A5A5A5, ctx.nr);
    }
}

// Random keys and blocks of every key size against openssl's ECB output.
TEST(ConfigdbAes, AgreesWithOpensslEcb)
{
    TempDir dir;
    for (int bits : {128, 192, 256}) {
        for (unsigned seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(testing::Message() << bits << " bits, seed " << seed);
            // The key size is part of the seed, which gives nine different keys: 228 for 128 bits
            // and seed 1, 556 for 256 bits and seed 3.
            auto key = RandomBytes((size_t)bits / 8, seed * 100 + (unsigned)bits);
            // 112, 224 or 336 bytes. The length must be a multiple of 16 because openssl runs with
            // -nopad and the loops below work on whole blocks.
            auto plain = RandomBytes(16 * (seed * 7), seed);
            WriteBytes(dir.file("plain"), plain);
            int status = -1;
            RunCommand("openssl enc -e -aes-" + std::to_string(bits) + "-ecb -nopad -K " + Hex(key.data(), key.size()) +
                    " -in '" + dir.file("plain") + "' -out '" + dir.file("cipher") + "'",
                &status);
            ASSERT_EQ(0, status);
            auto expected = ReadBytes(dir.file("cipher"));
            ASSERT_EQ(plain.size(), expected.size());

            aes_context ctx;
            ASSERT_EQ(0, aes_set_key(&ctx, key.data(), bits));
            std::vector<unsigned char> ours(plain.size());
            // ECB encrypts each block on its own, so calling the block function 16 bytes at a time
            // must give openssl's whole output.
            for (size_t i = 0; i < plain.size(); i += 16) aes_encrypt(&ctx, &plain[i], &ours[i]);
            EXPECT_EQ(expected, ours);
            for (size_t i = 0; i < ours.size(); i += 16) aes_decrypt(&ctx, &ours[i], &ours[i]);
            EXPECT_EQ(plain, ours);
        }
    }
}

TEST(ConfigdbSha1, Fips180Examples)
{
    const unsigned char abc[] = "abc";
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Sha1Hex(abc, 3, 3));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Sha1Hex(abc, 3, 1));
    // A length of 0 means the pointer is not read; this is the digest of the empty message.
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Sha1Hex(abc, 0, 1));
    // 56 characters: with the 0x80 byte and the 8-byte length they no longer fit in 64, so the
    // padding runs into a second block.
    const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
              Sha1Hex(reinterpret_cast<const unsigned char*>(two), std::strlen(two), 64));
}

// Lengths around the 55/56/64-byte padding edges, fed whole and in odd chunks.
TEST(ConfigdbSha1, AgreesWithSha1sum)
{
    TempDir dir;
    // 119 and 120 are 64 + 55 and 64 + 56, the same edges after one full block.
    for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u, 65536u, 100003u}) {
        SCOPED_TRACE(length);
        auto data = RandomBytes(length, (unsigned)length + 1);
        WriteBytes(dir.file("data"), data);
        // sha1sum prints the 40 digits first and the file name after them.
        std::string expected = RunCommand("sha1sum '" + dir.file("data") + "'").substr(0, 40);
        EXPECT_EQ(expected, Sha1Hex(data.data(), data.size(), data.size() ? data.size() : 1));
        // 7 does not divide 64, so pieces straddle the block edges: the tenth covers bytes 63 to
        // 69.
        EXPECT_EQ(expected, Sha1Hex(data.data(), data.size(), 7));
        EXPECT_EQ(expected, Sha1Hex(data.data(), data.size(), 64));
    }
}

TEST(ConfigdbBase64, AgreesWithBase64ToolAndRoundTrips)
{
    TempDir dir;
    // The lengths leave remainders of 0, 1 and 2 when divided by 3, so all forms of padding occur.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 24u, 152u, 280u, 536u, 12944u}) {
        SCOPED_TRACE(length);
        auto data = RandomBytes(length, (unsigned)length + 7);
        WriteBytes(dir.file("data"), data);
        // -w0 turns off line wrapping, which would otherwise put newlines into the expected text.
        std::string expected = RunCommand("base64 -w0 '" + dir.file("data") + "'");
        std::string text = Base64(data);
        EXPECT_EQ(expected, text);

        // Four characters give at most three bytes. For length 5 the text has 8 characters and the
        // buffer 9 bytes; the extra 3 keep the buffer from being empty when the text is.
        std::vector<unsigned char> back(text.size() / 4 * 3 + 3);
        int n = base64_decode(text.c_str(), back.data());
        // Must stop the test on a mismatch, since a result of -1 would become a huge size in the
        // resize below.
        ASSERT_EQ((int)length, n);
        back.resize((size_t)n);
        EXPECT_EQ(data, back);
    }
}

TEST(ConfigdbBase64, PaddingOfShortGroups)
{
    // Three bytes fill four characters. Two bytes need three characters and one "=", a single byte
    // needs two and "==".
    EXPECT_EQ("AAEC", Base64({0, 1, 2}));
    EXPECT_EQ("AAE=", Base64({0, 1}));
    EXPECT_EQ("AA==", Base64({0}));
    EXPECT_EQ("", Base64({}));
}

TEST(ConfigdbBase64, DecodingEdgeCases)
{
    // result is the byte count, or -1 for a refused text; bytes is null where there is no output
    // to compare.
    struct Case {
        const char* text;
        int result;
        const char* bytes;
    } cases[] = {
        {"YWJj", 3, "abc"},
        {"YWI=", 2, "ab"},
        {"YQ==", 1, "a"},
        {"YWJjZA", -1, nullptr},     // fewer than four characters left
        {"=WJj", -1, nullptr},       // "=" first
        {"Y=Jj", -1, nullptr},       // "=" second
        {"YW=j", -1, nullptr},       // "=" third but not fourth
        {"YWJj ZGVm", 3, "abc"},     // stops at a space after a whole group
        {"", 0, ""},
        {"YW*j", -1, nullptr},       // a stray character inside a group
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[16] = {0};
        int n = base64_decode(c.text, out);
        EXPECT_EQ(c.result, n);
        // After a refusal the buffer is not looked at. "YWJjZA", for one, starts with a good group
        // and still returns -1 for the whole text.
        if (c.bytes && n > 0) {
            EXPECT_EQ(std::string(c.bytes), std::string((const char*)out, (size_t)n));
        }
    }
}

// The bounded form never writes past the field it fills (ASan watches out).
TEST(ConfigdbBase64, BoundedDecodeCutsToCapacity)
{
    auto data = RandomBytes(40, 3);
    std::string text = Base64(data);
    unsigned char out[24];
    // 10 bytes are three groups and one byte of the fourth, so the cut falls inside a group. The
    // result is the number of bytes written, not the 40 that the text holds.
    EXPECT_EQ(10, base64_decode_max(text.c_str(), out, 10));
    EXPECT_EQ(0, std::memcmp(out, data.data(), 10));
    // 24 bytes are exactly eight groups, so here the cut falls between two groups.
    EXPECT_EQ(24, base64_decode_max(text.c_str(), out, sizeof out));
    EXPECT_EQ(0, std::memcmp(out, data.data(), 24));
}
