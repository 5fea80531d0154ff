// Back-end transfers of a logical unit, its block I/O for caches and
// replication, the per-unit I/O worker and the layered image's completion.
#include "scsi/logical_unit.h"

#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "platform/platform.h"
#include "plugins/layered_image.h"
#include "plugins/imagereader.h"
#include "plugins/partitiondisk.h"
#include "plugins/ramdisk.h"
#include "plugins/vhdx_image.h"
#include "scsi/cache_stack.h"
#include "vhd/vhd_exports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The unit whose COMPARE AND WRITE this thread is running, if any.
thread_local const CSCSIRef* t_exclusiveWriter = nullptr;

// One transfer queued to the I/O worker.
struct UNIT_IO_REQUEST {
    // The queue links records through this member, and the worker gets back from it to the whole
    // record with CONTAINING_RECORD.
    LIST_ENTRY link;
    ULONG read;
    LARGE_INTEGER offset;
    ULONG length;
    // The caller's memory, which is used directly, so it must stay valid until the event is set.
    void* buffer;
    HANDLE event;  // the caller's: set once the transfer ended
    // The worker writes here without a null test; DeviceTransfer queues a request only when both
    // the status and the event are given.
    ULONG* status;
    ULONG* done;
};

// The request record the layered image hands back to its completion routine.
struct XIMAGE_IO_REQUEST {
    // Stays the first member: the completion routine receives a pointer to it and casts that
    // pointer to the whole record.
    OVERLAPPED overlapped;
    HANDLE callerEvent;  // set when the transfer ends, unless secondEvent is given
    HANDLE secondEvent;  // set instead of callerEvent when given
    void* buffer;  // freed with PAL_Free
    ULONG expected;
    // Read as well as written: with checkCount set, the count already stored here is compared with
    // expected before the final count replaces it.
    ULONG* transferred;
    ULONG* status;
    ULONG read;
    // Nonzero hands callerEvent to the completion routine, which closes it after signalling.
    ULONG closeEvent;
    // Nonzero judges the transfer by the count in *transferred, and the completion's own byte
    // count then only has to reach 4.
    ULONG checkCount;
};

// A transfer through the unit's caches, answered as the device paths answer.
UCHAR CachedTransfer(CCacheStack* caches, bool read, LARGE_INTEGER offset, ULONG length,
                     void* buffer, ULONG* moved)
{
    // The caches answer 0 or an error number. A positive one is kept in errno for FailureStatus
    // and any other nonzero one becomes EIO, while *moved is written on success only.
    int rc = read ? caches->Read(offset, length, buffer, 0)
                  : caches->Write(offset, length, buffer, 0);
    if (rc == 0) {
        *moved = length;
        return SCSI_CMD_DONE;
    }
    errno = rc > 0 ? rc : EIO;
    return SCSI_CMD_FAILED;
}

// Turns the errno left by a failed transfer into the status for the caller, so it has to run on
// the same thread before another call changes errno. A value of zero or below gives the general
// read or write fault.
ULONG FailureStatus(bool read)
{
    return errno > 0 ? static_cast<ULONG>(errno)
                     : (read ? RC_WIN32_READ_FAULT : RC_WIN32_WRITE_FAULT);
}

}  // namespace

// Whole blocks only: 1000 bytes with a block size of 512 count as one block. An unset block size
// or a size not above zero gives 0, which also keeps the division from failing.
ULONGLONG CSCSIRef::BlockCount() const
{
    if (m_blockSize == 0 || m_deviceSize.QuadPart <= 0)
        return 0;
    return static_cast<ULONGLONG>(m_deviceSize.QuadPart) / m_blockSize;
}

bool CSCSIRef::IsInRange(ULONGLONG lba, ULONGLONG count) const
{
    ULONGLONG blocks = BlockCount();
    // An empty range may start right at the end: with 1000 blocks, lba 1000 and count 0 pass,
    // while lba 1001 does not.
    if (count == 0)
        return lba <= blocks;
    // Subtracts instead of adding lba and count, since that sum could wrap. With 1000 blocks, lba
    // 990 leaves 10, so a count of 10 fits and 11 does not.
    return lba < blocks && blocks - lba >= count;
}

// Ordinary writers share this lock and COMPARE AND WRITE holds it alone. The thread that holds it
// alone skips the shared lock, because otherwise it would wait for itself.
void CSCSIRef::LockWriteShared()
{
    if (t_exclusiveWriter != this)
        m_writeOrder.lock_shared();
}

void CSCSIRef::UnlockWriteShared()
{
    if (t_exclusiveWriter != this)
        m_writeOrder.unlock_shared();
}

// The thread's marker holds a single unit, so a thread can hold the exclusive lock of one unit at
// a time. LockWriteShared and UnlockWriteShared both test it, so it must not change between a
// matching pair.
void CSCSIRef::LockWriteExclusive()
{
    m_writeOrder.lock();
    t_exclusiveWriter = this;
}

void CSCSIRef::UnlockWriteExclusive()
{
    t_exclusiveWriter = nullptr;
    m_writeOrder.unlock();
}

// Answers 0 or an error number. The flags matter to the caches alone; without caches the read goes
// to the device with no event or status, which keeps it out of the worker's queue, and a short
// count is a failure.
int CSCSIRef::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    if (m_caches != nullptr)
        return m_caches->Read(offset, length, buffer, flags);
    ULONG done = 0;
    if (ReadDevice(offset, length, buffer, &done, nullptr, nullptr) != SCSI_CMD_FAILED &&
        done == length)
        return 0;
    int error = GetLastError();
    return error != 0 ? error : RC_WIN32_READ_FAULT;
}

// Calls VirtualRead with no flags, so a unit that has caches is still read by way of them.
int CSCSIRef::VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    return VirtualRead(offset, length, buffer, 0);
}

// The shared write lock is held across the cache or device write, so the transfer cannot fall
// inside another thread's COMPARE AND WRITE. A cached write returns the caches' own code, an
// uncached one 0 or -1.
int CSCSIRef::VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    ULONG done = 0;
    LockWriteShared();
    if (m_caches != nullptr) {
        int rc = m_caches->Write(offset, length, buffer, flags);
        UnlockWriteShared();
        return rc;
    }
    UCHAR answer = WriteDevice(offset, length, buffer, &done, nullptr, nullptr);
    UnlockWriteShared();
    return answer != SCSI_CMD_FAILED && done == length ? 0 : -1;
}

UCHAR CSCSIRef::ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                           HANDLE event, ULONG* status)
{
    return DeviceTransfer(true, offset, length, buffer, done, event, status);
}

UCHAR CSCSIRef::WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                            HANDLE event, ULONG* status)
{
    return DeviceTransfer(false, offset, length, buffer, done, event, status);
}

// Common path of device reads and writes: an empty transfer ends at once, one with both event and
// status is offered to the worker, and the rest runs here through the caches or the back end. The
// worker itself passes null for both, or it would queue its own request again.
UCHAR CSCSIRef::DeviceTransfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer,
                               ULONG* done, HANDLE event, ULONG* status)
{
    // A command whose transfer the initiator cut to nothing moves nothing.
    if (length == 0) {
        if (done != nullptr)
            *done = 0;
        if (status != nullptr)
            *status = 0;
        return SCSI_CMD_DONE;
    }
    // A queued request is pending until the worker signals its event.
    if (status != nullptr && event != nullptr &&
        QueueIo(read, offset, length, buffer, done, event, status))
        return SCSI_CMD_PENDING;
    // Counted in a local because done may be null, while the back ends write through the pointer
    // they are given.
    ULONG moved = 0;
    UCHAR answer;
    if (m_caches != nullptr)
        answer = CachedTransfer(m_caches, read, offset, length, buffer, &moved);
    else
        answer = read ? ReadDeviceNow(offset, length, buffer, &moved)
                      : WriteDeviceNow(offset, length, buffer, &moved);
    if (done != nullptr)
        *done = moved;
    // A pending transfer has no result yet, so its status is left alone.
    if (status != nullptr && answer != SCSI_CMD_PENDING)
        *status = answer == SCSI_CMD_FAILED ? FailureStatus(read) : 0;
    return answer;
}

// The answer of a back end that reports a negated error number (0 when the
// transfer was whole) and the bytes it moved.
static UCHAR TransferAnswer(int rc, ULONG moved, ULONG* done)
{
    // A back end's -ENODEV becomes errno ENODEV, and a positive code becomes EIO. On failure *done
    // keeps the zero that the callers stored before the transfer.
    if (rc != 0) {
        errno = rc < 0 ? -rc : EIO;
        return SCSI_CMD_FAILED;
    }
    *done = moved;
    return SCSI_CMD_DONE;
}

// The first matching back end serves the read: VHD, VHDX, memory disk, CD image, layered image,
// partition disk and last the plain handle. The order matters, since the media type is tested
// before the image and partition members.
UCHAR CSCSIRef::ReadDeviceNow(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    *done = 0;
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD) {
        uint32_t moved = 0;
        if (m_vhd == nullptr) return TransferAnswer(-ENODEV, 0, done);
        const int rc = Morv_Vhd_Read(m_vhd, buffer, static_cast<uint64_t>(offset.QuadPart), length, &moved);
        return TransferAnswer(rc, moved, done);
    }
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX) {
        uint32_t moved = 0;
        if (m_vhdx == nullptr) return TransferAnswer(-ENODEV, 0, done);
        const int rc = MVhdX_Read(m_vhdx, buffer, static_cast<uint64_t>(offset.QuadPart), length, &moved);
        return TransferAnswer(rc, moved, done);
    }
    // The memory disk reports success or failure but no count, so the requested length stands for
    // the bytes moved.
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY)
        return TransferAnswer(MemDiskRead(m_memDisk, offset, length, buffer), length, done);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE && m_deviceType == ISCSI_TARGET_TYPE_CDROM) {
        int rc = ReadImage(m_handle, offset, length, buffer, done);
        if (rc != 0) {
            *done = 0;
            errno = -rc;
            return SCSI_CMD_FAILED;
        }
        return SCSI_CMD_DONE;
    }
    if (m_image != nullptr) {
        ULONG rc = m_image->Read(offset, length, buffer, done, nullptr, 0, nullptr);
        if (rc == 0)
            return SCSI_CMD_DONE;
        if (rc == RC_PENDING)
            return SCSI_CMD_PENDING;
        // The layered image returns positive error numbers, so this one is stored as it is; the CD
        // image and the partition disk return negated ones.
        errno = static_cast<int>(rc);
        // A file cut short is said once by the command that met it.
        if (rc != static_cast<ULONG>(kMediumFileCut))
            SysLog(nullptr, kLogError, "XImage read failed, ret=%d (0x%x), file=%s, offset=%llu, len=%u.",
                   static_cast<int>(rc), rc, m_path, static_cast<unsigned long long>(offset.QuadPart), length);
        *done = 0;
        return SCSI_CMD_FAILED;
    }
    if (m_partDisk != 0) {
        int rc = PartDiskRead(m_partDisk, offset, length, buffer, done, nullptr, nullptr);
        if (rc == 0)
            return SCSI_CMD_DONE;
        errno = -rc;
        SysLog(nullptr, kLogError, "PartDiskRead failed, ret: %u, file: %s, offset: %llu, len: %u.",
               static_cast<ULONG>(rc), m_path, static_cast<unsigned long long>(offset.QuadPart),
               length);
        *done = 0;
        return SCSI_CMD_FAILED;
    }
    return ReadViaDiskHelper(offset, length, buffer, done, nullptr, nullptr) == 0
               ? SCSI_CMD_DONE
               : SCSI_CMD_FAILED;
}

// Chooses the back end in the same order as ReadDeviceNow, so a block is written to the medium it
// is read from. The two lists must be changed together.
UCHAR CSCSIRef::WriteDeviceNow(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    *done = 0;
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD) {
        uint32_t moved = 0;
        if (m_vhd == nullptr) return TransferAnswer(-ENODEV, 0, done);
        const int rc = Morv_Vhd_Write(m_vhd, buffer, static_cast<uint64_t>(offset.QuadPart), length, &moved);
        return TransferAnswer(rc, moved, done);
    }
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX) {
        uint32_t moved = 0;
        if (m_vhdx == nullptr) return TransferAnswer(-ENODEV, 0, done);
        const int rc = MVhdX_Write(m_vhdx, buffer, static_cast<uint64_t>(offset.QuadPart), length, &moved);
        return TransferAnswer(rc, moved, done);
    }
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY)
        return TransferAnswer(MemDiskWrite(m_memDisk, offset, length, buffer), length, done);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE && m_deviceType == ISCSI_TARGET_TYPE_CDROM) {
        errno = EROFS;  // the image reader never writes
        return SCSI_CMD_FAILED;
    }
    if (m_image != nullptr) {
        ULONG rc = m_image->Write(offset, length, buffer, done, nullptr, 0, nullptr);
        if (rc == 0)
            return SCSI_CMD_DONE;
        if (rc == RC_PENDING)
            return SCSI_CMD_PENDING;
        // Errno has to hold the code before returning, because DeviceTransfer builds the status
        // from it.
        errno = static_cast<int>(rc);
        // A file cut short or a full disk is said once by the command.
        if (rc != static_cast<ULONG>(kMediumFileCut) && rc != ENOSPC && rc != EDQUOT)
            SysLog(nullptr, kLogWarning, "Write data to target %s error, offset=%lld, length=%d, error code: %x.",
                   m_path, static_cast<long long>(offset.QuadPart), static_cast<int>(length), rc);
        *done = 0;
        return SCSI_CMD_FAILED;
    }
    if (m_partDisk != 0) {
        int rc = PartDiskWrite(m_partDisk, offset, length, buffer, done, nullptr, nullptr);
        if (rc == 0)
            return SCSI_CMD_DONE;
        errno = -rc;
        *done = 0;
        return SCSI_CMD_FAILED;
    }
    return WriteViaDiskHelper(offset, length, buffer, done, nullptr, nullptr) == 0
               ? SCSI_CMD_DONE
               : SCSI_CMD_FAILED;
}

// The disk helper moves data on the caller's thread: nothing done yet, and
// a transfer that asks for an event at its end is refused (EINVAL).
static bool OpenHelperTransfer(ULONG* done, HANDLE event)
{
    if (done != nullptr)
        *done = 0;
    if (event != nullptr) {
        errno = EINVAL;
        return false;
    }
    return true;
}

ULONG CSCSIRef::ReadViaDiskHelper(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                                  HANDLE event, ULONG* status)
{
    ULONG moved = 0;
    if (!OpenHelperTransfer(done, event))
        return static_cast<ULONG>(-1);
    OVERLAPPED overlapped = {};
    // The offset travels with the request rather than through a separate seek, so transfers
    // sharing the handle do not depend on a common file position.
    SetOverlappedOffset(&overlapped, static_cast<uint64_t>(offset.QuadPart));
    if (!ReadFile(m_handle, buffer, length, &moved, &overlapped)) {
        int error = GetLastError();
        errno = -error;
        SysLog(nullptr, kLogError, "ReadViaDiskHelper failed, ret=%d (0x%x), file=%s, offset=%llu, len=%u.",
               error, static_cast<ULONG>(error), m_path,
               static_cast<unsigned long long>(offset.QuadPart), length);
        return static_cast<ULONG>(error != 0 ? error : -EIO);
    }
    // A disk served from a file keeps the file's size: one that ends
    // before the range (also while it was read) was cut short, and its
    // lost data are not zeros.
    if (m_rawFileSize.CutShort(static_cast<uint64_t>(offset.QuadPart), moved, length)) {
        errno = kMediumFileCut;
        return static_cast<ULONG>(-kMediumFileCut);
    }
    // A file shorter than the unit reads as zeros past its end.
    if (moved < length)
        memset(static_cast<char*>(buffer) + moved, 0, length - moved);
    // Reports the full length even when the file gave less, since the rest of the buffer was
    // filled with zeros: 512 bytes read of 4096 leave 3584 zeroed.
    if (done != nullptr)
        *done = length;
    return 0;
}

ULONG CSCSIRef::WriteViaDiskHelper(LARGE_INTEGER offset, ULONG length, void* buffer,
                                   ULONG* done, HANDLE event, ULONG* status)
{
    ULONG moved = 0;
    if (!OpenHelperTransfer(done, event))
        return static_cast<ULONG>(-1);
    // Written past the end of a file cut short, it would grow back with
    // holes where its lost data then read as zeros.
    const int rc = m_rawFileSize.StoreWithin(
        static_cast<uint64_t>(offset.QuadPart), length, buffer, [&] {
            OVERLAPPED overlapped = {};
            SetOverlappedOffset(&overlapped, static_cast<uint64_t>(offset.QuadPart));
            // Only a full write counts as success; a short one goes on to the error path below.
            if (WriteFile(m_handle, buffer, length, &moved, &overlapped) && moved == length)
                return 0;
            const int error = GetLastError();
            char text[64];
            snprintf(text, sizeof(text), "WriteFile Error %d\n", error);
            OutputDebugString(text);
            // A short write may leave no error code, and returning 0 would then report it as
            // complete, so -EIO takes its place.
            return error != 0 ? error : -EIO;
        });
    if (rc != 0) {
        errno = -rc;
        return static_cast<ULONG>(rc);
    }
    if (done != nullptr)
        *done = length;
    return 0;
}

// Zeroes a byte range in place on a memory disk or a layered image. FALSE means either that the
// medium has no such way or that the attempt failed.
BOOL CSCSIRef::ZeroRange(LARGE_INTEGER offset, ULONGLONG length)
{
    if (length == 0)
        return TRUE;
    // Has to come before the cast to unsigned, which would turn a negative offset into a huge one.
    if (offset.QuadPart < 0)
        return FALSE;
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY) {
        void* base = nullptr;
        size_t size = 0;
        // Testing start against size first keeps size - start from wrapping. With size 1000 and
        // start 900, 100 bytes remain, so a length of 200 is refused.
        if (!GetMemDiskBase(&base, &size) || start > size || size - start < length)
            return FALSE;
        // Cleared under the disk's lock, so no read sees half of it.
        return MemDiskZero(m_memDisk, start, length) == 0 ? TRUE : FALSE;
    }
    if ((m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE ||
         m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) &&
        m_image != nullptr) {
        // The caches receive the image's zeroing as a callable instead of being passed over, so it
        // runs under their control.
        if (m_caches != nullptr)
            return m_caches->ZeroRange(offset, length,
                                       [&] { return m_image->ZeroRange(offset, length); });
        return m_image->ZeroRange(offset, length);
    }
    return FALSE;
}

// Returns false when nothing was queued, and the caller then does the transfer itself. Once
// queued, the record belongs to the worker, which deletes it after signalling the event.
bool CSCSIRef::QueueIo(bool read, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                       HANDLE event, ULONG* status)
{
    if (m_workerThread == nullptr || m_workerStop.load())
        return false;
    auto* request = new (std::nothrow) UNIT_IO_REQUEST;
    if (request == nullptr)
        return false;  // served on the caller's thread instead
    *request = UNIT_IO_REQUEST{{}, read ? 1u : 0u, offset, length, buffer, event, status, done};
    {
        CriticalSectionGuard hold(&m_workerLock);
        InsertTailList(&m_workerQueue, &request->link);
    }
    // The worker is woken after the record is linked and the lock released, so it finds the
    // request and does not have to wait for the lock.
    SetEvent(m_workerWake);
    return true;
}

// Starts the I/O worker for disk units except those on individual image files. A second call does
// nothing while a thread exists, and units without a worker are served on the caller's thread.
void CSCSIRef::StartRaid()
{
    if (m_workerThread != nullptr || m_deviceType != ISCSI_TARGET_TYPE_DISK ||
        m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE)
        return;
    m_workerThread = CreateThread(nullptr, 0, RaidThreadProc, this, 0, nullptr);
    // Failure is stored as null because the tests here and in QueueIo compare the handle with
    // null.
    if (m_workerThread == INVALID_HANDLE_VALUE)
        m_workerThread = nullptr;
}

DWORD CSCSIRef::RaidThreadProc(LPVOID self)
{
    static_cast<CSCSIRef*>(self)->RaidThread();
    return 0;
}

void CSCSIRef::RaidThread()
{
    for (;;) {
        WaitForSingleObject(m_workerWake, -1);
        // Read once per wake, so one pass over the queue either serves its requests or cancels
        // them.
        bool stopping = m_workerStop.load() != 0;
        // Empties the queue on each wake, because several requests may stand behind a single
        // signal.
        for (;;) {
            PLIST_ENTRY entry = nullptr;
            {
                CriticalSectionGuard hold(&m_workerLock);
                entry = RemoveHeadList(&m_workerQueue);
            }
            // An empty queue shows itself as null or as the list head, and the head is not part of
            // any request.
            if (entry == nullptr || entry == &m_workerQueue)
                break;
            auto* request = CONTAINING_RECORD(entry, UNIT_IO_REQUEST, link);
            ULONG moved = 0;
            UCHAR answer = SCSI_CMD_FAILED;
            errno = ECANCELED;  // requests left at stop are failed, never dropped
            if (!stopping)
                answer = request->read
                             ? ReadDevice(request->offset, request->length, request->buffer,
                                          &moved, nullptr, nullptr)
                             : WriteDevice(request->offset, request->length, request->buffer,
                                           &moved, nullptr, nullptr);
            ULONG status = answer == SCSI_CMD_FAILED ? FailureStatus(request->read != 0) : 0;
            // The answer's sense is set where the request completes; the
            // line is said here, where its range is known.
            if (answer == SCSI_CMD_FAILED && !stopping)
                NoteMediumFailure(request->read != 0, static_cast<int>(status), request->offset, request->length);
            else if (answer != SCSI_CMD_FAILED)
                m_faultNote.Succeeded();
            // The count and status must be stored before the event is set, since the waiting
            // thread may read them, and let go of its buffer, as soon as it wakes.
            if (request->done != nullptr)
                *request->done = answer == SCSI_CMD_FAILED ? 0 : moved;
            *request->status = status;
            SetEvent(request->event);
            delete request;
        }
        // Tested after the queue has been emptied, so the waiters of cancelled requests are woken
        // before the thread ends.
        if (stopping)
            return;
    }
}

// Ends one layered image transfer: it checks the byte count, stores the results, signals one event
// and then frees what the record owns. The record must come from new, as it is deleted here.
void CSCSIRef::FileIOCompletionRoutine(ULONG error, ULONG bytes, OVERLAPPED* request)
{
    if (request == nullptr)
        return;
    auto* record = reinterpret_cast<XIMAGE_IO_REQUEST*>(request);
    ULONG count = bytes;
    if (error == 0) {
        if (record->checkCount) {
            // A missing count reads as 0, so it fails unless 0 bytes were expected. With expected
            // 4096, a stored 4096 and 4 completed bytes pass, while a stored 2048 is a write
            // fault.
            ULONG reported = record->transferred != nullptr ? *record->transferred : 0;
            if (reported != record->expected || bytes < 4)
                error = RC_WIN32_WRITE_FAULT;
        } else if (bytes != record->expected) {
            error = record->read ? RC_WIN32_READ_FAULT : RC_WIN32_WRITE_FAULT;
        }
    }
    // A failed transfer reports no bytes, even if part of the data was moved.
    if (error != 0)
        count = 0;
    if (record->status != nullptr)
        *record->status = error;
    if (record->transferred != nullptr)
        *record->transferred = count;
    SetEvent(record->secondEvent != nullptr ? record->secondEvent : record->callerEvent);
    if (record->buffer != nullptr)
        PAL_Free(record->buffer);
    // Closed only after the signal above, which may have used this same handle.
    if (record->closeEvent && record->callerEvent != nullptr)
        CloseHandle(record->callerEvent);
    delete record;
}
