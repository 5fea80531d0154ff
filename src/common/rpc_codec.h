// The RemoteCall byte encodings, shared by the service and the console:
// little-endian integers without alignment, u16-prefixed strings and wide
// strings, and raw fixed-size records.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Builds a request or a reply. Once something does not fit (a string
// longer than its u16 length can say, or more than the limit in total),
// the writer stays failed and ok() answers false; nothing is sent then.
class RpcWriter {
public:
    explicit RpcWriter(size_t limit = SIZE_MAX);

    void U8(uint8_t value);
    void U16(uint16_t value);
    void U32(uint32_t value);
    void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
    void U64(uint64_t value);
    void I64(int64_t value) { U64(static_cast<uint64_t>(value)); }
    void Raw(const void* data, size_t length);
    void Zeros(size_t length);

    // u16 L = length + 1, the text and its terminator. A request's absent
    // text (null) is L = 0 with no bytes; a reply passes "" instead.
    void String(const char* text);
    // The same for a text of known length (no zero inside).
    void String(const char* text, size_t length);
    // Request form: u16 B = 2 x length + 1, the code units and one zero byte.
    void WideRequestString(const WCHAR* text);
    // Reply form: u16 n = 2 x length + 2, the code units and a zero unit.
    void WideReplyString(const WCHAR* text);

    // Overwrites a u32 written earlier (a header's length).
    void PatchU32(size_t offset, uint32_t value);

    bool ok() const { return mOk; }
    size_t size() const { return mBytes.size(); }
    const uint8_t* data() const { return mBytes.data(); }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    bool Reserve(size_t length);

    std::vector<uint8_t> mBytes;
    size_t mLimit;
    bool mOk = true;
};

// Reads the parameters of a request or the data of a reply from bytes that
// are all at hand. Reading past the end fails the reader (the value read is
// zero or empty) and every later read fails too, so a caller checks ok()
// once after taking its fields and before acting on them.
class RpcReader {
public:
    RpcReader(const void* data, size_t length);

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    uint64_t U64();
    int64_t I64() { return static_cast<int64_t>(U64()); }
    // Copies length bytes; a short read fails and clears the destination.
    bool Raw(void* out, size_t length);

    // u16 L, then L bytes: the text is the first min(L, cap) bytes up to a
    // zero; the next field starts L + 2 bytes after the string's start.
    std::string String(size_t cap);
    // u16 B, then B bytes: floor(B / 2) code units, at most capUnits, up to
    // a zero unit; the next field starts B + 2 bytes after the start.
    std::u16string WideString(size_t capUnits);

    bool ok() const { return mOk; }
    // A string field held more text after a zero byte (or zero unit) inside
    // the length it declared: the text read stops at the zero, so a command
    // refuses the request rather than act on part of what was sent. Zeros
    // that pad a field after its text are no such thing.
    // A string field held more text than its cap counts the same: the text
    // read is not the one sent, and TextCut() tells it apart.
    bool TextHoldsZero() const { return mTextHoldsZero || mTextCut; }
    bool TextCut() const { return mTextCut; }
    size_t offset() const { return mOffset; }
    size_t remaining() const { return mOk ? mLength - mOffset : 0; }

private:
    const uint8_t* Take(size_t length);

    const uint8_t* mData;
    size_t mLength;
    size_t mOffset = 0;
    bool mOk = true;
    bool mTextHoldsZero = false;
    bool mTextCut = false;
};

// Little-endian helpers for fixed fields already in a buffer.
uint32_t RpcLoadU32(const uint8_t* bytes);
void RpcStoreU32(uint8_t* bytes, uint32_t value);
