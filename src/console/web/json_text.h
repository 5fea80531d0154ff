// JSON of the front end's own answers and bodies. Answers are written
// compactly with their keys in a fixed order, strings escaped so that <, >
// and & never appear raw; bodies are read leniently: keys match without
// regard to case, unknown keys are ignored, a missing key keeps its zero
// value, a value of the wrong type makes the body unreadable.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

// A JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

// One JSON object, members in the order they are added.
class JsonObjectText {
public:
    JsonObjectText& AddString(const char* key, const std::string& value);
    JsonObjectText& AddInt(const char* key, int64_t value);
    JsonObjectText& AddBool(const char* key, bool value);
    // value is JSON text already (an object or array).
    JsonObjectText& AddRaw(const char* key, const std::string& value);
    std::string Text() const { return "{" + members_ + "}"; }

private:
    void Key(const char* key);
    std::string members_;
};

// A JSON array of items that are JSON text already.
std::string JsonArrayText(const std::vector<std::string>& items);

// The reason ParseJsonBody gives for a text nested deeper than it reads.
constexpr const char* kJsonTooDeep = "the JSON nests too deeply";

// Parses text. allowTrailing: the first value is taken and what follows it
// ignored; otherwise only blanks may follow. false with the reason in error.
bool ParseJsonBody(const std::string& text, bool allowTrailing, Json::Value& value, std::string& error);

// A value that a record can be read from: an object, or null (nothing set).
bool IsRecordValue(const Json::Value& value);

// The member named key, matched exactly first, then without regard to case;
// null when absent (or when value is not an object).
const Json::Value* FindMember(const Json::Value& value, const std::string& key);

// Read one member into out; a missing or null member leaves out as it is.
// False when the member has another JSON type.
bool ReadBoolMember(const Json::Value& value, const char* key, bool& out);
bool ReadIntMember(const Json::Value& value, const char* key, int64_t& out);
bool ReadStringMember(const Json::Value& value, const char* key, std::string& out);
