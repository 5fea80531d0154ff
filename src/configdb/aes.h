// AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys, one 16-byte
// block at a time. The service binds these names from the store's library,
// so the store and the service share one copy.
#pragma once

#include <cstdint>

struct aes_context {
    uint32_t erk[64];  // encryption round keys
    uint32_t drk[64];  // decryption round keys (equivalent inverse cipher)
    int32_t nr;        // number of rounds: 10, 12 or 14
};

// Builds the process-wide tables; aes_set_key runs it once on its own.
void aes_gen_tables();

extern "C" {
// 0, or 1 when nbits is not 128, 192 or 256 (the context is then untouched).
int aes_set_key(aes_context* ctx, const unsigned char* key, int nbits);
// Input and output may be the same block.
void aes_encrypt(aes_context* ctx, const unsigned char input[16], unsigned char output[16]);
void aes_decrypt(aes_context* ctx, const unsigned char input[16], unsigned char output[16]);
}
