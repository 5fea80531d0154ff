// Building and reading name=value text segments.
#include "iscsi/textkeys.h"

#include "iscsi/pdu.h"

#include <climits>
#include <cstring>

namespace {

// One pair found in a segment: offsets into the data.
struct KeyPair {
    // The value's length leaves out its ending zero byte.
    size_t name, nameLength, value, valueLength;
};

// The readable part of a segment: its length, never past a known capacity.
size_t segmentLength(const iscsi_pdu_incore* pdu) {
    size_t length = pdu_data_length(pdu);
    // A capacity of 0 means it is not known, and the header's length then stands.
    if (pdu->data_capacity != 0 && length > pdu->data_capacity) length = pdu->data_capacity;
    return length;
}

// The first pair with the name wins, and names compare by exact case. A last value without a zero
// byte is accepted and runs to the segment's end, unlike in find_next_key.
bool findPair(const iscsi_pdu_incore* pdu, const char* key, KeyPair* out) {
    if (pdu == nullptr || key == nullptr || pdu->data == nullptr) return false;
    const char* data = reinterpret_cast<const char*>(pdu->data);
    const size_t length = segmentLength(pdu);
    const size_t keyLength = strlen(key);
    size_t pos = 0;
    while (pos < length) {
        if (data[pos] == '\0') {
            ++pos;
            continue;
        }
        size_t start = pos;
        while (pos < length && data[pos] != '=' && data[pos] != '\0') ++pos;
        // No advance is needed: pos is at the end or on a zero byte, which the next round skips.
        if (pos >= length || data[pos] == '\0') continue;  // a name without "="
        size_t nameLength = pos - start;
        size_t value = ++pos;
        while (pos < length && data[pos] != '\0') ++pos;
        // Comparing lengths first keeps a key from matching a longer name that begins with it.
        if (nameLength == keyLength && memcmp(data + start, key, keyLength) == 0) {
            *out = {start, nameLength, value, pos - value};
            return true;
        }
    }
    return false;
}

}  // namespace

// Appends after the present data without looking for an earlier pair of the same name; readers
// would find the earlier one. On failure the segment is unchanged.
int add_key_value(iscsi_pdu_incore* pdu, const char* key, const char* value) {
    if (pdu == nullptr || key == nullptr || value == nullptr || pdu->data == nullptr) return -1;
    const uint64_t old = pdu_data_length(pdu);
    const uint64_t keyLength = strlen(key), valueLength = strlen(value);
    // The 2 is for "=" and the zero byte: "AuthMethod" and "None" add 10 + 4 + 2 = 16 bytes.
    const uint64_t grown = old + keyLength + valueLength + 2;
    if (grown > pdu->data_capacity || grown > ISCSI_MAX_DATA_SEGMENT) return -1;
    char* p = reinterpret_cast<char*>(pdu->data) + old;
    memcpy(p, key, keyLength);
    p[keyLength] = '=';
    memcpy(p + keyLength + 1, value, valueLength);
    p[keyLength + 1 + valueLength] = '\0';
    pdu_set_data_length(pdu, static_cast<uint32_t>(grown));
    return 0;
}

// Leaves the destination untouched when the key is absent, and still answers 1 when the value was
// cut to fit.
int get_key_value(const char* key, const iscsi_pdu_incore* pdu, char* destination, int destinationSize) {
    KeyPair pair;
    if (destination == nullptr || destinationSize <= 0 || !findPair(pdu, key, &pair)) return 0;
    size_t n = pair.valueLength;
    // A 12-byte value in a buffer of 8 keeps 7 bytes and the terminator.
    if (n > static_cast<size_t>(destinationSize - 1)) n = static_cast<size_t>(destinationSize - 1);
    memcpy(destination, pdu->data + pair.value, n);
    destination[n] = '\0';
    return 1;
}

// "Key=" with nothing after it counts as absent here, while get_key_value answers 1 with an empty
// string.
int has_key_value(const char* key, const iscsi_pdu_incore* pdu) {
    KeyPair pair;
    return findPair(pdu, key, &pair) && pair.valueLength > 0 ? 1 : 0;
}

// Returns the name and sets *value, both pointing into the segment. Each "=" passed becomes a zero
// byte, so findPair can no longer read those pairs. On a null return the cursor and count have not
// moved.
char* find_next_key(char** cursor, int* remaining, char** value) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || value == nullptr) return nullptr;
    char* p = *cursor;
    int left = *remaining;
    while (left > 0 && *p == '\0') {
        ++p;
        --left;
    }
    if (left <= 0) return nullptr;
    char* eq = static_cast<char*>(memchr(p, '=', static_cast<size_t>(left)));
    // A zero byte before the "=" means a name without one; the walk ends there, where findPair
    // would skip it.
    if (eq == nullptr || memchr(p, '\0', static_cast<size_t>(eq - p)) != nullptr) return nullptr;
    char* end = static_cast<char*>(memchr(eq, '\0', static_cast<size_t>(left - (eq - p))));
    if (end == nullptr) return nullptr;  // the last value has no terminator
    *eq = '\0';
    *value = eq + 1;
    *remaining = left - static_cast<int>(end + 1 - p);
    *cursor = end + 1;
    // For "A=1" and "B=2", each with its zero byte, 8 bytes remain at first and 4 after "A" is
    // returned.
    return p;
}

// Counts the characters before the first delimiter, or the whole text when there is none: "a,b"
// split at "," gives 1.
size_t strcspn2(const char* text, const char* delimiters) {
    size_t n = 0;
    while (text[n] != '\0' && strchr(delimiters, text[n]) == nullptr) ++n;
    return n;
}

unsigned long iscsi_key_number(const char* text) {
    unsigned long n = 0;
    for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) {
        unsigned digit = static_cast<unsigned>(*text - '0');
        // Tests before multiplying, so the product cannot wrap. Were the maximum 255, 25 followed
        // by 5 would pass and 25 followed by 6 would saturate.
        if (n > (ULONG_MAX - digit) / 10) return ULONG_MAX;
        n = n * 10 + digit;
    }
    return n;
}
