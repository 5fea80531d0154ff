// Client operations that have the managed server probe another iSCSI
// portal: SendTargets discovery, and one target's INQUIRY and capacity.
#include "console/remote_call_client.h"

namespace {

// Both portal commands begin with these four fields in this order, so a change here alters both
// requests.
void PutPortal(RpcWriter& out, LPCSTR host, USHORT port, LPCSTR user, LPCSTR secret)
{
    out.String(host);
    out.U16(port);
    out.String(user);
    out.String(secret);
}

// An unwanted record is still read, so that the one after it starts at the right byte.
int ReadOrDrop(RpcReplyStream& in, void* record, size_t size)
{
    return record ? in.Fixed(record, size) : in.Skip(size);
}

}  // namespace

DWORD CRemoteCallClient::Iscsi_Discovery(LPCSTR HostName, USHORT Port, LPCSTR ChapName, LPCSTR Password,
                                         PVOID Targets, DWORD* BufLen, BOOL FindAll)
{
    DWORD scratch = 0;
    DWORD* size = BufLen ? BufLen : &scratch;
    // Copied now because the reply overwrites *size.
    DWORD capacity = *size;
    // The request carries the caller's capacity even without Targets, but the reader then counts
    // it as 0: a list of 200 bytes is dropped, *size becomes 200 and the result
    // RC_BUFFER_TOO_SMALL. The command is not in ChangesNothing, so it is not repeated once it has
    // gone out.
    return Request(
        RPC_ISCSI_DISCOVERY,
        [&](RpcWriter& out) {
            PutPortal(out, HostName, Port, ChapName, Password);
            out.U32(capacity);
            out.I32(FindAll);
        },
        [&](RpcReplyStream& in, int* result) {
            *size = Targets ? capacity : 0;
            return in.SizedList(Targets, size, result);
        });
}

DWORD CRemoteCallClient::Iscsi_QueryInfo(LPCSTR HostName, USHORT Port, LPCSTR ChapName, LPCSTR Password,
                                         LPCSTR Target, PINQUIRYDATA Inquiry, PREAD_CAPACITY_DATA_EX ReadCaps)
{
    return Request(
        RPC_ISCSI_QUERY_INFO,
        [&](RpcWriter& out) {
            PutPortal(out, HostName, Port, ChapName, Password);
            out.String(Target);
        },
        [&](RpcReplyStream& in, int*) {
            // Both records are read whatever the server's result, the inquiry data first; the
            // capacity is tried only if that read worked.
            int code = ReadOrDrop(in, Inquiry, sizeof(INQUIRYDATA));
            return code ? code : ReadOrDrop(in, ReadCaps, sizeof(READ_CAPACITY_DATA_EX));
        });
}
