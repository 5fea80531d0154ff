// Reading the keys of a parsed request body, and putting texts into the
// fixed-size fields of the records sent on.
//
// Two kinds of read: BodyText and BodyInteger fail (false) on a key of
// another JSON type, so an operation can answer a malformed body itself;
// FieldValueText, FieldBodyText and RequiredText throw, and the request
// then answers 400 naming the key, with nothing sent. Either way a missing or null key
// reads as the empty text or 0, except for RequiredText.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

// The body's keys that are not among the known ones, ", "-separated; empty
// when there are none (or the body is no object).
inline std::string UnknownKeys(const Json::Value& body, std::initializer_list<const char*> known)
{
    std::string unknown;
    if (!body.isObject()) return unknown;
    for (const std::string& key : body.getMemberNames()) {
        bool found = false;
        for (const char* name : known) found = found || key == name;
        if (!found) unknown += (unknown.empty() ? "" : ", ") + key;
    }
    return unknown;
}

// A text value; null reads as the empty text.
inline bool ValueText(const Json::Value& value, std::string* text)
{
    text->clear();
    if (value.isNull()) return true;
    if (!value.isString()) return false;
    *text = value.asString();
    return true;
}

inline bool BodyText(const Json::Value& body, const char* key, std::string* text)
{
    text->clear();
    if (!body.isObject()) return false;
    return ValueText(body[key], text);
}

// Whole numbers (and true/false as 1/0); an unsigned value beyond the
// signed range keeps its bits, as a 64-bit handle does.
inline bool BodyInteger(const Json::Value& body, const char* key, int64_t* number)
{
    *number = 0;
    if (!body.isObject()) return false;
    const Json::Value& value = body[key];
    if (value.isNull()) return true;
    if (value.isBool()) {
        *number = value.asBool() ? 1 : 0;
        return true;
    }
    if (value.isInt64()) {
        *number = value.asInt64();
        return true;
    }
    if (value.isUInt64()) {
        *number = static_cast<int64_t>(value.asUInt64());
        return true;
    }
    return false;
}

// The text of value (the body's key) for a field of max bytes and a
// terminator. A value that is no text, or a longer text, makes the request
// malformed: it throws.
inline std::string FieldValueText(const Json::Value& value, const char* key, size_t max = std::string::npos)
{
    std::string text;
    if (!ValueText(value, &text)) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    if (text.size() > max)
        throw std::length_error(std::string("\"") + key + "\" is longer than " + std::to_string(max) + " bytes");
    return text;
}

// FieldValueText of body[key]; a body that is no object throws too.
inline std::string FieldBodyText(const Json::Value& body, const char* key, size_t max)
{
    if (!body.isObject()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return FieldValueText(body[key], key, max);
}

// A text the record cannot do without, under key (its name in the body,
// as the refusal names it): a missing key throws as a wrong type does, in
// words naming the key. The text ends at its first NUL, as a C string does.
inline std::string RequiredText(const Json::Value& value, const char* key)
{
    if (value.isNull()) throw std::invalid_argument(std::string("\"") + key + "\" is missing (it must be a text)");
    if (!value.isString()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return value.asCString();
}

// A password sent back as the answers show it ("*" for each character), or
// left empty: the change keeps the stored one.
inline bool KeepsPassword(const std::string& password)
{
    return password.find_first_not_of('*') == std::string::npos;
}

// Whether the body has the key with a value other than null.
inline bool HasValue(const Json::Value& body, const char* key)
{
    return body.isMember(key) && !body[key].isNull();
}

// Copies a text into a fixed record field of size bytes: cut to leave the
// terminator, and the rest cleared so no earlier content stays behind it.
inline void SetField(char* field, size_t size, const std::string& text)
{
    const size_t length = text.size() < size ? text.size() : size - 1;
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, size - length);
}

template <size_t N>
void SetField(char (&field)[N], const std::string& text)
{
    SetField(field, N, text);
}
