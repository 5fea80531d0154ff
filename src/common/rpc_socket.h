// Whole transfers on a RemoteCall socket, for both ends: partial sends and
// receives are continued until every byte has moved. Each end maps the
// outcome onto its own result codes.
#pragma once

#include <cstddef>
#include <cstdint>

enum class RpcIo {
    Done,    // every byte moved (at once for a length of 0)
    Closed,  // the peer closed the connection (a transfer of 0 bytes)
    Failed,  // the call failed; *error holds errno (EAGAIN after a time-out)
};

// Sends never raise SIGPIPE (MSG_NOSIGNAL); EINTR is retried.
RpcIo RpcSendAll(int socket, const void* data, size_t length, int* error);
RpcIo RpcRecvAll(int socket, void* buffer, size_t length, int* error);

// Send and receive time-outs of the socket in milliseconds (0 = none).
bool RpcSetSocketTimeouts(int socket, uint32_t sendMs, uint32_t recvMs);
