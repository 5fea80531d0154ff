// Client operations that look at the managed server's host: disks,
// volumes, operating system, name, temporary folder and addresses.
#include "console/remote_call_client.h"
#include "console/remote_call_byte_replies.h"
#include "console/remote_call_ops.h"

using namespace rc_ops;

namespace {

// The builder keeps the pointer, not a copy of the text. That is enough because Request runs the
// builder before it returns, but a builder kept for longer would need the text to outlive it.
CRemoteCallClient::BuildRequest OneString(LPCSTR text)
{
    return [text](RpcWriter& out) { out.String(text); };
}

// Holds the number by value, so the capacity sent is the one given here even if the caller's size
// variable is overwritten later by the reply.
CRemoteCallClient::BuildRequest Capacity(DWORD capacity)
{
    return [capacity](RpcWriter& out) { out.U32(capacity); };
}

}  // namespace

// ---- disks and volumes ----

DWORD CRemoteCallClient::GetScsiDevices(DWORD* dwBufSize, _SPTI_SCSI_DEVICE_DESP* DeviceDesp)
{
    // A caller without a size pointer asks with capacity 0.
    DWORD capacity = dwBufSize ? *dwBufSize : 0;
    return SizeAndBytesRequest(*this, RPC_GET_SCSI_DEVICES, Capacity(capacity), DeviceDesp, capacity, dwBufSize);
}

DWORD CRemoteCallClient::GetVolumes(PISCSI_VOLUMES pVolumes, DWORD dwBufferLen, DWORD* ReturnLen)
{
    DWORD scratch = 0;
    // SizedList reads and writes through its size pointer, so a caller without ReturnLen gets a
    // local one.
    DWORD* size = ReturnLen ? ReturnLen : &scratch;
    // The size is set inside the reader, so a repeated request starts again from the real capacity
    // and not from a size left by a broken first reply. Without pVolumes the capacity counts as 0:
    // a list of 300 bytes is then read and dropped, *size becomes 300 and the result
    // RC_BUFFER_TOO_SMALL.
    return Request(RPC_GET_VOLUMES, Capacity(dwBufferLen), [&](RpcReplyStream& in, int* result) {
        *size = pVolumes ? dwBufferLen : 0;
        return in.SizedList(pVolumes, size, result);
    });
}

DWORD CRemoteCallClient::GetDiskSize(LPCSTR lpPath, LARGE_INTEGER* pSize)
{
    return FixedRecord(*this, RPC_GET_DISK_SIZE, OneString(lpPath), pSize, sizeof(int64_t));
}

DWORD CRemoteCallClient::GetVolumeSize(LPCSTR lpPath, LARGE_INTEGER* pSize)
{
    return FixedRecord(*this, RPC_GET_VOLUME_SIZE, OneString(lpPath), pSize, sizeof(int64_t));
}

// The drive type is the result itself, so it shares the return value with the client's failure
// codes.
DWORD CRemoteCallClient::GetDriveTypeI(LPCSTR lpPath)
{
    return ResultOnly(*this, RPC_GET_DRIVE_TYPE, OneString(lpPath));
}

DWORD CRemoteCallClient::GetLogicalDrivesI()
{
    return ValueRequest(*this, RPC_GET_LOGICAL_DRIVES, nullptr);
}

DWORD CRemoteCallClient::GetDiskFreeSpaceExI(LPCSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                                             ULARGE_INTEGER* lpTotalNumberOfBytes,
                                             ULARGE_INTEGER* lpTotalNumberOfFreeBytes)
{
    // The three sizes are read in this order whatever the server's result, 24 bytes in all. A null
    // pointer skips its 8 bytes instead of leaving them in the stream, where the next field would
    // pick them up.
    return Request(RPC_GET_DISK_FREE_SPACE_EX, OneString(lpDirectoryName), [&](RpcReplyStream& in, int*) {
        int code = 0;
        for (ULARGE_INTEGER* out : {lpFreeBytesAvailableToCaller, lpTotalNumberOfBytes, lpTotalNumberOfFreeBytes}) {
            // After a failed read the remaining fields are not tried, so the first error is the
            // one returned.
            if (code == 0) code = out ? in.Fixed(out, sizeof(uint64_t)) : in.Skip(sizeof(uint64_t));
        }
        return code;
    });
}

// The reply is the raw structure: sizeof(INQUIRYDATA) decides how many bytes are read, so its
// layout must stay the same on both ends.
DWORD CRemoteCallClient::Inquiry(LPCSTR strDevice, PINQUIRYDATA pInquiry)
{
    return FixedRecord(*this, RPC_INQUIRY, OneString(strDevice), pInquiry, sizeof(INQUIRYDATA));
}

DWORD CRemoteCallClient::ReadCaps(LPCSTR strDevice, PREAD_CAPACITY_DATA pCaps)
{
    return FixedRecord(*this, RPC_READ_CAPS, OneString(strDevice), pCaps, sizeof(READ_CAPACITY_DATA));
}

// Has its own builder because the device is wide text, which OneString does not take.
DWORD CRemoteCallClient::GetVolumeName(const WCHAR* strDevice, WCHAR* VolumeName, DWORD NameLen)
{
    return Request(
        RPC_GET_VOLUME_NAME, [strDevice](RpcWriter& out) { out.WideRequestString(strDevice); },
        [&](RpcReplyStream& in, int*) { return WideString(in, VolumeName, NameLen); });
}

// A mount point that does not fit is cut without an error: with bufferlen 260 and a reply of 300
// characters, all 300 are read, 260 copied, and the last of those replaced by the final zero,
// leaving 259.
DWORD CRemoteCallClient::GetVolumeMountPoint(char* volumename, char* mountpoint, DWORD bufferlen)
{
    return Request(RPC_GET_VOLUME_MOUNT_POINT, OneString(volumename),
                   [&](RpcReplyStream& in, int*) { return in.String(mountpoint, bufferlen); });
}

// ---- the host ----

DWORD CRemoteCallClient::GetOSVersion(LPOSVERSIONINFOA lpVersionInfo)
{
    // The whole structure is overwritten by the reply, its size member included; nothing the
    // caller put into it is sent.
    return FixedRecord(*this, RPC_GET_OS_VERSION, nullptr, lpVersionInfo, sizeof(OSVERSIONINFOA));
}

DWORD CRemoteCallClient::GetRemoteComputerName(LPSTR lpBuffer, DWORD lpnSize)
{
    return Request(RPC_GET_REMOTE_COMPUTER_NAME, nullptr,
                   [&](RpcReplyStream& in, int*) { return in.String(lpBuffer, lpnSize); });
}

DWORD CRemoteCallClient::GetRemoteTempPath(LPSTR lpBuffer, DWORD lpnSize)
{
    return Request(RPC_GET_REMOTE_TEMP_PATH, nullptr,
                   [&](RpcReplyStream& in, int*) { return in.String(lpBuffer, lpnSize); });
}

DWORD CRemoteCallClient::GetHostIPAddress(unsigned char* Buffer, DWORD* BufSize)
{
    // BufSize is also handed on for the reply, so the capacity is copied out of it first.
    DWORD capacity = BufSize ? *BufSize : 0;
    return SizeAndBytesRequest(*this, RPC_GET_HOST_IP_ADDRESS, Capacity(capacity), Buffer, capacity, BufSize);
}

DWORD CRemoteCallClient::GetHostIPAddress6(unsigned char* Buffer, DWORD* BufSize)
{
    DWORD capacity = BufSize ? *BufSize : 0;
    return SizeAndBytesRequest(*this, RPC_GET_HOST_IP_ADDRESS6, Capacity(capacity), Buffer, capacity, BufSize);
}
