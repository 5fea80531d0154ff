// Base64 (RFC 4648, standard alphabet, "=" padding). The store keeps nested
// record blocks as base64 text of their raw bytes.
#pragma once

#include <cstddef>

// Allocates (malloc) the text with its terminator into *out; the caller frees
// it. Returns the text length, 0 for a count below 1, -1 when out of memory.
int base64_encode(const void* data, int count, char** out);

// Decodes into out, which must hold 3 bytes per 4 characters of text. Returns
// the bytes written, or -1 on malformed text. Stops at the terminator or at a
// character outside the alphabet that starts a group.
int base64_decode(const char* text, void* out);

// As base64_decode, but never writes more than capacity bytes: the text is
// cut to what fits. For decoding stored text into a fixed record field.
int base64_decode_max(const char* text, void* out, size_t capacity);
