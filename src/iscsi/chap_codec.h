// Binary values of the CHAP keys: "0x" hexadecimal or "0b" base64.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { CHAP_ENCODING_HEX = 1, CHAP_ENCODING_BASE64 = 2 };

int decode_hex_digit(int c);
// Right-aligned into n bytes; -1 when the text has more than 2n digits.
int decode_hex_string(const char* text, uint8_t* buffer, size_t n);
void encode_hex_string(const uint8_t* data, size_t length, char* text);
int decode_base64_digit(int c);
int decode_base64_string(const char* text, uint8_t* buffer);
void encode_base64_string(const uint8_t* data, size_t length, char* text);

int chap_check_encoding_format(const char* value);
// The exact decoded size of a prefixed value; -1 when the value is malformed.
int chap_decoded_length(const char* value, int encoding);
int chap_alloc_decode_buffer(const char* value, uint8_t** buffer, int encoding);
int chap_decode_string(const char* value, uint8_t* buffer, size_t bufferSize, int encoding);
void chap_encode_string(const uint8_t* data, size_t length, char* text, int encoding);
// Characters chap_encode_string writes for length bytes, terminator included.
size_t chap_encoded_size(size_t length, int encoding);
