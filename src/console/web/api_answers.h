// The two answer writers that the front end's API handlers share.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// A compact JSON text and one line end, as JSON answers are written.
void WriteJsonAnswer(httplib::Response& response, int status, const std::string& json);

// {"ReturnCode": code} with the JSON content type.
void writeAPIResult(httplib::Response& response, int status, int64_t code);

// The message as it is, with the content type "application/text".
void http_error(httplib::Response& response, int status, const std::string& message);

// An error answer in words: {"Field": key, "Message": text, "ReturnCode":
// status} with the JSON content type; "Field" names the wrong key of a
// body and is left out when empty.
void WriteApiError(httplib::Response& response, int status, const std::string& message,
                   const std::string& field = std::string());
