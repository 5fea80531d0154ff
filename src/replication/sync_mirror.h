// The synchronous mirror device of a replication application: every host
// write is sent to the partner (a target on another server, reached through
// a partner initiator, or a local file) before the local write proceeds, and
// the host is answered once both have ended, so an acknowledged write is on
// both sides while the partner answers.
//
// The mirror outlives its partner. Every write is first recorded in a
// dirty-range map beside the application; a write the partner does not
// take (refused, timed out, partner gone) stays recorded, the mirror is
// degraded and host writes go on locally. Once the partner answers again
// the recorded chunks are copied from the local image, ordered against new
// host writes by the chunk guard, and the mirror is synchronous again: no
// full copy, and nothing lost to a kill of either side.
#pragma once

#include "common/writes_under_way.h"
#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "partner/dirty_range_map.h"
#include "replication/mirror_partner.h"
#include "replication/range_guard.h"
#include "platform/wintypes.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class CISCSIInitiator;

class CSyncMirror {
public:
    CSyncMirror(const char* targetName, ISnapshotExImpl* target);
    ~CSyncMirror();
    CSyncMirror(const CSyncMirror&) = delete;
    CSyncMirror& operator=(const CSyncMirror&) = delete;

    // The dirty-range map's file, opened before Initialize; fresh for a new
    // application. 0 or -errno.
    int OpenRangeMap(const std::string& path, bool fresh);
    // Opens the partner named by the parameters. With load 0 (a new
    // application) the partner must answer now; with load 1 (the target
    // enabling) an absent partner is logged on later by the initiator's own
    // reconnects, and the mirror runs degraded until then. Called again by a
    // repair or a move: the new partner is logged on while host writes go on
    // to the old one, then takes its place; the old one's writes still out
    // end (or are cut once it is silent for the DEGRADED wait) and are recorded.
    int Initialize(const _ISCSI_APPLICATION_PARAMS* params, ULONG load);
    // Before the local write: 0 when the range is on the partner or
    // recorded for it; else the failure (the host write is then refused).
    // Run as a command that can hold its answer (CCommandAnswer), an iSCSI
    // partner's write is only sent here: the command's answer waits for it,
    // and no thread waits for the partner.
    int MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    // After the local write: the range is no longer under way. With resend
    // (a full copy runs) the landed data go to the partner once more.
    void WriteDone(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, bool resend);
    ULONG GetStatus(ULONG wait);
    // Bytes recorded for the partner and not yet copied.
    ULONGLONG PendingBytes() const { return m_map.DirtyBytes(); }
    // Those of them inside a range of the LUN.
    ULONGLONG PendingBytesIn(ULONG lun, ULONGLONG offset, ULONGLONG length) const
    {
        return m_map.DirtyBytesIn(lun, offset, length);
    }

    CISCSIInitiator* GetInitiator() const { return Partner().Initiator(); }
    // The partner file's descriptor as a handle; -1 for an iSCSI partner.
    HANDLE GetFileHandle() const;
    ULONG IsIscsi() const { return Partner().IsIscsi(); }
    const MIRROR_DRIVE& GetParams() const { return Partner().Params(); }
    // Host writes hold their chunks while they reach the partner; a full
    // synchronisation or a catch-up copy holds each chunk it copies alone.
    CRangeGuard& SyncGuard() { return m_syncGuard; }
    // Removes the map's file when the device goes (its application was deleted).
    void RemoveFilesOnClose() { m_removeFiles = true; }

private:
    // A host write whose partner write is under way without a waiting
    // thread: it ends when both the partner's answer and the host command's
    // run have come, whichever is last.
    struct WriteOp;
    // The write records of the command this thread runs whose run has not
    // ended: WriteDone finds its own among them.
    static thread_local std::vector<WriteOp*> t_runOps;
    static void PartnerWriteEnded(void* op, int result);
    static void CommandRunEnded(void* op);
    void EndOp(WriteOp* op);
    // m_lock held shared for a write.
    std::shared_lock<std::shared_mutex> HoldPartner();
    // Sends the range without waiting for the command the thread runs; false
    // when it cannot (no such command, or a file partner): then it is sent
    // and waited for here.
    bool SendHeld(ULONG lun, ULONGLONG at, ULONG length, const void* buffer, bool endsWrite);
    void Degrade(int error);
    // The same on a host write's thread: only the flag; the log line, the
    // record's flag (a sync to disk) and the alert are the catch-up thread's.
    void DegradeFromWrite(int error);
    void TellDegraded(int error);
    // Writes the range to the partner; a failure records it and degrades.
    void SendToPartner(ULONG lun, ULONGLONG at, ULONG length, const void* buffer);
    void Stop();
    // The partner writes go to now. One replaced stays allocated (closed)
    // until the mirror goes: a reader without the lock never meets it freed.
    CMirrorPartner& Partner() const { return *m_partner.load(std::memory_order_acquire); }
    void CatchUpLoop();
    void CutLoop();
    void CatchUp();
    const char* PartnerName() const;
    ULONG PartnerHost() const;  // the partner server's IPv4 address, 0 for a file

    char m_targetName[RECORD_PATH_LENGTH] = {};
    ISnapshotExImpl* m_target;
    std::atomic<CMirrorPartner*> m_partner;
    std::vector<std::unique_ptr<CMirrorPartner>> m_partners;  // the current one and those replaced
    // Writes hold it shared; the swap of the partner holds it alone (for no
    // round trip), so no write starts on a partner being dropped.
    std::shared_mutex m_lock;
    // One replacement (Initialize) at a time.
    std::mutex m_replaceLock;
    CRangeGuard m_syncGuard;
    CDirtyRangeMap m_map;
    // The writes under way, in stripes of 1 MiB regions so that sessions
    // writing apart do not wait on one list.
    CStripedWritesUnderWay m_underWay;
    std::atomic<bool> m_degraded{false};
    // Degraded, or chunks recorded by an earlier run, since the mirror was
    // last told synchronous again.
    std::atomic<bool> m_fellBehind{false};
    std::atomic<bool> m_mapFailed{false};
    std::atomic<bool> m_stop{false};
    // The partner being dropped: the writes its close cuts are only recorded.
    std::atomic<CMirrorPartner*> m_dropping{nullptr};
    std::atomic<bool> m_removeFiles{false};
    // The first failure of a partner write that ended on the partner's
    // receive thread: the catch-up thread degrades the mirror for it.
    std::atomic<int> m_heldFailure{0};
    // A degradation DegradeFromWrite left for the catch-up thread to tell.
    std::atomic<int> m_untoldDegrade{0};
    // Write records alive; the device goes only once none is left. While it
    // goes (draining), the last record's end wakes it under m_opsLock.
    std::atomic<int> m_liveOps{0};
    std::atomic<bool> m_draining{false};
    std::mutex m_opsLock;                // the draining wait's; nothing is taken under it
    std::condition_variable m_opsEnded;  // the last write record ended
    std::mutex m_wakeLock;               // the background threads' waits; nothing is taken under it
    std::condition_variable m_wake;      // there is catching up to do, or the threads are to stop
    std::thread m_catchUp;
    std::thread m_cutter;
};
