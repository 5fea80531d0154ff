// The iSCSI server pools of a managed storage server as a REST resource:
// /storageservers/<sid>/serverpools lists, shows, adds, changes, starts,
// stops and removes the listening iSCSI servers. A pool is named in the URL
// by its stored "id" and reached through its live handle.
#pragma once

#include "common/records.h"
#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>

// Routes one request; path runs from "/serverpools" on, server is the
// storage server's handle.
void server_pools_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

// The operations (pool: the live handle of the pool in the URL).
void server_pools_json(shttpd_arg* arg, uint64_t server);
void server_pool_json(shttpd_arg* arg, uint64_t server, MHANDLE pool);
void server_pool_add(shttpd_arg* arg, uint64_t server);
void server_pool_update(shttpd_arg* arg, uint64_t server, MHANDLE pool);
void server_pool_start(shttpd_arg* arg, uint64_t server, MHANDLE pool);
void server_pool_stop(shttpd_arg* arg, uint64_t server, MHANDLE pool);
void server_pool_delete(shttpd_arg* arg, uint64_t server, MHANDLE pool);

// The server-pool object of a record; its remote-control password is shown
// masked only.
Json::Value server_pool_json_object(const _ISCSI_SERVER_CONFIG& record, MHANDLE pool, DWORD started);
