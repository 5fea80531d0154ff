/*
 * Turns a command's result code into an HTTP status and writes the whole answer, head and body,
 * into the request's output. RestStatusOfResult picks the status: it takes the general cases
 * first, then those of the context, and leaves the rest to ServiceStatus. RestError and HttpError
 * skip these tables and send the status they are given. Each kind of answer ends in WriteText,
 * which adds the length and the empty line and sets the end flag. ReturnResult also reads what the
 * thread's last server request left behind, so it belongs directly after the command it reports.
 */
#include "console/rest/rest_answers.h"

#include "common/result_codes.h"
#include "console/remote_call_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Finish(shttpd_arg* arg)
{
    if (arg) arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// The head must end in CR LF and hold no empty line, because the length header and the empty line
// are added here. The length is counted in bytes up to the first zero byte, so a UTF-8 body is
// measured correctly; a null text gives an empty body of length 0.
void WriteText(shttpd_arg* arg, const char* head, const char* text)
{
    const char* body = text ? text : "";
    shttpd_printf(arg, "%s", head);
    shttpd_printf(arg, "Content-Length: %lu\r\n\r\n", static_cast<unsigned long>(std::strlen(body)));
    shttpd_printf(arg, "%s", body);
    Finish(arg);
}

constexpr const char* kTextHead = "HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\n";

// The console's own codes in place of a server's answer.
constexpr int kConsoleUnreadRequest = 401;
// Three separate codes with one meaning. They are positive, so without their cases in
// ServiceStatus they would fall to its last line and become 500 instead of 404.
constexpr int kConsoleServerNotManaged406 = 406;
constexpr int kConsoleServerNotManaged408 = 408;
constexpr int kConsoleServerNotManaged501 = 501;
constexpr int kConsoleServerUnreadable = 500;
constexpr int kConsoleServerNotAsked = 502;

// A connection's own failures: the server could not be asked, or did not
// let the console in with the login its entry gives.
int ConnectionStatus(int code)
{
    switch (code) {
    case RC_CLIENT_NOT_ANSWERING: return 504;
    case RC_CLIENT_BUSY:
    case RC_CLIENT_CONNECTING: return 503;
    case RC_CLIENT_LOGIN_REFUSED:
    case RC_CLIENT_PASSWORD_OUTDATED: return 422;
    default: return 502;
    }
}

// A management call's small codes are the system's errors of its file and
// socket calls.
int SystemErrorStatus(int number)
{
    // Takes the errno as a positive number, so callers negate the code: -13 arrives as 13, which
    // is EACCES on Linux, and gives 403.
    switch (number) {
    case EACCES:
    case EPERM: return 403;
    case ENOENT: return 404;
    case EEXIST:
    case EBUSY:
    case ETXTBSY: return 409;
    case EIO:
    case ENOMEM: return 500;
    case ENOSPC:
    case EDQUOT: return 507;
    default: return 422;
    }
}

// The service's own codes (the shared table), and the console's.
int ServiceStatus(int code)
{
    // The case values must all differ, so a new code that shares its number with one listed here
    // does not compile.
    switch (code) {
    case kConsoleUnreadRequest: return 400;
    case kConsoleServerNotManaged406:
    case kConsoleServerNotManaged408:
    case kConsoleServerNotManaged501:
    case RC_UNKNOWN_HANDLE:
    case RC_NOT_FOUND:
    case RC_NO_SNAPSHOT_OF_NAME: return 404;
    case RC_CLIENTS_LOGGED_IN:
    case RC_TARGET_UNAVAILABLE:
    case RC_ADDRESS_EXISTS:
    case RC_NAME_EXISTS:
    case RC_VOLUME_ALREADY_ATTACHED:
    case RC_VOLUME_NOT_OWNED:
    case RC_ALREADY_ENABLED:
    case RC_NOT_ENABLED:
    case RC_EXPAND_HAS_SNAPSHOTS:
    case RC_EXPAND_HAS_APPLICATIONS:
    case RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS:
    case RC_APPLICATION_SECOND_MIRROR:
    case RC_APPLICATION_SECOND_FAILOVER:
    case RC_PARTNER_TARGET_IN_USE:
    case RC_PARTNER_TARGET_CLAIMED:
    case RC_SNAPSHOT_NAME_EXISTS:
    case RC_EXISTS:
    case RC_FAILOVER_SPLIT:
    case RC_FAILOVER_NOT_SPLIT:
    case RC_FAILOVER_BOTH_KEEP_OWN:
    case RC_FAILOVER_BOTH_GIVE_UP:
    case RC_FAILOVER_CHOICE_AGREED:
    case RC_FAILOVER_PARTNER_COPIES:
    case RC_RUN_UNDER_WAY:
    case RC_PARTNER_MOVING:
    case RC_FILE_OF_ANOTHER_TARGET:
    case RC_SERVER_OWN_FILE:
    case RC_PARTNER_NOT_LOGGED_ON: return 409;
    case kConsoleServerUnreadable:
    case PELLARIX_ERR_UNKNOW:
    case RC_WIN32_NOT_ENOUGH_MEMORY:
    case RC_WIN32_WRITE_FAULT:
    case RC_WIN32_READ_FAULT:
    case PELLARIX_ERR_READ_ERROR:
    case PELLARIX_ERR_WRITE_ERROR: return 500;
    case RC_WIN32_DISK_FULL:
    case RC_SNAPSHOT_NO_ROOM: return 507;
    case RC_WIN32_INVALID_PARAMETER: return 422;
    case kConsoleServerNotAsked:
    case PELLARIX_ERR_NETWORK_ERROR:
    case PELLARIX_ERR_CHECK_APP_LOGIN_ERROR:
    case RC_VERIFY_PARTNER_LOST: return 502;
    default: break;
    }
    // Other positive codes are counts or masks, never a refusal.
    return code < 0 ? 422 : 500;
}

}  // namespace

int RestStatusOfResult(int code, ResultContext context, bool failedOnTheWay)
{
    // Pending and dropped-connection codes count as success in the status only; where such a code
    // is not 0, ReturnResult still adds its message.
    if (code == RC_SUCCESS || code == RC_PENDING || code == RC_CONNECTION_DROPPED) return 200;
    // Must come before the context checks, which would read a small negative transport code as a
    // file error of the server.
    if (failedOnTheWay) return ConnectionStatus(code);
    if (context == ResultContext::Connection) {
        // The console's codes, then the negated errors of the resolve or
        // connect; the registry's own answers (an entry that exists) after.
        if (code == RC_CLIENT_NO_MEMORY || code == RC_CLIENT_CONNECTING || code == RC_CLIENT_NOT_CONNECTED ||
            (code <= RC_CLIENT_LOGIN_REFUSED && code >= RC_CLIENT_PASSWORD_OUTDATED))
            return ConnectionStatus(code);
        // Covers -1 to -99 and whatever IsSocketErrorCode accepts. Other codes, such as a positive
        // one, go on to the checks below.
        if ((code < 0 && code > -100) || IsSocketErrorCode(code)) return 502;
    }
    if (code == RC_CLIENT_NOT_ANSWERING || code == RC_CLIENT_BUSY) return ConnectionStatus(code);
    // Both bounds are exclusive: PELLARIX_ERR_UNKNOW itself goes on to ServiceStatus and gives
    // 500. A code inside this window does not reach ServiceStatus in the management context, so a
    // case added there has no effect for it.
    if (context == ResultContext::Management && code < PELLARIX_ERR_UNKNOW && code > -100)
        return SystemErrorStatus(-code);
    // ServiceStatus has no case for this code, so the 409 is decided here.
    if (context == ResultContext::Replication && code == PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED) return 409;
    // A replication call's small codes other than its own named ones are
    // system errors too.
    if (context == ResultContext::Replication && code < PELLARIX_ERR_UNKNOW && code > -100 &&
        ResultCodeName(code) == nullptr)
        return SystemErrorStatus(-code);
    return ServiceStatus(code);
}

namespace {

// The reason phrase of a status line (the words are in the body).
const char* ReasonOf(int status)
{
    // Has a phrase for every status RestStatusOfResult can return; a new status there needs one
    // here too, or it is sent as "Request Error".
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Request Error";
    }
}

void WriteResult(shttpd_arg* arg, int status, const Json::Value& value)
{
    if (status == 200) return ReturnResponse(arg, value);
    // The longest head built here is 83 characters. If a longer one were cut, it would lose its
    // closing CR LF and run into the length header.
    char head[128];
    std::snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\n", status,
                  ReasonOf(status));
    WriteText(arg, head, StyledJson(value).c_str());
}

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
    // The c_str() selects the text overload. A std::string would convert to Json::Value and call
    // this same function again without end.
    ReturnResponse(arg, StyledJson(value).c_str());
}

void ReturnAttach(shttpd_arg* arg, const char* text)
{
    WriteText(arg, "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;filename=filename.log\r\n", text);
}

void ReturnResult(shttpd_arg* arg, uint32_t code, uint64_t id, const char* message, ResultContext context)
{
    Json::Value result(Json::objectValue);
    // Codes are the product's signed results carried in 32 bits.
    const int signedCode = static_cast<int>(code);
    // The sign matters to the status tables: 0xFFFFFFFE is shown and looked up as -2.
    result["ReturnCode"] = signedCode;
    if (code == 0 && id != kRestNoId)
        result["ID"] = static_cast<Json::Int64>(id);
    else if (code != 0)
        result["Message"] = message != nullptr ? std::string(message) : ResultWords(signedCode, context);
    WriteResult(arg, RestStatusOfResult(signedCode, context, CRemoteCallClient::LastRequestFailedOnTheWay()), result);
}

// Changes the caller's object, which must be a JSON object or null for a member to be set. The
// code is read in the management context, and no message is added for a failure.
void ReturnResult(shttpd_arg* arg, uint32_t code, Json::Value& value)
{
    const int signedCode = static_cast<int>(code);
    value["ReturnCode"] = signedCode;
    WriteResult(arg, RestStatusOfResult(signedCode, ResultContext::Management,
                                        CRemoteCallClient::LastRequestFailedOnTheWay()),
                value);
}

void RestError(shttpd_arg* arg, int status, const std::string& message, const char* field, int code)
{
    Json::Value body(Json::objectValue);
    if (field != nullptr) body["Field"] = field;
    body["Message"] = message;
    // Without a command code the body repeats the HTTP status, so an error never carries 0, the
    // value of success.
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
        // With sub -5 the text ends in "(code -5)"; for the other statuses sub appears only as the
        // body's "ReturnCode".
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
