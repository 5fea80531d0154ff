// Column access by name and the base64 block codec of the store's tables.
#include "configdb/stored_fields.h"

#include "configdb/base64.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

// Finds a result column by name without regard to case and moves fixed-size record blocks in and
// out of base64 text. The row accessors resolve their name here first; -1 for a column the result
// lacks makes them answer the caller's default, the same value they pass down for a NULL field.
// The block functions keep no state.
int StoredRow::index(const char* column) const
{
    const int count = mQuery.numFields();
    for (int i = 0; i < count; i++) {
        const char* name = mQuery.fieldName(i);
        if (name && strcasecmp(name, column) == 0) return i;
    }
    return -1;
}

bool StoredRow::isNull(const char* column) const
{
    const int i = index(column);
    return i < 0 || mQuery.fieldIsNull(i);
}

int StoredRow::integer(const char* column, int nullValue) const
{
    const int i = index(column);
    return i < 0 ? nullValue : mQuery.getIntField(i, nullValue);
}

long long StoredRow::integer64(const char* column, long long nullValue) const
{
    const int i = index(column);
    return i < 0 ? nullValue : mQuery.getInt64Field(i, (unsigned long long)nullValue);
}

const char* StoredRow::text(const char* column, const char* nullValue) const
{
    const int i = index(column);
    return i < 0 ? nullValue : mQuery.getStringField(i, nullValue);
}

std::string EncodeStoredBlock(const void* bytes, size_t count)
{
    char* text = nullptr;
    if (base64_encode(bytes, (int)count, &text) < 0 || !text) throw std::bad_alloc();
    // The encoder hands over malloc'ed text; the owner frees it even when building the string
    // throws.
    std::unique_ptr<char, decltype(&std::free)> owner(text, &std::free);
    return std::string(text);
}

int DecodeStoredBlock(const char* text, void* field, size_t size)
{
    if (!text || !*text || size == 0) return 0;
    std::vector<unsigned char> buffer(size);
    const int decoded = base64_decode_max(text, buffer.data(), size);
    if (decoded <= 0) return decoded;
    // The copy length is capped at the buffer's size: an answer of 20 for a 16-byte field copies
    // 16.
    const size_t count = (size_t)decoded < size ? (size_t)decoded : size;
    std::memcpy(field, buffer.data(), count);
    return (int)count;
}

void TerminateField(char* field, size_t size)
{
    // Without the test, size 0 would wrap the index around.
    if (size) field[size - 1] = '\0';
}

std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}
