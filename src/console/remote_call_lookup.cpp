// Client operation of the object lookup (command 245).
#include "console/remote_call_client.h"
#include "console/remote_call_ops.h"
#include "common/rpc_protocol.h"

// FixedU64 reads into *MId whatever the server's result, so the handle means something only when
// the return value is 0. With a null MId the eight bytes are still read.
DWORD CRemoteCallClient::GetMIdById(MHANDLE* MId, DWORD Type, MHANDLE hParent, MHANDLE Id)
{
    return rc_ops::FixedU64(*this, RPC_GET_MID_BY_ID,
                            [&](RpcWriter& out) {
                                out.U32(Type);
                                out.U64(hParent);
                                out.U64(Id);
                            },
                            MId);
}
