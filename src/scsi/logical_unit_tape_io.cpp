// The tape's sequential commands: reading and writing records and fixed
// blocks, file marks, spacing, locating, rewinding, erasing and verifying.
#include "scsi/tape_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Both bits are in CDB byte 1. With the fixed bit the transfer length counts blocks, without it
// bytes of one record. SILI asks that a record of another length is not reported.
constexpr UCHAR kFixedBit = 0x01;
constexpr UCHAR kSiliBit = 0x02;

// Shared by file marks, length mismatches and the beginning of the partition; the flag bits and
// the ASCQ tell them apart.
constexpr UCHAR kKeyNoSense = 0x0;
constexpr UCHAR kKeyMediumError = 0x3;
constexpr UCHAR kKeyBlankCheck = 0x8;
constexpr UCHAR kKeyVolumeOverflow = 0xD;

// SPACE codes.
constexpr UCHAR kSpaceBlocks = 0;
constexpr UCHAR kSpaceFileMarks = 1;
// Space refuses codes other than these three as an invalid field.
constexpr UCHAR kSpaceEndOfData = 3;

// File-mark map writes go out this many entries at a time.
constexpr ULONG kMarkChunk = 32768;

// The residue is in the unit of the command: blocks for fixed transfers, bytes for a variable
// record.
void FileMarkSense(CTapeSCSIRef& tape, CTapeSCSIRef::SRB srb, ULONG residue)
{
    tape.SetSenseCode(srb, kKeyNoSense, 0x00, 0x01, 1, 1, 0, residue);
}

void BlankCheckSense(CTapeSCSIRef& tape, CTapeSCSIRef::SRB srb, ULONG residue)
{
    tape.SetSenseCode(srb, kKeyBlankCheck, 0x00, 0x00, 1, 0, 0, residue);
}

// The information is the requested length minus the record's length:
// negative (two's complement) when the record was longer than asked for.
void LengthSense(CTapeSCSIRef& tape, CTapeSCSIRef::SRB srb, ULONG requested, ULONG record)
{
    // Asking for 4096 bytes of a 10240-byte record gives -6144, sent as 0xFFFFE800.
    tape.SetSenseCode(srb, kKeyNoSense, 0x00, 0x00, 1, 0, 1, requested - record);
}

void MediumErrorSense(CTapeSCSIRef& tape, CTapeSCSIRef::SRB srb, ULONG blocks)
{
    tape.SetSenseCode(srb, kKeyMediumError, 0x00, 0x00, 1, 0, 0, blocks);
}

// The end of the medium: nothing of the command was written.
void VolumeOverflowSense(CTapeSCSIRef& tape, CTapeSCSIRef::SRB srb, ULONG residue)
{
    tape.SetSenseCode(srb, kKeyVolumeOverflow, 0x00, 0x02, 1, 0, 0, residue, 1);
}

// Extends bit 23 into the top byte: FF FF FE becomes 0xFFFFFFFE, which is -2, while 00 00 02 stays
// 2.
LONG SignedCount24(const UCHAR* p)
{
    ULONG raw = GetBE24(p);
    return (raw & 0x800000) ? static_cast<LONG>(raw | 0xFF000000u) : static_cast<LONG>(raw);
}

// Where a fixed-length transfer from a position must stop: at the first
// file mark inside it or at the end of data.
struct FixedSpan {
    // Bytes to transfer, cut at the mark or at the end of data.
    ULONGLONG length = 0;
    // Byte position of the mark, of use only while atMark is set; ReadFixed continues one block
    // after it.
    ULONGLONG mark = 0;
    bool atMark = false;
    bool atEnd = false;
};

}  // namespace

// The client's access must allow writing and the unit must not be read-only; either one alone is
// not enough.
bool CTapeSCSIRef::MayWriteTape(SRB srb) const
{
    return ClientAccessKind(srb) == ISCSI_ACCESS_READ_WRITE &&
           !(m_options & UNIT_OPTION_READ_ONLY);
}

bool CTapeSCSIRef::IsOwnLun(SRB srb) const
{
    return srb->TargetId == m_first && srb->Lun == m_second;
}

// ---- reading ----------------------------------------------------------

UCHAR CTapeSCSIRef::Read6(SRB srb)
{
    // For fixed blocks the two bits together are refused, and that check comes before the one for
    // length 0, so the bad combination fails even when nothing would be moved.
    const bool fixed = (srb->Cdb[1] & kFixedBit) != 0;
    const bool sili = (srb->Cdb[1] & kSiliBit) != 0;
    const ULONG requested = GetBE24(srb->Cdb + 2);
    if (fixed && sili)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    // A transfer length of 0 moves nothing, not even the position.
    if (requested == 0)
        return DoneWithoutData(srb);
    return fixed ? ReadFixed(srb, requested, true) : ReadVariable(srb, requested, sili);
}

// Reads into the request's buffer and counts the bytes for the session. The caller must have made
// sure that length fits the buffer, and must move the position itself. On a failure the transfer
// length is 0, the sense is set and the position stays where it was.
bool CTapeSCSIRef::ReadIntoTransfer(SRB srb, ULONGLONG position, ULONG length, ULONG requested)
{
    if (ReadTape(position, length, srb->Data) != 0) {
        srb->DataTransferLength = 0;
        BlankCheckSense(*this, srb, requested);
        return false;
    }
    srb->DataTransferLength = length;
    SessionAddBytesRead(srb->Session, length);
    return true;
}

// For a read that starts on a mark: no data is sent, but the position moves one block on, so the
// next read begins behind the mark.
UCHAR CTapeSCSIRef::MeetFileMark(SRB srb, ULONG information)
{
    srb->DataTransferLength = 0;
    SetPosition(m_position + TAPE_BLOCK_UNIT);
    FileMarkSense(*this, srb, information);
    return SCSI_CMD_FAILED;
}

// Reads one record. The buffer check is made against the requested length, which also covers the
// transfer, since length is never more than that. When no record is known at the position,
// ReadUnmarkedData takes over, and that includes a position on a file mark.
UCHAR CTapeSCSIRef::ReadVariable(SRB srb, ULONG requested, bool sili)
{
    if (requested > DataInRoom(srb))
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    const ULONGLONG position = m_position;
    ULONG record = 0;
    if (!GetVariableRecordLength(position, &record))
        return ReadUnmarkedData(srb, requested);
    ULONG length = std::min(record, requested);
    // A file mark written over the record's later blocks ends it there.
    const ULONGLONG mark = FileMarkInside(position, length);
    const bool atMark = mark != 0;
    // The data stop where the mark's block begins. If 8 units are asked for and a mark lies 3
    // units on, 3 units are sent and the sense gives the remaining 5 in bytes.
    if (atMark)
        length = static_cast<ULONG>(mark - position);
    if (!ReadIntoTransfer(srb, position, length, requested))
        return SCSI_CMD_FAILED;
    if (atMark) {
        SetPosition(mark + TAPE_BLOCK_UNIT);
        FileMarkSense(*this, srb, requested - length);
        return SCSI_CMD_FAILED;
    }
    // The whole record is passed even when fewer bytes were asked for.
    SetPosition(position + record);
    // A longer or shorter record is a success only with SILI. Otherwise the data are still
    // delivered and the position has moved, but the command ends with the length sense.
    if (record == requested || sili) {
        srb->SenseInfoLength = 0;
        return SCSI_CMD_DONE;
    }
    LengthSense(*this, srb, requested, record);
    return SCSI_CMD_FAILED;
}

// Data without record marks (written in fixed blocks, or by an older
// writer) read as one record up to the next file mark or the end of data.
UCHAR CTapeSCSIRef::ReadUnmarkedData(SRB srb, ULONG requested)
{
    // WriteFileMarks zeroes the record entry of a mark's block, so reads that begin on a mark
    // arrive here and the mark has to be tested first. A read that gets less than requested, but
    // something, succeeds with the shorter transfer length.
    const ULONGLONG position = m_position;
    if (IsFileMarkAtPosition(position))
        return MeetFileMark(srb, 0);
    ULONG length = 0;
    if (!GetContiguousDataLength(position, requested, &length)) {
        srb->DataTransferLength = 0;
        BlankCheckSense(*this, srb, 0);
        return SCSI_CMD_FAILED;
    }
    if (!ReadIntoTransfer(srb, position, length, requested))
        return SCSI_CMD_FAILED;
    SetPosition(position + length);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

// Checks in order for a mark at the position, a mark further on and the end of data, then makes
// one read of what remains. Data in front of a mark or the end are delivered together with the
// sense. readSix only chooses which sense a failed read gives.
UCHAR CTapeSCSIRef::ReadFixed(SRB srb, ULONG blocks, bool readSix)
{
    const ULONG blockLength = m_blockSize;
    const ULONGLONG wanted = static_cast<ULONGLONG>(blocks) * blockLength;
    if (wanted > DataInRoom(srb))
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    const ULONGLONG position = m_position;
    if (IsFileMarkAtPosition(position))
        return MeetFileMark(srb, blocks);
    FixedSpan span;
    span.length = wanted;
    const ULONGLONG end = EndOfData();
    const ULONGLONG mark = FileMarkInside(position, wanted);
    if (mark != 0) {
        span.length = mark - position;
        span.mark = mark;
        span.atMark = true;
    }
    // FileMarkInside looks no further than the end of data, so this mainly cuts reads that met no
    // mark. With 10 blocks of 1024 wanted and 3 left, length becomes 3072 and the residue 7.
    if (position >= end || end < position + span.length) {
        span.length = position >= end ? 0 : end - position;
        span.atMark = false;
        span.atEnd = true;
    }
    const ULONG length = static_cast<ULONG>(span.length);
    if (length > 0 && ReadTape(position, length, srb->Data) != 0) {
        srb->DataTransferLength = 0;
        if (readSix)
            BlankCheckSense(*this, srb, blocks);
        else
            MediumErrorSense(*this, srb, blocks);
        return SCSI_CMD_FAILED;
    }
    srb->DataTransferLength = length;
    SessionAddBytesRead(srb->Session, length);
    // The division drops a partial block, so a block that was cut by the end of data counts as not
    // read.
    const ULONG residue = blocks - length / blockLength;
    if (span.atMark) {
        // A read that meets a file mark ends past it.
        SetPosition(span.mark + TAPE_BLOCK_UNIT);
        FileMarkSense(*this, srb, residue);
        return SCSI_CMD_FAILED;
    }
    SetPosition(position + length);
    if (span.atEnd) {
        BlankCheckSense(*this, srb, residue);
        return SCSI_CMD_FAILED;
    }
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

// Reads from m_position; the block address in the CDB is not used. A variable tape ignores the
// block count as well and goes by the expected transfer length.
UCHAR CTapeSCSIRef::ReadBlocks1016(SRB srb, ULONG blocks)
{
    if (m_variable) {
        // One record of at most the expected length.
        const ULONG expected = srb->DataTransferLength;
        if (expected == 0)
            return DoneWithoutData(srb);
        UCHAR answer = ReadVariable(srb, expected, false);
        // ReadVariable overwrites the transfer length, which is why the expected one was saved
        // before the call.
        srb->DataTransferLength = std::min(srb->DataTransferLength, expected);
        return answer;
    }
    if (blocks == 0)
        return DoneWithoutData(srb);
    return ReadFixed(srb, blocks, false);
}

UCHAR CTapeSCSIRef::Read10(SRB srb)
{
    return ReadBlocks1016(srb, GetBE16(srb->Cdb + 7));
}

UCHAR CTapeSCSIRef::Read16(SRB srb)
{
    return ReadBlocks1016(srb, GetBE32(srb->Cdb + 10));
}

// ---- writing ----------------------------------------------------------

// Writes count records of recordLength bytes at the position. A write ends
// the tape's data after it (truncate), or only extends it.
UCHAR CTapeSCSIRef::WriteRecords(SRB srb, ULONG recordLength, ULONG count, bool truncate)
{
    // The steps run in a fixed order: data, maps, position, end of data. If the data or map write
    // fails, the position and the end stay as they were, so a half-finished write is not counted
    // as data on the tape.
    if (!MayWriteTape(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    const ULONGLONG bytes = static_cast<ULONGLONG>(recordLength) * count;
    if (bytes == 0)
        return DoneWithoutData(srb);
    // Never more than the data the initiator sent.
    if (srb->Data == nullptr || bytes > srb->DataTransferLength)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    const ULONGLONG position = m_position;
    // Tested before anything is written, so a write that does not fit leaves the tape unchanged
    // instead of filling it up to the end.
    if (position + bytes > m_layout.Capacity()) {
        srb->DataTransferLength = 0;
        VolumeOverflowSense(*this, srb, count == 1 ? recordLength : count);
        return SCSI_CMD_FAILED;
    }
    // The tape's file answers a negated errno: a full disk is told as such.
    if (const ULONG rc = WriteTape(position, static_cast<ULONG>(bytes), srb->Data); rc != 0) {
        // Turns the unsigned answer back into an error number: 0xFFFFFFE4 is -28 as an int and
        // gives 28, which is ENOSPC on Linux.
        const int error = -static_cast<int>(rc);
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(position);
        NoteMediumFailure(false, error, at, static_cast<ULONG>(bytes));
        return FailCommand(srb, MediumFailureSense(false, error));
    }
    m_spaceShortSaid.store(false, std::memory_order_relaxed);
    m_faultNote.Succeeded();
    srb->DataTransferLength = static_cast<ULONG>(bytes);
    if (!MarkRecords(position, recordLength, count))
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    SessionAddBytesWritten(srb->Session, bytes);
    SetPosition(position + bytes);
    const ULONGLONG end = position + bytes;
    // With the end at block 100, writing 10 blocks at block 20 moves the end to 30 when truncating
    // and leaves it at 100 otherwise. A write that runs past the old end moves it in both cases.
    if (truncate || end > EndOfData())
        SetEndOfData(end);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

// The same CDB field is a number of blocks with the fixed bit and the size of a single record
// without it. A length of 0 is passed on as no records, which WriteRecords ends without data after
// its write-protect check.
UCHAR CTapeSCSIRef::Write6(SRB srb)
{
    const ULONG length = GetBE24(srb->Cdb + 2);
    if (srb->Cdb[1] & kFixedBit)
        return WriteRecords(srb, m_blockSize, length, true);
    return WriteRecords(srb, length, length != 0 ? 1 : 0, true);
}

// Variable tapes take the data sent as one record and end the tape after it. Fixed blocks can be
// rewritten in place, with the data behind them kept.
UCHAR CTapeSCSIRef::WriteBlocks1016(SRB srb, ULONG blocks)
{
    if (m_variable) {
        const ULONG length = srb->DataTransferLength;
        return WriteRecords(srb, length, length != 0 ? 1 : 0, true);
    }
    return WriteRecords(srb, m_blockSize, blocks, false);
}

UCHAR CTapeSCSIRef::Write10(SRB srb)
{
    return WriteBlocks1016(srb, GetBE16(srb->Cdb + 7));
}

UCHAR CTapeSCSIRef::Write16(SRB srb)
{
    return WriteBlocks1016(srb, GetBE32(srb->Cdb + 10));
}

// Marks live in the maps only; nothing goes to the data area, though each mark takes up one block
// of positions. The position and end of data move after the last chunk has succeeded, so marks
// from an earlier chunk do not count if a later one fails.
UCHAR CTapeSCSIRef::WriteFileMarks(SRB srb)
{
    if (!MayWriteTape(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    const ULONG count = GetBE24(srb->Cdb + 2);
    srb->DataTransferLength = 0;
    if (count == 0)
        return DoneWithoutData(srb);
    const ULONGLONG first = m_position / TAPE_BLOCK_UNIT;
    if (!IsBlockOnTape(first, count)) {
        VolumeOverflowSense(*this, srb, count);
        return SCSI_CMD_FAILED;
    }
    // Each mark fills one block: marked in the file-mark map, no record.
    for (ULONG done = 0; done < count;) {
        // 70000 marks go out as 32768, 32768 and 4464, which bounds the buffers whatever count the
        // CDB asks for.
        const ULONG piece = std::min(kMarkChunk, count - done);
        const ULONGLONG block = first + done;
        std::vector<UCHAR> marks(piece, TAPE_MAP_FILE_MARK);
        // One zero buffer serves two maps: the record map takes its first piece bytes, the length
        // map the full 4 bytes per block.
        std::vector<UCHAR> zeros(m_layout.lengthMap != 0 ? 4 * piece : piece, 0);
        bool ok = WriteMapBytes(m_layout.fileMarkMap + block, marks.data(), piece) &&
                  WriteMapBytes(GetRecordMapAddress(block), zeros.data(), piece) &&
                  (m_layout.lengthMap == 0 ||
                   WriteMapBytes(GetRecordLengthMapAddress(block), zeros.data(), 4 * piece));
        if (!ok)
            return FailCommand(srb, SENSE_MEDIUM_ERROR);
        done += piece;
    }
    SetPosition(m_position + static_cast<ULONGLONG>(count) * TAPE_BLOCK_UNIT);
    // The marks are the last thing written: the tape's data end after them.
    SetEndOfData(m_position);
    return DoneWithoutData(srb);
}

// ---- positioning ------------------------------------------------------

UCHAR CTapeSCSIRef::Space(SRB srb)
{
    // Negative counts go towards the beginning of the tape. The count is ignored when spacing to
    // the end of data.
    const LONG count = SignedCount24(srb->Cdb + 2);
    const UCHAR code = srb->Cdb[1] & 0x0F;
    srb->DataTransferLength = 0;
    if (code == kSpaceBlocks) {
        const ULONGLONG unit = GetLogicalBlockSize();
        // Widened before the sign is changed. Going back further than the tape's beginning stops
        // at 0: from block 3, a count of -5 ends at position 0.
        const ULONGLONG back = count < 0 ? static_cast<ULONGLONG>(-static_cast<LONGLONG>(count)) : 0;
        if (count < 0 && back > m_position / unit)
            m_position = 0;
        else
            SetPosition(count < 0 ? m_position - back * unit
                                  : m_position + static_cast<ULONGLONG>(count) * unit);
        return DoneWithoutData(srb);
    }
    if (code == kSpaceEndOfData) {
        SetPosition(EndOfData());
        return DoneWithoutData(srb);
    }
    if (code != kSpaceFileMarks || count == 0)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    if (count > 0) {
        for (LONG spaced = 0; spaced < count; ++spaced) {
            const ULONGLONG mark = GetNextFileMarkPosition();
            // No further mark. The information is the number of marks still missing: with 5 asked
            // for and 2 passed it is 3. The position stays behind the last mark passed.
            if (mark >= EndOfData() || mark == m_position) {
                SetSenseCode(srb, kKeyBlankCheck, 0x3B, 0x00, 1, 0, 0,
                             static_cast<ULONG>(count - spaced));
                return SCSI_CMD_DONE;
            }
            SetPosition(mark + TAPE_BLOCK_UNIT);
        }
        return DoneWithoutData(srb);
    }
    for (LONG spaced = 0; spaced < -count; ++spaced) {
        const ULONGLONG mark = GetPrevFileMarkPosition();
        if (mark == m_position) {
            // Beginning of the partition: the EOM bit marks either end.
            SetSenseCode(srb, kKeyNoSense, 0x00, 0x04, 1, 0, 0, static_cast<ULONG>(count + spaced),
                         1);
            return SCSI_CMD_DONE;
        }
        // The search leaves out the block at the position, so standing on this mark the next round
        // finds the one before it.
        m_position = mark;  // on the mark's near side
    }
    return DoneWithoutData(srb);
}

// Takes the address from bytes 3 to 6, where LOCATE(10) carries it, in the unit that ReadPosition
// reports.
UCHAR CTapeSCSIRef::Seek10(SRB srb)
{
    SetPosition(static_cast<ULONGLONG>(GetBE32(srb->Cdb + 3)) * GetLogicalBlockSize());
    return DoneWithoutData(srb);
}

// Fills the 20-byte short form. Bytes 4 to 7 hold the current block in logical block units, so an
// initiator can hand the number back to Seek10.
UCHAR CTapeSCSIRef::ReadPosition(SRB srb)
{
    if (!IsOwnLun(srb))
        return FailCommand(srb, SENSE_MEDIUM_NOT_PRESENT);
    UCHAR answer[20] = {};
    if (m_position == 0)
        answer[0] = 0x80;  // beginning of partition
    PutBE32(answer + 4, static_cast<ULONG>(m_position / GetLogicalBlockSize()));
    return ReturnData(srb, answer, sizeof(answer));
}

// REWIND and LOAD UNLOAD; the sense kept for REQUEST SENSE then carries the
// tape's size in 4 KiB units in bytes 25 to 28.
UCHAR CTapeSCSIRef::Rewind(SRB srb)
{
    // The session's sense is taken, changed and stored again after EndWithoutData has ended the
    // command. The length of 29 ends exactly with the size field. A tape of 1 GiB gives 262144,
    // stored as 00 04 00 00.
    m_position = 0;
    EndWithoutData(srb);
    UCHAR stored[32] = {};
    SessionTakeSense(srb->Session, stored, sizeof(stored));
    const ULONGLONG size = m_deviceSize.QuadPart > 0 ? m_deviceSize.QuadPart : 0;
    PutBE32(stored + 25, static_cast<ULONG>(size / 4096));
    SessionStoreSense(srb->Session, stored, 29);
    return SCSI_CMD_DONE;
}

UCHAR CTapeSCSIRef::RezeroUnit(SRB srb)
{
    return Rewind(srb);
}

UCHAR CTapeSCSIRef::StartStopUnit(SRB srb)
{
    return Rewind(srb);
}

UCHAR CTapeSCSIRef::LoadUnload(SRB srb)
{
    if (!(srb->Cdb[4] & 0x01))
        m_position = 0;
    return DoneWithoutData(srb);
}

// ---- erasing and verifying -------------------------------------------

UCHAR CTapeSCSIRef::Erase6(SRB srb)
{
    if (!MayWriteTape(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    SetEndOfData(0);
    if (ZeroMaps() != 0)
        return FailCommand(srb, SENSE_MEDIUM_ERROR);
    SetEndOfData(0);
    return DoneWithoutData(srb);
}

// Follows the rules of ReadFixed for marks, the end of data and the residue, but sends no data.
// Unlike a read it moves the position only when the full range was read; after a mark, the end of
// data or an error the position is unchanged.
UCHAR CTapeSCSIRef::VerifyBlocks(SRB srb, ULONG blocks)
{
    const ULONG blockLength = m_blockSize;
    const ULONGLONG wanted = static_cast<ULONGLONG>(blocks) * blockLength;
    if (wanted == 0)
        return DoneWithoutData(srb);
    const ULONGLONG position = m_position;
    const ULONGLONG end = EndOfData();
    ULONGLONG length = wanted;
    bool atMark = IsFileMarkAtPosition(position);
    if (atMark) {
        length = 0;
    } else {
        const ULONGLONG mark = FileMarkInside(position, wanted);
        if (mark != 0) {
            length = mark - position;
            atMark = true;
        }
    }
    const bool atEnd = !atMark && (position >= end || end < position + length);
    // With 8 blocks of 1024 asked for and 5 left, 5120 bytes are checked and the residue is 3.
    if (atEnd)
        length = position >= end ? 0 : end - position;
    // The blocks are read, not compared: a read failure is the finding.
    for (ULONGLONG at = 0; at < length;) {
        // Goes through m_work in pieces, so the size of the range does not matter. The mark
        // searches above use the same buffer and have to be finished by now.
        const ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(m_work.size(), length - at));
        if (ReadTape(position + at, piece, m_work.data()) != 0) {
            srb->DataTransferLength = 0;
            MediumErrorSense(*this, srb, blocks);
            return SCSI_CMD_FAILED;
        }
        at += piece;
    }
    srb->DataTransferLength = 0;
    const ULONG residue = static_cast<ULONG>(blocks - length / blockLength);
    if (atMark) {
        FileMarkSense(*this, srb, residue);
        return SCSI_CMD_FAILED;
    }
    if (atEnd) {
        BlankCheckSense(*this, srb, residue);
        return SCSI_CMD_FAILED;
    }
    SetPosition(position + wanted);
    return DoneWithoutData(srb);
}

UCHAR CTapeSCSIRef::Verify10(SRB srb)
{
    return VerifyBlocks(srb, GetBE16(srb->Cdb + 7));
}

UCHAR CTapeSCSIRef::Verify16(SRB srb)
{
    return VerifyBlocks(srb, GetBE32(srb->Cdb + 10));
}
