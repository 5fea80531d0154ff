// The broker of one replication application: attached to the target's
// logical units, whose hooks it answers around every host command, it owns
// the plug-in device of the application's kind and the synchronisation
// engines, and goes on with a full copy cut short.
#pragma once

#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "common/partner_records.h"
#include "common/pr_change.h"
#include "platform/linklist.h"
#include "scsi/scsi_srb.h"
#include "replication/full_copy_record.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class CSyncMirror;
class CAutoSnapshotPlugIn;
class CDeferredRepPlugIn;
class CTargetSynchronize;
class CISCSITarget;
class CISCSIInitiator;
class CSCSIRef;
class CRangeGuard;
class CTakeover;

class CApplication : public CLinkNode {
public:
    explicit CApplication(ISnapshotExImpl* target, _ISCSI_APPLICATION* record);
    ~CApplication() override;

    int CreateMirrorDevice(_ISCSI_APPLICATION* record, ULONG load);
    int CreateDeferredRepDevice(_ISCSI_APPLICATION* record, ULONG load);
    int CreateAutoSnapshotDevice(_ISCSI_APPLICATION* record, ULONG clusterSize, ULONG load);
    // The failover device of a pair; unit is the target's unit of LUN 0,
    // which takes the partner's reservation state (null: none to take it).
    int CreateFailoverDevice(_ISCSI_APPLICATION* record, ULONG load, CSCSIRef* unit = nullptr);

    // Hooks the units call (see scsi/unit_seams.h).
    BOOL BeforeWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL AfterWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    ULONG BeforeRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL BeforeSCSICommand(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb);
    ULONG GetStatus(ULONG wait, ULONG* dirty);
    // The state the administrator reads: GetStatus, and for a failover node
    // what its partner's last state reply says of the pair too.
    ULONG ReportedStatus();
    // What a failover node tells its partner about the pair (the
    // PARTNER_SYNC_* bits above the lowest).
    ULONG PairFlags();
    // A unit's reservation state for the failover partner; 1.
    BOOL SyncPRKey(const _SCSI_SYNC_PR_KEY* block, ULONG length, ULONG queued);
    // A reservation change a failover pair orders (see CTakeover::TakePrChange);
    // false for any other application.
    bool TakePrChange(IPrChangeUnit* unit, _SCSI_PR_CHANGE* change, bool fromPartner, PrAnswer* answer);

    int RepareConnection(ULONG rebuild);
    // The stored parameters changed: a schedule takes them at its next run.
    void ParamsChanged();
    // The record names another partner: the device's sessions go to it at
    // once (none to the old one after this answers).
    int RepointPartner();
    // A partner the application just moved to holds none of the data: the
    // whole unit is copied to it, as to a new application's, and until that
    // ends the application is not synchronised.
    void CopyToNewPartner();
    // Held while the partner's parameters change: a start of a copy, which
    // may run outside the target's link lock, reads them.
    std::unique_lock<std::mutex> HoldStarts() { return std::unique_lock<std::mutex>(m_startLock); }
    // A move to another partner is under way (set and cleared with the
    // starts held): its logons run without the start lock, and a copy,
    // verification or repair asked meanwhile answers RC_PARTNER_MOVING at once.
    // Each move counts: a start that logged on meanwhile drops what it prepared.
    void SetMoving(bool moving)
    {
        if (moving) ++m_moves;
        m_moving = moving;
    }
    // What the mirror or the asynchronous replication still has to copy.
    ULONGLONG PendingBytes() const;
    // The devices remove their own files when they go (the application was
    // deleted), and the application's default folder with them.
    void RemoveFilesOnClose();
    ULONG GetType() const { return m_type; }
    CSyncMirror* GetMirrorDevice() const { return m_mirror; }
    CDeferredRepPlugIn* GetAsyncDevice() const { return m_async; }
    CISCSIInitiator* GetSyncInitiatorImpl() const;
    HANDLE GetFileMirrorHandle() const;
    ULONG GetCurrentTransportProtocol() const;
    CTakeover* GetFailoverDevice() const { return m_takeover; }
    void DeleteMirrorDevice();

    // A synchronisation engine for the target's LUN in slot lun (0..15).
    void CreateSyncHelper(CISCSITarget* target, ULONG lun);
    CTargetSynchronize* GetEngine(ULONG lun) const { return lun < kEngines ? m_engines[lun] : nullptr; }
    // Full (quick 0) or quick synchronisation and verification of the
    // partner through the device's own partner; -1 without a device. A
    // full copy also takes in what an earlier one left uncopied; a quick one
    // copies what is known to differ (copyKnown) or only the device's
    // parameters.
    // A new application's first synchronisation: a run under way (the
    // administrator's synchronisation) is taken for it, and kRunUnderWay
    // says a verification runs or another run holds the engine (one ending,
    // or another start still logging on: try again later). Checked and the
    // engine claimed under the start lock, so no other start comes in between.
    static constexpr int kRunUnderWay = 1;
    int StartFirstSync(ULONG full);
    int StartSync(ULONG quick, ULONGLONG offset, ULONGLONG length, bool copyKnown = true);
    // The administrator's request: StartSync, but a failover node asked
    // for a copy whose partner copies to it, or is about to, refuses
    // (RC_FAILOVER_PARTNER_COPIES), and the partner stands by before it starts.
    int StartAskedSync(ULONG quick, ULONGLONG offset, ULONGLONG length, bool copyKnown = true);
    int StartVerify();
    // A new application's first copy is a full one: the partner lacks the
    // data from now on, until that copy ends.
    void NeedFullCopy();
    // A verification found blocks differing on the partner that no copy
    // has taken since: their range, false when there is none.
    bool FoundDifferences(ULONGLONG* offset, ULONGLONG* length);
    // The administrator cancelled the copy: it waits for the next request
    // or the next start instead of going on by itself.
    void HoldFullCopy() { m_copyHeld = true; }
    // The partner took this source's claim as a new one (it lost or could
    // not read its records): it may lack writes, so the whole unit is copied
    // to it again, and until that ends the application is not synchronised.
    bool PartnerClaimedAnew() const;
    // A failover partner's verification found the images differ, and no
    // synchronisation mended that since, nor did a run start here after
    // this node heard of it.
    bool PartnerFoundDifferences() const;

    static constexpr ULONG kEngines = 16;

private:
    // A host write's steps, kind by kind (application_broker_io.cpp).
    struct WriteSteps;
    static const WriteSteps* StepsOf(ULONG type);
    BOOL MirrorSendWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL MirrorWriteDone(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL PairRecordWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL PairSendWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL AsyncRecordWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL AsyncJournalWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL SnapshotKeepOld(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    BOOL SnapshotForwardWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    struct HeldPairWrite;
    static void HeldPairWriteEnded(void* context, int result);
    // The partner of the application, whatever its kind, for full copies
    // and comparisons: false without one.
    struct PartnerView {
        CISCSIInitiator* initiator;  // the device's own session, or null: the engine logs on
        const char* file;            // a file partner's path, or null
        int fd;
        ULONG localPortal;
        ULONG host;
        USHORT port;
        const char* targetName;
        const char* user;
        const char* password;
        ULONG flags;  // SYNC_FLAG_*
        CRangeGuard* guard;
    };
    bool GetPartnerView(PartnerView* view);
    // The record of a full copy in the application's folder, for the kinds
    // that copy to a partner they keep (mirror, asynchronous, pair).
    void OpenCopyRecord(const _ISCSI_APPLICATION* record, ULONG load);
    // The size of the unit a copy covers (LUN 0).
    ULONGLONG UnitBytes() const;
    // Whether the partner takes a copy now.
    bool PartnerTakesCopy() const;
    // A copy (quick: only the device's parameters) or a verification, asked
    // with the starts held: the engine is claimed and the partner read under
    // that lock, and the logon runs without it (a second start answers
    // RC_RUN_UNDER_WAY meanwhile, a change does not wait). A partner changed
    // or moved meanwhile drops what was prepared: RC_PARTNER_MOVING.
    int StartRun(std::unique_lock<std::mutex>& starts, bool verify, ULONG quick, ULONGLONG offset, ULONGLONG length,
                 ULONGLONG resumeAt);
    // Goes on with a copy that was cut short, once the partner answers.
    void ResumeLoop();
    void TryResume(DWORD* nextTry, bool* told);
    // After a copy the partner refused for want of space: schedules the
    // next try (doubling up to a minute) and says so once. False when the
    // last copy did not end so.
    bool WaitForPartnerSpace(CTargetSynchronize* engine, DWORD* nextTry);
    void StopResuming();
    // A mirror's or an asynchronous replication's claims are watched for a
    // partner that takes them as new; a new application's first one is.
    void WatchNewClaims(const _ISCSI_APPLICATION* record, ULONG load);
    // A partner that took the claim as new gets a full copy due.
    void TakeNewClaim();
    uint64_t m_claimSource = 0;  // set before the resumer starts, then read only

    CSyncMirror* m_mirror = nullptr;
    CDeferredRepPlugIn* m_async = nullptr;
    CTakeover* m_takeover = nullptr;
    CAutoSnapshotPlugIn* m_autoSnapshot = nullptr;
    // Orders a failover pair's host writes against a full copy's chunks.
    std::unique_ptr<CRangeGuard> m_pairGuard;
    ULONG m_type = 0xFFFFFFFF;
    ULONG m_id = 0;
    bool m_removeFiles = false;
    // A work folder the service made for this application, to go with it.
    std::string m_madeWorkFolder;
    ISnapshotExImpl* m_target;
    _ISCSI_APPLICATION* m_record;
    CTargetSynchronize* m_engines[kEngines] = {};

    CFullCopyRecord m_copyRecord;
    bool m_hasCopyRecord = false;
    std::atomic<bool> m_copyHeld{false};
    // A failover node's copies asked for and not started yet: its partner
    // hears of them as of a copy under way.
    std::atomic<int> m_pairCopyAsked{0};
    // True once for a copy to the partner that ended since the last question
    // and that the partner never heard of while it ran.
    bool CopyEndedUnheard();
    // A failover node's copies as its partner last heard of them: a copy
    // that began and ended between two of the partner's questions is still
    // told once, so the partner drops the differences it found.
    std::atomic<unsigned> m_copiesTold{0};
    std::atomic<bool> m_copyRunTold{false};
    // A new application's first copy is started by the service's own
    // request; the resumer takes it over only if that never came.
    std::atomic<DWORD> m_resumeNotBefore{0};
    std::mutex m_startLock;  // one start of a copy at a time, with its resume point
    std::atomic<bool> m_moving{false};
    std::atomic<unsigned> m_moves{0};
    // The device's repair or move to the partner of the record (m_repairLock held).
    int ReconnectLocked(ULONG rebuild);
    // One repair or move of the partner at a time (each logs on to it);
    // host writes and other applications never wait for it.
    std::mutex m_repairLock;
    // Guards m_resumeStop; let go while the resumer tries, nothing is taken under it.
    std::mutex m_resumeLock;
    std::condition_variable m_resumeWake;  // the resumer is to stop
    bool m_resumeStop = false;
    // The resumer's wait after copies refused for space (0: none), whether
    // the last refusal has its try scheduled, and whether it was said.
    DWORD m_spaceBackoffMs = 0;
    bool m_spaceWaitScheduled = false;
    bool m_spaceShortTold = false;
    std::thread m_resumer;
};

// One attachment of a broker to one logical unit: the node the unit keeps in
// its application list. A broker attached to several units (the volumes of
// a super target) has one link per unit; each link keeps the broker alive
// while a unit's hook still runs on it.
class CApplicationLink : public CLinkNode {
public:
    explicit CApplicationLink(std::shared_ptr<CApplication> broker) : m_broker(std::move(broker)) {}
    CApplication* Broker() const { return m_broker.get(); }

private:
    std::shared_ptr<CApplication> m_broker;
};
