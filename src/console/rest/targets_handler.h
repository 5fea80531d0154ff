// The single-LUN targets of a managed storage server, below
// /storageservers/<sid>/targets: list, show, add, change, enable, disable,
// grow, attach to a storage pool, remove, and their throughput. Targets are
// named in URLs by their stored ID and acted on through their live handle.
#pragma once

#include "common/records.h"
#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstdint>

// Routes one request; path runs from "/targets" on, server is the storage
// server's handle.
void targets_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

// Resources of one target that their own handlers serve (snapshots,
// initiators, IP filters, CHAP links, applications); path runs from the
// resource's name on, target is the target's live handle.
using TargetResourceHandler = void (*)(shttpd_arg* arg, const char* path, const char* method, uint64_t server,
                                       MHANDLE target);

// The operations. server: the storage server's handle; target: the live
// handle of the target. Each answers 408 when the server is not managed.
void targets_json(shttpd_arg* arg, uint64_t server);
void target_json(shttpd_arg* arg, uint64_t server, MHANDLE target);
void target_add(shttpd_arg* arg, uint64_t server);
void target_update(shttpd_arg* arg, uint64_t server, MHANDLE target);
void target_delete(shttpd_arg* arg, uint64_t server, MHANDLE target);
void target_enable(shttpd_arg* arg, uint64_t server, MHANDLE target);
void target_disable(shttpd_arg* arg, uint64_t server, MHANDLE target);
// A new size in bytes ("DeviceSize").
void target_expend(shttpd_arg* arg, uint64_t server, MHANDLE target);
// Into the storage pool "PoolID".
void target_attach(shttpd_arg* arg, uint64_t server, MHANDLE target);
void target_performance(shttpd_arg* arg, uint64_t server, MHANDLE target);
// The last kPerformanceSamples readings of the target, one more each call.
void target_performances(shttpd_arg* arg, uint64_t server, MHANDLE target);

// The target object: the record as JSON with the target's live handle.
Json::Value target_json_object(const _ISCSI_TARGET& record, MHANDLE target);

// A new target from the body of an add: enabled, with the medium's
// parameters; everything the body does not name stays 0.
_ISCSI_TARGET TargetFromBody(const Json::Value& body);
// The keys of a change body that are present, over the stored record; the
// medium, device type, size, enabled flag, pool and serial stay.
void ApplyTargetChanges(const Json::Value& body, _ISCSI_TARGET* record);

// A target's or super target's new name is an iSCSI name, which the
// server takes up to kIscsiNameMaxBytes bytes: a longer one is answered 400
// in words (naming its length) and false.
bool CheckTargetNameLength(shttpd_arg* arg, const std::string& name);

// The body of an add read strictly: a name, a known media type, texts
// that fit their fields, a size and an overwrite confirmation (0 or 1) of
// the right kind. Otherwise answered 400 naming the key, and false.
bool CheckNewTargetBody(shttpd_arg* arg, const Json::Value& body);
// What the add would do to files on the server: a new medium needs a size;
// the file's path is made absolute as the server takes it (a relative one
// inside its data folder) and must lie in its allowed folders (403 naming
// them, before anything of the file is looked at); a file that backs
// another target, or a new image over a file that holds data without
// "Overwrite": 1, is answered 409 in words and false.
// *createsFile: the add will make a file that was not there.
class CRemoteCallClient;
bool CheckNewTargetFile(shttpd_arg* arg, CRemoteCallClient& client, const Json::Value& body,
                        _ISCSI_TARGET& record, bool* createsFile);
// Where the server keeps images: its data folder (where relative paths
// lead) and its allowed folders ("" when any path is allowed); false when
// the server could not be asked.
bool ServerImageFolders(CRemoteCallClient& client, std::string* dataFolder, std::string* allowed);
// After a failed add that was to create the file: removes it if it is
// there now (made by the failed attempt).
void RemoveCreatedFile(CRemoteCallClient& client, const _ISCSI_TARGET& record);

// One throughput reading of a target (command 29, in its order).
struct TargetSpeeds {
    DWORD read = 0;
    DWORD write = 0;
    DWORD avgRead = 0;
    DWORD avgWrite = 0;
    DWORD avgReadAccess = 0;
    DWORD avgWriteAccess = 0;
};

constexpr int kPerformanceSamples = 36;

// Moves a target's window of readings on by one: the oldest sample drops
// out, the reading comes last and sets the averages. A window without
// samples starts as kPerformanceSamples zero samples.
void PushPerformance(Json::Value* window, const TargetSpeeds& speeds);
