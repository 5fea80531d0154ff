// The member journal of a software RAID set: recording, replay and the
// thread that watches the member.
#include "scsi/raid_failover_helper.h"

#include "common/result_codes.h"
#include "scsi/raid_write_intent.h"
#include "platform/winfileobj.h"
#include "platform/winthread.h"
#include "platform/wstring16.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Journals the array ranges one member misses and copies them back when it is usable again.
// FailoverWriteMark and WriteMarkAlign append one record per block at the end position, while
// CommitToParent takes records at the read position and replays them through the array. The thread
// runs RunRound, which moves the member from away to replaying, and to in service once the read
// position has caught up with the end. The file, both positions and the status share m_lock, which
// is taken after the array's lock when both are needed. Initialize must succeed before ranges can
// be recorded.
bool IsUsableBlockSize(ULONG block)
{
    // Zero would pass the modulo test, so it is refused by itself: the block size is a divisor
    // throughout the marking code.
    return block != 0 && block % 512 == 0 && block <= RAID_JOURNAL_MAX_BLOCK;
}

LARGE_INTEGER At(LONGLONG value)
{
    LARGE_INTEGER at;
    at.QuadPart = value;
    return at;
}

}  // namespace

CRaidFailoverHelper::CRaidFailoverHelper(IStorageImpl* array, IDeviceImpl* member,
                                         CRITICAL_SECTION* arrayLock)
    : m_array(array), m_member(member), m_arrayLock(arrayLock)
{
    InitializeCriticalSection(&m_lock);
    m_wake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

CRaidFailoverHelper::~CRaidFailoverHelper()
{
    // The thread uses the file, the event and m_lock, so it must have ended before they are
    // released.
    Stop();
    if (m_wake != nullptr)
        CloseHandle(m_wake);
    DeleteCriticalSection(&m_lock);
    delete m_file;
}

int CRaidFailoverHelper::Initialize(LARGE_INTEGER memberCapacity, const WCHAR* name,
                                    ULONG blockSize)
{
    if (name == nullptr || m_file != nullptr)
        return RC_WIN32_INVALID_PARAMETER;
    m_memberCapacity = memberCapacity.QuadPart;
    // The 5 covers the four characters of the suffix and the terminator.
    const size_t length = utf16len(name);
    // A cut name could be another member's journal.
    if (length + 5 > CWinFile::kPathCapacity)
        return -ENAMETOOLONG;
    char16tostr(m_path, name, static_cast<int>(length));
    m_path[length] = '\0';
    strcat(m_path, ".lck");
    // OpenFile sets the block size, positions and status without m_lock, so it has to finish
    // before the thread starts.
    int rc = OpenFile(blockSize);
    if (rc != 0)
        return rc;
    m_thread = CreateThread(nullptr, 0, FailoverThreadProc, this, 0, nullptr);
    if (m_thread == nullptr) {
        // A failed start must not look like success, so an errno of 0 still gives an error.
        int error = errno != 0 ? -errno : -ENOMEM;
        return error;
    }
    return 0;
}

int CRaidFailoverHelper::OpenFile(ULONG requestedBlock)
{
    // An unusable request falls back to the default. For an existing journal, ReadExistingHeader
    // may replace this value, because the stored block numbers count in the unit they were written
    // with.
    m_blockSize = IsUsableBlockSize(requestedBlock) ? requestedBlock : RAID_JOURNAL_DEFAULT_BLOCK;
    DWORD created = 0;
    int rc = OpenRaidJournalFile(m_path, &m_file, &created);
    if (rc != 0)
        return rc;
    if (created == 2)
        WriteNewHeader();
    else
        ReadExistingHeader();
    LARGE_INTEGER size{};
    rc = m_file->GetSize(&size);
    if (rc != 0)
        return rc;
    // The read position is kept only in memory. After a restart all records still in the file are
    // replayed again, which merely repeats copies of current array data.
    m_readPosition = 0;
    // A torn last record is not a record.
    const LONGLONG area = size.QuadPart - RAID_JOURNAL_RECORDS_OFFSET;
    // Rounds down to whole records: 30 bytes after the header area give 30 / 12 * 12 = 24, so two
    // records count and the next append overwrites the 6 left over.
    m_endPosition = area > 0 ? static_cast<ULONGLONG>(area) / sizeof(RAID_JOURNAL_RECORD) *
                                   sizeof(RAID_JOURNAL_RECORD)
                             : 0;
    // Only a member with unreplayed records starts away: one whose journal
    // is clean holds everything the array wrote.
    m_nodeStatus = m_endPosition > 0 ? RAID_NODE_AWAY : RAID_NODE_IN_SERVICE;
    return 0;
}

int CRaidFailoverHelper::WriteNewHeader()
{
    RAID_JOURNAL_HEADER header{};
    header.JournalVersion = RAID_JOURNAL_VERSION;
    memcpy(header.JournalTag, RAID_JOURNAL_TAG, sizeof(header.JournalTag));
    header.JournalBlockSize = m_blockSize;
    DWORD done = 0;
    int rc = m_file->VirtualWrite(At(0), sizeof(header), &header, &done);
    // Sizing the file to the record offset leaves a record area of 0 bytes, so OpenFile finds a
    // clean journal.
    if (rc == 0 && done == sizeof(header))
        rc = m_file->SetSize(At(RAID_JOURNAL_RECORDS_OFFSET));
    return rc;
}

void CRaidFailoverHelper::ReadExistingHeader()
{
    // If the header cannot be read in full or its block size is unusable, the size chosen by
    // OpenFile stays in force.
    RAID_JOURNAL_HEADER header{};
    DWORD done = 0;
    if (m_file->VirtualRead(At(0), sizeof(header), &header, &done) == 0 &&
        done == sizeof(header) && IsUsableBlockSize(header.JournalBlockSize))
        m_blockSize = header.JournalBlockSize;
}

// --- recording ----------------------------------------------------------------

int CRaidFailoverHelper::FailoverWriteMark(ULONG value, LARGE_INTEGER offset, ULONG length)
{
    if (offset.QuadPart < 0)
        return -1;
    const ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    const ULONGLONG head = start % m_blockSize;
    ULONGLONG widened = length;
    // Moves the start down and the end up to block borders. With 512-byte blocks, offset 1000 and
    // length 100 give head 488 and (100 + 488 + 511) / 512 * 512 = 1024, recorded from offset 512,
    // which covers bytes 512 to 1535.
    if (head != 0 || widened % m_blockSize != 0)
        widened = (widened + head + m_blockSize - 1) / m_blockSize * m_blockSize;
    // Widening can pass 32 bits: length 0xFFFFFFFF at offset 0 becomes 0x100000000, which the cast
    // below would turn into 0.
    if (widened > 0xFFFFFFFFull)
        return RC_WIN32_WRITE_FAULT;
    return WriteMarkAlign(value, At(static_cast<LONGLONG>(start - head)),
                          static_cast<ULONG>(widened));
}

int CRaidFailoverHelper::WriteMarkAlign(ULONG value, LARGE_INTEGER offset, ULONG length)
{
    if (offset.QuadPart < 0 || static_cast<ULONGLONG>(offset.QuadPart) % m_blockSize != 0)
        return -1;
    if (length == 0)
        return 0;
    const ULONGLONG first = static_cast<ULONGLONG>(offset.QuadPart) / m_blockSize;
    // A length that is not whole blocks is rounded up here too, so a direct caller's partial last
    // block is recorded.
    const ULONGLONG count = (static_cast<ULONGLONG>(length) + m_blockSize - 1) / m_blockSize;
    // A block number that does not fit its record would name another block.
    if (first + count - 1 > 0xFFFFFFFFull)
        return RC_WIN32_WRITE_FAULT;
    std::unique_ptr<RAID_JOURNAL_RECORD[]> records(new (std::nothrow) RAID_JOURNAL_RECORD[count]);
    if (!records)
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    for (ULONGLONG i = 0; i < count; ++i)
        records[i] = {value, static_cast<ULONG>(first + i), 1};
    // Fits a DWORD: blocks are at least 512 bytes, so a 32-bit length gives at most 0x800000
    // records, or 0x6000000 bytes.
    const DWORD bytes = static_cast<DWORD>(count * sizeof(RAID_JOURNAL_RECORD));
    // This is the answer when no journal file is open.
    int rc = RC_WIN32_WRITE_FAULT;
    // Reading the end, writing there and advancing it form one step under the lock; otherwise two
    // marks could land on the same place. The records are built beforehand to keep the hold short.
    CriticalSectionGuard hold(&m_lock);
    if (m_file != nullptr) {
        const ULONGLONG end = m_atom.InterlockedAccess64(&m_endPosition);
        DWORD done = 0;
        rc = m_file->VirtualWrite(At(RAID_JOURNAL_RECORDS_OFFSET + static_cast<LONGLONG>(end)),
                                  bytes, records.get(), &done);
        if (rc == 0 && done != bytes)
            rc = RC_WIN32_WRITE_FAULT;
        // A record is on disk before the array write it covers is answered:
        // after a crash the member must not be trusted with a row it missed.
        if (rc == 0)
            rc = m_file->Flush();
        // Only whole appends move the end, so records stay 12-byte aligned.
        if (rc == 0)
            m_atom.InterlockedAdd64(&m_endPosition, bytes);
    }
    return rc;
}

// --- status -------------------------------------------------------------------

void CRaidFailoverHelper::SetNodeStatus(ULONG status)
{
    CriticalSectionGuard hold(&m_lock);
    const ULONG before = m_nodeStatus;
    // The array is told only when the member enters or leaves service. Changes between away and
    // replaying stay inside this class and so need no array lock. The critical section is
    // re-entrant, which lets FinishReplay call this while holding m_lock.
    if (status != before && m_array != nullptr) {
        if (status == RAID_NODE_IN_SERVICE)
            m_array->EnableDevice(1, m_member);
        else if (before == RAID_NODE_IN_SERVICE)
            m_array->EnableDevice(0, m_member);
    }
    m_nodeStatus = status;
}

ULONG CRaidFailoverHelper::GetNodeStatus()
{
    CriticalSectionGuard hold(&m_lock);
    ULONG status = m_nodeStatus;
    return status;
}

bool CRaidFailoverHelper::IsDataDrity()
{
    CriticalSectionGuard hold(&m_lock);
    // Compares what has been taken with what has been written, whatever the node status is.
    bool dirty = m_atom.InterlockedAccess64(&m_readPosition) <
                 m_atom.InterlockedAccess64(&m_endPosition);
    return dirty;
}

int CRaidFailoverHelper::CutBack()
{
    if (m_file == nullptr)
        return RC_WIN32_WRITE_FAULT;
    int rc = m_file->SetSize(At(RAID_JOURNAL_RECORDS_OFFSET));
    // Both positions start over with the file, so a later record is never
    // written past a hole of zeros.
    if (rc == 0) {
        m_readPosition = 0;
        m_endPosition = 0;
    }
    return rc;
}

// Cuts the journal only when no record is waiting to be taken; otherwise answers -1 and leaves it
// as it is. Discard cuts without that test.
int CRaidFailoverHelper::TryZeroDrityData()
{
    CriticalSectionGuard hold(&m_lock);
    int rc = -1;
    if (m_atom.InterlockedAccess64(&m_readPosition) >= m_atom.InterlockedAccess64(&m_endPosition))
        rc = CutBack();
    return rc;
}

int CRaidFailoverHelper::Discard()
{
    CriticalSectionGuard hold(&m_lock);
    int rc = CutBack();
    return rc;
}

void CRaidFailoverHelper::WakeUp()
{
    SetEvent(m_wake);
}

void CRaidFailoverHelper::Stop()
{
    // The flag is set before the event, so the woken thread sees it. Do not call this while
    // holding the array's lock or m_lock: the thread may need either to finish its round, and the
    // wait has no time limit.
    m_stop.store(1);
    if (m_thread != nullptr) {
        SetEvent(m_wake);
        WaitForSingleObject(m_thread, -1);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
}

// --- replay ---------------------------------------------------------------------

bool CRaidFailoverHelper::TakeRecord(RAID_JOURNAL_RECORD* record, ULONGLONG* at, int* error)
{
    *error = 0;
    CriticalSectionGuard hold(&m_lock);
    const ULONGLONG read = m_atom.InterlockedAccess64(&m_readPosition);
    bool taken = false;
    if (m_file != nullptr && read < m_atom.InterlockedAccess64(&m_endPosition)) {
        DWORD done = 0;
        int rc = m_file->VirtualRead(At(RAID_JOURNAL_RECORDS_OFFSET + static_cast<LONGLONG>(read)),
                                     sizeof(*record), record, &done);
        // A short read counts as a failure. The position moves only after a whole record was read,
        // so a failed one is taken again later.
        if (rc != 0 || done != sizeof(*record)) {
            *error = rc != 0 ? rc : RC_WIN32_READ_FAULT;
        } else {
            *at = read;
            m_atom.InterlockedAdd64(&m_readPosition, sizeof(*record));
            taken = true;
        }
    }
    return taken;
}

void CRaidFailoverHelper::Rewind(ULONGLONG position)
{
    CriticalSectionGuard hold(&m_lock);
    // Moves back only. If the journal was cut while a range was being replayed, the read position
    // is already 0, and raising it to the old value would put it past the end.
    if (position < m_readPosition)
        m_readPosition = position;
}

int CRaidFailoverHelper::ReplayRange(LONGLONG offset, ULONG length, void* buffer)
{
    // The lock is held for one range at a time, so other array work can run between ranges. m_lock
    // is not held here, which keeps the order of the two locks.
    LockArray();
    // Data that could not be read must not be written to every member.
    int rc = m_array->VirtualRead(At(offset), length, buffer);
    if (rc == 0)
        rc = m_array->WritePartner(At(offset), length, buffer);
    UnlockArray();
    return rc;
}

int CRaidFailoverHelper::CommitToParent()
{
    std::unique_ptr<UCHAR[]> buffer(new (std::nothrow) UCHAR[RAID_JOURNAL_REPLAY_BYTES]);
    if (!buffer)
        return ENOMEM;
    if (m_array == nullptr)
        return -5;
    LONGLONG start = 0;
    ULONG length = 0;
    ULONG value = 0;
    ULONGLONG rangeAt = 0;  // where the range's first record lies, to retry it
    RAID_JOURNAL_RECORD record{};
    ULONGLONG at = 0;
    int error = 0;
    // The stop flag is tested first, so no further record is taken once stopping. The range
    // gathered so far is still written below, and 0 then does not mean that the journal was
    // emptied.
    while (!m_stop.load() && TakeRecord(&record, &at, &error)) {
        if (record.MarkFlag != 1)
            continue;  // not a record: zeros of a hole
        const LONGLONG offset = static_cast<LONGLONG>(record.BlockNumber) * m_blockSize;
        // Joins adjacent blocks with equal values while they fit the buffer. With 512-byte blocks,
        // records for 10, 11 and 20 give one range at 5120 of 1024 bytes, then a new one at 10240.
        if (length != 0 && start + length == offset && record.MarkValue == value &&
            length + m_blockSize <= RAID_JOURNAL_REPLAY_BYTES) {
            length += m_blockSize;
            continue;
        }
        if (length != 0) {
            int rc = ReplayRange(start, length, buffer.get());
            if (rc != 0) {
                // Going back to the range's first record also returns the record just taken, which
                // belongs to the next range.
                Rewind(rangeAt);
                return rc;
            }
        }
        start = offset;
        length = m_blockSize;
        value = record.MarkValue;
        rangeAt = at;
    }
    int rc = error;
    if (rc == 0 && length != 0)
        rc = ReplayRange(start, length, buffer.get());
    // Also covers a failed record read: the range gathered before it was not written, so its
    // records go back too.
    if (rc != 0 && length != 0)
        Rewind(rangeAt);
    return rc;
}

int CRaidFailoverHelper::ReadParent(ULONG, LARGE_INTEGER offset, ULONG length, void* buffer)
{
    return m_array != nullptr ? m_array->VirtualRead(offset, length, buffer) : -5;
}

int CRaidFailoverHelper::WritePartner(ULONG, LARGE_INTEGER offset, ULONG length, void* buffer)
{
    return m_array != nullptr ? m_array->WritePartner(offset, length, buffer) : -5;
}

int CRaidFailoverHelper::VirtualReadAlign(ULONG, LARGE_INTEGER offset, ULONG length,
                                          void* buffer)
{
    return m_array != nullptr ? m_array->VirtualRead(offset, length, buffer) : -5;
}

// --- journal thread -------------------------------------------------------------

// Held past the return (when the set has a lock): UnlockArray lets go.
void CRaidFailoverHelper::LockArray()
{
    if (m_arrayLock != nullptr)
        EnterCriticalSection(m_arrayLock);
}

void CRaidFailoverHelper::UnlockArray()
{
    if (m_arrayLock != nullptr)
        LeaveCriticalSection(m_arrayLock);
}

// The array's lock comes first, so no row operation is halfway through
// when the member leaves or joins.
void CRaidFailoverHelper::SetNodeStatusUnderArray(ULONG status)
{
    LockArray();
    SetNodeStatus(status);
    UnlockArray();
}

DWORD CRaidFailoverHelper::FailoverThreadProc(LPVOID self)
{
    static_cast<CRaidFailoverHelper*>(self)->FailoverThread();
    return 0;
}

void CRaidFailoverHelper::FailoverThread()
{
    while (!m_stop.load()) {
        // A timeout and a signal are treated alike: both lead to a round. The flag is tested again
        // afterwards so that Stop does not start another one.
        WaitForSingleObject(m_wake, RAID_JOURNAL_ROUND_MS);
        if (m_stop.load())
            break;
        RunRound();
    }
}

bool CRaidFailoverHelper::FinishReplay()
{
    LockArray();
    bool done = false;
    {
        // The inner scope releases m_lock before the array's lock. Testing the positions under
        // both means no write made under the array's lock can add a record between the test and
        // the member's return to service.
        CriticalSectionGuard hold(&m_lock);
        done = m_readPosition >= m_endPosition;
        if (done) {
            CutBack();
            SetNodeStatus(RAID_NODE_IN_SERVICE);
        }
    }
    UnlockArray();
    return done;
}

void CRaidFailoverHelper::RunRound()
{
    const ULONG status = GetNodeStatus();
    // A missing member is handled like an unusable one. It leaves service under the array's lock,
    // and its records wait for a later round.
    if (m_member == nullptr || m_member->CheckStatus() != 0) {
        if (status != RAID_NODE_AWAY)
            SetNodeStatusUnderArray(RAID_NODE_AWAY);
        return;
    }
    if (status == RAID_NODE_IN_SERVICE)
        return;
    // A returning member needs at least two rounds: this one replays, and a later one finds
    // nothing left and hands it back through FinishReplay. If records were added meanwhile,
    // FinishReplay answers false and they are replayed now.
    if (status == RAID_NODE_AWAY)
        SetNodeStatus(RAID_NODE_REPLAYING);
    else if (FinishReplay())
        return;
    // Records written while an earlier replay ran are replayed too, or the
    // member would wait for them for ever.
    if (CommitToParent() != 0)
        SetNodeStatusUnderArray(RAID_NODE_AWAY);
}
