// The initiator's connection: connecting to a portal, closing, and moving
// whole PDUs on the socket.
#include "iscsi/initiator.h"
#include "iscsi/initiator_internal.h"

#include "platform/pal.h"
#include "iscsi/transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

using namespace initiator_detail;

namespace {

// Opens and closes a session's TCP connection and moves whole PDUs over it. create_connection
// chooses the transport, connects a socket and leaves the connection record in the login state,
// attached to the session. After that send_pdu flattens a PDU chain for send_bytes, while
// ReceivePdu reads a header, checks its lengths and then reads the rest. Both directions loop over
// partial transfers. close_connection tears the transport down before it frees the record.
enum class Transport { Auto, Tcp, Rdma };

Transport transportOf(const iscsi_session* session) {
    const char* text = session->transport;
    if (text == nullptr || strcasecmp(text, "auto") == 0) return Transport::Auto;
    if (strcasecmp(text, "rdma") == 0 || strcasecmp(text, "iser") == 0) return Transport::Rdma;
    // Text that matches none of the names above, a misspelling included, selects TCP.
    return Transport::Tcp;
}

const char* transportName(Transport transport) {
    switch (transport) {
    case Transport::Auto: return "auto";
    case Transport::Rdma: return "rdma";
    default: return "tcp";
    }
}

// Returned by value, so two addresses can appear in one log call without sharing a static buffer.
struct AddressText {
    char text[INET_ADDRSTRLEN + 16];
};

AddressText formatAddress(uint32_t address) {
    AddressText out{};
    in_addr a{};
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, out.text, sizeof out.text) == nullptr)
        snprintf(out.text, sizeof out.text, "0x%08x", address);
    return out;
}

// The errno a socket call left behind, negated; -1 when it left none.
int socketError() { return errno != 0 ? -errno : -1; }

// Keep-alive finds a dead portal; without Nagle a lone Data-Out or command
// is not held back waiting for the previous segment's acknowledgement.
void tuneSocket(int sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Asks the socket which address it got, since without a bind the system chooses it. If the query
// fails, the field keeps its earlier value.
void recordLocalAddress(iscsi_conn* conn, int sock) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        memcpy(conn->local_address, &local.sin_addr.s_addr, 4);
}

// Reads exactly length bytes; 0, or the failure as ReceivePdu reports it.
int readAll(iscsi_conn* conn, uint8_t* buffer, size_t length) {
    while (length > 0) {
        // Cleared so that a failure without an errno of its own is reported as -1 and not as some
        // older error.
        errno = 0;
        int n = iscsi_transport_recv(conn, buffer, static_cast<int>(length));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream, even between two PDUs, and is reported as -1.
        if (n <= 0) return n == 0 ? -1 : socketError();
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

namespace initiator_detail {

PduPtr ReceivePdu(iscsi_conn* conn, int* error) {
    *error = -1;
    if (conn == nullptr) return nullptr;
    uint8_t header[ISCSI_BHS_SIZE];
    int rc = readAll(conn, header, sizeof header);
    if (rc != 0) {
        *error = rc;
        return nullptr;
    }
    // Must come before the allocation, whose size is derived from these lengths. The refused bytes
    // stay unread on the socket, so a later read would not start at a PDU boundary.
    if (!DataSegmentWithinLimit(header)) return nullptr;
    const size_t total = static_cast<size_t>(pdu_wire_length(header, 0));
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(total);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    memcpy(buffer.data(), header, sizeof header);
    rc = readAll(conn, buffer.data() + sizeof header, total - sizeof header);
    if (rc != 0) {
        *error = rc;
        return nullptr;
    }
    int status = 0;
    // The error becomes 0 only when parsing yields a PDU; until then the initial -1 stands for a
    // refused header, lack of memory or a malformed PDU.
    PduPtr pdu(buffer_to_pdu_ex(buffer.data(), total, 0, 1, ISCSI_INITIATOR_MAX_RECV, &status));
    if (pdu != nullptr) *error = 0;
    return pdu;
}

}  // namespace initiator_detail

int create_connection(iscsi_session* session, uint32_t localAddress, int newRecord) {
    if (session == nullptr) return -1;
    // A record is allocated on request or when the session has none. Otherwise the existing one is
    // reused, after its old transport has been asked to disconnect.
    const bool allocate = newRecord || session->conn == nullptr;
    // One connection a session: a record it is replacing is closed first.
    if (allocate && session->conn != nullptr) close_connection(session);
    iscsi_conn* conn = allocate ? static_cast<iscsi_conn*>(PAL_Alloc(sizeof(iscsi_conn))) : session->conn;
    if (conn == nullptr) return -1;
    if (allocate)
        iscsi_conn_init(conn);
    else
        iscsi_transport_request_disconnect(conn);
    // Frees only a record allocated by this call; a reused one still belongs to the session.
    auto release = [&] {
        if (allocate) PAL_Free(conn);
    };

    const uint16_t port = static_cast<uint16_t>(session->target_port);
    const AddressText target = formatAddress(session->target_address);
    const AddressText local = formatAddress(localAddress);
    const Transport transport = transportOf(session);
    PAL_Log("Initiator create_connection: target=%s:%u local=%s transport=%s renew=%d", target.text, port,
            local.text, transportName(transport), newRecord);
    // An explicit RDMA request fails here, before a socket exists. "auto" passes this test and
    // connects over TCP.
    if (transport == Transport::Rdma) {
        PAL_Log("RDMA requested for %s:%u from %s but RDMA is not enabled on this platform; no TCP fallback",
                target.text, port, local.text);
        release();
        return -1;
    }

    errno = 0;
    const int sock = PAL_Create();
    if (sock < 0) {
        int rc = socketError();
        release();
        return rc;
    }
    tuneSocket(sock);
    // Address 0 skips the bind and lets the system choose; port 0 asks for an ephemeral port.
    if (localAddress != 0) {
        int rc = PAL_Bind(sock, localAddress, 0);
        if (rc != 0) {
            PAL_Log("Socket bind error %x", static_cast<unsigned>(rc));
            PAL_Log("Initiator bind failed: local=%s target=%s:%u ret=%u wsa=%d", local.text, target.text, port,
                    static_cast<unsigned>(rc), rc);
            PAL_Close(sock);
            release();
            return rc;
        }
    }
    conn->state = ISCSI_CONN_CONNECTING;
    int rc = PAL_Connect(sock, session->target_address, htons(port));
    if (rc != 0) {
        PAL_Log("Socket connect error %x", static_cast<unsigned>(rc));
        PAL_Log("Initiator connect failed: target=%s:%u local=%s ret=%u transport=tcp", target.text, port,
                local.text, static_cast<unsigned>(rc));
        // Matters for a reused record, which outlives this failure and would otherwise stay in the
        // connecting state.
        conn->state = ISCSI_CONN_IDLE;
        PAL_Close(sock);
        release();
        return rc;
    }
    // Stored only once connected; until then the failure paths close the local descriptor
    // themselves.
    conn->socket = sock;
    conn->transport = ISCSI_TRANSPORT_TCP;
    memset(&conn->rdma, 0, sizeof conn->rdma);
    PAL_Log("Initiator connection established: target=%s:%u local=%s transport=%s", target.text, port,
            local.text, "tcp");

    conn->state = ISCSI_CONN_LOGIN;
    conn->login_stage = 0;
    conn->exp_stat_sn = 1;
    conn->chap_state = 0;
    conn->address_family = AF_INET;
    memset(conn->remote_address, 0, sizeof conn->remote_address);
    memcpy(conn->remote_address, &session->target_address, 4);
    // The session holds the port in host order, the record in network order: 3260 is stored as
    // bytes 0C BC.
    conn->remote_port = htons(port);
    recordLocalAddress(conn, sock);
    conn->heap_allocated = 1;
    // Attached last, so the failure returns above can free a new record without leaving the
    // session pointing at it.
    if (allocate) iscsi_session_add_conn(session, conn);
    return 0;
}

// Does nothing and returns 0 when there is no connection, so a repeated call is harmless. A heap
// record is freed and the session's pointer cleared, which makes copies of that pointer held
// elsewhere invalid. Other records stay attached, marked closed.
int close_connection(iscsi_session* session) {
    if (session == nullptr || session->conn == nullptr) return 0;
    iscsi_conn* conn = session->conn;
    iscsi_transport_request_disconnect(conn);
    iscsi_transport_cleanup_conn(conn);
    conn->state = ISCSI_CONN_CLOSED;
    if (conn->heap_allocated) {
        PAL_Free(conn);
        session->conn = nullptr;
    }
    return 0;
}

int send_bytes(iscsi_conn* conn, const uint8_t* data, size_t size) {
    if (conn == nullptr) return -1;
    for (size_t sent = 0; sent < size;) {
        errno = 0;
        // A piece is at most 1 GiB so that its size fits the int parameter; 3 GiB would take at
        // least three calls.
        const size_t piece = std::min<size_t>(size - sent, 1u << 30);
        int n = iscsi_transport_send(conn, data + sent, static_cast<int>(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return socketError();
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int send_pdu(iscsi_conn* conn, const iscsi_pdu_incore* chain) {
    if (conn == nullptr) return -1;
    std::vector<uint8_t> buffer;
    // The whole chain is encoded before the first byte is sent, so an encoding failure leaves
    // nothing half-written on the stream.
    if (append_pdu_bytes(chain, &buffer) != 0) return -1;
    return send_bytes(conn, buffer.data(), buffer.size());
}

iscsi_pdu_incore* recv_pdu(iscsi_conn* conn) {
    int error = 0;
    // Ownership passes to the caller, who must release the PDU with free_pdu. Null covers every
    // failure, and the reason is dropped.
    return ReceivePdu(conn, &error).release();
}
