// The in-memory request record of the REST tree, in the shape a small
// embedded HTTP server hands to its URL handlers, and its accessors. The
// entry point fills one per request; handlers write a whole HTTP answer into
// its output buffer.
#pragma once

#include <cstdint>

// The request line and header block of one request.
struct request_head {
    const char* headers;  // header lines, each ending in CR LF
    const char* method;   // as the caller gave it
    const char* uri;      // the path without the query
};

// How much of the body has been seen; made by post_handler on its first call.
struct body_progress {
    uint64_t expected;  // the Content-Length header's value
    uint64_t received;
};

struct shttpd_input {
    const char* data;
    int32_t length;
    int32_t consumed;  // set by post_handler
};

struct shttpd_output {
    char* data;
    int32_t capacity;
    int32_t written;
};

// Bits of shttpd_arg::flags.
constexpr uint32_t SHTTPD_END_OF_OUTPUT = 1u << 0;  // the answer is complete
constexpr uint32_t SHTTPD_CONNECTION_ERROR = 1u << 1;  // the request is being abandoned

struct shttpd_arg {
    void* spare;
    body_progress* body_state;
    request_head* request;
    shttpd_input input;
    shttpd_output output;
    uint32_t flags;
};

// printf into the output at written; answers the count added: the formatted
// length, or the remaining room when the text was cut (the last byte of the
// room is then the terminator), 0 when nothing could be written.
int shttpd_printf(shttpd_arg* arg, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The value of a header line (case-insensitive name, then ":"), past the
// colon and any blanks; it runs to the line's CR LF. Null when absent.
const char* shttpd_get_header(shttpd_arg* arg, const char* name);

// Looks name up in URL-encoded text of the given length and decodes its
// value into out (at most size - 1 bytes and a terminator). The decoded
// length; 0 for a pair without "="; -1 when absent or an argument is unusable.
int shttpd_get_var(const char* name, const char* text, int length, char* out, int size);
int shttpd_get_vars(const char* name, const char* text, int length, char* out, int size);

// "REQUEST_METHOD" and "REQUEST_URI"; the empty text for anything else.
const char* shttpd_get_env(shttpd_arg* arg, const char* name);
