// The failover device of an active/standby pair: replicates host writes of
// the local target to the same-sized target of a partner server through up
// to four partner initiators, decides whether the local target may serve
// host commands, serves reads from the partner while the partner owns the
// service, keeps both sides' reservation state in step, and records what
// could not reach the partner in a dirty-range queue that a state thread
// copies over once the partner answers again.
//
// Either node survives the other's loss: a partner that cannot take a host
// write makes the write dirty data, and the serving node goes FAILOVERING
// and keeps serving. Only when nothing but reservation data waits for the
// partner (no dirty data, no pair ready) do the two target names decide
// which side stands by (lower FNV-1a hash serves).
//
// A host write is recorded on disk (the unsettled-write record, one bit per
// 64 KiB chunk) before it is written locally, and let go once the partner
// has it or the dirty queue holds it. Chunks still recorded after a crash
// (or whose write failed) are settled by the state thread before the node
// says WORKING: copied from the partner while this node holds no dirty data
// (the partner may have served since), else queued for the partner.
//
// A node whose queue holds writes tells its partner so in its state reply.
// When both did (both took host writes while apart) neither copies its
// queue over the other: both go SPLIT, keep their data and serve their own
// hosts, and stay so (a file beside the queue) until the administrator
// chooses the side whose data stays. Both nodes must agree on that one
// choice before anything is dropped: a choice made on one node is followed
// by the other once it stood a few seconds unopposed, contradicting choices
// (both keep their own, both give theirs up) keep the pair split, and the
// side that gives its data up drops it only after the kept side saw it
// yield. The kept side then waits for the other to stand by, copies its
// whole image to it and the pair works again.
#pragma once

#include "common/repeated_log.h"
#include "common/writes_under_way.h"
#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "common/partner_records.h"
#include "common/pr_change.h"
#include "platform/wintypes.h"
#include "partner/dirty_range_map.h"
#include "takeover/pair_state.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class CISCSIInitiator;
class CFailoverHelper;
struct iscsi_session;
namespace takeover_io {
struct WriteSet;
}

// Application states.
enum : uint32_t {
    FAILOVER_STATE_FAIL = 1,
    FAILOVER_STATE_PENDING = 2,
    FAILOVER_STATE_WORKING = 3,
    FAILOVER_STATE_FAILOVERING = 4,
    // Both nodes took host writes while apart; the administrator chooses
    // the side whose data stays (5 is an asynchronous replication's DEGRADED).
    FAILOVER_STATE_SPLIT = APPLICATION_STATUS_SPLIT,
};

inline constexpr uint32_t FAILOVER_PORTAL_PAIRS = 4;
// Partner sessions of one portal pair. The first carries the pair's state,
// reservation and read commands; host writes go over the others as well
// once it has several out, as the partner runs each session's commands one
// at a time, in turn.
inline constexpr uint32_t FAILOVER_SESSIONS_PER_PAIR = 4;
inline constexpr uint32_t FAILOVER_PR_DATA_BYTES = 2040;

// One outstanding partner write of WriteData.
struct _FAILOVER_ASYNC_WRITE {
    HANDLE event;  // manual-reset: set when the partner write ended
    uint32_t requested;
    ULONG transferred;
    ULONG status;
    uint32_t lun;
    int64_t offset;
    uint32_t blocks;
    uint32_t pair;
    CISCSIInitiator* initiator;     // the session that carries it
    std::atomic<uint32_t>* load;    // that session's writes out
};

// How a host write's answer waits for its partner writes without a thread
// waiting with it: ended(context, result) is called once, on whichever
// thread ends the write, with 0 or the failure the host is to be told.
struct FAILOVER_WRITE_END {
    void (*ended)(void* context, int result);
    void* context;
};
// MirrorWrite's answer when end->ended will be called.
inline constexpr int FAILOVER_WRITE_PENDING = 997;

class __attribute__((visibility("default"))) CTakeover : public ISnapshotExImpl {
public:
    // Constructed FAIL; nothing connects until Initialize.
    CTakeover(const char* localTargetName, ISnapshotExImpl* localDevice);
    // Stops the state thread, logs the initiators off, closes the queue.
    ~CTakeover() override;
    CTakeover(const CTakeover&) = delete;
    // The source identity each partner logon claims the partner target with.
    void SetClaimSource(uint64_t source);
    CTakeover& operator=(const CTakeover&) = delete;

    // Reads of the local device, for the queue's recovery.
    int VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) override;
    // Background replication of a range to the partner (recovery).
    int VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    // None of the device's own: the local target has them.
    ISnapshotImpl* GetSnapshotImplByLun(ULONG lun) override;
    IDeviceImpl* GetDeviceImplByLun(ULONG lun) override;
    ULONG GetLunCount() override;
    int IsRdmaEnabled() override;

    // Opens the partner sessions and the dirty queue, starts the state
    // thread; repair 1 only reconnects.
    int Initialize(uint32_t appId, const FAIL_OVER* params, uint32_t clusterSize, uint32_t load, uint32_t repair);
    // The pair's partner changed: the sessions to the old one end before
    // this logs on to the new one, and the node recovers against it.
    int MovePartner(const FAIL_OVER* params);
    // Before-write hook of a host write the local target takes: records it
    // on disk; false when the record could not be written (refuse the write).
    bool BeginHostWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length);
    // After-write hook: replicates a host write already written locally.
    // With end, a write the partner can take now is sent and the call
    // returns FAILOVER_WRITE_PENDING: end->ended tells its result, once the
    // partner answered (or the write was kept here or failed), and the
    // buffer stays the caller's until then. Any other answer is the result
    // now, and end is not called.
    int MirrorWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done,
                    uint32_t flags, const FAILOVER_WRITE_END* end = nullptr);
    // Whether MirrorWrite with an end may send a write held now (the pair
    // works): a caller sets up the end only then.
    bool SendsHeld() const
    {
        return m_state.load() == FAILOVER_STATE_WORKING && static_cast<int32_t>(m_params.Flags) >= 0;
    }
    // Before-read hook: 0 read locally, 2 served from the partner, 1 failed.
    uint32_t BeforeRead(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done);
    // Reads a range from the partner.
    int MirrorRead(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done);
    // The state (1 FAIL, 2 PENDING, 3 WORKING, 4 FAILOVERING, 6 SPLIT); *dirty 1 with
    // queued data. The chosen side of a split says FAILOVERING until its copy ends.
    uint32_t GetStatus(uint32_t wait, uint32_t* dirty);
    // May the local target execute a host command now.
    BOOL CanServeHostCommand();
    // Pushes the local reservation state (length bytes, with its order
    // mark) to the partner, or queues it.
    int PRSynchronize(const _SCSI_SYNC_PR_KEY* block, uint32_t length);
    // Queues the local reservation state for the state thread.
    int QueuePRSynchronize(const _SCSI_SYNC_PR_KEY* block, uint32_t length);
    // Renews the kept state with a newer one while a push of it is due.
    void RenewKeptPr(const _SCSI_SYNC_PR_KEY* block, uint32_t length);
    // A reservation change for the pair (common/pr_change.h). The node
    // whose name ranks first orders every change: it applies the change
    // (unit->OrderPrChange), sends it to the partner, and keeps it until the
    // partner took it (the state thread sends it again, in order, as it
    // copies host writes the partner lacks). A partner's request is ordered
    // here whatever the rank. The other node sends its host's change to the
    // ordering one as a request: the answer is that node's, and the change
    // reaches this node as the ordering node's own. False when the partner
    // is out of reach: the unit applies the change alone, and its whole
    // state goes to the partner once it answers (PRSynchronize).
    bool TakePrChange(IPrChangeUnit* unit, _SCSI_PR_CHANGE* change, bool fromPartner, PrAnswer* answer);
    // A copy of the partner's last reservation state (0xF4), empty when none
    // came: the state thread writes it under the state lock at any time.
    std::vector<UCHAR> GetPrState();
    // 1 when a partner session runs over RDMA (never on this build).
    BOOL IsActualRdmaConnected();

    // Queries, for the service and its tests.
    int SessionCommand(iscsi_session* session);
    BOOL HasLocalDataDirty();
    int GetForegroundWriteInFlight();
    uint32_t GetLastForegroundWriteAgeMs(uint32_t now);
    uint64_t GetDirtyQueueIndexBytes();
    // Host data queued for the partner (each queue entry stands for one
    // cluster): the amount a node serving alone shows as pending.
    uint64_t GetQueuedBytes();
    BOOL IsPortalConfigured(int index);
    int GetFirstConfiguredPortal();
    BOOL HasReadySyncPortal();
    int AcquireReadyPortalLock(uint32_t wait);
    void ReleasePortalLock(int index);
    // The queue file's path ("" before Initialize).
    const char* GetDirtyQueueFileName();
    // The device's files (queue, side file, record of writes under way) go
    // when it is destroyed: the application was deleted.
    void RemoveFilesOnClose() { m_removeFiles = true; }
    // Bytes of host writes that may have reached one side only and are not
    // settled yet.
    uint64_t GetUnsettledBytes();

    // A node claimed this node's target as the source of its copy (source,
    // its identity): the pair's partner, until the pair moves elsewhere.
    // The node that left this one claims its target again (its pair moved
    // back here while this application still names it): the pair is made
    // again, and the node recovers against it as after a restart.
    void PartnerClaimed(uint64_t source);
    // The node with identity source let this node's target go. When that is
    // this pair's partner (its pair moved to another partner or was
    // deleted), this node is no longer paired: it reads FAIL and takes no
    // host writes until the application gets a partner again (MovePartner)
    // or goes; kept over restarts. Takes no lock.
    void PartnerLeft(uint64_t source);
    bool LeftPair() const { return m_left.load(); }

    // PARTNER_SYNC_* bits about this node for the partner's state question.
    uint32_t PairFlags();
    // The partner's last state reply said a verification there found the
    // images differ and no synchronisation mended it yet.
    bool PartnerFoundDifferences() const { return m_partnerDiffers.load(); }
    // The tick at which the partner's replies began to say so.
    uint32_t PartnerDiffersSince() const { return m_partnerDiffersSince.load(); }
    // The partner's last state reply said its application neither serves
    // nor stands by (it failed, was left, or has not recovered yet).
    bool PartnerOutOfPair() const { return m_partnerOutOfPair.load(); }
    // What would keep this node from working as a pair now (a PairGap; 0 none).
    uint32_t PairGapNow() const;
    // The state to report for found (GetStatus, or what a caller made of it),
    // decided from both sides' facts as the node's own changes are.
    uint32_t DecideReported(uint32_t found) const;
    // The partner's answer to that question now (its bSyncPending, and
    // whether it serves hosts); false when no pair session is ready or the
    // partner does not answer.
    bool AskPartnerState(uint32_t* flags, bool* serving);
    // The administrator's choice on a split pair: keepLocal keeps this
    // node's data (the partner stands by and takes a full copy of it), else
    // the partner's (this node drops its own and stands by) once the other
    // node agrees. 0; RC_FAILOVER_BOTH_KEEP_OWN or RC_FAILOVER_BOTH_GIVE_UP
    // when the other node's choice contradicts it (it is kept all the same,
    // and the pair stays split); RC_FAILOVER_CHOICE_AGREED, or
    // RC_FAILOVER_NOT_SPLIT, or the error of the file that keeps the choice.
    int ChooseSplitSide(bool keepLocal);
    // The choices on a split pair: this node's in the low byte, the other
    // node's (as its last state reply said) in the next, each a SplitChoice.
    enum SplitChoice : uint32_t { kChoiceNone = 0, kChoiceOwn = 1, kChoiceOther = 2 };
    uint32_t SplitChoices() const;
    // True from a split's finding until its chosen side's copy ended.
    bool IsSplit() const { return m_splitMode.load() != kSplitNone; }
    // How the chosen side copies its image to the partner: start answers 0
    // once a full copy runs; state 1 while it runs, 0 once it ended well,
    // else its error. Empty functions (before the owner goes) stop their use.
    void SetFullCopy(std::function<int()> start, std::function<int()> state);
    // Called (state lock held) when this node, which stood by while the
    // partner's synchronisation copied to it, works again. Empty: none.
    void SetPartnerCopyTaken(std::function<void()> taken);
    // Called by the state thread with true when no host command of this
    // node waits on a thread for the partner: it serves alone (failing over
    // with no session, or split), or it works with a clean queue (its writes
    // go out held, its reads are local); false otherwise (a standby node's
    // reads, a recovery's writes). Empty: none.
    void SetAloneNotifier(std::function<void(bool alone)> notify);
    // Called (state lock held) when this working node starts serving alone
    // because its partner took or answered nothing, and at each state step
    // while it serves alone or split: end the partner's own sessions into
    // this node that logged in over olderThanMs ago (before the partner was
    // lost) and brought nothing for quietMs. Writes the partner sent on them
    // before it gave them up may still be held in the network, and must
    // never land here once it returns. Empty: none.
    void SetPartnerSessionsEnder(std::function<void(uint32_t quietMs, uint32_t olderThanMs)> end);

private:
    // Found: no choice here yet. Chosen: this node's data stays. Yielding:
    // the partner's stays, once it agreed. Agreed: chosen, and the partner
    // was seen yielding. Copying: the chosen side's full copy runs.
    enum : uint32_t {
        kSplitNone = 0,
        kSplitFound = 1,
        kSplitChosen = 2,
        kSplitCopying = 3,
        kSplitYielding = 4,
        kSplitAgreed = 5
    };
    // The modes in which the node holds its own data apart and serves its hosts.
    static bool HoldsSplitData(uint32_t mode) { return mode != kSplitNone && mode != kSplitCopying; }

    static DWORD StateThreadProc(LPVOID self);
    // Split handling (state lock held unless said otherwise).
    int StepSplit();
    void StepSplitFound(uint32_t choice, bool changed, bool partnerKeepsOwn, bool partnerYields, uint32_t now);
    bool PartnerHoldsWritesApart(const _SCSI_SYNC_PR_KEY& head) const;
    void EnterSplit(const char* snapshot);
    // Records a choice (mode kSplitChosen or kSplitYielding) in the file.
    int TakeSplitChoice(uint32_t mode, const char* who);
    // RC_FAILOVER_BOTH_* when the partner's pair bits contradict this node's mode, else 0.
    static int ChoiceConflict(uint32_t mode, uint32_t partnerBits);
    // Logs on every configured portal not logged on to the partner of
    // m_params; the last logon's result.
    int LogOnPortals(uint32_t connectNow);
    void ReadPairFiles(const std::string& base);
    void LogOffOldPartner();
    void YieldToPartner(const char* why);
    void StartChosenCopy();
    void DropLocalRecords();
    int WriteSplitFile(uint32_t mode);
    // kSplitNone without the file; *opposed the choice bits kept with it.
    static uint32_t ReadSplitFile(const std::string& path, uint32_t* opposed);
    // The chosen side's copy, run by the state thread without the state lock.
    void AdvanceChosenCopy();
    int StateProcessing(uint32_t connectNow);
    int StepFail(uint32_t connectNow);
    const char* RecoverFromReply(const _SCSI_SYNC_PR_KEY& head, bool dirty);
    int StepPending();
    int StepWorking();
    int StepFailovering();
    // Takes the state DecidePairState makes of found and the partner's facts
    // (the one way m_state changes); answers the state taken.
    uint32_t SetState(uint32_t found);
    // This node's finding with what it knows of its partner now.
    PairFacts Facts(uint32_t found) const;
    // SetState(WORKING): true when taken; else the node stands by and its
    // log says what is missing (once per repeat).
    bool EnterWorking();
    // A partner state reply that lets this WORKING node serve; asked: when
    // its question went out (0: not known).
    void NotePartnerSeen(uint32_t asked = 0);
    // The partner's reply, which made this node stand by, says its
    // synchronisation copies to this node.
    void NotePartnerCopy(ULONG syncPending);
    // A reply that let this node serve came within kHostCheckMs past the
    // time its question took, or (since not 0) at or after the tick since.
    bool PartnerSeenRecently(uint32_t since = 0);
    bool IsReady(int index);
    // A logged-on session of a ready pair for the next write piece (and its
    // count of writes out); null when the pair is not ready.
    CISCSIInitiator* WriteSession(uint32_t pair, std::atomic<uint32_t>** load);
    // Asks the further write sessions of every ready pair that are not
    // logged on to log on again (state thread).
    void KeepWriteSessions();
    int LastPairError();
    // 0xF4 through the ready pairs in order into reply (no lock taken).
    int AskPartnerPr(UCHAR* reply, ULONG* length, const char* failureFormat);
    // 0xF4 through the ready pairs in order into the partner data, entered
    // and left with the state lock held but asking without it, as host
    // writes of a node serving alone or standing by take it; a reply is
    // taken in only when the state did not change and the pair did not move
    // meanwhile, else the step tries again at its next turn.
    int PullPartnerStateUnlocked(const char* failureFormat);
    bool PartnerReplyValid(const UCHAR* data, uint32_t length) const;
    // Under m_stateLock: keeps a valid state reply as the partner's latest
    // and takes its flags; its head.
    _SCSI_SYNC_PR_KEY KeepPartnerReply(const UCHAR* reply, uint32_t length);
    bool YieldsWhenPartnerLost();
    void EnterPendingYield(const char* snapshot);
    void LogStateSnapshot(const char* text, bool force);
    // Keeps a copy of the local reservation state as the newest one, which
    // the partner lacks until a push of it ends well (state lock held).
    void KeepNewestPr(const _SCSI_SYNC_PR_KEY* block, uint32_t length);
    // KeepNewestPr (null: the kept one), and the state thread pushes it later.
    void QueueBlockLocked(const _SCSI_SYNC_PR_KEY* block, uint32_t length);
    // Reservation changes: whether this node orders them; one change's round
    // trip over a ready pair (0, the partner's SCSI status with its sense,
    // or a failure); the changes the partner has not taken, sent in order
    // until one fails (m_prOrderLock held); the state thread's turn at them.
    // The reservation sender thread: sends the changes the partner lacks
    // again, apart from the state thread, which a silent partner must not hold.
    bool OrdersPrChanges();
    // Whether a host's change goes to the partner before the host's answer.
    bool SendsPrNow();
    int SendPrChange(const _SCSI_PR_CHANGE& change, UCHAR sense[3]);
    bool SendUnsentPrLocked();
    void PrSenderLoop();
    // One change ordered and sent at a time, so that the partner gets them
    // in their order; guards m_prUnsent and m_prStop. Taken with no other
    // lock of the device held, before the portal locks (and the state
    // lock, briefly).
    std::mutex m_prOrderLock;
    std::condition_variable m_prWake;  // a change waits to be sent again, or the sender is to stop
    std::deque<_SCSI_PR_CHANGE> m_prUnsent;
    bool m_prStop = false;
    std::thread m_prSender;
    // Changes the partner may lack at most; beyond, new ones are refused.
    static constexpr size_t kPrUnsentMax = 4096;
    // This node's identity as the partner's claims name it (SetClaimSource):
    // it ranks the nodes when both targets have one name.
    std::atomic<uint64_t> m_claimSource{0};
    // Pushes the newest kept state to the partner: entered and left with the
    // state lock held once, the round trip without it.
    int PushNewestPr();
    // A write to the partner, waited for (background: a recovery's), in its
    // steps: kept here, or sent piece by piece and awaited, then ended.
    int WriteData(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done,
                  uint32_t background);
    struct PartnerWrite;
    bool KeepsWriteHere(uint32_t lun, LARGE_INTEGER offset, uint32_t length, uint32_t* done, bool background,
                        int* rc);
    int SendAndAwait(takeover_io::WriteSet* set, PartnerWrite& write);
    int SendPiece(takeover_io::WriteSet* set, PartnerWrite& write, bool* sent);
    int AwaitPiece(takeover_io::WriteSet* set, PartnerWrite& write);
    int AwaitStillOut(takeover_io::WriteSet* set, PartnerWrite& write, int result, bool* leaked);
    int EndPartnerWrite(const PartnerWrite& write, int result, uint32_t* done);
    int QueueForegroundLocally(uint32_t lun, LARGE_INTEGER offset, uint32_t length, uint32_t* done);
    void EnterFailWithAlert(int error);
    int ResendFromLocal(uint32_t lun, LARGE_INTEGER offset, uint32_t length);
    // Settles the chunks of the unsettled-write record (state thread).
    void SettleUnsettledWrites();
    int PullChunkFromPartner(ULONG lun, ULONGLONG offset);
    void NoteForegroundStart();
    void NoteForegroundEnd();
    // The end of a host write whose partner write ended with rc: with
    // overlapped (a write of the same blocks may have been out beside it)
    // the range goes again from the local image; a failure stays recorded.
    // ended: the range's under-way record is gone already.
    int EndHostWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length, int rc, bool overlapped,
                     bool ended = false);
    // What a foreground write whose partner write failed becomes: refused
    // on a standby node, else kept in the queue (the node synchronises).
    int ForegroundPartnerFailed(uint32_t lun, LARGE_INTEGER offset, uint32_t length, int result, uint32_t written,
                                uint32_t* done);

    // Foreground writes sent without a thread waiting (MirrorWrite with an
    // end). Their pieces end on the initiators' receive threads; a write
    // that failed or met an overlapping one is finished by the held-write
    // thread, which also cuts the sessions of writes the partner left
    // unanswered (CutLateHeldWrites).
    struct HeldWrite;
    struct HeldPiece;
    bool SendHeld(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done,
                  const FAILOVER_WRITE_END* end);
    HeldWrite* MakeHeldWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length, const FAILOVER_WRITE_END& end);
    bool ChooseHeldSessions(HeldWrite* write);
    void ListHeld(HeldWrite* write);
    void UnlistHeld(HeldWrite* write);
    void SendHeldPieces(HeldWrite* write, const UCHAR* data);
    static void HeldPieceEnded(void* context, int result, ULONG transferred);
    void EndHeldPiece(HeldWrite* write);
    void FinishHeld(HeldWrite* write, bool slow);
    void HeldLoop();
    void CutLateHeldWrites();
    std::mutex m_heldLock;  // the writes to finish and the held-write thread's stop; nothing under it
    std::condition_variable m_heldWake;  // a write was handed to the held-write thread, or it is to stop
    // Every held write, for the time-out, in parts with a lock each.
    struct alignas(64) HeldList {
        std::mutex lock;  // guards the list; nothing is taken under it
        HeldWrite* first = nullptr;
    };
    static constexpr uint32_t kHeldLists = 16;
    HeldList m_held[kHeldLists];
    std::vector<HeldWrite*> m_heldToFinish;
    bool m_heldStop = false;
    // Counters every host write changes, each on a cache line of its own:
    // host and receive threads change them at once, and a line they share
    // with fields every write reads would pass between them on each change.
    alignas(64) std::atomic<int> m_heldLive{0};
    // The partner's clock, which every initiator of this pair notes its
    // reads on. A partner that brought nothing for PARTNER_SILENT_MS while
    // something waited on it is silent, for every waiter until it brings
    // bytes again; whatever cuts writes, ends sessions or changes the state
    // on the partner's account judges by this clock alone.
    alignas(64) PartnerClock m_partnerClock;
    std::thread m_heldThread;
    // Held writes a host connection's receive thread sends while it still
    // holds commands it read leave together (HeldSends) before it waits;
    // the gate keeps a batch from sending on sessions that are gone.
    class HeldSends;
    struct SendGate {
        // Held shared by a batch's sends (the initiators' locks come under
        // it), alone by the close that shuts the gate.
        std::shared_mutex lock;
        bool open = true;
    };
    std::shared_ptr<SendGate> m_sendGate;
    // The batch that holds the write piece this thread sends now on the
    // session; null when it goes at once.
    HeldSends* BatchSend(CISCSIInitiator* session, uint32_t pair, std::atomic<uint32_t>* load);
    // WriteSession, or the session of this thread's batch while its run
    // on that session is short.
    CISCSIInitiator* BatchedWriteSession(uint32_t pair, std::atomic<uint32_t>** load);

    char m_targetName[256] = {};
    FAIL_OVER m_params{};
    // The parameters a move or a repair gives (state lock held): only the
    // partner's part changes once the device runs, and the configured
    // portals, which host writes look at without the lock, are kept apart.
    void TakeParams(const FAIL_OVER& params);
    // The partner target a pair's parameters name, with its first address.
    static std::string PartnerKey(const FAIL_OVER& params);
    std::atomic<uint32_t> m_portalsConfigured{0};  // bit i: portal pair i has a host and a port
    // Guards the pair's state and decisions, the partner's last reply, the
    // kept reservation block and the move's counters; let go for every round
    // trip to the partner. Taken after m_moveLock, before m_portalLocks[i],
    // m_copyLock, m_enderLock and the initiators' locks.
    CRITICAL_SECTION m_stateLock;
    // One round trip at a time on pair i's state session (m_initiators[i]);
    // taken after the state lock when both are held, before the initiator's lock.
    CRITICAL_SECTION m_portalLocks[FAILOVER_PORTAL_PAIRS];
    HANDLE m_stateThread = nullptr;
    ISnapshotExImpl* m_localDevice;
    std::atomic<uint32_t> m_stop{0};
    HANDLE m_wakeEvent;  // auto-reset: the state thread takes its next step now
    std::atomic<uint32_t> m_state{FAILOVER_STATE_FAIL};
    UCHAR* m_queuedPr = nullptr;
    uint32_t m_queuedPrLength = 0;
    uint32_t m_prPending = 0;
    uint32_t m_prSeq = 0;  // counts the states kept in m_queuedPr (state lock)
    UCHAR m_partnerPr[FAILOVER_PR_DATA_BYTES] = {};
    uint32_t m_partnerPrLength = 0;
    CISCSIInitiator* m_initiators[FAILOVER_PORTAL_PAIRS] = {};
    // The further write sessions of each pair (logged on and off with it;
    // each reconnects by itself).
    CISCSIInitiator* m_writeInitiators[FAILOVER_PORTAL_PAIRS][FAILOVER_SESSIONS_PER_PAIR - 1] = {};
    // Writes out on each session of each pair (index 0: the first).
    struct alignas(64) SessionLoad {
        std::atomic<uint32_t> out{0};
    };
    SessionLoad m_sessionLoad[FAILOVER_PORTAL_PAIRS][FAILOVER_SESSIONS_PER_PAIR];
    uint32_t m_lastKeepTick = 0;  // KeepWriteSessions' last look (state thread)
    // Moves to another partner so far (state lock): a reply asked without
    // the lock is not taken in when the pair moved meanwhile.
    uint32_t m_moves = 0;
    // A move logs on to its new partner now, without the state lock (state lock).
    bool m_moving = false;
    // One move at a time; the outermost of the device's locks, taken by
    // moves alone (held over a move's logons, which wait on no other lock).
    std::mutex m_moveLock;
    CFailoverHelper* m_queue;
    bool m_queueOpen = false;
    alignas(64) std::atomic<int> m_foregroundWrites{0};
    CStripedWritesUnderWay m_underWay;
    CDirtyRangeMap m_unsettled;
    uint32_t m_lastUnsettledFlushTick = 0;
    std::atomic<bool> m_unsettledFailed{false};
    bool m_removeFiles = false;
    // Partner failures that repeat every step are logged with a count.
    CRepeatedLog m_repeats;
    std::atomic<uint32_t> m_lastForegroundTick{0};
    uint32_t m_lastHealthTick = 0;
    // Tick of the last partner state reply, in the current WORKING period,
    // that showed the partner not owning a synchronising service; 0 = none.
    std::atomic<uint32_t> m_partnerSeenTick{0};
    // How long the question behind that reply took (at most PARTNER_SILENT_MS).
    std::atomic<uint32_t> m_partnerAnswerMs{0};
    std::atomic<uint32_t> m_firstReadPending{1};
    uint32_t m_lastSnapshotTick = 0;
    bool m_snapshotEver = false;
    // Split state (kSplit*) and the file that keeps it over restarts.
    std::atomic<uint32_t> m_splitMode{kSplitNone};
    std::string m_splitPath;
    // No longer paired (PartnerLeft), and the file that says so.
    std::atomic<bool> m_left{false};
    std::string m_leftPath;
    // The identity of the partner that left (kept in the file; 0: unknown).
    std::atomic<uint64_t> m_leftBy{0};
    // The identity the partner claimed this target with (0: none seen since
    // the start or the last move).
    std::atomic<uint64_t> m_partnerSource{0};
    // The partner's identity before the pair last moved: its claims and
    // releases no longer speak for this pair, until the pair moves back to
    // m_formerPartner (PartnerKey of that partner; guarded by m_moveLock).
    std::atomic<uint64_t> m_formerSource{0};
    std::string m_formerPartner;
    // A node no longer paired ended its sessions (state thread).
    std::atomic<bool> m_leftLoggedOut{false};
    // The partner's pair bits in its last state reply while split, and
    // since when a choice of its own stood there unopposed (0: none).
    std::atomic<uint32_t> m_partnerSplitBits{0};
    // What the partner's last reply taken in says of the pair.
    std::atomic<bool> m_partnerDiffers{false};
    std::atomic<uint32_t> m_partnerDiffersSince{0};
    std::atomic<bool> m_partnerOutOfPair{false};
    void NotePartnerFlags(const _SCSI_SYNC_PR_KEY& head)
    {
        const bool differs = (head.bSyncPending & PARTNER_SYNC_DIFFERS) != 0;
        if (differs && !m_partnerDiffers.exchange(true))
            m_partnerDiffersSince = GetTickCount() | 1;
        m_partnerDiffers = differs;
        m_partnerOutOfPair = (head.bSyncPending & PARTNER_SYNC_NOT_SERVING) != 0;
        m_partnerHasApplication = (head.bSyncPending & PARTNER_SYNC_PAIRED) != 0;
    }
    // The partner's last reply taken in came from a target with a failover
    // application (false before any reply).
    std::atomic<bool> m_partnerHasApplication{false};
    // What kept the node from its own finding at the last state change (a PairGap).
    std::atomic<uint32_t> m_gap{0};
    uint32_t m_partnerChoiceTick = 0;
    // The other node's choice (its PARTNER_SYNC_CHOSEN or _YIELDS) that the
    // administrator here contradicted and was refused: this node does not
    // follow it, and follows only a choice the other node makes anew.
    std::atomic<uint32_t> m_opposed{0};
    // Split lines that repeat each step; flushed when a split ends, so that
    // none of them is counted into the next split.
    CRepeatedLog m_splitLog;
    // Since the partner came back, its state reply was read and showed no
    // writes of its own taken apart: this node's queue may go to it.
    std::atomic<bool> m_partnerChecked{false};
    // Guards the copy's functions below, which run under it; taken after
    // the state lock when both are held.
    std::mutex m_copyLock;
    std::function<int()> m_copyStart;
    std::function<int()> m_copyState;
    std::atomic<bool> m_copyStarted{false};
    std::function<void()> m_partnerCopyTaken;  // under m_copyLock
    // In this standby period the partner's reply said its synchronisation
    // copies to this node (state lock).
    bool m_partnerCopySeen = false;
    // Since when recovery waits for a partner that holds data this node
    // lacks and does not serve yet (0: not waiting).
    uint32_t m_partnerDataWaitStart = 0;
    static constexpr uint32_t kPartnerDataWaitMs = 60000;
    // The state thread's last word to the notifier, under its lock.
    void NoteAlone();
    std::mutex m_aloneLock;  // guards the two fields below; the notifier runs under it, alone
    std::function<void(bool)> m_aloneNotify;
    bool m_aloneTold = false;
    // Guards the ender, which runs under it; taken after the state lock.
    std::mutex m_enderLock;
    std::function<void(uint32_t, uint32_t)> m_endPartnerSessions;  // under m_enderLock
    // When this node last lost its partner (steady clock ms; 0: it works,
    // or never did): it went from WORKING to serving alone, or, serving
    // alone, its sessions to the partner all ended. Sessions the partner
    // logged in to this node before then are suspect once quiet.
    std::atomic<int64_t> m_partnerLostMs{0};
    // Whether a session to the partner was ready at the last state step
    // (state thread, state lock).
    bool m_partnerReachable = false;
    void EndPartnerSessionsFromBeforeLoss();
};
