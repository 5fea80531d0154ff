// Address text of the service: IPv4/IPv6 to and from text, MAC text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform/inetaddr.h"

namespace {

using Bytes16 = std::array<BYTE, 16>;

// Stores each group high byte first, the network order the address functions work on: 0x2001
// becomes 0x20, 0x01. This lets the tables below list addresses as they read in text.
Bytes16 FromGroups(std::array<unsigned, 8> groups)
{
    Bytes16 b{};
    for (int i = 0; i < 8; ++i) {
        b[2 * i] = BYTE(groups[i] >> 8);
        b[2 * i + 1] = BYTE(groups[i]);
    }
    return b;
}

// A null result becomes "<null>", so a refused address shows up as a plain mismatch instead of
// building a string from a null pointer.
std::string Ntop6(const Bytes16& b)
{
    char text[netaddr::kMaxAddressText];
    const char* r = netaddr::inet_ntop(STORED_AF_INET6, b.data(), text, sizeof text);
    return r ? r : "<null>";
}

// The reference for the comparison with glibc. It takes the system's AF_INET6, while Ntop6 must
// pass STORED_AF_INET6; the two values differ.
std::string GlibcNtop6(const Bytes16& b)
{
    char text[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
}

// --- IPv6 to text ---------------------------------------------------------

struct NtopCase {
    // Used in both directions: the formatting test goes from groups to text, the parsing test from
    // text to groups.
    std::array<unsigned, 8> groups;
    const char* text;
};

TEST(InetNtop6, FormatsAddresses)
{
    // The longest run of zero groups becomes "::", and the first one on a tie:
    // 2001:db8:0:0:1:0:0:1 shortens its first pair, while 1:0:0:2:0:0:0:3 shortens the run of
    // three. The last two groups print as a dotted quad after five zero groups and ffff, or after
    // six zero groups when the value is above 1, so ::1 keeps its short form.
    const NtopCase cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}, "::ffff:10.1.2.3"},
        {{0, 0, 0, 0, 0, 0xffff, 0, 0}, "::ffff:0.0.0.0"},
        {{0, 0, 0, 0, 0, 0, 0, 2}, "::0.0.0.2"},
        {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::1.2.3.4"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8::1:1:1:1:1"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 1, 0, 0}, "::1:0:0"},
        {{0xfe80, 0, 0, 0, 0x0abc, 0xDEF0, 0x1234, 0x5678}, "fe80::abc:def0:1234:5678"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // The unspecified address prints as "::" rather than failing.
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
    };
    for (const auto& c : cases) EXPECT_EQ(Ntop6(FromGroups(c.groups)), c.text) << c.text;
}

// Where this system's text differs from glibc's on purpose: stored texts and
// management answers were written with these forms.
TEST(InetNtop6, DiffersFromGlibcWhereIntended)
{
    struct Difference {
        std::array<unsigned, 8> groups;
        const char* ours;
        const char* glibc;
    };
    const Difference table[] = {
        // A single zero group is compressed too.
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        // IPv4-compatible tail for any value above 1.
        {{0, 0, 0, 0, 0, 0, 0, 2}, "::0.0.0.2", "::2"},
        {{0, 0, 0, 0, 0, 0, 0, 0xffff}, "::0.0.255.255", "::ffff"},
    };
    for (const auto& d : table) {
        // Both formatters get the same bytes and both texts are pinned, so a change on either side
        // fails here.
        Bytes16 b = FromGroups(d.groups);
        EXPECT_EQ(Ntop6(b), d.ours);
        EXPECT_EQ(GlibcNtop6(b), d.glibc);
    }
}

TEST(InetNtop6, NullAddressAndShortBuffer)
{
    char text[64];
    EXPECT_EQ(netaddr::inet_ntop6(nullptr, text, sizeof text), nullptr);
    Bytes16 b = FromGroups({1, 2, 3, 4, 5, 6, 7, 8});  // 15 characters
    std::memset(text, 'x', sizeof text);
    // The text needs 16 bytes with its terminator, so 15 must be refused and 16 must be just
    // enough.
    EXPECT_EQ(netaddr::inet_ntop6(b.data(), text, 15), nullptr);
    EXPECT_EQ(text[0], 'x') << "nothing is written when the text does not fit";
    EXPECT_STREQ(netaddr::inet_ntop6(b.data(), text, 16), "1:2:3:4:5:6:7:8");
}

// --- IPv4 to text and families ----------------------------------------------

TEST(InetNtop, Ipv4FitsExactly)
{
    const BYTE a[4] = {192, 168, 100, 200};
    char text[32];
    std::memset(text, 'x', sizeof text);
    // The longest IPv4 text is 15 characters; a size of 15 leaves no room for the terminator.
    EXPECT_EQ(netaddr::inet_ntop(STORED_AF_INET, a, text, 15), nullptr);
    EXPECT_EQ(text[0], 'x');
    EXPECT_STREQ(netaddr::inet_ntop(STORED_AF_INET, a, text, 16), "192.168.100.200");
    const BYTE zero[4] = {0, 0, 0, 0};
    EXPECT_STREQ(netaddr::inet_ntop4(zero, text, sizeof text), "0.0.0.0");
}

TEST(InetNtop, OtherFamiliesGiveNull)
{
    Bytes16 b = FromGroups({0, 0, 0, 0, 0, 0, 0, 1});
    char text[64];
    // The system's AF_INET6 is among the refused values: the formatter knows only the stored
    // family numbers, so a socket family must be mapped first.
    for (int family : {0, 1, AF_INET6, 99})
        EXPECT_EQ(netaddr::inet_ntop(family, b.data(), text, sizeof text), nullptr) << family;
}

TEST(InetFamily, StoredAndSocketFamiliesMap)
{
    EXPECT_EQ(netaddr::ToSocketFamily(STORED_AF_INET6), AF_INET6);
    EXPECT_EQ(netaddr::ToSocketFamily(STORED_AF_INET), AF_INET);
    // The mapping is not idempotent: an IPv6 family that has already been converted gives -1 when
    // converted again. Convert exactly once, where stored data meets the socket calls.
    EXPECT_EQ(netaddr::ToSocketFamily(AF_INET6), -1);
    EXPECT_EQ(netaddr::FromSocketFamily(AF_INET6), STORED_AF_INET6);
    EXPECT_EQ(netaddr::FromSocketFamily(AF_INET), STORED_AF_INET);
    EXPECT_EQ(netaddr::FromSocketFamily(AF_UNIX), -1);
}

// --- Text to IPv4 -------------------------------------------------------------

TEST(InetPton4, AcceptsOnlyStrictDottedQuads)
{
    struct Case {
        const char* text;
        std::array<BYTE, 4> bytes;  // {0} when invalid
        bool valid;
    };
    // Exactly four decimal parts from 0 to 255 are accepted, with no sign, blank, leading zero or
    // extra dot. The part 99999999999 does not fit in 32 bits, so it also catches a parser that
    // checks the range only after the value has wrapped.
    const Case cases[] = {
        {"10.0.0.1", {10, 0, 0, 1}, true},
        {"0.0.0.0", {0, 0, 0, 0}, true},
        {"255.255.255.255", {255, 255, 255, 255}, true},
        {"10.0.0.01", {}, false},
        {"10.0.0", {}, false},
        {"10.0.0.256", {}, false},
        {"10.0.0.1.2", {}, false},
        {"10..0.1", {}, false},
        {"", {}, false},
        {"10.0.0.1.", {}, false},
        {".10.0.0.1", {}, false},
        {"10.0.0.1 ", {}, false},
        {"+1.0.0.1", {}, false},
        {"1000.0.0.1", {}, false},
        {"0x1.0.0.1", {}, false},
        {"99999999999.0.0.1", {}, false},
    };
    for (const auto& c : cases) {
        // The 0xAA fill shows whether a refused text touched the output; callers may rely on the
        // old address surviving a failed parse.
        BYTE out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(netaddr::inet_pton(STORED_AF_INET, c.text, out), c.valid ? 1 : 0) << c.text;
        if (c.valid)
            EXPECT_EQ(0, std::memcmp(out, c.bytes.data(), 4)) << c.text;
        else
            EXPECT_EQ(out[0], 0xAA) << "address unchanged for " << c.text;
    }
}

// --- Text to IPv6 -------------------------------------------------------------

TEST(InetPton6, ParsesValidTexts)
{
    const NtopCase cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 2}, "::2"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::FFFF:1.2.3.4"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8:"},
        {{1, 0, 0, 0, 0, 0, 0, 2}, "1::2:"},
        {{1, 2, 3, 4, 5, 6, 0x0102, 0x0304}, "1:2:3:4:5:6:1.2.3.4"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:DB8::1:0:0:1"},
        {{0xabcd, 0, 0, 0, 0, 0, 0, 0x00ff}, "abcd::00ff"},
    };
    for (const auto& c : cases) {
        Bytes16 out{};
        ASSERT_EQ(netaddr::inet_pton(STORED_AF_INET6, c.text, out.data()), 1) << c.text;
        EXPECT_EQ(out, FromGroups(c.groups)) << c.text;
    }
}

TEST(InetPton6, RefusesInvalidTextsLeavingAddressUnchanged)
{
    const char* invalid[] = {
        "", ":", ":1", "1:::2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::8", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:",
        "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "::ffff:01.2.3.4", "::1.2.3",
        "::g", "::.1.2.3", "::abc.1.2.3", "1:2:3:4:5:6:7:8::",
        " ::1", "::1 ", "1::2:3:4:5:6:7:8", "::ffff:1.2.3.4.",
    };
    for (const char* text : invalid) {
        Bytes16 out;
        out.fill(0xAA);
        EXPECT_EQ(netaddr::inet_pton(STORED_AF_INET6, text, out.data()), 0) << '"' << text << '"';
        EXPECT_EQ(out[0], 0xAA) << text;
    }
}

// Where this parser accepts what glibc refuses.
TEST(InetPton6, DiffersFromGlibcWhereIntended)
{
    for (const char* text : {"1:2:3:4:5:6:7:8:", "1::2:"}) {
        Bytes16 out;
        EXPECT_EQ(netaddr::inet_pton(STORED_AF_INET6, text, out.data()), 1) << text;
        // A text accepted by this parser may therefore be refused by code that hands it straight
        // to the system's inet_pton.
        EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 0) << text;
    }
}

TEST(InetPton, OtherFamiliesAnswerMinusOne)
{
    Bytes16 out{};
    // An unknown family answers -1 and an unreadable text 0, so a caller that tests only for
    // nonzero would take -1 as success.
    EXPECT_EQ(netaddr::inet_pton(99, "::1", out.data()), -1);
    // The Linux AF_INET6 value is not a stored family.
    EXPECT_EQ(netaddr::inet_pton(AF_INET6, "::1", out.data()), -1);
    // A null text with a known family counts as bad text.
    EXPECT_EQ(netaddr::inet_pton(STORED_AF_INET6, nullptr, out.data()), 0);
}

// Every address survives text and back (bounded random sample plus zero-heavy
// shapes that exercise run compression and the dotted tails).
TEST(InetPton6, RoundTripsThroughText)
{
    // The fixed seed repeats the same 2000 addresses on each run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000; ++i) {
        Bytes16 b{};
        // The low eight bits choose which groups stay zero. About half of them do, which gives
        // runs of many lengths and positions; fully random groups would almost never hold a zero.
        unsigned mask = rng();
        for (int g = 0; g < 8; ++g) {
            if (mask & (1u << g)) continue;  // leave this group zero
            unsigned v = rng() & 0xffff;
            b[2 * g] = BYTE(v >> 8);
            b[2 * g + 1] = BYTE(v);
        }
        std::string text = Ntop6(b);
        Bytes16 back{};
        ASSERT_EQ(netaddr::inet_pton(STORED_AF_INET6, text.c_str(), back.data()), 1) << text;
        EXPECT_EQ(back, b) << text;
    }
}

TEST(Ipv6Valid, AnyNonZeroByte)
{
    Bytes16 b{};
    EXPECT_EQ(netaddr::ipv6valid(b.data()), 0);
    // One byte is set at a time, so a check that skips any of the 16 positions fails. The test is
    // only for a nonzero address, not for a usable one.
    for (size_t i = 0; i < b.size(); ++i) {
        b.fill(0);
        b[i] = 1;
        EXPECT_EQ(netaddr::ipv6valid(b.data()), 1) << i;
    }
}

// --- MAC text ------------------------------------------------------------------

TEST(MacText, FormatsUpperCasePairs)
{
    const BYTE mac[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0};
    char text[32];
    // The length argument alone decides how many pairs are written; the array holds eight bytes
    // throughout, and a length of 0 gives an empty string.
    EXPECT_STREQ(netaddr::MacToStr(mac, 6, text), "00-1A-2B-3C-4D-5E");
    EXPECT_STREQ(netaddr::MacToStr(mac, 8, text), "00-1A-2B-3C-4D-5E-00-00");
    EXPECT_STREQ(netaddr::MacToStr(mac, 1, text), "00");
    EXPECT_STREQ(netaddr::MacToStr(mac, 0, text), "");
}

TEST(MacText, BoundedFormRefusesShortBuffer)
{
    const BYTE mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    char text[18];
    std::memset(text, 'x', sizeof text);
    // Six bytes take 12 digits, 5 dashes and a terminator, 18 in all. At 17 the call returns null
    // and leaves the buffer alone.
    EXPECT_EQ(netaddr::MacToStr(mac, 6, text, 17), nullptr);
    EXPECT_EQ(text[0], 'x');
    EXPECT_STREQ(netaddr::MacToStr(mac, 6, text, 18), "AA-BB-CC-DD-EE-FF");
}

TEST(MacText, ParsesBothFormsAndTheEightByteText)
{
    const BYTE expected[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0};
    for (const char* text : {"001a2b3c4d5e", "00-1A-2B-3C-4D-5E", "00-1a-2B-3c-4D-5e-00-00",
                             "001A2B3C4D5E0000"}) {
        BYTE mac[8];
        // The 0x77 fill proves that a six-byte text also sets the last two bytes to zero. StrToMac
        // writes eight bytes whichever form it reads, so the caller's buffer must hold eight.
        std::memset(mac, 0x77, sizeof mac);
        EXPECT_EQ(netaddr::StrToMac(text, mac), 1) << text;
        EXPECT_EQ(0, std::memcmp(mac, expected, 8)) << text;
    }
}

TEST(MacText, RefusesMalformedTextWithoutOverRead)
{
    const char* malformed[] = {
        "", "0", "00-1A-2B-3C-4D", "00-1A-2B-3C-4D-5", "001a2b3c4d5", "00-1A-2B-3C-4D-5G",
        "0-01A-2B-3C-4D-5E", "00--1A-2B-3C-4D-5E", "-00-1A-2B-3C-4D-5E", "00:1A:2B:3C:4D:5E",
        "00-1A-2B-3C-4D-5E-", "00-1A-2B-3C-4D-5E-0", "00-1A-2B-3C-4D-5E x", " 001a2b3c4d5e",
    };
    for (const char* text : malformed) {
        // An exact-size heap copy lets ASan see any read past the terminator.
        size_t n = std::strlen(text) + 1;
        auto copy = std::make_unique<char[]>(n);
        std::memcpy(copy.get(), text, n);
        BYTE mac[8];
        std::memset(mac, 0x77, sizeof mac);
        EXPECT_EQ(netaddr::StrToMac(copy.get(), mac), 0) << '"' << text << '"';
        const BYTE zeros[8] = {};
        // Unlike inet_pton, a failed StrToMac clears the output, so the previous address is lost
        // and callers must keep their own copy if they need it.
        EXPECT_EQ(0, std::memcmp(mac, zeros, 8)) << text;
    }
}

TEST(MacText, RoundTripsEveryByteValue)
{
    for (int v = 0; v < 256; ++v) {
        // As v runs from 0 to 255, the first three bytes and the last each take every value in a
        // different order. For v = 1 the text is 01-FE-5B-00-FF-01.
        const BYTE mac[6] = {BYTE(v), BYTE(255 - v), BYTE(v ^ 0x5A), 0, 0xFF, BYTE(v)};
        char text[18];
        // Eight bytes although only six are compared, because StrToMac fills all eight.
        BYTE back[8];
        ASSERT_NE(netaddr::MacToStr(mac, 6, text, sizeof text), nullptr);
        ASSERT_EQ(netaddr::StrToMac(text, back), 1) << text;
        EXPECT_EQ(0, std::memcmp(back, mac, 6)) << text;
    }
}

}  // namespace
