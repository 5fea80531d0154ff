// UTF-16 string helpers: unit-wise copies, compares and the byte<->unit
// conversions that names travel through.
#include "platform/wstring16.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Appears in none of the test strings, so a unit that still holds it was not written.
constexpr WCHAR kSentinel = 0x7777;

// The buffer holds no terminator, so it can be read as a string only after the function under test
// has written one.
std::vector<WCHAR> Filled(size_t n)
{
    return std::vector<WCHAR>(n, kSentinel);
}

TEST(WString16Length, CountsUnitsBeforeTerminator)
{
    // 0x0100 has a zero low byte and 0xFFFF is all ones; neither may end the count, only a whole
    // zero unit.
    struct Case { const WCHAR* s; size_t len; } cases[] = {
        {u"", 0}, {u"a", 1}, {u"abc", 3}, {u"\xFFFF\x0100z", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16len(c.s), c.len);
        EXPECT_EQ(char16len(c.s), c.len);
    }
}

using NCopy = WCHAR* (*)(WCHAR*, const WCHAR*, size_t);

TEST(WString16Copy, BoundedCopyPadsWithZerosButAddsNoTerminator)
{
    // The explicit length in the first case keeps the padding zeros, which a plain literal
    // conversion would drop at the first one.
    struct Case { const WCHAR* src; size_t count; std::u16string expect; } cases[] = {
        {u"ab", 5, std::u16string(u"ab\0\0\0", 5)},
        {u"ab", 2, u"ab"},    // source as long as count: no terminator
        {u"abcd", 2, u"ab"},  // longer source: cut, no terminator
        {u"ab", 0, u""},
    };
    for (NCopy copy : {utf16ncpy, char16ncpy}) {
        for (const auto& c : cases) {
            auto buf = Filled(8);
            EXPECT_EQ(copy(buf.data(), c.src, c.count), buf.data());
            EXPECT_EQ(std::u16string(buf.data(), c.count), c.expect);
            EXPECT_EQ(buf[c.count], kSentinel) << "wrote past count " << c.count;
        }
    }
}

TEST(WString16Copy, CopyAndCatKeepTerminators)
{
    auto buf = Filled(16);
    EXPECT_EQ(char16cpy(buf.data(), u"ab"), buf.data());
    EXPECT_EQ(std::u16string(buf.data()), u"ab");
    utf16cat(buf.data(), u"cd");
    EXPECT_EQ(std::u16string(buf.data()), u"abcd");
    // The bytes are appended one unit each and sign-extended, not decoded as UTF-8: 0xC3 becomes
    // 0xFFC3.
    utf16cat2(buf.data(), "e\xC3\xA9");
    EXPECT_EQ(std::u16string(buf.data()), u"abcde\xFFC3\xFFA9");
    // Seven units and a terminator fill indices 0 to 7, so index 8 must be untouched.
    EXPECT_EQ(buf[8], kSentinel);
}

TEST(WString16Compare, BoundedCompareStopsAtDifferenceOrTerminator)
{
    struct Case { const WCHAR* a; const WCHAR* b; size_t max; int sign; } cases[] = {
        {u"abc", u"abd", 2, 0},
        {u"abc", u"abd", 3, -1},
        {u"abd", u"abc", 3, 1},
        {u"ab", u"abc", 5, -1},
        {u"abc", u"abc", 10, 0},
        {u"x", u"y", 0, 0},
        {u"\xFFFF", u"a", 1, 1},  // units compare unsigned
    };
    for (const auto& c : cases) {
        int r = char16ncmp(c.a, c.b, c.max);
        // The table fixes only the sign; the check after the loop fixes the value as the
        // difference of the first unequal units, 99 - 100 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << "max " << c.max;
    }
    EXPECT_EQ(char16ncmp(u"abc", u"abd", 3), (int)'c' - (int)'d');
}

TEST(WString16Compare, CaseInsensitiveLowersOnlyAsciiLetters)
{
    // The result is the difference of the lowered units: "Ab" against "aC" gives 'b' - 'c', and
    // "abc" against "ab" gives 'c' minus the terminator, 99. '[' and '{' lie 0x20 apart like a
    // letter's two cases, so lowering has to stop at 'Z'.
    struct Case { const WCHAR* a; const WCHAR* b; int expect; } cases[] = {
        {u"ABC", u"abc", 0},
        {u"Ab", u"aC", 'b' - 'c'},
        {u"abc", u"ab", 'c'},
        {u"", u"", 0},
        {u"\x00C4", u"\x00E4", 0xC4 - 0xE4},      // Latin-1 letters stay as they are
        {u"\x0141", u"\x0161", 0x141 - 0x161},    // units above 0xFF too
        {u"[", u"{", '[' - '{'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8icmp(c.a, c.b), c.expect);
}

TEST(WString16Compare, WideCharFormTakesLow16Bits)
{
    // 0x10041 cut to 16 bits is 0x41, 'A', which then lowers to match 'a'.
    const wchar_t upperA[] = {(wchar_t)0x10041, L'B', 0};
    EXPECT_EQ(utf8icmp2(u"ab", upperA), 0);
    EXPECT_EQ(utf8icmp2(u"ABC", L"abc"), 0);
    EXPECT_EQ(utf8icmp2(u"abc", L"abd"), 'c' - 'd');
}

TEST(WString16Convert, WidenStopsAtLimitOrTerminatorWithoutTerminating)
{
    struct Case { const char* src; int size; std::u16string expect; } cases[] = {
        {"abc", 10, u"abc"},
        {"abc", 2, u"ab"},
        {"abc", 0, u""},
        {"abc", -1, u""},
        {"\xC3\xA9\x7F", 10, u"\xFFC3\xFFA9\x007F"},  // bytes sign-extend
    };
    for (auto widen : {strtoutf16, strtochar16}) {
        for (const auto& c : cases) {
            auto buf = Filled(12);
            int n = widen(buf.data(), c.src, c.size);
            EXPECT_EQ(n, (int)c.expect.size());
            EXPECT_EQ(std::u16string(buf.data(), n), c.expect);
            // No terminator is written, so callers must rely on the returned count; zero and
            // negative sizes write nothing and return 0.
            EXPECT_EQ(buf[n], kSentinel);
        }
    }
}

TEST(WString16Convert, NarrowKeepsLowByteWithoutTerminating)
{
    // Taking the low byte undoes the sign extension, 0xFFC3 back to 0xC3, but loses the high byte
    // of other units: 0x0141 becomes 0x41.
    struct Case { const WCHAR* src; int size; std::string expect; } cases[] = {
        {u"abc", 10, "abc"},
        {u"abc", 1, "a"},
        {u"abc", 0, ""},
        {u"abc", -5, ""},
        {u"\xFFC3\xFFA9\x0141", 10, "\xC3\xA9\x41"},
    };
    for (const auto& c : cases) {
        std::string buf(12, '#');
        int n = char16tostr(buf.data(), c.src, c.size);
        EXPECT_EQ(n, (int)c.expect.size());
        EXPECT_EQ(buf.substr(0, n), c.expect);
        EXPECT_EQ(buf[n], '#');
    }
}

TEST(WString16Convert, EveryNonZeroByteSurvivesWidenThenNarrow)
{
    std::string all;
    for (int b = 1; b < 256; ++b)
        all.push_back((char)b);
    // The extra zero unit supplies the terminator that widening does not write. Narrowing is given
    // all 256 units and must stop there, after 255.
    std::vector<WCHAR> wide(all.size() + 1, 0);
    ASSERT_EQ(strtoutf16(wide.data(), all.c_str(), (int)all.size()), (int)all.size());
    std::string back(all.size(), '\0');
    ASSERT_EQ(char16tostr(back.data(), wide.data(), (int)wide.size()), (int)all.size());
    EXPECT_EQ(back, all);
}

}  // namespace

// UTF-8 and UTF-16 text both ways: characters of each width, text that is
// not UTF-8 byte by byte, and cuts that never split a character.
TEST(WString16Utf8, ConvertsWholeCharactersBothWays)
{
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"ascii with controls", "a\r\n\x03z", u"a\r\n\u0003z"},
        {"two-byte", "\xc3\xa9", u"\u00e9"},
        {"three-byte", "\xe2\x82\xac", u"\u20ac"},
        {"four-byte", "\xf0\x9f\x93\xb8", u"\U0001F4F8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR units[16] = {};
        // The limit of 64 exceeds every source, so conversion ends at the terminator. The
        // four-byte case yields two units, a surrogate pair.
        ASSERT_EQ(c.utf16.size(), Utf8ToUtf16(c.utf8.c_str(), 64, units, 16));
        EXPECT_EQ(c.utf16, std::u16string(units, c.utf16.size()));
        char back[32];
        // back starts uninitialised, so comparing it as a string below also requires the call to
        // terminate its output.
        EXPECT_EQ(c.utf8.size(), Utf16ToUtf8(units, 16, back, sizeof back));
        EXPECT_EQ(c.utf8, back);
    }
    WCHAR units[4] = {};
    // 0xE9 would open a three-byte sequence, but 't' cannot continue it, so the byte stands alone
    // as U+00E9. The limit of two units then cuts off the last byte.
    EXPECT_EQ(2u, Utf8ToUtf16("\xe9t\xe9", 64, units, 2)) << "not UTF-8: byte by byte";
    EXPECT_EQ(u'\u00e9', units[0]);
    // 'a' takes one of the two units and the pair needs two more, so only 'a' is converted.
    EXPECT_EQ(1u, Utf8ToUtf16("a\xf0\x9f\x93\xb8", 64, units, 2)) << "a surrogate pair is not split";
    char out[4];
    const std::u16string euros = u"\u20ac\u20ac";
    // Each euro sign takes three bytes, so four bytes hold one and its terminator.
    EXPECT_EQ(3u, Utf16ToUtf8(euros.data(), euros.size(), out, sizeof out)) << "the second euro sign does not fit";
    EXPECT_EQ(std::string("\xe2\x82\xac"), out);
}
