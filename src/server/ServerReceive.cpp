// The receive thread of a connection and the send paths: the receive
// thread's own answers and SendPdu2 of the target threads.
#include "server/IocpServer.h"

#include "eventlog/eventlog.h"
#include "iscsi/negotiate.h"
#include "server/pdu_build.h"
#include "server/socket_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Serialised PDUs are gathered in blocks of this size before a send.
constexpr size_t kSendBlock = 256 * 1024;

uint32_t dataSegmentLength(const uint8_t* bhs) {
    return (static_cast<uint32_t>(bhs[5]) << 16) | (static_cast<uint32_t>(bhs[6]) << 8) | bhs[7];
}

bool isLoggedIn(const _PER_SOCKET_CONTEXT* ctx) {
    return __atomic_load_n(&ctx->Conn.state, __ATOMIC_ACQUIRE) == ISCSI_CONN_LOGGED_IN;
}

}  // namespace

DWORD CIocpServer::WorkerThread2(LPVOID ioContext) {
    _PER_SOCKET_CONTEXT* ctx = static_cast<_PER_IO_CONTEXT*>(ioContext)->Owner;
    CIocpServer* server = ctx->Server;
    // Every receive thread's buffer comes from the default server's key.
    auto* buffer = static_cast<uint8_t*>(QzTlsThreadBuf_Get(&g_IscsiTargetServer.m_threadBuf));
    if (buffer != nullptr)
        while (server->ReceiveOne(ctx, buffer)) {
        }
    ReleaseNexusReservation(ctx->Session);
    server->QueueClose(ctx);
    ContextRelease(ctx);
    return 0;
}

// Reads, dispatches and answers one PDU; false ends the connection.
bool CIocpServer::ReceiveOne(_PER_SOCKET_CONTEXT* ctx, uint8_t* buffer) {
    iscsi_session* session = ctx->Session;
    if (!RecvExact(ctx->Socket, buffer, ISCSI_BHS_SIZE)) return false;
    const bool loggedIn = isLoggedIn(ctx);
    // Digests start with the first PDU after the login phase.
    const int flags = loggedIn ? iscsi_session_digest_flags(session) : 0;
    const uint32_t dataLength = dataSegmentLength(buffer);
    const uint64_t wire = pdu_wire_length(buffer, flags);
    if (dataLength > SERVER_MAX_DATA_SEGMENT || wire > SERVER_RECV_AREA) {
        SysLog("", 1, "PDU refused: data segment %u bytes exceeds the receive area; connection closed", dataLength);
        return false;
    }
    if (!RecvExact(ctx->Socket, buffer + ISCSI_BHS_SIZE, static_cast<size_t>(wire - ISCSI_BHS_SIZE))) return false;
    int status = ISCSI_PARSE_OK;
    iscsi_pdu_incore* pdu = buffer_to_pdu_ex(buffer, static_cast<size_t>(wire), flags, 1, SERVER_MAX_DATA_SEGMENT, &status);
    uint8_t* sendArea = buffer + SERVER_RECV_AREA;
    if (pdu == nullptr) {
        if (status == ISCSI_PARSE_DATA_DIGEST) {
            // At error recovery level 0 the payload is discarded, the PDU
            // rejected and the connection dropped; nothing reaches a unit.
            SysLog("", 1, "Data digest error on opcode 0x%02x; PDU rejected and connection closed", buffer[0] & 0x3F);
            iscsi_pdu_incore* reject = BuildReject(buffer, session, ISCSI_REJECT_DATA_DIGEST);
            if (reject != nullptr) {
                SendResponseChain(ctx, reject, nullptr, flags, loggedIn, sendArea, SERVER_SEND_AREA);
                free_pdu(reject);
            }
        } else if (status == ISCSI_PARSE_HEADER_DIGEST) {
            SysLog("", 1, "Header digest error; connection closed");
        }
        return false;
    }
    const uint8_t opcode = pdu->bhs[0] & 0x3F;
    if (!loggedIn && opcode != ISCSI_OP_LOGIN) {
        // Before login completes only Login PDUs are served.
        SysLog("", 1, "PDU opcode 0x%02x before login completed; rejected and connection closed", opcode);
        iscsi_pdu_incore* reject = BuildReject(pdu->bhs, session, ISCSI_REJECT_PROTOCOL_ERROR);
        if (reject != nullptr) {
            SendResponseChain(ctx, reject, nullptr, flags, loggedIn, sendArea, SERVER_SEND_AREA);
            free_pdu(reject);
        }
        free_pdu(pdu);
        return false;
    }
    iscsi_pdu_incore* response = HandlePdu(pdu, session, 0, ctx, ctx->IoContext);
    if (response == nullptr) return true;
    bool ok = SendResponseChain(ctx, response, pdu, flags, loggedIn, sendArea, SERVER_SEND_AREA) != 0;
    // A refused login ends the connection (RFC 7143 11.13.5): a failed
    // authentication in particular is never retried against one challenge.
    const bool loginRefused = opcode == ISCSI_OP_LOGIN && response->bhs[36] != 0;
    free_pdu(response);
    free_pdu(pdu);
    return ok && !loginRefused;
}

BOOL CIocpServer::SendResponseChain(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain,
                                    const iscsi_pdu_incore* request, int flags, bool wasLoggedIn, uint8_t* area,
                                    size_t areaSize) {
    iscsi_conn* conn = &ctx->Conn;
    EnterCriticalSection(&ctx->SendLock);
    iscsi_pdu_incore* last = get_last_pdu(chain);
    if (wasLoggedIn) {
        if ((chain->bhs[0] & 0x3F) == ISCSI_OP_R2T) {
            pdu_set_be32(last->bhs + 24, conn->stat_sn + 1);
        } else {
            uint32_t next = conn->stat_sn + 1;
            if (request != nullptr) {
                const uint32_t expected = pdu_get_be32(request->bhs + 28);
                if (static_cast<int32_t>(expected - next) > 0) next = expected;
            }
            conn->stat_sn = next;
            pdu_set_be32(last->bhs + 24, next);
        }
    } else if (conn->state == ISCSI_CONN_LOGGED_IN) {
        // The final login answer: full-feature StatSNs continue from it.
        conn->stat_sn = pdu_get_be32(last->bhs + 24);
    }
    bool ok = WriteChain(ctx, chain, flags, area, areaSize);
    LeaveCriticalSection(&ctx->SendLock);
    return ok;
}

// Serialises the chain into the area block by block and writes it; a PDU
// larger than the area gets a buffer of its own.
bool CIocpServer::WriteChain(_PER_SOCKET_CONTEXT* ctx, iscsi_pdu_incore* chain, int flags, uint8_t* area,
                             size_t areaSize) {
    if (__atomic_load_n(&ctx->Conn.socket, __ATOMIC_ACQUIRE) == ISCSI_NO_SOCKET) return false;
    size_t used = 0;
    for (iscsi_pdu_incore* pdu = chain; pdu != nullptr; pdu = pdu->next) {
        int size = 0;
        pdu_to_buffer(pdu, nullptr, &size, flags);
        if (size <= 0) return false;
        if (used + static_cast<size_t>(size) > areaSize && used > 0) {
            if (!SendAll(ctx->Socket, area, used)) return false;
            used = 0;
        }
        if (static_cast<size_t>(size) > areaSize) {
            std::vector<uint8_t> own(static_cast<size_t>(size));
            int room = size;
            if (pdu_to_buffer(pdu, own.data(), &room, flags) < 0 || !SendAll(ctx->Socket, own.data(), own.size()))
                return false;
            continue;
        }
        int room = static_cast<int>(areaSize - used);
        if (pdu_to_buffer(pdu, area + used, &room, flags) < 0) return false;
        used += static_cast<size_t>(room);
    }
    return used == 0 || SendAll(ctx->Socket, area, used);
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
    thread_local std::vector<uint8_t> area;
    if (area.size() < kSendBlock) area.resize(kSendBlock);
    EnterCriticalSection(&ctx->SendLock);
    if (loggedIn) {
        iscsi_pdu_incore* last = get_last_pdu(chain);
        if ((chain->bhs[0] & 0x3F) == ISCSI_OP_R2T)
            pdu_set_be32(last->bhs + 24, ctx->Conn.stat_sn + 1);
        else if (pdu_get_be32(last->bhs + 24) == 0)
            pdu_set_be32(last->bhs + 24, ++ctx->Conn.stat_sn);
    }
    bool ok = WriteChain(ctx, chain, flags, area.data(), area.size());
    LeaveCriticalSection(&ctx->SendLock);
    free_pdu(chain);
    return ok ? 1 : 0;
}
