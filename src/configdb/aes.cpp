// AES with its tables computed at run time: S-boxes from inverses in GF(2^8),
// round tables that fold SubBytes, ShiftRows and MixColumns into lookups.
#include "configdb/aes.h"

#include <cstring>
#include <mutex>

namespace {

// Each of ft, rt and kt holds one 256-word table in four byte rotations, so table k serves the
// state byte in row k directly. build_tables fills all of it once; after that the tables are only
// read.
struct AesTables {
    uint8_t fsb[256], rsb[256];
    uint32_t ft[4][256], rt[4][256];
    uint32_t kt[4][256];  // inverse MixColumns of a round-key byte
    uint32_t rcon[10];
};

AesTables g_tables;
std::once_flag g_tablesOnce;

// Doubles a field element: a bit shifted out of the top is folded back as 0x1B, so 0x80 becomes
// 0x1B and 0x40 plainly 0x80.
uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }
uint32_t rotr8(uint32_t w) { return (w >> 8) | (w << 24); }
uint8_t rotl8(uint8_t b, int n) { return (uint8_t)((b << n) | (b >> (8 - n))); }

// Puts byte 0 in the top eight bits, so row 0 of a column is always reached with >> 24, whatever
// the machine's byte order.
uint32_t load_be(const unsigned char* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void store_be(uint32_t w, unsigned char* p)
{
    p[0] = (unsigned char)(w >> 24);
    p[1] = (unsigned char)(w >> 16);
    p[2] = (unsigned char)(w >> 8);
    p[3] = (unsigned char)w;
}

// The order matters: logarithms first, S-boxes from them, ft and rt from the S-boxes, and kt last
// from rt and fsb.
void build_tables()
{
    int pow[256], log[256];
    uint8_t x = 1;
    for (int i = 0; i < 256; i++) {
        pow[i] = x;
        log[x] = i;
        // The powers of 3 pass through all 255 non-zero values, so the last pass meets 1 again and
        // log[1] ends as 255. log[0] is never set.
        x ^= xtime(x);  // multiply by the generator 3
    }
    // Adds logarithms modulo 255; zero has none and must be caught first. For example mul(3, 3)
    // adds 1 + 1 and reads pow[2], which is 5.
    auto mul = [&](int a, int b) -> uint32_t {
        return (a && b) ? (uint32_t)pow[(log[a] + log[b]) % 255] : 0u;
    };

    AesTables& t = g_tables;
    // Zero has no inverse, so its two entries are written by hand and the loop starts at 1.
    t.fsb[0] = 0x63;
    t.rsb[0x63] = 0;
    for (int i = 1; i < 256; i++) {
        // For i = 1 the index is 255 - 255 = 0, so inv is 1; XORing its four rotations gives 0x1F,
        // and 0x63 on top gives 0x7C.
        uint8_t inv = (uint8_t)pow[255 - log[i]];
        uint8_t s = inv;
        for (int r = 1; r <= 4; r++) s ^= rotl8(inv, r);
        s ^= 0x63;
        t.fsb[i] = s;
        t.rsb[s] = (uint8_t)i;
    }

    x = 1;
    for (int i = 0; i < 10; i++) {
        t.rcon[i] = (uint32_t)x << 24;
        x = xtime(x);
    }

    for (int i = 0; i < 256; i++) {
        uint32_t s = t.fsb[i], r = t.rsb[i];
        // For i = 0, s is 0x63, its double 0xC6 and its triple 0xA5, so f is 0xC66363A5 and
        // ft[1][0] is 0xA5C66363.
        uint32_t f = (mul(2, s) << 24) ^ (s << 16) ^ (s << 8) ^ mul(3, s);
        uint32_t v = (mul(14, r) << 24) ^ (mul(9, r) << 16) ^ (mul(13, r) << 8) ^ mul(11, r);
        for (int k = 0; k < 4; k++) {
            t.ft[k][i] = f;
            t.rt[k][i] = v;
            f = rotr8(f);
            v = rotr8(v);
        }
    }
    // rt undoes the S-box before it mixes, so indexing it through fsb cancels that step and leaves
    // the inverse MixColumns alone.
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 256; i++) t.kt[k][i] = t.rt[k][t.fsb[i]];
}

uint32_t sub_word(uint32_t w)
{
    const uint8_t* s = g_tables.fsb;
    return ((uint32_t)s[w >> 24] << 24) | ((uint32_t)s[(w >> 16) & 0xFF] << 16) |
           ((uint32_t)s[(w >> 8) & 0xFF] << 8) | s[w & 0xFF];
}

uint32_t inv_mix_column(uint32_t w)
{
    const AesTables& t = g_tables;
    return t.kt[0][w >> 24] ^ t.kt[1][(w >> 16) & 0xFF] ^ t.kt[2][(w >> 8) & 0xFF] ^
           t.kt[3][w & 0xFF];
}

// One round through four table lookups per column; `order` names the source
// column of each row (ShiftRows for encryption, its inverse for decryption).
inline uint32_t table_round(const uint32_t (*tab)[256], const uint32_t x[4], int c, const int* order)
{
    return tab[0][x[(c + order[0]) & 3] >> 24] ^ tab[1][(x[(c + order[1]) & 3] >> 16) & 0xFF] ^
           tab[2][(x[(c + order[2]) & 3] >> 8) & 0xFF] ^ tab[3][x[(c + order[3]) & 3] & 0xFF];
}

inline uint32_t sbox_round(const uint8_t* box, const uint32_t x[4], int c, const int* order)
{
    return ((uint32_t)box[x[(c + order[0]) & 3] >> 24] << 24) ^
           ((uint32_t)box[(x[(c + order[1]) & 3] >> 16) & 0xFF] << 16) ^
           ((uint32_t)box[(x[(c + order[2]) & 3] >> 8) & 0xFF] << 8) ^
           (uint32_t)box[x[(c + order[3]) & 3] & 0xFF];
}

void crypt_block(const uint32_t* rk, int nr, const uint32_t (*tab)[256], const uint8_t* box,
                 const int* order, const unsigned char input[16], unsigned char output[16])
{
    uint32_t x[4], y[4];
    for (int c = 0; c < 4; c++) x[c] = load_be(input + 4 * c) ^ rk[c];
    for (int round = 1; round < nr; round++) {
        rk += 4;
        for (int c = 0; c < 4; c++) y[c] = rk[c] ^ table_round(tab, x, c, order);
        // Each new column draws on all four old ones, so x may change only after y is complete.
        std::memcpy(x, y, sizeof x);
    }
    rk += 4;
    // The last round has no MixColumns, hence plain S-box bytes instead of the folded tables.
    for (int c = 0; c < 4; c++) y[c] = rk[c] ^ sbox_round(box, x, c, order);
    for (int c = 0; c < 4; c++) store_be(y[c], output + 4 * c);
}

const int kForwardOrder[4] = {0, 1, 2, 3};
const int kInverseOrder[4] = {0, 3, 2, 1};

}  // namespace

void aes_gen_tables()
{
    std::call_once(g_tablesOnce, build_tables);
}

extern "C" int aes_set_key(aes_context* ctx, const unsigned char* key, int nbits)
{
    if (nbits != 128 && nbits != 192 && nbits != 256) return 1;
    aes_gen_tables();

    const int nk = nbits / 32;
    ctx->nr = nk + 6;
    // Gives 44, 52 or 60 words, within the 64 of each schedule.
    const int words = 4 * (ctx->nr + 1);
    uint32_t* rk = ctx->erk;
    for (int i = 0; i < nk; i++) rk[i] = load_be(key + 4 * i);
    for (int i = nk; i < words; i++) {
        uint32_t temp = rk[i - 1];
        if (i % nk == 0)
            temp = sub_word((temp << 8) | (temp >> 24)) ^ g_tables.rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            temp = sub_word(temp);
        rk[i] = rk[i - nk] ^ temp;
    }

    const int nr = ctx->nr;
    // Decryption walks the keys backwards. The first and last are copied as they are; those
    // between go through the inverse MixColumns, because rt has already applied it to the state
    // they are XORed with.
    for (int j = 0; j < 4; j++) ctx->drk[j] = ctx->erk[4 * nr + j];
    for (int round = 1; round < nr; round++)
        for (int j = 0; j < 4; j++)
            ctx->drk[4 * round + j] = inv_mix_column(ctx->erk[4 * (nr - round) + j]);
    for (int j = 0; j < 4; j++) ctx->drk[4 * nr + j] = ctx->erk[j];
    return 0;
}

extern "C" void aes_encrypt(aes_context* ctx, const unsigned char input[16], unsigned char output[16])
{
    crypt_block(ctx->erk, ctx->nr, g_tables.ft, g_tables.fsb, kForwardOrder, input, output);
}

extern "C" void aes_decrypt(aes_context* ctx, const unsigned char input[16], unsigned char output[16])
{
    crypt_block(ctx->drk, ctx->nr, g_tables.rt, g_tables.rsb, kInverseOrder, input, output);
}
