#include "console/rest/rest_answers.h"

#include "common/result_codes.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Finish(shttpd_arg* arg)
{
    if (arg) arg->flags |= SHTTPD_END_OF_OUTPUT;
}

void WriteText(shttpd_arg* arg, const char* head, const char* text)
{
    const char* body = text ? text : "";
    shttpd_printf(arg, "%s", head);
    shttpd_printf(arg, "Content-Length: %lu\r\n\r\n", static_cast<unsigned long>(std::strlen(body)));
    shttpd_printf(arg, "%s", body);
    Finish(arg);
}

constexpr const char* kTextHead = "HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\n";

}  // namespace

std::string StyledJson(const Json::Value& value)
{
    return Json::StyledWriter().write(value);
}

void ReturnResponse(shttpd_arg* arg, const char* text)
{
    WriteText(arg, kTextHead, text);
}

void ReturnResponse(shttpd_arg* arg, const Json::Value& value)
{
    ReturnResponse(arg, StyledJson(value).c_str());
}

void ReturnAttach(shttpd_arg* arg, const char* text)
{
    WriteText(arg, "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;filename=filename.log\r\n", text);
}

void ReturnResult(shttpd_arg* arg, uint32_t code, uint64_t id, const char* message)
{
    Json::Value result(Json::objectValue);
    // Codes are the product's signed results carried in 32 bits.
    result["ReturnCode"] = static_cast<int>(code);
    if (code == 0 && id != kRestNoId)
        result["ID"] = static_cast<Json::Int64>(id);
    else if (code != 0)
        result["Message"] = message != nullptr ? std::string(message)
                                               : ResultWords(static_cast<int>(code), ResultContext::Management);
    ReturnResponse(arg, result);
}

void ReturnResult(shttpd_arg* arg, uint32_t code, Json::Value& value)
{
    value["ReturnCode"] = static_cast<int>(code);
    ReturnResponse(arg, value);
}

void RestError(shttpd_arg* arg, int status, const std::string& message, const char* field, int code)
{
    Json::Value body(Json::objectValue);
    if (field != nullptr) body["Field"] = field;
    body["Message"] = message;
    body["ReturnCode"] = code != 0 ? code : status;
    char head[96];
    std::snprintf(head, sizeof head, "HTTP/1.1 %d Request Error\r\nContent-Type: application/json; charset=utf-8\r\n",
                  status);
    WriteText(arg, head, StyledJson(body).c_str());
}

namespace {

// What an error status means to the user of the REST tree.
std::string StatusWords(int code, int sub)
{
    switch (code) {
    case 400: return "the request is malformed";
    case 403: return "no such resource or action";
    case 404: return "no such object";
    case 408: return "the storage server is not managed";
    case 500:
        return sub != 0 ? "the storage server could not read the object (code " + std::to_string(sub) + ")"
                        : "the request failed";
    default: return "the request failed (HTTP " + std::to_string(code) + ")";
    }
}

}  // namespace

void HttpError(shttpd_arg* arg, int code, int sub)
{
    RestError(arg, code, StatusWords(code, sub), nullptr, sub);
}
