// The write journal of one member of a software RAID set. While the member
// is away, every array range written without it is recorded in a journal
// file as block numbers; a thread watches the member and, once it is usable
// again, replays the recorded ranges (read from the array, written to all
// members) before giving the member back to the array.
#pragma once

#include "common/atom.h"
#include "common/device_interfaces.h"
#include "platform/winbase.h"

#include <atomic>
#include <cstddef>

class CWinFile;

// Node status of a journalled member.
constexpr ULONG RAID_NODE_IN_SERVICE = 0;
constexpr ULONG RAID_NODE_REPLAYING = 1;
constexpr ULONG RAID_NODE_AWAY = 2;

// Journal file: a 64 KiB header area, then 12-byte records.
constexpr ULONG RAID_JOURNAL_VERSION = 256;
constexpr char RAID_JOURNAL_TAG[8] = {'Q', 'V', 'R', 'A', 'I', 'D', 'J', '1'};
constexpr LONGLONG RAID_JOURNAL_RECORDS_OFFSET = 0x10000;
constexpr ULONG RAID_JOURNAL_DEFAULT_BLOCK = 512;
// Largest marking unit taken from a journal header: one block must fit the
// replay buffer.
constexpr ULONG RAID_JOURNAL_MAX_BLOCK = 0x20000;
constexpr ULONG RAID_JOURNAL_REPLAY_BYTES = 0x20000;
constexpr ULONG RAID_JOURNAL_ROUND_MS = 5000;
constexpr size_t RAID_JOURNAL_PATH_CAPACITY = 304;

#pragma pack(push, 1)
struct RAID_JOURNAL_HEADER {
    ULONG JournalVersion;
    CHAR JournalTag[8];
    ULONG JournalBlockSize;
};
struct RAID_JOURNAL_RECORD {
    ULONG MarkValue;
    ULONG BlockNumber;  // array offset / block size
    ULONG MarkFlag;     // 1 for every record written
};
#pragma pack(pop)
static_assert(sizeof(RAID_JOURNAL_HEADER) == 16);
static_assert(offsetof(RAID_JOURNAL_HEADER, JournalBlockSize) == 12);
static_assert(sizeof(RAID_JOURNAL_RECORD) == 12);
static_assert(offsetof(RAID_JOURNAL_RECORD, BlockNumber) == 4);

class CRaidFailoverHelper {
public:
    // arrayLock, when given, is the array's I/O lock: a replayed range is read
    // and written back under it, and the member is handed back under it, so
    // no array write lands between the two.
    CRaidFailoverHelper(IStorageImpl* array, IDeviceImpl* member,
                        CRITICAL_SECTION* arrayLock = nullptr);
    virtual ~CRaidFailoverHelper();
    CRaidFailoverHelper(const CRaidFailoverHelper&) = delete;
    CRaidFailoverHelper& operator=(const CRaidFailoverHelper&) = delete;

    // Opens or creates "<name>.lck" and starts the journal thread; 0, or the
    // file layer's error.
    int Initialize(LARGE_INTEGER memberCapacity, const WCHAR* name, ULONG blockSize);

    // Records an array range, widened to whole blocks. 0 when recorded; an
    // error when the range could not be recorded (the member then needs a
    // rebuild, since its journal no longer covers what it missed).
    int FailoverWriteMark(ULONG value, LARGE_INTEGER offset, ULONG length);
    // As above for a block-aligned offset; -1 when it is not.
    int WriteMarkAlign(ULONG value, LARGE_INTEGER offset, ULONG length);

    void SetNodeStatus(ULONG status);
    ULONG GetNodeStatus();
    // Replays every recorded range; 0, or the first failing call's answer
    // (that range stays recorded and is taken again next time).
    int CommitToParent();
    bool IsDataDrity();
    int TryZeroDrityData();
    // Forgets every record: the array was created anew or the member rebuilt
    // in full, so the records describe nothing it lacks.
    int Discard();
    // Runs the next round of the journal thread now.
    void WakeUp();
    // Ends the journal thread (also done by the destructor).
    void Stop();

    int ReadParent(ULONG value, LARGE_INTEGER offset, ULONG length, void* buffer);
    int WritePartner(ULONG value, LARGE_INTEGER offset, ULONG length, void* buffer);
    int VirtualReadAlign(ULONG value, LARGE_INTEGER offset, ULONG length, void* buffer);

    bool IsOpen() const { return m_file != nullptr; }
    ULONG GetBlockSize() const { return m_blockSize; }
    const char* GetPath() const { return m_path; }

private:
    static DWORD FailoverThreadProc(LPVOID self);
    void FailoverThread();
    void RunRound();
    // Hands the member back once everything is replayed; true when it did.
    bool FinishReplay();
    void SetNodeStatusUnderArray(ULONG status);

    int OpenFile(ULONG requestedBlock);
    int WriteNewHeader();
    void ReadExistingHeader();
    // The next record at the read position (advanced past it); false at the
    // end. *at gets the record's position.
    bool TakeRecord(RAID_JOURNAL_RECORD* record, ULONGLONG* at, int* error);
    void Rewind(ULONGLONG position);
    int ReplayRange(LONGLONG offset, ULONG length, void* buffer);
    // Cuts the file back to its header; the caller holds m_lock.
    int CutBack();

    void LockArray();
    void UnlockArray();

    ULONG m_blockSize = RAID_JOURNAL_DEFAULT_BLOCK;
    LONGLONG m_memberCapacity = 0;
    CWinFile* m_file = nullptr;
    CHAR m_path[RAID_JOURNAL_PATH_CAPACITY] = {};
    // Guards the journal file, its positions and m_nodeStatus; taken after
    // the array's lock when both are held.
    CRITICAL_SECTION m_lock;
    IStorageImpl* m_array;
    IDeviceImpl* m_member;
    CRITICAL_SECTION* m_arrayLock;  // the set's own lock (LockArray), taken before m_lock
    CAtom m_atom;
    ULONGLONG m_readPosition = 0;
    ULONGLONG m_endPosition = 0;
    ULONG m_nodeStatus = RAID_NODE_IN_SERVICE;
    HANDLE m_thread = nullptr;
    HANDLE m_wake = nullptr;  // auto-reset: starts the journal thread's next round at once
    std::atomic<UCHAR> m_stop{0};
};
