// EXTENDED COPY (one block-to-block segment between units of this server,
// named by identification target descriptors), RECEIVE COPY RESULTS (the
// copy engine's limits) and UNMAP (the ranges read as zeros afterwards).
#include "scsi/logical_unit.h"

#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"
#include "scsi/unit_seams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// One target descriptor of a copy: the hard serial it names, or none for a
// NUL descriptor.
struct XcopyTarget {
    // Eight raw bytes, compared with a target's HardSerial to find the unit meant.
    UCHAR serial[8];
    bool present;
};

// One UNMAP block descriptor in host order.
struct UnmapRange {
    ULONGLONG lba;
    ULONG count;
};

namespace {

// What the copy engine accepts; RECEIVE COPY RESULTS and the third-party
// copy page announce exactly these.
constexpr USHORT kXcopyMaxTargetDescriptors = 2;
constexpr USHORT kXcopyMaxSegmentDescriptors = 1;
constexpr ULONG kXcopyMaxListBytes = 1024;
// 16777216 bytes, which is 32768 blocks of 512.
constexpr ULONG kXcopyMaxSegmentBytes = 0x01000000;
constexpr USHORT kXcopyConcurrentCopies = 8;
// A power of two: 2 to the 9th is 512, the same as kXcopyBlockBytes.
constexpr UCHAR kXcopyGranularityLog2 = 9;

constexpr ULONG kXcopyBlockBytes = 512;  // the block of every segment, whatever the unit's
constexpr ULONG kHeaderBytes = 16;
constexpr ULONG kTargetDescriptorBytes = 32;
constexpr ULONG kSegmentDescriptorBytes = 28;
// The length field leaves out the descriptor's own first four bytes, so 28 bytes in all announce
// 24.
constexpr USHORT kB2bDescriptorLength = 24;
constexpr UCHAR kIdTargetDescriptor = 0xE4;
constexpr UCHAR kBlockToBlockSegment = 0x02;
// The first bytes of the NAA designator the device identification page gives.
constexpr UCHAR kNaaPrefix[4] = {0x60, 0x51, 0x5A, 0x24};
// Copies move through a buffer of at most this much at a time.
constexpr ULONG kCopyChunkBytes = 1u << 20;

constexpr UCHAR kExtendedCopyLid1 = 0x00;
constexpr UCHAR kCopyStatus = 0x00;
constexpr UCHAR kOperatingParameters = 0x03;
constexpr ULONG kOperatingParametersBytes = 46;
constexpr ULONG kCopyStatusBytes = 12;
// List identifier usage 00b: the copy manager holds the outcome.
constexpr UCHAR kHoldListIdUsage = 0;
// COPY MANAGEMENT STATUS of a finished copy.
constexpr UCHAR kCopyCompleted = 0x01;
constexpr UCHAR kCopyCompletedWithErrors = 0x02;

constexpr ULONG kUnmapHeaderBytes = 8;
// Eight bytes of block address and four of count are read; the last four are skipped.
constexpr ULONG kUnmapDescriptorBytes = 16;

// Lets a unique_ptr own memory from malloc, which must go back through free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// A page-aligned buffer freed when it goes out of scope.
class CopyBuffer {
public:
    // A failed allocation leaves a null pointer and throws nothing, so the user has to test get()
    // first.
    explicit CopyBuffer(size_t size)
        : m_data(static_cast<UCHAR*>(VirtualAlloc(nullptr, size, 0, 0)))
    {
    }
    ~CopyBuffer()
    {
        if (m_data != nullptr)
            VirtualFree(m_data, 0, 0);
    }
    // A copy would hold the same pointer and release the memory twice.
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;
    UCHAR* get() const { return m_data; }

private:
    UCHAR* m_data;
};

// One end of a segment: this unit (other null) or another target, held
// through the owning layer while the copy runs.
class CopyEnd {
public:
    CopyEnd() = default;
    // Gives the other target back on whichever path the copy leaves, including a refusal that Open
    // makes after acquiring it. For this unit m_other is null and nothing is released.
    ~CopyEnd()
    {
        const ScsiUnitHooks& hooks = GetScsiUnitHooks();
        if (m_other != nullptr && hooks.ReleaseCopyTarget != nullptr)
            hooks.ReleaseCopyTarget(m_other);
    }
    CopyEnd(const CopyEnd&) = delete;
    CopyEnd& operator=(const CopyEnd&) = delete;

    // 0, or the sense row that refuses this end: another target the session
    // may not use this way, or whose unit cannot take the copy now.
    ULONG Open(const UCHAR* serial, const UCHAR* ownSerial, ULONGLONG ownBytes,
               const iscsi_session* session, bool destination)
    {
        // Stored before any return, because SameUnit compares these bytes whether the end is this
        // unit or another target.
        memcpy(m_serial, serial, sizeof(m_serial));
        // This unit needs no acquiring: m_other stays null, which CopyTransfer takes as the sign
        // to use the unit's own read and write paths.
        if (memcmp(serial, ownSerial, sizeof(m_serial)) == 0) {
            m_bytes = ownBytes;
            return 0;
        }
        const ScsiUnitHooks& hooks = GetScsiUnitHooks();
        if (hooks.AcquireCopyTarget == nullptr)
            return SENSE_COPY_ABORTED;
        // The answer if the hook refuses without giving a reason of its own.
        ULONG refusal = SENSE_COPY_ABORTED;
        m_other = hooks.AcquireCopyTarget(serial, session, destination ? TRUE : FALSE, &refusal);
        if (m_other == nullptr)
            return refusal;
        // The copy works on LUN 0 of the other target here, as it does for the capacity below and
        // for the transfers later.
        auto* unit = dynamic_cast<CSCSIRef*>(m_other->GetSnapshotImplByLun(0));
        if (unit == nullptr)
            return SENSE_NOT_READY_MANUAL;  // disabled meanwhile
        if (unit->GetDeviceType() != ISCSI_TARGET_TYPE_DISK)
            return SENSE_COPY_ABORTED;
        // A unit opened read-only refuses every writer, as its own write
        // path does.
        if (destination && (unit->GetOptions() & UNIT_OPTION_READ_ONLY))
            return SENSE_WRITE_PROTECTED;
        // Another initiator's reservation there binds the copy as it would
        // the session's own reads and writes.
        if (unit->CopyConflicts(const_cast<iscsi_session*>(session), destination))
            return SENSE_COPY_ABORTED;
        IDeviceImpl* device = m_other->GetDeviceImplByLun(0);
        LONGLONG capacity = device != nullptr ? device->GetCapacity() : 0;
        // An unknown or negative capacity becomes 0, and RangeFits then refuses any segment on
        // this end.
        m_bytes = capacity > 0 ? static_cast<ULONGLONG>(capacity) : 0;
        return 0;
    }
    ISnapshotExImpl* other() const { return m_other; }
    ULONGLONG bytes() const { return m_bytes; }
    // Compares serials and not pointers, so it also holds when both ends name the same other
    // target.
    bool SameUnit(const CopyEnd& o) const { return memcmp(m_serial, o.m_serial, 8) == 0; }

private:
    UCHAR m_serial[8] = {};
    ISnapshotExImpl* m_other = nullptr;
    ULONGLONG m_bytes = 0;
};

// Whether [block × 512, + length) lies within a unit of `size` bytes.
bool RangeFits(ULONGLONG block, ULONG length, ULONGLONG size, ULONGLONG* offset)
{
    // Bounds the block number before it is multiplied, so the product cannot wrap. For 1048576
    // bytes block 2048 passes here with offset 1048576, but no bytes remain and the test below
    // refuses a length of 512; block 2047 fits exactly.
    if (block > size / kXcopyBlockBytes)
        return false;
    *offset = block * kXcopyBlockBytes;
    return *offset <= size && size - *offset >= length;
}

}  // namespace

// Runs the whole copy before it answers: the parser checks the list and performs the segment, and
// then the outcome is stored if the list identifier asks for it. RECEIVE COPY RESULTS reads that
// outcome later.
UCHAR CSCSIRef::ExtendedCopy(SRB srb)
{
    SysLog(TargetName(), kLogTrace, "ExtendedCopy: DTL=%u DataBuf=%p cdb[1]=0x%02x",
           srb->DataTransferLength, static_cast<void*>(srb->Data), srb->Cdb[1]);
    // Only the LID1 parameter list is offered; another form would be misread.
    if ((srb->Cdb[1] & 0x1F) != kExtendedCopyLid1)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    // Taken before the parse, as the copy's own transfers work on the same srb, and put back at
    // the end to report the list as consumed.
    ULONG received = srb->DataTransferLength;
    int res = scsi_cm_parse_descriptors(srb);
    SysLog(TargetName(), kLogTrace, "ExtendedCopy: parse_descriptors returned %d, ScsiStatus=0x%02x",
           res, srb->ScsiStatus);
    // A list whose identifier asks for it leaves its outcome for COPY STATUS.
    const UCHAR* list = srb->Data;
    // The length test guards the header fields read below, since the parser may have failed just
    // because the list was too short.
    if (list != nullptr && received >= kHeaderBytes && ((list[1] >> 3) & 0x03) == kHoldListIdUsage) {
        ULONG targetLength = GetBE16(list + 2);
        ULONG segmentLength = GetBE32(list + 8);
        // With success and a nonzero segment length, the parser has checked the list through to
        // the segment descriptor, so the block count may be read from it.
        bool copied = res >= 0 && segmentLength != 0;
        ULONG segmentAt = kHeaderBytes + targetLength;
        // With two target descriptors the segment starts at 16 + 64 = 80 and its block count is at
        // byte 90; 2048 blocks give 1048576 bytes. A failed copy is remembered with no segments
        // and no bytes.
        ULONG bytes = copied ? ULONG{GetBE16(list + segmentAt + 10)} * kXcopyBlockBytes : 0;
        RememberCopy(srb, list[0], res >= 0, copied ? 1 : 0, bytes);
    }
    if (res < 0) {
        srb->DataTransferLength = 0;
        return SCSI_CMD_FAILED;
    }
    // The parameter list was consumed whole.
    srb->DataTransferLength = received;
    return DoneWithDataOut(srb);
}

// Checks the header first, then the lengths, the target descriptors and at last the segment, which
// is also carried out from here. No data moves until the list has passed. Returns 0, or -1 with
// the sense already set.
int CSCSIRef::scsi_cm_parse_descriptors(SRB srb)
{
    ULONG length = srb->DataTransferLength;
    const UCHAR* list = srb->Data;
    if (length == 0)
        return 0;
    // A step that failed has set its sense already.
    auto failed = [&]() {
        SysLog(TargetName(), kLogTrace, "parse_descriptors: error path, returning res=%d, ScsiStatus=0x%02x",
               -1, srb->ScsiStatus);
        return -1;
    };
    // Sets the sense and then leaves through failed(); steps that have set their own sense call
    // failed() directly, so that a more exact answer is not overwritten.
    auto fail = [&](ULONG row) {
        FailCommand(srb, row);
        return failed();
    };
    if (list == nullptr || length < kHeaderBytes) {
        SysLog(TargetName(), kLogTrace, "ExtendedCopy: no parameter data (buf=%p, len=%u)\r\n",
               static_cast<const void*>(list), length);
        return fail(SENSE_PARAMETER_LIST_LENGTH);
    }
    if (length > kXcopyMaxListBytes) {
        SysLog(TargetName(), kLogWarning, "ExtendedCopy: parameter list too long (%u > %d)\r\n", length,
               static_cast<int>(kXcopyMaxListBytes));
        return fail(SENSE_PARAMETER_LIST_LENGTH);
    }
    UCHAR listId = list[0];
    UCHAR usage = (list[1] >> 3) & 0x03;
    SysLog(TargetName(), kLogTrace, "list_id=%d, list_id_usage=%d\r\n", listId, usage);
    if (usage == 1) {
        SysLog(TargetName(), kLogWarning, "Invalid list ID usage %d, rejecting", usage);
        return fail(SENSE_INVALID_FIELD_IN_PARAMETERS);
    }
    // With usage 3 the list identifier has to be 0, as no identifier is then in use.
    if (usage == 3 && listId != 0) {
        SysLog(TargetName(), kLogWarning, "Invalid list ID %d with list ID usage %d", listId, usage);
        return fail(SENSE_INVALID_FIELD_IN_PARAMETERS);
    }
    SysLog(TargetName(), kLogInfo, "%d add to list\r\n", usage);
    ULONG inlineLength = GetBE32(list + 12);
    if (inlineLength != 0) {
        SysLog(TargetName(), kLogWarning, "Inline data not supported (len %d)", inlineLength);
        return fail(SENSE_LBA_OUT_OF_RANGE);
    }
    ULONG targetLength = GetBE16(list + 2);
    ULONG segmentLength = GetBE32(list + 8);
    if (targetLength == 0) {
        // A list with neither targets nor segments is valid and copies nothing.
        if (segmentLength == 0)
            return 0;
        SysLog(TargetName(), kLogWarning, "Zero target descriptors with non-zero segments len (%d)\r\n",
               segmentLength);
        return fail(SENSE_INVALID_FIELD_IN_PARAMETERS);
    }
    SysLog(TargetName(), kLogTrace, "tgt_len=%d, seg_len=%d\r\n", targetLength, segmentLength);
    // Summed in 64 bits, since the segment length is a full 32-bit field and could wrap the sum
    // into a small number. Two targets and one segment make 16 + 64 + 28 = 108 bytes, and the list
    // must have exactly that length.
    ULONGLONG described = ULONGLONG{kHeaderBytes} + targetLength + segmentLength;
    if (length < described) {
        SysLog(TargetName(), kLogWarning, "Parameters truncation\r\n");
        return fail(SENSE_PARAMETER_LIST_LENGTH);
    }
    if (length > described) {
        SysLog(TargetName(), kLogWarning, "Unexpected inline data\r\n");
        return fail(SENSE_PARAMETER_LIST_LENGTH);
    }
    if (targetLength % kTargetDescriptorBytes != 0) {
        SysLog(TargetName(), kLogWarning, "Invalid tgt len %d\r\n", targetLength);
        return fail(SENSE_INVALID_FIELD_IN_PARAMETERS);
    }
    // At most 2 * 32 = 64 bytes, which keeps the loop below inside its table.
    if (targetLength > kXcopyMaxTargetDescriptors * kTargetDescriptorBytes) {
        SysLog(TargetName(), kLogWarning, "Too many target descriptors %d\r\n", targetLength);
        return fail(SENSE_TOO_MANY_TARGET_DESCRIPTORS);
    }
    ULONG targetCount = targetLength / kTargetDescriptorBytes;
    SysLog(TargetName(), kLogTrace, "tgt_cnt %d\r\n", targetCount);

    // Zeroed, so an entry counts as absent until its descriptor has been parsed.
    XcopyTarget table[kXcopyMaxTargetDescriptors] = {};
    ULONG offset = kHeaderBytes;
    // When the loop ends, offset stands just behind the last target descriptor, where the segment
    // begins.
    for (ULONG i = 0; i < targetCount; ++i, offset += kTargetDescriptorBytes) {
        SysLog(TargetName(), kLogInfo, "offs %d\r\n", offset);
        if (list[offset] != kIdTargetDescriptor) {
            SysLog(TargetName(), kLogWarning, "Not supported target descriptor %x\r\n", list[offset]);
            return fail(SENSE_UNSUPPORTED_TARGET_DESCRIPTOR);
        }
        if (scsi_cm_parse_id_tgt_descr(srb, list + offset, &table[i]) < 0)
            return failed();
    }
    if (segmentLength == 0) {
        SysLog(TargetName(), kLogTrace, "seg_cnt %d\r\n", 0);
    } else {
        // The nonzero segment length and the exact total checked above make sure that this byte is
        // in the list.
        if (list[offset] != kBlockToBlockSegment) {
            SysLog(TargetName(), kLogWarning, "Not supported segment descriptor %x\r\n", list[offset]);
            return fail(SENSE_UNSUPPORTED_TARGET_DESCRIPTOR);
        }
        // Anything above 28 bytes would hold more than the one segment allowed; a shorter one is
        // refused by scsi_cm_parse_and_do_b2b.
        if (segmentLength > kSegmentDescriptorBytes) {
            SysLog(TargetName(), kLogWarning, "Too many segment descriptors\r\n");
            return fail(SENSE_TOO_MANY_TARGET_DESCRIPTORS);
        }
        SysLog(TargetName(), kLogTrace, "seg_cnt %d\r\n", 1);
        if (scsi_cm_parse_and_do_b2b(srb, table, targetCount, list + offset, segmentLength) < 0)
            return failed();
    }
    SysLog(TargetName(), kLogTrace, "parse_descriptors: returning res=%d, ScsiStatus=0x%02x", 0,
           srb->ScsiStatus);
    return 0;
}

// Fills one table entry from a 32-byte descriptor and returns its size, or -1 with the sense set.
// It does not look for the unit: a serial nobody owns is noticed only when the segment opens its
// ends.
int CSCSIRef::scsi_cm_parse_id_tgt_descr(SRB srb, const UCHAR* descriptor, XcopyTarget* entry)
{
    UCHAR luIdType = descriptor[1] >> 6;
    if (luIdType != 0) {
        SysLog(TargetName(), kLogWarning, "LU ID %x not supported", luIdType);
        FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return -1;
    }
    // A null descriptor is accepted and still takes up its index; the copy fails only if the
    // segment refers to it.
    if (descriptor[1] & 0x20) {
        SysLog(TargetName(), kLogWarning, "NULL tgt descriptor");
        entry->present = false;
        return static_cast<int>(kTargetDescriptorBytes);
    }
    UCHAR deviceType = descriptor[1] & 0x0F;
    if (deviceType != 0) {
        SysLog(TargetName(), kLogWarning, "PERIPHERAL DEVICE TYPE %d not supported", deviceType);
        FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return -1;
    }
    // The designator starts at byte 8 and must open with the prefix this server gives out. The
    // serial is then taken from bytes 16 to 23.
    if (memcmp(descriptor + 8, kNaaPrefix, sizeof(kNaaPrefix)) != 0) {
        SysLog(TargetName(), kLogTrace, "Invali scsi id in extended copy, id=%u, \r\n",
               GetBE32(descriptor + 8));
        FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return -1;
    }
    memcpy(entry->serial, descriptor + 16, sizeof(entry->serial));
    entry->present = true;
    return static_cast<int>(kTargetDescriptorBytes);
}

// Checks the segment, opens both ends, tests both ranges and then copies in chunks. Nothing is
// written before the last check has passed, but chunks already written stay written if a later one
// fails.
int CSCSIRef::scsi_cm_parse_and_do_b2b(SRB srb, const XcopyTarget* table, ULONG count,
                                       const UCHAR* segment, ULONG available)
{
    auto fail = [&]() {
        SysLog(TargetName(), kLogTrace, "b2b out_err hit -> COPY_ABORTED_GENERIC");
        FailCommand(srb, SENSE_COPY_ABORTED);
        SysLog(TargetName(), kLogTrace, "b2b returning res=%d, ScsiStatus=0x%02x", -1, srb->ScsiStatus);
        return -1;
    };
    // The length field is read only if its bytes are there; the fallback of 0 then fails the next
    // test.
    USHORT descriptorLength = available >= 4 ? GetBE16(segment + 2) : 0;
    if (available < kSegmentDescriptorBytes || descriptorLength != kB2bDescriptorLength) {
        SysLog(TargetName(), kLogWarning, "Incorrect B2B segment descriptor len %d\r\n", descriptorLength);
        return fail();
    }
    USHORT source = GetBE16(segment + 4);
    USHORT destination = GetBE16(segment + 6);
    // The indexes come from the initiator, so each is bounded by the number of parsed descriptors
    // before it is used on the table.
    if (source >= count) {
        SysLog(TargetName(), kLogWarning, "Invalid src descriptor index %d\r\n", source);
        return fail();
    }
    if (!table[source].present) {
        SysLog(TargetName(), kLogWarning, "Segment with NULL src tgt device\r\n");
        return fail();
    }
    if (destination >= count) {
        SysLog(TargetName(), kLogWarning, "Invalid tgt descriptor index %d", destination);
        return fail();
    }
    if (!table[destination].present) {
        SysLog(TargetName(), kLogWarning, "Segment with NULL tgt device");
        return fail();
    }
    USHORT blocks = GetBE16(segment + 10);
    if (blocks == 0) {
        SysLog(TargetName(), kLogWarning, "B2B segment descriptor: NUMBER OF BLOCKS = 0\r\n");
        return fail();
    }
    // Cannot overflow: the largest count, 65535, gives 33553920 bytes. That is above the segment
    // limit, so counts over 32768 are refused below.
    ULONG length = ULONG{blocks} * kXcopyBlockBytes;
    ULONGLONG sourceLba = GetBE64(segment + 12);
    ULONGLONG destinationLba = GetBE64(segment + 20);
    SysLog(TargetName(), kLogTrace, "xcopy src_lba=%ju, dst_lba=%ju, len=%d\r\n",
           static_cast<uintmax_t>(sourceLba * kXcopyBlockBytes),
           static_cast<uintmax_t>(destinationLba * kXcopyBlockBytes), length);
    if (length > kXcopyMaxSegmentBytes) {
        SysLog(TargetName(), kLogWarning, "B2B: segment longer than %u bytes\r\n", kXcopyMaxSegmentBytes);
        return fail();
    }

    // Each end is this unit or a target the session may reach as a client.
    const _ISCSI_TARGET* record = IdentityRecord();
    UCHAR ownSerial[8] = {};
    if (record != nullptr)
        memcpy(ownSerial, record->HardSerial, sizeof(ownSerial));
    // Counts whole blocks only, so a partial block at the end of the device is outside the copy's
    // reach.
    ULONGLONG ownBytes = BlockCount() * m_blockSize;
    // Both ends live until this function returns, which keeps the other targets held during the
    // transfers.
    CopyEnd from;
    CopyEnd to;
    // A refusal that says more than "copy aborted" (not ready, write
    // protected) reaches the initiator as the unit's own command would.
    auto refused = [&](ULONG row) {
        // The general refusal goes through fail() with its log line; other sense rows are passed
        // on unchanged.
        if (row == SENSE_COPY_ABORTED)
            return fail();
        FailCommand(srb, row);
        SysLog(TargetName(), kLogTrace, "b2b returning res=%d, ScsiStatus=0x%02x", -1, srb->ScsiStatus);
        return -1;
    };
    // Open answers 0 for success, so the branch is taken only with a sense row to report. The last
    // argument tells it whether this end will be written.
    if (ULONG row = from.Open(table[source].serial, ownSerial, ownBytes, srb->Session, false)) {
        SysLog(TargetName(), kLogWarning, "Segment with NULL src tgt device\r\n");
        return refused(row);
    }
    if (ULONG row = to.Open(table[destination].serial, ownSerial, ownBytes, srb->Session, true)) {
        SysLog(TargetName(), kLogWarning, "Segment with NULL tgt device");
        return refused(row);
    }
    // The destination takes the copy's writes only where it would take the
    // session's own (a replica takes its source's only).
    const CSCSIRef* written =
        to.other() == nullptr ? this : dynamic_cast<const CSCSIRef*>(to.other()->GetSnapshotImplByLun(0));
    if (written != nullptr && !written->TakesChangesFrom(srb->Session))
        return refused(SENSE_WRITE_PROTECTED);
    ULONGLONG sourceOffset = 0;
    ULONGLONG destinationOffset = 0;
    if (!RangeFits(sourceLba, length, from.bytes(), &sourceOffset)) {
        SysLog(TargetName(), kLogTrace,
               "B2B: source range out of bounds (src_lba=%ju + len=%d > size=%lld)\r\n",
               static_cast<uintmax_t>(sourceLba), length,
               static_cast<long long>(from.bytes()));
        return fail();
    }
    if (!RangeFits(destinationLba, length, to.bytes(), &destinationOffset)) {
        SysLog(TargetName(), kLogTrace,
               "B2B: destination range out of bounds (dst_lba=%ju + len=%d > size=%lld)\r\n",
               static_cast<uintmax_t>(destinationLba), length,
               static_cast<long long>(to.bytes()));
        return fail();
    }
    ULONG chunk = Smaller(length, kCopyChunkBytes);
    CopyBuffer buffer(chunk);
    if (buffer.get() == nullptr) {
        SysLog(TargetName(), kLogWarning, "B2B: out of memory for %d bytes\r\n", chunk);
        return fail();
    }
    // Within one unit a copy to a higher, overlapping range runs from the
    // end, so no chunk is read after it was overwritten.
    bool backwards = from.SameUnit(to) && destinationOffset > sourceOffset;
    // Rounds up: 2.5 MiB in chunks of 1 MiB gives 3, at offsets 0, 1 MiB and 2 MiB. When going
    // backwards the order is 2, 1, 0.
    ULONG chunks = (length + chunk - 1) / chunk;
    for (ULONG n = 0; n < chunks; ++n) {
        ULONG i = backwards ? chunks - 1 - n : n;
        ULONG at = i * chunk;
        // The last chunk by position may be shorter, 512 KiB in that example, even when it is
        // copied first.
        ULONG bytes = Smaller(chunk, length - at);
        // The whole chunk is in the buffer before any of it is written, so source and destination
        // may also overlap within a chunk.
        int rc = CopyTransfer(srb, false, from.other(), sourceOffset + at, bytes, buffer.get());
        if (rc != 0) {
            SysLog(TargetName(), kLogTrace, "B2B: VirtualRead failed rc=%d\r\n", rc);
            return fail();
        }
        rc = CopyTransfer(srb, true, to.other(), destinationOffset + at, bytes, buffer.get());
        if (rc != 0) {
            SysLog(TargetName(), kLogTrace, "B2B: VirtualWrite failed rc=%d\r\n", rc);
            return fail();
        }
    }
    SysLog(TargetName(), kLogInfo, "xcopy successfully.\r\n");
    SysLog(TargetName(), kLogTrace, "b2b returning res=%d, ScsiStatus=0x%02x",
           static_cast<int>(kSegmentDescriptorBytes), srb->ScsiStatus);
    return static_cast<int>(kSegmentDescriptorBytes);
}

// Moves one chunk for either end and returns 0 or an error code. A null other means this unit,
// where the session's own access rules apply; another target is reached through its LUN 0.
int CSCSIRef::CopyTransfer(SRB srb, bool write, ISnapshotExImpl* other, ULONGLONG offset,
                           ULONG length, UCHAR* buffer)
{
    if (other != nullptr) {
        // Writes into another target's unit go through its replication
        // hooks, so a replicated destination's partner takes them too.
        if (write) {
            auto* unit = dynamic_cast<CSCSIRef*>(other->GetSnapshotImplByLun(0));
            return unit != nullptr ? unit->WriteForCopy(offset, length, buffer)
                                   : static_cast<int>(RC_WIN32_WRITE_FAULT);
        }
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        return other->VirtualRead(0, at, length, buffer, 0);
    }
    // This unit's own read and write paths: a read-only client cannot write
    // and a virtual-write client writes into its private store.
    if (m_blockSize == 0 || offset % m_blockSize != 0 || length % m_blockSize != 0)
        return static_cast<int>(RC_WIN32_INVALID_PARAMETER);
    // Segments count blocks of 512 but the unit may use larger ones, hence the alignment test
    // above. With 4096-byte blocks, offset 12288 is block 3, and a length of 512 is refused.
    ULONGLONG lba = offset / m_blockSize;
    ULONG count = length / m_blockSize;
    UCHAR answer = write ? WriteBlocksFrom(srb, lba, count, buffer)
                         : ReadBlocksInto(srb, lba, count, buffer);
    if (answer != SCSI_CMD_FAILED)
        return 0;
    return static_cast<int>(write ? RC_WIN32_WRITE_FAULT : RC_WIN32_READ_FAULT);
}

// Writes a chunk into this unit on behalf of a copy run by another unit. The hooks run before and
// after the device write and outside the write lock; a refusal by the first one stops the write,
// and a short write skips the second.
int CSCSIRef::WriteForCopy(ULONGLONG offset, ULONG length, void* buffer)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    // The first hook call is given the full length as the count; it is reset before the device
    // write so that the real count can be checked.
    ULONG done = length;
    if (!RunWriteHooks(false, at, length, buffer, &done))
        return static_cast<int>(RC_WIN32_WRITE_FAULT);
    LockWriteShared();
    done = 0;
    const UCHAR answer = WriteDevice(at, length, buffer, &done, nullptr, nullptr);
    UnlockWriteShared();
    if (answer != SCSI_CMD_DONE || done != length)
        return static_cast<int>(RC_WIN32_WRITE_FAULT);
    return RunWriteHooks(true, at, length, buffer, &done) ? 0 : static_cast<int>(RC_WIN32_WRITE_FAULT);
}

void CSCSIRef::RememberCopy(SRB srb, UCHAR listId, bool completed, USHORT segments, ULONG bytes)
{
    std::lock_guard<std::mutex> guard(m_copyOutcomeLock);
    CopyOutcome outcome{srb->Session, listId, completed, segments, bytes};
    // A session that reuses a list identifier replaces its earlier outcome, so COPY STATUS finds
    // at most one match.
    for (CopyOutcome& held : m_copyOutcomes) {
        if (held.session == srb->Session && held.listId == listId) {
            held = outcome;
            return;
        }
    }
    // Otherwise the slots are filled in turn, and when the index wraps to 0 the outcome held there
    // is overwritten.
    m_copyOutcomes[m_nextCopyOutcome] = outcome;
    m_nextCopyOutcome = (m_nextCopyOutcome + 1) % kHeldCopyOutcomes;
}

// Drops the outcomes of one session, or of all when session is null. Sessions are told apart by
// address, so an entry left behind could match a later session placed at the same address.
void CSCSIRef::ForgetCopies(const iscsi_session* session)
{
    std::lock_guard<std::mutex> guard(m_copyOutcomeLock);
    for (CopyOutcome& held : m_copyOutcomes)
        if (session == nullptr || held.session == session)
            held = CopyOutcome{};
}

UCHAR CSCSIRef::CopyStatus(SRB srb)
{
    // Copied out under the lock, so the answer is built without holding it and a new copy cannot
    // change it meanwhile.
    CopyOutcome found;
    {
        std::lock_guard<std::mutex> guard(m_copyOutcomeLock);
        for (const CopyOutcome& held : m_copyOutcomes)
            if (held.session != nullptr && held.session == srb->Session && held.listId == srb->Cdb[2])
                found = held;
    }
    // No copy of this session carried the identifier.
    if (found.session == nullptr)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    UCHAR d[kCopyStatusBytes] = {};
    // The length field does not count its own four bytes: 12 - 4 = 8.
    PutBE32(d, kCopyStatusBytes - 4);
    d[4] = found.completed ? kCopyCompleted : kCopyCompletedWithErrors;
    PutBE16(d + 5, found.segments);
    d[7] = 0;  // the transfer count is in bytes
    PutBE32(d + 8, found.bytes);
    return AnswerData(srb, d, kCopyStatusBytes, GetBE32(srb->Cdb + 10));
}

// Answers two service actions, the status of a held copy and the engine's limits. The limits come
// from the same constants the parser enforces, so what is announced and what is accepted stay
// alike.
UCHAR CSCSIRef::ReceiveCopy(SRB srb)
{
    if ((srb->Cdb[1] & 0x1F) == kCopyStatus)
        return CopyStatus(srb);
    if ((srb->Cdb[1] & 0x1F) != kOperatingParameters)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    UCHAR d[kOperatingParametersBytes] = {};
    // Again without the field's own four bytes: 46 - 4 = 42.
    PutBE32(d, kOperatingParametersBytes - 4);
    d[4] = 0x01;  // SNLID: list identifiers need not be unique
    PutBE16(d + 8, kXcopyMaxTargetDescriptors);
    PutBE16(d + 10, kXcopyMaxSegmentDescriptors);
    PutBE32(d + 12, kXcopyMaxListBytes);
    PutBE32(d + 16, kXcopyMaxSegmentBytes);
    PutBE16(d + 34, kXcopyConcurrentCopies);
    d[36] = static_cast<UCHAR>(kXcopyConcurrentCopies);
    d[37] = kXcopyGranularityLog2;
    // Counts the two codes that follow in bytes 44 and 45, so it has to grow with them, and so
    // does the total size.
    d[43] = 2;  // implemented descriptor type codes
    d[44] = kBlockToBlockSegment;
    d[45] = kIdTargetDescriptor;
    return AnswerData(srb, d, kOperatingParametersBytes, GetBE32(srb->Cdb + 10));
}

// Writes the page into out and returns its length, 84 bytes with the present tables. The caller
// must provide that much room, as no size is passed in.
ULONG CSCSIRef::BuildThirdPartyCopyPage(UCHAR* out)
{
    const UCHAR commands[] = {0x83, 1, kExtendedCopyLid1, 0x84, 2, kCopyStatus, kOperatingParameters};
    // The first four bytes are left for the page header, which is written last because it needs
    // the final length.
    ULONG at = 4;
    // Supported commands, padded to a multiple of four bytes.
    ULONG commandsLength = (1 + sizeof(commands) + 3) & ~3u;
    // The list has 7 bytes and a length byte, so commandsLength is (1 + 7 + 3) rounded down to a
    // multiple of 4, which is 8. Clearing first leaves zeros in any padding.
    memset(out + at, 0, 4 + commandsLength);
    PutBE16(out + at, 0x0001);
    PutBE16(out + at + 2, static_cast<USHORT>(commandsLength));
    out[at + 4] = sizeof(commands);
    memcpy(out + at + 5, commands, sizeof(commands));
    at += 4 + commandsLength;
    // Parameter data.
    memset(out + at, 0, 32);
    PutBE16(out + at, 0x0004);
    // The descriptor's length without its own four header bytes: 32 - 4 = 28.
    PutBE16(out + at + 2, 28);
    PutBE16(out + at + 8, kXcopyMaxTargetDescriptors);
    PutBE16(out + at + 10, kXcopyMaxSegmentDescriptors);
    PutBE32(out + at + 12, kXcopyMaxListBytes);
    at += 32;
    // General copy operations.
    memset(out + at, 0, 36);
    PutBE16(out + at, 0x8001);
    PutBE16(out + at + 2, 32);
    PutBE32(out + at + 4, kXcopyConcurrentCopies);
    PutBE32(out + at + 8, kXcopyConcurrentCopies);
    PutBE32(out + at + 12, kXcopyMaxSegmentBytes);
    out[at + 16] = kXcopyGranularityLog2;
    at += 36;
    out[0] = 0x00;
    out[1] = 0x8F;
    // The page length leaves out the four header bytes: 84 - 4 = 80.
    PutBE16(out + 2, static_cast<USHORT>(at - 4));
    return at;
}

// Turns the UNMAP list into an array in host order. Success with a null list and count 0 means
// there is nothing to unmap; otherwise the caller owns the array and must release it with free.
int CSCSIRef::ParseUnmapDescriptors(SRB srb, UnmapRange** list, ULONG* count)
{
    *list = nullptr;
    *count = 0;
    ULONG parameterLength = GetBE16(srb->Cdb + 7);
    if (parameterLength == 0)
        return 0;
    // Only what arrived is read.
    ULONG available = srb->Data != nullptr ? Smaller(parameterLength, srb->DataTransferLength) : 0;
    // Too short for the header, whose length field is read next. This also keeps the subtraction
    // below from wrapping.
    if (available < kUnmapHeaderBytes) {
        FailCommand(srb, SENSE_PARAMETER_LIST_LENGTH);
        return -1;
    }
    ULONG descriptorBytes = GetBE16(srb->Data + 2);
    if (descriptorBytes == 0)
        return 0;
    // The descriptors must lie within what arrived and be whole: 40 bytes received allow 32 of
    // descriptors, which makes 2, while a length of 24 is refused.
    if (descriptorBytes > available - kUnmapHeaderBytes ||
        descriptorBytes % kUnmapDescriptorBytes != 0) {
        FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return -1;
    }
    ULONG n = descriptorBytes / kUnmapDescriptorBytes;
    // Checked before the allocation, so the initiator cannot choose how much memory is taken.
    if (n > UNMAP_MAX_DESCRIPTORS) {
        FailCommand(srb, SENSE_INVALID_FIELD_IN_PARAMETERS);
        return -1;
    }
    auto* ranges = static_cast<UnmapRange*>(malloc(n * sizeof(UnmapRange)));
    if (ranges == nullptr) {
        FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return -1;
    }
    const UCHAR* d = srb->Data + kUnmapHeaderBytes;
    for (ULONG i = 0; i < n; ++i, d += kUnmapDescriptorBytes)
        ranges[i] = UnmapRange{GetBE64(d), GetBE32(d + 8)};
    *list = ranges;
    *count = n;
    return 0;
}

// Works in two passes, first checking the ranges and then zeroing them one after another. A
// failure in the second pass leaves the earlier ranges zeroed.
UCHAR CSCSIRef::UnMap(SRB srb)
{
    if (srb->Cdb[1] & 0x01)  // ANCHOR
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    UnmapRange* parsed = nullptr;
    ULONG count = 0;
    if (ParseUnmapDescriptors(srb, &parsed, &count) < 0)
        return SCSI_CMD_FAILED;
    // Owns the array from here on, so the returns below free it; it may be null when the list was
    // empty.
    std::unique_ptr<UnmapRange, FreeDeleter> ranges(parsed);
    // Kept because the zeroing below is given the same srb; it is put back before the command is
    // answered.
    ULONG received = srb->DataTransferLength;
    // The whole list is checked before any block changes.
    ULONGLONG total = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (!IsInRange(parsed[i].lba, parsed[i].count))
            return FailCommand(srb, SENSE_LBA_OUT_OF_RANGE);
        // The sum is 64 bits wide and the counts 32, so adding up the limited number of
        // descriptors cannot wrap.
        total += parsed[i].count;
    }
    if (total > UNMAP_MAX_LBA_COUNT)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_PARAMETERS);
    // Zeroed in place where the medium can and the client may; otherwise
    // zeros go through the write path with the client's access rules.
    for (ULONG i = 0; i < count; ++i) {
        const UnmapRange& r = parsed[i];
        // An empty range is valid and changes nothing. ZeroInPlace is tried next, and if it
        // answers false the range goes to the write path.
        if (r.count == 0 || ZeroInPlace(srb, r.lba, r.count))
            continue;
        if (WriteSameChunked(srb, r.lba, r.count, nullptr, true) == SCSI_CMD_FAILED)
            return SCSI_CMD_FAILED;  // the write left its status
    }
    srb->DataTransferLength = received;
    return DoneWithDataOut(srb);
}
