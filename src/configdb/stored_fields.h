// Reading a stored row by column name and the stored forms of record
// blocks: base64 of raw bytes, decoded without ever writing past the field.
#pragma once

#include "configdb/sqlite_wrapper.h"

#include <cstddef>
#include <string>

// The current row of a query, read by column name ignoring case. A column
// the table lacks reads as NULL, so older files load with the defaults.
class StoredRow {
public:
    explicit StoredRow(const CppSQLite3Query& query) : mQuery(query) {}

    bool has(const char* column) const { return index(column) >= 0; }
    bool isNull(const char* column) const;
    int integer(const char* column, int nullValue) const;
    long long integer64(const char* column, long long nullValue) const;
    // Valid until the cursor moves.
    const char* text(const char* column, const char* nullValue = "") const;

private:
    int index(const char* column) const;
    const CppSQLite3Query& mQuery;
};

// Base64 text of count raw bytes.
std::string EncodeStoredBlock(const void* bytes, size_t count);

// Decodes text into a temporary buffer of the field's size and copies the
// decoded bytes (at most size) to the front of the field; longer values are
// cut. Answers the number of bytes copied, 0 for empty text, -1 for text
// that is not base64 (the field is then left untouched).
int DecodeStoredBlock(const char* text, void* field, size_t size);

// The text of a fixed field: up to its terminator or its end.
std::string FieldText(const char* field, size_t size);

// Terminates a fixed text field in its last byte, so a stored value without
// a terminator cannot run past the field.
void TerminateField(char* field, size_t size);
