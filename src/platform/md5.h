// MD5 (RFC 1321): CHAP responses and the digest of a user's CHAP secret.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CONTEXT {
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // bit count, low word then high word
    uint8_t buffer[64];  // input not yet compressed
};
static_assert(sizeof(MD5_CONTEXT) == 88, "MD5_CONTEXT layout");
static_assert(offsetof(MD5_CONTEXT, count) == 16 && offsetof(MD5_CONTEXT, buffer) == 24,
              "MD5_CONTEXT field offsets");

constexpr size_t MD5_DIGEST_LENGTH_BYTES = 16;

void MD5Init(MD5_CONTEXT* context);
void MD5Update(MD5_CONTEXT* context, const void* data, uint32_t length);
// Writes the 16-byte digest, then clears the whole context.
void MD5Final(uint8_t digest[16], MD5_CONTEXT* context);
