// The CHAP accounts of a managed storage server as REST resources:
// /storageservers/<sid>/users and /groups list, show, add, change and remove
// users and groups and who belongs to which group. Accounts are named in the
// URL by their stored numeric ID, passed to the server unchanged. Secrets
// are taken from bodies and never shown.
#pragma once

#include "console/remote_call_client.h"
#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>

// Route one request; path runs from "/users" or "/groups" on, server is the
// storage server's handle.
void users_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void groups_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

// User operations (id: the user's stored ID).
void users_json(shttpd_arg* arg, uint64_t server);
void user_json(shttpd_arg* arg, uint64_t server, DWORD id, bool allGroups);
void user_add(shttpd_arg* arg, uint64_t server);
void user_update(shttpd_arg* arg, uint64_t server, DWORD id);
void user_delete(shttpd_arg* arg, uint64_t server, DWORD id);

// Group operations (id: the group's stored ID).
void groups_json(shttpd_arg* arg, uint64_t server);
void group_json(shttpd_arg* arg, uint64_t server, DWORD id, bool allUsers);
void group_add(shttpd_arg* arg, uint64_t server);
void group_update(shttpd_arg* arg, uint64_t server, DWORD id);
void group_delete(shttpd_arg* arg, uint64_t server, DWORD id);

// The objects: a user with its group names (and, when asked, every group of
// the server marked "IsOwn"); a group with its members (and, when asked,
// every user marked "IsOwn"). The request's query pages the nested lists.
Json::Value user_json_object(shttpd_arg* arg, CRemoteCallClient& client, DWORD id, bool allGroups);
Json::Value group_json_object(shttpd_arg* arg, CRemoteCallClient& client, DWORD id, bool allUsers);
