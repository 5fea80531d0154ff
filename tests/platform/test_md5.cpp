// MD5 against the published vectors and the openssl command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// Digest of data fed in pieces of the given sizes, cycled (0: all at once).
std::string Md5Hex(const Bytes& data, const std::vector<size_t>& pieces = {})
{
    MD5_CONTEXT ctx;
    MD5Init(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); ++i) {
        size_t n = pieces.empty() ? data.size() : std::min(pieces[i % pieces.size()], data.size() - pos);
        MD5Update(&ctx, data.data() + pos, uint32_t(n));
        pos += n;
    }
    uint8_t digest[16];
    MD5Final(digest, &ctx);
    return Hex(digest, sizeof digest);
}

// A scratch folder of this run under the build tree, removed afterwards.
class Md5OpenSsl : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = std::string(TEST_BINARY_DIR) + "/md5-XXXXXX";
        dir_.assign(pattern.begin(), pattern.end());
        dir_.push_back('\0');
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        file_ = std::string(dir_.data()) + "/input.bin";
    }
    void TearDown() override
    {
        std::remove(file_.c_str());
        rmdir(dir_.data());
    }

    // What `openssl dgst -md5 -r` prints for data: the hex digest first.
    std::string OpenSslMd5(const Bytes& data)
    {
        FILE* f = std::fopen(file_.c_str(), "wb");
        if (!f) return "cannot write input";
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        std::string cmd = "openssl dgst -md5 -r '" + file_ + "' 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "cannot run openssl";
        char line[256] = {};
        bool got = std::fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        return got ? std::string(line).substr(0, 32) : "no output from openssl";
    }

    std::vector<char> dir_;
    std::string file_;
};

TEST(Md5, PublishedVectors)
{
    EXPECT_EQ(Md5Hex({}), "d41d8cd98f00b204e9800998ecf8427e");
    std::string abc = "abc";
    EXPECT_EQ(Md5Hex(Bytes(abc.begin(), abc.end())), "900150983cd24fb0d6963f7d28e17f72");
    std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(Md5Hex(Bytes(fox.begin(), fox.end()), {5, 1}), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(Md5, FinalClearsTheContext)
{
    MD5_CONTEXT ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "secret", 6);
    uint8_t digest[16];
    MD5Final(digest, &ctx);
    const auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

// Lengths at the padding boundaries, whole and in uneven pieces, and 1 MiB in
// odd pieces, each compared with openssl's digest of the same bytes.
TEST_F(Md5OpenSsl, MatchesOpenSsl)
{
    std::mt19937 rng(5);
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1 << 20}) {
        Bytes data(length);
        for (auto& b : data) b = uint8_t(rng());
        std::string expected = OpenSslMd5(data);
        ASSERT_EQ(expected.size(), 32u) << expected;
        EXPECT_EQ(Md5Hex(data), expected) << "length " << length;
        EXPECT_EQ(Md5Hex(data, {1, 3, 5, 7, 63, 65, 127, 999}), expected) << "pieces, length " << length;
    }
}

}  // namespace
