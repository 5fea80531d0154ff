// The wire encodings both ends share: integers, strings with their copy
// limits, wide strings, records, and the failure of reads past the end.
#include "common/rpc_codec.h"
#include "common/rpc_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes ints so numbers and character literals mix in one list; the cast keeps only the low 8
// bits, so a value above 255 would wrap silently.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

TEST(RpcCodec, IntegersAreLittleEndianAndPacked)
{
    // The values are chosen so the wire counts up from 1 to 15: a swapped byte order or a padding
    // byte breaks the sequence. The sizes add up to 1 + 2 + 4 + 8 + 4 = 19 bytes.
    RpcWriter out;
    out.U8(0x01);
    out.U16(0x0302);
    out.U32(0x07060504);
    out.U64(0x0f0e0d0c0b0a0908ull);
    out.I32(-2);
    EXPECT_EQ(out.bytes(), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xfe, 0xff, 0xff, 0xff}));

    RpcReader in(out.data(), out.size());
    EXPECT_EQ(in.U8(), 1);
    EXPECT_EQ(in.U16(), 0x0302);
    EXPECT_EQ(in.U32(), 0x07060504u);
    EXPECT_EQ(in.U64(), 0x0f0e0d0c0b0a0908ull);
    EXPECT_EQ(in.I32(), -2);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(RpcCodec, StringsCarryTheirTerminator)
{
    // The 16-bit length counts the terminator, so "8.0" gives 4 and an empty string gives 1. A
    // null pointer gives length 0 with no bytes after it, which keeps it distinct from an empty
    // string on the wire.
    struct Case {
        const char* text;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"8.0", Bytes({4, 0, '8', '.', '0', 0})},
        {"", Bytes({1, 0, 0})},
        {nullptr, Bytes({0, 0})},  // an absent request text
    };
    for (const auto& c : cases) {
        RpcWriter out;
        out.String(c.text);
        EXPECT_EQ(out.bytes(), c.wire) << (c.text ? c.text : "(null)");
    }
}

TEST(RpcCodec, RequestStringIsCutAtItsCapAndTheNextFieldFollowsItsLength)
{
    // L = 300 against a cap of 256: the first 256 bytes; the u32 after the
    // string starts 302 bytes after the string's start.
    std::string long300(299, 'a');
    for (size_t i = 0; i < long300.size(); i++) long300[i] = static_cast<char>('a' + i % 26);
    RpcWriter out;
    out.String(long300.c_str());
    out.U32(0xdeadbeef);
    // 2 length bytes, 299 letters and the zero make 302, then 4 for the integer.
    ASSERT_EQ(out.size(), 302u + 4u);

    RpcReader in(out.data(), out.size());
    std::string text = in.String(kRpcNameCap);
    EXPECT_EQ(text, long300.substr(0, 256));
    // The reader moves past all 300 declared bytes, not just the 256 it kept; otherwise the next
    // field would be read out of the leftover letters.
    EXPECT_EQ(in.offset(), 302u);
    EXPECT_EQ(in.U32(), 0xdeadbeefu);
    EXPECT_TRUE(in.ok());
}

TEST(RpcCodec, StringStopsAtAZeroInside)
{
    // The length 6 covers both halves, "ab" and "cd", with their zeros. The text ends at the first
    // zero, yet the position moves on by all 6, so the 7 is read next.
    auto wire = Bytes({6, 0, 'a', 'b', 0, 'c', 'd', 0, 7, 0, 0, 0});
    RpcReader in(wire.data(), wire.size());
    EXPECT_EQ(in.String(kRpcNameCap), "ab");
    EXPECT_EQ(in.U32(), 7u);
}

TEST(RpcCodec, StringWithoutTerminatorWithinItsLength)
{
    auto wire = Bytes({3, 0, 'x', 'y', 'z'});
    RpcReader in(wire.data(), wire.size());
    EXPECT_EQ(in.String(kRpcNameCap), "xyz");
    EXPECT_TRUE(in.ok());
}

TEST(RpcCodec, ReadsPastTheEndFailTheReader)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"string longer than the bytes", Bytes({10, 0, 'a', 'b'})},
        {"half a length", Bytes({5})},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        RpcReader in(c.wire.data(), c.wire.size());
        std::string text = in.String(kRpcNameCap);
        EXPECT_FALSE(in.ok()) << c.what;
        EXPECT_TRUE(text.empty()) << c.what;
        EXPECT_EQ(in.U32(), 0u) << c.what;  // stays failed
        EXPECT_FALSE(in.ok()) << c.what;
    }
    auto three = Bytes({1, 2, 3});
    RpcReader in(three.data(), three.size());
    // Three bytes are too few for a U32, so the result is 0 rather than a partial value.
    EXPECT_EQ(in.U32(), 0u);
    EXPECT_FALSE(in.ok());
    // Filled with nines so that the clearing done by the failed read shows.
    uint8_t record[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    RpcReader raw(three.data(), three.size());
    EXPECT_FALSE(raw.Raw(record, sizeof record));
    EXPECT_EQ(record[0], 0);  // cleared, never partly filled
}

TEST(RpcCodec, WideStrings)
{
    const WCHAR text[] = u"ab";
    RpcWriter request;
    request.WideRequestString(text);
    EXPECT_EQ(request.bytes(), Bytes({5, 0, 'a', 0, 'b', 0, 0}));  // B = 2 x 2 + 1
    RpcWriter reply;
    // A reply counts the whole two-byte terminator, 2 x 2 + 2 = 6, where a request counts only one
    // byte of it.
    reply.WideReplyString(text);
    EXPECT_EQ(reply.bytes(), Bytes({6, 0, 'a', 0, 'b', 0, 0, 0}));
    RpcWriter empty;
    empty.WideReplyString(u"");
    EXPECT_EQ(empty.bytes(), Bytes({2, 0, 0, 0}));

    RpcReader in(request.data(), request.size());
    EXPECT_EQ(in.WideString(kRpcWideCapUnits), u"ab");
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(RpcCodec, WideStringIsCutAt260Units)
{
    std::u16string long300(300, u'x');
    RpcWriter out;
    // The declared length is 300 x 2 + 1 = 601 bytes; the reader keeps 260 units but must skip all
    // 601 to land on the 0x5a.
    out.WideRequestString(long300.c_str());
    out.U8(0x5a);
    RpcReader in(out.data(), out.size());
    EXPECT_EQ(in.WideString(kRpcWideCapUnits), std::u16string(260, u'x'));
    EXPECT_EQ(in.U8(), 0x5a);
}

TEST(RpcCodec, WriterRefusesWhatItCannotEncode)
{
    std::string tooLong(65535, 'n');  // L would be 65536
    RpcWriter out;
    out.String(tooLong.c_str());
    EXPECT_FALSE(out.ok());

    // With its zero this is 65535, the largest length 16 bits hold; the two length bytes bring the
    // total to 65537.
    std::string longest(65534, 'n');
    RpcWriter fits;
    fits.String(longest.c_str());
    EXPECT_TRUE(fits.ok());
    EXPECT_EQ(fits.size(), 65537u);

    // The limit is inclusive: the U64 fills all 8 bytes and succeeds, and the ninth byte fails the
    // writer.
    RpcWriter limited(8);
    limited.U64(1);
    EXPECT_TRUE(limited.ok());
    limited.U8(1);
    EXPECT_FALSE(limited.ok());
}

TEST(RpcCodec, HeaderLayout)
{
    RPC_COMMAND header{90, 6};
    // Looks at the struct's own memory, so it checks field order and the absence of padding, and
    // the expected bytes hold on a little-endian host.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), Bytes({90, 0, 0, 0, 6, 0, 0, 0}));
}

}  // namespace
