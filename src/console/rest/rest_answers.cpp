#include "console/rest/rest_answers.h"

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
    else if (code != 0 && message != nullptr)
        result["Message"] = message;
    ReturnResponse(arg, result);
}

void ReturnResult(shttpd_arg* arg, uint32_t code, Json::Value& value)
{
    value["ReturnCode"] = static_cast<int>(code);
    ReturnResponse(arg, value);
}

void HttpError(shttpd_arg* arg, int code, int sub)
{
    char status[64];
    std::snprintf(status, sizeof status, "HTTP/1.1 %d Request Error\r\n", code);
    char bodyStatus[64];
    if (sub != 0)
        std::snprintf(bodyStatus, sizeof bodyStatus, "HTTP/1.1 %d.%d Request Error\r\n", code, sub);
    else
        std::snprintf(bodyStatus, sizeof bodyStatus, "%s", status);
    const std::string body = std::string(bodyStatus) + "Content-Length: 0\r\n\r\n";
    std::string head = std::string(status) + "Content-Type: text; charset=utf-8\r\n";
    WriteText(arg, head.c_str(), body.c_str());
}
