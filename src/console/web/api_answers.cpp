/*
 * Fills in a response's status, body and content type; the JSON writers all end in
 * WriteJsonAnswer, which adds the line end, while http_error sends its text unchanged.
 */
#include "console/web/api_answers.h"

#include "console/web/json_text.h"

void WriteJsonAnswer(httplib::Response& response, int status, const std::string& json)
{
    response.status = status;
    response.set_content(json + "\n", kJsonContentType);
}

void writeAPIResult(httplib::Response& response, int status, int64_t code)
{
    WriteJsonAnswer(response, status, JsonObjectText().AddInt("ReturnCode", code).Text());
}

void http_error(httplib::Response& response, int status, const std::string& message)
{
    response.status = status;
    response.set_content(message, "application/text");
}

void WriteApiError(httplib::Response& response, int status, const std::string& message, const std::string& field)
{
    JsonObjectText object;
    if (!field.empty())
        object.AddString("Field", field);
    // ReturnCode repeats the HTTP status here, whereas writeAPIResult takes the two separately.
    object.AddString("Message", message).AddInt("ReturnCode", status);
    WriteJsonAnswer(response, status, object.Text());
}
