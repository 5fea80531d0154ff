/*
 * Takes a request from raw input to checked values and builds list answers. ReadBody runs the body
 * path: post_handler counts bytes until Content-Length is reached, ParseBody turns the input into
 * JSON, and ZeroByteAt searches the result before a handler sees it. The count lives in
 * arg->body_state between calls, until ReleaseBodyState frees it. Paging values come from the
 * query and steer RestList, which expects Take for each object, Add for those it accepts, and
 * Answer last.
 */
#include "console/rest/rest_request.h"

#include "console/rest/rest_answers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

bool post_handler(shttpd_arg* arg, bool* done)
{
    *done = false;
    // An abandoned request has its progress freed here, before the header check, so no 411 is
    // written for it.
    if ((arg->flags & SHTTPD_CONNECTION_ERROR) != 0 && arg->body_state != nullptr) {
        ReleaseBodyState(arg);
        return false;
    }
    const char* length = shttpd_get_header(arg, "Content-Length");
    if (length == nullptr) {
        shttpd_printf(arg, "HTTP/1.0 411 Length Required\n\n");
        arg->flags |= SHTTPD_END_OF_OUTPUT;
        return false;
    }
    // Made on the first call only; later calls add to the same count. A Content-Length of 0 is
    // complete at once, since 0 received already meets 0 expected.
    if (arg->body_state == nullptr) arg->body_state = new body_progress{std::strtoul(length, nullptr, 10), 0};
    if (arg->input.length > 0) arg->body_state->received += static_cast<uint64_t>(arg->input.length);
    arg->input.consumed = arg->input.length;
    *done = arg->body_state->received >= arg->body_state->expected;
    return true;
}

void ReleaseBodyState(shttpd_arg* arg)
{
    // Setting the pointer to null makes a second release harmless and lets post_handler start a
    // new count.
    delete arg->body_state;
    arg->body_state = nullptr;
}

namespace {

constexpr size_t kQueryMax = 255;
constexpr int kQueryValueSize = 128;

// The query of the request line: after the first "?" up to the next blank.
std::string QueryText(const shttpd_arg* arg)
{
    if (arg->input.data == nullptr || arg->input.length <= 0) return {};
    const std::string line(arg->input.data, static_cast<size_t>(arg->input.length));
    const size_t mark = line.find('?');
    if (mark == std::string::npos) return {};
    // The blank is required: without it the end of the query is unknown, and nothing is read. "GET
    // /targets?Start=0&End=20 HTTP/1.0" gives "Start=0&End=20".
    const size_t blank = line.find(' ', mark + 1);
    if (blank == std::string::npos) return {};
    return line.substr(mark + 1, std::min(blank - mark - 1, kQueryMax));
}

}  // namespace

bool QueryValue(const shttpd_arg* arg, const char* name, char* out, int size)
{
    const std::string query = QueryText(arg);
    return shttpd_get_var(name, query.c_str(), static_cast<int>(query.size()), out, size) > 0;
}

void QueryParameters(shttpd_arg* arg, int* start, int* end, const char* prefix)
{
    *start = 0;
    *end = 0;
    const std::string base = prefix ? prefix : "";
    char first[kQueryValueSize];
    char last[kQueryValueSize];
    // Both values are fetched before either result is set, so a lone Start or End leaves 0 and 0,
    // which RestList takes as no paging.
    if (!QueryValue(arg, (base + "Start").c_str(), first, sizeof first)) return;
    if (!QueryValue(arg, (base + "End").c_str(), last, sizeof last)) return;
    *start = std::atoi(first);
    *end = std::atoi(last);
}

void SplitIds(const char* text, uint32_t* ids, int* count, char separator)
{
    // Read before *count is reset, as the same variable brings the capacity in and takes the
    // number out. Pieces beyond the capacity are dropped without notice. With ',' the text "4,,7,"
    // gives 4, 0, 7.
    const int capacity = *count;
    *count = 0;
    if (text == nullptr || ids == nullptr) return;
    constexpr size_t kPieceMax = 128;
    // A leading separator gives a first 0; a trailing one ends the list.
    for (const char* piece = text; *count < capacity && *piece != '\0';) {
        const char* next = std::strchr(piece, separator);
        const size_t full = next ? static_cast<size_t>(next - piece) : std::strlen(piece);
        const std::string digits(piece, std::min(full, kPieceMax));
        ids[(*count)++] = static_cast<uint32_t>(std::atoi(digits.c_str()));
        if (next == nullptr) break;
        piece = next + 1;
    }
}

// Searches depth first and stops at the first hit, building the place on the way down, as in
// "Ids[2]". Numbers, booleans and null hold no text and give the empty result.
std::string ZeroByteAt(const Json::Value& value, const std::string& where)
{
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // Fetched as a begin and end pair, because a C string would stop at the very byte being
        // looked for.
        value.getString(&begin, &end);
        if (std::memchr(begin, '\0', static_cast<size_t>(end - begin)) == nullptr) return std::string();
        return where.empty() ? std::string("(the body)") : where;
    }
    if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            std::string found = ZeroByteAt(value[i], where + "[" + std::to_string(i) + "]");
            if (!found.empty()) return found;
        }
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = it.name();
            const size_t zero = key.find('\0');
            if (zero != std::string::npos)
                return "the key \"" + (where.empty() ? "" : where + ".") + key.substr(0, zero) + "...\"";
            const std::string inside = where.empty() ? key : where + "." + key;
            std::string found = ZeroByteAt(*it, inside);
            if (!found.empty()) return found;
        }
    }
    return std::string();
}

bool ParseBody(shttpd_arg* arg, Json::Value* value, std::string* error)
{
    const char* text = arg->input.data ? arg->input.data : "";
    const size_t length = arg->input.length > 0 ? static_cast<size_t>(arg->input.length) : 0;
    Json::Reader reader;
    try {
        if (reader.parse(text, text + length, *value, true)) {
            const std::string zero = ZeroByteAt(*value, std::string());
            if (zero.empty()) return true;
            *value = Json::Value();
            if (error) *error = ZeroByteWords(zero);
            return false;
        }
    } catch (const Json::Exception&) {
        // The reader throws rather than recurse past its depth limit.
        *value = Json::Value();
        if (error) *error = "the JSON nests too deeply";
        return false;
    }
    if (error) *error = reader.getFormattedErrorMessages();
    return false;
}

std::string BodyRefusalWords(const std::string& error)
{
    // A zero byte is refused by its own words (the body is JSON).
    return error.rfind(kZeroByteRefusal, 0) == 0 ? error : "the body is not JSON: " + error;
}

std::string ZeroByteWords(const std::string& where)
{
    return std::string(kZeroByteRefusal) + where + " is refused: no name, path or secret holds one (it would cut the "
           "text short); nothing was made or changed";
}

bool ReadBody(shttpd_arg* arg, Json::Value* body)
{
    bool done = false;
    // Also false while the body is still arriving; nothing is answered then, and the handler
    // simply returns.
    if (!post_handler(arg, &done) || !done) return false;
    std::string error;
    if (!ParseBody(arg, body, &error)) {
        RestError(arg, 400, BodyRefusalWords(error));
        return false;
    }
    // Valid JSON such as [1, 2] gets this far but has no keys for a handler to read.
    if (!body->isObject()) {
        RestError(arg, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

RestList::RestList(shttpd_arg* arg, const char* prefix)
{
    QueryParameters(arg, &mStart, &mEnd, prefix);
}

bool RestList::Take()
{
    // Counted even for objects outside the page, so Take must be called for every object or
    // TotalCount falls short. Start=10 and End=20 keep indexes 10 to 19.
    const int index = mIndex++;
    if (mStart == 0 && mEnd == 0) return true;
    return index >= mStart && index < mEnd;
}

void RestList::Add(Json::Value object)
{
    mItems.append(std::move(object));
}

void RestList::Answer(shttpd_arg* arg, const char* key)
{
    Json::Value answer(Json::objectValue);
    answer["ResultCount"] = static_cast<int>(mItems.size());
    // With 25 objects offered and that page, ResultCount is 10 and TotalCount 25.
    if (mStart != 0 || mEnd != 0) answer["TotalCount"] = mIndex;
    if (!mItems.empty()) answer[key] = mItems;
    ReturnResponse(arg, answer);
}
