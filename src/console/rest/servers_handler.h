// The top of the REST tree: /storageservers, its own resources (the managed
// servers, their search on the network, a server's mail settings) and the
// hand-over to the resources below one server.
#pragma once

#include "console/remote_call_client.h"
#include "console/rest/shttpd.h"

#include <cstdint>
#include <functional>

// Routes one request; path is the whole path from "/storageservers".
void servers_handler(shttpd_arg* arg, const char* path, const char* method);

// The storage-server operations (handle: the server from the URL).
void servers_json(shttpd_arg* arg);
void server_json(shttpd_arg* arg, uint64_t handle);
void server_add(shttpd_arg* arg);
void server_update(shttpd_arg* arg, uint64_t handle);
void server_delete(shttpd_arg* arg, uint64_t handle);
void find_server_json(shttpd_arg* arg);
void server_smtp_json(shttpd_arg* arg, uint64_t handle);
void server_smtp_update(shttpd_arg* arg, uint64_t handle);
// Sends a test mail with the stored mail settings.
void server_smtp_test(shttpd_arg* arg, uint64_t handle);

// The network search find_server_json runs: CRemoteCallClient::Discovery's
// shape. Tests point it at a server on loopback instead of a broadcast.
using ServerDiscovery = std::function<DWORD(DWORD port, char* list, DWORD* size)>;
void SetServerDiscovery(ServerDiscovery discovery);
