// Checks shared by the tests of the store's small keyed tables: the list
// rule of a list function and the text buffers the get functions fill.
#pragma once

#include "common/record_types.h"  // tables_fixture.h sizes portal arrays with it
#include "tables_fixture.h"

#include <string>
#include <vector>

namespace configdb_test {

// The list rule on a list that holds exactly the expected IDs (at least
// one): a capacity one entry short answers -112 with needed = 4 x rows and
// the array untouched; the exact capacity answers 0 and the IDs in order.
template <class List>
void ExpectListRule(List list, const std::vector<DWORD>& expected)
{
    ASSERT_FALSE(expected.empty());
    const DWORD bytes = (DWORD)(4 * expected.size());
    const std::vector<DWORD> untouched(expected.size(), 0xEEEEEEEEu);
    std::vector<DWORD> ids = untouched;
    DWORD needed = 77;
    EXPECT_EQ(list(ids.data(), bytes - 4, &needed), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, bytes);
    EXPECT_EQ(ids, untouched);
    needed = 0;
    EXPECT_EQ(list(ids.data(), bytes, &needed), 0);
    EXPECT_EQ(needed, bytes);
    EXPECT_EQ(ids, expected);
}

// An empty list: capacity 0 answers 0 with needed 0.
template <class List>
void ExpectEmptyList(List list)
{
    DWORD needed = 77;
    EXPECT_EQ(list(nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0u);
}

// A buffer as the get functions leave it: the text cut to size - 1
// characters, then zeros to the end.
inline ::testing::AssertionResult ZeroFilledText(const char* buffer, size_t size, const std::string& text)
{
    const std::string expected = text.substr(0, size - 1);
    if (std::string(buffer, strnlen(buffer, size)) != expected)
        return ::testing::AssertionFailure() << "text \"" << std::string(buffer, strnlen(buffer, size))
                                             << "\", expected \"" << expected << "\"";
    for (size_t i = expected.size(); i < size; i++)
        if (buffer[i] != 0) return ::testing::AssertionFailure() << "byte " << i << " is not zero";
    return ::testing::AssertionSuccess();
}

}  // namespace configdb_test
