// Hexadecimal and base64 forms of CHAP challenges and responses. Values come
// from the peer, so every decoder measures and checks the text before it
// writes a byte.
#include "iscsi/chap_codec.h"

#include "platform/pal.h"

#include <cstring>

namespace {

// Converts between bytes and the prefixed text of CHAP values, "0x" for hex and "0b" for base64.
// Decoding goes through chap_check_encoding_format for the prefix and chap_decoded_length for the
// characters and size; chap_decode_string writes only after both agree and the result fits. The
// low-level decoders do not reject bad characters themselves, so they rely on that order. Encoding
// needs no checks beyond a large enough text buffer, which chap_encoded_size measures.
constexpr char kHexDigits[] = "0123456789abcdef";
// The position of a character is its 6-bit value and must match decode_base64_digit.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex digits after the prefix, or -1 when any character is not a digit.
long hexDigitCount(const char* digits) {
    long n = 0;
    for (; digits[n] != '\0'; ++n)
        if (!isHexDigit(digits[n])) return -1;
    return n;
}

// Decoded size of base64 text; -1 unless it is whole padded groups of the
// standard alphabet with "=" only at the end.
long base64DecodedLength(const char* text) {
    size_t length = strlen(text);
    // Also protects the look at the last two characters below, which needs at least two to exist.
    if (length == 0 || length % 4 != 0) return -1;
    size_t pad = 0;
    if (text[length - 1] == '=') pad = text[length - 2] == '=' ? 2 : 1;
    // Padding decodes to 64 and foreign characters to 255, so one comparison refuses both inside
    // the body. "TQ==" passes with pad 2 and gives 4 / 4 * 3 - 2 = 1 byte.
    for (size_t i = 0; i < length - pad; ++i)
        if (decode_base64_digit(static_cast<unsigned char>(text[i])) > 63) return -1;
    return static_cast<long>(length / 4 * 3 - pad);
}

}  // namespace

// A non-digit gives 0, the same as '0', so the text must be checked beforehand, as hexDigitCount
// does.
int decode_hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

int decode_hex_string(const char* text, uint8_t* buffer, size_t n) {
    size_t digits = strlen(text);
    if (digits > 2 * n) return -1;
    memset(buffer, 0, n);
    // Walk from the last digit so the value lands right-aligned.
    for (size_t i = 0; i < digits; ++i) {
        int value = decode_hex_digit(text[digits - 1 - i]);
        // Even steps fill the low half of a byte, odd steps the high half. "abc" into 2 bytes: c
        // and b make BC in the last byte, a makes 0A in the first.
        uint8_t& byte = buffer[n - 1 - i / 2];
        byte = static_cast<uint8_t>(byte | (i % 2 ? value << 4 : value));
    }
    return 0;
}

// Writes 2 * length + 1 characters, terminator included.
void encode_hex_string(const uint8_t* data, size_t length, char* text) {
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[data[i] >> 4];
        text[2 * i + 1] = kHexDigits[data[i] & 15];
    }
    text[2 * length] = '\0';
}

int decode_base64_digit(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return 255;
}

int decode_base64_string(const char* text, uint8_t* buffer) {
    size_t length = strlen(text);
    if (length == 0 || length % 4 != 0) return static_cast<int>(length);
    size_t out = 0;
    for (size_t g = 0; g < length; g += 4) {
        int d[4];
        for (int k = 0; k < 4; ++k) d[k] = decode_base64_digit(static_cast<unsigned char>(text[g + k]));
        bool last = g + 4 == length;
        // Padding ends the output only in the last group, so no byte is written for the missing
        // characters.
        if (last && (d[0] == 64 || d[1] == 64)) break;
        // Four 6-bit values make three bytes. "TWFu" is 19, 22, 5, 46: 19 << 2 | 22 >> 4 = 77,
        // then 6 << 4 | 5 >> 2 = 97, then 1 << 6 | 46 = 110.
        buffer[out] = static_cast<uint8_t>((d[0] << 2) | ((d[1] & 0x3F) >> 4));
        if (last && d[2] == 64) break;
        buffer[out + 1] = static_cast<uint8_t>(((d[1] & 15) << 4) | ((d[2] & 0x3F) >> 2));
        if (last && d[3] == 64) break;
        buffer[out + 2] = static_cast<uint8_t>(((d[2] & 3) << 6) | (d[3] & 0x3F));
        if (!last) out += 3;
    }
    return static_cast<int>(out);
}

void encode_base64_string(const uint8_t* data, size_t length, char* text) {
    // Nothing is written here, not even a terminator; chap_encode_string has already ended the
    // text after the prefix.
    if (data == nullptr || length == 0) return;
    size_t out = 0;
    for (size_t i = 0; i < length; i += 3) {
        // Up to three bytes are packed into 24 bits, missing ones as zero. The single byte 0x4D
        // gives 19, 16 and two pads: "TQ==".
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length) v |= data[i + 2];
        text[out++] = kBase64[(v >> 18) & 63];
        text[out++] = kBase64[(v >> 12) & 63];
        text[out++] = i + 1 < length ? kBase64[(v >> 6) & 63] : '=';
        text[out++] = i + 2 < length ? kBase64[v & 63] : '=';
    }
    text[out] = '\0';
}

int chap_check_encoding_format(const char* value) {
    // A bare prefix is refused too, so a value that passes has at least one character after it.
    if (value == nullptr || strlen(value) <= 2 || value[0] != '0') return -1;
    if (value[1] == 'x' || value[1] == 'X') return CHAP_ENCODING_HEX;
    if (value[1] == 'b' || value[1] == 'B') return CHAP_ENCODING_BASE64;
    return -1;
}

int chap_decoded_length(const char* value, int encoding) {
    if (chap_check_encoding_format(value) != encoding) return -1;
    long n;
    if (encoding == CHAP_ENCODING_HEX) {
        n = hexDigitCount(value + 2);
        // An odd digit count rounds up: "0xabc" has 3 digits and needs 2 bytes.
        if (n > 0) n = (n + 1) / 2;
    } else {
        n = base64DecodedLength(value + 2);
    }
    return n > 0 && n <= 0x7FFFFFFF ? static_cast<int>(n) : -1;
}

// Only allocates, without decoding. The caller owns the buffer and passes the returned size on to
// chap_decode_string.
int chap_alloc_decode_buffer(const char* value, uint8_t** buffer, int encoding) {
    if (buffer == nullptr) return -1;
    int n = chap_decoded_length(value, encoding);
    if (n <= 0) return -1;
    *buffer = static_cast<uint8_t*>(PAL_Alloc(static_cast<size_t>(n)));
    return *buffer != nullptr ? n : -1;
}

int chap_decode_string(const char* value, uint8_t* buffer, size_t bufferSize, int encoding) {
    if (buffer == nullptr) return -1;
    int n = chap_decoded_length(value, encoding);
    if (n <= 0 || static_cast<size_t>(n) > bufferSize) return -1;
    // Hex is right-aligned in the whole buffer, while base64 starts at its first byte with zeros
    // after it. The two agree only when bufferSize is the exact decoded length.
    if (encoding == CHAP_ENCODING_HEX) return decode_hex_string(value + 2, buffer, bufferSize);
    memset(buffer, 0, bufferSize);
    decode_base64_string(value + 2, buffer);
    return 0;
}

void chap_encode_string(const uint8_t* data, size_t length, char* text, int encoding) {
    text[0] = '0';
    text[1] = encoding == CHAP_ENCODING_BASE64 ? 'b' : 'x';
    text[2] = '\0';
    if (encoding == CHAP_ENCODING_BASE64)
        encode_base64_string(data, length, text + 2);
    else
        encode_hex_string(data, length, text + 2);
}

size_t chap_encoded_size(size_t length, int encoding) {
    // Base64 takes 4 characters per started group of 3 bytes. For 20 bytes the total is 2 + 28 + 1
    // = 31, against 2 + 40 + 1 = 43 in hex.
    size_t body = encoding == CHAP_ENCODING_BASE64 ? (length + 2) / 3 * 4 : 2 * length;
    return 2 + body + 1;
}
