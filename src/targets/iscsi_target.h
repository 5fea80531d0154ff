// One configured iSCSI target with a single LUN: its record, the logical unit
// its medium selects, its connected clients, applications and IP filters,
// and the threads that carry its SCSI commands to the unit and answer them.
#pragma once

#include "common/device_interfaces.h"
#include "common/records.h"
#include "platform/linklist.h"
#include "platform/listentry.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "scsi/scsi_srb.h"
#include "targets/target_client.h"
#include "targets/target_server_impl.h"
#include "targets/vhd_snapshot_views.h"
#include "targets/served_file_locks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct iscsi_pdu_incore;
struct iscsi_session;
class CSCSIRef;
class CISCSITargetEx;
class CCDP;
class CTargetApplication;

// The queued-command record of one PDU, taken from the receiving server's
// record pool and given back there. The pool keeps its own link in the first
// word while the record is free and owns the event at offset 40.
struct PDU {
    iscsi_pdu_incore* Command;   // for a completed write: the gathered command
    iscsi_pdu_incore* Response;  // null until built
    iscsi_session* Session;      // the session the PDU is run with (a LUN copy for super targets)
    iscsi_session* SessionRef;   // the context's session, one reference held
    ULONG Recall;                // 1 when the command returns after its Data-Out phase
    HANDLE Event;                // the record's own completion event (auto-reset)
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER Srb;
    ITargetServerImpl* Server;   // the server that received the PDU
    CISCSITarget* LunTarget;     // the LUN's volume target (super targets only)
    void* SocketContext;         // one reference held
    void* IoContext;
    LIST_ENTRY Link;
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER) == 128);
static_assert(offsetof(PDU, Event) == 40);
static_assert(offsetof(PDU, Srb) == 48);
static_assert(offsetof(PDU, Server) == 176);
static_assert(offsetof(PDU, Link) == 208);
static_assert(sizeof(PDU) == 224);

// Lists of a target (CLinkParent list numbers).
enum : int {
    TARGET_LIST_CLIENTS = 0,
    TARGET_LIST_APPLICATIONS = 1,
    TARGET_LIST_FILTERS = 2,
};

// Runtime flag bits (GetRuntimeProperties): common/target_records.h.

// Threads per enabled target.
constexpr int TARGET_PROCESSING_THREADS = 4;
// More processing threads while applications are attached: a mirrored
// write holds its thread for the partner's answer.
constexpr int TARGET_REPLICATION_THREADS = 12;
constexpr int TARGET_COMPLETING_THREADS = 4;

// The largest read (EDTL) or immediate write data a command may carry in
// one buffer; longer reads and writes of blocks (up to the unit's
// SCSI_MAX_TRANSFER_BYTES) are streamed through the unit in pieces.
constexpr ULONG TARGET_MAX_COMMAND_BYTES = SCSI_TRANSFER_PIECE_BYTES;

class CISCSITarget : public CLinkNode, public CLinkParent, public IDeviceImpl, public ISnapshotExImpl {
public:
    // Copies the record (all zero when null) and, with a record, rebuilds its
    // portal arrays from the store and the host's addresses. Not enabled.
    CISCSITarget(ITargetServerImpl* server, const _ISCSI_TARGET* record,
                 _ISCSI_SERVER_CONFIG* serverConfig);
    // Disables without saving and deletes the unit.
    ~CISCSITarget() override;

    // Both bases name a GetNextNode; the target's list walks use the owner's.
    using CLinkParent::GetNextNode;

    // --- what login and the SCSI engine ask of a target ---------------------
    virtual ULONG GetLogonAble();
    virtual char* GetTargetNamePtr();
    virtual ULONG GetAuthorizationMode();
    virtual ULONG GetAllowMultipleInitiator();
    // Access kind 0..3 of the store's filter evaluation for the client's
    // address (server-wide filters when the target inherits authorization).
    virtual ULONG GetClientAccess(const _CLIENTCONFIG* client);
    // Access kind 0..3 of the user's rights; 3 ("refuse") when none is found.
    virtual ULONG GetUserAccess(const char* user);
    virtual int LoadFilters();
    // The key of the target's own filters in the store.
    DWORD FilterOwnerId() const;

    // --- IDeviceImpl ------------------------------------------------------
    int CheckStatus() override;
    LONGLONG GetCapacity() override;
    int GetHardSerial(BYTE* serial) override;
    int SetHardSerial(BYTE* serial) override;  // -1: the serial is set by the store
    int DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override;
    int DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override;

    // --- ISnapshotExImpl (LUN 0 only) ----------------------------------------
    int VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) override;
    int VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int FlushPendingWrites(ULONG lun) override;
    ISnapshotImpl* GetSnapshotImplByLun(ULONG lun) override;
    IDeviceImpl* GetDeviceImplByLun(ULONG lun) override;
    ULONG GetLunCount() override;
    int IsRdmaEnabled() override;

    // --- lifecycle ----------------------------------------------------------
    // 0 when enabled (also when it already was), else the unit's or the
    // applications' error; the target then stays disabled.
    int EnableTarget();
    // 0 when disabled; -104 when connected clients would not go. With
    // persist the record is stored.
    int DisableTarget(ULONG persist);
    int SaveTarget();
    int LoadTarget(int id);
    // Copies the record with the live enabled state.
    // The record as stored, bEnable 1 only while the target serves its
    // medium (enabled, and not stopped by a cut file).
    int GetTargetConfig(_ISCSI_TARGET* out);
    // TARGET_SERVING_STATE, with the words of why it is not served.
    ULONG GetServingState(std::string* words);
    // Takes the changeable fields; a CDP link's point in time too, refused
    // (RC_CDP_TIME_NOT_KEPT, nothing changed) when its journal lacks it.
    int SetTargetConfig(const _ISCSI_TARGET* record);
    _ISCSI_TARGET* GetTargetConfigPtr() { return &m_config; }
    int ExpandDeviceSize(const _ISCSI_TARGET* record, LARGE_INTEGER size);
    int CommitChange();
    int AttachToPool(ULONG pool);
    int SetAttached(ULONG attach, void* owner);
    ULONG GetRuntimeProperties(ULONGLONG* owner);
    void GetPerformance(ULONG* readRate, ULONG* writeRate, ULONG* avgReadRate, ULONG* avgWriteRate,
                        ULONG* readLatency, ULONG* writeLatency);
    CCDP* GetCDPRuntine();
    int ReadCDP(LARGE_INTEGER offset, ULONG length, void* buffer, ULONGLONG time);
    // The times a CDP link may name: the oldest the journal still serves
    // and its newest write's (0: none), in the store's microseconds. 0, or
    // an error for a target without a CDP store (another medium, disabled).
    int GetCDPHistory(ULONGLONG* first, ULONGLONG* newest);
    int WriteCDP(LARGE_INTEGER offset, ULONG length, void* buffer, ULONGLONG time);

    // --- snapshots of the medium (iscsi_target_snapshots.cpp) -------------------
    // Disk targets on VHD, VHDX and layered-image media keep a snapshot
    // tree, each in its own library. -154 for other media, other device
    // types and targets without a unit (disabled).
    ULONG GetSnapshotEnabled();
    // The number of snapshots in the tree (the base image not counted).
    int GetSnapshotCount(ULONG* count);
    int CreateSnapshot(MHANDLE parent, const char* name, const char* description, ULONG goTo);
    // The parent's children; -112 with the needed size when out is short,
    // and a null out asks for the size only.
    int GetSnapshots(MHANDLE parent, _SNAPSHOT_INFO* out, ULONG* size);
    int GetSnapshot(MHANDLE snapshot, _SNAPSHOT_INFO* out);
    int SetSnapshotInfo(MHANDLE snapshot, _SNAPSHOT_INFO* info);
    int DeleteSnapshot(MHANDLE snapshot);
    int DeleteSnapshot(const char* name);
    int GetSnapshotByName(const char* name, MHANDLE* out);
    int SetCurrentSnapshot(MHANDLE snapshot);
    int GetCurrentSnapshot(MHANDLE* out);
    int CommitSnapshot(MHANDLE snapshot);
    int RevertToSnapshot(MHANDLE snapshot);
    int RevertToSnapshot(const char* name);
    int GetSnapshotStat(MHANDLE snapshot, _SNAPSHOT_STAT* out);
    // Through the snapshot's view that the link of stored ID link serves,
    // its writes in a layer of that link's own (0: the shared layer of
    // stores made before links had their own).
    int ReadSnapshot(MHANDLE snapshot, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG link = 0);
    int WriteSnapshot(MHANDLE snapshot, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG link = 0);
    // The link of stored ID link over the named snapshot is deleted: its
    // view closes and its layer goes. 0 (also when the snapshot is gone
    // already, its layers with it) or an error.
    int DropSnapshotLink(const char* snapshotName, ULONG link);
    // Whether WriteSnapshot can take writes on this medium (layered images,
    // VHD and VHDX snapshot trees).
    bool SnapshotsTakeWrites() const;
    // The stored portals merged with the host's addresses; out holds 32.
    void GetPortal(_ISCSI_TARGET_PORTAL* out, ULONG* count);
    void GetPortal6(_ISCSI_TARGET_PORTAL6* out, ULONG* count);

    ULONG GetEnabled() const { return m_enabled.load(); }
    ULONG IsStopping() const { return m_stopping.load(); }
    ULONG GetIsShared() const;
    CSCSIRef* GetSCSIRef() const { return m_unit; }
    // The file another process held when the last enable was refused.
    const std::string& FileHeldElsewhere() const { return m_fileLocks.HeldElsewhere(); }
    // A copy run by another target's session uses this unit for one
    // command; a disable waits until it is given back before the unit goes.
    // False when the target is disabled or stopping.
    bool BorrowUnit();
    void ReturnUnit() { m_unitBorrowers.fetch_sub(1); }
    ULONG GetClientCount();
    ULONG IsSuperTargetBase() const { return m_isSuperTarget; }
    ITargetServerImpl* GetServer() const { return m_server; }

    // --- PDU path -------------------------------------------------------------
    // Queues a SCSI Command or Data-Out PDU for the target's threads. Takes a
    // record from server's pool and, when a socket context is given, one
    // reference on it and on its session. Null when no record is available
    // (the caller still owns the PDU).
    // With runHereIfIdle, a command runs on the calling thread (the receive
    // thread of its connection) when the target is idle (nothing queued,
    // nothing in flight) or its unit never makes a command wait for a
    // partner (RunsOnReceiveThread).
    PDU* QueueScsiPdu(iscsi_pdu_incore* pdu, iscsi_session* session, ULONG recall, void* socketContext,
                      void* ioContext, ITargetServerImpl* server, bool runHereIfIdle = false);
    // Builds and runs the request block; answers an R2T, the response chain,
    // or null. Also called inline by the receive thread for a first-pass
    // write whose immediate data fall short of EDTL.
    iscsi_pdu_incore* iscsi_handle_scsi_pdu(iscsi_pdu_incore* command, iscsi_session* session, ULONG recall,
                                            SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb);
    // Feeds a Data-Out to the session's R2T tracker; when all data are in,
    // *command becomes the gathered command and its response is answered.
    iscsi_pdu_incore* iscsi_handle_data_out_pdu(iscsi_pdu_incore** command, iscsi_session* session,
                                                SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb);
    // Builds the Data-In and SCSI Response PDUs into response's chain.
    iscsi_pdu_incore* iscsi_handle_scsi_rsp_pdu(iscsi_pdu_incore* command, iscsi_pdu_incore* response,
                                                iscsi_session* session, SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb);
    // No command runs asynchronously on this system's units.
    static ULONG IoIsAsync(const _ISCSI_TARGET* target, const BYTE* header) { return 0; }

    // --- connected clients (list 0) -------------------------------------------
    int AddClient(const _CLIENTCONFIG* record, iscsi_session* session);
    CISCSIClient* FindFirstClient();
    CISCSIClient* FindNextClient(CISCSIClient* client);
    BOOL IsClientValid(CISCSIClient* client);
    int GetClientConfig(CISCSIClient* client, _CLIENTCONFIG* out);
    int SetClientConfig(CISCSIClient* client, const _CLIENTCONFIG* record);
    CISCSIClient* FindClientBySock(int socket);
    CISCSIClient* FindClientBySession(const iscsi_session* session);
    CISCSIClient* FindClientBySSID(const BYTE isid[6]);
    CISCSIClient* FindClientByAddr(ULONG address);
    CISCSIClient* FindClientByName(const char* initiator);
    // Removes the client and drops the SPC-2 reservation its session holds.
    int DeleteClient(CISCSIClient* client);
    // Ends the session's SPC-2 reservation (its I_T nexus is going).
    void ReleaseSessionReservation(iscsi_session* session);
    void DeleteAllClients();

    // --- IP filters (list 2) --------------------------------------------------
    int AddStaticClient(const _CLIENTCONFIG* record, ULONG persist, CISCSIClient** out);
    CISCSIClient* FindFirstStaticClient();
    CISCSIClient* FindNextStaticClient(CISCSIClient* client);
    BOOL IsStaticClientValid(CISCSIClient* client);
    int GetStaticClientConfig(CISCSIClient* client, _CLIENTCONFIG* out);
    int SetStaticClientConfig(CISCSIClient* client, const _CLIENTCONFIG* record);
    int DeleteStaticClient(CISCSIClient* client);
    void DeleteAllStaticClients();
    CISCSIClient* FindStaticClientByAddress(ULONG address);

    // --- applications (list 1) ------------------------------------------------
    CLinkNode* FindFirstApplication();
    CLinkNode* FindNextApplication(CLinkNode* application);
    // A new application (load 0: stored first, its new ID written back into
    // record) or a stored one (load 1), attached to the unit and listed.
    // Nothing is left behind on failure.
    int CreateApplication(CTargetApplication** out, _ISCSI_APPLICATION* record, ULONG load);
    // The partner pre-check of a new application: 0, or -401 to -405.
    int CheckAppliction(_ISCSI_APPLICATION* record);
    // Copies of the records of its applications, secrets included.
    std::vector<_ISCSI_APPLICATION> GetApplicationRecords();
    BOOL IsApplicationValid(CLinkNode* application);
    // -116 when the application is not in list 1; else its row is deleted
    // and it leaves the list (its device goes with it).
    int DeleteApplication(CTargetApplication* application);

    // TRUE when no command of the session (null: any session) with that ITT
    // (host value of the BHS field; 0xFFFFFFFF: any) is queued, running or
    // waiting to be answered on this target; waits at most timeoutMs.
    BOOL WaitForTasks(const iscsi_session* session, uint32_t itt, DWORD timeoutMs);

    // TRUE when commands of the session may take the partner path: the name
    // is the partner synchronisation name and the session authenticated as
    // this target's configured partner. A name alone grants nothing.
    BOOL IsPartnerSyncSession(const iscsi_session* session);
    // Whether the receive thread runs this target's commands itself: its unit
    // answers from its own medium, no write waits for a partner, so a hand-
    // over to the target's threads would cost more than the command.
    bool RunsOnReceiveThread() const;

protected:
    // The table an owner's applications are stored in, and the words of
    // its creation failures (format strings with the result's words).
    struct ApplicationRows {
        int (*store)(_ISCSI_APPLICATION* record);
        int (*remove)(DWORD applicationId);
        const char* storeFailure;
        const char* startFailure;
    };
    // What creating an application on a target and on a super target
    // share: the object with a copy of the record and this owner's name, a
    // new one's row stored (load 0), the broker initialised. A failure
    // undoes it all, is logged and answered; the caller's record is left
    // as it is.
    int NewApplication(const _ISCSI_APPLICATION* record, ULONG load, const ApplicationRows& rows,
                       CTargetApplication** made);
    // A CDP link's point in time changed (SetTargetConfig); 0 or the refusal.
    int MoveLinkTime(LONGLONG time);
    // Threads of the PDU path.
    static DWORD ProcessingThreadProc(LPVOID self);
    static DWORD CompletingThreadProc(LPVOID self);
    static DWORD SyncThreadProc(LPVOID self);
    void WaitForWork(HANDLE listEvent);
    void ProcessingLoop();
    // One record taken off the pending list, or run in place by the
    // receive thread (inlineRun, inside EnterInlineCommand): dispatched,
    // answered and retired, or handed to the completing threads.
    void RunRecord(PDU* record, bool inlineRun = false);
    static void AnswerHeldProc(void* target, void* record);
    void AnswerHeld(PDU* record);
    void FailHeldAnswer(PDU* record);
    void CompletingLoop();
    void SyncLoop();
    // Runs one record's PDU through the handlers; answers the response.
    iscsi_pdu_incore* DispatchRecord(PDU* record);
    // Sends or frees the response, unlocks the I/O context when due.
    void SendOrFree(PDU* record, bool contextValid);
    // Drops the record's references and gives it back to its pool.
    void RetireRecord(PDU* record);
    // Frees a record that will not be answered (connection gone, stopping).
    void DiscardRecord(PDU* record);
    void DrainList(LIST_ENTRY* list, CRITICAL_SECTION* lock, DWORD waitMs);
    bool StartThreads();
    void StopThreads();
    // Starts the extra processing threads once the target has applications
    // and its threads run; under m_stateLock.
    void StartReplicationThreads();

    // Unit life.
    int CreateAndOpenUnit();
    // The file whose cut stopped the unit serving; "" while it serves.
    std::string StoppedServingBy();
    void DeleteUnit();
    ULONG UnitOptions();
    int LoadApplications();
    void DeleteAllApplications();
    bool WaitForClientsToLeave();
    bool WaitForBorrowersToReturn();
    void RebuildPortals();
    ULONGLONG RootSnapshotListSize();

    // The unit a command of the session runs on.
    CSCSIRef* UnitForSession(iscsi_session* session);

    // Reads and writes of blocks longer than TARGET_MAX_COMMAND_BYTES, run
    // through the unit piece by piece: a read sends each piece's Data-In
    // before it reads the next; a write runs each piece once its bursts are
    // in, before it asks for more.
    iscsi_pdu_incore* StreamRead(iscsi_pdu_incore* command, iscsi_session* session, ULONG recall,
                                 SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb, CSCSIRef* unit);
    // One piece of a streamed write (`length` bytes from `offset` of the
    // command's data); false with the failure in the request block.
    bool RunWritePiece(const iscsi_pdu_incore* command, iscsi_session* session, uint32_t offset, uint32_t length,
                       uint8_t* data, SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb);

    // The connection the calling thread answers while it dispatches a
    // record: a streamed read sends its pieces through it.
    struct DataPath {
        ITargetServerImpl* server = nullptr;
        void* socketContext = nullptr;
    };
    static thread_local DataPath t_dataPath;

    _ISCSI_TARGET m_config;
    ULONG m_isSuperTarget = 0;
    _ISCSI_SERVER_CONFIG* m_serverConfig;
    std::atomic<ULONG> m_enabled{0};
    CSCSIRef* m_unit = nullptr;
    std::atomic<ULONG> m_stopping{0};
    std::atomic<int> m_unitBorrowers{0};

    LIST_ENTRY m_pendingList;
    LIST_ENTRY m_completionList;
    HANDLE m_pendingEvent;     // auto-reset: a record was queued on m_pendingList
    HANDLE m_completionEvent;  // auto-reset: a record was queued on m_completionList
    HANDLE m_processingThreads[TARGET_PROCESSING_THREADS] = {};
    HANDLE m_replicationThreads[TARGET_REPLICATION_THREADS] = {};
    HANDLE m_completingThreads[TARGET_COMPLETING_THREADS] = {};
    // Guards m_pendingList and m_completionList; taken after m_stateLock, before m_syncLock.
    CRITICAL_SECTION m_listLock;

    LIST_ENTRY m_syncList;
    HANDLE m_syncEvent;  // auto-reset: a record was queued on m_syncList
    HANDLE m_syncThread = nullptr;
    // Guards m_syncList (the partner's commands); taken after m_listLock when both are.
    CRITICAL_SECTION m_syncLock;

    ITargetServerImpl* m_server;
    std::atomic<ULONG> m_runtimeFlags{0};
    void* m_owner = nullptr;  // the super target while attached

    // Serialises enable, disable and the threads' start and stop; taken
    // before the target's link lock (enable and disable change the lists of
    // applications and clients under it) and before the queue locks. A super
    // target's is taken before its volume targets' locks.
    CRITICAL_SECTION m_stateLock;
    // VHD snapshot links' views, used under the state lock.
    VhdSnapshotViews m_vhdViews;
    // Other processes' locks out of the unit's files while it lives; taken
    // and released with the unit, under the state lock.
    ServedFileLocks m_fileLocks;
    // Threads leave their loops when this is set (the stopping flag alone is
    // also raised by the super target's disable order).
    std::atomic<ULONG> m_threadsStop{0};
    // Manual-reset: wakes every thread of the target at once when it stops.
    HANDLE m_stopEvent;
    // Records are queued only while the threads run; changed under both list
    // locks, read without them by commands that run on a receive thread.
    std::atomic<bool> m_threadsRunning{false};

    // Every record from queueing to retirement, for task management. Spread
    // over a few lists by session, each under its own lock, so that the
    // receive threads of several sessions never meet on one lock.
    struct InFlightCommand {
        PDU* record;
        const iscsi_session* session;
        const iscsi_session* loginSession;
        uint32_t itt;
    };
    struct alignas(64) InFlightShard {
        std::mutex lock;  // guards commands; taken under the queue locks too, nothing under it
        std::vector<InFlightCommand> commands;
    };
    static constexpr size_t kInFlightShards = 8;
    InFlightShard m_inFlight[kInFlightShards];
    std::atomic<size_t> m_inFlightCount{0};
    InFlightShard& InFlightShardOf(const PDU* record);
    void AddInFlight(PDU* record, const iscsi_session* session, uint32_t itt);
    bool HasInFlight(const iscsi_session* session, uint32_t itt);
};
