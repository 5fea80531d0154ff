// The answers a REST handler ends a request with, written whole into the
// request's output buffer. Texts are copied verbatim ("%" stays "%"); every
// answer marks the output complete.
#pragma once

#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>
#include <string>

// "No ID" for ReturnResult.
constexpr uint64_t kRestNoId = ~0ull;

// A JSON value as the answers show it: jsoncpp's styled writer, members in
// key order, three-space indentation, a line end after the last brace.
std::string StyledJson(const Json::Value& value);

// 200 with a text body.
void ReturnResponse(shttpd_arg* arg, const char* text);
// 200 with the value as its styled text.
void ReturnResponse(shttpd_arg* arg, const Json::Value& value);
// 200 with the text as the download "filename.log".
void ReturnAttach(shttpd_arg* arg, const char* text);
// 200 with {"ReturnCode": code}, plus "ID" when the code is 0 and there is
// an id, or "Message" when the code is not 0: the message given, else the
// code's words from the shared table (a management call's meaning).
void ReturnResult(shttpd_arg* arg, uint32_t code, uint64_t id = kRestNoId, const char* message = nullptr);
// 200 with the given object, its "ReturnCode" set to the code.
void ReturnResult(shttpd_arg* arg, uint32_t code, Json::Value& value);
// An HTTP error status with a body in words (RestError); sub (when not 0)
// is the failing command's code, carried as the body's "ReturnCode".
void HttpError(shttpd_arg* arg, int code, int sub = 0);
// An HTTP error status with the body {"Field": field, "Message": message,
// "ReturnCode": code}; "Field" names the wrong part of the request and is
// left out when null.
void RestError(shttpd_arg* arg, int status, const std::string& message, const char* field = nullptr,
               int code = 0);
