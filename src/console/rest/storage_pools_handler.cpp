// Routing and operations of /storageservers/<sid>/storagepools and of the
// volumes below a pool. Each operation is one or a few storage-pool
// commands. A service of this system answers the list (empty), the add and
// the delete (refused) and the console passes those answers on; a server
// that ends the management connection on a pool command does not serve
// storage pools: the console remembers that for the server and answers
// from then on without sending them again, so the other pages keep their
// connection.
#include "console/rest/storage_pools_handler.h"

#include "console/remote_call_storage_pools.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "common/result_codes.h"

#include <strings.h>

#include <cstdio>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

using namespace storage_pools;

namespace {

constexpr const char* kPools = "/storagepools";
constexpr const char* kVolumes = "/volumes";
// Bounds the record PoolAdd allocates. The refusal text in CheckPoolBody spells the number out, so
// the two must change together.
constexpr int kMaxDisks = 64;

// Servers (by host and port) that ended the connection on a pool command.
struct NoPoolServers {
    std::mutex lock;  // guards servers; nothing is taken under it
    std::set<std::string> servers;
};

// One set for the whole process, shared by the requests of all servers and built on first use.
// Entries are added by Unanswered and not removed, so a server stays marked until the console
// restarts.
NoPoolServers& Unserved()
{
    static NoPoolServers unserved;
    return unserved;
}

// Keyed by address rather than by server handle, so two registrations of the same host and port
// share one mark.
std::string ServerKey(CRemoteCallClient& client)
{
    return std::string(client.GetHostName()) + ":" + std::to_string(client.GetPort());
}

bool ServesPools(CRemoteCallClient& client)
{
    NoPoolServers& unserved = Unserved();
    std::lock_guard lock(unserved.lock);
    return unserved.servers.count(ServerKey(client)) == 0;
}

// A transport failure of a pool command: the server does not serve them.
bool Unanswered(CRemoteCallClient& client, DWORD code)
{
    // Codes travel as unsigned DWORDs; the cast brings back the sign, so 0xFFFFFFFF is read as -1.
    // Zero and positive codes never mark a server.
    const int result = static_cast<int>(code);
    // A failed exchange closes the connection; a refusal keeps it. A server
    // that does not answer says nothing about pools.
    if (result >= 0 || client.GetConnected() || client.NotAnswering()) return false;
    {
        // The inner block releases the lock before ConnectTo below, so a slow connect does not
        // hold up other requests that ask ServesPools.
        NoPoolServers& unserved = Unserved();
        std::lock_guard lock(unserved.lock);
        unserved.servers.insert(ServerKey(client));
    }
    // Connected again at once, so the requests of the other pages do not
    // wait for the reconnect thread.
    client.ConnectTo(client.GetHostName(), client.GetPort(), client.GetUserName(), client.GetPassword(), 0);
    // True whether or not the reconnect worked: it tells the caller that the server is now marked
    // and that the failure is not a refusal to put into words.
    return true;
}

void AnswerUnserved(shttpd_arg* arg)
{
    RestError(arg, 501,
              "this storage server does not keep storage pools or volumes; serve disks as targets instead "
              "(Targets page)");
}

// The answer of a command with its code; a failure in words.
void AnswerCode(shttpd_arg* arg, CRemoteCallClient& client, DWORD code)
{
    if (code == 0) return ReturnResult(arg, 0);
    // Asked before any wording is chosen, since a dropped connection would otherwise be reported
    // as a refusal by the server. The call may also mark the server and reconnect, so it is more
    // than a test.
    if (Unanswered(client, code)) return AnswerUnserved(arg);
    const int result = static_cast<int>(code);
    const std::string words = result == RC_STORAGE_POOLS_NOT_KEPT
                                  ? "the storage server refused the request: " +
                                        ResultWords(result, ResultContext::Management)
                              : result == PELLARIX_ERR_UNKNOW
                                  ? "the storage server refused the request: it keeps no storage pools"
                                  : "the storage server refused the request (code " + std::to_string(result) + ")";
    ReturnResult(arg, code, kRestNoId, words.c_str());
}

// A pool's record read at its own size; empty when it cannot be read.
std::vector<char> ReadPool(CRemoteCallClient& client, MHANDLE pool, DWORD* code)
{
    // The disk list makes the record's length vary, so the first call offers no room and is
    // expected to fail with the size needed. Success or another failure at this step yields no
    // record.
    DWORD size = 0;
    *code = GetStoragePoolConfig(client, pool, &size, nullptr);
    // The lower bound lets callers cast a non-empty result to _STORAGE_POOL and read its fixed
    // fields without checking again.
    if (static_cast<int>(*code) != RC_BUFFER_TOO_SMALL || size < sizeof(_STORAGE_POOL)) return {};
    std::vector<char> bytes(size);
    *code = GetStoragePoolConfig(client, pool, &size, reinterpret_cast<_STORAGE_POOL*>(bytes.data()));
    if (*code != 0) return {};
    return bytes;
}

// Expects bytes from a successful ReadPool; an empty vector must be turned away by the caller. The
// settings come from the record, while the capacity and use come from the separately read status.
Json::Value PoolObject(const std::vector<char>& bytes, const _STORAGE_POOL_STATUS& status, MHANDLE handle)
{
    const auto& pool = *reinterpret_cast<const _STORAGE_POOL*>(bytes.data());
    Json::Value object(Json::objectValue);
    object["id"] = static_cast<int>(pool.ID);
    // "id" is the number stored in the pool's record, "rid" the live handle that commands take.
    object["rid"] = static_cast<Json::UInt64>(handle);
    object["Name"] = FieldText(pool.PoolName);
    object["DiskCount"] = static_cast<int>(pool.DiskCount);
    object["Enabled"] = static_cast<int>(pool.Enabled);
    object["MetadataCopies"] = static_cast<int>(pool.MetadataCopies);
    object["DataCopies"] = static_cast<int>(pool.DataCopies);
    object["MetaDataSize"] = static_cast<Json::Int64>(pool.MetadataSize);
    object["Capacity"] = static_cast<Json::Int64>(status.Capacity.DataSize);
    const _STORAGE_POOL_CAPACITY& capacity = status.Capacity;
    // The fuller of the two areas counts, as either can run out first: metadata 10 of 100 and data
    // 300 of 400 give max(10, 75) = 75. With either capacity 0 nothing is divided and the pool
    // shows as 100 percent used.
    int64_t rate = 100;
    if (capacity.MetadataSize != 0 && capacity.DataSize != 0)
        rate = std::max(status.UsedMetadata * 100 / capacity.MetadataSize, status.UsedData * 100 / capacity.DataSize);
    object["DataUseRate"] = static_cast<Json::Int64>(rate);
    // The disk count is the server's word, so the loop is also held to the entries that fit in the
    // bytes received. With 820 bytes, a list starting at 300 and entries of 260, there is room for
    // (820 - 300) / 260 = 2, even if the count says 5.
    const size_t room = (bytes.size() - offsetof(_STORAGE_POOL, Disks)) / sizeof(_STORAGE_POOL_DISK);
    const _STORAGE_POOL_DISK* disks = pool.Disks;
    for (size_t i = 0; i < std::min<size_t>(pool.DiskCount, room); i++) {
        Json::Value disk(Json::objectValue);
        disk["Path"] = FieldText(disks[i].Path);
        disk["Type"] = static_cast<int>(disks[i].type);
        object["Disks"].append(disk);
    }
    // Gives a pool without disks a "Disks" key holding null, where the loop above would have left
    // the key out.
    if (pool.DiskCount == 0) object["Disks"] = Json::Value();
    return object;
}

// The name of the target whose storage volume is this one; empty for none.
std::string VolumeTarget(CRemoteCallClient& client, MHANDLE volume)
{
    MHANDLE previous = 0;
    MHANDLE next = 0;
    // Volumes carry no link back to their target, so the targets are walked until one points at
    // this volume. This costs a config read per target visited. A failed read ends the search with
    // the empty name.
    while (client.FindNextTarget(previous, &next) == 0 && next != 0) {
        _ISCSI_TARGET target{};
        if (client.GetTargetConfig(next, &target) != 0) break;
        if (target.Params.StorageVolume.VolumeHandle == volume) return FieldText(target.TargetName);
        previous = next;
    }
    return "";
}

Json::Value VolumeObject(CRemoteCallClient& client, const _MHS_VOLUME& volume, MHANDLE handle)
{
    Json::Value object(Json::objectValue);
    object["id"] = static_cast<int>(volume.Id);
    object["rid"] = static_cast<Json::UInt64>(handle);
    object["Format"] = volume.Format;
    object["Name"] = FieldText(volume.VolumeName);
    object["Capacity"] = static_cast<Json::Int64>(volume.Capacity);
    object["Quota"] = static_cast<Json::Int64>(volume.Quota);
    object["Flags"] = volume.Flags;
    object["TargetName"] = VolumeTarget(client, handle);
    return object;
}

void PoolsJson(shttpd_arg* arg, CRemoteCallClient& client)
{
    RestList list(arg);
    MHANDLE previous = 0;
    MHANDLE next = 0;
    DWORD code = 0;
    while ((code = FindNextStoragePool(client, previous, &next)) == 0 && next != 0) {
        // Kept apart from code, so that one unreadable pool is left out of the list without ending
        // the walk or turning the answer into an error.
        DWORD read = 0;
        std::vector<char> bytes = ReadPool(client, next, &read);
        if (!bytes.empty()) {
            // Starts zeroed and the call's result is not looked at: a pool whose status cannot be
            // read is still listed, with capacity 0 and a use rate of 100.
            _STORAGE_POOL_STATUS status{};
            GetStoragePoolStatus(client, next, &status);
            if (list.Take()) list.Add(PoolObject(bytes, status, next));
        }
        // Moved on even when the pool was skipped; otherwise the search would return the same pool
        // again without end.
        previous = next;
    }
    // A server that does not serve pools keeps none: the empty list.
    if (code != 0 && AnswerUnreachable(arg, client)) return;
    // A server that does not answer at all was dealt with above. If Unanswered is true here, the
    // server has just been marked and the request falls through to the list; other codes are
    // answered as refusals.
    if (code != 0 && !Unanswered(client, code)) return AnswerCode(arg, client, code);
    list.Answer(arg, "StoragePools");
}

void PoolJson(shttpd_arg* arg, CRemoteCallClient& client, MHANDLE pool)
{
    DWORD code = 0;
    std::vector<char> bytes = ReadPool(client, pool, &code);
    if (bytes.empty()) return HttpError(arg, 500, static_cast<int>(code));
    // For a single pool a failed status read is an error, where the list shows the pool with zeros
    // instead.
    _STORAGE_POOL_STATUS status{};
    code = GetStoragePoolStatus(client, pool, &status);
    if (code != 0) return HttpError(arg, 500, static_cast<int>(code));
    ReturnResponse(arg, PoolObject(bytes, status, pool));
}

// A refused add: the record and the server's text for the refusal (the
// system's for a negative code without one) on standard error, and the
// code answered in words. A server that ended the connection keeps no pools.
void AnswerFailedAdd(shttpd_arg* arg, CRemoteCallClient& client, const _STORAGE_POOL& pool, int code)
{
    if (Unanswered(client, static_cast<DWORD>(code))) return AnswerUnserved(arg);
    const std::string text = FailureText(client, code);
    fprintf(stderr,
            "storage_pool_add failed: code=%d name=%s diskCount=%u metadataCopies=%u dataCopies=%u "
            "metadataSize=%lld\n",
            code, FieldText(pool.PoolName).c_str(), static_cast<unsigned>(pool.DiskCount),
            static_cast<unsigned>(pool.MetadataCopies), static_cast<unsigned>(pool.DataCopies),
            static_cast<long long>(pool.MetadataSize));
    if (!text.empty()) fprintf(stderr, "storage_pool_add message: %s\n", text.c_str());
    const _STORAGE_POOL_DISK* disks = pool.Disks;
    // The count needs no further check here: PoolAdd sized the record for exactly this many disks.
    for (ULONG i = 0; i < pool.DiskCount; i++)
        fprintf(stderr, "storage_pool_add disk[%u]: path=%s type=%u\n", static_cast<unsigned>(i),
                FieldText(disks[i].Path).c_str(), static_cast<unsigned>(disks[i].type));
    AnswerCode(arg, client, static_cast<DWORD>(code));
}

// On false the 400 has already been sent and the caller must just return. On true *disks lies
// between 0 and 64, which PoolAdd relies on when it sizes the record.
bool CheckPoolBody(shttpd_arg* arg, const Json::Value& body, int64_t* disks)
{
    std::string name;
    if (!BodyText(body, "Name", &name) || name.empty() || name.size() > 255)
        return RestError(arg, 400, "a storage pool needs a name of at most 255 bytes", "Name"), false;
    if (!BodyInteger(body, "DiskCount", disks) || *disks < 0 || *disks > kMaxDisks)
        return RestError(arg, 400, "the disk count must be between 0 and 64", "DiskCount"), false;
    return true;
}

void PoolAdd(shttpd_arg* arg, CRemoteCallClient& client)
{
    Json::Value body;
    int64_t disks = 0;
    if (!ReadBody(arg, &body) || !CheckPoolBody(arg, body, &disks)) return;
    // The vector zeroes its bytes, so fields not set below go out as 0. The size depends on the
    // disk count, which is why the body is checked first.
    std::vector<char> bytes(StoragePoolSize(static_cast<size_t>(disks)));
    auto* pool = reinterpret_cast<_STORAGE_POOL*>(bytes.data());
    SetField(pool->PoolName, FieldBodyText(body, "Name", 255));
    pool->ID = 0xFFFFFFFFu;
    pool->DiskCount = static_cast<ULONG>(disks);
    // In jsoncpp an absent key reads as 0 here, while a value that cannot be converted, such as a
    // text, throws. The whole record is filled before the add is sent, so a bad body creates
    // nothing.
    pool->DataCopies = body["DataCopies"].asUInt();
    pool->MetadataCopies = body["MetadataCopies"].asUInt();
    pool->MetadataSize = body["MetadataSize"].asInt64();
    pool->Enabled = 1;
    _STORAGE_POOL_DISK* entries = pool->Disks;
    for (int64_t i = 0; i < disks; i++) {
        // The loop follows "DiskCount", not the length of the array. Entries past "DiskCount" are
        // ignored.
        const Json::Value& disk = body["Disks"][static_cast<Json::ArrayIndex>(i)];
        SetField(entries[i].Path, FieldValueText(disk["Path"], "Path", 255));
        entries[i].type = disk["Type"].asUInt();
    }
    MHANDLE handle = 0;
    const DWORD code = AddStoragePool(client, &handle, static_cast<DWORD>(bytes.size()), pool);
    if (code != 0) return AnswerFailedAdd(arg, client, *pool, static_cast<int>(code));
    // The add gives back a handle, but the answer must carry the pool's ID, so the record is read
    // again into the same buffer. The size is set anew because the call takes it by pointer.
    DWORD size = static_cast<DWORD>(bytes.size());
    GetStoragePoolConfig(client, handle, &size, pool);
    ReturnResult(arg, 0, pool->ID);
}

void PoolRename(shttpd_arg* arg, CRemoteCallClient& client, MHANDLE pool)
{
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    std::string name;
    if (!BodyText(body, "Name", &name) || name.empty() || name.size() > 255)
        return RestError(arg, 400, "the new name must be a text of 1 to 255 bytes", "Name");
    DWORD code = 0;
    // The set command takes the full record, so the current one is read, given the new name and
    // sent back at the same size. The disks and copy counts return as they were read.
    std::vector<char> bytes = ReadPool(client, pool, &code);
    if (bytes.empty()) return AnswerCode(arg, client, code);
    SetField(reinterpret_cast<_STORAGE_POOL*>(bytes.data())->PoolName, name);
    AnswerCode(arg, client,
               SetStoragePoolConfig(client, pool, static_cast<DWORD>(bytes.size()),
                                    reinterpret_cast<_STORAGE_POOL*>(bytes.data())));
}

void PoolDisk(shttpd_arg* arg, CRemoteCallClient& client, MHANDLE pool, bool replace)
{
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    _STORAGE_POOL_CONTROL control{};
    // The control code tells the server which part of the record to read, so it must agree with
    // the branch that fills in the paths below.
    control.ControlCode = replace ? kPoolControlReplaceDisk : kPoolControlAddDisk;
    if (replace) {
        control.ReplaceDisk.Type = body["DiskType"].asInt();
        SetField(control.ReplaceDisk.ExistDisk, FieldBodyText(body, "ExistDisk", 259));
        SetField(control.ReplaceDisk.NewDisk, FieldBodyText(body, "NewDisk", 259));
    } else {
        control.AddDisk.Type = body["DiskType"].asInt();
        SetField(control.AddDisk.DiskPath, FieldBodyText(body, "DiskPath", 259));
    }
    AnswerCode(arg, client, StoragePoolControl(client, pool, &control));
}

// ---- volumes ----

void VolumesJson(shttpd_arg* arg, CRemoteCallClient& client, MHANDLE pool)
{
    RestList list(arg);
    MHANDLE previous = 0;
    MHANDLE next = 0;
    DWORD code = 0;
    while ((code = FindNextStorageVolume(client, pool, previous, &next)) == 0 && next != 0) {
        _MHS_VOLUME volume{};
        // A volume whose record cannot be read is still listed, by its handle and with zeroed
        // fields, while PoolsJson leaves such a pool out.
        GetStorageVolumeConfig(client, pool, next, &volume);
        // VolumeObject walks the targets to find the name, so it is built after Take has accepted
        // the volume and not for the ones passed over.
        if (list.Take()) list.Add(VolumeObject(client, volume, next));
        previous = next;
    }
    // A dropped connection is answered in words here, not with an empty list. Other codes end the
    // walk and the volumes gathered so far are answered.
    if (code != 0 && Unanswered(client, code)) return AnswerUnserved(arg);
    list.Answer(arg, "Volumes");
}

// Overwrites all four settings, and a key missing from the body becomes 0, so an update has to
// send each of them. The name is left alone: the add sets it separately, and an update keeps the
// stored one.
void TakeVolume(const Json::Value& body, _MHS_VOLUME* volume)
{
    volume->Format = body["Format"].asInt();
    volume->Flags = body["Flags"].asInt();
    volume->Capacity = body["Capacity"].asInt64();
    volume->Quota = body["Quota"].asInt64();
}

void RouteVolumes(shttpd_arg* arg, CRemoteCallClient& client, const char* path, const char* method, MHANDLE pool)
{
    const char* child = nullptr;
    const int64_t id = GetID(path, kVolumes, &child);
    std::string problem;
    if (!StrictIdSegment(path, kVolumes, &problem)) return RestError(arg, 400, "the volume " + problem);
    MHANDLE volume = kRpcNoObject;
    // False means the request has been answered already. A handle still at kRpcNoObject afterwards
    // is turned into the "no storage volume" answer further down, after the requests on the whole
    // list have been served.
    if (!LookUpObject(arg, client, MID_STORAGE_VOLUME, pool, id, &volume)) return;
    const bool whole = IsRoot(path, kVolumes);
    Json::Value body;
    if (whole && IsMethod(method, "GET")) return VolumesJson(arg, client, pool);
    if (whole && IsMethod(method, "POST")) {
        if (!ReadBody(arg, &body)) return;
        _MHS_VOLUME added{};
        SetField(added.VolumeName, FieldBodyText(body, "Name", 255));
        TakeVolume(body, &added);
        MHANDLE handle = 0;
        const DWORD code = AddStorageVolume(client, pool, &handle, &added);
        if (code != 0) return AnswerCode(arg, client, code);
        // Brings in the ID to answer with, as the add itself gives back just the handle.
        GetStorageVolumeConfig(client, pool, handle, &added);
        return ReturnResult(arg, 0, added.Id);
    }
    if (id == -1) return HttpError(arg, 403);
    if (volume == kRpcNoObject) return RestError(arg, 403, "no storage volume has the ID " + std::to_string(id));
    // Both "/volumes/5" and "/volumes/5/" mean the volume itself.
    const bool itself = child == nullptr || *child == '\0';
    if (IsMethod(method, "DELETE")) return AnswerCode(arg, client, DeleteStorageVolume(client, pool, volume));
    if (itself && IsMethod(method, "GET")) {
        _MHS_VOLUME record{};
        const DWORD code = GetStorageVolumeConfig(client, pool, volume, &record);
        if (code != 0) return HttpError(arg, 500, static_cast<int>(code));
        return ReturnResponse(arg, VolumeObject(client, record, volume));
    }
    if (itself && IsMethod(method, "PUT")) {
        if (!ReadBody(arg, &body)) return;
        // The stored record is read first, so what TakeVolume does not touch, such as the name, is
        // sent back unchanged.
        _MHS_VOLUME record{};
        const DWORD code = GetStorageVolumeConfig(client, pool, volume, &record);
        if (code != 0) return AnswerCode(arg, client, code);
        TakeVolume(body, &record);
        return AnswerCode(arg, client, SetStorageVolumeConfig(client, pool, volume, &record));
    }
    // Tries "/enable" with 1, then "/disable" with 0, letter case ignored; the loop value is also
    // the argument of the command.
    for (DWORD enable : {1u, 0u})
        if (IsMethod(method, "PUT") && child != nullptr && strcasecmp(child, enable ? "/enable" : "/disable") == 0)
            return AnswerCode(arg, client, SetStorageVolumeEnabled(client, pool, volume, enable));
    HttpError(arg, 403);
}

void RoutePool(shttpd_arg* arg, CRemoteCallClient& client, const char* child, const char* method, MHANDLE pool)
{
    const bool itself = child == nullptr || *child == '\0';
    if (itself && IsMethod(method, "GET")) return PoolJson(arg, client, pool);
    if (itself && IsMethod(method, "PUT")) return PoolRename(arg, client, pool);
    if (itself && IsMethod(method, "DELETE")) return AnswerCode(arg, client, DeleteStoragePool(client, pool));
    // Volume paths are passed on with whatever method they came with, and RouteVolumes gives the
    // answer, refusals included. The pool is already resolved by then.
    if (IsChildNodes(child, kVolumes)) return RouteVolumes(arg, client, child, method, pool);
    // The actions must be the whole rest of the path, letter case ignored.
    if (child != nullptr && IsMethod(method, "PUT")) {
        if (strcasecmp(child, "/enable") == 0) return AnswerCode(arg, client, SetStoragePoolEnabled(client, pool, 1));
        if (strcasecmp(child, "/disable") == 0) return AnswerCode(arg, client, SetStoragePoolEnabled(client, pool, 0));
        if (strcasecmp(child, "/add-disk") == 0) return PoolDisk(arg, client, pool, false);
        if (strcasecmp(child, "/replace-disk") == 0) return PoolDisk(arg, client, pool, true);
    }
    HttpError(arg, 403);
}

}  // namespace

void storage_pools_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 500);
    // Has to live until the routing below is done, since client is a reference obtained from it.
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 501);
    CRemoteCallClient& client = managed.client();

    const char* child = nullptr;
    const int64_t id = GetID(path, kPools, &child);
    std::string problem;
    if (!StrictIdSegment(path, kPools, &problem)) return RestError(arg, 400, "the storage pool " + problem);
    const bool whole = IsRoot(path, kPools);
    // Must come before LookUpObject: for a marked server the request is answered from memory, and
    // no pool command gets the chance to end the connection again.
    if (!ServesPools(client)) {
        // Known to keep none: an empty list, and words for everything else.
        if (whole && IsMethod(method, "GET")) return RestList(arg).Answer(arg, "StoragePools");
        if (id != -1) return RestError(arg, 403, "no storage pool has the ID " + std::to_string(id));
        return AnswerUnserved(arg);
    }
    MHANDLE pool = kRpcNoObject;
    // The lookup comes before the method is examined, so requests on the whole list pass through
    // it too, with id -1.
    if (!LookUpObject(arg, client, MID_STORAGE_POOL, 0, id, &pool)) return;
    if (whole && IsMethod(method, "GET")) return PoolsJson(arg, client);
    if (whole && IsMethod(method, "POST")) return PoolAdd(arg, client);
    // Without an ID just GET and POST on the list are served, and those have returned by now.
    if (id == -1) return HttpError(arg, 403);
    if (pool == kRpcNoObject) return RestError(arg, 403, "no storage pool has the ID " + std::to_string(id));
    RoutePool(arg, client, child, method, pool);
}
