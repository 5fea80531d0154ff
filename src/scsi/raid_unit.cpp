// The RAID logical unit.
#include "scsi/raid_unit.h"

#include "platform/platform.h"
#include "scsi/soft_raid.h"

#include <cerrno>

CRaidSCSIRef::CRaidSCSIRef(void* owner) : CSCSIRef(owner)
{
    InitializeCriticalSection(&m_ioLock);
}

CRaidSCSIRef::~CRaidSCSIRef()
{
    DeleteCriticalSection(&m_ioLock);
}

int CRaidSCSIRef::Initialize(CSoftRaid* array)
{
    m_array = array;
    m_target = nullptr;
    m_first = 0;
    m_second = 0;
    m_path[0] = '\0';
    m_options = 0;
    m_authMode = 0;
    m_deviceType = ISCSI_TARGET_TYPE_DISK;
    m_mediaType = 0;
    // A null set is accepted and gives a disk of size 0; Transfer then fails with ENODEV, while a
    // flush succeeds because there is nothing to write out.
    m_deviceSize.QuadPart = array != nullptr ? array->GetCapacity() : 0;
    m_blockSize = 512;
    return 0;
}

UCHAR CRaidSCSIRef::Transfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer,
                             ULONG* done)
{
    if (m_array == nullptr) {
        errno = ENODEV;
        return SCSI_CMD_FAILED;
    }
    int rc = 0;
    {
        // The guard's scope ends before errno is set below, so releasing the lock cannot overwrite
        // the error the caller reads.
        CriticalSectionGuard hold(&m_ioLock);
        rc = read ? m_array->VirtualRead(offset, length, buffer) : m_array->VirtualWrite(offset, length, buffer);
    }
    if (rc != 0) {
        // A failed transfer moved nothing the initiator may count on.
        if (done != nullptr)
            *done = 0;
        // A positive result is passed on as the errno value; a negative one has no errno meaning
        // and becomes EIO.
        errno = rc > 0 ? rc : EIO;
        return SCSI_CMD_FAILED;
    }
    // The set reports no byte count, so a result of 0 stands for the whole length.
    if (done != nullptr)
        *done = length;
    return SCSI_CMD_DONE;
}

UCHAR CRaidSCSIRef::ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                               HANDLE, ULONG*)
{
    return Transfer(true, offset, length, buffer, done);
}

UCHAR CRaidSCSIRef::WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                                HANDLE, ULONG*)
{
    return Transfer(false, offset, length, buffer, done);
}

ULONG CRaidSCSIRef::FlushPendingWrites()
{
    if (m_array == nullptr)
        return 0;
    int rc = 0;
    {
        CriticalSectionGuard hold(&m_ioLock);
        rc = m_array->Flush();
    }
    // Cast directly, a negative result such as -1 would turn into 4294967295, so it is replaced by
    // a write fault.
    return rc == 0 ? 0 : (rc > 0 ? static_cast<ULONG>(rc) : RC_WIN32_WRITE_FAULT);
}
