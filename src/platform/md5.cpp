// MD5 after RFC 1321.
#include "platform/md5.h"

#include <cstring>

namespace {

// Computes MD5 digests over input that arrives in pieces. MD5Init sets the starting state,
// MD5Update passes full 64-byte blocks, from the context's buffer or straight from the input, to
// MD5Transform, and MD5Final pads through MD5Update before it writes the digest. Since MD5Final
// clears the context, the next digest must begin with MD5Init again.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; kShift holds 4
// to 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The compression function of one 64-byte block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
        // The four words trade places after each step. 64 is a multiple of 4, so each is back in
        // its own place for the additions to state.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5Init(MD5_CONTEXT* context)
{
    std::memset(context, 0, sizeof *context);
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CONTEXT* context, const void* data, uint32_t length)
{
    const uint8_t* input = static_cast<const uint8_t*>(data);
    uint32_t used = (context->count[0] >> 3) & 0x3F;
    uint32_t lowBits = length << 3;
    context->count[0] += lowBits;
    if (context->count[0] < lowBits) ++context->count[1];
    // The shift by 3 drops the top three bits of length, which belong in the high word: 0x20000000
    // bytes give lowBits 0 and add 1 here.
    context->count[1] += length >> 29;

    uint32_t room = 64 - used;
    uint32_t i = 0;
    // With 36 bytes held and 100 arriving, 28 complete the buffer, 64 are compressed in place and
    // 8 stay for the next call.
    if (length >= room) {
        std::memcpy(context->buffer + used, input, room);
        MD5Transform(context->state, context->buffer);
        for (i = room; length - i >= 64; i += 64) MD5Transform(context->state, input + i);
        used = 0;
    }
    if (length > i) std::memcpy(context->buffer + used, input + i, length - i);
}

void MD5Final(uint8_t digest[16], MD5_CONTEXT* context)
{
    // The length is saved first, since padding through MD5Update advances count.
    uint8_t bits[8];
    StoreLe32(bits, context->count[0]);
    StoreLe32(bits + 4, context->count[1]);
    static const uint8_t kPadding[64] = {0x80};
    uint32_t used = (context->count[0] >> 3) & 0x3F;
    // Padding stops 8 bytes short of a block to leave room for the length: 3 bytes held take 53,
    // while 60 held take 60 and spill into a second block.
    uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    MD5Update(context, kPadding, padLength);
    MD5Update(context, bits, 8);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
    // The context held secret-derived input; leave nothing of it behind.
    volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(context);
    for (size_t i = 0; i < sizeof *context; ++i) wipe[i] = 0;
}
