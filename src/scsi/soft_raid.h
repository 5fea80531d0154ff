// A software RAID set: joins the member devices of a RAID super target into
// one block device. Keeps its metadata on every member, one write journal
// per member for the writes it missed while away, rebuilds a failed member
// on a thread of its own and restripes when a member was added.
#pragma once

#include "common/device_interfaces.h"
#include "platform/winbase.h"
#include "scsi/raid_layout.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CRaidFailoverHelper;
class CRaidWriteIntent;

class CSoftRaid : public IStorageImpl {
public:
    // name: the owning target's name, for log lines and journal names.
    CSoftRaid(char* name, IDeviceImpl** members, ULONG count);
    ~CSoftRaid() override;
    CSoftRaid(const CSoftRaid&) = delete;
    CSoftRaid& operator=(const CSoftRaid&) = delete;

    // IStorageImpl. Reads and writes any byte range within the capacity;
    // 0, or an error when the data could not be read or the write did not
    // reach the members the layout needs.
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    // Writes to every member, the failed one included (journal replay).
    int WritePartner(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    // A journal reports its member away (0) or back and replayed (1).
    int EnableDevice(ULONG enable, void* member) override;

    // Creates (writes the metadata) or opens the set. 0; -1 no members; -2
    // too few members, unusable geometry or metadata that cannot be
    // trusted; -3 wrong signature; a journal's error; the members' write
    // errors when creating.
    int Initialize(ULONG stripeSize, UCHAR type, UCHAR param, UCHAR create);

    // Where the member journals live (before Initialize); the executable's
    // folder when not set.
    void SetJournalFolder(const char* folder);

    LONGLONG GetCapacity() const { return m_capacity.load(); }
    void GetHardSerial(BYTE* out) const;
    ULONG GetRaidStatus(ULONG* detail);
    void GetFailedDeviceNumber(int* first, int* second) const;
    int GetPeerStatus(ULONG* statuses, ULONG* size);
    ULONG GetStoredMemberCount() const { return m_storedCount.load(); }
    ULONG GetRebuildProgress() const { return m_progress.load(); }
    // The journal of the member at a position, null past the list.
    CRaidFailoverHelper* GetJournal(ULONG position) const;
    // The in-flight record of a parity set (opened by Initialize), else null.
    CRaidWriteIntent* GetWriteIntent() const { return m_intent.get(); }

    // Makes written data durable on every member that can flush; 0, or
    // the first error.
    int Flush();

    int StartRebuild();
    // Rebuilds a member (-1: the failed one) from the others; with an added
    // member, restripes over it instead.
    int ReBuild(int member);
    int Upgrade();

    int WriteMbr(int member);
    int WriteDeviceArray(int member);
    LONGLONG UpdateRaidSizes(LARGE_INTEGER* memberSize);

    // Whole-row variants: -1 unless offset and length are whole rows.
    int VirtualReadAlign(LARGE_INTEGER offset, ULONG length, void* buffer);
    int VirtualWriteAlign(LARGE_INTEGER offset, ULONG length, void* buffer);
    int FailoverWriteAlign(LARGE_INTEGER offset, ULONG length, void* buffer);

    // One row each; members 0 means the stored member count.
    int Raid5Read(LONGLONG offset, ULONG length, void* buffer);
    int Raid5Write(LONGLONG offset, ULONG length, void* buffer, ULONG members, ULONG toAll);
    int Raid1Read(LONGLONG offset, ULONG length, void* buffer);
    int Raid1Write(LONGLONG offset, ULONG length, void* buffer, ULONG members);
    int StripeRead(LONGLONG offset, ULONG length, void* buffer);
    int StripeWrite(LONGLONG offset, ULONG length, void* buffer);

private:
    // Makes the settled geometry visible to status readers and lets I/O in.
    void Publish();
    // Set-up by type.
    int InitializeStripe(ULONG stripeSize);
    int InitializeMirror(ULONG stripeSize);
    int CreateParity(ULONG stripeSize, UCHAR type, UCHAR param);
    int OpenParity(UCHAR type);
    int ReadSlots(std::vector<std::vector<UCHAR>>* slots);
    int VoteOnSlots(const std::vector<std::vector<UCHAR>>& slots, UCHAR type, size_t* taken);
    int SettleOpenedStatus();
    int OpenJournals(bool fresh);
    std::string JournalFolderFile(const char* tail) const;
    std::u16string JournalName(ULONG position) const;
    // The in-flight record beside the journals; fresh forgets what it held.
    int OpenWriteIntent(bool fresh);
    // Rewrites the rows of a write that a crash interrupted; 0 when there
    // was none or the rows are whole again.
    int RepairInterruptedWrite();
    LONGLONG SmallestCapacity(bool skipFailed) const;
    bool HasDuplicateMembers() const;

    // Row addressing.
    bool IsParity() const;
    ULONG RowBytes() const;
    // Whole rows only, except for a mirror, whose rows are any bytes.
    bool IsRowAligned(LARGE_INTEGER offset, ULONG length) const;
    bool IsInCapacity(LONGLONG offset, ULONG length) const;
    int ReadRange(LONGLONG offset, ULONG length, void* buffer);
    int WriteRange(LONGLONG offset, ULONG length, void* buffer, bool toAll);
    // The whole rows that cover a range, read: from `first`, `span` bytes;
    // data is null when memory runs out, result ORs the rows' reads.
    struct CoveringRows {
        LONGLONG first = 0;
        ULONGLONG span = 0;
        std::unique_ptr<UCHAR[]> data;
        int result = 0;
    };
    CoveringRows ReadCoveringRows(LONGLONG offset, ULONG length);
    // One stripe row of RAID 0: each member's part read or written side by side.
    int StripeTransfer(LONGLONG offset, ULONG length, void* buffer, bool write);
    // Whole rows under the in-flight record.
    int WriteRows(LONGLONG offset, ULONGLONG length, UCHAR* rows, bool toAll);
    int ReadRow(LONGLONG offset, void* buffer);
    int WriteRow(LONGLONG offset, void* buffer, bool toAll);
    int ReconstructChunk(ULONG missing, ULONG parity, ULONG stored, LONGLONG memberOffset,
                         UCHAR* data, UCHAR* parityChunk, bool parityRead);

    // Members that cannot take part in a row over `members` positions.
    ULONG UnusableMask(ULONG members) const;
    IDeviceImpl* Member(ULONG position) const;
    bool IsStale(ULONG position) const { return (m_stale.load() >> position) & 1u; }
    void SetStale(ULONG position) { m_stale.fetch_or(1u << position); }
    // A member that failed a request is away until its journal brings it
    // back.
    void SetMemberAway(ULONG position);
    void NoteAway(ULONG position);
    void NoteBack(ULONG position);
    // The member's first block holds the set's header as the set knows it.
    bool CarriesSetHeader(ULONG position);
    // Records in the member's journal a row it did not get.
    void MarkMissed(ULONG position, LONGLONG offset, ULONG length);
    int PositionOf(const void* member) const;
    bool IsMirrorInService(ULONG position) const;

    // Rebuild and restripe.
    int RebuildMember(ULONG position);
    int RestripeRows(ULONG members);
    void FinishRebuild(ULONG position);
    int WriteMetadataTo(ULONG position);
    // A member that needs a rebuild answers again: rebuilt on the set's
    // thread, unless a rebuild runs already.
    void RebuildWhenBack();
    static DWORD ReBuildThreadProc(LPVOID self);
    void ReBuildThread();

    std::string m_name;
    std::string m_logName;  // the name as log lines show it
    std::vector<IDeviceImpl*> m_members;  // configured order, kept at opening
    std::vector<std::unique_ptr<CRaidFailoverHelper>> m_journals;
    std::unique_ptr<CRaidWriteIntent> m_intent;
    ULONG m_count;
    RAID_HEADER m_header{};
    std::atomic<int> m_failed{-1};
    std::atomic<int> m_secondFailed{-1};
    std::atomic<ULONG> m_status{RAID_STATUS_NORMAL};
    std::atomic<ULONG> m_progress{0};
    // Members whose data cannot be trusted until rebuilt: their journal does
    // not cover what they lack.
    std::atomic<ULONG> m_stale{0};
    HANDLE m_rebuildThread = nullptr;
    std::atomic<bool> m_rebuildRunning{false};
    std::atomic<UCHAR> m_stop{0};
    bool m_initialized = false;
    std::atomic<bool> m_ready{false};
    // Copies of the header's capacity and member count for readers outside
    // the set's lock (a restripe changes both).
    std::atomic<LONGLONG> m_capacity{0};
    std::atomic<ULONG> m_storedCount{0};
    std::string m_journalFolder;
    // Serialises row operations, journal replays, member hand-backs and the
    // rebuild, so no read-modify-write of a row interleaves with another.
    // Taken after the unit's lock (CRaidSCSIRef::m_ioLock), before a
    // member's journal lock.
    CRITICAL_SECTION m_ioLock;
};
