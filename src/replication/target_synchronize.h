// The synchronisation engine of one LUN of a replication application: copies
// the LUN's unit to a partner target (over a partner initiator) or to a file
// with four workers in 256 KiB chunks, or compares both sides chunk by chunk
// and records the range that differs: by SHA-1 digests where the partner
// serves its checksum command, else by reading the partner's blocks.
#pragma once

#include "common/writes_under_way.h"
#include "platform/winbase.h"
#include "platform/wintypes.h"

#include "replication/range_guard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

class CFullCopyRecord;
class CISCSITarget;
class CISCSIInitiator;
class CSCSIRef;

// States GetSyncStatus answers.
enum : ULONG {
    SYNC_STATE_NONE = 0,
    SYNC_STATE_SYNCHRONISING = 1,
    SYNC_STATE_VERIFYING = 2,
    SYNC_STATE_SYNC_DONE = 3,
    SYNC_STATE_SYNC_FAILED = 4,
    SYNC_STATE_VERIFY_DONE = 5,
    SYNC_STATE_VERIFY_FAILED = 6,
};

// Run flags of DoIscsiSynchronize.
constexpr ULONG SYNC_FLAG_SNAPSHOT_AFTER = 0x1;      // a snapshot on the partner after success
constexpr ULONG SYNC_FLAG_NO_DEVICE_PARAMS = 0x2;    // do not push the device parameters

constexpr ULONG SYNC_CHUNK_BYTES = 256 * 1024;
constexpr int SYNC_WORKERS = 4;

class CTargetSynchronize {
public:
    CTargetSynchronize(CISCSITarget* target, ULONG lun, void (*callback)(void*));
    ~CTargetSynchronize();
    CTargetSynchronize(const CTargetSynchronize&) = delete;
    CTargetSynchronize& operator=(const CTargetSynchronize&) = delete;

    // A run copying [offset, offset + length) (length 0: the whole unit) to
    // the partner's LUN. A given initiator is used and not owned; otherwise
    // one is logged on with the names. quick: only the device parameters.
    int DoIscsiSynchronize(CISCSIInitiator* initiator, ULONG quick, ULONGLONG offset, ULONGLONG length,
                           ULONG localPortal, ULONG host, USHORT port, const char* targetName, const char* user,
                           const char* password, ULONG flags);
    int DoFileSynchronize(const char* path, ULONG quick, ULONGLONG offset, ULONGLONG length, int file);
    // A comparison run over the whole unit.
    int DoIscsiVerify(CISCSIInitiator* initiator, ULONG localPortal, ULONG host, USHORT port,
                      const char* targetName, const char* user, const char* password);
    int DoFileVerify(const char* path, int file);

    // The same in steps, for a caller that reads its partner under a lock of
    // its own and logs on without it. Claim takes the engine for one run of
    // the range (length 0: the whole unit; RC_RUN_UNDER_WAY while another
    // run holds the engine); a Prepare logs on and reads
    // the partner's size, letting the engine go when that fails; Launch then
    // starts the run, or Abandon lets the engine go. A cancel asked while
    // the partner was being prepared is answered by Launch.
    enum class Run { Copy, QuickCopy, Verify };
    // borrowsSession: the run prepares on a session it does not own (the
    // device's), and a cancel waits until that preparation is done with it,
    // since whoever cancels may replace that session next.
    int Claim(ULONGLONG offset, ULONGLONG length, bool borrowsSession);
    int PrepareIscsi(CISCSIInitiator* initiator, ULONG localPortal, ULONG host, USHORT port, const char* targetName,
                     const char* user, const char* password, ULONG flags);
    int PrepareFileRun(const char* path, int file, bool create);
    int Launch(Run run);
    int Abandon(int rc);

    // 1 while running, else the last result (-2 before any run).
    int GetSynchronizeResult();
    ULONG GetSynchronizeProgress() const { return m_progress.load(); }
    ULONG GetSyncStatus(ULONG* param);
    void SetSyncStatus(ULONG status);
    // The tick the last run started at (0: no run yet).
    DWORD LastRunStartTick() const { return m_startTick.load(); }
    // The partner's synchronisation copied its image to this node: that run
    // is this node's last outcome (a synchronisation that ended well) until
    // a run here replaces it. Nothing changes while a run of its own goes on.
    void TakePartnerSynchronisation();
    void CancelSynchronize(ULONG wait);
    void WaitSynchronize();
    void GetDifference(LARGE_INTEGER* start, LARGE_INTEGER* length);
    bool IsRunning() const { return m_synchronising.load() || m_verifying.load(); }
    // Held by a start that is still preparing (logging on) or by a run that
    // is ending.
    bool HeldWithoutRun() const { return m_claimed.load() && !IsRunning(); }
    bool IsSynchronising() const { return m_synchronising.load() != 0; }
    // How many copies to the partner ended whole since the engine was made.
    unsigned CopiesDone() const { return m_copiesDone.load(); }

    // The durable record each copy keeps of how far it got (null: none).
    void SetCopyRecord(CFullCopyRecord* record) { m_copyRecord = record; }
    // The next copy run starts at this offset of its range (what an earlier
    // run left on the partner), once.
    void SetResumePoint(ULONGLONG offset) { m_resumeAt = offset; }

    // Host writes hold their chunks shared; each chunk of a synchronisation
    // is held alone from its read to its write on the partner.
    void SetWriteGuard(CRangeGuard* guard) { m_writeGuard = guard; }
    // How many scheduled snapshots a run that ends in a partner snapshot
    // leaves on the partner (the oldest go); 0 keeps every one.
    void SetSnapshotsKept(ULONG kept) { m_snapshotsKept = kept; }
    // A host write that has landed locally. During a copy that ends in a
    // partner snapshot it also goes to the partner, so the snapshot holds
    // the target as it was when the copy ended rather than each chunk as it
    // was when copied. A failed forward fails the run (no snapshot).
    void ForwardHostWrite(ULONGLONG offset, ULONG length, const void* data);
    // A host write about to land locally; ForwardHostWrite ends it.
    void BeginHostWrite(ULONGLONG offset, ULONG length)
    {
        if (length != 0) m_underWay.Begin(0, offset, length);
    }

private:
    enum class Mode { File, Partner };
    int PreparePartner(CISCSIInitiator* initiator, ULONG localPortal, ULONG host, USHORT port,
                       const char* targetName, const char* user, const char* password);
    int PrepareFile(const char* path, int file, bool create);
    void Start(bool synchronise);
    void Worker(int index, bool synchronise);
    int CopyChunk(ULONGLONG offset, ULONG length, unsigned char* buffer);
    // Writes the range to the partner's LUN in bursts it takes.
    int ResendFromLocal(ULONGLONG offset, ULONG length);
    int WritePartner(ULONGLONG offset, ULONG length, const unsigned char* data);
    // Ends forwarding, after the forwards under way; a forward's failure.
    int StopForwarding();
    int CompareChunk(ULONGLONG offset, ULONG length, unsigned char* buffer, unsigned char* partnerBuffer);
    // Whether the partner's chunk equals the local one (in buffer): by its
    // digest while the partner serves the checksum command, else read.
    int ComparePartnerChunk(ULONGLONG offset, ULONG length, const unsigned char* buffer,
                            unsigned char* partnerBuffer, bool* equal);
    int ReadPartner(ULONGLONG offset, ULONG length, unsigned char* data);
    bool TakeChunk(ULONGLONG* offset, ULONG* length);
    // A copied chunk is on the partner: the record moves past what lies
    // whole behind it.
    void ChunkCopied(ULONGLONG offset);
    ULONGLONG CopiedUpToLocked() const;
    // The local target's serial number to the partner's LUN.
    int PushDeviceParams();
    void Finish(bool synchronise);
    void LogEnd(bool synchronise, int result);
    // A run that was claimed but did not start lets the engine go.
    int Release(int rc);
    void SetBorrowing(bool borrowing);
    void SetResult(int result);
    void DropPartner();
    void CloseOwnFile();

    CISCSITarget* m_target;
    CSCSIRef* m_unit;
    std::atomic<ULONG> m_snapshotsKept{0};
    ULONG m_lun;
    void (*m_callback)(void*);
    Mode m_mode = Mode::Partner;
    ULONG m_flags = 0;
    CISCSIInitiator* m_initiator = nullptr;
    bool m_ownInitiator = false;
    ULONG m_partnerBlock = 512;
    int m_file = -1;
    bool m_ownFile = false;
    char m_name[260] = {};
    LONGLONG m_localSize = 0;

    std::mutex m_lock;  // the next chunk, the result and the difference
    ULONGLONG m_next = 0;
    ULONGLONG m_rangeStart = 0;
    ULONGLONG m_rangeEnd = 0;
    ULONGLONG m_done = 0;
    // Chunks taken and not yet copied: the record stays before the first.
    std::set<ULONGLONG> m_inFlight;
    CFullCopyRecord* m_copyRecord = nullptr;
    ULONGLONG m_resumeAt = 0;
    int m_result = -2;
    ULONGLONG m_diffStart = 0;
    ULONGLONG m_diffEnd = 0;
    std::atomic<ULONG> m_progress{0};
    std::atomic<ULONG> m_synchronising{0};
    std::atomic<unsigned> m_copiesDone{0};
    std::atomic<ULONG> m_verifying{0};
    std::atomic<ULONG> m_cancel{0};
    std::atomic<int> m_running{0};
    // Taken by a run from its start request to its end, so that two
    // requests (a management call and a background start) never share the
    // engine's partner and range.
    std::atomic<bool> m_claimed{false};
    // A verification compares by reading once the partner refused the
    // checksum command (a session without partner rights).
    std::atomic<bool> m_compareByReading{false};
    ULONG m_lastWasSync = 0;
    std::atomic<DWORD> m_startTick{0};  // when the last run started (0: none yet)
    std::thread m_workers[SYNC_WORKERS];
    // Held while the workers are made or joined: a cancel may join them
    // from another thread while a run is launched.
    std::mutex m_workersLock;
    std::mutex m_borrowLock;                // guards m_borrowing; nothing is taken under it
    std::condition_variable m_borrowEnded;  // m_borrowing went false
    bool m_borrowing = false;
    CRangeGuard* m_writeGuard = nullptr;
    // Forwarding of host writes during a snapshot run. A forward counts
    // itself in before it looks at the flag, so the end of the run, which
    // clears the flag and then waits for the count to drain, is never held
    // off by a steady stream of writes.
    std::atomic<bool> m_forwarding{false};
    std::atomic<int> m_forwardsInFlight{0};
    std::atomic<int> m_forwardResult{0};
    CRangeGuard m_forwardGuard;  // when the application keeps no guard of its own
    CWritesUnderWay m_underWay;
};
