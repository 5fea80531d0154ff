// The page cipher through the host's ReadFile and WriteFile, which take their
// 64-bit offset from an OVERLAPPED.
#include "configdb/encfile.h"

#include "configdb/pagecipher.h"
#include "platform/winfile.h"

#include <cstring>
#include <vector>

namespace {

// Reads the whole span and deciphers it; bytes beyond the file's end are
// zero plaintext.
bool read_span(HANDLE hFile, const CipherSpan& span, std::vector<unsigned char>& block, DWORD* done)
{
    OVERLAPPED overlapped = {};
    SetOverlappedOffset(&overlapped, span.start);
    DWORD got = 0;
    if (!ReadFile(hFile, block.data(), (DWORD)span.length, &got, &overlapped)) return false;
    if (done) *done = got;
    // Keeps the subtraction in the memset below from wrapping around.
    if (got > span.length) got = (DWORD)span.length;
    // Only whole cipher blocks can be deciphered, so the count is rounded up; with 16-byte blocks,
    // 20 would become 32. The mask works only while kCipherBlock is a power of two.
    PageCipherDecrypt(block.data(), ((size_t)got + kCipherBlock - 1) & ~(kCipherBlock - 1));
    // Deciphering also turned the padding after the last byte read into noise, so this must come
    // after it.
    std::memset(block.data() + got, 0, span.length - got);
    return true;
}

}  // namespace

extern "C" BOOL EncReadFile(HANDLE hFile, LONGLONG offset, LPVOID buffer, DWORD count, LPDWORD done)
{
    // Must precede the cast, which would turn a negative offset into a huge one.
    if (offset < 0) return FALSE;
    const CipherSpan span = CipherSpanOf((uint64_t)offset, count);
    std::vector<unsigned char> block(span.length, 0);
    if (!read_span(hFile, span, block, done)) return FALSE;
    std::memcpy(buffer, block.data() + span.lead, count);
    return TRUE;
}

extern "C" BOOL EncWriteFile(HANDLE hFile, LONGLONG offset, LPCVOID buffer, DWORD count, LPDWORD done)
{
    if (offset < 0) return FALSE;
    const CipherSpan span = CipherSpanOf((uint64_t)offset, count);
    std::vector<unsigned char> block(span.length, 0);
    // A write that does not fill its span exactly first reads the old plaintext, so the
    // neighbouring bytes in the outer blocks survive. An aligned write skips the read.
    if (span.start != (uint64_t)offset || span.length != count) {
        DWORD ignored = 0;
        if (!read_span(hFile, span, block, &ignored)) return FALSE;
    }
    // The new bytes go over the plaintext before the whole span is enciphered again.
    std::memcpy(block.data() + span.lead, buffer, count);
    PageCipherEncrypt(block.data(), span.length);

    OVERLAPPED overlapped = {};
    SetOverlappedOffset(&overlapped, span.start);
    DWORD put = 0;
    BOOL ok = WriteFile(hFile, block.data(), (DWORD)span.length, &put, &overlapped);
    if (done) *done = put;
    return ok ? TRUE : FALSE;
}
