// Client operations of storage pools and their volumes.
#include "console/remote_call_storage_pools.h"

#include "console/remote_call_ops.h"
#include "common/result_codes.h"
#include "common/rpc_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace rc_ops;

namespace {

// These numbers go out as the command of each request, so both ends must agree on them and a
// change here changes the protocol. The first three take their values from the shared protocol
// header, the others are spelled out.
enum : uint32_t {
    kAddStoragePool = RPC_ADD_STORAGE_POOL,
    kDeleteStoragePool = RPC_DELETE_STORAGE_POOL,
    kFindNextStoragePool = RPC_FIND_NEXT_STORAGE_POOL,
    kGetStoragePoolConfig = 4100,
    kSetStoragePoolConfig = 4101,
    kSetStoragePoolEnabled = 4102,
    kGetStoragePoolStatus = 4103,
    kStoragePoolControl = 4104,
    kAddStorageVolume = 4113,
    kDeleteStorageVolume = 4114,
    kFindNextStorageVolume = 4115,
    kGetStorageVolumeConfig = 4116,
    kSetStorageVolumeConfig = 4117,
    kSetStorageVolumeEnabled = 4118,
    kCreateVolumeSnapshot = 4129,
    kRevertVolumeSnapshot = 4138,
    kDeleteVolumeSnapshot = 4139,
};

// A pool record is at most this large (16 disks); a larger announced size
// is no reply of this command.
constexpr DWORD kLargestPoolRecord = static_cast<DWORD>(StoragePoolSize(64));

CRemoteCallClient::BuildRequest Handles(MHANDLE first, MHANDLE second)
{
    // The handles are captured by value because the builder outlives this call; references to the
    // parameters would dangle by the time the request is written. The argument order is the wire
    // order, and since both have the same type the compiler will not notice a swap.
    return [first, second](RpcWriter& out) {
        out.U64(first);
        out.U64(second);
    };
}

// The two handles and a snapshot's name (4138, 4139), which must be given.
DWORD VolumeSnapshotByName(CRemoteCallClient& client, uint32_t command, MHANDLE pool, MHANDLE volume,
                           const char* name)
{
    // Tested before the request is built, so a missing name costs no round trip. An empty name is
    // not null and is still sent.
    if (name == nullptr) return static_cast<DWORD>(RC_WIN32_INVALID_PARAMETER);
    return ResultOnly(client, command, [&](RpcWriter& out) {
        out.U64(pool);
        out.U64(volume);
        out.String(name);
    });
}

}  // namespace

namespace storage_pools {

// The record's length goes ahead of its bytes, and PoolConfigSize serves as both. PoolConfig must
// therefore have at least that many readable bytes.
DWORD AddStoragePool(CRemoteCallClient& client, MHANDLE* hPool, DWORD PoolConfigSize, _STORAGE_POOL* PoolConfig)
{
    return FixedU64(client, kAddStoragePool, [&](RpcWriter& out) {
        out.U32(PoolConfigSize);
        out.Raw(PoolConfig, PoolConfigSize);
    }, hPool);
}

DWORD DeleteStoragePool(CRemoteCallClient& client, MHANDLE hPool)
{
    return ResultOnly(client, kDeleteStoragePool, [hPool](RpcWriter& out) { out.U64(hPool); });
}

DWORD FindNextStoragePool(CRemoteCallClient& client, MHANDLE StartPool, MHANDLE* FindPool)
{
    return FixedU64(client, kFindNextStoragePool, [StartPool](RpcWriter& out) { out.U64(StartPool); }, FindPool);
}

DWORD GetStoragePoolConfig(CRemoteCallClient& client, MHANDLE hPool, DWORD* PoolSize, _STORAGE_POOL* PoolConfig)
{
    // The capacity is saved first because the reply overwrites *PoolSize with the record's size. A
    // null PoolConfig counts as capacity 0, which turns the call into a query for the size, and
    // *PoolSize is then not read as input.
    const DWORD capacity = PoolConfig != nullptr ? *PoolSize : 0;
    return client.Request(kGetStoragePoolConfig, [hPool](RpcWriter& out) { out.U64(hPool); },
                          [&](RpcReplyStream& in, int* result) {
                              DWORD size = 0;
                              int code = in.U32(&size);
                              if (code != 0) return code;
                              // The size comes from the wire and decides the allocation below, so
                              // it is bounded before it is used.
                              if (size > kLargestPoolRecord) return -EPROTO;
                              std::vector<char> bytes(size);
                              // The whole record is read into a buffer of its own, even when the
                              // caller has room for less; reading only the capacity would leave
                              // the rest of the record in the reply. Until this read succeeds,
                              // neither *PoolSize nor PoolConfig is changed.
                              code = in.Fixed(bytes.data(), size);
                              if (code != 0) return code;
                              *PoolSize = size;
                              // With a capacity of 100 and a record of 300 bytes, 100 bytes are
                              // copied, *PoolSize becomes 300 and the result becomes
                              // RC_BUFFER_TOO_SMALL. The capacity test also keeps a null
                              // PoolConfig away from memcpy.
                              if (capacity > 0) std::memcpy(PoolConfig, bytes.data(), std::min(size, capacity));
                              // Only a result of 0 is replaced, so an error reported by the server
                              // is not hidden by the size problem. A size query with a null
                              // PoolConfig ends here too when the record is not empty.
                              if (size > capacity && *result == 0) *result = RC_BUFFER_TOO_SMALL;
                              // This 0 says only that the reply was read completely; the outcome
                              // of the command is in *result.
                              return 0;
                          });
}

// Unlike AddStoragePool, no length field is written: the record's bytes follow the handle
// directly.
DWORD SetStoragePoolConfig(CRemoteCallClient& client, MHANDLE hPool, DWORD PoolSize, _STORAGE_POOL* PoolConfig)
{
    return ResultOnly(client, kSetStoragePoolConfig, [&](RpcWriter& out) {
        out.U64(hPool);
        out.Raw(PoolConfig, PoolSize);
    });
}

DWORD SetStoragePoolEnabled(CRemoteCallClient& client, MHANDLE hPool, DWORD bEnable)
{
    return ResultOnly(client, kSetStoragePoolEnabled, [&](RpcWriter& out) {
        out.U64(hPool);
        out.U32(bEnable);
    });
}

DWORD GetStoragePoolStatus(CRemoteCallClient& client, MHANDLE hPool, _STORAGE_POOL_STATUS* PoolStatus)
{
    // The struct's size is the length expected in the reply, so a change to the struct's layout
    // changes what is read from the wire.
    return FixedRecord(client, kGetStoragePoolStatus, [hPool](RpcWriter& out) { out.U64(hPool); }, PoolStatus,
                       sizeof *PoolStatus);
}

DWORD StoragePoolControl(CRemoteCallClient& client, MHANDLE hPool, _STORAGE_POOL_CONTROL* Control)
{
    return ResultOnly(client, kStoragePoolControl, [&](RpcWriter& out) {
        out.U64(hPool);
        out.Raw(Control, sizeof *Control);
    });
}

DWORD AddStorageVolume(CRemoteCallClient& client, MHANDLE hPool, MHANDLE* hVolume, _MHS_VOLUME* VolumeConfig)
{
    return FixedU64(client, kAddStorageVolume, [&](RpcWriter& out) {
        out.U64(hPool);
        out.Raw(VolumeConfig, sizeof *VolumeConfig);
    }, hVolume);
}

DWORD DeleteStorageVolume(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume)
{
    return ResultOnly(client, kDeleteStorageVolume, Handles(hPool, hVolume));
}

DWORD FindNextStorageVolume(CRemoteCallClient& client, MHANDLE hPool, MHANDLE StartVolume, MHANDLE* FindVolume)
{
    return FixedU64(client, kFindNextStorageVolume, Handles(hPool, StartVolume), FindVolume);
}

DWORD GetStorageVolumeConfig(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume, _MHS_VOLUME* VolumeConfig)
{
    return FixedRecord(client, kGetStorageVolumeConfig, Handles(hPool, hVolume), VolumeConfig,
                       sizeof *VolumeConfig);
}

DWORD SetStorageVolumeConfig(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume, _MHS_VOLUME* VolumeConfig)
{
    return ResultOnly(client, kSetStorageVolumeConfig, [&](RpcWriter& out) {
        out.U64(hPool);
        out.U64(hVolume);
        out.Raw(VolumeConfig, sizeof *VolumeConfig);
    });
}

DWORD SetStorageVolumeEnabled(CRemoteCallClient& client, MHANDLE hPool, MHANDLE hVolume, DWORD bEnable)
{
    return ResultOnly(client, kSetStorageVolumeEnabled, [&](RpcWriter& out) {
        out.U64(hPool);
        out.U64(hVolume);
        out.U32(bEnable);
    });
}

DWORD CreateSnapshot(CRemoteCallClient& client, MHANDLE hPool, MHANDLE VolumeHandle, MHANDLE Parent,
                     _MHS_SNAPSHOT* SnapConfig, MHANDLE* SnapHandle)
{
    // Pool, volume and parent are written in this order, ahead of the record. All three are plain
    // handles, so only the order tells them apart.
    return FixedU64(client, kCreateVolumeSnapshot, [&](RpcWriter& out) {
        out.U64(hPool);
        out.U64(VolumeHandle);
        out.U64(Parent);
        out.Raw(SnapConfig, sizeof *SnapConfig);
    }, SnapHandle);
}

DWORD RevertSnapshot(CRemoteCallClient& client, MHANDLE hPool, MHANDLE VolumeHandle, const char* SnapName)
{
    // Reverting and deleting send the same fields through the same helper; the command number
    // alone separates them, so a mix-up here would still be a well-formed request.
    return VolumeSnapshotByName(client, kRevertVolumeSnapshot, hPool, VolumeHandle, SnapName);
}

DWORD DeleteSnapshot(CRemoteCallClient& client, MHANDLE hPool, MHANDLE VolumeHandle, const char* SnapName)
{
    return VolumeSnapshotByName(client, kDeleteVolumeSnapshot, hPool, VolumeHandle, SnapName);
}

}  // namespace storage_pools
