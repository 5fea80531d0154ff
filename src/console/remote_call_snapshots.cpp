// Client operations of a target's snapshots (commands 140-153, 159).
#include "console/remote_call_client.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

namespace {

// Holds the handle by value, so the builder does not depend on the caller's variables.
CRemoteCallClient::BuildRequest TargetOnly(MHANDLE target)
{
    return [target](RpcWriter& out) { out.U64(target); };
}

CRemoteCallClient::BuildRequest TargetAndSnapshot(MHANDLE target, MHANDLE snapshot)
{
    return [target, snapshot](RpcWriter& out) {
        out.U64(target);
        out.U64(snapshot);
    };
}

// Keeps only the pointer to the name, which must stay valid until the request returns.
CRemoteCallClient::BuildRequest TargetAndName(MHANDLE target, const char* name)
{
    return [target, name](RpcWriter& out) {
        out.U64(target);
        out.String(name);
    };
}

}  // namespace

// The answer is the server's result code: 0 means enabled and gives 1, any other result gives 0.
// The return value is not limited to these two, since a request that could not be built returns
// RC_CLIENT_NO_MEMORY, so compare with 1 rather than with non-zero.
BOOL CRemoteCallClient::GetSnapshotEnabled(MHANDLE hTarget)
{
    bool completed = false;
    // Reads nothing, as no field follows the result. It runs only after a result has arrived,
    // which tells a server's answer from a transport failure.
    DWORD result = Request(RPC_GET_SNAPSHOT_ENABLED, TargetOnly(hTarget), [&](RpcReplyStream&, int*) {
        completed = true;
        return 0;
    });
    // A transport failure counts as not enabled.
    if (!completed) return result == static_cast<DWORD>(RC_CLIENT_NO_MEMORY) ? RC_CLIENT_NO_MEMORY : 0;
    return result == 0 ? 1 : 0;
}

// Not repeated after the request has gone out, since a second run could create a second snapshot.
// The builder may refer to the parameters because it runs before Request returns.
DWORD CRemoteCallClient::CreateSnapshot(MHANDLE hTarget, MHANDLE hParent, char* SnapshotName, char* SnapshotDesp,
                                        BOOL bGoto)
{
    return ResultOnly(*this, RPC_CREATE_SNAPSHOT, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hParent);
        out.String(SnapshotName);
        out.String(SnapshotDesp);
        out.I32(bGoto);
    });
}

DWORD CRemoteCallClient::GetSnapshotCount(MHANDLE hTarget, DWORD* Count)
{
    return FixedU32(*this, RPC_GET_SNAPSHOT_COUNT, TargetOnly(hTarget), Count);
}

DWORD CRemoteCallClient::GetSnapshot(MHANDLE hTarget, MHANDLE hSnapshot, _SNAPSHOT_INFO* SnapshotInfo)
{
    return FixedRecord(*this, RPC_GET_SNAPSHOT, TargetAndSnapshot(hTarget, hSnapshot), SnapshotInfo,
                       sizeof(_SNAPSHOT_INFO));
}

// The record is sent as raw memory, so both ends must agree on the layout of _SNAPSHOT_INFO.
DWORD CRemoteCallClient::SetSnapshotInfo(MHANDLE hTarget, MHANDLE hSnapshot, _SNAPSHOT_INFO* SnapshotInfo)
{
    return ResultOnly(*this, RPC_SET_SNAPSHOT_INFO, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hSnapshot);
        // An absent record goes as zeros, so the request keeps its layout.
        if (SnapshotInfo)
            out.Raw(SnapshotInfo, sizeof *SnapshotInfo);
        else
            out.Zeros(sizeof(_SNAPSHOT_INFO));
    });
}

// *cbSize counts bytes, not records, and is both input and output. With 1000 given and a list of
// 1500, the first 1000 bytes land in pSnapshots, 500 are dropped, *cbSize becomes 1500 and the
// result is RC_BUFFER_TOO_SMALL, so the caller can come back with a larger buffer.
DWORD CRemoteCallClient::GetSnapshots(MHANDLE hTarget, MHANDLE hParentSnap, _SNAPSHOT_INFO* pSnapshots, DWORD* cbSize)
{
    DWORD none = 0;
    DWORD* size = cbSize ? cbSize : &none;
    return Request(
        RPC_GET_SNAPSHOTS,
        [&](RpcWriter& out) {
            out.U64(hTarget);
            out.U64(hParentSnap);
            out.U32(*size);
        },
        [&](RpcReplyStream& in, int* result) { return in.SizedList(pSnapshots, size, result); });
}

DWORD CRemoteCallClient::GetSnapshotByName(MHANDLE hTarget, const char* SnapshotName, MHANDLE* hSnapshot)
{
    return ReturnedHandle(*this, RPC_GET_SNAPSHOT_BY_NAME, TargetAndName(hTarget, SnapshotName), hSnapshot);
}

// Only the return value carries an answer, namely how the lookup by name went. The outputs are
// emptied before the request and the handle is not asked for, so each text buffer needs room for
// just its final zero.
DWORD CRemoteCallClient::GetSnapshotByName(MHANDLE hTarget, char* SnapshotName, char* ParentName, char* SnapshotDesp,
                                           DWORD* dwClusterSize, BOOL* bCurrent)
{
    if (ParentName) ParentName[0] = 0;
    if (SnapshotDesp) SnapshotDesp[0] = 0;
    if (dwClusterSize) *dwClusterSize = 0;
    if (bCurrent) *bCurrent = 0;
    return GetSnapshotByName(hTarget, SnapshotName, static_cast<MHANDLE*>(nullptr));
}

// *hSnapshot may be written even when the server reports a failure, so check the return value
// before using it.
DWORD CRemoteCallClient::GetCurrentSnapshot(MHANDLE hTarget, MHANDLE* hSnapshot)
{
    return FixedU64(*this, RPC_GET_CURRENT_SNAPSHOT, TargetOnly(hTarget), hSnapshot);
}

DWORD CRemoteCallClient::SetCurrentSnapshot(MHANDLE hTarget, MHANDLE hSnapshot)
{
    return ResultOnly(*this, RPC_SET_CURRENT_SNAPSHOT, TargetAndSnapshot(hTarget, hSnapshot));
}

DWORD CRemoteCallClient::GetSnapshotStat(MHANDLE hTarget, MHANDLE hSnapshot, _SNAPSHOT_STAT* SnapStat)
{
    return FixedRecord(*this, RPC_GET_SNAPSHOT_STAT, TargetAndSnapshot(hTarget, hSnapshot), SnapStat,
                       sizeof(_SNAPSHOT_STAT));
}

// Like the other changing operations here, it is sent again only if it had not gone out. An error
// after that point leaves open whether the server carried it out, so the snapshot state has to be
// read again before a new attempt.
DWORD CRemoteCallClient::CommitSnapshot(MHANDLE hTarget, MHANDLE hSnapshot)
{
    return ResultOnly(*this, RPC_COMMIT_SNAPSHOT, TargetAndSnapshot(hTarget, hSnapshot));
}

DWORD CRemoteCallClient::RevertToSnapshot(MHANDLE hTarget, MHANDLE hSnapshot)
{
    return ResultOnly(*this, RPC_REVERT_TO_SNAPSHOT, TargetAndSnapshot(hTarget, hSnapshot));
}

DWORD CRemoteCallClient::DeleteSnapshot(MHANDLE hTarget, MHANDLE hSnapshot)
{
    return ResultOnly(*this, RPC_DELETE_SNAPSHOT, TargetAndSnapshot(hTarget, hSnapshot));
}

// The name goes to the server as it is, without a GetSnapshotByName first, so one request does the
// whole work.
DWORD CRemoteCallClient::DeleteSnapshotByName(MHANDLE hTarget, char* SnapshotName)
{
    return ResultOnly(*this, RPC_DELETE_SNAPSHOT_BY_NAME, TargetAndName(hTarget, SnapshotName));
}

// Differs from RevertToSnapshot in sending the name in place of the snapshot's handle; the target
// still goes first.
DWORD CRemoteCallClient::RevertToSnapshotByName(MHANDLE hTarget, char* SnapshotName)
{
    return ResultOnly(*this, RPC_REVERT_TO_SNAPSHOT_BY_NAME, TargetAndName(hTarget, SnapshotName));
}
