// Typed reads of the keys of a parsed request body. A key of another JSON
// type than the one asked for makes the read fail (false) instead of
// raising, so an operation can answer a malformed body itself; a missing
// or null key reads as the empty text or 0.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

inline bool BodyText(const Json::Value& body, const char* key, std::string* text)
{
    text->clear();
    if (!body.isObject()) return false;
    const Json::Value& value = body[key];
    if (value.isNull()) return true;
    if (!value.isString()) return false;
    *text = value.asString();
    return true;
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
