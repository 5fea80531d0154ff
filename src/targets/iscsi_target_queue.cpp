// The queues of a target and the threads that serve them: four processing
// threads on the pending list, four completing threads for commands a unit
// leaves pending, and one thread for the authenticated partner's commands.
#include "targets/iscsi_target.h"

#include "iscsi/bhs_fields.h"
#include "iscsi/pdu.h"
#include "iscsi/pools.h"
#include "iscsi/session.h"
#include "platform/threadcs.h"
#include "scsi/command_answer.h"
#include "scsi/logical_unit.h"
#include "scsi/unit_seams.h"

#include <cstring>
#include <optional>

namespace {

// How long a stopping completing thread waits for a pending command.
constexpr DWORD kDrainWaitMs = 10000;

PDU* RecordOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, PDU, Link); }

void SignalAndClear(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb) {
    if (srb->CompletionEvent != nullptr) {
        SetEvent(srb->CompletionEvent);
        srb->CompletionEvent = nullptr;
    }
}

void JoinThread(HANDLE* thread) {
    if (*thread == nullptr) return;
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    *thread = nullptr;
}

}  // namespace

BOOL CISCSITarget::IsPartnerSyncSession(const iscsi_session* session) {
    if (session == nullptr || strncmp(session->initiator_name, SCSI_PARTNER_SYNC_INITIATOR, ISCSI_NAME_MAX) != 0)
        return FALSE;
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    return hooks.SessionIsAuthenticatedPartner != nullptr &&
           hooks.SessionIsAuthenticatedPartner(session, static_cast<CISCSITarget*>(this));
}

PDU* CISCSITarget::QueueScsiPdu(iscsi_pdu_incore* pdu, iscsi_session* session, ULONG recall, void* socketContext,
                                void* ioContext, ITargetServerImpl* server, bool runHereIfIdle) {
    if (pdu == nullptr || server == nullptr) return nullptr;
    auto* record = static_cast<PDU*>(QzPduInfoPool_Alloc(server->GetPduInfoPool()));
    if (record == nullptr) return nullptr;
    record->Command = pdu;
    record->Response = nullptr;
    record->Session = session;
    record->Recall = recall;
    record->Server = server;
    record->LunTarget = nullptr;
    record->SocketContext = socketContext;
    record->IoContext = ioContext;
    record->SessionRef = nullptr;
    if (socketContext != nullptr) {
        server->CtxtAddRef(socketContext);
        record->SessionRef = server->GetContextSession(socketContext);
        if (record->SessionRef != nullptr) iscsi_session_addref(record->SessionRef);
    }
    const bool partner = IsPartnerSyncSession(session) != FALSE;
    LIST_ENTRY* list = partner ? &m_syncList : &m_pendingList;
    const uint32_t itt = bhs::itt(pdu->bhs);
    // Lock order: the connection's inline bracket before the list locks.
    const bool inlineEntered =
        runHereIfIdle && socketContext != nullptr && server->EnterInlineCommand(socketContext);
    bool accepting = false;
    bool runHere = false;
    bool firstQueued = false;
    // The partner's commands run on the receive thread of their own
    // connection: like the sync thread, it never waits behind host I/O, and
    // each of the partner's connections runs its commands side by side.
    if (inlineEntered && (partner || RunsOnReceiveThread())) {
        // No list is touched: only the record of tasks in flight.
        accepting = runHere = m_threadsRunning.load();
        if (accepting) AddInFlight(record, session, itt);
    } else {
        // Lock order everywhere: the pending-list lock, then the sync-list lock.
        CriticalSectionGuard listHold(&m_listLock);
        std::optional<CriticalSectionGuard> syncHold;
        if (partner) syncHold.emplace(&m_syncLock);
        // A target whose threads are not running would hold the command forever.
        accepting = m_threadsRunning.load();
        // An idle target gains nothing from a hand-over to its threads but the
        // wake-up of one of them: the command runs here, in arrival order.
        runHere = accepting && inlineEntered && m_inFlightCount.load() == 0 &&
                  m_pendingList.Flink == &m_pendingList;
        if (accepting) {
            if (!runHere) {
                firstQueued = list->Flink == list;
                InsertTailList(list, &record->Link);
            }
            AddInFlight(record, session, itt);
        }
    }
    if (inlineEntered && !runHere) server->LeaveInlineCommand(socketContext);
    if (!accepting) {
        record->Command = nullptr;  // stays the caller's
        RetireRecord(record);
        return nullptr;
    }
    if (runHere) {
        RunRecord(record, true);
        return record;  // only tested against null by the caller: it may be retired already
    }
    // A list that held records already has a thread on its way: each thread
    // empties the list, and wakes another while more wait.
    if (firstQueued) SetEvent(partner ? m_syncEvent : m_pendingEvent);
    return record;
}

bool CISCSITarget::RunsOnReceiveThread() const {
    // A super target's RAID set spreads a command over its members.
    if (m_isSuperTarget) return false;
    return m_unit == nullptr || !m_unit->WritesWaitForPartner();
}

// Waits for the list's event or the stop.
void CISCSITarget::WaitForWork(HANDLE listEvent) {
    const HANDLE events[2] = {listEvent, m_stopEvent};
    WaitForMultipleObjects(2, events, FALSE, INFINITE);
}

CISCSITarget::InFlightShard& CISCSITarget::InFlightShardOf(const PDU* record) {
    // Sessions are heap records: mix the address so that neighbours spread.
    const uint64_t key = reinterpret_cast<uintptr_t>(record->Session) * 0x9E3779B97F4A7C15ull;
    return m_inFlight[(key >> 32) % kInFlightShards];
}

void CISCSITarget::AddInFlight(PDU* record, const iscsi_session* session, uint32_t itt) {
    InFlightShard& shard = InFlightShardOf(record);
    std::lock_guard<std::mutex> hold(shard.lock);
    shard.commands.push_back({record, session, record->SessionRef, itt});
    m_inFlightCount.fetch_add(1);
}

bool CISCSITarget::HasInFlight(const iscsi_session* session, uint32_t itt) {
    for (InFlightShard& shard : m_inFlight) {
        std::lock_guard<std::mutex> hold(shard.lock);
        for (const InFlightCommand& c : shard.commands) {
            const bool sameSession = session == nullptr || c.session == session || c.loginSession == session;
            if (sameSession && (itt == 0xFFFFFFFFu || c.itt == itt)) return true;
        }
    }
    return false;
}

BOOL CISCSITarget::WaitForTasks(const iscsi_session* session, uint32_t itt, DWORD timeoutMs) {
    constexpr DWORD kStepMs = 5;
    for (DWORD waited = 0;; waited += kStepMs) {
        if (!HasInFlight(session, itt)) return TRUE;
        if (waited >= timeoutMs) return FALSE;
        Sleep(kStepMs);
    }
}

// --- records ------------------------------------------------------------------------------

thread_local CISCSITarget::DataPath CISCSITarget::t_dataPath;

iscsi_pdu_incore* CISCSITarget::DispatchRecord(PDU* record) {
    CISCSITarget* handler = record->LunTarget != nullptr ? record->LunTarget : this;
    iscsi_pdu_incore* command = record->Command;
    // Restored on return: a record may be dispatched inside another's run.
    struct DataPathScope {
        DataPath saved = t_dataPath;
        explicit DataPathScope(const PDU* r) { t_dataPath = {r->Server, r->SocketContext}; }
        ~DataPathScope() { t_dataPath = saved; }
    } scope(record);
    switch (bhs::request_opcode(command->bhs)) {
    case ISCSI_OP_SCSI_CMD:
        return handler->iscsi_handle_scsi_pdu(command, record->Session, record->Recall, &record->Srb);
    case ISCSI_OP_DATA_OUT:
        return handler->iscsi_handle_data_out_pdu(&record->Command, record->Session, &record->Srb);
    case ISCSI_OP_NOP_OUT:
        return record->Server->iscsi_handle_nop_pdu(command, record->Session);
    default:
        return record->Response;
    }
}

void CISCSITarget::SendOrFree(PDU* record, bool contextValid) {
    ITargetServerImpl* server = record->Server;
    if (!contextValid) {
        free_pdu(record->Response);
        free_pdu(record->Command);
    } else if (record->Response != nullptr) {
        const int rc = server->SendPdu2(record->Response, record->SocketContext, record->IoContext);
        free_pdu(record->Command);
        if (rc == 0) server->UnlockIoContext(record->IoContext);
    } else {
        server->UnlockIoContext(record->IoContext);
        free_pdu(record->Command);
    }
    record->Response = nullptr;
    record->Command = nullptr;
}

void CISCSITarget::RetireRecord(PDU* record) {
    ITargetServerImpl* server = record->Server;
    {
        InFlightShard& shard = InFlightShardOf(record);
        std::lock_guard<std::mutex> hold(shard.lock);
        std::vector<InFlightCommand>& commands = shard.commands;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].record == record) {
                commands[i] = commands.back();
                commands.pop_back();
                m_inFlightCount.fetch_sub(1);
                break;
            }
        }
    }
    // The session's connection lives in the context: the session goes first.
    if (record->SessionRef != nullptr) iscsi_session_release(record->SessionRef);
    if (record->SocketContext != nullptr) server->CtxtFree(record->SocketContext);
    QzPduInfoPool_Free(server->GetPduInfoPool(), record);
}

void CISCSITarget::DiscardRecord(PDU* record) {
    free_pdu(record->Response);
    free_pdu(record->Command);
    record->Response = nullptr;
    record->Command = nullptr;
    if (record->IoContext != nullptr) record->Server->UnlockIoContext(record->IoContext);
    RetireRecord(record);
}

void CISCSITarget::DrainList(LIST_ENTRY* list, CRITICAL_SECTION* lock, DWORD waitMs) {
    for (PLIST_ENTRY e = ExInterlockedRemoveHeadList(list, lock); e != nullptr;
         e = ExInterlockedRemoveHeadList(list, lock)) {
        PDU* record = RecordOf(e);
        if (waitMs != 0) WaitForSingleObject(record->Event, waitMs);
        DiscardRecord(record);
    }
}

void CISCSITarget::ProcessingLoop() {
    while (!m_threadsStop.load()) {
        WaitForWork(m_pendingEvent);
        for (;;) {
            if (m_threadsStop.load()) break;
            PLIST_ENTRY e = nullptr;
            bool more = false;
            {
                CriticalSectionGuard hold(&m_listLock);
                e = RemoveHeadList(&m_pendingList);
                more = m_pendingList.Flink != &m_pendingList;
            }
            if (e == nullptr) break;
            // Let another thread take the next record meanwhile.
            if (more) SetEvent(m_pendingEvent);
            RunRecord(RecordOf(e));
        }
    }
    DrainList(&m_pendingList, &m_listLock, 0);
}

void CISCSITarget::RunRecord(PDU* record, bool inlineRun) {
    ITargetServerImpl* server = record->Server;
    CThreadCriticalSection* cs = server->GetContextLock();
    // Once the answer is left to another thread (a held answer, the
    // completing threads) the record may be retired and taken for another
    // connection's command before this run leaves its bracket.
    void* const socketContext = record->SocketContext;
    // The receive thread already holds its connection open (the inline
    // bracket); a target thread holds it with the context lock.
    auto unlock = [&] {
        if (inlineRun)
            server->LeaveInlineCommand(socketContext);
        else
            cs->ThreadUnlockReader();
    };
    if (!inlineRun) {
        cs->RegisterThread();
        cs->ThreadLockReader();
    }
    const bool valid = inlineRun || server->IsContextValid(socketContext) != FALSE;
    if (valid) {
        record->Srb.CompletionEvent = nullptr;
        // Work the command leaves under way (a partner write) may hold its
        // answer: the last of them to end sends it (AnswerHeld).
        CCommandAnswer answer(&CISCSITarget::AnswerHeldProc, this, record);
        record->Response = DispatchRecord(record);
        const bool answerNow = answer.EndRun();
        if (!answerNow) {
            unlock();
            return;
        }
        if (answer.Failed()) FailHeldAnswer(record);
        if (record->Srb.CompletionEvent != nullptr) {
            ExInterlockedInsertTailList(&m_completionList, &record->Link, &m_listLock);
            SetEvent(m_completionEvent);
            unlock();
            return;
        }
    }
    SendOrFree(record, valid);
    unlock();
    RetireRecord(record);
}

void CISCSITarget::AnswerHeldProc(void* target, void* record) {
    static_cast<CISCSITarget*>(target)->AnswerHeld(static_cast<PDU*>(record));
}

// The answer of a command whose run ended before work it left under way:
// sent by the thread that ended that work, under the context lock as the
// completing threads hold it.
void CISCSITarget::AnswerHeld(PDU* record) {
    ITargetServerImpl* server = record->Server;
    CThreadCriticalSection* cs = server->GetContextLock();
    cs->RegisterThread();
    cs->ThreadLockReader();
    const bool valid = server->IsContextValid(record->SocketContext) != FALSE;
    if (valid && CCommandAnswer::SendingFailed()) FailHeldAnswer(record);
    // A unit that also left the command pending answers through the
    // completing threads once its event is set.
    if (valid && record->Srb.CompletionEvent != nullptr) {
        ExInterlockedInsertTailList(&m_completionList, &record->Link, &m_listLock);
        SetEvent(m_completionEvent);
        cs->ThreadUnlockReader();
        return;
    }
    SendOrFree(record, valid);
    cs->ThreadUnlockReader();
    RetireRecord(record);
}

// Work the command left under way failed after its run built a good
// answer (a partner write that could be neither taken nor kept): the host
// is told its write failed instead.
void CISCSITarget::FailHeldAnswer(PDU* record) {
    if (record->Response == nullptr || record->Srb.CompletionEvent != nullptr) return;
    record->Srb.DataTransferLength = 0;
    SetSrbSenseCode(&record->Srb, SENSE_WRITE_ERROR);
    CISCSITarget* handler = record->LunTarget != nullptr ? record->LunTarget : this;
    record->Response = handler->iscsi_handle_scsi_rsp_pdu(record->Command, record->Response, record->Session,
                                                          &record->Srb);
}

void CISCSITarget::CompletingLoop() {
    while (!m_threadsStop.load()) {
        WaitForWork(m_completionEvent);
        for (;;) {
            if (m_threadsStop.load()) break;
            PLIST_ENTRY e = ExInterlockedRemoveHeadList(&m_completionList, &m_listLock);
            if (e == nullptr) break;
            PDU* record = RecordOf(e);
            WaitForSingleObject(record->Event, INFINITE);
            CThreadCriticalSection* cs = record->Server->GetContextLock();
            cs->RegisterThread();
            cs->ThreadLockReader();
            const bool valid = record->Server->IsContextValid(record->SocketContext) != FALSE;
            if (valid && record->Srb.CompletionEvent != nullptr) {
                CISCSITarget* handler = record->LunTarget != nullptr ? record->LunTarget : this;
                record->Response = handler->iscsi_handle_scsi_rsp_pdu(record->Command, record->Response,
                                                                      record->Session, &record->Srb);
                SignalAndClear(&record->Srb);
            }
            SendOrFree(record, valid);
            cs->ThreadUnlockReader();
            RetireRecord(record);
        }
    }
    DrainList(&m_completionList, &m_listLock, kDrainWaitMs);
}

void CISCSITarget::SyncLoop() {
    while (!m_threadsStop.load()) {
        WaitForWork(m_syncEvent);
        for (;;) {
            if (m_threadsStop.load()) break;
            PLIST_ENTRY e = ExInterlockedRemoveHeadList(&m_syncList, &m_syncLock);
            if (e == nullptr) break;
            PDU* record = RecordOf(e);
            CThreadCriticalSection* cs = record->Server->GetContextLock();
            cs->RegisterThread();
            cs->ThreadLockReader();
            const bool valid = record->Server->IsContextValid(record->SocketContext) != FALSE;
            if (valid) {
                record->Srb.CompletionEvent = nullptr;
                record->Response = DispatchRecord(record);
                if (record->Response != nullptr && record->Srb.CompletionEvent != nullptr) {
                    // This thread answers its own pending commands.
                    WaitForSingleObject(record->Srb.CompletionEvent, INFINITE);
                    CISCSITarget* handler = record->LunTarget != nullptr ? record->LunTarget : this;
                    record->Response = handler->iscsi_handle_scsi_rsp_pdu(record->Command, record->Response,
                                                                          record->Session, &record->Srb);
                    record->Srb.CompletionEvent = nullptr;
                }
            }
            SendOrFree(record, valid);
            cs->ThreadUnlockReader();
            RetireRecord(record);
        }
    }
    DrainList(&m_syncList, &m_syncLock, 0);
}

DWORD CISCSITarget::ProcessingThreadProc(LPVOID self) {
    static_cast<CISCSITarget*>(self)->ProcessingLoop();
    return 0;
}

DWORD CISCSITarget::CompletingThreadProc(LPVOID self) {
    static_cast<CISCSITarget*>(self)->CompletingLoop();
    return 0;
}

DWORD CISCSITarget::SyncThreadProc(LPVOID self) {
    static_cast<CISCSITarget*>(self)->SyncLoop();
    return 0;
}

// --- start and stop -------------------------------------------------------------------------

bool CISCSITarget::StartThreads() {
    m_threadsStop.store(0);
    ResetEvent(m_stopEvent);
    {
        CriticalSectionGuard listHold(&m_listLock);
        CriticalSectionGuard syncHold(&m_syncLock);
        m_threadsRunning.store(true);
    }
    bool ok = true;
    uint64_t id = 0;
    for (HANDLE& t : m_processingThreads)
        ok = ok && (t = CreateThread(nullptr, 0, ProcessingThreadProc, this, 0, &id)) != nullptr;
    for (HANDLE& t : m_completingThreads)
        ok = ok && (t = CreateThread(nullptr, 0, CompletingThreadProc, this, 0, &id)) != nullptr;
    ok = ok && (m_syncThread = CreateThread(nullptr, 0, SyncThreadProc, this, 0, &id)) != nullptr;
    if (!ok) StopThreads();
    if (ok) StartReplicationThreads();
    return ok;
}

void CISCSITarget::StartReplicationThreads() {
    if (!m_threadsRunning || GetFirstNode(TARGET_LIST_APPLICATIONS) == nullptr) return;
    uint64_t id = 0;
    for (HANDLE& t : m_replicationThreads)
        if (t == nullptr) t = CreateThread(nullptr, 0, ProcessingThreadProc, this, 0, &id);
}

void CISCSITarget::StopThreads() {
    {
        CriticalSectionGuard listHold(&m_listLock);
        CriticalSectionGuard syncHold(&m_syncLock);
        m_threadsRunning.store(false);
    }
    m_threadsStop.store(1);
    SetEvent(m_stopEvent);
    for (HANDLE& t : m_processingThreads) JoinThread(&t);
    for (HANDLE& t : m_replicationThreads) JoinThread(&t);
    for (HANDLE& t : m_completingThreads) JoinThread(&t);
    JoinThread(&m_syncThread);
    // Whatever the threads left (they drain on their way out) goes now.
    DrainList(&m_pendingList, &m_listLock, 0);
    DrainList(&m_completionList, &m_listLock, kDrainWaitMs);
    DrainList(&m_syncList, &m_syncLock, 0);
}
