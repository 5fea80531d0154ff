// The data-transfer commands of the disk command set: READ and WRITE in all
// forms, VERIFY, WRITE AND VERIFY, COMPARE AND WRITE, WRITE SAME and
// SYNCHRONIZE CACHE, with the access rules of the client that sent them.
#include "scsi/logical_unit.h"

#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "scsi/command_answer.h"
#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"
#include "scsi/unit_seams.h"

#include <cerrno>
#include <sys/stat.h>
#include <cstring>

namespace {

// Scratch buffers of VERIFY and WRITE SAME never exceed this; longer ranges
// are worked in chunks.
constexpr ULONG kScratchChunkBytes = 1u << 20;

constexpr UCHAR kFuaBit = 0x08;

// A page-aligned scratch buffer freed when it goes out of scope.
class ScratchBuffer {
public:
    explicit ScratchBuffer(size_t size)
        : m_data(static_cast<UCHAR*>(VirtualAlloc(nullptr, size, 0, 0))), m_size(size)
    {
    }
    ~ScratchBuffer()
    {
        if (m_data != nullptr)
            VirtualFree(m_data, 0, 0);
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    UCHAR* get() const { return m_data; }
    size_t size() const { return m_size; }

private:
    UCHAR* m_data;
    size_t m_size;
};

// Blocks per scratch chunk for a block size (at least one block).
ULONG ChunkBlocks(ULONG blockSize)
{
    ULONG blocks = kScratchChunkBytes / blockSize;
    return blocks == 0 ? 1 : blocks;
}

// How many inner transfers the thread is in: their writes are replicated
// where they land, since the command's own range and data (WRITE SAME,
// UNMAP, COMPARE AND WRITE, EXTENDED COPY) are not what reaches the medium.
thread_local int t_innerTransfers = 0;

// Set while a cut write's whole blocks go through the write path: the
// session counts the bytes that arrived, not the widened write.
thread_local bool t_cutWriteInner = false;

// Puts a block range into a 16-byte CDB layout and restores the block's
// request fields when it goes out of scope, so a handler can run an inner
// read or write through the unit's own table on the caller's block.
class InnerTransfer {
public:
    InnerTransfer(CSCSIRef::SRB srb, ULONGLONG lba, ULONG count, UCHAR flags, void* buffer,
                  ULONG bytes)
        : m_srb(srb), m_data(srb->Data), m_dataBuffer(srb->DataBuffer),
          m_event(srb->CompletionEvent)
    {
        memcpy(m_cdb, srb->Cdb, sizeof(m_cdb));
        srb->Cdb[1] = flags;
        PutBE64(srb->Cdb + 2, lba);
        PutBE32(srb->Cdb + 10, count);
        srb->Data = static_cast<UCHAR*>(buffer);
        srb->DataBuffer = buffer;
        srb->CompletionEvent = nullptr;  // inner steps complete before they return
        srb->DataTransferLength = bytes;
        ++t_innerTransfers;
    }
    ~InnerTransfer()
    {
        --t_innerTransfers;
        memcpy(m_srb->Cdb, m_cdb, sizeof(m_cdb));
        m_srb->Data = m_data;
        m_srb->DataBuffer = m_dataBuffer;
        m_srb->CompletionEvent = m_event;
    }
    InnerTransfer(const InnerTransfer&) = delete;
    InnerTransfer& operator=(const InnerTransfer&) = delete;

private:
    CSCSIRef::SRB m_srb;
    UCHAR m_cdb[16];
    UCHAR* m_data;
    PVOID m_dataBuffer;
    HANDLE m_event;  // the outer command's completion event, given back at the end
};

}  // namespace

void CSCSIRef::ConvertCdb6To10(SRB srb)
{
    UCHAR old[6];
    memcpy(old, srb->Cdb, sizeof(old));
    memset(srb->Cdb + 1, 0, 15);
    srb->Cdb[1] = old[1] & 0xE0;
    srb->Cdb[3] = old[1] & 0x1F;
    srb->Cdb[4] = old[2];
    srb->Cdb[5] = old[3];
    srb->Cdb[8] = old[4];
    srb->Cdb[9] = old[5];
}

void CSCSIRef::ConvertCdb10To16(SRB srb)
{
    UCHAR old[10];
    memcpy(old, srb->Cdb, sizeof(old));
    memset(srb->Cdb + 2, 0, 14);
    memcpy(srb->Cdb + 6, old + 2, 4);
    srb->Cdb[12] = old[7];
    srb->Cdb[13] = old[8];
    srb->Cdb[15] = old[9];
}

BOOL CSCSIRef::CheckBound(SRB srb, ULONG* lba, ULONG* count)
{
    *lba = GetBE32(srb->Cdb + 2);
    *count = GetBE16(srb->Cdb + 7);
    if (IsInRange(*lba, *count))
        return TRUE;
    FailCommand(srb, SENSE_LBA_OUT_OF_RANGE);
    return FALSE;
}

BOOL CSCSIRef::CheckBound64(SRB srb, ULONGLONG* lba, ULONG* count)
{
    *lba = GetBE64(srb->Cdb + 2);
    *count = GetBE32(srb->Cdb + 10);
    if (IsInRange(*lba, *count))
        return TRUE;
    FailCommand(srb, SENSE_LBA_OUT_OF_RANGE);
    return FALSE;
}

bool CSCSIRef::OpenTransfer16(SRB srb, ULONGLONG* lba, ULONG* count, UCHAR* answer)
{
    if (srb->Cdb[1] > 0x1F) {
        *answer = FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return false;
    }
    if (!CheckBound64(srb, lba, count)) {
        *answer = SCSI_CMD_FAILED;
        return false;
    }
    if (*count == 0) {
        srb->DataTransferLength = 0;
        *answer = SCSI_CMD_DONE;
        return false;
    }
    return true;
}

bool CSCSIRef::OpenDataTransfer16(SRB srb, LARGE_INTEGER* offset, ULONG* bytes, UCHAR* answer, bool read)
{
    ULONGLONG lba;
    ULONG count;
    if (!OpenTransfer16(srb, &lba, &count, answer))
        return false;
    ULONGLONG wanted = static_cast<ULONGLONG>(count) * m_blockSize;
    if (wanted > SCSI_MAX_TRANSFER_BYTES) {
        *answer = FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return false;
    }
    *bytes = Smaller<ULONG>(static_cast<ULONG>(wanted), srb->DataTransferLength);
    if (*bytes > 0 && srb->Data == nullptr) {
        *answer = FailCommand(srb, SENSE_ILLEGAL_REQUEST);
        return false;
    }
    offset->QuadPart = static_cast<LONGLONG>(lba * m_blockSize);
    if (m_fileCut.load(std::memory_order_relaxed)) {
        *answer = FailCommand(srb, MediumFailureSense(read, kMediumFileCut));
        return false;
    }
    return true;
}

bool CSCSIRef::IsVirtualWriteClient(SRB srb, const char* purpose)
{
    if (const _CLIENTCONFIG* client = SessionClient(srb->Session))
        return client->bAccess == ISCSI_ACCESS_VIRTUAL_WRITE;
    if (SessionConnectionAccess(srb->Session) != ISCSI_ACCESS_VIRTUAL_WRITE)
        return false;
    SysLog(nullptr, kLogTrace,
           "Virtual write %s fallback to session access because ClientConfig is null. "
           "target=%s initiator=%s session=%p snapshot=%p.",
           purpose, TargetName(), SessionInitiatorName(srb->Session),
           static_cast<void*>(srb->Session), static_cast<void*>(SessionSnapshot(srb->Session, srb->Lun)));
    return true;
}

bool CSCSIRef::CanWrite(SRB srb) const
{
    ULONG access = ClientAccessKind(srb);
    return (access == ISCSI_ACCESS_READ_WRITE || access == ISCSI_ACCESS_VIRTUAL_WRITE) &&
           !(m_options & UNIT_OPTION_READ_ONLY);
}

UCHAR CSCSIRef::Read6(SRB srb)
{
    ConvertCdb6To10(srb);
    return Read10(srb);
}

UCHAR CSCSIRef::Read10(SRB srb)
{
    ConvertCdb10To16(srb);
    return Read16(srb);
}

UCHAR CSCSIRef::Write6(SRB srb)
{
    ConvertCdb6To10(srb);
    return Write10(srb);
}

UCHAR CSCSIRef::Write10(SRB srb)
{
    ConvertCdb10To16(srb);
    return Write16(srb);
}

UCHAR CSCSIRef::ReadCutBlock(LARGE_INTEGER offset, ULONG length, UCHAR* data, ULONG* done)
{
    *done = 0;
    const ULONG tail = length % m_blockSize;
    const ULONG whole = length - tail;
    ULONG moved = 0;
    // Through the unit's own ReadDevice, which a medium (CDP, RAID set,
    // link) may replace, with no event: served at once. A medium that
    // answers success with fewer bytes failed the step: the rest of its
    // buffer is not the medium's data.
    auto read = [&](LARGE_INTEGER at, ULONG bytes, void* buffer) {
        const UCHAR answer = ReadDevice(at, bytes, buffer, &moved, nullptr, nullptr);
        if (answer != SCSI_CMD_FAILED && moved != bytes) {
            errno = 0;
            return SCSI_CMD_FAILED;
        }
        return answer;
    };
    if (whole > 0 && read(offset, whole, data) == SCSI_CMD_FAILED)
        return SCSI_CMD_FAILED;
    ScratchBuffer block(m_blockSize);
    if (block.get() == nullptr) {
        errno = ENOMEM;
        return SCSI_CMD_FAILED;
    }
    LARGE_INTEGER last;
    last.QuadPart = offset.QuadPart + whole;
    if (read(last, m_blockSize, block.get()) == SCSI_CMD_FAILED)
        return SCSI_CMD_FAILED;
    memcpy(data + whole, block.get(), tail);
    *done = length;
    return SCSI_CMD_DONE;
}

// The data end inside a block (the initiator sent less than its CDB names):
// the cut block is read and patched, and the whole blocks go through the
// write path as one inner write, so the medium and every replication take
// whole blocks as they now stand. No other write may land between the read
// and the write back; the inner write's partner writes end before its
// buffer goes.
UCHAR CSCSIRef::WriteCutBlock(SRB srb, LARGE_INTEGER offset, ULONG bytes)
{
    const ULONG blocks = bytes / m_blockSize + 1;
    const ULONG whole = blocks * m_blockSize;
    ScratchBuffer buffer(whole);
    if (buffer.get() == nullptr)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    CCommandAnswer::Waited waited;
    LockWriteExclusive();
    LARGE_INTEGER last;
    last.QuadPart = offset.QuadPart + whole - m_blockSize;
    ULONG moved = 0;
    UCHAR answer = ReadDevice(last, m_blockSize, buffer.get() + whole - m_blockSize, &moved, nullptr, nullptr);
    if (answer == SCSI_CMD_FAILED || moved != m_blockSize) {
        const int error = answer == SCSI_CMD_FAILED ? errno : EIO;
        UnlockWriteExclusive();
        NoteMediumFailure(false, error, offset, bytes);
        return FailCommand(srb, MediumFailureSense(false, error));
    }
    memcpy(buffer.get(), srb->Data, bytes);
    {
        InnerTransfer inner(srb, static_cast<ULONGLONG>(offset.QuadPart) / m_blockSize, blocks,
                            srb->Cdb[1] & kFuaBit, buffer.get(), whole);
        t_cutWriteInner = true;
        // This class's own: a unit's override already saw the command.
        answer = CSCSIRef::Write16(srb);
        t_cutWriteInner = false;
    }
    UnlockWriteExclusive();
    if (answer == SCSI_CMD_FAILED)
        return answer;
    srb->DataTransferLength = bytes;
    SessionAddBytesWritten(srb->Session, bytes);
    return answer;
}

UCHAR CSCSIRef::Read16(SRB srb)
{
    LARGE_INTEGER offset;
    ULONG bytes;
    UCHAR early;
    if (!OpenDataTransfer16(srb, &offset, &bytes, &early, true))
        return early;

    if (m_mediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE &&
        IsVirtualWriteClient(srb, "read")) {
        CSnapshot* store = SessionSnapshot(srb->Session, srb->Lun);
        const ScsiUnitHooks& hooks = GetScsiUnitHooks();
        if (store == nullptr || hooks.SnapshotRead == nullptr)
            return FailCommand(srb, SENSE_MEDIUM_ERROR);
        m_perf.TestReadBegin(bytes);
        if (hooks.SnapshotRead(store, offset, bytes, srb->Data) != 0)
            return FailCommand(srb, SENSE_UNRECOVERED_READ_ERROR);
        SessionAddBytesRead(srb->Session, bytes);
        srb->DataTransferLength = bytes;
        return SCSI_CMD_DONE;
    }

    switch (BeforeRead(srb, offset, bytes, srb->Data, &srb->DataTransferLength)) {
    case 2:  // an application served the read
        SessionAddBytesRead(srb->Session, srb->DataTransferLength);
        return SCSI_CMD_DONE;
    case 1:
        return FailCommand(srb, SENSE_NOT_READY_MANUAL);
    default:
        break;
    }

    m_perf.TestReadBegin(bytes);
    srb->AsyncStatus = 0;
    UCHAR answer = bytes % m_blockSize != 0
                       ? ReadCutBlock(offset, bytes, srb->Data, &srb->DataTransferLength)
                       : ReadDevice(offset, bytes, srb->Data, &srb->DataTransferLength,
                                    srb->CompletionEvent, &srb->AsyncStatus);
    if (answer == SCSI_CMD_FAILED)
        return FailRead(srb, errno);
    // A back end that answers success with fewer bytes left the rest of the
    // buffer as an earlier command had it: that is a failed read too.
    if (answer == SCSI_CMD_DONE && srb->DataTransferLength != bytes)
        return FailRead(srb, 0);
    if (answer == SCSI_CMD_DONE) {
        NoteReadWhole();
        m_perf.TestReadEnd(bytes);
    }
    SessionAddBytesRead(srb->Session, srb->DataTransferLength);
    return answer;
}

UCHAR CSCSIRef::Write16(SRB srb)
{
    LARGE_INTEGER offset;
    ULONG bytes;
    UCHAR early;
    if (!OpenDataTransfer16(srb, &offset, &bytes, &early, false))
        return early;

    if (m_mediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE) {
        // A client without write access is always told so: answering GOOD
        // for data that never reach the medium would report a loss as a
        // success. (Reporting read-only only decides whether MODE SENSE
        // shows the medium write-protected.)
        if (!CanWrite(srb))
            return FailCommand(srb, SENSE_WRITE_PROTECTED);
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE &&
            m_deviceType == ISCSI_TARGET_TYPE_CDROM)
            return FailCommand(srb, SENSE_INVALID_OPCODE);
        if (IsVirtualWriteClient(srb, "write")) {
            CSnapshot* store = SessionSnapshot(srb->Session, srb->Lun);
            const ScsiUnitHooks& hooks = GetScsiUnitHooks();
            if (store == nullptr || hooks.SnapshotWrite == nullptr)
                return FailCommand(srb, SENSE_MEDIUM_ERROR);
            const int rc = hooks.SnapshotWrite(store, offset, bytes, srb->Data);
            // A full private store (its quota, or its disk) is told as such,
            // so the client sees why its write was refused.
            if (rc == RC_WIN32_DISK_FULL)
                return FailCommand(srb, SENSE_SPACE_ALLOCATION_FAILED);
            if (rc != 0)
                return FailCommand(srb, SENSE_MEDIUM_ERROR);
            if ((srb->Cdb[1] & kFuaBit) && FlushSessionStore(srb) != 0)
                return FailCommand(srb, SENSE_MEDIUM_ERROR);
            SessionAddBytesWritten(srb->Session, bytes);
            srb->DataTransferLength = bytes;
            return SCSI_CMD_DONE;
        }
    }

    if (bytes % m_blockSize != 0)
        return WriteCutBlock(srb, offset, bytes);
    if (!BeforeWrite(srb, offset, bytes, srb->Data, &srb->DataTransferLength))
        return FailCommand(srb, SENSE_NOT_READY_MANUAL);

    m_perf.TestWriteBegin(bytes);
    srb->AsyncStatus = 0;
    LockWriteShared();
    UCHAR answer = WriteDevice(offset, bytes, srb->Data, &srb->DataTransferLength, srb->CompletionEvent,
                               &srb->AsyncStatus);
    UnlockWriteShared();
    if (answer == SCSI_CMD_FAILED) {
        const int error = errno;
        NoteMediumFailure(false, error, offset, bytes);
        return FailCommand(srb, MediumFailureSense(false, error));
    }
    if (answer == SCSI_CMD_DONE) {
        m_spaceShortSaid.store(false, std::memory_order_relaxed);
        m_faultNote.Succeeded();
    }
    // FUA: the data are on stable storage before the command completes.
    if (answer == SCSI_CMD_DONE && (srb->Cdb[1] & kFuaBit) && FlushPendingWrites() != 0)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    if (answer == SCSI_CMD_DONE)
        m_perf.TestWriteEnd(bytes);
    // An inner write is replicated here, with the data that landed.
    if (answer == SCSI_CMD_DONE && t_innerTransfers > 0 &&
        !RunAfterWriteHooks(srb, offset, bytes, srb->Data, &srb->DataTransferLength))
        return FailCommand(srb, SENSE_NOT_READY_MANUAL);
    if (!t_cutWriteInner)
        SessionAddBytesWritten(srb->Session, bytes);
    return answer;
}

// Said once until a write goes through again, so a full disk does not
// flood the log with one line per refused write.
void CSCSIRef::NoteWriteRefusedForSpace(int error, LARGE_INTEGER offset, ULONG bytes)
{
    if (error != ENOSPC && error != EDQUOT)
        return;
    if (m_spaceShortSaid.exchange(true, std::memory_order_relaxed))
        return;
    SysLog(nullptr, kLogError,
           "Target %s refused a write of %u bytes at byte %lld: no space is left for %s (%s); writes are refused "
           "until space is freed.",
           TargetName(), bytes, static_cast<long long>(offset.QuadPart), m_path, strerror(error));
}

void CSCSIRef::NoteMediumFailure(bool read, int error, LARGE_INTEGER offset, ULONG bytes)
{
    if (error == ENOSPC || error == EDQUOT) {
        NoteWriteRefusedForSpace(error, offset, bytes);
        return;
    }
    m_faultNote.Failed(TargetName(), FileOfFault(error), read, error, static_cast<long long>(offset.QuadPart), bytes);
    NoteFileCut(error);
}

void CSCSIRef::NoteFileCut(int error)
{
    if (error != kMediumFileCut && error != ENODATA)
        return;
    struct stat now;
    if (error == ENODATA && (m_sizeAtOpen < 0 || ::stat(m_path, &now) != 0 || now.st_size >= m_sizeAtOpen))
        return;
    if (m_fileCut.load())
        return;
    const char* file = FileOfFault(error);
    const char* unset = nullptr;
    m_cutFile.compare_exchange_strong(unset, file);
    if (m_fileCut.exchange(true))
        return;
    SysLog(nullptr, kLogError,
           "Target %s is no longer served: %s was cut short while served; every read and write of the target fails, "
           "even where the file still holds its data, until the target is started again.",
           TargetName(), file);
}

UCHAR CSCSIRef::WriteVerify(SRB srb)
{
    if (srb->Cdb[1] >= 0x20)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    ConvertCdb10To16(srb);
    return Write16(srb);
}

UCHAR CSCSIRef::Verify6(SRB srb)
{
    ConvertCdb6To10(srb);
    return Verify10(srb);
}

UCHAR CSCSIRef::Verify10(SRB srb)
{
    ConvertCdb10To16(srb);
    return Verify16(srb);
}

UCHAR CSCSIRef::ReadBlocksInto(SRB srb, ULONGLONG lba, ULONG count, void* buffer)
{
    InnerTransfer inner(srb, lba, count, 0, buffer, count * m_blockSize);
    return Read16(srb);
}

UCHAR CSCSIRef::WriteBlocksFrom(SRB srb, ULONGLONG lba, ULONG count, void* buffer)
{
    InnerTransfer inner(srb, lba, count, 0, buffer, count * m_blockSize);
    return Write16(srb);
}

UCHAR CSCSIRef::VerifyMedium(SRB srb, ULONGLONG lba, ULONG count, ULONGLONG size)
{
    ULONG chunk = ChunkBlocks(m_blockSize);
    ScratchBuffer scratch(static_cast<size_t>(Smaller<ULONGLONG>(size, chunk * m_blockSize)));
    if (scratch.get() == nullptr)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    for (ULONG done = 0; done < count;) {
        ULONG blocks = Smaller(count - done, chunk);
        if (ReadBlocksInto(srb, lba + done, blocks, scratch.get()) == SCSI_CMD_FAILED)
            return SCSI_CMD_FAILED;  // the read left its status
        done += blocks;
    }
    return DoneWithoutData(srb);
}

UCHAR CSCSIRef::VerifyCompare(SRB srb, ULONGLONG lba, ULONG count, ULONGLONG size)
{
    ULONG given = srb->DataTransferLength;
    if (size > SCSI_MAX_TRANSFER_BYTES)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    if (given != size)
        SysLog(nullptr, kLogTrace,
               "[VERIFY] DTL MISMATCH: CDB expects %lu bytes (blks=%lu bs=%lu) but iSCSI "
               "delivered origDTL=%lu. DataBuf=%p LBA=%llu bytchk=%u",
               static_cast<unsigned long>(size), static_cast<unsigned long>(count),
               static_cast<unsigned long>(m_blockSize), static_cast<unsigned long>(given),
               static_cast<void*>(srb->Data), static_cast<unsigned long long>(lba),
               (srb->Cdb[1] >> 1) & 3u);
    ULONG chunk = ChunkBlocks(m_blockSize);
    ScratchBuffer scratch(static_cast<size_t>(Smaller<ULONGLONG>(size, chunk * m_blockSize)));
    if (scratch.get() == nullptr)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    // Initiator bytes that never arrived compare as zeros.
    ULONG available = srb->Data != nullptr ? Smaller<ULONG>(given, static_cast<ULONG>(size)) : 0;
    for (ULONG done = 0; done < count;) {
        ULONG blocks = Smaller(count - done, chunk);
        if (ReadBlocksInto(srb, lba + done, blocks, scratch.get()) == SCSI_CMD_FAILED)
            return SCSI_CMD_FAILED;
        ULONG base = done * m_blockSize;
        for (ULONG i = 0; i < blocks * m_blockSize; ++i) {
            ULONG at = base + i;
            UCHAR initiator = at < available ? srb->Data[at] : 0;
            if (initiator == scratch.get()[i])
                continue;
            SysLog(nullptr, kLogTrace, "[VERIFY] MISCOMPARE LBA=%llu blks=%lu @%lu: init=0x%02x media=0x%02x",
                   static_cast<unsigned long long>(lba), static_cast<unsigned long>(count),
                   static_cast<unsigned long>(at), initiator, scratch.get()[i]);
            FailCommand(srb, SENSE_MISCOMPARE);
            SetSrbSenseInformation(srb, at / m_blockSize);
            return SCSI_CMD_FAILED;
        }
        done += blocks;
    }
    // The data-out buffer was consumed whole.
    srb->DataTransferLength = given;
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

UCHAR CSCSIRef::Verify16(SRB srb)
{
    ULONGLONG lba;
    ULONG count;
    UCHAR early;
    if (!OpenTransfer16(srb, &lba, &count, &early))
        return early;
    ULONGLONG size = static_cast<ULONGLONG>(count) * m_blockSize;
    switch ((srb->Cdb[1] >> 1) & 0x03) {
    case 0:
        return VerifyMedium(srb, lba, count, size);
    case 1:
        return VerifyCompare(srb, lba, count, size);
    default:
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
}

UCHAR CSCSIRef::CompareAndWrite16(SRB srb)
{
    SysLog(nullptr, kLogTrace, "C&W entry: cdb[1]=0x%02x DTL=%u NLB=%u blksize=%u DataBuf=%p",
           srb->Cdb[1], srb->DataTransferLength, srb->Cdb[13], m_blockSize,
           static_cast<void*>(srb->Data));
    ULONGLONG lba;
    ULONG count;
    UCHAR early;
    if (!OpenTransfer16(srb, &lba, &count, &early))
        return early;
    if (count != 1)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    if (srb->DataTransferLength != 2 * m_blockSize || srb->Data == nullptr)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    ScratchBuffer medium(m_blockSize);
    if (medium.get() == nullptr)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);

    // No other write may land between the compare and the write.
    LockWriteExclusive();
    UCHAR answer = ReadBlocksInto(srb, lba, 1, medium.get());
    if (answer != SCSI_CMD_FAILED) {
        const UCHAR* compare = srb->Data;
        for (ULONG i = 0; i < m_blockSize; ++i) {
            if (compare[i] == medium.get()[i])
                continue;
            FailCommand(srb, SENSE_MISCOMPARE);
            SetSrbSenseInformation(srb, i);
            UnlockWriteExclusive();
            return SCSI_CMD_FAILED;
        }
        InnerTransfer inner(srb, lba, 1, srb->Cdb[1] & kFuaBit, srb->Data + m_blockSize,
                            m_blockSize);
        answer = Write16(srb);
    }
    UnlockWriteExclusive();
    if (answer == SCSI_CMD_FAILED)
        return SCSI_CMD_FAILED;
    srb->DataTransferLength = 2 * m_blockSize;
    return answer;
}

UCHAR CSCSIRef::WriteSameChunked(SRB srb, ULONGLONG lba, ULONG count, const UCHAR* pattern,
                                 bool zeros)
{
    ULONG chunk = ChunkBlocks(m_blockSize);
    ULONG chunkBlocks = Smaller(count, chunk);
    ScratchBuffer buffer(static_cast<size_t>(chunkBlocks) * m_blockSize);
    if (buffer.get() == nullptr)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    for (ULONG i = 0; i < chunkBlocks; ++i) {
        UCHAR* block = buffer.get() + static_cast<size_t>(i) * m_blockSize;
        if (zeros)
            memset(block, 0, m_blockSize);
        else
            memcpy(block, pattern, m_blockSize);
    }
    for (ULONG done = 0; done < count;) {
        ULONG blocks = Smaller(count - done, chunkBlocks);
        if (WriteBlocksFrom(srb, lba + done, blocks, buffer.get()) == SCSI_CMD_FAILED)
            return SCSI_CMD_FAILED;  // the write left its status
        done += blocks;
    }
    return SCSI_CMD_DONE;
}

bool CSCSIRef::ZeroInPlace(SRB srb, ULONGLONG lba, ULONG count)
{
    // Zeroing in place skips the write path, so only a writable client on
    // a unit without replication hooks may take it.
    bool direct = GetFirstNode(0) == nullptr &&
                  (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE ||
                   (CanWrite(srb) && !IsVirtualWriteClient(srb, "write")));
    if (!direct)
        return false;
    ULONGLONG bytes = static_cast<ULONGLONG>(count) * m_blockSize;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(lba * m_blockSize);
    LockWriteShared();
    BOOL zeroed = ZeroRange(offset, bytes);
    UnlockWriteShared();
    if (zeroed)
        SessionAddBytesWritten(srb->Session, bytes);
    return zeroed != FALSE;
}

UCHAR CSCSIRef::WriteSame16(SRB srb)
{
    UCHAR flags = srb->Cdb[1];
    if (flags > 0x0F)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    ULONGLONG lba = GetBE64(srb->Cdb + 2);
    ULONG count = GetBE32(srb->Cdb + 10);
    if (count == 0)
        return FailCommand(srb, lba < BlockCount() ? SENSE_INVALID_FIELD_IN_CDB
                                                   : SENSE_LBA_OUT_OF_RANGE);
    if (!IsInRange(lba, count))
        return FailCommand(srb, SENSE_LBA_OUT_OF_RANGE);
    bool unmap = (flags & 0x08) != 0;
    bool noDataOut = (flags & 0x01) != 0;
    ULONG received = srb->DataTransferLength;
    if (!unmap && !noDataOut && received != m_blockSize)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    if (!unmap && !noDataOut && srb->Data == nullptr)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);

    if (unmap && ZeroInPlace(srb, lba, count)) {
        srb->DataTransferLength = received;
        return SCSI_CMD_DONE;
    }
    bool zeros = unmap || noDataOut;
    if (WriteSameChunked(srb, lba, count, srb->Data, zeros) == SCSI_CMD_FAILED)
        return SCSI_CMD_FAILED;
    // The command moved one block (or none) from the initiator.
    srb->DataTransferLength = received;
    return SCSI_CMD_DONE;
}

UCHAR CSCSIRef::WriteSame10(SRB srb)
{
    ConvertCdb10To16(srb);
    return WriteSame16(srb);
}

int CSCSIRef::FlushSessionStore(SRB srb)
{
    CSnapshot* store = SessionSnapshot(srb->Session, srb->Lun);
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (store == nullptr || hooks.SnapshotFlush == nullptr)
        return RC_WIN32_WRITE_FAULT;
    return hooks.SnapshotFlush(store);
}

UCHAR CSCSIRef::SynchronizeCache(SRB srb)
{
    srb->DataTransferLength = 0;
    // A virtual-write client's writes are in its private store only.
    const bool privateStore = m_mediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE &&
                              IsVirtualWriteClient(srb, "flush");
    ULONG rc = privateStore ? static_cast<ULONG>(FlushSessionStore(srb)) : FlushPendingWrites();
    if (rc != 0) {
        errno = static_cast<int>(rc);
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    }
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}
