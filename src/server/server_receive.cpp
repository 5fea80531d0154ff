// The receive thread of a connection and the send paths: the receive
// thread's own answers and SendPdu2 of the target threads.
#include "server/portal_server.h"
#include "common/idle_work.h"

#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/negotiate.h"
#include "server/login_session.h"
#include "server/pdu_build.h"
#include "server/socket_util.h"
#include "server/target_access.h"

#include "platform/crc32c.h"
#include "scsi/unit_seams.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>
#include <vector>

namespace {

// Vectors of one gathered send (the system's IOV_MAX).
constexpr size_t kSendVectors = 1024;
// Vectors one PDU can take: header, AHS, header digest, data, padding, data digest.
constexpr size_t kVectorsPerPdu = 6;

// The digests of one PDU, kept until its gathered send has gone out.
struct PduDigests {
    uint8_t header[4];
    uint8_t data[4];
};

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Bits of the opcode byte no initiator request carries: the reserved bit
// and the bit of the target's opcodes, 0x20-0x3F (RFC 7143).
constexpr uint8_t kNotAnInitiatorRequest = 0x80 | 0x20;

// How long a receive thread looks for the next PDU before it sleeps in recv.
constexpr int64_t kSpinNs = 50000;
// Reads in a row that brought a single PDU before the thread looks for the
// next one instead of sleeping.
constexpr size_t kSingleReadsBeforeSpin = 3;
// Answers a receive thread holds back while it parses further PDUs it has
// already read; past this many bytes they go out at once.
constexpr size_t kHeldAnswerBytes = 256 * 1024;
// A source server's replication session gets its answers in runs of about
// sixteen writes': under load one read brings a whole run of the source's
// writes, and the source answers its hosts from the first answers while
// this thread still writes the rest, instead of after the last of them.
constexpr size_t kHeldPartnerAnswerBytes = 16 * ISCSI_BHS_SIZE;

size_t HeldAnswerLimit(const _PER_SOCKET_CONTEXT* ctx) {
    return ctx->PartnerSession ? kHeldPartnerAnswerBytes : kHeldAnswerBytes;
}

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An initiator at queue depth 1 sends its next command right after each
// answer. Waking a thread that sleeps in recv costs far more than the
// command itself on a virtual machine, so the thread first looks for the
// next PDU for a few tens of microseconds. At deeper queues the wake-up is
// shared by the many PDUs one recv brings, and looking would only burn
// processor time.
void AwaitNextPdu(int socket) {
    const int64_t deadline = nowNs() + kSpinNs;
    do {
        int unread = 0;
        if (::ioctl(socket, FIONREAD, &unread) != 0 || unread > 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (nowNs() < deadline);
}

// The receive window of this thread's connection, while a PDU of it is served.
thread_local const ReceiveWindow* t_window = nullptr;

bool isLoggedIn(const _PER_SOCKET_CONTEXT* ctx) {
    return iscsi_conn_state(&ctx->Conn) == ISCSI_CONN_LOGGED_IN;
}

}  // namespace

DWORD CIocpServer::WorkerThread2(LPVOID ioContext) {
    _PER_SOCKET_CONTEXT* ctx = static_cast<_PER_IO_CONTEXT*>(ioContext)->Owner;
    CIocpServer* server = ctx->Server;
    // Every receive thread's buffer comes from the default server's key.
    auto* buffer = static_cast<uint8_t*>(QzTlsThreadBuf_Get(&g_IscsiTargetServer.m_threadBuf));
    if (buffer != nullptr) {
        idle_work::ThreadScope putOff;
        ReceiveWindow window{buffer, QZ_TLS_BUFFER_SIZE, 0, 0, 0, 0};
        while (server->ReceiveOne(ctx, &window)) {
        }
        idle_work::Run();
        SendHeldAnswers(ctx);
    }
    ReleaseNexusReservation(ctx->Session);
    server->QueueClose(ctx);
    iscsi_session_release(ctx->Session);  // taken for this thread when it started
    ContextRelease(ctx);
    return 0;
}

bool CIocpServer::MoreToRead(_PER_SOCKET_CONTEXT* ctx) {
    if (t_window != nullptr && t_window->Buffered() != 0) return true;
    int unread = 0;
    return ::ioctl(ctx->Socket, FIONREAD, &unread) != 0 || unread > 0;
}

bool CIocpServer::HoldsAnswersOf(const _PER_SOCKET_CONTEXT* ctx) {
    // Only the holder ever stores its own id: a relaxed load suffices.
    return ctx->AnswersHeldBy.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void CIocpServer::HoldAnswersOf(_PER_SOCKET_CONTEXT* ctx, bool hold) {
    const std::thread::id holder = hold ? std::this_thread::get_id() : std::thread::id();
    // Stored only on a change: other threads read the line on every answer.
    if (ctx->AnswersHeldBy.load(std::memory_order_relaxed) != holder)
        ctx->AnswersHeldBy.store(holder, std::memory_order_relaxed);
}

void CIocpServer::SendHeldAnswers(_PER_SOCKET_CONTEXT* ctx) {
    if (!HoldsAnswersOf(ctx)) return;
    HoldAnswersOf(ctx, false);
    LockSendQueue(ctx, kAnyDigests);
    UnlockSendQueue(ctx, SendMode::kMayHold);
}

bool CIocpServer::FillWindow(_PER_SOCKET_CONTEXT* ctx, ReceiveWindow* window, size_t need) {
    if (window->Buffered() >= need) return true;
    if (window->capacity - window->start < need) {
        memmove(window->data, window->data + window->start, window->Buffered());
        window->end -= window->start;
        window->start = 0;
    }
    // Nothing put off (partner writes of the commands read ahead) or
    // unanswered waits while this thread waits for the initiator.
    idle_work::Run();
    SendHeldAnswers(ctx);
    if (window->Buffered() == 0) {
        // Queue depth 1 shows as reads that bring one PDU each, time after time.
        window->singleReads = window->pdusSinceWait == 1 ? window->singleReads + 1 : 0;
        if (window->singleReads >= kSingleReadsBeforeSpin) AwaitNextPdu(ctx->Socket);
    }
    while (window->Buffered() < need) {
        const ssize_t n = ::recv(ctx->Socket, window->data + window->end, window->capacity - window->end, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        window->end += static_cast<size_t>(n);
        ctx->LastArrivalMs.store(MonotonicMs(), std::memory_order_relaxed);
    }
    window->pdusSinceWait = 0;
    return true;
}

// Reads, dispatches and answers one PDU; false ends the connection.
bool CIocpServer::ReceiveOne(_PER_SOCKET_CONTEXT* ctx, ReceiveWindow* window) {
    iscsi_session* session = ctx->Session;
    if (window->Buffered() == 0) window->start = window->end = 0;
    if (!FillWindow(ctx, window, ISCSI_BHS_SIZE)) return false;
    const bool loggedIn = isLoggedIn(ctx);
    // Every line this PDU sets off, whatever writes it, is a stranger's
    // until the connection is a known client.
    StrangerLines stranger(!(loggedIn && SessionKnownForLines(session)));
    // Digests start with the first PDU after the login phase.
    const int flags = loggedIn ? iscsi_session_digest_flags(session) : 0;
    const uint32_t dataLength = bhs::data_segment_length(window->data + window->start);
    const uint64_t wire = pdu_wire_length(window->data + window->start, flags);
    if (dataLength > SERVER_MAX_DATA_SEGMENT || wire > SERVER_RECV_AREA) {
        SysLog("", kLogWarning, "PDU refused: data segment %u bytes exceeds the receive area; connection closed", dataLength);
        return false;
    }
    if (!FillWindow(ctx, window, static_cast<size_t>(wire))) return false;
    const uint8_t* buffer = window->data + window->start;
    window->start += static_cast<size_t>(wire);
    ++window->pdusSinceWait;
    // In the full-feature phase answers wait for the PDUs already read, so
    // that one gathered send carries them all.
    HoldAnswersOf(ctx, loggedIn);
    t_window = window;
    int status = ISCSI_PARSE_OK;
    iscsi_pdu_incore* pdu =
        buffer_to_pdu_ex(buffer, static_cast<size_t>(wire), flags, 1, SERVER_MAX_DATA_SEGMENT, &status);
    if (pdu == nullptr) {
        if (status == ISCSI_PARSE_DATA_DIGEST) {
            // At error recovery level 0 the payload is discarded, the PDU
            // rejected and the connection dropped; nothing reaches a unit.
            SysLog("", kLogWarning, "An iSCSI connection was closed: data it sent arrived damaged (its digest does not match); "
                   "the initiator may log in again.");
            SysLog("", kLogTrace, "Data digest error on opcode 0x%02x; PDU rejected and connection closed", bhs::opcode(buffer));
            iscsi_pdu_incore* reject = BuildReject(buffer, session, ISCSI_REJECT_DATA_DIGEST);
            if (reject != nullptr) SendResponseChain(ctx, reject, nullptr, flags, loggedIn, true);
        } else if (status == ISCSI_PARSE_HEADER_DIGEST) {
            SysLog("", kLogWarning, "An iSCSI connection was closed: a command it sent arrived damaged (its header digest does "
                   "not match); the initiator may log in again.");
        }
        return false;
    }
    const uint8_t opcode = bhs::opcode(pdu->bhs);
    const bool notARequest = (pdu->bhs[bhs::kOpcode] & kNotAnInitiatorRequest) != 0;
    if (notARequest || (loggedIn && opcode == ISCSI_OP_LOGIN)) {
        // A target's opcode or the reserved bit set is nothing a unit or the
        // dispatcher may take for the request it resembles; a login after
        // the login phase starts nothing anew (RFC 7143 11.12).
        SysLog("", kLogTrace, "PDU with opcode byte 0x%02x rejected: %s", pdu->bhs[bhs::kOpcode],
               notARequest ? "not a request an initiator sends" : "a login in the full feature phase");
        iscsi_pdu_incore* reject = BuildReject(pdu->bhs, session, ISCSI_REJECT_PROTOCOL_ERROR);
        free_pdu(pdu);
        if (!loggedIn) {
            if (reject != nullptr) SendResponseChain(ctx, reject, nullptr, flags, loggedIn, true);
            return false;
        }
        return reject == nullptr || SendResponseChain(ctx, reject, nullptr, flags, loggedIn) != 0;
    }
    if (!loggedIn && opcode != ISCSI_OP_LOGIN) {
        // Before login completes only Login PDUs are served.
        SysLog("", kLogTrace, "PDU opcode 0x%02x before login completed; rejected and connection closed", opcode);
        iscsi_pdu_incore* reject = BuildReject(pdu->bhs, session, ISCSI_REJECT_PROTOCOL_ERROR);
        if (reject != nullptr) SendResponseChain(ctx, reject, nullptr, flags, loggedIn, true);
        free_pdu(pdu);
        return false;
    }
    // A connection being closed runs nothing more of what it sent: a
    // partner session ended for its silence may still bring commands its
    // partner sent before it gave the session up.
    if (ctx->Closing.load() != 0) {
        free_pdu(pdu);
        return false;
    }
    // A discovery session's idle time-out starts again with each PDU.
    const uint64_t discoveryTicket = __atomic_load_n(&ctx->DiscoveryTicket, __ATOMIC_ACQUIRE);
    if (discoveryTicket != 0) m_discoveries.Touch(discoveryTicket, MonotonicMs());
    iscsi_pdu_incore* response = HandlePdu(pdu, session, 0, ctx, ctx->IoContext);
    if (!loggedIn && isLoggedIn(ctx)) {
        // A completed login frees its place among the connections not yet
        // logged in; a discovery session takes one among discovery sessions.
        LeaveLoginPhase(ctx);
        ctx->LoginMs.store(MonotonicMs(), std::memory_order_relaxed);
        ctx->PartnerSession = strncmp(session->initiator_name, SCSI_PARTNER_SYNC_INITIATOR, ISCSI_NAME_MAX) == 0;
        if (session->discovery && !AdmitDiscovery(ctx)) {
            if (response == nullptr) {
                free_pdu(pdu);
                return false;
            }
            snprintf(ctx->LoginRefusal, sizeof ctx->LoginRefusal, "%s",
                     "its address, or all addresses together, hold as many discovery sessions as the server takes");
            SetLoginStatus(response->bhs, kLoginStatusOutOfResources);
        }
    }
    if (response == nullptr) return true;
    // A refused login ends the connection (RFC 7143 11.13.5): a failed
    // authentication in particular is never retried against one challenge.
    // Its answer must be out before the connection closes.
    const bool loginRefused = opcode == ISCSI_OP_LOGIN && response->bhs[bhs::kLoginStatusClass] != 0;
    // The one door every refused login's answer leaves by: each reaches the
    // security record with its address and the words of its reason.
    if (loginRefused) LoginSession::RecordRefusal(ctx, response);
    bool ok = SendResponseChain(ctx, response, pdu, flags, loggedIn, loginRefused) != 0;
    free_pdu(pdu);
    return ok && !loginRefused;
}

BOOL CIocpServer::SendResponseChain(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain,
                                    const iscsi_pdu_incore* request, int flags, bool wasLoggedIn, bool waitSent) {
    iscsi_conn* conn = &ctx->Conn;
    LockSendQueue(ctx, flags);
    iscsi_pdu_incore* last = get_last_pdu(chain);
    if (wasLoggedIn) {
        if (bhs::opcode(chain->bhs) == ISCSI_OP_R2T) {
            bhs::set_stat_sn(last->bhs, conn->stat_sn + 1);
        } else {
            uint32_t next = conn->stat_sn + 1;
            if (request != nullptr) {
                const uint32_t expected = bhs::exp_stat_sn(request->bhs);
                if (static_cast<int32_t>(expected - next) > 0) next = expected;
            }
            iscsi_conn_set_stat_sn(conn, next);
            bhs::set_stat_sn(last->bhs, next);
        }
    } else if (conn->state == ISCSI_CONN_LOGGED_IN) {
        // The final login answer: full-feature StatSNs continue from it.
        iscsi_conn_set_stat_sn(conn, bhs::stat_sn(last->bhs));
    }
    QueueLocked(ctx, chain, flags);
    return UnlockSendQueue(ctx, waitSent ? SendMode::kWait : SendMode::kMayHold) ? TRUE : FALSE;
}

void CIocpServer::LockSendQueue(_PER_SOCKET_CONTEXT* ctx, int flags) {
    EnterCriticalSection(&ctx->SendLock);
    // One batch carries one digest setting. The setting changes once, when
    // login ends; a queue still holding PDUs of the other setting is being
    // written by its sender, so it empties.
    while (flags != kAnyDigests && ctx->SendHead != nullptr && ctx->SendFlags != flags) {
        if (HoldsAnswersOf(ctx)) {
            // This thread's own held answers: nobody else would send them.
            HoldAnswersOf(ctx, false);
            UnlockSendQueue(ctx, SendMode::kMayHold);
        } else {
            LeaveCriticalSection(&ctx->SendLock);
            Sleep(1);
        }
        EnterCriticalSection(&ctx->SendLock);
    }
}

void CIocpServer::QueueLocked(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain, int flags) {
    if (ctx->SendHead == nullptr)
        ctx->SendHead = chain;
    else
        ctx->SendTail->next = chain;
    iscsi_pdu_incore* last = chain;
    for (;; last = last->next) {
        ctx->SendQueuedBytes += ISCSI_BHS_SIZE + pdu_data_length(last);
        if (last->next == nullptr) break;
    }
    ctx->SendTail = last;
    ctx->SendFlags = flags;
}

namespace {

// Answers another thread (a partner's receive thread) holds for a
// connection until it has ended what it read ahead; the context stays
// while they are held.
class HeldForeignAnswers : public IIdleWork {
public:
    HeldForeignAnswers(CIocpServer* server, _PER_SOCKET_CONTEXT* ctx) : m_server(server), m_ctx(ctx)
    {
        m_server->CtxtAddRef(ctx);
    }
    ~HeldForeignAnswers() override { m_server->CtxtFree(m_ctx); }
    void RunIdle() override { m_server->SendHeldForeignAnswers(m_ctx); }

private:
    CIocpServer* m_server;
    _PER_SOCKET_CONTEXT* m_ctx;
};

}  // namespace

void CIocpServer::SendHeldForeignAnswers(_PER_SOCKET_CONTEXT* ctx) {
    LockSendQueue(ctx, kAnyDigests);
    UnlockSendQueue(ctx, SendMode::kNow);
}

// The second half of the pair LockSendQueue begins: called with SendLock
// held, returns with it let go.
bool CIocpServer::UnlockSendQueue(_PER_SOCKET_CONTEXT* ctx, SendMode mode) {
    if (mode == SendMode::kLetGo) {
        const bool ok = !ctx->SendFailed;
        LeaveCriticalSection(&ctx->SendLock);
        return ok;
    }
    const bool waitSent = mode == SendMode::kWait;
    const bool heldHere = HoldsAnswersOf(ctx);
    if (mode == SendMode::kMayHold && !heldHere && ctx->Server != nullptr &&
        ctx->SendQueuedBytes < kHeldAnswerBytes &&
        idle_work::HoldsAnswers()) {
        // Sent with the thread's other answers for this connection, before
        // it waits (idle_work::Run).
        const bool ok = !ctx->SendFailed;
        LeaveCriticalSection(&ctx->SendLock);
        if (idle_work::Find(ctx) == nullptr) idle_work::Defer(ctx, std::make_shared<HeldForeignAnswers>(ctx->Server, ctx));
        return ok;
    }
    if (!waitSent && heldHere && ctx->SendQueuedBytes < HeldAnswerLimit(ctx)) {
        // The receive thread sends them with the answers to the PDUs it
        // has read ahead, before it waits for more.
        const bool ok = !ctx->SendFailed;
        LeaveCriticalSection(&ctx->SendLock);
        return ok;
    }
    if (ctx->SendActive) {
        // The sender at work takes this chain with its next batch.
        const bool ok = !ctx->SendFailed;
        LeaveCriticalSection(&ctx->SendLock);
        if (!waitSent) return ok;
        for (;;) {
            Sleep(1);
            EnterCriticalSection(&ctx->SendLock);
            const bool written = !ctx->SendActive && ctx->SendHead == nullptr;
            const bool failed = ctx->SendFailed;
            LeaveCriticalSection(&ctx->SendLock);
            if (written) return !failed;
        }
    }
    ctx->SendActive = true;
    bool ok = true;
    while (ctx->SendHead != nullptr) {
        iscsi_pdu_incore* batch = ctx->SendHead;
        const int flags = ctx->SendFlags;
        const bool failed = ctx->SendFailed;
        ctx->SendHead = ctx->SendTail = nullptr;
        ctx->SendQueuedBytes = 0;
        LeaveCriticalSection(&ctx->SendLock);
        const bool written = !failed && WriteChain(ctx, batch, flags);
        free_pdu(batch);
        EnterCriticalSection(&ctx->SendLock);
        if (!written) {
            ctx->SendFailed = true;
            ok = false;
        }
    }
    ctx->SendActive = false;
    LeaveCriticalSection(&ctx->SendLock);
    return ok;
}

// Writes the chain with gathered sends: headers, data segments, padding and
// digests go straight from the records, never copied into a send buffer.
bool CIocpServer::WriteChain(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain, int flags) {
    if (__atomic_load_n(&ctx->Conn.socket, __ATOMIC_ACQUIRE) == ISCSI_NO_SOCKET) return false;
    static const uint8_t kZeros[4] = {0, 0, 0, 0};
    // Per thread and kept: once warm, a send allocates nothing.
    thread_local std::vector<iovec> vectors;
    thread_local std::vector<PduDigests> digests;
    size_t count = 0;
    for (const iscsi_pdu_incore* pdu = chain; pdu != nullptr; pdu = pdu->next) ++count;
    if (digests.size() < count) digests.resize(count);
    vectors.clear();
    vectors.reserve(kSendVectors);
    size_t index = 0;
    for (iscsi_pdu_incore* pdu = chain; pdu != nullptr; pdu = pdu->next, ++index) {
        const uint32_t ahs = static_cast<uint32_t>(pdu->ahs_length);
        const uint32_t length = pdu_data_length(pdu);
        // A record whose length field promises more data than its buffer
        // holds would send what lies past that buffer.
        if ((ahs & 3u) != 0 || ahs > 1020) return false;
        if (length != 0 && (pdu->data == nullptr || (pdu->data_capacity != 0 && length > pdu->data_capacity)))
            return false;
        if (vectors.size() + kVectorsPerPdu > kSendVectors) {
            if (!SendAllVectors(ctx->Socket, vectors.data(), vectors.size())) return false;
            vectors.clear();
        }
        bhs::set_total_ahs_length(pdu->bhs, static_cast<uint8_t>(ahs / 4));
        PduDigests& digest = digests[index];
        vectors.push_back({pdu->bhs, ISCSI_BHS_SIZE});
        if (ahs != 0) vectors.push_back({pdu->ahs, ahs});
        if (flags & ISCSI_DIGEST_HEADER) {
            uint32_t crc = 0;
            crc32c(pdu->bhs, ISCSI_BHS_SIZE, CRC32C_START, &crc);
            if (ahs != 0) crc32c(pdu->ahs, ahs, 0, &crc);
            putLe32(digest.header, crc);
            vectors.push_back({digest.header, 4});
        }
        if (length == 0) continue;
        const uint32_t padding = ((length + 3u) & ~3u) - length;
        vectors.push_back({pdu->data, length});
        if (padding != 0) vectors.push_back({const_cast<uint8_t*>(kZeros), padding});
        if (flags & ISCSI_DIGEST_DATA) {
            uint32_t crc = 0;
            crc32c(pdu->data, length, CRC32C_START, &crc);
            if (padding != 0) crc32c(kZeros, padding, 0, &crc);
            putLe32(digest.data, crc);
            vectors.push_back({digest.data, 4});
        }
    }
    return vectors.empty() || SendAllVectors(ctx->Socket, vectors.data(), vectors.size());
}

int CIocpServer::SendPdu2(iscsi_pdu_incore* chain, void* socketContext, void* ioContext) {
    auto* ctx = static_cast<_PER_SOCKET_CONTEXT*>(socketContext);
    auto* io = static_cast<_PER_IO_CONTEXT*>(ioContext);
    if (chain == nullptr) {
        ReleaseIoContext(io);
        return 1;
    }
    if (ctx == nullptr) {
        free_pdu(chain);
        return 0;
    }
    const bool loggedIn = ctx->Session != nullptr && isLoggedIn(ctx);
    const int flags = loggedIn ? iscsi_session_digest_flags(ctx->Session) : 0;
    LockSendQueue(ctx, flags);
    if (loggedIn) {
        iscsi_pdu_incore* last = get_last_pdu(chain);
        // An R2T names the next StatSN without using it up; a PDU whose
        // StatSN is already set keeps it.
        if (bhs::opcode(chain->bhs) == ISCSI_OP_R2T) {
            bhs::set_stat_sn(last->bhs, ctx->Conn.stat_sn + 1);
        } else if (bhs::stat_sn(last->bhs) == 0) {
            iscsi_conn_set_stat_sn(&ctx->Conn, ctx->Conn.stat_sn + 1);
            bhs::set_stat_sn(last->bhs, ctx->Conn.stat_sn);
        }
    }
    // The queue owns the chain from here; a sender frees it once written.
    QueueLocked(ctx, chain, flags);
    return UnlockSendQueue(ctx, SendMode::kMayHold) ? 1 : 0;
}

BOOL CIocpServer::SendDataNow(iscsi_pdu_incore* chain, void* socketContext) {
    auto* ctx = static_cast<_PER_SOCKET_CONTEXT*>(socketContext);
    if (chain == nullptr || ctx == nullptr || ctx->Session == nullptr || !isLoggedIn(ctx)) return FALSE;
    LockSendQueue(ctx, iscsi_session_digest_flags(ctx->Session));
    if (ctx->SendFailed) {
        UnlockSendQueue(ctx, SendMode::kLetGo);
        return FALSE;
    }
    // No StatSN: these PDUs carry no status.
    QueueLocked(ctx, chain, iscsi_session_digest_flags(ctx->Session));
    UnlockSendQueue(ctx, SendMode::kWait);
    return TRUE;
}
