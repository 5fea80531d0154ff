// Socket helpers of the portal server: options of accepted sockets, whole
// sends and receives, the connection's addresses.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>

struct iscsi_conn;

// SO_KEEPALIVE with a first probe after SERVER_KEEPALIVE_IDLE_S, then every
// SERVER_KEEPALIVE_INTERVAL_S, dropped after SERVER_KEEPALIVE_COUNT misses,
// so a vanished initiator does not hold its target for hours. 0 or -errno.
int SetSocketKeepAlive(int socket);
// TCP_NODELAY, 16 MiB buffers and keep-alive for an accepted connection.
void ConfigureAcceptedSocket(int socket);
// CLOCK_MONOTONIC in milliseconds: the server's time-outs and quiet spans.
int64_t MonotonicMs();
// Writes all bytes (never raising SIGPIPE); false on failure or a closed peer.
bool SendAll(int socket, const void* data, size_t length);
// Writes every byte the vectors describe with gathered sends (never raising
// SIGPIPE), advancing the vectors past what went out; false on failure.
struct iovec;
bool SendAllVectors(int socket, struct iovec* vectors, size_t count);
// The connection's family (stored form: 2 or 30) and both addresses, from
// the accepted socket; the peer's IPv4 address (network order) into *peer4.
void FillConnectionAddresses(int socket, iscsi_conn* conn, ULONG* peer4);
