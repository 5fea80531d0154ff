// Reading a request: its body, its paging parameters and id lists.
#pragma once

#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <strings.h>

// Methods are matched as the request line spells them, in any case.
inline bool IsMethod(const char* method, const char* name)
{
    return strcasecmp(method, name) == 0;
}

// Collects the body; *done tells whether all of it has arrived. False (and
// the request answered 411) without a Content-Length header, or when the
// request is being abandoned. A handler goes on only when both are true.
bool post_handler(shttpd_arg* arg, bool* done);
// Releases the body progress of a request.
void ReleaseBodyState(shttpd_arg* arg);

// prefix + "Start" and prefix + "End" ("Start"/"End" for a null prefix) from
// the request line's query; both 0 unless both are present and not empty.
void QueryParameters(shttpd_arg* arg, int* start, int* end, const char* prefix);

// Decimal numbers between separators into ids; *count is the capacity on
// entry and the number read on return.
void SplitIds(const char* text, uint32_t* ids, int* count, char separator);

// Where in a JSON value the first text holding a zero byte is (a key or a
// string, as "Params.CHAP.Secret"; where is the value's own place, empty
// for the body); empty when none does.
std::string ZeroByteAt(const Json::Value& value, const std::string& where);
// How a refusal of a zero byte begins, and its words for the text at where.
constexpr const char* kZeroByteRefusal = "a zero byte (\\u0000) in ";
std::string ZeroByteWords(const std::string& where);
// The words of a 400 for a body ParseBody refused with that error.
std::string BodyRefusalWords(const std::string& error);

// Parses the collected body; false when it is not JSON, or when a text in
// it holds a zero byte (stored texts end at one, so it would name another
// object or keep a cut secret), with the reason in *error when asked for.
bool ParseBody(shttpd_arg* arg, Json::Value* value, std::string* error = nullptr);

// The request's body once all of it has arrived and it is a JSON object. A
// body that is not is answered 400 in words; false whenever the handler has
// nothing more to do.
bool ReadBody(shttpd_arg* arg, Json::Value* body);

// A variable of the query of a GET or DELETE request line (after the first
// "?" up to the next blank, at most 255 characters), decoded into out (size
// bytes); false when it is absent or empty, so 0 and "no value" differ.
bool QueryValue(const shttpd_arg* arg, const char* name, char* out, int size);

// A list answer: objects are offered in the server's order and kept when
// paging was not asked for or their index lies in [start, end).
class RestList {
public:
    // Reads the paging parameters with the given prefix.
    explicit RestList(shttpd_arg* arg, const char* prefix = nullptr);

    // Counts the next object; true when it belongs in the answer.
    bool Take();
    void Add(Json::Value object);
    // {"ResultCount", "TotalCount" when paging, key: [...] when not empty}
    // as a text answer.
    void Answer(shttpd_arg* arg, const char* key);

private:
    int mStart = 0;
    int mEnd = 0;
    int mIndex = 0;
    Json::Value mItems{Json::arrayValue};
};
