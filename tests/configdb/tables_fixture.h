// Helpers of the configuration-table tests: records filled at random the way
// the service fills them (terminated texts, meaningful portal slots), and a
// comparison that ignores the byte ranges a table does not store.
#pragma once

#include "accounts_fixture.h"
#include "configdb/base64.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace configdb_test {

// The store fixture of these tests is the accounts one: a private folder,
// raw statements and row inserts.
using TablesTest = AccountsStoreTest;

// A byte range of a record: offset and width.
typedef std::pair<size_t, size_t> ByteRange;

#define FIELD_RANGE(Record, field) ::configdb_test::ByteRange(offsetof(Record, field), sizeof(((Record*)nullptr)->field))

// A record of zeros but for its ID.
template <class Record>
std::unique_ptr<Record> ZeroedRecord(DWORD id)
{
    auto record = std::make_unique<Record>();
    std::memset(record.get(), 0, sizeof *record);
    record->ID = id;
    return record;
}

// The stored record with that ID, as a load function fills a zeroed one.
template <class Record>
std::unique_ptr<Record> LoadedRecord(DWORD id, int (*load)(Record*))
{
    auto record = ZeroedRecord<Record>(id);
    EXPECT_EQ(load(record.get()), 0);
    return record;
}

// A new row of zeros but for its name, through an add-or-edit function; the
// record comes back with the ID the store gave it.
template <class Record>
std::unique_ptr<Record> InsertedRecord(const char* name, int (*addEdit)(Record*))
{
    auto record = ZeroedRecord<Record>(kStoreNewRowId);
    std::strcpy(record->TargetName, name);
    EXPECT_EQ(addEdit(record.get()), 0);
    return record;
}

// Fills bytes at random.
inline void RandomFill(void* record, size_t size, std::mt19937& gen)
{
    unsigned char* bytes = (unsigned char*)record;
    for (size_t i = 0; i < size; i++) bytes[i] = (unsigned char)gen();
}

// A terminated text of 1 to size-1 printable characters (a quote included
// now and then), zeros after it.
inline void RandomText(char* field, size_t size, std::mt19937& gen)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .:-_'/";
    std::memset(field, 0, size);
    const size_t length = 1 + gen() % (size - 1);
    for (size_t i = 0; i < length; i++) field[i] = kChars[gen() % (sizeof kChars - 1)];
}

// A value that is never zero.
inline unsigned NonZero(std::mt19937& gen)
{
    unsigned value = (unsigned)gen();
    return value ? value : 1;
}

// Equal apart from the ranges given; reports the first differing offset.
inline ::testing::AssertionResult SameExcept(const void* expected, const void* actual, size_t size,
                                             const std::vector<ByteRange>& ignored)
{
    std::vector<unsigned char> a((const unsigned char*)expected, (const unsigned char*)expected + size);
    std::vector<unsigned char> b((const unsigned char*)actual, (const unsigned char*)actual + size);
    for (const ByteRange& r : ignored) {
        std::memset(a.data() + r.first, 0, r.second);
        std::memset(b.data() + r.first, 0, r.second);
    }
    for (size_t i = 0; i < size; i++)
        if (a[i] != b[i])
            return ::testing::AssertionFailure() << "first difference at byte " << i << ": expected "
                                                 << (int)a[i] << ", got " << (int)b[i];
    return ::testing::AssertionSuccess();
}

// The Reserved bytes of each of the 32 portal slots at offset, which no
// portal table stores.
template <class Slot>
std::vector<ByteRange> PortalReserved(size_t offset)
{
    std::vector<ByteRange> ranges;
    for (size_t i = 0; i < ISCSI_MAX_PORTALS; i++)
        ranges.emplace_back(offset + i * sizeof(Slot) + offsetof(Slot, Reserved), sizeof(((Slot*)nullptr)->Reserved));
    return ranges;
}

// Base64 text of raw bytes, as the store writes blocks.
inline std::string Base64Of(const void* bytes, size_t count)
{
    char* text = nullptr;
    base64_encode(bytes, (int)count, &text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// A crafted stored value: base64 of count bytes of one value.
inline std::string Base64Fill(unsigned char value, size_t count)
{
    std::vector<unsigned char> bytes(count, value);
    return Base64Of(bytes.data(), bytes.size());
}

}  // namespace configdb_test
