/*
 * Builds JSON text by appending to strings, and reads bodies through jsoncpp. Keys and string
 * values go through JsonQuote, while numbers, booleans and ready-made JSON are appended as they
 * are; the Add methods return the object, so calls chain until Text adds the braces. A body goes
 * through ParseJsonBody first, then the Read functions pick members out of the value through
 * FindMember. They return true for an absent member too, so the caller sets its default in out
 * beforehand.
 */
#include "console/web/json_text.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <strings.h>

std::string JsonQuote(const std::string& text)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up, the parts of UTF-8 sequences, are copied unchanged; as
    // negative chars they would fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // <, > and & escaped so that an answer can never be read as markup.
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void JsonObjectText::Key(const char* key)
{
    // Every member adds at least its quotes and colon, so members_ is empty only before the first
    // one.
    if (!members_.empty())
        members_ += ",";
    members_ += JsonQuote(key) + ":";
}

JsonObjectText& JsonObjectText::AddString(const char* key, const std::string& value)
{
    Key(key);
    members_ += JsonQuote(value);
    return *this;
}

JsonObjectText& JsonObjectText::AddInt(const char* key, int64_t value)
{
    Key(key);
    members_ += std::to_string(value);
    return *this;
}

JsonObjectText& JsonObjectText::AddBool(const char* key, bool value)
{
    Key(key);
    members_ += value ? "true" : "false";
    return *this;
}

JsonObjectText& JsonObjectText::AddRaw(const char* key, const std::string& value)
{
    Key(key);
    // Nothing checks or quotes this text: an empty or broken value breaks the whole object.
    members_ += value;
    return *this;
}

std::string JsonArrayText(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ",";
        out += items[i];
    }
    return out + "]";
}

bool ParseJsonBody(const std::string& text, bool allowTrailing, Json::Value& value, std::string& error)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Strict mode would refuse a root that is neither object nor array; a bare null has to parse,
    // since IsRecordValue accepts it.
    builder.settings_["strictRoot"] = false;
    builder.settings_["rejectDupKeys"] = false;
    builder.settings_["failIfExtra"] = !allowTrailing;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    value = Json::Value();
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
            if (error.empty())
                error = "invalid JSON";
            return false;
        }
    } catch (const Json::Exception&) {
        // The reader throws rather than recurse past its depth limit.
        value = Json::Value();
        error = kJsonTooDeep;
        return false;
    }
    return true;
}

bool IsRecordValue(const Json::Value& value)
{
    return value.isObject() || value.isNull();
}

const Json::Value* FindMember(const Json::Value& value, const std::string& key)
{
    if (!value.isObject())
        return nullptr;
    if (const Json::Value* exact = value.find(key.data(), key.data() + key.size()))
        return exact;
    // Members are walked in byte order of their names, so with "PORT" and "Port" present a search
    // for "port" finds "PORT".
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string name = it.name();
        // The sizes must agree because strncasecmp compares only key.size() characters: "portal"
        // would otherwise match "port".
        if (name.size() == key.size() && strncasecmp(name.c_str(), key.c_str(), key.size()) == 0)
            return &*it;
    }
    return nullptr;
}

bool ReadBoolMember(const Json::Value& value, const char* key, bool& out)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr || member->isNull())
        return true;
    if (!member->isBool())
        return false;
    out = member->asBool();
    return true;
}

bool ReadIntMember(const Json::Value& value, const char* key, int64_t& out)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr || member->isNull())
        return true;
    // Whole numbers only, as written: 8443.0 or 1e3 is not an integer here.
    if (member->type() != Json::intValue && member->type() != Json::uintValue)
        return false;
    // 9223372036854775808 parses as an unsigned value but does not fit int64_t, so it is refused
    // here and out stays untouched.
    if (!member->isInt64())
        return false;
    out = member->asInt64();
    return true;
}

bool ReadStringMember(const Json::Value& value, const char* key, std::string& out)
{
    const Json::Value* member = FindMember(value, key);
    if (member == nullptr || member->isNull())
        return true;
    if (!member->isString())
        return false;
    out = member->asString();
    return true;
}
