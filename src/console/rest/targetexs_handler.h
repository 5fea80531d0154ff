// The super targets of a managed storage server, below
// /storageservers/<sid>/targetexs: volume targets served as the LUNs of one
// target, as a RAID set, or remote targets as a data-center set. Listed,
// shown, added, changed, enabled, disabled, rebuilt and removed; their CHAP
// links, initiators and IP filters are served by the target-access handlers.
#pragma once

#include "common/records.h"
#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>
#include <string>

// Routes one request; path runs from "/targetexs" on.
void targetexs_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

// The operations; each answers 408 when the server is not managed.
void targetexs_json(shttpd_arg* arg, uint64_t server);
void targetex_json(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_add(shttpd_arg* arg, uint64_t server);
void targetex_update(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_delete(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_enable(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_disable(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_rebuild(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_lunstatus(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_performance(shttpd_arg* arg, uint64_t server, MHANDLE target);
void targetex_performances(shttpd_arg* arg, uint64_t server, MHANDLE target);

// The state of a super target's members (command 50).
struct LunStatus {
    DWORD status = 0;
    DWORD param = 0;
};

// The super-target object. deviceSize: the size of the plain-target record
// of the same handle; sizeOfVolume gives a member volume's size by name.
class CRemoteCallClient;
Json::Value targetex_json_object(CRemoteCallClient& client, const _ISCSI_TARGET_EX& record, uint64_t deviceSize,
                                 const LunStatus& lun);

// A body read strictly: the keys present are of their kind, texts fit
// their fields, counts are at most 16 and the kind is one the service
// knows. Otherwise answered 400 naming the key, and false.
bool CheckTargetExBody(shttpd_arg* arg, const Json::Value& body, bool adding);
// A new super target from an add's body; enabled.
_ISCSI_TARGET_EX TargetExFromBody(const Json::Value& body);
// The keys present over the stored record; the kind stays.
void ApplyTargetExChanges(const Json::Value& body, _ISCSI_TARGET_EX* record);
