// Moving bytes on a connection. Every connection is TCP here; the RDMA (iSER)
// entry points exist so callers link, and every one of them fails.
#pragma once

#include <cstddef>
#include <cstdint>

struct iscsi_conn;
struct iscsi_rdma_cmd_desc;

int iscsi_transport_send(iscsi_conn* conn, const void* buffer, int length);
int iscsi_transport_recv(iscsi_conn* conn, void* buffer, int size);
// Wakes a thread blocked on the connection and fails its later transfers,
// leaving the descriptor open: the thread that reads it closes it, so its
// number cannot be reused under a read still in progress. That close resets
// the connection and drops what the kernel still held for the peer.
int iscsi_transport_interrupt(iscsi_conn* conn);
int iscsi_transport_request_disconnect(iscsi_conn* conn);
void iscsi_transport_cleanup_conn(iscsi_conn* conn);
void iscsi_transport_init_command_mr(iscsi_rdma_cmd_desc* desc);
void iscsi_transport_release_command_mr(iscsi_rdma_cmd_desc* desc);
int iscsi_transport_prepare_command_mr(iscsi_conn* conn, const void* writeData, uint32_t writeLength,
                                       void* readBuffer, uint32_t readLength, uint32_t flags,
                                       iscsi_rdma_cmd_desc* desc);
void iscsi_transport_clear_command_desc(iscsi_conn* conn);
int iscsi_transport_send_datain_direct(iscsi_conn* conn, const void* header, const void* data,
                                       int length);

// The RDMA stub.
inline constexpr char ISCSI_RDMA_UNAVAILABLE[] = "RDMA transport unavailable";
int iscsi_rdma_connect(void* context);
int iscsi_rdma_listen(void* context);
int iscsi_rdma_accept(void* context);
int iscsi_rdma_send(void* context, const void* buffer, int length);
int iscsi_rdma_recv(void* context, void* buffer, int size);
int iscsi_rdma_send_msg(void* context, const void* buffer, int length);
int iscsi_rdma_recv_msg(void* context, void* buffer, int size);
int iscsi_rdma_write(void* context, const void* buffer, int length);
int iscsi_rdma_read(void* context, void* buffer, int size);
int iscsi_rdma_send_control_direct(void* context, const void* buffer, int length);
int iscsi_rdma_read_zerocopy(void* context, void** buffer, int size);
void iscsi_rdma_request_disconnect(void* context);
void iscsi_rdma_close(void* context);
void iscsi_rdma_listener_close(void* context);
void iscsi_rdma_describe_last_failure(void* context, char* text, size_t size);
