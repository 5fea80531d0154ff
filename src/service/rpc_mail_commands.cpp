// Commands over the mail notification settings of libmailnotify and its
// test notification (240-242). The settings handed out never carry the
// SMTP password, and a record sent back with an empty password keeps the
// stored one (both done by the plug-in).
#include "service/rpc_probe_commands.h"

#include "common/result_codes.h"
#include "mailnotify/mailnotify.h"
#include "common/probe_records.h"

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

// The plug-in answers 1 for a queued mail and 0 for none (notifications
// off, or no valid sender or recipient); on the wire 0 is success, so the
// two are turned round rather than passed on as they are.
RpcVerdict SmtpSendNotifyMail(RpcCall& call)
{
    std::string title = call.params.String(kMailTitleCap);
    std::string content = call.params.String(kMailContentCap);
    if (!call.params.ok()) return RpcVerdict::Close;
    bool queued = SendNotifyMail(title.c_str(), content.c_str()) != 0;
    call.reply.I32(queued ? RC_SUCCESS : PELLARIX_ERR_UNKNOW);
    return RpcVerdict::Reply;
}

}  // namespace

void RegisterMailCommands(RpcCommandTable& table)
{
    const RpcAccess after = RpcAccess::LoggedIn;
    table.Register(RPC_SMTP_GET_HEADER, after, SmtpGetHeader);
    table.Register(RPC_SMTP_SET_HEADER, after, SmtpSetHeader);
    table.Register(RPC_SMTP_SEND_NOTIFY_MAIL, after, SmtpSendNotifyMail);
}
