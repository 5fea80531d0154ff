// Readable names of parameterised cases, so that ctest lists and reports a
// case by what it is rather than by its index or its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace test_support {

// The prefix followed by the value in upper-case hexadecimal, at least two
// digits wide: "Opcode0A".
inline std::string HexName(const char* prefix, unsigned long long value)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%02llX", value);
    return std::string(prefix) + digits;
}

// A description made a test name: letters and digits kept, anything else
// an underscore ("hidden tap 1.1" gives "hidden_tap_1_1").
inline std::string IdentifierName(const std::string& text)
{
    std::string name = text;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// A name generator for cases that carry their description in `what`.
struct NameFromWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return IdentifierName(info.param.what);
    }
};

}  // namespace test_support
