// Client operations of a target's replication applications (commands
// 220-229 and 165-167).
#include "console/remote_call_client.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

namespace {

// Turns each replication call into one request and reads its answer into the caller's variables. A
// call pairs a builder, which writes the parameters, with a reader that fits the answer: the bare
// result, one 64-bit handle, a whole record or two fields of equal width. Parameters are written
// one after another without names, so their order matters: the target comes first, as a handle or
// a name. A builder returned by a helper holds copies of handles and pointers, and the texts and
// records pointed to must stay alive until the call returns.
CRemoteCallClient::BuildRequest TargetAndApp(MHANDLE target, MHANDLE application)
{
    return [target, application](RpcWriter& out) {
        out.U64(target);
        out.U64(application);
    };
}

// The record goes whole right after the name's bytes; an absent record as
// zeros, so the request keeps its layout.
CRemoteCallClient::BuildRequest NameAndRecord(LPCSTR name, const _ISCSI_APPLICATION* record)
{
    return [name, record](RpcWriter& out) {
        out.String(name);
        if (record)
            out.Raw(record, sizeof *record);
        else
            out.Zeros(sizeof(_ISCSI_APPLICATION));
    };
}

// Two fixed fields of the same width, each read whatever the result.
template <class Field>
DWORD TwoFixed(CRemoteCallClient& client, uint32_t command, const CRemoteCallClient::BuildRequest& build,
               Field* first, Field* second)
{
    // Field sets the width of both reads: two DWORDs take 8 bytes from the reply, two 64-bit
    // integers 16. A null output still has its bytes read, into scratch, or the second field would
    // be read from the first one's place. When the first read fails, the second is not tried.
    return client.Request(command, build, [&](RpcReplyStream& in, int*) {
        Field scratch{};
        int code = in.Fixed(first ? first : &scratch, sizeof scratch);
        if (code == 0) code = in.Fixed(second ? second : &scratch, sizeof scratch);
        return code;
    });
}

}  // namespace

DWORD CRemoteCallClient::CheckApplicationCreate(LPCSTR TargetName, _ISCSI_APPLICATION* Application)
{
    return ResultOnly(*this, RPC_CHECK_APPLICATION_CREATE, NameAndRecord(TargetName, Application));
}

DWORD CRemoteCallClient::CreateApplication(MHANDLE* hApplication, LPCSTR TargetName, _ISCSI_APPLICATION* Application)
{
    return FixedU64(*this, RPC_CREATE_APPLICATION, NameAndRecord(TargetName, Application), hApplication);
}

DWORD CRemoteCallClient::FindNextApplication(MHANDLE hTarget, MHANDLE hFirst, MHANDLE* hNext)
{
    return FixedU64(*this, RPC_FIND_NEXT_APPLICATION, TargetAndApp(hTarget, hFirst), hNext);
}

DWORD CRemoteCallClient::GetApplicationConfig(MHANDLE hTarget, MHANDLE hApp, _ISCSI_APPLICATION* pAppConfig)
{
    return FixedRecord(*this, RPC_GET_APPLICATION_CONFIG, TargetAndApp(hTarget, hApp), pAppConfig,
                       sizeof(_ISCSI_APPLICATION));
}

DWORD CRemoteCallClient::SetApplicationConfig(MHANDLE hTarget, MHANDLE hApp, _ISCSI_APPLICATION* pAppConfig)
{
    // The record follows two handles here rather than a name, so NameAndRecord does not fit. A
    // null pAppConfig sends a full record of zeros, which keeps the request the same length either
    // way.
    return ResultOnly(*this, RPC_SET_APPLICATION_CONFIG, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hApp);
        if (pAppConfig)
            out.Raw(pAppConfig, sizeof *pAppConfig);
        else
            out.Zeros(sizeof(_ISCSI_APPLICATION));
    });
}

DWORD CRemoteCallClient::StartApplicationVerify(MHANDLE hTarget, MHANDLE hApp)
{
    return ResultOnly(*this, RPC_START_APPLICATION_VERIFY, TargetAndApp(hTarget, hApp));
}

DWORD CRemoteCallClient::StartApplicationSync(MHANDLE hTarget, MHANDLE hApp, BOOL FullSync, LARGE_INTEGER* Offset,
                                              LARGE_INTEGER* Length)
{
    // Half a range counts as none: with Offset at 4096 and Length null, both fields go out as 0.
    // The pointers are read only when range is true, which keeps a null one from being
    // dereferenced.
    const bool range = Offset != nullptr && Length != nullptr;
    return ResultOnly(*this, RPC_START_APPLICATION_SYNC, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hApp);
        out.I32(FullSync);
        out.U64(range ? static_cast<uint64_t>(Offset->QuadPart) : 0);
        out.U64(range ? static_cast<uint64_t>(Length->QuadPart) : 0);
    });
}

DWORD CRemoteCallClient::CancelApplicationSync(MHANDLE hTarget, MHANDLE hApp)
{
    return ResultOnly(*this, RPC_CANCEL_APPLICATION_SYNC, TargetAndApp(hTarget, hApp));
}

DWORD CRemoteCallClient::ChooseApplicationSplitSide(MHANDLE hTarget, MHANDLE hApp, BOOL KeepLocal)
{
    return ResultOnly(*this, RPC_CHOOSE_APPLICATION_SPLIT_SIDE, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hApp);
        // Any non-zero KeepLocal goes out as exactly 1, unlike FullSync above, which is sent with
        // the value the caller gave.
        out.U32(KeepLocal ? 1 : 0);
    });
}

DWORD CRemoteCallClient::RepareAppConnection(MHANDLE hTarget, MHANDLE hApp)
{
    return ResultOnly(*this, RPC_REPARE_APP_CONNECTION, TargetAndApp(hTarget, hApp));
}

DWORD CRemoteCallClient::DeleteApplication(MHANDLE hTarget, MHANDLE hApplication)
{
    return ResultOnly(*this, RPC_DELETE_APPLICATION, TargetAndApp(hTarget, hApplication));
}

DWORD CRemoteCallClient::GetApplicationSyncStatus(MHANDLE hTarget, MHANDLE hApp, DWORD* Status, DWORD* Param)
{
    return TwoFixed(*this, RPC_GET_APPLICATION_SYNC_STATUS, TargetAndApp(hTarget, hApp), Status, Param);
}

DWORD CRemoteCallClient::SetApplicationSyncStatus(MHANDLE hTarget, MHANDLE hApp, DWORD Status)
{
    return ResultOnly(*this, RPC_SET_APPLICATION_SYNC_STATUS, [&](RpcWriter& out) {
        out.U64(hTarget);
        out.U64(hApp);
        out.U32(Status);
    });
}

DWORD CRemoteCallClient::GetApplicationDifferData(MHANDLE hTarget, MHANDLE hApp, DWORD Lun, LARGE_INTEGER* Offset,
                                                  LARGE_INTEGER* Length)
{
    // QuadPart makes Field a 64-bit integer, so the reply is read as 16 bytes, offset first. A
    // null LARGE_INTEGER is passed on as a plain null, and TwoFixed then drops that half.
    return TwoFixed(
        *this, RPC_GET_APPLICATION_DIFFER_DATA,
        [&](RpcWriter& out) {
            out.U64(hTarget);
            out.U64(hApp);
            out.U32(Lun);
        },
        Offset ? &Offset->QuadPart : nullptr, Length ? &Length->QuadPart : nullptr);
}
