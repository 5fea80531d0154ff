// The replication applications of a managed storage server, below
// /storageservers/<sid>/applications: mirrors, failover pairs, asynchronous
// replication and snapshot schedules, listed, shown, added, changed and
// removed, with their synchronisation started, verified, cancelled, reset
// and their partner connection repaired.
#pragma once

#include "common/application_records.h"
#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

// Routes one request; path runs from "/applications" on.
void applications_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

// The list of the applications of one target or super target (its live
// handle), or of every owner with target 0.
void applications_json(shttpd_arg* arg, uint64_t server, MHANDLE target);

// The application object; rid is the owner's handle in a list and the
// application's own in the answer for one. Partner passwords show masked.
Json::Value application_json_object(const _ISCSI_APPLICATION& record, uint64_t rid);

// A new application from an add's body. A key of the wrong kind or a text
// longer than its field throws (std::invalid_argument, std::length_error)
// with the key named; nothing is sent then.
_ISCSI_APPLICATION ApplicationFromBody(const Json::Value& body);
// The keys present over the stored record; the kind, the sizes and the
// partner's transport stay. An empty or masked password keeps the stored
// one. Throws as ApplicationFromBody does, leaving the record untouched.
void ApplyApplicationChanges(const Json::Value& body, _ISCSI_APPLICATION* record);

// An application's record and its last run, read as one. They are two
// calls, and a write recorded for the partner between them pairs a working
// device with a run the service no longer stands by ("no run yet"): the
// record is read again after the run, and both again while its state
// changed, a few times at most. 0, or the first failed call's code.
struct ApplicationReading {
    _ISCSI_APPLICATION record{};
    DWORD run = 0;
    DWORD param = 0;
};
DWORD ReadApplicationAsOne(const std::function<DWORD(_ISCSI_APPLICATION*)>& readRecord,
                           const std::function<DWORD(DWORD*, DWORD*)>& readRun, ApplicationReading* reading);

// What a refused application command means, and what to do about it.
class CRemoteCallClient;
std::string ApplicationCommandWords(CRemoteCallClient& client, int code);
