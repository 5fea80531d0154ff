// Commands over the mail notification settings of libmailnotify and its
// test notification (240-242). The settings handed out never carry the
// SMTP password, and a record sent back with an empty password keeps the
// stored one (both done by the plug-in).
#include "service/rpc_probe_commands.h"

#include "common/result_codes.h"
#include "mailnotify/smtp_client.h"
#include "mailnotify/mailnotify.h"
#include "common/probe_records.h"

#include <string.h>

namespace {

// Bounds of the test notification's texts.
constexpr size_t kMailTitleCap = kRpcNameCap;
constexpr size_t kMailContentCap = kRpcLongTextCap;

RpcVerdict SmtpGetHeader(RpcCall& call)
{
    SMTP_HEADER header{};
    call.reply.I32(static_cast<int32_t>(smtpgetheader(&header, sizeof header)));
    call.reply.Raw(&header, sizeof header);
    return RpcVerdict::Reply;
}

RpcVerdict SmtpSetHeader(RpcCall& call)
{
    SMTP_HEADER header;
    if (!call.params.Raw(&header, sizeof header)) return RpcVerdict::Close;
    call.reply.I32(static_cast<int32_t>(smtpsetheader(&header, sizeof header)));
    return RpcVerdict::Reply;
}

// What the SMTP client's failure says about the SMTP server, as a code.
int MailResult(int smtpError)
{
    if (smtpError == 0) return RC_SUCCESS;
    if (smtpError < 0) return PELLARIX_ERR_UNKNOW;
    switch (smtpError) {
    case SMTP_ERR_CONNECT:
    case SMTP_ERR_SELECT:  // the connection attempt ended in an error
    case SMTP_ERR_SOCKET:
    case SMTP_ERR_REMOTE_ADDRESS:
    case SMTP_ERR_HOSTNAME:
    case SMTP_ERR_CONNECT_TIMEOUT:
    case SMTP_ERR_SERVER_NOT_READY:
        return RC_MAIL_SERVER_UNREACHABLE;
    case SMTP_ERR_AUTH_LOGIN:
    case SMTP_ERR_BAD_LOGIN_PASS:
        return RC_MAIL_LOGIN_REFUSED;
    case SMTP_ERR_MAIL_FROM:
    case SMTP_ERR_RCPT_TO:
    case SMTP_ERR_DATA:
    case SMTP_ERR_MSG_BODY:
    case SMTP_ERR_EHLO:
    case SMTP_ERR_NO_SENDER:
    case SMTP_ERR_NO_RECIPIENTS:
    case SMTP_ERR_BAD_RECIPIENT:
    case SMTP_ERR_MSG_TOO_BIG:
        return RC_MAIL_REFUSED;
    default:
        return RC_MAIL_CONNECTION_LOST;
    }
}

// The test notification is sent while the request waits, so the answer is
// what the SMTP server said: 0 when it took the mail, -1 with notifications
// off, else the step it refused or failed at.
RpcVerdict SmtpSendNotifyMail(RpcCall& call)
{
    std::string title = call.params.String(kMailTitleCap);
    std::string content = call.params.String(kMailContentCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    // A text cut at a zero byte is not the mail asked for.
    call.reply.I32(call.params.TextHoldsZero() ? RC_TEXT_HOLDS_ZERO_BYTE
                                               : MailResult(SendTestMail(title.c_str(), content.c_str())));
    return RpcVerdict::Reply;
}

// The same with the settings the request carries: the console's test of a
// form not saved yet.
RpcVerdict SmtpSendTestMailWith(RpcCall& call)
{
    SMTP_HEADER header;
    if (!call.params.Raw(&header, sizeof header)) return RpcVerdict::Close;
    std::string title = call.params.String(kMailTitleCap);
    std::string content = call.params.String(kMailContentCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    call.reply.I32(call.params.TextHoldsZero() ? RC_TEXT_HOLDS_ZERO_BYTE
                                               : MailResult(SendTestMailWith(&header, title.c_str(), content.c_str())));
    explicit_bzero(&header, sizeof header);
    return RpcVerdict::Reply;
}

}  // namespace

void RegisterMailCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_SMTP_GET_HEADER, after, SmtpGetHeader);
    table.Register(RPC_SMTP_SET_HEADER, after, SmtpSetHeader);
    table.Register(RPC_SMTP_SEND_NOTIFY_MAIL, after, SmtpSendNotifyMail);
    table.Register(RPC_SMTP_SEND_TEST_MAIL_WITH, after, SmtpSendTestMailWith);
}
