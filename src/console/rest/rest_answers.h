// The answers a REST handler ends a request with, written whole into the
// request's output buffer. Texts are copied verbatim ("%" stays "%"); every
// answer marks the output complete.
#pragma once

#include "common/result_codes.h"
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
// The HTTP status of a command's result code, the one table every route
// answers by: 200 for success, a 4xx for a refusal of the request (404 for
// an object that is gone, 403 for a path outside the allowed folders, 409
// for a clash with what exists or runs, 422 for values the server does not
// take), 500 or 507 for the server's own failure, 502 or 504 when the
// server could not be asked. Read in context (a replication's small codes
// are its own, a management call's are system errors); a code of a request
// that failed on its way to the server is a 502 or 504 whatever its number.
int RestStatusOfResult(int code, ResultContext context = ResultContext::Management, bool failedOnTheWay = false);
// {"ReturnCode": code}, plus "ID" when the code is 0 and there is an id, or
// "Message" when the code is not 0: the message given, else the code's
// words from the shared table (in the context given). The status is
// RestStatusOfResult of the code, in that context, and of whether the last
// request of this thread to a server failed on the way.
void ReturnResult(shttpd_arg* arg, uint32_t code, uint64_t id = kRestNoId, const char* message = nullptr,
                  ResultContext context = ResultContext::Management);
// The given object, its "ReturnCode" set to the code; the status as above.
void ReturnResult(shttpd_arg* arg, uint32_t code, Json::Value& value);
// An HTTP error status with a body in words (RestError); sub (when not 0)
// is the failing command's code, carried as the body's "ReturnCode".
void HttpError(shttpd_arg* arg, int code, int sub = 0);
// An HTTP error status with the body {"Field": field, "Message": message,
// "ReturnCode": code}; "Field" names the wrong part of the request and is
// left out when null.
void RestError(shttpd_arg* arg, int status, const std::string& message, const char* field = nullptr,
               int code = 0);
