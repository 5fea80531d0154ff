// Client operations on the managed server's mail notification settings
// and its test notification.
#include "console/remote_call_client.h"
#include "console/remote_call_ops.h"
#include "common/smtp_records.h"

using namespace rc_ops;

// The untyped pointer carries no size: pHeader must have room for a whole SMTP_HEADER.
DWORD CRemoteCallClient::SmtpGetHeader(PVOID pHeader)
{
    return FixedRecord(*this, RPC_SMTP_GET_HEADER, nullptr, pHeader, sizeof(SMTP_HEADER));
}

DWORD CRemoteCallClient::SmtpSetHeader(PVOID pHeader)
{
    return ResultOnly(*this, RPC_SMTP_SET_HEADER, [pHeader](RpcWriter& out) {
        // Without a header the same number of zero bytes goes out, so the parameter length does
        // not change.
        if (pHeader)
            out.Raw(pHeader, sizeof(SMTP_HEADER));
        else
            out.Zeros(sizeof(SMTP_HEADER));
    });
}

DWORD CRemoteCallClient::SmtpSendTestMailWith(PVOID pHeader, LPCSTR Title, LPCSTR Content)
{
    return ResultOnly(*this, RPC_SMTP_SEND_TEST_MAIL_WITH, [pHeader, Title, Content](RpcWriter& out) {
        // The settings travel with the request, ahead of both texts, so pHeader must point to a
        // complete SMTP_HEADER.
        out.Raw(pHeader, sizeof(SMTP_HEADER));
        out.String(Title);
        out.String(Content);
    });
}

DWORD CRemoteCallClient::SmtpSentNotifyMail(LPCSTR Title, LPCSTR Content)
{
    // Sends the texts without any settings. The command is not in ChangesNothing, so a lost answer
    // does not lead to a second mail.
    return ResultOnly(*this, RPC_SMTP_SEND_NOTIFY_MAIL, [Title, Content](RpcWriter& out) {
        out.String(Title);
        out.String(Content);
    });
}
