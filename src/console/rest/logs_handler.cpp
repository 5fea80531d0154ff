#include "console/rest/logs_handler.h"

#include "console/rest/rest_answers.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

namespace {

// Lines are read in chunks of this many, each into a buffer of this size.
constexpr DWORD kChunkLines = 640;
constexpr DWORD kChunkBytes = 655360;
// The export reads the log in one piece of at most this size.
constexpr DWORD kExportBytes = 16u << 20;

// Longest value taken from the query.
constexpr int kQueryValueSize = 128;

// Longest number, date, time and source of a log line, as their fields
// hold them.
constexpr size_t kNumberMax = 31;
constexpr size_t kDateTimeMax = 31;
constexpr size_t kSourceMax = 255;

// A query number under either spelling; false when neither is there with a
// value.
bool QueryNumber(const shttpd_arg* arg, const char* name, const char* otherName, int* value)
{
    char text[kQueryValueSize];
    for (const char* key : {name, otherName}) {
        if (QueryValue(arg, key, text, sizeof text)) {
            *value = std::atoi(text);
            return true;
        }
    }
    return false;
}

// The lines to read: [first, end). Both bounds are unsigned, so a negative
// Start reads nothing and a negative End reads to the end of the log.
struct LineRange {
    DWORD first;
    DWORD end;
};

LineRange RequestedLines(shttpd_arg* arg, DWORD total)
{
    int start = 0;
    int end = 0;
    if (!QueryNumber(arg, "Start", "start", &start) || !QueryNumber(arg, "End", "end", &end)) return {0, total};
    return {static_cast<DWORD>(start), std::min(static_cast<DWORD>(end), total)};
}

// Splits off the text up to the next blank; false when there is none.
bool NextField(std::string_view* line, std::string* field, size_t max)
{
    const size_t blank = line->find(' ');
    if (blank == std::string_view::npos) return false;
    *field = std::string(line->substr(0, std::min(blank, max)));
    line->remove_prefix(blank + 1);
    return true;
}

// "flag level date time [source] message": the flag tells whether a
// source is there.
bool ParseLogLine(std::string_view line, Json::Value* item)
{
    std::string flag, level, date, time, source;
    if (!NextField(&line, &flag, kNumberMax)) return false;
    const bool withSource = std::atoi(flag.c_str()) != 0;
    if (!NextField(&line, &level, kNumberMax) || !NextField(&line, &date, kDateTimeMax) ||
        !NextField(&line, &time, kDateTimeMax))
        return false;
    if (withSource && !NextField(&line, &source, kSourceMax)) return false;
    (*item)["TargetName"] = source;
    (*item)["Date"] = date;
    (*item)["Time"] = time;
    (*item)["LogLevel"] = std::atoi(level.c_str());
    (*item)["Message"] = std::string(line);
    return true;
}

}  // namespace

int ParseLog(Json::Value& logs, const char* text, size_t length)
{
    const std::string_view all(text, length);
    int added = 0;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find("\r\n", at);
        if (end == std::string_view::npos) break;
        Json::Value item(Json::objectValue);
        if (ParseLogLine(all.substr(at, end - at), &item)) {
            logs.append(item);
            ++added;
        }
        at = end + 2;
    }
    return added;
}

namespace {

// Reads lines [first, end) of the log into logs; the number parsed.
DWORD ReadLogLines(CRemoteCallClient& client, DWORD first, DWORD end, Json::Value& logs)
{
    DWORD parsed = 0;
    std::vector<char> chunk(kChunkBytes);
    for (DWORD line = first; line < end;) {
        const DWORD last = line + std::min(kChunkLines, end - line);
        std::fill(chunk.begin(), chunk.end(), 0);
        DWORD size = kChunkBytes;
        if (client.ReadLogLines(line, last, chunk.data(), &size) != 0) break;
        parsed += static_cast<DWORD>(ParseLog(logs, chunk.data(), std::min(size, kChunkBytes)));
        line = last;
    }
    return parsed;
}

// The newest lines a filtered or newest-first view looks through.
constexpr DWORD kViewLines = 100000;

// Whether the entry's source or message holds the text, without regard to
// case; an empty text is in every entry.
bool HoldsText(const Json::Value& entry, const std::string& text)
{
    if (text.empty()) return true;
    auto lower = [](std::string value) {
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return value;
    };
    const std::string wanted = lower(text);
    return lower(entry["Message"].asString()).find(wanted) != std::string::npos ||
           lower(entry["TargetName"].asString()).find(wanted) != std::string::npos;
}

// The service writes its own traces at the level of ordinary events (0):
// lines in its developers' form, "key=value" fields, a step's "begin" or
// "end", a protocol stage. They are told apart here, so a reader can see
// the events without them.
bool IsWordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// "[TAG] ..." at the start.
bool StartsWithTraceTag(const std::string& message)
{
    if (message.empty() || message[0] != '[') return false;
    const size_t close = message.find(']');
    bool tag = close != std::string::npos && close > 1;
    for (size_t at = 1; tag && at < close; ++at)
        tag = std::isalpha(static_cast<unsigned char>(message[at])) != 0 || message[at] == '_' || message[at] == ' ';
    return tag;
}

bool IsTraceMessage(const std::string& message)
{
    if (StartsWithTraceTag(message)) return true;
    // "key=value" fields.
    for (size_t at = 1; at + 1 < message.size(); ++at)
        if (message[at] == '=' && IsWordCharacter(message[at - 1]) &&
            std::isspace(static_cast<unsigned char>(message[at + 1])) == 0)
            return true;
    // A step's "begin." / "end:" / "start.".
    for (const std::string word : {"begin", "end", "start"}) {
        for (size_t at = message.find(word); at != std::string::npos; at = message.find(word, at + 1)) {
            const size_t after = at + word.size();
            const bool wordStart = at == 0 || !IsWordCharacter(message[at - 1]);
            if (wordStart && after < message.size() && (message[after] == '.' || message[after] == ':')) return true;
        }
    }
    return false;
}

// Runs of entries that say the same (level, source and message) become one,
// the latest, with "Repeated" (how many) and the first one's date and time:
// a trace written every few seconds takes one row, not thousands.
std::vector<Json::Value> FoldRepeats(const std::vector<Json::Value>& entries)
{
    std::vector<Json::Value> folded;
    for (const Json::Value& entry : entries) {
        if (!folded.empty()) {
            Json::Value& last = folded.back();
            if (last["LogLevel"] == entry["LogLevel"] && last["TargetName"] == entry["TargetName"] &&
                last["Message"] == entry["Message"]) {
                const Json::Value firstDate = last.get("FirstDate", last["Date"]);
                const Json::Value firstTime = last.get("FirstTime", last["Time"]);
                const unsigned repeated = last.get("Repeated", 1).asUInt() + 1;
                last = entry;
                last["Repeated"] = repeated;
                last["FirstDate"] = firstDate;
                last["FirstTime"] = firstTime;
                continue;
            }
        }
        folded.push_back(entry);
    }
    return folded;
}

// The page a reader sees: "Order=newest" puts the newest entry first,
// "MinLevel" keeps entries of that level and above (traces count as
// information), "Traces=0" leaves out the service's traces, a line without a
// source is named the server's, "Text" keeps those that hold the text, and repeated
// entries are folded; the paging (Start, End) and
// the counts are then of the entries that passed.
void AnswerLogView(shttpd_arg* arg, CRemoteCallClient& client, DWORD total)
{
    int minimum = std::numeric_limits<int>::min();
    QueryNumber(arg, "MinLevel", "minlevel", &minimum);
    char order[kQueryValueSize] = {};
    const bool newest = QueryValue(arg, "Order", order, sizeof order) && strcasecmp(order, "newest") == 0;
    char text[kQueryValueSize] = {};
    if (!QueryValue(arg, "Text", text, sizeof text)) QueryValue(arg, "text", text, sizeof text);
    int traces = 1;
    QueryNumber(arg, "Traces", "traces", &traces);
    Json::Value read(Json::arrayValue);
    ReadLogLines(client, total > kViewLines ? total - kViewLines : 0, total, read);
    std::vector<Json::Value> kept;
    for (Json::Value& entry : read) {
        // A line without a source is the server's own.
        if (entry["TargetName"].asString().empty()) entry["TargetName"] = "server";
        // The trace level (below 0) filters as information does.
        const int level = entry["LogLevel"].asInt();
        // Its latency measures are warnings tagged as traces ("[LATENCY] ..."):
        // developers' figures, not events; a warning in words stays.
        const std::string message = entry["Message"].asString();
        const bool trace =
            level < 0 || (level == 0 && IsTraceMessage(message)) || (level == 1 && StartsWithTraceTag(message));
        if (trace) entry["IsTrace"] = true;
        if (std::max(level, 0) >= minimum && (traces != 0 || !trace) && HoldsText(entry, text))
            kept.push_back(entry);
    }
    kept = FoldRepeats(kept);
    if (newest) std::reverse(kept.begin(), kept.end());
    const LineRange range = RequestedLines(arg, static_cast<DWORD>(kept.size()));
    Json::Value answer(Json::objectValue);
    DWORD shown = 0;
    for (DWORD at = range.first; at < range.end; ++at, ++shown) answer["Logs"].append(kept[at]);
    answer["ResultCount"] = static_cast<Json::UInt>(shown);
    answer["TotalCount"] = static_cast<Json::UInt>(kept.size());
    ReturnResponse(arg, answer);
}

}  // namespace

void logs_json(shttpd_arg* arg, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        const DWORD total = client.GetLogLines();
        if (total == 0 && AnswerUnreachable(arg, client, "its log")) return;
        char text[kQueryValueSize];
        if (QueryValue(arg, "Order", text, sizeof text) || QueryValue(arg, "MinLevel", text, sizeof text) ||
            QueryValue(arg, "Text", text, sizeof text) || QueryValue(arg, "Traces", text, sizeof text))
            return AnswerLogView(arg, client, total);
        const LineRange range = RequestedLines(arg, total);
        Json::Value answer(Json::objectValue);
        Json::Value logs(Json::arrayValue);
        const DWORD parsed = ReadLogLines(client, range.first, range.end, logs);
        if (!logs.empty()) answer["Logs"] = logs;
        answer["ResultCount"] = static_cast<Json::UInt>(parsed);
        answer["TotalCount"] = static_cast<Json::UInt>(total);
        ReturnResponse(arg, answer);
    });
}

void logs_clear(shttpd_arg* arg, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) { ReturnResult(arg, client.ClearLog()); });
}

void logs_export(shttpd_arg* arg, uint64_t server)
{
    WithServer(arg, server, [arg](CRemoteCallClient& client) {
        // One byte more than is read, so the text always ends.
        std::vector<char> log(kExportBytes + 1, 0);
        DWORD read = 0;
        const DWORD result = client.ReadLogBuffer(0, kExportBytes, log.data(), &read);
        if (result != 0) return HttpError(arg, 500, static_cast<int>(result));
        log[std::min(read, kExportBytes)] = '\0';
        ReturnAttach(arg, log.data());
    });
}

void logs_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 500);
    const bool get = IsMethod(method, "GET");
    if (IsRoot(path, "/logs")) return get ? logs_json(arg, server) : HttpError(arg, 403);
    const char* child = nullptr;
    if (GetChild(path, "/logs", &child) == 0) {
        if (strcasecmp(child, "/clear") == 0 && IsMethod(method, "PUT")) return logs_clear(arg, server);
        if (strcasecmp(child, "/export") == 0 && get) return logs_export(arg, server);
    }
    HttpError(arg, 403);
}
