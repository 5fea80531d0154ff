// The tape unit's set-up, its header flush thread, its sense and the maps
// of the image: which blocks hold file marks, where records start and how
// long they are.
#include "scsi/tape_unit.h"

#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "platform/platform.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

// Size of m_work, the one buffer that ZeroMaps, the map scans and VerifyBlocks share. The scans
// read kScanBytes into its front, so it must not become smaller than that.
constexpr ULONG kWorkBytes = 65536;
constexpr LONG kFlushIntervalMs = 5000;
// Map scans read this much of a map at a time.
constexpr ULONG kScanBytes = 32768;

// Paths come from management: logged with control characters escaped.
std::string Shown(const char* text)
{
    // Four output characters for each path character, plus the terminator.
    char out[4 * MAX_PATH + 1];
    PAL_EscapeText(text, out, sizeof(out));
    return out;
}

ULONGLONG BlockOf(ULONGLONG position)
{
    return position / TAPE_BLOCK_UNIT;
}

// Rounds up: 0 bytes need no block, one full unit needs 1 and a single byte more needs 2.
ULONGLONG BlocksCovering(ULONGLONG bytes)
{
    return (bytes + TAPE_BLOCK_UNIT - 1) / TAPE_BLOCK_UNIT;
}

LARGE_INTEGER At(ULONGLONG offset)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return at;
}

}  // namespace

CTapeSCSIRef::CTapeSCSIRef(void* owner) : CSCSIRef(owner)
{
    // Manual reset and not signalled at first: once the destructor sets it, it stays set, so the
    // thread cannot miss it by being busy writing when it is set.
    m_flushEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&m_headerLock);
}

// The order matters. The stop flag goes up before the event, so that the woken thread sees it. The
// thread is then waited for without a time limit, because it uses the event, the lock and this
// object. After that the last flush runs alone, and the event and lock can go.
CTapeSCSIRef::~CTapeSCSIRef()
{
    m_stop.store(1);
    if (m_flushEvent != nullptr)
        SetEvent(m_flushEvent);
    if (m_flushThread != nullptr) {
        WaitForSingleObject(m_flushThread, -1);
        CloseHandle(m_flushThread);
    }
    // A change made since the thread's last round is not lost.
    FlushHeader();
    if (m_flushEvent != nullptr)
        CloseHandle(m_flushEvent);
    DeleteCriticalSection(&m_headerLock);
}

// The work buffer comes first because CreateTape, reached from here directly or through LoadTape,
// zeroes the maps from it. The base class opens the image before either of them does any I/O. The
// result is 0 on success; -2 means the buffer could not be allocated.
ULONG CTapeSCSIRef::Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second,
                               const char* path, LARGE_INTEGER* size, ULONG deviceType,
                               ULONG mediaType, ULONG authMode, ULONG options, UCHAR* extra)
{
    m_position = 0;
    try {
        m_work.assign(kWorkBytes, 0);
    } catch (const std::bad_alloc&) {
        return static_cast<ULONG>(-2);
    }
    ULONG rc = CSCSIRef::Initialize(target, first, second, path, size, deviceType, mediaType,
                                    authMode, options, extra);
    if (rc != 0) {
        SysLog(nullptr, kLogError, "VTL: Can't initialize access for file %s !", Shown(m_path).c_str());
        return rc;
    }
    return (options & UNIT_OPTION_CREATE) ? CreateTape() : LoadTape();
}

// Sorts the image by its header. A matching CRC with a usable layout loads the tape, and a
// matching CRC with an unusable layout is refused. A header with the mark but a wrong CRC is
// refused too, so that a damaged tape is not overwritten. A header with neither is taken as blank
// and goes to CreateTape, which writes over it.
ULONG CTapeSCSIRef::LoadTape()
{
    TAPE_HEADER header;
    ULONG done = 0;
    ULONG rc = ReadViaDiskHelper(At(0), sizeof(header), &header, &done, nullptr, nullptr);
    if (rc != 0 || done != sizeof(header)) {
        if (rc == 0)
            rc = RC_WIN32_READ_FAULT;
        SysLog(nullptr, kLogError, "VTL: Can't read file %s, error code %x !", Shown(m_path).c_str(), rc);
        return rc;
    }
    if (TapeHeaderCrcMatches(header)) {
        TapeLayout layout;
        // A sealed header can still describe maps that overlap each other or
        // the data; such a tape is refused like a damaged one, never reused.
        if (!TapeLoadLayout(&header, &layout)) {
            SysLog(nullptr, kLogError,
                   "VTL: %s has a header whose maps do not fit the image - header may be "
                   "corrupted. Delete and recreate the target to rebuild.",
                   Shown(m_path).c_str());
            return static_cast<ULONG>(-1);
        }
        // The members are set only after the header has passed its checks, and before the flush
        // thread starts, since that thread reads m_header.
        m_header = header;
        m_layout = layout;
        m_variable = TapeIsVariableLength(header.BlockLength) ? 1 : 0;
        if (!m_variable)
            m_blockSize = header.BlockLength;
        SysLog(nullptr, kLogInfo, "VTL: Load from %s success!", Shown(m_path).c_str());
        StartFlushThread();
        return 0;
    }
    if (TapeHasMark(header)) {
        SysLog(nullptr, kLogError,
               "VTL: %s has a valid signature but invalid CRC - header may be corrupted. Delete "
               "and recreate the target to rebuild.",
               Shown(m_path).c_str());
        return static_cast<ULONG>(-1);
    }
    SysLog(nullptr, kLogWarning, "VTL: File %s has no valid VTL header, initializing as new tape.",
           Shown(m_path).c_str());
    return CreateTape();
}

// Writes the header first, then zeroes the maps at the places the layout gives. The flush thread
// starts only when both have succeeded, so a failed set-up leaves no thread running.
ULONG CTapeSCSIRef::CreateTape()
{
    TAPE_HEADER header;
    ULONGLONG size = m_deviceSize.QuadPart > 0 ? static_cast<ULONGLONG>(m_deviceSize.QuadPart) : 0;
    // The header keeps its offsets in 32 bits; a larger tape would wrap its
    // maps into its data.
    if (!TapeBuildHeader(size, &header)) {
        SysLog(nullptr, kLogError, "VTL: %s is too large for a tape image (%lu bytes).",
               Shown(m_path).c_str(), size);
        // A negated errno carried in an unsigned result, the same form that WriteRecords turns
        // back into an error number.
        return static_cast<ULONG>(-EFBIG);
    }
    ULONG done = 0;
    ULONG rc = WriteViaDiskHelper(At(0), sizeof(header), &header, &done, nullptr, nullptr);
    if (rc != 0 || done != sizeof(header)) {
        if (rc == 0)
            rc = RC_WIN32_WRITE_FAULT;
        SysLog(nullptr, kLogError, "VTL: Can't write file %s, error code %x !", Shown(m_path).c_str(), rc);
        return rc;
    }
    // The layout is worked out on a copy, so m_header stays byte for byte what was just written to
    // the image.
    TAPE_HEADER loaded = header;
    TapeLoadLayout(&loaded, &m_layout);
    m_header = header;
    rc = ZeroMaps();
    if (rc != 0)
        return rc;
    m_variable = 1;
    // A new tape takes variable records. The marker is no usable length; GetLogicalBlockSize
    // answers TAPE_BLOCK_UNIT while m_variable is set.
    m_blockSize = TAPE_VARIABLE_MARKER;
    SysLog(nullptr, kLogInfo, "VTL: %s created OK!", Shown(m_path).c_str());
    StartFlushThread();
    return 0;
}

// Clears everything from the file-mark map up to the data area in one run, which relies on the
// maps lying between those two offsets. A range of 150000 bytes goes out as 65536, 65536 and
// 18928. It stops at the first failure, with the earlier pieces already zeroed. CreateTape and
// Erase6 use it.
ULONG CTapeSCSIRef::ZeroMaps()
{
    memset(m_work.data(), 0, m_work.size());
    for (ULONGLONG at = m_layout.fileMarkMap; at < m_layout.data;) {
        ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(m_work.size(), m_layout.data - at));
        ULONG done = 0;
        ULONG rc = WriteViaDiskHelper(At(at), piece, m_work.data(), &done, nullptr, nullptr);
        if (rc != 0 || done != piece) {
            if (rc == 0)
                rc = RC_WIN32_WRITE_FAULT;
            SysLog(nullptr, kLogError, "VTL: Can't write file %s, error code %x !", Shown(m_path).c_str(),
                   rc);
            return rc;
        }
        at += piece;
    }
    return 0;
}

// Call this last in the set-up: the thread may run at once and uses the header, the lock and the
// event. A failed start is kept as null, which the destructor takes as nothing to wait for.
void CTapeSCSIRef::StartFlushThread()
{
    m_flushThread = CreateThread(nullptr, 0, TapeThreadProc, this, 0, nullptr);
    // Without the thread the header is still written when the unit goes.
    if (m_flushThread == INVALID_HANDLE_VALUE)
        m_flushThread = nullptr;
}

DWORD CTapeSCSIRef::TapeThreadProc(LPVOID self)
{
    static_cast<CTapeSCSIRef*>(self)->TapeThread();
    return 0;
}

// Flushes first and waits afterwards, so a header change reaches the image within about one
// interval plus the time of the write. The event only cuts the wait short at shutdown; changes to
// the header do not signal it.
void CTapeSCSIRef::TapeThread()
{
    while (m_stop.load() == 0) {
        if (!FlushHeader())
            return;  // logged once; later changes are no longer written
        WaitForSingleObject(m_flushEvent, kFlushIntervalMs);
    }
}

// Seals and copies the header under the lock, then writes the copy without it, so commands that
// change the header do not wait for the disk. Returns true when there is nothing to write. After
// one failed write it returns false at once on later calls, including the one in the destructor.
bool CTapeSCSIRef::FlushHeader()
{
    TAPE_HEADER image;
    {
        CriticalSectionGuard hold(&m_headerLock);
        if (m_dirty == 0 || m_flushFailed)
            return !m_flushFailed;
        // Sealing comes just before the copy, so the checksum belongs to exactly the fields being
        // written.
        TapeSealHeader(&m_header);
        image = m_header;
        // Cleared before the write, not after it: a change made while the write is under way sets
        // the flag again and is picked up by the next round.
        m_dirty = 0;
    }

    ULONG done = 0;
    ULONG rc = WriteViaDiskHelper(At(0), sizeof(image), &image, &done, nullptr, nullptr);
    if (rc == 0 && done == sizeof(image))
        return true;
    if (rc == 0)
        rc = RC_WIN32_WRITE_FAULT;
    SysLog(nullptr, kLogError, "VTL: Can't write file %s, error code %x !", Shown(m_path).c_str(), rc);
    CriticalSectionGuard hold(&m_headerLock);
    m_flushFailed = true;
    return false;
}

// Both callers, SetEndOfData and SetBlockLength, hold m_headerLock here, so the flag and the
// fields it speaks for change together as FlushHeader sees them.
void CTapeSCSIRef::MarkHeaderDirty()
{
    // A read-only unit keeps its changes (a block length) in memory only.
    if (!(m_options & UNIT_OPTION_READ_ONLY))
        m_dirty = 1;
}

ULONGLONG CTapeSCSIRef::EndOfData()
{
    CriticalSectionGuard hold(&m_headerLock);
    ULONGLONG end = m_header.EndOfData;
    return end;
}

// Changes memory only; the new end reaches the image with the next flush.
void CTapeSCSIRef::SetEndOfData(ULONGLONG end)
{
    CriticalSectionGuard hold(&m_headerLock);
    m_header.EndOfData = end;
    MarkHeaderDirty();
}

// A nonzero request switches the tape to fixed blocks of the rounded length, and 0 switches it to
// variable records. The header fields change under one hold of the lock, so a flush cannot write a
// new length with an old count.
void CTapeSCSIRef::SetBlockLength(ULONG requested)
{
    const ULONGLONG size = m_deviceSize.QuadPart > 0 ? m_deviceSize.QuadPart : 0;
    CriticalSectionGuard hold(&m_headerLock);
    if (requested != 0) {
        const ULONG blockLength = TapeRoundBlockLength(requested);
        m_header.BlockLength = blockLength;
        // Whole blocks only, the rest is dropped: a device of 1 MiB with blocks of 1024 bytes
        // gives 1024.
        m_header.FixedBlockCount = size / blockLength;
        m_blockSize = blockLength;
        m_variable = 0;
    } else {
        // Variable records; the engine's block size stays what it was.
        m_header.BlockLength = 0;
        m_header.FixedBlockCount = 0;
        m_variable = 1;
    }
    MarkHeaderDirty();
}

// Keeps m_position on a block boundary by rounding up, as the maps have one entry per block. After
// a record that ends one byte into block 3 the position is the start of block 4, so the next
// record never shares a block with it.
void CTapeSCSIRef::SetPosition(ULONGLONG position)
{
    m_position = BlocksCovering(position) * TAPE_BLOCK_UNIT;
}

// Builds fixed-format sense, puts it in the request and stores the same bytes in the session. It
// also sets CHECK CONDITION, so callers need not set the status themselves.
void CTapeSCSIRef::SetSenseCode(SRB srb, UCHAR key, UCHAR asc, UCHAR ascq, ULONG valid,
                                ULONG fileMark, ULONG ili, ULONG information, ULONG endOfMedium)
{
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    UCHAR sense[SRB_SENSE_BYTES] = {};
    // 0x70 is current sense in the fixed format; the top bit says that the information field is
    // valid.
    sense[0] = valid ? 0xF0 : 0x70;
    // The flags share a byte with the sense key. A length mismatch with key 0 gives 0x20, and a
    // volume overflow at the end of the medium gives 0x40 | 0x0D = 0x4D.
    sense[2] = static_cast<UCHAR>((fileMark ? 0x80 : 0) | (endOfMedium ? 0x40 : 0) |
                                  (ili ? 0x20 : 0) | (key & 0x0F));
    PutBE32(sense + 3, information);
    // The number of bytes that follow byte 7: bytes 8 to 13, ending with the ASCQ.
    sense[7] = 6;
    sense[12] = asc;
    sense[13] = ascq;
    // An initiator that allows less sense gets a shortened copy, and the session keeps the same
    // shortened length.
    ULONG length = std::min<ULONG>(srb->SenseInfoLength, SRB_SENSE_BYTES);
    memcpy(srb->Sense, sense, length);
    SessionStoreSense(srb->Session, srb->Sense, length);
}

// ---- maps -------------------------------------------------------------

ULONGLONG CTapeSCSIRef::GetRecordMapAddress(ULONGLONG block) const
{
    return m_layout.recordMap + block;
}

// Four bytes per block, against one in the other two maps: the entry of block 10 starts 40 bytes
// into the map.
ULONGLONG CTapeSCSIRef::GetRecordLengthMapAddress(ULONGLONG block) const
{
    return m_layout.lengthMap + 4 * block;
}

// The unit in which Space, Seek10 and ReadPosition count. It must be the same in the three, or a
// position that was reported could not be sought again.
ULONG CTapeSCSIRef::GetLogicalBlockSize() const
{
    return m_variable ? TAPE_BLOCK_UNIT : m_blockSize;
}

// Subtracts instead of adding, so a huge count cannot wrap round. With 100 blocks on the tape,
// block 98 with a count of 2 fits and with 3 does not.
bool CTapeSCSIRef::IsBlockOnTape(ULONGLONG block, ULONGLONG count) const
{
    return block < m_layout.blockCount && count <= m_layout.blockCount - block;
}

// Reads whole units round the wanted bytes and copies out the part asked for. For 4 bytes at
// offset 10 of a unit that one unit is read and bytes 10 to 13 are taken. A short read counts as a
// failure, and out is then left untouched.
bool CTapeSCSIRef::ReadMapBytes(ULONGLONG address, UCHAR* out, ULONG length)
{
    if (length == 0)
        return true;
    ULONGLONG start = address / TAPE_BLOCK_UNIT * TAPE_BLOCK_UNIT;
    ULONGLONG end = BlocksCovering(address + length) * TAPE_BLOCK_UNIT;
    std::vector<UCHAR> sectors(end - start);
    ULONG done = 0;
    if (ReadViaDiskHelper(At(start), static_cast<ULONG>(sectors.size()), sectors.data(), &done,
                          nullptr, nullptr) != 0 ||
        done != sectors.size())
        return false;
    memcpy(out, sectors.data() + (address - start), length);
    return true;
}

// Read, change, write back: the neighbouring entries in the first and last unit have to survive.
// Two such calls on the same unit must not overlap, or one would undo the other; the command lock
// in ScsiCommandToFile keeps commands apart.
bool CTapeSCSIRef::WriteMapBytes(ULONGLONG address, const UCHAR* in, ULONG length)
{
    if (length == 0)
        return true;
    ULONGLONG start = address / TAPE_BLOCK_UNIT * TAPE_BLOCK_UNIT;
    ULONGLONG end = BlocksCovering(address + length) * TAPE_BLOCK_UNIT;
    std::vector<UCHAR> sectors(end - start);
    ULONG size = static_cast<ULONG>(sectors.size());
    ULONG done = 0;
    if (ReadViaDiskHelper(At(start), size, sectors.data(), &done, nullptr, nullptr) != 0 ||
        done != size)
        return false;
    memcpy(sectors.data() + (address - start), in, length);
    return WriteViaDiskHelper(At(start), size, sectors.data(), &done, nullptr, nullptr) == 0 &&
           done == size;
}

bool CTapeSCSIRef::ReadMapByte(ULONGLONG address, UCHAR* value)
{
    return ReadMapBytes(address, value, 1);
}

bool CTapeSCSIRef::WriteMapByte(ULONGLONG address, UCHAR value)
{
    return WriteMapBytes(address, &value, 1);
}

// Returns false only for a block off the tape or a failed read. A length of 0 with true means that
// none is recorded, and GetVariableRecordLength then counts map entries instead.
bool CTapeSCSIRef::ReadRecordLength(ULONGLONG block, ULONG* length)
{
    *length = 0;
    if (m_layout.lengthMap == 0)
        return true;  // an image without the map records no lengths
    if (!IsBlockOnTape(block))
        return false;
    UCHAR bytes[4];
    if (!ReadMapBytes(GetRecordLengthMapAddress(block), bytes, sizeof(bytes)))
        return false;
    *length = GetBE32(bytes);
    return true;
}

bool CTapeSCSIRef::WriteRecordLength(ULONGLONG block, ULONG length)
{
    if (m_layout.lengthMap == 0)
        return true;
    if (!IsBlockOnTape(block))
        return false;
    UCHAR bytes[4];
    PutBE32(bytes, length);
    return WriteMapBytes(GetRecordLengthMapAddress(block), bytes, sizeof(bytes));
}

ULONG CTapeSCSIRef::MarkRecordBounds(ULONGLONG position, ULONG length)
{
    return MarkRecords(position, length, 1);
}

// Enters count equal records that follow each other from the position. Returns 1 on success and
// when there is nothing to mark, 0 when the blocks do not fit or a map write fails. The file-mark
// entries are cleared as well, so marks that were overwritten by data vanish.
ULONG CTapeSCSIRef::MarkRecords(ULONGLONG position, ULONG recordLength, ULONG count)
{
    if (recordLength == 0 || count == 0)
        return 1;
    const ULONGLONG first = BlockOf(position);
    const ULONGLONG perRecord = BlocksCovering(recordLength);
    const ULONGLONG total = perRecord * count;
    if (!IsBlockOnTape(first, total))
        return 0;
    // The three map ranges of these blocks are built whole and each written
    // in one pass over its sectors.
    std::vector<UCHAR> fileMarks(total, 0);
    std::vector<UCHAR> records(total, TAPE_MAP_RECORD_CONTINUES);
    std::vector<UCHAR> lengths(m_layout.lengthMap != 0 ? 4 * total : 0, 0);
    for (ULONGLONG k = 0; k < count; ++k) {
        // Three records of two blocks each cover six entries: the starts go to 0, 2 and 4, and
        // entries 1, 3 and 5 stay continuations. The lengths go to byte offsets 0, 8 and 16 of
        // their range.
        records[k * perRecord] = TAPE_MAP_RECORD_START;
        if (!lengths.empty())
            PutBE32(lengths.data() + 4 * k * perRecord, recordLength);
    }
    bool ok = WriteMapBytes(m_layout.fileMarkMap + first, fileMarks.data(),
                            static_cast<ULONG>(total)) &&
              WriteMapBytes(GetRecordMapAddress(first), records.data(),
                            static_cast<ULONG>(total)) &&
              (lengths.empty() || WriteMapBytes(GetRecordLengthMapAddress(first), lengths.data(),
                                                static_cast<ULONG>(lengths.size())));
    return ok ? 1 : 0;
}

// Gives the length of the record at the position, cut to the data left. Returns 0 at the end of
// data, on a block without a record entry and when that entry cannot be read; ReadVariable then
// turns to ReadUnmarkedData.
ULONG CTapeSCSIRef::GetVariableRecordLength(ULONGLONG position, ULONG* length)
{
    *length = 0;
    const ULONGLONG end = EndOfData();
    const ULONGLONG block = BlockOf(position);
    if (position >= end || !IsBlockOnTape(block))
        return 0;
    UCHAR kind = 0;
    if (!ReadMapByte(GetRecordMapAddress(block), &kind) || kind == 0)
        return 0;
    const ULONGLONG left = end - position;
    ULONGLONG found = 0;
    ULONG stored = 0;
    // A stored length is preferred because it is exact to the byte; counting blocks can only give
    // whole units. A continuation block without a stored length leaves found at 0.
    if (ReadRecordLength(block, &stored) && stored != 0) {
        found = stored;
    } else if (kind == TAPE_MAP_RECORD_START) {
        // Without a stored length the record runs over its continuation
        // blocks; counting stops once it covers the data left.
        const ULONGLONG limit = std::min<ULONGLONG>(m_layout.blockCount, block + 1 + BlocksCovering(left));
        // Counts continuation entries chunk by chunk until another kind of entry appears. With a
        // start in block 10 and continuations in 11 and 12, next ends at 13 and the record is 3
        // units long before it is cut to the data left.
        ULONGLONG next = block + 1;
        UCHAR* chunk = m_work.data();
        bool ended = false;
        while (next < limit && !ended) {
            ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(kScanBytes, limit - next));
            if (!ReadMapBytes(GetRecordMapAddress(next), chunk, piece))
                break;
            ULONG i = 0;
            while (i < piece && chunk[i] == TAPE_MAP_RECORD_CONTINUES)
                ++i;
            ended = i < piece;
            next += i;
        }
        found = (next - block) * TAPE_BLOCK_UNIT;
    }
    found = std::min<ULONGLONG>({found, left, 0xFFFFFFFFull});
    *length = static_cast<ULONG>(found);
    return *length != 0 ? 1 : 0;
}

// Looks through blocks from up to, but not including, to, and returns the first with a file mark.
// When there is none, or the map cannot be read, it returns to; failed tells the two apart. The
// scan overwrites m_work.
ULONGLONG CTapeSCSIRef::FindFileMark(ULONGLONG from, ULONGLONG to, bool* failed)
{
    *failed = false;
    UCHAR* chunk = m_work.data();
    for (ULONGLONG block = from; block < to;) {
        ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(kScanBytes, to - block));
        if (!ReadMapBytes(m_layout.fileMarkMap + block, chunk, piece)) {
            *failed = true;
            return to;
        }
        const UCHAR* hit = static_cast<const UCHAR*>(memchr(chunk, TAPE_MAP_FILE_MARK, piece));
        if (hit != nullptr)
            return block + static_cast<ULONGLONG>(hit - chunk);
        block += piece;
    }
    return to;
}

// The same range searched from its upper end, so the mark nearest to to is found. For 0 to 40000
// it reads entries 7232 to 39999 first, each chunk checked from its last byte down, and then 0 to
// 7231.
ULONGLONG CTapeSCSIRef::FindFileMarkBackward(ULONGLONG from, ULONGLONG to, bool* failed)
{
    *failed = false;
    UCHAR* chunk = m_work.data();
    for (ULONGLONG top = to; top > from;) {
        ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(kScanBytes, top - from));
        ULONGLONG base = top - piece;
        if (!ReadMapBytes(m_layout.fileMarkMap + base, chunk, piece)) {
            *failed = true;
            return to;
        }
        for (ULONG i = piece; i > 0; --i)
            if (chunk[i - 1] == TAPE_MAP_FILE_MARK)
                return base + i - 1;
        top = base;
    }
    return to;
}

// File marks at or past the end of data belong to an overwritten part of
// the tape: they are not on it any more.
ULONGLONG CTapeSCSIRef::GetNextFileMarkPosition()
{
    // Answering the unchanged m_position means that no mark was found or the map could not be
    // read. Space relies on this to know when to stop.
    const ULONGLONG block = BlockOf(m_position);
    const ULONGLONG limit = std::min<ULONGLONG>(m_layout.blockCount, BlocksCovering(EndOfData()));
    if (block >= limit)
        return m_position;
    bool failed = false;
    ULONGLONG found = FindFileMark(block + 1, limit, &failed);
    return failed || found >= limit ? m_position : found * TAPE_BLOCK_UNIT;
}

ULONGLONG CTapeSCSIRef::GetPrevFileMarkPosition()
{
    // The limit leaves out the current block, so a mark that is found lies before the position.
    // Repeated calls from Space therefore move towards the beginning and come to an end.
    const ULONGLONG limit = std::min<ULONGLONG>(
        {BlockOf(m_position), m_layout.blockCount, BlocksCovering(EndOfData())});
    bool failed = false;
    ULONGLONG found = FindFileMarkBackward(0, limit, &failed);
    return failed || found >= limit ? m_position : found * TAPE_BLOCK_UNIT;
}

// Finds a mark after the first block of a transfer. With the position at block 4 and a length of 3
// units it searches blocks 5 and 6. Since block 0 is never searched, 0 can stand for no mark.
// ReadFixed and VerifyBlocks check the first block beforehand with IsFileMarkAtPosition.
ULONGLONG CTapeSCSIRef::FileMarkInside(ULONGLONG position, ULONGLONG length)
{
    const ULONGLONG from = BlockOf(position) + 1;
    const ULONGLONG to = std::min<ULONGLONG>(
        {m_layout.blockCount, BlocksCovering(EndOfData()), BlocksCovering(position + length)});
    if (from >= to)
        return 0;
    bool failed = false;
    ULONGLONG found = FindFileMark(from, to, &failed);
    return found < to ? found * TAPE_BLOCK_UNIT : 0;
}

bool CTapeSCSIRef::IsFileMarkAtPosition(ULONGLONG position)
{
    const ULONGLONG block = BlockOf(position);
    if (position >= EndOfData() || !IsBlockOnTape(block))
        return false;
    UCHAR kind = 0;
    return ReadMapByte(m_layout.fileMarkMap + block, &kind) && kind == TAPE_MAP_FILE_MARK;
}

// Counts the bytes up to the next file mark, the end of data or wanted, whichever comes first;
// wanted 0 sets no limit. From block 2, with 5 units wanted, a mark in block 5 and the end at
// block 10, the answer is 3 units.
ULONG CTapeSCSIRef::GetContiguousDataLength(ULONGLONG position, ULONG wanted, ULONG* length)
{
    *length = 0;
    const ULONGLONG end = EndOfData();
    if (position >= end)
        return 0;
    ULONGLONG stop = end;
    const ULONGLONG block = BlockOf(position);
    ULONGLONG limit = std::min<ULONGLONG>(m_layout.blockCount, BlocksCovering(end));
    if (wanted != 0)
        limit = std::min(limit, BlocksCovering(position + wanted));
    if (block + 1 < limit) {
        bool failed = false;
        ULONGLONG mark = FindFileMark(block + 1, limit, &failed);
        if (mark < limit)
            stop = std::min(stop, mark * TAPE_BLOCK_UNIT);
    }
    ULONGLONG bytes = stop - position;
    if (wanted != 0)
        bytes = std::min<ULONGLONG>(bytes, wanted);
    *length = static_cast<ULONG>(std::min<ULONGLONG>(bytes, 0xFFFFFFFFull));
    return *length != 0 ? 1 : 0;
}

// Positions count from the start of the data area, so its offset is added here and in WriteTape;
// the maps are addressed from the start of the image instead. A short transfer becomes an error,
// so callers need only test for 0.
ULONG CTapeSCSIRef::ReadTape(ULONGLONG position, ULONG length, UCHAR* buffer)
{
    ULONG done = 0;
    ULONG rc = ReadViaDiskHelper(At(m_layout.data + position), length, buffer, &done, nullptr,
                                 nullptr);
    if (rc == 0 && done != length)
        rc = RC_WIN32_READ_FAULT;
    return rc;
}

ULONG CTapeSCSIRef::WriteTape(ULONGLONG position, ULONG length, const UCHAR* buffer)
{
    ULONG done = 0;
    ULONG rc = WriteViaDiskHelper(At(m_layout.data + position), length,
                                  const_cast<UCHAR*>(buffer), &done, nullptr, nullptr);
    if (rc == 0 && done != length)
        rc = RC_WIN32_WRITE_FAULT;
    return rc;
}

BOOL CTapeSCSIRef::WriteComplete(SRB srb)
{
    return TRUE;
}

// Lets one command at a time through. m_position and m_work have no lock of their own and depend
// on this; the flush thread does not use them and shares only the header, under m_headerLock.
UCHAR CTapeSCSIRef::ScsiCommandToFile(SRB srb)
{
    std::lock_guard<std::mutex> guard(m_commandLock);
    return CSCSIRef::ScsiCommandToFile(srb);
}
