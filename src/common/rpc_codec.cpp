/*
 * Encodes and decodes RPC messages as little-endian integers, raw bytes and strings with a 16-bit
 * length prefix. The writer appends to a buffer up to a fixed limit, and the reader walks over the
 * caller's bytes without copying them first, so those must outlive it. Both keep a flag that stays
 * false after the first failure: later writes then add nothing and later reads give zeros or empty
 * text. A caller can thus run a whole sequence and test the flag once at the end. Fields have to
 * be read in the order they were written, as the bytes carry no types.
 */
#include "common/rpc_codec.h"

#include <cstring>

namespace {

// The largest length a u16 prefix can carry.
constexpr size_t kMaxPrefixed = 0xFFFF;

// Counts 16-bit units, not characters, and needs a zero unit at the end to stop.
size_t Utf16Length(const WCHAR* text)
{
    size_t n = 0;
    while (text[n] != 0) n++;
    return n;
}

}  // namespace

uint32_t RpcLoadU32(const uint8_t* bytes)
{
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
    // not fit a signed int. Working by bytes also frees the caller from alignment and host byte
    // order: 78 56 34 12 gives 0x12345678.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void RpcStoreU32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- RpcWriter ----

RpcWriter::RpcWriter(size_t limit) : mLimit(limit) {}

bool RpcWriter::Reserve(size_t length)
{
    if (!mOk) return false;
    // Testing length against the limit first keeps the subtraction from wrapping. With a limit of
    // 10 and 8 bytes held, 2 more fit (8 > 8 is false) and 3 do not (8 > 7).
    if (length > mLimit || mBytes.size() > mLimit - length) {
        mOk = false;
        return false;
    }
    return true;
}

void RpcWriter::U8(uint8_t value)
{
    if (Reserve(1)) mBytes.push_back(value);
}

void RpcWriter::U16(uint16_t value)
{
    // Room for the whole value is claimed at once, so an integer is never left half written.
    if (!Reserve(2)) return;
    mBytes.push_back(static_cast<uint8_t>(value));
    mBytes.push_back(static_cast<uint8_t>(value >> 8));
}

void RpcWriter::U32(uint32_t value)
{
    if (!Reserve(4)) return;
    for (int i = 0; i < 4; i++) mBytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void RpcWriter::U64(uint64_t value)
{
    if (!Reserve(8)) return;
    for (int i = 0; i < 8; i++) mBytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void RpcWriter::Raw(const void* data, size_t length)
{
    // The early return for zero length lets data be null when there is nothing to append.
    if (!Reserve(length) || length == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    mBytes.insert(mBytes.end(), bytes, bytes + length);
}

void RpcWriter::Zeros(size_t length)
{
    if (Reserve(length)) mBytes.resize(mBytes.size() + length, 0);
}

void RpcWriter::String(const char* text)
{
    // Null is a bare prefix of 0, while an empty text is a prefix of 1 and its zero byte, so the
    // two differ in the message.
    if (text == nullptr) {
        U16(0);
        return;
    }
    String(text, std::strlen(text));
}

void RpcWriter::String(const char* text, size_t length)
{
    // The prefix must say length + 1; a longer text cannot be encoded.
    if (length >= kMaxPrefixed) {
        mOk = false;
        return;
    }
    // The prefix counts the closing zero: "abc" becomes 04 00 61 62 63 00.
    U16(static_cast<uint16_t>(length + 1));
    Raw(text, length);
    U8(0);
}

void RpcWriter::WideRequestString(const WCHAR* text)
{
    if (text == nullptr) {
        U16(0);
        return;
    }
    size_t units = Utf16Length(text);
    // At most 32767 units, whose prefix is exactly 65535.
    if (units > (kMaxPrefixed - 1) / 2) {
        mOk = false;
        return;
    }
    // The text ends in a single zero byte, not a zero unit, so the prefix is odd: 5 for "ab".
    U16(static_cast<uint16_t>(2 * units + 1));
    for (size_t i = 0; i < units; i++) U16(static_cast<uint16_t>(text[i]));
    U8(0);
}

void RpcWriter::WideReplyString(const WCHAR* text)
{
    // Unlike in a request, null is written just as an empty text: prefix 2 and one zero unit.
    size_t units = text == nullptr ? 0 : Utf16Length(text);
    if (units > (kMaxPrefixed - 2) / 2) {
        mOk = false;
        return;
    }
    // A whole zero unit closes the text here, giving 6 for "ab". The limit is therefore 32766
    // units; one more would wrap the prefix to 0.
    U16(static_cast<uint16_t>(2 * units + 2));
    for (size_t i = 0; i < units; i++) U16(static_cast<uint16_t>(text[i]));
    U16(0);
}

void RpcWriter::PatchU32(size_t offset, uint32_t value)
{
    // Only overwrites bytes already written and does not extend the buffer, so the four bytes must
    // be there before the patch.
    if (!mOk || offset > mBytes.size() || mBytes.size() - offset < 4) {
        mOk = false;
        return;
    }
    RpcStoreU32(mBytes.data() + offset, value);
}

// ---- RpcReader ----

RpcReader::RpcReader(const void* data, size_t length)
    : mData(static_cast<const uint8_t*>(data)), mLength(data == nullptr ? 0 : length)
{
}

const uint8_t* RpcReader::Take(size_t length)
{
    // mOffset never passes mLength, so the subtraction cannot wrap. A failed take leaves the
    // offset where it was.
    if (!mOk || length > mLength - mOffset) {
        mOk = false;
        return nullptr;
    }
    const uint8_t* at = mData + mOffset;
    mOffset += length;
    return at;
}

uint8_t RpcReader::U8()
{
    const uint8_t* at = Take(1);
    return at ? at[0] : 0;
}

uint16_t RpcReader::U16()
{
    const uint8_t* at = Take(2);
    return at ? static_cast<uint16_t>(at[0] | at[1] << 8) : 0;
}

uint32_t RpcReader::U32()
{
    const uint8_t* at = Take(4);
    return at ? RpcLoadU32(at) : 0;
}

uint64_t RpcReader::U64()
{
    const uint8_t* at = Take(8);
    if (!at) return 0;
    return static_cast<uint64_t>(RpcLoadU32(at)) | static_cast<uint64_t>(RpcLoadU32(at + 4)) << 32;
}

bool RpcReader::Raw(void* out, size_t length)
{
    const uint8_t* at = Take(length);
    if (!at) {
        // Clears the output on failure, so a caller that tests the flag later does not work on
        // uninitialised bytes.
        if (length) std::memset(out, 0, length);
        return false;
    }
    if (length) std::memcpy(out, at, length);
    return true;
}

std::string RpcReader::String(size_t cap)
{
    size_t length = U16();
    // Takes the full prefixed length whatever the cap, so the next field is read from its right
    // place.
    const uint8_t* at = Take(length);
    if (!at) return {};
    size_t copied = length < cap ? length : cap;
    const void* zero = std::memchr(at, 0, copied);
    if (zero) copied = static_cast<size_t>(static_cast<const uint8_t*>(zero) - at);
    const void* firstZero = std::memchr(at, 0, length);
    size_t end = firstZero ? static_cast<size_t>(static_cast<const uint8_t*>(firstZero) - at) : length;
    for (size_t i = end; i < length; i++)
        if (at[i] != 0) mTextHoldsZero = true;
    // The cut is judged by the text before its first zero: "abcde" with a cap of 3 returns "abc"
    // and sets the flag, while zero padding beyond the cap does not.
    if (end > cap) mTextCut = true;
    return std::string(reinterpret_cast<const char*>(at), copied);
}

std::u16string RpcReader::WideString(size_t capUnits)
{
    size_t length = U16();
    const uint8_t* at = Take(length);
    if (!at) return {};
    // Rounding down accepts both wide layouts: a length of 5 holds two units and a lone zero byte,
    // a length of 6 two units and a zero unit.
    size_t units = length / 2;
    // The closing zero unit needs no room in the cap: "ab" in the reply layout with a cap of 2
    // comes back whole and is not marked as cut.
    if (units > capUnits) units = capUnits;
    std::u16string text;
    size_t i = 0;
    for (; i < units; i++) {
        char16_t unit = static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    // Text units beyond the cap, before any zero unit, were left out.
    if (i == units && units < length / 2 && (at[2 * units] | at[2 * units + 1]) != 0) mTextCut = true;
    // Past a zero unit, only zeros may follow (an odd last byte included).
    if (i < units)
        for (size_t b = 2 * i; b < length; b++)
            if (at[b] != 0) mTextHoldsZero = true;
    return text;
}
