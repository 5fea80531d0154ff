// TCP transport of a connection and the RDMA stub.
#include "iscsi/transport.h"

#include "platform/pal.h"
#include "iscsi/session.h"

#include <atomic>
#include <cstring>
#include <sys/socket.h>

namespace {

// The socket field is read by a receiving thread while another may clear it.
std::atomic_ref<int64_t> socketOf(iscsi_conn* conn) { return std::atomic_ref<int64_t>(conn->socket); }

}  // namespace

int iscsi_transport_send(iscsi_conn* conn, const void* buffer, int length) {
    if (conn == nullptr || buffer == nullptr || length <= 0) return -1;
    const int64_t sock = socketOf(conn).load();
    return sock == ISCSI_NO_SOCKET ? -1 : PAL_Send(static_cast<int>(sock), buffer, length);
}

int iscsi_transport_recv(iscsi_conn* conn, void* buffer, int size) {
    if (conn == nullptr || buffer == nullptr || size <= 0) return -1;
    const int64_t sock = socketOf(conn).load();
    return sock == ISCSI_NO_SOCKET ? -1 : PAL_Recv(static_cast<int>(sock), buffer, size);
}

int iscsi_transport_interrupt(iscsi_conn* conn) {
    if (conn == nullptr) return 0;
    const int64_t sock = socketOf(conn).load();
    if (sock == ISCSI_NO_SOCKET) return 0;
    // A connection cut on purpose is reset when it closes: commands still
    // queued in the kernel for a peer that fell silent would otherwise go
    // out, and be run there, once the link returns.
    PAL_SetAbortiveLinger(static_cast<int>(sock));
    return shutdown(static_cast<int>(sock), SHUT_RDWR);
}

int iscsi_transport_request_disconnect(iscsi_conn* conn) {
    if (conn == nullptr) return 0;
    // Taken out first so that a later close_connection never closes a
    // descriptor number the process may already have reused.
    const int64_t sock = socketOf(conn).exchange(ISCSI_NO_SOCKET);
    if (sock == ISCSI_NO_SOCKET) return 0;
    shutdown(static_cast<int>(sock), SHUT_RDWR);  // wakes a thread blocked in recv
    return PAL_Close(static_cast<int>(sock));
}

void iscsi_transport_cleanup_conn(iscsi_conn* conn) {
    if (conn == nullptr) return;
    memset(&conn->rdma, 0, sizeof conn->rdma);
}

void iscsi_transport_init_command_mr(iscsi_rdma_cmd_desc* desc) {
    if (desc != nullptr) memset(desc, 0, sizeof *desc);
}

void iscsi_transport_release_command_mr(iscsi_rdma_cmd_desc* desc) {
    if (desc != nullptr) memset(desc, 0, sizeof *desc);
}

int iscsi_transport_prepare_command_mr(iscsi_conn* conn, const void*, uint32_t, void*, uint32_t,
                                       uint32_t, iscsi_rdma_cmd_desc* desc) {
    if (desc == nullptr) return -1;
    memset(desc, 0, sizeof *desc);
    iscsi_transport_clear_command_desc(conn);
    return 0;
}

void iscsi_transport_clear_command_desc(iscsi_conn* conn) {
    if (conn != nullptr) memset(&conn->rdma.command, 0, sizeof conn->rdma.command);
}

int iscsi_transport_send_datain_direct(iscsi_conn* conn, const void* header, const void* data,
                                       int length) {
    if (conn == nullptr || header == nullptr || data == nullptr || length <= 0) return -1;
    return 1;  // never placed directly: the caller sends the PDU normally
}

int iscsi_rdma_connect(void*) { return -1; }
int iscsi_rdma_listen(void*) { return -1; }
int iscsi_rdma_accept(void*) { return -1; }
int iscsi_rdma_send(void*, const void*, int) { return -1; }
int iscsi_rdma_recv(void*, void*, int) { return -1; }
int iscsi_rdma_send_msg(void*, const void*, int) { return -1; }
int iscsi_rdma_recv_msg(void*, void*, int) { return -1; }
int iscsi_rdma_write(void*, const void*, int) { return -1; }
int iscsi_rdma_read(void*, void*, int) { return -1; }
int iscsi_rdma_send_control_direct(void*, const void*, int) { return -1; }
int iscsi_rdma_read_zerocopy(void*, void**, int) { return 0; }
void iscsi_rdma_request_disconnect(void*) {}
void iscsi_rdma_close(void*) {}
void iscsi_rdma_listener_close(void*) {}

void iscsi_rdma_describe_last_failure(void*, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    size_t n = strnlen(ISCSI_RDMA_UNAVAILABLE, size - 1);
    memcpy(text, ISCSI_RDMA_UNAVAILABLE, n);
    text[n] = '\0';
}
