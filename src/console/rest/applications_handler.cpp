// Routing of /storageservers/<sid>/applications and the operations on the
// applications: each finds the owning target or super target by a walk and
// runs one RemoteCall command with both handles. A command the service
// refuses is answered with its code and the service's words for it.
#include "console/rest/applications_handler.h"

#include "common/application_partner.h"
#include "common/result_codes.h"
#include "console/registry/cluster_base.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_paths.h"
#include "console/rest/rest_request.h"
#include "console/rest/rest_resource.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr const char* kPrefix = "/applications";

// --- walks -------------------------------------------------------------------------

// Calls visit(owner, application) for every application of every target
// and then of every super target; visit returns false to stop the walk.
template <class Visit>
void WalkApplications(CRemoteCallClient& client, Visit visit)
{
    auto owners = [&](auto findNext) {
        MHANDLE previous = 0;
        MHANDLE owner = 0;
        while (findNext(previous, &owner) == 0 && owner != 0) {
            MHANDLE app = 0;
            while (client.FindNextApplication(owner, app, &app) == 0 && app != 0)
                if (!visit(owner, app)) return false;
            previous = owner;
        }
        return true;
    };
    if (owners([&](MHANDLE p, MHANDLE* n) { return client.FindNextTarget(p, n); }))
        owners([&](MHANDLE p, MHANDLE* n) { return client.FindNextTargetEx(p, n); });
}

// The IPv4 address a server is reached at (network byte order), 0 when
// it is not connected over IPv4.
ULONG ServerAddress(const CRemoteCallClient& client)
{
    DWORD family = 0;
    BYTE address[16] = {};
    ULONG v4 = 0;
    if (client.GetIP(&family, address) != 0 && family == STORED_AF_INET) std::memcpy(&v4, address, sizeof v4);
    return v4;
}

// A partner address on loopback names the host of the server whose record holds it.
ApplicationPartner SeenFrom(ApplicationPartner partner, ULONG serverAddress)
{
    if (partner.iscsi && (partner.host == 0 || (ntohl(partner.host) >> 24) == 127) && serverAddress != 0)
        partner.host = serverAddress;
    return partner;
}

// An application of another managed server that already writes to the
// partner target of record (to be added on server): what it is, in words;
// "" when none. Each server refuses this among its own applications; the
// console, which sees several servers, refuses it across them.
std::string PartnerInUseElsewhere(CISCSIServer* server, const _ISCSI_APPLICATION& record)
{
    const ApplicationPartner wanted = SeenFrom(PartnerOfApplication(record), ServerAddress(*server->GetRemoteCall()));
    std::string found;
    for (CISCSIServer* other = g_ClusterBase.FindFirstStorageServer(); other != nullptr && found.empty();
         other = g_ClusterBase.FindNextStorageServer(other)) {
        CStorageServerRef ref(g_ClusterBase, other);
        if (!ref.valid()) break;
        CRemoteCallClient* client = other->GetRemoteCall();
        if (other == server || client == nullptr || !client->GetConnected() || client->NotAnswering()) continue;
        const ULONG address = ServerAddress(*client);
        WalkApplications(*client, [&](MHANDLE owner, MHANDLE app) {
            _ISCSI_APPLICATION existing{};
            if (client->GetApplicationConfig(owner, app, &existing) != 0) return true;
            const ApplicationPartner used = SeenFrom(PartnerOfApplication(existing), address);
            if (!SamePartnerTarget(wanted, used, wanted.host == used.host)) return true;
            _ISCSI_SERVER config{};
            other->GetServerConfig(&config);
            found = "the partner target " + wanted.name + " already receives the copy of " +
                    FieldText(existing.TargetName) + " (application " + std::to_string(existing.ID) + ") on " +
                    FieldText(config.ServerName) + ":" + std::to_string(config.Port) +
                    "; each replication needs a partner target of its own (choose or make another one on the partner)";
            explicit_bzero(config.Password, sizeof config.Password);
            return false;
        });
    }
    return found;
}

// The target or super target that owns the application; 0 when none does
// (the service then refuses the command, and its code is answered).
MHANDLE AppHandleToTarget(CRemoteCallClient& client, MHANDLE application)
{
    MHANDLE found = 0;
    WalkApplications(client, [&](MHANDLE owner, MHANDLE app) {
        if (app == application) found = owner;
        return found == 0;
    });
    return found;
}

// The live handle of application id (-1 when none). The service's lookup
// by ID is asked first; when it does not know applications, the walk
// finds the one whose stored ID matches, so an ID a list gave names it.
bool LookUpApplication(shttpd_arg* arg, CRemoteCallClient& client, int64_t id, MHANDLE* application)
{
    if (!LookUpObject(arg, client, MID_APPLICATION, 0, id, application)) return false;
    if (id == -1 || *application != kRpcNoObject) return true;
    WalkApplications(client, [&](MHANDLE owner, MHANDLE app) {
        _ISCSI_APPLICATION record{};
        if (client.GetApplicationConfig(owner, app, &record) == 0 && static_cast<int64_t>(record.ID) == id)
            *application = app;
        return *application == kRpcNoObject;
    });
    return true;
}

// --- answers -----------------------------------------------------------------------

void AnswerCommand(shttpd_arg* arg, CRemoteCallClient& client, DWORD code, uint64_t id = kRestNoId)
{
    if (code == 0) return ReturnResult(arg, 0, id);
    ReturnResult(arg, code, kRestNoId, ApplicationCommandWords(client, static_cast<int>(code)).c_str(),
                 ResultContext::Replication);
}

// Runs build (which reads the body into a record); a malformed body is
// answered 400 with the key in words and gives false.
template <class Build>
bool FromBody(shttpd_arg* arg, Build build)
{
    try {
        build();
        return true;
    } catch (const std::exception& error) {
        RestError(arg, 400, std::string("the application's ") + error.what());
        return false;
    }
}

// The state of the last run; a failed one (4, 6) says in "Message" what
// its code means, so that a refusal is never read as a difference.
Json::Value SyncObject(DWORD status, DWORD param)
{
    Json::Value sync(Json::objectValue);
    sync["SyncStatus"] = static_cast<Json::UInt>(status);
    sync["Param"] = static_cast<Json::UInt>(param);
    if (status == 4 || status == 6)
        if (const char* words = ReplicationResultWords(static_cast<int>(param))) sync["Message"] = words;
    return sync;
}

// The same state for the page: the device's, and whether anything waits
// for the partner (what decides whether the last run still stands).
bool SameState(const _ISCSI_APPLICATION& one, const _ISCSI_APPLICATION& other)
{
    return one.Status == other.Status && (one.PendingKiB == 0) == (other.PendingKiB == 0);
}

// Reads of one application's record and run before they are taken as one.
constexpr int kApplicationReads = 3;

}  // namespace

DWORD ReadApplicationAsOne(const std::function<DWORD(_ISCSI_APPLICATION*)>& readRecord,
                           const std::function<DWORD(DWORD*, DWORD*)>& readRun, ApplicationReading* reading)
{
    *reading = ApplicationReading{};
    if (const DWORD code = readRecord(&reading->record); code != 0) return code;
    for (int read = 0; read < kApplicationReads; ++read) {
        if (const DWORD code = readRun(&reading->run, &reading->param); code != 0) return code;
        _ISCSI_APPLICATION after{};
        if (const DWORD code = readRecord(&after); code != 0) return code;
        const bool same = SameState(reading->record, after);
        reading->record = after;
        if (same) break;
    }
    return 0;
}

namespace {

// --- operations on one application -------------------------------------------------

using AppOperation = void (*)(shttpd_arg* arg, uint64_t server, MHANDLE application);

void application_json(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    CRemoteCallClient& client = managed.client();
    const MHANDLE owner = AppHandleToTarget(client, application);
    ApplicationReading reading;
    ReadApplicationAsOne(
        [&](_ISCSI_APPLICATION* record) { return client.GetApplicationConfig(owner, application, record); },
        [&](DWORD* run, DWORD* param) { return client.GetApplicationSyncStatus(owner, application, run, param); },
        &reading);
    Json::Value object = application_json_object(reading.record, application);
    object["SyncStatus"] = SyncObject(reading.run, reading.param);
    ReturnResponse(arg, object);
}

// Runs one operation with the managed server and the request's JSON body:
// ReturnResult 408 when the server is not managed; nothing more when the
// body could not be read (ReadBody answered).
template <class Operation>
static void WithServerAndBody(shttpd_arg* arg, uint64_t server, Operation operation)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    operation(managed, body);
}

void application_update(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    WithServerAndBody(arg, server, [&](RestServer& managed, const Json::Value& body) {
        CRemoteCallClient& client = managed.client();
        // A record that could not be read is never written back over the
        // stored one.
        _ISCSI_APPLICATION record{};
        const DWORD read = client.GetApplicationConfig(AppHandleToTarget(client, application), application, &record);
        if (read != 0) return AnswerCommand(arg, client, read);
        if (!FromBody(arg, [&] { ApplyApplicationChanges(body, &record); })) return;
        AnswerCommand(arg, client,
                      client.SetApplicationConfig(AppHandleToTarget(client, application), application, &record));
    });
}

void application_status(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    RestServer managed(server);
    if (!managed.valid()) return HttpError(arg, 408);
    CRemoteCallClient& client = managed.client();
    DWORD status = 0;
    DWORD param = 0;
    DWORD code = client.GetApplicationSyncStatus(AppHandleToTarget(client, application), application, &status, &param);
    LARGE_INTEGER offset{};
    LARGE_INTEGER length{};
    if (code == 0)
        code = client.GetApplicationDifferData(AppHandleToTarget(client, application), application, 0, &offset,
                                               &length);
    if (code != 0)
        return ReturnResult(arg, code, kRestNoId, ApplicationCommandWords(client, static_cast<int>(code)).c_str(),
                            ResultContext::Replication);
    Json::Value object = SyncObject(status, param);
    object["DiffOffset"] = static_cast<Json::Int64>(offset.QuadPart);
    object["DiffLength"] = static_cast<Json::Int64>(length.QuadPart);
    ReturnResponse(arg, object);
}

void application_sync(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    CRemoteCallClient& client = managed.client();
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    int64_t full = 0;
    int64_t from = 0;
    int64_t bytes = 0;
    for (auto [key, value] : {std::pair{"FullSync", &full}, {"Offset", &from}, {"Length", &bytes}})
        if (!BodyInteger(body, key, value))
            return RestError(arg, 400, std::string("\"") + key + "\" is not a whole number", key);
    LARGE_INTEGER offset{};
    LARGE_INTEGER length{};
    offset.QuadPart = from;
    length.QuadPart = bytes;
    AnswerCommand(arg, client,
                  client.StartApplicationSync(AppHandleToTarget(client, application), application,
                                              static_cast<BOOL>(full), &offset, &length));
}

// A split failover pair's choice: {"Keep": "local"} keeps this server's
// data, {"Keep": "partner"} the partner's.
void application_keep_data(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    CRemoteCallClient& client = managed.client();
    Json::Value body;
    if (!ReadBody(arg, &body)) return;
    const Json::Value& keep = body["Keep"];
    const std::string side = keep.isString() ? keep.asString() : std::string();
    if (side != "local" && side != "partner")
        return RestError(arg, 400, "\"Keep\" is \"local\" (this server's data stays) or \"partner\" (the partner's data stays)",
                         "Keep");
    AnswerCommand(arg, client,
                  client.ChooseApplicationSplitSide(AppHandleToTarget(client, application), application,
                                                    side == "local" ? TRUE : FALSE));
}

// The commands that take only the two handles.
template <DWORD (CRemoteCallClient::*Command)(MHANDLE, MHANDLE)>
void TwoHandles(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    CRemoteCallClient& client = managed.client();
    AnswerCommand(arg, client, (client.*Command)(AppHandleToTarget(client, application), application));
}

void application_reset_sync(shttpd_arg* arg, uint64_t server, MHANDLE application)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 408);
    CRemoteCallClient& client = managed.client();
    AnswerCommand(arg, client, client.SetApplicationSyncStatus(AppHandleToTarget(client, application), application, 0));
}

// Operations on one application; the name is the whole rest of the path
// after the id (a trailing "/" allowed), null for the application itself.
struct Action {
    const char* method;
    const char* name;
    AppOperation operation;
};
const Action kActions[] = {
    {"GET", nullptr, application_json},
    {"PUT", nullptr, application_update},
    {"GET", "/status", application_status},
    {"PUT", "/repair", TwoHandles<&CRemoteCallClient::RepareAppConnection>},
    {"PUT", "/verify", TwoHandles<&CRemoteCallClient::StartApplicationVerify>},
    {"PUT", "/sync", application_sync},
    {"PUT", "/cancelsync", TwoHandles<&CRemoteCallClient::CancelApplicationSync>},
    {"PUT", "/resetsync", application_reset_sync},
    {"PUT", "/keepdata", application_keep_data},
};

bool RouteApplication(shttpd_arg* arg, const char* child, const char* method, uint64_t server, MHANDLE application)
{
    // DELETE takes whatever follows the id.
    if (IsMethod(method, "DELETE")) {
        TwoHandles<&CRemoteCallClient::DeleteApplication>(arg, server, application);
        return true;
    }
    const bool itself = child == nullptr || IsRoot(child, "");
    for (const Action& action : kActions) {
        if (!IsMethod(method, action.method)) continue;
        if (action.name == nullptr ? !itself : !IsRoot(child, action.name)) continue;
        action.operation(arg, server, application);
        return true;
    }
    return false;
}

// The add: a partner target is checked first, so one that cannot serve
// the mirror is refused in words before anything is stored.
void application_add(shttpd_arg* arg, uint64_t server)
{
    WithServerAndBody(arg, server, [&](RestServer& managed, const Json::Value& body) {
        CRemoteCallClient& client = managed.client();
        _ISCSI_APPLICATION record{};
        if (!FromBody(arg, [&] { record = ApplicationFromBody(body); })) return;
        if (record.TargetName[0] == '\0') return RestError(arg, 400, "name the target the application belongs to", "TargetName");
        if (const std::string used = PartnerInUseElsewhere(managed.node(), record); !used.empty())
            return ReturnResult(arg, static_cast<uint32_t>(RC_PARTNER_TARGET_IN_USE), kRestNoId, used.c_str());
        // A partner file has no target to log in to (the check would answer that
        // it could not be reached); the server checks the file as it makes it.
        if (record.Type <= ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT && PartnerOfApplication(record).iscsi) {
            _ISCSI_APPLICATION checked = record;
            const DWORD check = client.CheckApplicationCreate(record.TargetName, &checked);
            if (check != 0) return AnswerCommand(arg, client, check);
        }
        MHANDLE application = 0;
        const DWORD code = client.CreateApplication(&application, record.TargetName, &record);
        if (code != 0) return AnswerCommand(arg, client, code);
        _ISCSI_APPLICATION added{};
        client.GetApplicationConfig(AppHandleToTarget(client, application), application, &added);
        // The work folder the service chose when none was named.
        Json::Value answer(Json::objectValue);
        answer["ID"] = static_cast<Json::Int64>(added.ID);
        const Json::Value shown = application_json_object(added, application);
        for (const char* kind : {"Replication", "AutoSnapshot", "Cluster"})
            if (shown["Params"].isMember(kind) && shown["Params"][kind].isMember("WorkPath"))
                answer["WorkPath"] = shown["Params"][kind]["WorkPath"];
        ReturnResult(arg, 0, answer);
    });
}

}  // namespace

std::string ApplicationCommandWords(CRemoteCallClient& client, int code)
{
    switch (code) {
    case PELLARIX_ERR_CHECK_APP_LOGIN_ERROR:
        return "the partner target could not be reached or did not let this server in; check its address, port and "
               "name, that its storage server runs, and whether it lets one initiator in at a time while another "
               "(such as another server's replication) is logged in to it";
    case PELLARIX_ERR_CHECK_APP_SIZE_NOT_SAME:
        return "the partner target's size differs from this target's; a failover pair needs two disks of the same size";
    case PELLARIX_ERR_CHECK_APP_NOT_DISK: return "the partner target is not a disk; choose a disk target as the partner";
    case PELLARIX_ERR_CHECK_APP_TARGET_SMALLER:
        return "the partner target is smaller than this target; grow it or choose a partner of the same size";
    case PELLARIX_ERR_CHECK_APP_TARGET_LARGER:
        return "the partner target is larger than this target; choose a partner of the same size";
    case RC_UNKNOWN_HANDLE:
        return "the storage server has no enabled target of that name, or the application is gone; reload the list";
    case RC_UNSUPPORTED_APPLICATION_TYPE: return "the storage server does not offer this kind of application";
    case RC_NOT_APPLICABLE: return "this kind of application does not do that";
    case RC_CLIENTS_LOGGED_IN: return "initiators are logged in to the target; disconnect them first";
    case PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED:
        return "no synchronisation or verification is running";
    case PELLARIX_ERR_SYNC_SIZE_NOT_SAME: return "the partner's size differs from this target's";
    case RC_WIN32_INVALID_PARAMETER: return "the storage server refused the values; check them and try again";
    case -EACCES:
        return "a path of the application lies outside the folders the storage server may use; choose one inside them";
    // A missing work folder is made; one below a file cannot be.
    case -ENOTDIR:
        return "a part of the application's work path on the storage server is a file, not a folder, so the work "
               "folder cannot be made there; choose another path, or leave the work path empty and the server makes "
               "one of its own";
    case RC_PARTNER_NOT_LOGGED_ON:
        return "the partner is not connected; check that it runs and is reachable, then try again";
    default: break;
    }
    return CommandFallbackWords(client, code, ResultContext::Replication);
}

void applications_json(shttpd_arg* arg, uint64_t server, MHANDLE target)
{
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 406);
    CRemoteCallClient& client = managed.client();
    RestList list(arg);
    // A failed read skips the rest of that owner's applications.
    auto listOwner = [&](MHANDLE owner) {
        MHANDLE app = 0;
        while (client.FindNextApplication(owner, app, &app) == 0 && app != 0) {
            ApplicationReading reading;
            const DWORD code = ReadApplicationAsOne(
                [&](_ISCSI_APPLICATION* record) { return client.GetApplicationConfig(owner, app, record); },
                [&](DWORD* run, DWORD* param) { return client.GetApplicationSyncStatus(owner, app, run, param); },
                &reading);
            if (code != 0) return;
            if (!list.Take()) continue;
            Json::Value object = application_json_object(reading.record, owner);
            object["SyncStatus"] = SyncObject(reading.run, reading.param);
            list.Add(object);
        }
    };
    if (target != 0) {
        listOwner(target);
    } else {
        for (auto findNext : {&CRemoteCallClient::FindNextTarget, &CRemoteCallClient::FindNextTargetEx}) {
            MHANDLE previous = 0;
            MHANDLE owner = 0;
            int code = 0;
            while ((code = static_cast<int>((client.*findNext)(previous, &owner))) == 0 && owner != 0) {
                listOwner(owner);
                previous = owner;
            }
            // A server that stopped answering has no empty list.
            if (code != 0 && (client.NotAnswering() || !client.GetConnected())) return ListFailed(arg, client, code);
        }
    }
    list.Answer(arg, "Applications");
}

void applications_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server)
{
    if (path == nullptr || method == nullptr) return HttpError(arg, 400);
    RestServer managed(server);
    if (!managed.valid()) return ReturnResult(arg, 501);

    // "/applications/" names the resource itself, not an application 0.
    const char* child = nullptr;
    const int64_t id = IsRoot(path, kPrefix) ? -1 : GetID(path, kPrefix, &child);
    std::string problem;
    if (!StrictIdSegment(path, kPrefix, &problem)) return RestError(arg, 400, "the application " + problem);
    MHANDLE application = kRpcNoObject;
    if (!LookUpApplication(arg, managed.client(), id, &application)) return;

    if (IsRoot(path, kPrefix) && IsMethod(method, "GET")) return applications_json(arg, server, 0);
    if (IsRoot(path, kPrefix) && IsMethod(method, "POST")) return application_add(arg, server);
    if (id != -1 && application == kRpcNoObject)
        return RestError(arg, 403, "no application has the ID " + std::to_string(id));
    if (application != kRpcNoObject && RouteApplication(arg, child, method, server, application)) return;
    HttpError(arg, 403);
}
