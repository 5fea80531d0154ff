// SHA-1 compression and the streaming buffer around it.
#include "configdb/sha1.h"

#include <cstring>

namespace {

// Computes SHA-1 over a message that arrives in pieces. SHA1Init() sets the start state,
// SHA1Update() gathers bytes into 64-byte blocks and passes full ones to SHA1Transform(), and
// SHA1Final() pads, writes the digest and clears the context. The bit count in the context also
// tells how full the buffer is, so the two must change together.
uint32_t rol(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

// Reads the block as big-endian words whatever the host's byte order, and adds the result to
// state, so blocks must come in message order.
extern "C" void SHA1Transform(uint32_t state[5], const unsigned char buffer[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = ((uint32_t)buffer[4 * i] << 24) | ((uint32_t)buffer[4 * i + 1] << 16) |
               ((uint32_t)buffer[4 * i + 2] << 8) | buffer[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

extern "C" void SHA1Init(SHA1_CTX* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count[0] = context->count[1] = 0;
}

extern "C" void SHA1Update(SHA1_CTX* context, const unsigned char* data, uint32_t len)
{
    uint32_t used = (context->count[0] >> 3) & 63;
    uint32_t low = context->count[0] + (len << 3);
    // A sum smaller than before means the low word wrapped. The bits that len << 3 loses are added
    // below: for len 0x20000000 the shift gives 0 and len >> 29 gives 1.
    if (low < context->count[0]) context->count[1]++;
    context->count[0] = low;
    context->count[1] += len >> 29;

    uint64_t i = 0;  // 64-bit so that counts near 4 GiB cannot wrap
    if ((uint64_t)used + len > 63) {
        // Fills up the partial block first. With 60 bytes waiting and 10 arriving, 4 complete the
        // block and the other 6 start the next one.
        i = 64 - used;
        std::memcpy(context->buffer + used, data, (size_t)i);
        SHA1Transform(context->state, context->buffer);
        for (; i + 63 < len; i += 64) SHA1Transform(context->state, data + i);
        used = 0;
    }
    if (len > i) std::memcpy(context->buffer + used, data + i, (size_t)(len - i));
}

extern "C" void SHA1Final(unsigned char digest[20], SHA1_CTX* context)
{
    unsigned char length[8];
    // The length is saved before padding, because the padding calls to SHA1Update() raise the
    // count too. Padding stops at 448 bits, or 56 bytes, into a block, leaving 8 bytes for it.
    for (int i = 0; i < 8; i++)
        length[i] = (unsigned char)(context->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));

    static const unsigned char kPad80 = 0x80, kZero = 0;
    SHA1Update(context, &kPad80, 1);
    while ((context->count[0] & 504) != 448) SHA1Update(context, &kZero, 1);
    SHA1Update(context, length, 8);
    for (int i = 0; i < 20; i++)
        digest[i] = (unsigned char)(context->state[i >> 2] >> ((3 - (i & 3)) * 8));

    // Wipe, then compress the cleared buffer once more so nothing of the
    // message stays behind in the context.
    std::memset(context->buffer, 0, sizeof context->buffer);
    std::memset(context->state, 0, sizeof context->state);
    std::memset(context->count, 0, sizeof context->count);
    SHA1Transform(context->state, context->buffer);
}
