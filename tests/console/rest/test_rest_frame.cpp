// The REST frame without a storage server: the request record's accessors,
// the path and request helpers, the conversions, the answers byte for byte,
// and the entry point's own rules.
#include "console/native/native_api.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/shttpd.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A request record over its own output buffer, as the entry point builds it.
struct Record {
    // The buffer has at least one byte, so its data pointer is usable even in the case without
    // capacity, while the record itself is told the true capacity of 0.
    explicit Record(int capacity = 4096, std::string inputText = "", std::string headerBlock = "")
        : buffer(capacity > 0 ? capacity : 1), input(std::move(inputText)), headers(std::move(headerBlock))
    {
        // The pointers are taken from the members, not from the parameters, which have been moved
        // from by now. They stay good as long as the record is neither copied nor moved and its
        // strings are not changed.
        head = {headers.c_str(), "GET", "/storageservers"};
        arg.request = &head;
        arg.input.data = input.c_str();
        arg.input.length = static_cast<int32_t>(input.size());
        arg.output.data = buffer.data();
        arg.output.capacity = capacity;
    }
    // Reading a body may leave state on the record between calls; it is given back here however
    // the test ends. Records that never read a body come here with none.
    ~Record() { ReleaseBodyState(&arg); }

    // Goes by the written count rather than by a terminator. For a cut answer that count includes
    // the terminator, so such a text ends in a zero byte.
    std::string Output() const { return std::string(buffer.data(), arg.output.written); }

    std::vector<char> buffer;
    std::string input;
    std::string headers;
    request_head head{};
    shttpd_arg arg{};
};

// ---- accessors ----

TEST(RestAccessors, PrintfFillsThenCuts)
{
    // The result excludes the terminator when the text fits but includes it when the text is cut.
    // "hello" with 6 bytes free adds 5; with 5 free it also adds 5, but those are "hell" and the
    // terminator. After 4 of 8 bytes are used, "hel" and a terminator fill the other 4.
    struct Case {
        const char* what;
        int capacity;
        int writtenBefore;
        const char* text;
        int added;
        int writtenAfter;
    } cases[] = {
        {"fits", 16, 0, "hello", 5, 5},
        {"fits with its terminator exactly", 6, 0, "hello", 5, 5},
        {"one short: cut, terminator last", 5, 0, "hello", 5, 5},
        {"cut after earlier output", 8, 4, "hello", 4, 8},
        {"full buffer", 8, 8, "x", 0, 8},
        {"no capacity", 0, 0, "x", 0, 0},
    };
    for (const Case& c : cases) {
        Record record(c.capacity);
        record.arg.output.written = c.writtenBefore;
        EXPECT_EQ(shttpd_printf(&record.arg, "%s", c.text), c.added) << c.what;
        EXPECT_EQ(record.arg.output.written, c.writtenAfter) << c.what;
    }
    // The counts alone cannot tell the fitting case from the one that is a byte short, since both
    // are 5, so the text itself is checked.
    Record cut(5);
    shttpd_printf(&cut.arg, "hello");
    EXPECT_EQ(std::string(cut.buffer.data()), "hell") << "the last byte of a cut answer is its terminator";

    // With no buffer or no record there is nowhere to write, and the answer is 0 rather than an
    // error code.
    Record noBuffer;
    noBuffer.arg.output.data = nullptr;
    EXPECT_EQ(shttpd_printf(&noBuffer.arg, "x"), 0);
    EXPECT_EQ(shttpd_printf(nullptr, "x"), 0);
}

TEST(RestAccessors, GetHeader)
{
    // The block mixes the awkward forms: blanks and a tab before a value, nothing after a colon, a
    // single blank after a colon, and a longer name that begins with a wanted one.
    Record record(16, "", "Host: a\r\nContent-Length: \t 42\r\nX-Empty:\r\nX-Short: \r\nContent-Lengthy: 9\r\n");
    struct Case {
        const char* name;
        const char* value;  // null: no match
    } cases[] = {
        {"Content-Length", "42\r\n"},
        {"content-length", "42\r\n"},
        {"Host", "a\r\n"},
        {"X-Empty", nullptr},  // not longer than the name and its colon
        {"X-Short", "\r\n"},
        {"Missing", nullptr},
        {"Content", nullptr},  // a prefix of a name is no match
    };
    for (const Case& c : cases) {
        const char* value = shttpd_get_header(&record.arg, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << c.name;
        } else {
            ASSERT_NE(value, nullptr) << c.name;
            // The value is a pointer into the header block and runs on through the following
            // headers, so only the expected length is compared. Callers must stop at the line end
            // themselves.
            EXPECT_EQ(std::string(value, std::strlen(c.value)), c.value) << c.name;
        }
    }
    EXPECT_EQ(shttpd_get_header(&record.arg, nullptr), nullptr);
    record.head.headers = nullptr;
    EXPECT_EQ(shttpd_get_header(&record.arg, "Host"), nullptr);
}

TEST(RestAccessors, GetVarDecodes)
{
    // The result is the decoded length, or -1 when the name is missing; a name without a value
    // gives 0. In "x%41+y" the escape becomes A and the plus a blank, which makes 4 characters.
    // Broken escapes such as %4 and %zz are kept as they are. A size of 4 leaves room for 3
    // characters and the terminator.
    struct Case {
        const char* name;
        const char* text;
        int size;
        int result;
        std::string value;
    } cases[] = {
        {"a", "ab=1&a=x%41+y", 32, 4, "xA y"},
        {"ab", "ab=1&a=x%41+y", 32, 1, "1"},
        {"a", "a=%4", 32, 2, "%4"},
        {"a", "a=%zz", 32, 3, "%zz"},
        {"a", "a=%6a%6A", 32, 2, "jj"},
        {"a", "b=1&a", 32, 0, ""},
        {"a", "b=1&a&c=2", 32, 0, ""},
        {"c", "ab=1&a=2", 32, -1, ""},
        {"A", "a=1", 32, -1, ""},  // names are case-sensitive
        {"a", "a=abcdef", 4, 3, "abc"},
        {"a", "a=", 32, 0, ""},
    };
    for (const Case& c : cases) {
        char out[32];
        // Filled with a letter so that an output left alone would show. Even when the name is
        // missing, the call must leave an empty text.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(shttpd_get_var(c.name, c.text, static_cast<int>(std::strlen(c.text)), out, c.size), c.result)
            << c.name << " in " << c.text;
        EXPECT_EQ(std::string(out), c.value) << c.name << " in " << c.text;
    }
    // Only the given length of the text is looked at.
    char out[8];
    // Four bytes of the text are "a=12", so the value ends there although more digits follow.
    EXPECT_EQ(shttpd_get_vars("a", "a=12345", 4, out, sizeof out), 2);
    EXPECT_STREQ(out, "12");
    // An output without room, a missing text and a missing output all give the same -1 as a name
    // that is not found.
    EXPECT_EQ(shttpd_get_var("a", "a=1", 3, out, 0), -1);
    EXPECT_EQ(shttpd_get_var("a", nullptr, 3, out, sizeof out), -1);
    EXPECT_EQ(shttpd_get_var("a", "a=1", 3, nullptr, 8), -1);
}

TEST(RestAccessors, GetEnv)
{
    Record record;
    // Two names are known, matched with their case. Anything else, a null record included, gives
    // an empty text instead of null, so callers can compare the result without a check.
    EXPECT_STREQ(shttpd_get_env(&record.arg, "REQUEST_METHOD"), "GET");
    EXPECT_STREQ(shttpd_get_env(&record.arg, "REQUEST_URI"), "/storageservers");
    EXPECT_STREQ(shttpd_get_env(&record.arg, "request_method"), "");
    EXPECT_STREQ(shttpd_get_env(&record.arg, "QUERY_STRING"), "");
    EXPECT_STREQ(shttpd_get_env(nullptr, "REQUEST_URI"), "");
}

// ---- paths ----

TEST(RestPaths, GetIdAndChild)
{
    // The ID tells three cases apart: -1 when nothing follows the prefix, 0 when the segment is no
    // usable number, otherwise the number. "/targets/" has a segment, though an empty one, and so
    // gives 0. The rest begins with its slash.
    struct Case {
        const char* path;
        const char* prefix;
        int64_t id;
        const char* rest;  // null: none
    } cases[] = {
        {"/targets/12/enable", "/targets", 12, "/enable"},
        {"/targets/12", "/targets", 12, nullptr},
        {"/targets", "/targets", -1, nullptr},
        {"/targets/", "/targets", 0, nullptr},
        {"/targets/abc/x", "/targets", 0, "/x"},
        {"/targets/7/", "/targets/", 7, "/"},
        // A segment that is no ID reads as 0, never as another number.
        {"/storageservers/-3", "/storageservers", 0, nullptr},
        {"/storageservers/+3", "/storageservers", 0, nullptr},
        {"/storageservers/9223372036854775807", "/storageservers", INT64_MAX, nullptr},
        {"/storageservers/9223372036854775808", "/storageservers", 0, nullptr},
    };
    for (const Case& c : cases) {
        // Set to a text first, so the null check below fails if the call does not write it.
        const char* rest = "unset";
        EXPECT_EQ(GetID(c.path, c.prefix, &rest), c.id) << c.path;
        if (c.rest)
            EXPECT_STREQ(rest, c.rest) << c.path;
        else
            EXPECT_EQ(rest, nullptr) << c.path;
    }
    // The fault in words, the same for every route that reads an ID.
    const struct {
        const char* segment;
        const char* problem;  // null: an ID
    } segments[] = {
        {"12", nullptr},
        {"9223372036854775807", nullptr},
        {"-1", "is not a number"},
        {"1x", "is not a number"},
        {"0", "names nothing"},
        {"01", "names nothing"},
        {"9223372036854775808", "is beyond the largest ID"},
        {"99999999999999999999", "is beyond the largest ID"},
    };
    for (const auto& c : segments) {
        std::string problem;
        const std::string path = std::string("/targets/") + c.segment;
        EXPECT_EQ(StrictIdSegment(path.c_str(), "/targets", &problem), c.problem == nullptr) << c.segment;
        if (c.problem) {
            // Only a part is searched for, because the message also quotes the segment and the
            // kind of object around it.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.segment << ": " << problem;
        }
    }
    char text[kRestSegmentSize];
    const char* rest = nullptr;
    // The segment is taken as text, blank and dot included, up to the next slash.
    EXPECT_EQ(GetLongID("/files/a b.txt/more", text, "/files", &rest), 0);
    EXPECT_STREQ(text, "a b.txt");
    EXPECT_STREQ(rest, "/more");
    // A segment of 300 characters is cut to what the buffer holds, less the terminator, and still
    // counts as found. The last argument may be null when the rest is not wanted.
    const std::string longPath = "/files/" + std::string(300, 'x');
    EXPECT_EQ(GetLongID(longPath.c_str(), text, "/files", nullptr), 0);
    EXPECT_EQ(std::strlen(text), static_cast<size_t>(kRestSegmentSize - 1));
    EXPECT_EQ(GetLongID("/files", text, "/files", nullptr), -1);

    const char* child = nullptr;
    // The child keeps its leading slash. A longer word such as "/targetsx" does not count as below
    // the prefix, and the prefix alone has no child, so both give -1.
    EXPECT_EQ(GetChild("/targets/3", "/targets", &child), 0);
    EXPECT_STREQ(child, "/3");
    EXPECT_EQ(GetChild("/targetsx", "/targets", &child), -1);
    EXPECT_EQ(GetChild("/targets", "/targets", &child), -1);
}

TEST(RestPaths, RootAndChildNodes)
{
    // Both tests ignore case. A root may carry one trailing slash, and it also counts as a child
    // node: the second test asks whether the path is at or below the prefix, so only deeper paths
    // tell the two apart.
    struct Case {
        const char* path;
        bool root;
        bool children;
    } cases[] = {
        {"/targets", true, true},     {"/Targets/", true, true},  {"/targets/1", false, true},
        {"/TARGETS/1/x", false, true}, {"/targetsx", false, false}, {"/target", false, false},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRoot(c.path, "/targets"), c.root) << (c.path ? c.path : "null");
        EXPECT_EQ(IsChildNodes(c.path, "/targets"), c.children) << (c.path ? c.path : "null");
    }
}

// ---- request helpers ----

TEST(RestRequest, SplitIds)
{
    // The count goes in as the capacity and comes out as the number of IDs, so "1,2,3,4" with room
    // for 2 gives 1 and 2. An empty or unreadable part reads as 0, as in ",5", but a trailing
    // comma adds nothing, so "4," is one ID.
    struct Case {
        const char* text;
        int capacity;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"1,2,30", 8, {1, 2, 30}}, {",5", 8, {0, 5}},   {"", 8, {}},
        {"1,2,3,4", 2, {1, 2}},    {"7,x,9", 8, {7, 0, 9}}, {"4,", 8, {4}},
    };
    for (const Case& c : cases) {
        uint32_t ids[8] = {};
        int count = c.capacity;
        SplitIds(c.text, ids, &count, ',');
        EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), c.ids) << c.text;
    }
}

TEST(RestRequest, PagingFromTheRequestLine)
{
    // Paging needs both values: if one is missing or empty, both come back as 0, which stands for
    // no paging. The order of the two in the query does not matter.
    struct Case {
        const char* line;
        int start;
        int end;
    } cases[] = {
        {"GET /storageservers?Start=2&End=4 HTTP/1.1", 2, 4},
        {"GET /storageservers?End=4&Start=2&x=1 HTTP/1.1", 2, 4},
        {"GET /storageservers?Start=2 HTTP/1.1", 0, 0},
        {"GET /storageservers?Start=&End=4 HTTP/1.1", 0, 0},
        {"GET /storageservers HTTP/1.1", 0, 0},
        {"GET /storageservers?Start=2&End=4", 0, 0},  // no blank after the query
    };
    for (const Case& c : cases) {
        Record record(64, c.line);
        // Neither value can come from a good answer, so an output that was not written shows up
        // even where 0 is expected.
        int start = -1, end = -1;
        QueryParameters(&record.arg, &start, &end, nullptr);
        EXPECT_EQ(start, c.start) << c.line;
        EXPECT_EQ(end, c.end) << c.line;
    }
    // The prefix is put before both names, which lets one request page several lists
    // independently.
    Record prefixed(64, "GET /x?TargetStart=1&TargetEnd=3 HTTP/1.1");
    int start = 0, end = 0;
    QueryParameters(&prefixed.arg, &start, &end, "Target");
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
}

TEST(RestRequest, ListAnswerPagesAndCounts)
{
    // The window takes Start and leaves End out: 2 to 4 of the items 0 to 4 gives 2 and 3.
    // TotalCount appears only when the request pages. With the ends reversed no item is taken, and
    // the list member is missing rather than empty.
    struct Case {
        const char* line;
        std::string body;
    } cases[] = {
        {"GET /x?Start=2&End=4 HTTP/1.1",
         "{\n   \"ResultCount\" : 2,\n   \"Things\" : [ 2, 3 ],\n   \"TotalCount\" : 5\n}\n"},
        {"GET /x?Start=2 HTTP/1.1", "{\n   \"ResultCount\" : 5,\n   \"Things\" : [ 0, 1, 2, 3, 4 ]\n}\n"},
        {"GET /x?Start=4&End=2 HTTP/1.1", "{\n   \"ResultCount\" : 0,\n   \"TotalCount\" : 5\n}\n"},
    };
    for (const Case& c : cases) {
        Record record(4096, c.line);
        RestList list(&record.arg);
        // Take is called once for each item, wanted or not, since it counts toward the total and
        // decides whether the item falls in the window. Skipping the call for an item would shift
        // the page and lower TotalCount.
        for (int i = 0; i < 5; i++)
            if (list.Take()) list.Add(i);
        list.Answer(&record.arg, "Things");
        const std::string out = record.Output();
        // The four characters skipped are the blank line that ends the head, so only the body is
        // compared.
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), c.body) << c.line;
    }
}

TEST(RestRequest, PostHandlerCollectsTheBody)
{
    // The body is exactly the 7 bytes that its header announces, so a single call completes it.
    // The result says whether to go on; done says whether the whole body is there. ParseBody is
    // called only after that.
    Record body(64, "{\"a\":1}", "Content-Length: 7\r\n");
    bool done = true;
    EXPECT_TRUE(post_handler(&body.arg, &done));
    EXPECT_TRUE(done);
    EXPECT_EQ(body.arg.input.consumed, 7);
    Json::Value value;
    EXPECT_TRUE(ParseBody(&body.arg, &value));
    EXPECT_EQ(value["a"].asInt(), 1);

    // Four of the announced 7 bytes are here: the call succeeds but is not done, and what it has
    // so far stays with the record until the next call.
    Record partial(64, "{\"a\"", "Content-Length: 7\r\n");
    EXPECT_TRUE(post_handler(&partial.arg, &done));
    EXPECT_FALSE(done);

    // Without a length the end of the body cannot be known, so the handler answers itself and
    // marks the output as ended. The caller must stop on false and write nothing more.
    Record noLength(64, "{}", "Host: x\r\n");
    EXPECT_FALSE(post_handler(&noLength.arg, &done));
    EXPECT_FALSE(done);
    EXPECT_EQ(noLength.Output(), "HTTP/1.0 411 Length Required\n\n");
    EXPECT_NE(noLength.arg.flags & SHTTPD_END_OF_OUTPUT, 0u);

    // An abandoned request gives its progress back.
    partial.arg.flags |= SHTTPD_CONNECTION_ERROR;
    EXPECT_FALSE(post_handler(&partial.arg, &done));
    EXPECT_EQ(partial.arg.body_state, nullptr);
}

// ---- conversions ----

TEST(RestConvert, TextForms)
{
    EXPECT_EQ(FakePassword("secret7"), "*******");
    EXPECT_EQ(FakePassword(""), "");
    // The milliseconds are left at 0 and must still be written, as three digits.
    SYSTEMTIME time{};
    time.wYear = 2024;
    time.wMonth = 3;
    time.wDay = 5;
    time.wHour = 14;
    time.wMinute = 7;
    time.wSecond = 9;
    EXPECT_EQ(Systime2Str(time), "2024-03-05 14:07:09.000");
    EXPECT_EQ(Systime2Str(SYSTEMTIME{}), "") << "no time set";
    // Reading is more lenient than writing: a one-digit day and a blank before the milliseconds
    // are both accepted.
    const SYSTEMTIME back = Str2Systime("2024-03-5 14:07:09 250");
    EXPECT_EQ(back.wYear, 2024u);
    EXPECT_EQ(back.wMonth, 3u);
    EXPECT_EQ(back.wDay, 5u);
    EXPECT_EQ(back.wHour, 14u);
    EXPECT_EQ(back.wSecond, 9u);
    EXPECT_EQ(back.wMilliseconds, 250u);
    // That day was a Tuesday, which would be 2. The weekday is not worked out from the date, so
    // callers cannot rely on it.
    EXPECT_EQ(back.wDayOfWeek, 0u);
    EXPECT_EQ(Str2Systime("2024-xx").wMonth, 0u);
    // The leading zero byte shows that the length decides and not a terminator. The digits come
    // out in upper case, two for each byte.
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ(Bin2Str(bytes, 3), "00AB7F");
    EXPECT_EQ(Bin2Str(bytes, 0), "");
    const unsigned char v4[4] = {192, 0, 2, 9};
    // The first argument is the address family. Under 2 the four bytes are printed in the order
    // they are stored; a family that is not known gives an empty text.
    EXPECT_EQ(Ip2Str(2, v4), "192.0.2.9");
    EXPECT_EQ(Ip2Str(7, v4), "");
    unsigned char v6[16] = {};
    // The bytes are stored in network order: 2001 starts with 0x20 in the first byte, and the
    // final 1 is in the last. The result is 1 for a good address and 0 for a text that is none.
    EXPECT_EQ(Str2Ip(30, "2001:db8::1", v6), 1);
    EXPECT_EQ(v6[0], 0x20);
    EXPECT_EQ(v6[15], 1);
    EXPECT_EQ(Str2Ip(2, "not an address", v6), 0);
}

// ---- answers ----

std::string Answer(void (*write)(shttpd_arg*))
{
    // Each writer gets a fresh record, so nothing from an earlier answer can show up. It must also
    // mark the end of the output, which the text alone would not reveal.
    Record record;
    write(&record.arg);
    EXPECT_NE(record.arg.flags & SHTTPD_END_OF_OUTPUT, 0u);
    return record.Output();
}

// A text answer as it must be: head, the body's length, the body.
std::string TextAnswer(const std::string& body)
{
    // The length is counted from the expected body, so a case needs to state only the body and a
    // wrong Content-Length still fails.
    return "HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A refusal's answer: its error status line, JSON, the body's length, the body.
std::string RefusalAnswer(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RestAnswers, ExactTexts)
{
    // Texts with "100%d", "a%s" and "99%" must come out unchanged, which proves that a message is
    // never used as a format. A failing result drops the ID it was given, and -111 passed as an
    // unsigned number comes back as -111. A sub-code replaces ReturnCode in the body while the
    // status line stays 500.
    struct Case {
        const char* what;
        void (*write)(shttpd_arg*);
        std::string expected;
    } cases[] = {
        {"text", [](shttpd_arg* a) { ReturnResponse(a, "100%d"); }, TextAnswer("100%d")},
        {"attachment", [](shttpd_arg* a) { ReturnAttach(a, "log\n"); },
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;filename=filename.log\r\nContent-Length: 4\r\n\r\nlog\n"},
        {"result 0 without id", [](shttpd_arg* a) { ReturnResult(a, 0, kRestNoId); },
         TextAnswer("{\n   \"ReturnCode\" : 0\n}\n")},
        {"result 0 with id", [](shttpd_arg* a) { ReturnResult(a, 0, 7); },
         TextAnswer("{\n   \"ID\" : 7,\n   \"ReturnCode\" : 0\n}\n")},
        {"code without message takes the words of the code", [](shttpd_arg* a) { ReturnResult(a, -153, 9); },
         RefusalAnswer("409 Conflict",
                       "{\n   \"Message\" : \"a snapshot of that name exists already\",\n   \"ReturnCode\" : -153\n}\n")},
        {"small code of a management call is a system error", [](shttpd_arg* a) { ReturnResult(a, -2, 9); },
         RefusalAnswer("404 Not Found",
                       "{\n   \"Message\" : \"the file or folder does not exist\",\n   \"ReturnCode\" : -2\n}\n")},
        {"negative code with message", [](shttpd_arg* a) { ReturnResult(a, static_cast<uint32_t>(-111), 1, "a%s"); },
         RefusalAnswer("409 Conflict", "{\n   \"Message\" : \"a%s\",\n   \"ReturnCode\" : -111\n}\n")},
        {"error", [](shttpd_arg* a) { HttpError(a, 403); },
         "HTTP/1.1 403 Request Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 71\r\n\r\n"
         "{\n   \"Message\" : \"no such resource or action\",\n   \"ReturnCode\" : 403\n}\n"},
        {"error with sub", [](shttpd_arg* a) { HttpError(a, 500, -116); },
         "HTTP/1.1 500 Request Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 102\r\n\r\n"
         "{\n   \"Message\" : \"the storage server could not read the object (code -116)\",\n"
         "   \"ReturnCode\" : -116\n}\n"},
        {"error naming a field", [](shttpd_arg* a) { RestError(a, 400, "the port is 99%", "Port"); },
         "HTTP/1.1 400 Request Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 81\r\n\r\n"
         "{\n   \"Field\" : \"Port\",\n   \"Message\" : \"the port is 99%\",\n   \"ReturnCode\" : 400\n}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Answer(c.write), c.expected) << c.what;

    // The form that takes an object adds ReturnCode to it. The other members are kept and come out
    // sorted by name.
    Json::Value value(Json::objectValue);
    value["Extra"] = "x";
    Record record;
    ReturnResult(&record.arg, 3, value);
    EXPECT_EQ(record.Output().substr(record.Output().find("\r\n\r\n") + 4),
              "{\n   \"Extra\" : \"x\",\n   \"ReturnCode\" : 3\n}\n");
}

// ---- the entry point ----

struct Reply {
    // Two levels of outcome: the result is that of the call itself, while the status is the HTTP
    // status of the answer. A refused request still has the result 0.
    int32_t result = 0;
    int32_t status = 0;
    std::string body;
};

// The answer's text belongs to the caller and must go back through StorageServersFree, so it is
// copied before that. Freeing null is allowed, which spares a check when there was no answer.
Reply Call(const char* method, const char* path, const char* query = nullptr, const char* body = nullptr)
{
    Reply reply;
    char* out = nullptr;
    reply.result = StorageServersJsonApi(method, path, query, body, &out, &reply.status);
    if (out) reply.body = out;
    StorageServersFree(out);
    return reply;
}

TEST(RestEntry, RequiredArguments)
{
    // A marker that is only compared and never read through. With any of the four required
    // arguments missing, the call gives -1 and must write to neither output, so a caller must not
    // use or free them then. The query and the body may be null.
    char* out = reinterpret_cast<char*>(1);
    int32_t status = 7;
    EXPECT_EQ(StorageServersJsonApi(nullptr, "/storageservers", nullptr, nullptr, &out, &status), -1);
    EXPECT_EQ(StorageServersJsonApi("GET", nullptr, nullptr, nullptr, &out, &status), -1);
    EXPECT_EQ(StorageServersJsonApi("GET", "/storageservers", nullptr, nullptr, nullptr, &status), -1);
    EXPECT_EQ(StorageServersJsonApi("GET", "/storageservers", nullptr, nullptr, &out, nullptr), -1);
    EXPECT_EQ(out, reinterpret_cast<char*>(1)) << "untouched";
    EXPECT_EQ(status, 7);
    StorageServersFree(nullptr);
}

// With no managed server: the list is empty, a server segment names
// nothing (404; text where an ID belongs 400), bodies that are not JSON
// objects answer 400, and unknown routes answer 403.
TEST(RestEntry, EmptyRegistry)
{
    const std::string forbidden = "{\n   \"Message\" : \"no such resource or action\",\n   \"ReturnCode\" : 403\n}\n";
    const std::string none = "{\n   \"Message\" : \"no storage server is managed\",\n   \"ReturnCode\" : 404\n}\n";
    const std::string zero = "{\n   \"Message\" : \"the storage server ID \\\"0\\\" names nothing (IDs start at 1)\",\n   \"ReturnCode\" : 400\n}\n";
    const std::string no999 =
        "{\n   \"Message\" : \"no managed storage server has the ID 999\",\n   \"ReturnCode\" : 404\n}\n";
    const std::string notObject = "{\n   \"Message\" : \"the body must be a JSON object\",\n   \"ReturnCode\" : 400\n}\n";
    // Nested past the reader's depth: refused in words, not an exception.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Server IDs fail in two ways: 0 and "1;2" are no valid IDs and give 400, while 999 is a good
    // ID that no server has and gives 404. The bad ID is reported before anything deeper in the
    // path or in the body. For a new server the answer names the field at fault, and a method in
    // lower case is accepted.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        std::string answer;
    } cases[] = {
        {"GET", "/storageservers", nullptr, 200, "{\n   \"ResultCount\" : 0\n}\n"},
        {"get", "/storageservers/", nullptr, 200, "{\n   \"ResultCount\" : 0\n}\n"},
        {"GET", "/storageservers/0", nullptr, 400, zero},
        {"GET", "/storageservers/999", nullptr, 404, no999},
        {"DELETE", "/storageservers/999", nullptr, 404, no999},
        {"DELETE", "/storageservers/1;2", nullptr, 400,
         "{\n   \"Message\" : \"the storage server ID \\\"1;2\\\" is not a number\",\n   \"ReturnCode\" : 400\n}\n"},
        {"PATCH", "/storageservers", nullptr, 403, forbidden},
        {"PUT", "/storageservers/0", "{}", 400, zero},
        {"DELETE", "/storageservers/0", nullptr, 400, zero},
        {"POST", "/storageservers", "{\"ServerName\": \"x\", \"Port\": \"abc\"}", 400,
         "{\n   \"Field\" : \"Port\",\n   \"Message\" : \"the port must be a number from 1 to 65535\",\n"
         "   \"ReturnCode\" : 400\n}\n"},
        {"POST", "/storageservers", "{\"Port\": 3261}", 400,
         "{\n   \"Field\" : \"ServerName\",\n   \"Message\" : \"the server name must be 1 to 255 bytes\",\n"
         "   \"ReturnCode\" : 400\n}\n"},
        {"POST", "/storageservers", "not json", 400,
         "{\n   \"Message\" : \"the body is not JSON: * Line 1, Column 1\\n  Syntax error: value, object or array "
         "expected.\\n\",\n   \"ReturnCode\" : 400\n}\n"},
        {"POST", "/storageservers", "[1, 2]", 400, notObject},
        {"POST", "/storageservers", deep.c_str(), 400,
         "{\n   \"Message\" : \"the body is not JSON: the JSON nests too deeply\",\n   \"ReturnCode\" : 400\n}\n"},
        {"GET", "/other", nullptr, 403, forbidden},
        {"GET", "/storageservers/0/smtp", nullptr, 400, zero},
        {"PUT", "/storageservers/0/smtp", "{}", 400, zero},
    };
    for (const Case& c : cases) {
        const Reply reply = Call(c.method, c.path, nullptr, c.body);
        // Refusals count as answered requests, so the call itself returns 0 for the error cases
        // too.
        EXPECT_EQ(reply.result, 0) << c.method << " " << c.path;
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.path;
    }
}

}  // namespace
