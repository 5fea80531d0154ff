// The mail-notification settings of one storage server as a REST resource.
// The SMTP password is never shown: the server hands it out blanked, and
// an empty one sent back keeps the stored one.
#include "common/smtp_records.h"
#include "console/registry/cluster_base.h"
#include "common/result_codes.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/rest/servers_handler.h"
#include "eventlog/eventlog.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// The text fields in answer order; the first five are the ones a reader
// expects terminated.
struct TextField {
    const char* key;
    size_t offset;
};
const TextField kTextFields[] = {
    {"SmtpServer", offsetof(SMTP_HEADER, SmtpServer)}, {"LoginName", offsetof(SMTP_HEADER, LoginName)},
    {"Password", offsetof(SMTP_HEADER, Password)},     {"From", offsetof(SMTP_HEADER, From)},
    {"To", offsetof(SMTP_HEADER, To)},                 {"Cc", offsetof(SMTP_HEADER, Cc)},
    {"Bcc", offsetof(SMTP_HEADER, Bcc)},
};
constexpr size_t kCheckedFields = 5;

char* FieldOf(SMTP_HEADER& header, const TextField& text)
{
    return reinterpret_cast<char*>(&header) + text.offset;
}

Json::Value MailObject(SMTP_HEADER& header)
{
    Json::Value object(Json::objectValue);
    object["EnableNotify"] = static_cast<Json::UInt>(header.EnableNotify);
    object["SmtpPort"] = static_cast<int>(header.SmtpPort);
    object["AuthNeeded"] = static_cast<Json::UInt>(header.Authorization);
    for (const TextField& text : kTextFields) {
        const char* field = FieldOf(header, text);
        object[text.key] = std::string(field, strnlen(field, SMTP_TEXT_LENGTH));
    }
    // Shown blank whatever the server sent.
    object["Password"] = "";
    return object;
}

void TakeMailFields(const Json::Value& body, SMTP_HEADER* header)
{
    header->EnableNotify = body["EnableNotify"].asInt();
    header->SmtpPort = static_cast<USHORT>(body["SmtpPort"].asInt());
    header->Authorization = body["AuthNeeded"].asInt();
    // A missing text clears its field; a text longer than its field or of
    // any other type makes the body malformed (400, nothing stored).
    for (const TextField& text : kTextFields) {
        const std::string value = FieldValueText(body[text.key], text.key, SMTP_TEXT_LENGTH - 1);
        // The answers never show the password: a form sent back as it was
        // shown (password empty) keeps the stored one.
        if (std::string(text.key) == "Password" && value.empty()) continue;
        SetField(FieldOf(*header, text), SMTP_TEXT_LENGTH, value);
    }
}

}  // namespace

void server_smtp_json(shttpd_arg* arg, uint64_t handle)
{
    RestServer server(handle);
    if (!server.valid()) return HttpError(arg, 408);
    SMTP_HEADER header{};
    SysLogEx(g_dwLogIndex, kLogInfo, "server_smtp_json: sizeof(SMTP_HEADER)=%d, Smtp addr=%p",
             static_cast<int>(sizeof header), static_cast<void*>(&header));
    const DWORD result = server.client().SmtpGetHeader(&header);
    if (result != 0) {
        SysLogEx(g_dwLogIndex, kLogError, "server_smtp_json: SmtpGetHeader failed ret=%u", result);
        if (AnswerUnreachable(arg, server.client(), "its mail settings")) return;
        return HttpError(arg, 500);
    }
    for (size_t i = 0; i < kCheckedFields; i++) {
        if (strnlen(FieldOf(header, kTextFields[i]), SMTP_TEXT_LENGTH) == SMTP_TEXT_LENGTH)
            SysLogEx(g_dwLogIndex, kLogWarning, "server_smtp_json: %s not null-terminated", kTextFields[i].key);
    }
    ReturnResponse(arg, MailObject(header));
}

void server_smtp_update(shttpd_arg* arg, uint64_t handle)
{
    bool done = false;
    if (!post_handler(arg, &done)) return;
    RestServer server(handle);
    if (!server.valid()) return HttpError(arg, 408);
    if (!done) return ReturnResult(arg, 500);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    SMTP_HEADER header{};
    server.client().SmtpGetHeader(&header);
    TakeMailFields(body, &header);
    ReturnResult(arg, server.client().SmtpSetHeader(&header));
}

void server_smtp_test(shttpd_arg* arg, uint64_t handle)
{
    bool done = false;
    if (!post_handler(arg, &done)) return;
    RestServer server(handle);
    if (!server.valid()) return HttpError(arg, 408);
    if (!done) return ReturnResult(arg, 500);
    Json::Value body(Json::objectValue);
    if (arg->input.length > 0 && !ReadBody(arg, &body)) return;
    const char* title = "Depotline console test mail";
    const char* text = "This mail was sent from the console to check the storage server's mail settings.";
    // A body with settings is a form not saved yet: the mail goes with them
    // (over the stored ones for what it leaves out); an empty body tries the
    // stored settings.
    const bool given = body.isObject() && body.isMember("SmtpServer");
    DWORD result;
    if (given) {
        SMTP_HEADER header{};
        server.client().SmtpGetHeader(&header);
        TakeMailFields(body, &header);
        result = server.client().SmtpSendTestMailWith(&header, title, text);
        explicit_bzero(&header, sizeof header);
    } else {
        result = server.client().SmtpSentNotifyMail(title, text);
    }
    if (result == 0) return ReturnResult(arg, 0);
    // What the SMTP server answered, in words; -1 is the service's own refusal.
    const int code = static_cast<int>(result);
    const std::string words = code != PELLARIX_ERR_UNKNOW ? CommandFallbackWords(server.client(), code)
                              : given ? "the mail could not be built: give a valid sender and recipient"
                                      : "the storage server sends no mail: turn notification on and give a valid "
                                        "sender and recipient";
    ReturnResult(arg, result, kRestNoId, words.c_str());
}
