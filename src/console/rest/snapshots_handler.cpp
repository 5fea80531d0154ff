/*
 * Turns requests on a target's snapshots into management commands and answers them as JSON. The
 * handler resolves the alias in the path to a live handle, then picks an operation by method and
 * by what follows the ID. Reading builds the tree recursively, asking the server for a node's
 * children and then for theirs, so its cost grows with the tree. The changing operations run
 * inside WithServer, and those with a body read it before that. Handle 0 stands for the base image
 * throughout.
 */
#include "console/rest/snapshots_handler.h"

#include "common/snapshot_records.h"
#include "console/rest/handle_aliases.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"
#include "console/registry/cluster_base.h"
#include "eventlog/eventlog.h"

#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char* kPrefix = "/snapshots";
// GetSnapshots counts its list in bytes, so this converts between list sizes and record counts.
constexpr DWORD kRecordBytes = sizeof(_SNAPSHOT_INFO);
// The size of a child list is the server's word; beyond this it is not
// believed (no tree has that many children under one node).
constexpr DWORD kChildListCap = 16u << 20;
// A tree that runs deeper than this (a server answering a loop) is cut
// there rather than recursing without end.
constexpr int kDeepestTree = 256;

// The keys a snapshot shows in its node and in its parent's list.
void SnapshotKeys(CRemoteCallClient& client, uint64_t server, MHANDLE target, const _SNAPSHOT_INFO& info,
                  MHANDLE current, Json::Value* object)
{
    (*object)["ID"] = static_cast<Json::UInt64>(handle_aliases::Alias(server, info.Handle));
    (*object)["Name"] = FieldText(info.Name);
    (*object)["Description"] = FieldText(info.Desp);
    (*object)["Current"] = current != 0 && info.Handle == current ? 1 : 0;
    // Starts zeroed: if the call fills nothing in, both flags show as 0 and the space key is left
    // out.
    _SNAPSHOT_STAT stat{};
    client.GetSnapshotStat(target, info.Handle, &stat);
    (*object)["CanBeDeleted"] = stat.CanBeDeleted;
    (*object)["CanBeCommitted"] = stat.CanBeCommitted;
    // A server that does not measure a snapshot's space answers 0: the key
    // is left out then rather than shown as nothing taken.
    if (stat.SpaceUsed != 0) (*object)["SpaceBytes"] = static_cast<Json::UInt64>(stat.SpaceUsed);
}

// The base image has no snapshot record to read, so its keys are fixed. They match those of a
// snapshot, which lets a reader treat the root like other nodes.
void BaseImageKeys(Json::Value* node)
{
    (*node)["ID"] = static_cast<Json::UInt64>(0);
    (*node)["Name"] = "BaseImage";
    (*node)["Description"] = "BaseImage";
    (*node)["Current"] = 0;
    (*node)["CanBeDeleted"] = 0;
    (*node)["CanBeCommitted"] = 0;
    (*node)["CanBeEdited"] = 0;
}

using ULL = unsigned long long;

// The children of parent: a size query with room for one, then the list.
// A failure is logged and gives no children.
std::vector<_SNAPSHOT_INFO> Children(CRemoteCallClient& client, uint64_t server, MHANDLE target, MHANDLE parent)
{
    _SNAPSHOT_INFO probe{};
    // In and out: the room offered on the way in, the size of the list on the way back. The
    // probe's content is not used, even when one record was enough.
    DWORD size = kRecordBytes;
    DWORD result = client.GetSnapshots(target, parent, &probe, &size);
    // Room too short for the list is answered with a failure code and the
    // size needed; any other failure reports no larger size.
    if (result != 0 && size <= kRecordBytes) {
        SysLogEx(g_dwLogIndex, kLogError, "Snapshot list size query failed: server=%llu target=%llu parent=%llu ret=%x.", ULL{server},
               ULL{target}, ULL{parent}, static_cast<unsigned>(result));
        return {};
    }
    if (size == 0) return {};
    std::vector<_SNAPSHOT_INFO> children;
    if (size <= kChildListCap) {
        // Rounded up so the buffer is never shorter than the size offered. If a record took 100
        // bytes and the server said 250, room for 3 is made, and the division below keeps the 2
        // whole records.
        children.resize((size + kRecordBytes - 1) / kRecordBytes);
        DWORD got = size;
        result = client.GetSnapshots(target, parent, children.data(), &got);
        // The list may change between the two calls, so the count follows the second answer but is
        // held to the size first offered. A failed call leaves no records.
        children.resize(result == 0 ? std::min(got, size) / kRecordBytes : 0);
    }
    if (size > kChildListCap || result != 0) {
        SysLogEx(g_dwLogIndex, kLogError, "Snapshot list query failed: server=%llu target=%llu parent=%llu ret=%x size=%u.", ULL{server},
               ULL{target}, ULL{parent}, static_cast<unsigned>(result), static_cast<unsigned>(size));
        return {};
    }
    return children;
}

// The node of parent (0: the base image) with its subtree.
Json::Value snapshots_json_object(CRemoteCallClient& client, uint64_t server, MHANDLE target, MHANDLE parent, int depth)
{
    Json::Value node(Json::objectValue);
    node["ResultCount"] = 0;
    MHANDLE current = 0;
    // With no current snapshot known, 0 makes SnapshotKeys mark none as current.
    if (client.GetCurrentSnapshot(target, &current) != 0) current = 0;
    if (parent == 0) {
        BaseImageKeys(&node);
    } else {
        _SNAPSHOT_INFO info{};
        client.GetSnapshot(target, parent, &info);
        SnapshotKeys(client, server, target, info, current, &node);
    }
    int listed = 0;
    for (const _SNAPSHOT_INFO& child : Children(client, server, target, parent)) {
        Json::Value element(Json::objectValue);
        // A child's keys appear here and again in the node nested under its "Snapshots", which the
        // recursion builds from its own GetSnapshot call.
        SnapshotKeys(client, server, target, child, current, &element);
        element["CanBeEdited"] = 1;
        // A child with handle 0 must not be followed: 0 means the base image, and the walk would
        // start again from the root. The root has depth 0, so nodes down to depth 256 are built
        // and the children of the last are listed without subtrees.
        if (child.Handle != 0 && depth < kDeepestTree)
            element["Snapshots"] = snapshots_json_object(client, server, target, child.Handle, depth + 1);
        // The array comes into being with the first child, so a node without children has
        // "ResultCount" 0 and no "Snapshots" key.
        node["Snapshots"].append(element);
        ++listed;
    }
    node["ResultCount"] = listed;
    return node;
}

void snapshots_json(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE parent)
{
    RestServer managed(server);
    Json::Value node(Json::objectValue);
    node["ResultCount"] = 0;
    // A server that is not valid is answered with an object holding just "ResultCount" 0, not with
    // an error.
    if (managed.valid()) node = snapshots_json_object(managed.client(), server, target, parent, 0);
    ReturnResponse(arg, node);
}

void snapshot_add(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        std::string name, description;
        int64_t go = 0, parent = 0;
        if (!BodyText(body, "Name", &name) || !BodyText(body, "Description", &description) ||
            !BodyInteger(body, "Goto", &go) || !BodyInteger(body, "Parent", &parent))
            return RestError(arg, 400, "\"Name\" and \"Description\" must be texts, \"Goto\" and \"Parent\" numbers");
        MHANDLE parentHandle = 0;
        // "Parent" is an alias as the tree shows it, not a live handle. Negative numbers are
        // refused before the cast, which would turn -1 into a huge unsigned ID.
        if (parent < 0 || !handle_aliases::Resolve(server, static_cast<uint64_t>(parent), &parentHandle))
            return RestError(arg, 400, "no snapshot has the ID " + std::to_string(parent), "Parent");
        // The record is not sent whole; it lends CreateSnapshot text buffers of the record's field
        // sizes.
        _SNAPSHOT_INFO fields{};
        SetField(fields.Name, name);
        SetField(fields.Desp, description);
        ReturnResult(arg, client.CreateSnapshot(target, parentHandle, fields.Name, fields.Desp,
                                                go != 0 ? TRUE : FALSE));
    });
}

void snapshot_update(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE snapshot)
{
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    WithServer(arg, server, [&](CRemoteCallClient& client) {
        std::string name, description;
        if (!BodyText(body, "Name", &name) || !BodyText(body, "Description", &description))
            return RestError(arg, 400, "\"Name\" and \"Description\" must be texts");
        _SNAPSHOT_INFO info{};
        // Read first because SetSnapshotInfo takes a whole record: a body with a new "Name" alone
        // sends the description back as it was read.
        client.GetSnapshot(target, snapshot, &info);
        // Both texts read, so the body is an object.
        if (HasValue(body, "Name")) SetField(info.Name, name);
        if (HasValue(body, "Description")) SetField(info.Desp, description);
        ReturnResult(arg, client.SetSnapshotInfo(target, snapshot, &info));
    });
}

// Commit, revert, go-to and delete: one command on the snapshot.
using SnapshotCommand = DWORD (CRemoteCallClient::*)(MHANDLE, MHANDLE);

// The four commands share one signature, so a pointer to the client's method is all that tells
// them apart. The command's code goes straight into the answer.
void RunCommand(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE snapshot, SnapshotCommand command)
{
    WithServer(arg, server,
               [&](CRemoteCallClient& client) { ReturnResult(arg, (client.*command)(target, snapshot)); });
}

void snapshot_commit(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE snapshot)
{
    RunCommand(arg, server, target, snapshot, &CRemoteCallClient::CommitSnapshot);
}

void snapshot_revert(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE snapshot)
{
    RunCommand(arg, server, target, snapshot, &CRemoteCallClient::RevertToSnapshot);
}

void goto_snapshot(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE snapshot)
{
    RunCommand(arg, server, target, snapshot, &CRemoteCallClient::SetCurrentSnapshot);
}

void snapshot_delete(shttpd_arg* arg, uint64_t server, MHANDLE target, MHANDLE snapshot)
{
    RunCommand(arg, server, target, snapshot, &CRemoteCallClient::DeleteSnapshot);
}

}  // namespace

void target_snapshots_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server,
                              MHANDLE target)
{
    if (path == nullptr || method == nullptr) return ReturnResult(arg, 401);
    const char* rest = nullptr;
    const int64_t id = GetID(path, kPrefix, &rest);
    std::string problem;
    // Checked before the alias is looked up, so a malformed ID is a 400 and a well-formed unknown
    // one a 404.
    if (!StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the snapshot " + problem);
    const bool whole = IsRoot(path, kPrefix);
    const bool named = id != -1 && !whole;
    // Snapshots are named by the aliases their lists give (0: the base image).
    MHANDLE snapshot = 0;
    if (named && !handle_aliases::Resolve(server, static_cast<uint64_t>(id), &snapshot))
        return RestError(arg, 404, "no snapshot has the ID " + std::to_string(id));

    if (IsMethod(method, "GET") && whole) return snapshots_json(arg, server, target, 0);
    if (IsMethod(method, "GET") && named) return snapshots_json(arg, server, target, snapshot);
    if (IsMethod(method, "POST") && whole) return snapshot_add(arg, server, target);
    if (IsMethod(method, "PUT") && named) {
        // A null rest means the path ends at the ID: the PUT then changes the texts. With a rest,
        // it names the action to run.
        if (rest == nullptr) return snapshot_update(arg, server, target, snapshot);
        if (IsChildNodes(rest, "/commit")) return snapshot_commit(arg, server, target, snapshot);
        if (IsRoot(rest, "/revert")) return snapshot_revert(arg, server, target, snapshot);
        if (IsRoot(rest, "/goto")) return goto_snapshot(arg, server, target, snapshot);
    }
    if (IsMethod(method, "DELETE") && named) return snapshot_delete(arg, server, target, snapshot);
    // Reached by combinations not matched above, such as a POST on one snapshot or a PUT with an
    // unknown action.
    HttpError(arg, 403);
}
