// SHA-1 (FIPS 180-1). The service binds these names from the store's library
// for CHAP and for the partners' block-range check.
#pragma once

#include <cstdint>

struct SHA1_CTX {
    uint32_t state[5];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

extern "C" {
void SHA1Init(SHA1_CTX* context);
void SHA1Update(SHA1_CTX* context, const unsigned char* data, uint32_t len);
// Writes the digest and wipes the context; initialise it again before reuse.
void SHA1Final(unsigned char digest[20], SHA1_CTX* context);
void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]);
}
