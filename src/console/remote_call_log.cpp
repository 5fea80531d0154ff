// Client operations on the managed server's event log: raw reads, line
// count and ranges of lines, clearing and export on the server's host.
#include "console/remote_call_client.h"
#include "console/remote_call_byte_replies.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

// Length is both the amount asked for and the capacity of Buffer, so Buffer must hold that many
// bytes. *ReturnLength is not read as an input here, unlike in ReadLogLines.
DWORD CRemoteCallClient::ReadLogBuffer(DWORD Offset, DWORD Length, PVOID Buffer, DWORD* ReturnLength)
{
    return SizeAndBytesRequest(
        *this, RPC_READ_LOG_BUFFER,
        [&](RpcWriter& out) {
            out.U32(Offset);
            out.U32(Length);
        },
        Buffer, Length, ReturnLength);
}

DWORD CRemoteCallClient::ReadLogLines(DWORD StartLine, DWORD EndLine, PVOID Buffer, DWORD* ReturnLength)
{
    // ReturnLength brings the capacity in, so the caller must set it before the call; a null
    // pointer means capacity 0.
    DWORD capacity = ReturnLength ? *ReturnLength : 0;
    return SizeAndBytesRequest(
        *this, RPC_READ_LOG_LINES,
        [&](RpcWriter& out) {
            out.U32(StartLine);
            out.U32(EndLine);
            out.U32(capacity);
        },
        Buffer, capacity, ReturnLength);
}

DWORD CRemoteCallClient::GetLogLines()
{
    return ValueRequest(*this, RPC_GET_LOG_LINES, nullptr);
}

// Not listed in ChangesNothing, so it is not sent again once it has gone out: after a lost answer
// the caller gets an error although the log may already be cleared.
DWORD CRemoteCallClient::ClearLog()
{
    return ResultOnly(*this, RPC_CLEAR_LOG, nullptr);
}

DWORD CRemoteCallClient::ExportLog(LPCSTR lpLogPath)
{
    return ResultOnly(*this, RPC_EXPORT_LOG, [lpLogPath](RpcWriter& out) { out.String(lpLogPath); });
}
