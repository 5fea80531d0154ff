// The characters of a CHAP user name: what initiators type and the
// console's pages take (letters, digits, '.', '_', ':' and '-', no spaces).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

inline bool ChapUserNameCharacters(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("._:-", c) != nullptr);
    });
}
