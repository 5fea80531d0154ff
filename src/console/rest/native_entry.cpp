// The entry points through which the web front end reaches the REST tree:
// each request becomes a request record, the tree writes a whole HTTP
// answer into it, and its status and body go back to the caller.
#include "console/native/native_api.h"

#include "console/remote_call_client.h"
#include "console/registry/cluster_base.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_request.h"
#include "console/rest/servers_handler.h"
#include "eventlog/eventlog.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

constexpr int32_t kOutputBytes = 4 * 1024 * 1024;
constexpr size_t kHeaderArea = 128;

// GET and DELETE carry their query in a request line; the others their body.
std::string RequestLine(const char* method, const char* path, const char* query)
{
    std::string line = std::string(method) + " " + path;
    if (query != nullptr && *query != '\0') line += std::string("?") + query;
    return line + " HTTP/1.1";
}

int StatusOf(const shttpd_output& out)
{
    if (out.written <= 0) return 500;
    int status = 0;
    if (std::sscanf(out.data, "HTTP/1.1 %d", &status) == 1) return status;
    if (std::sscanf(out.data, "HTTP/1.0 %d", &status) == 1) return status;
    return 500;
}

// What follows the head's empty line; the whole output when there is none.
std::string_view BodyOf(const shttpd_output& out)
{
    std::string_view all(out.data, out.written > 0 ? static_cast<size_t>(out.written) : 0);
    // A cut answer ends in the terminator that shttpd_printf left.
    if (out.written == out.capacity && !all.empty() && all.back() == '\0') all.remove_suffix(1);
    const size_t blank = all.find("\r\n\r\n");
    return blank == std::string_view::npos ? all : all.substr(blank + 4);
}

// A handler that met a body it cannot read (a JSON value of the wrong type)
// fails the request, never the process.
void RunTree(shttpd_arg* arg, const char* path, const char* method)
{
    try {
        servers_handler(arg, path, method);
    } catch (const std::exception& error) {
        SysLogEx(g_dwLogIndex, kLogWarning, "api %s %s failed: %s", method, path, error.what());
        if (arg->output.written == 0)
            RestError(arg, 400, std::string("a value in the body has the wrong type or size: ") + error.what());
    }
}

}  // namespace

extern "C" {

int32_t StorageServersInit()
{
    return static_cast<int32_t>(g_ClusterBase.Start());
}

int32_t StorageServersJsonApi(const char* method, const char* path, const char* query, const char* body,
                              char** out, int32_t* status)
{
    if (method == nullptr || path == nullptr || out == nullptr || status == nullptr) return -1;
    *out = nullptr;
    *status = 500;
    const char* text = body ? body : "";
    const size_t bodyLength = std::strlen(text);
    // The record's lengths are 32-bit.
    if (bodyLength > INT32_MAX) return -3;

    char headers[kHeaderArea];
    std::snprintf(headers, sizeof headers, "Content-Length: %zu\r\n", bodyLength);
    request_head head{headers, method, path};
    shttpd_arg arg{};
    arg.request = &head;
    std::string line;
    if (strcasecmp(method, "GET") == 0 || strcasecmp(method, "DELETE") == 0) {
        line = RequestLine(method, path, query);
        if (line.size() > INT32_MAX) return -1;
        arg.input.data = line.c_str();
        arg.input.length = static_cast<int32_t>(line.size());
    } else {
        arg.input.data = text;
        arg.input.length = static_cast<int32_t>(bodyLength);
    }

    std::unique_ptr<char[]> output(new (std::nothrow) char[kOutputBytes]);
    if (!output) return -2;
    arg.output.data = output.get();
    arg.output.capacity = kOutputBytes;

    SysLogEx(g_dwLogIndex, kLogInfo, "api %s %s", method, path);
    CRemoteCallClient::ForgetLastRequest();
    RunTree(&arg, path, method);
    ReleaseBodyState(&arg);

    const int answerStatus = StatusOf(arg.output);
    const std::string_view answer = BodyOf(arg.output);
    char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    if (copy == nullptr) return -3;
    std::memcpy(copy, answer.data(), answer.size());
    copy[answer.size()] = '\0';
    *out = copy;
    *status = answerStatus;
    return 0;
}

void StorageServersFree(char* text)
{
    std::free(text);
}

}  // extern "C"
