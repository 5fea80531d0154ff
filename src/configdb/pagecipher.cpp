// Block arithmetic and key of the page cipher, and the read-modify-write of
// requests that cover blocks only in part.
#include "configdb/pagecipher.h"

#include "configdb/aes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

const unsigned char kDefaultKey[kCipherKeyBytes] = {
    0x5e, 0x17, 0xa0, 0xc3, 0x9b, 0x2d, 0x48, 0xf6, 0xe1, 0x07, 0x3c, 0xa9, 0x5d, 0xb8, 0x26, 0x4f,
    0x0c, 0x9e, 0x3a, 0x71, 0xb5, 0xd2, 0x84, 0x6f, 0xa0, 0x3e, 0x9c, 0x17, 0x85, 0xb2, 0x6d, 0x4e,
};

struct KeyState {
    // Guards the fields below; taken under the store lock (a page's read or
    // write), nothing under it.
    std::mutex lock;
    bool ready = false;
    unsigned char key[kCipherKeyBytes];
    aes_context schedule;
};

// Never destroyed: the store's connection may still write through the
// cipher while it closes at process exit.
KeyState& key_state()
{
    static KeyState* state = new KeyState;
    return *state;
}

void install_key_locked(KeyState& s, const unsigned char key[kCipherKeyBytes])
{
    std::memcpy(s.key, key, kCipherKeyBytes);
    aes_set_key(&s.schedule, s.key, 256);
    s.ready = true;
}

// The key in force: the environment setting when it is valid, else the default.
void ensure_key_locked(KeyState& s)
{
    if (s.ready) return;
    unsigned char key[kCipherKeyBytes];
    if (!PageCipherParseKeyHex(std::getenv(kCipherKeyEnv), key)) std::memcpy(key, kDefaultKey, sizeof key);
    install_key_locked(s, key);
}

// A copy of the key schedule, so no lock is held while ciphering.
aes_context current_schedule()
{
    KeyState& s = key_state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_key_locked(s);
    return s.schedule;
}

struct FdStorage : CipherStorage {
    explicit FdStorage(int fd) : fd(fd) {}
    int64_t ReadRaw(void* buffer, size_t length, uint64_t offset) override
    {
        return pread(fd, buffer, length, (off_t)offset);
    }
    int64_t WriteRaw(const void* buffer, size_t length, uint64_t offset) override
    {
        return pwrite(fd, buffer, length, (off_t)offset);
    }
    int fd;
};

}  // namespace

void PageCipherSetKey(const unsigned char key[kCipherKeyBytes])
{
    KeyState& s = key_state();
    std::lock_guard<std::mutex> guard(s.lock);
    install_key_locked(s, key);
}

bool PageCipherSetKeyHex(const char* hex)
{
    unsigned char key[kCipherKeyBytes];
    if (!PageCipherParseKeyHex(hex, key)) return false;
    PageCipherSetKey(key);
    return true;
}

void PageCipherGetKey(unsigned char key[kCipherKeyBytes])
{
    KeyState& s = key_state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_key_locked(s);
    std::memcpy(key, s.key, kCipherKeyBytes);
}

void PageCipherResetKey()
{
    PageCipherSetKey(kDefaultKey);
}

CipherSpan CipherSpanOf(uint64_t offset, size_t count)
{
    CipherSpan span;
    span.start = offset & ~(uint64_t)(kCipherBlock - 1);
    span.lead = (size_t)(offset - span.start);
    span.length = (span.lead + count + kCipherBlock - 1) & ~(kCipherBlock - 1);
    return span;
}

void PageCipherEncrypt(unsigned char* data, size_t len)
{
    aes_context ctx = current_schedule();
    for (size_t i = 0; i + kCipherBlock <= len; i += kCipherBlock) aes_encrypt(&ctx, data + i, data + i);
}

void PageCipherDecrypt(unsigned char* data, size_t len)
{
    aes_context ctx = current_schedule();
    for (size_t i = 0; i + kCipherBlock <= len; i += kCipherBlock) aes_decrypt(&ctx, data + i, data + i);
}

int64_t CipherRead(CipherStorage& storage, uint64_t offset, void* buffer, size_t count)
{
    const CipherSpan span = CipherSpanOf(offset, count);
    std::vector<unsigned char> block(span.length, 0);
    int64_t got = storage.ReadRaw(block.data(), span.length, span.start);
    if (got <= 0) {
        std::memset(buffer, 0, count);
        return got;
    }
    const size_t read = (size_t)got;
    // Only bytes the file really holds are deciphered; what lies beyond its
    // end reads as zero plaintext, not as the decipherment of zeros.
    PageCipherDecrypt(block.data(), (read + kCipherBlock - 1) & ~(kCipherBlock - 1));
    std::memset(block.data() + read, 0, span.length - read);

    size_t present = read > span.lead ? read - span.lead : 0;
    if (present > count) present = count;
    std::memcpy(buffer, block.data() + span.lead, count);
    return (int64_t)present;
}

int64_t CipherWrite(CipherStorage& storage, uint64_t offset, const void* buffer, size_t count)
{
    const CipherSpan span = CipherSpanOf(offset, count);
    std::vector<unsigned char> block(span.length, 0);
    if (span.start != offset || span.length != count) {
        // The request covers its first or last block only in part: keep the
        // rest of those blocks' plaintext.
        int64_t got = storage.ReadRaw(block.data(), span.length, span.start);
        if (got < 0) return got;
        const size_t read = (size_t)got;
        PageCipherDecrypt(block.data(), (read + kCipherBlock - 1) & ~(kCipherBlock - 1));
        std::memset(block.data() + read, 0, span.length - read);
    }
    std::memcpy(block.data() + span.lead, buffer, count);
    PageCipherEncrypt(block.data(), span.length);
    int64_t put = storage.WriteRaw(block.data(), span.length, span.start);
    if (put < 0) return put;
    return (size_t)put < span.length ? 0 : (int64_t)count;
}

extern "C" int32_t encSeekAndRead(int fd, int64_t offset, void* buffer, int32_t count)
{
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    FdStorage storage(fd);
    return (int32_t)CipherRead(storage, (uint64_t)offset, buffer, (size_t)count);
}

extern "C" int32_t encSeekAndWrite(int fd, int64_t offset, const void* buffer, int32_t count)
{
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    FdStorage storage(fd);
    return (int32_t)CipherWrite(storage, (uint64_t)offset, buffer, (size_t)count);
}
