// Texts of a request body bound for fixed-size record fields, and the
// passwords a change leaves as they are.
#pragma once

#include "console/rest/rest_body_fields.h"

#include <json/json.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

// The text of body[key] (empty when missing or null) for a field of max
// bytes and a terminator. A value that is no text, or a longer text, makes
// the request malformed: it throws, and the request answers 500 with
// nothing changed.
inline std::string FieldBodyText(const Json::Value& body, const char* key, size_t max)
{
    std::string text;
    if (!BodyText(body, key, &text)) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    if (text.size() > max)
        throw std::length_error(std::string("\"") + key + "\" is longer than " + std::to_string(max) + " bytes");
    return text;
}

// A password sent back as the answers show it ("*" for each character), or
// left empty: the change keeps the stored one.
inline bool KeepsPassword(const std::string& password)
{
    return password.find_first_not_of('*') == std::string::npos;
}

// Copies a text into a fixed record field, always leaving a terminator.
template <size_t N>
void SetField(char (&field)[N], const std::string& text)
{
    const size_t length = text.size() < N ? text.size() : N - 1;
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}
