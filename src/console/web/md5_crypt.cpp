/*
 * Computes an MD5-crypt hash: a digest of password, salt and password feeds a second digest, a
 * thousand rounds hash that again, and the 16 bytes are written in crypt's own order. The order of
 * the Add calls is part of the format; changing it makes existing hashes stop matching.
 */
#include "console/web/md5_crypt.h"

#include "platform/md5.h"

#include <cstdint>

namespace {

const char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class Digest {
public:
    Digest() { MD5Init(&context_); }
    Digest& Add(const void* data, size_t length)
    {
        MD5Update(&context_, data, static_cast<uint32_t>(length));
        return *this;
    }
    Digest& Add(const std::string& text) { return Add(text.data(), text.size()); }
    void Finish(uint8_t out[16]) { MD5Final(out, &context_); }

private:
    MD5_CONTEXT context_;
};

// Lowest six bits first, unlike ordinary base64: value 1 with count 2 gives "/.".
void AppendBase64(std::string& out, unsigned value, int count)
{
    while (count-- > 0) {
        out += kCryptAlphabet[value & 0x3f];
        value >>= 6;
    }
}

}  // namespace

std::string Md5Crypt(const std::string& password, const std::string& magic, const std::string& salt)
{
    uint8_t alternate[16];
    Digest().Add(password).Add(salt).Add(password).Finish(alternate);

    Digest first;
    first.Add(password).Add(magic).Add(salt);
    // Repeats the alternate digest up to the password's length: 20 characters take 16 bytes, then
    // 4.
    for (size_t left = password.size(); left > 0; left -= left > 16 ? 16 : left)
        first.Add(alternate, left > 16 ? 16 : left);
    // The scheme's odd step: for each bit of the length, a zero byte or the
    // password's first byte.
    const char zero = 0;
    // Lowest bit first: length 6, binary 110, adds the first byte, a zero, a zero. An empty
    // password adds nothing.
    for (size_t bits = password.size(); bits != 0; bits >>= 1)
        first.Add((bits & 1) ? &zero : password.data(), 1);
    uint8_t final[16];
    first.Finish(final);

    // Round 0 hashes final and password only; round 1 hashes password, salt, password, final.
    for (int round = 0; round < 1000; ++round) {
        Digest next;
        if (round & 1)
            next.Add(password);
        else
            next.Add(final, 16);
        if (round % 3)
            next.Add(salt);
        if (round % 7)
            next.Add(password);
        if (round & 1)
            next.Add(final, 16);
        else
            next.Add(password);
        next.Finish(final);
    }

    std::string out = magic + salt + "$";
    // Five groups of three bytes give 20 characters, and byte 11 alone gives the last two.
    AppendBase64(out, (final[0] << 16) | (final[6] << 8) | final[12], 4);
    AppendBase64(out, (final[1] << 16) | (final[7] << 8) | final[13], 4);
    AppendBase64(out, (final[2] << 16) | (final[8] << 8) | final[14], 4);
    AppendBase64(out, (final[3] << 16) | (final[9] << 8) | final[15], 4);
    AppendBase64(out, (final[4] << 16) | (final[10] << 8) | final[5], 4);
    AppendBase64(out, final[11], 2);
    return out;
}
