// The page cipher: every file the store's SQLite engine keeps is AES-256 over
// 16-byte blocks at 16-byte-aligned offsets (ECB), with no header, so a block
// of the file is exactly E(key, plaintext block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

constexpr size_t kCipherBlock = 16;
constexpr size_t kCipherKeyBytes = 32;

// The environment setting that replaces the default key: 64 hex digits.
constexpr const char* kCipherKeyEnv = "QUARVELL_DB_KEY";

// The key is a setting: the default value unless the environment setting
// or PageCipherSetKey gives another. Set it before the first database opens;
// files written under one key read as noise under another.
void PageCipherSetKey(const unsigned char key[kCipherKeyBytes]);
// false (key unchanged) unless the text is exactly 64 hexadecimal digits.
bool PageCipherSetKeyHex(const char* hex);
void PageCipherGetKey(unsigned char key[kCipherKeyBytes]);
// Back to the default key (tests).
void PageCipherResetKey();
// The key from its text: false unless the text is exactly 64 hexadecimal
// digits. Inline, so that a program checks its setting at start without the
// cipher linked in.
inline bool PageCipherParseKeyHex(const char* hex, unsigned char key[kCipherKeyBytes])
{
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex == nullptr || std::strlen(hex) != 2 * kCipherKeyBytes) return false;
    for (size_t i = 0; i < kCipherKeyBytes; i++) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// "" when the environment setting is unset or a valid key; else one line
// naming the setting and what it must be, on which a program stops at start
// rather than keep its files under the default key unsaid.
inline std::string PageCipherKeySettingProblem()
{
    const char* text = std::getenv(kCipherKeyEnv);
    unsigned char key[kCipherKeyBytes];
    if (text == nullptr || PageCipherParseKeyHex(text, key)) return {};
    return std::string(kCipherKeyEnv) + " is set but is not a key: it must be exactly " +
           std::to_string(2 * kCipherKeyBytes) + " hexadecimal digits (0-9, a-f), the 256-bit key of the store; "
           "correct it, or unset it to use the built-in key";
}

// The whole blocks covering a request: from the aligned start, `lead` bytes
// before the request, `length` bytes in all. Offsets are 64-bit.
struct CipherSpan {
    uint64_t start;
    size_t lead;
    size_t length;
};
CipherSpan CipherSpanOf(uint64_t offset, size_t count);

// Enciphers or deciphers len bytes (a multiple of 16) in place.
void PageCipherEncrypt(unsigned char* data, size_t len);
void PageCipherDecrypt(unsigned char* data, size_t len);

// Storage under the cipher: read answers the bytes it read (fewer at the end
// of the file) or a negative error; write answers the bytes it wrote (fewer
// when the device filled up) or a negative error.
struct CipherStorage {
    virtual ~CipherStorage() = default;
    virtual int64_t ReadRaw(void* buffer, size_t length, uint64_t offset) = 0;
    virtual int64_t WriteRaw(const void* buffer, size_t length, uint64_t offset) = 0;
};

// Reads count plaintext bytes at offset. Answers the bytes of the request
// the file holds (count, fewer at its end, 0 past it) or a negative error.
// Bytes of the buffer beyond the file's end are zero.
int64_t CipherRead(CipherStorage& storage, uint64_t offset, void* buffer, size_t count);
// Writes count plaintext bytes at offset, reading back the partly covered
// blocks first. Answers count, 0 when the storage took only part of the
// span, or a negative error.
int64_t CipherWrite(CipherStorage& storage, uint64_t offset, const void* buffer, size_t count);

// The same over a file descriptor (pread/pwrite); a failed system call
// answers -1 with errno set.
extern "C" {
int32_t encSeekAndRead(int fd, int64_t offset, void* buffer, int32_t count);
int32_t encSeekAndWrite(int fd, int64_t offset, const void* buffer, int32_t count);
}
