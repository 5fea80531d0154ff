// Flat management functions of IP filters (static clients) and of the
// clients logged in to a target.
#include "service/management.h"

#include "common/result_codes.h"
#include "server/portal_server.h"
#include "service/management_handles.h"
#include "service/management_records.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <functional>

namespace {

using ListedClient = ListedNode<CISCSIClient>;

// The owner of an IP-filter list: the default server (owner 0) or a
// target or super target held for the call; -116 for any other handle.
template <class ServerBody, class TargetBody>
int WithFilterOwner(MHANDLE owner, ServerBody onServer, TargetBody onTarget)
{
    if (owner == 0) return onServer(g_IscsiTargetServer);
    return WithListedTarget(owner, onTarget);
}

// The bodies the connected-client functions run on the target they were
// given, and the two ways of finding that target: any listed target or
// super target, or a listed super target only.
using ClientBody = std::function<int(CISCSITarget*)>;
using TargetFinder = int (*)(MHANDLE, ClientBody);

int WithListedSuperTarget(MHANDLE handle, ClientBody body)
{
    return WithAnyTarget(
        handle, [](CISCSITarget*) { return RC_UNKNOWN_HANDLE; },
        [&](CISCSITargetEx* super) { return body(super); });
}

int FindNextClientOf(TargetFinder find, MHANDLE handle, MHANDLE previous, MHANDLE* next)
{
    *next = 0;
    return find(handle, [&](CISCSITarget* target) {
        NextListedHandle<CISCSIClient>(target, TARGET_LIST_CLIENTS, previous, next);
        return 0;
    });
}

int DeleteClientOf(TargetFinder find, MHANDLE handle, MHANDLE clientHandle)
{
    return find(handle, [&](CISCSITarget* target) {
        iscsi_session* session = nullptr;
        {
            ListedClient client(target, TARGET_LIST_CLIENTS, clientHandle);
            if (!client) return RC_UNKNOWN_HANDLE;
            session = client->GetSession();
        }
        // The wait runs without the listing's hold on the client, which the
        // connection's end removes.
        return g_IscsiTargetServer.LogOutClient(session, target->GetTargetNamePtr());
    });
}

int SetClientConfigOf(TargetFinder find, MHANDLE handle, MHANDLE clientHandle, _CLIENTCONFIG* record)
{
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    BoundClientRecord(record);
    return find(handle, [&](CISCSITarget* target) {
        ListedClient client(target, TARGET_LIST_CLIENTS, clientHandle);
        return client ? target->SetClientConfig(client.get(), record) : RC_UNKNOWN_HANDLE;
    });
}

int GetClientConfigOf(TargetFinder find, MHANDLE handle, MHANDLE clientHandle, _CLIENTCONFIG* record)
{
    return find(handle, [&](CISCSITarget* target) {
        ListedClient client(target, TARGET_LIST_CLIENTS, clientHandle);
        return client ? target->GetClientConfig(client.get(), record) : RC_UNKNOWN_HANDLE;
    });
}

}  // namespace

extern "C" {

// ---- IP filters ----

int addstaticclient(MHANDLE owner, _CLIENTCONFIG* record, MHANDLE* handle)
{
    *handle = 0;
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    BoundClientRecord(record);
    CISCSIClient* filter = nullptr;
    int result = WithFilterOwner(
        owner, [&](CIocpServer& server) { return server.AddStaticClient(record, 1, &filter); },
        [&](CISCSITarget* target) { return target->AddStaticClient(record, 1, &filter); });
    if (result == 0) *handle = HandleOf(filter);
    return result;
}

int findnextstaticclient(MHANDLE owner, MHANDLE previous, MHANDLE* next)
{
    *next = 0;
    // A previous filter that is gone ends the walk: 0 with no next.
    return WithFilterOwner(
        owner,
        [&](CIocpServer& server) {
            NextListedHandle<CISCSIClient>(&server, SERVER_LIST_STATIC_CLIENTS, previous, next);
            return 0;
        },
        [&](CISCSITarget* target) {
            NextListedHandle<CISCSIClient>(target, TARGET_LIST_FILTERS, previous, next);
            return 0;
        });
}

int deletestaticclient(MHANDLE owner, MHANDLE filter)
{
    return WithFilterOwner(
        owner,
        [&](CIocpServer& server) {
            ListedClient client(&server, SERVER_LIST_STATIC_CLIENTS, filter);
            return client ? server.DeleteStaticClient(client.get()) : RC_UNKNOWN_HANDLE;
        },
        [&](CISCSITarget* target) {
            ListedClient client(target, TARGET_LIST_FILTERS, filter);
            return client ? target->DeleteStaticClient(client.get()) : RC_UNKNOWN_HANDLE;
        });
}

int setstaticclientconfig(MHANDLE owner, MHANDLE filter, _CLIENTCONFIG* record)
{
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    BoundClientRecord(record);
    return WithFilterOwner(
        owner,
        [&](CIocpServer& server) {
            ListedClient client(&server, SERVER_LIST_STATIC_CLIENTS, filter);
            if (!client) return RC_UNKNOWN_HANDLE;
            // The stored row is the filter's own, whatever ID the request
            // carries: another ID would overwrite an unrelated filter.
            record->ID = client->GetClientConfigPtr()->ID;
            return server.SetStaticClientConfig(client.get(), record);
        },
        [&](CISCSITarget* target) {
            ListedClient client(target, TARGET_LIST_FILTERS, filter);
            return client ? target->SetStaticClientConfig(client.get(), record) : RC_UNKNOWN_HANDLE;
        });
}

int getstaticclientconfig(MHANDLE owner, MHANDLE filter, _CLIENTCONFIG* record)
{
    return WithFilterOwner(
        owner,
        [&](CIocpServer& server) {
            ListedClient client(&server, SERVER_LIST_STATIC_CLIENTS, filter);
            return client ? server.GetStaticClientConfig(client.get(), record) : RC_UNKNOWN_HANDLE;
        },
        [&](CISCSITarget* target) {
            ListedClient client(target, TARGET_LIST_FILTERS, filter);
            return client ? target->GetStaticClientConfig(client.get(), record) : RC_UNKNOWN_HANDLE;
        });
}

// ---- connected clients ----
// The plain functions serve targets and super targets; the "ex" ones the
// same for super targets only (-116 for a plain target).

int findnextclient(MHANDLE handle, MHANDLE previous, MHANDLE* next)
{
    return FindNextClientOf(WithListedTarget<ClientBody>, handle, previous, next);
}

int deleteclient(MHANDLE handle, MHANDLE clientHandle)
{
    return DeleteClientOf(WithListedTarget<ClientBody>, handle, clientHandle);
}

int setclientconfig(MHANDLE handle, MHANDLE clientHandle, _CLIENTCONFIG* record)
{
    return SetClientConfigOf(WithListedTarget<ClientBody>, handle, clientHandle, record);
}

int getclientconfig(MHANDLE handle, MHANDLE clientHandle, _CLIENTCONFIG* record)
{
    return GetClientConfigOf(WithListedTarget<ClientBody>, handle, clientHandle, record);
}

// A client is added to a super target as one of its IP filters: a client
// that is logged in comes only from its own login.
int addclientex(MHANDLE handle, _CLIENTCONFIG* record, MHANDLE* client)
{
    *client = 0;
    return WithListedSuperTarget(handle, [&](CISCSITarget*) { return addstaticclient(handle, record, client); });
}

int findnextclientex(MHANDLE handle, MHANDLE previous, MHANDLE* next)
{
    return FindNextClientOf(WithListedSuperTarget, handle, previous, next);
}

int deleteclientex(MHANDLE handle, MHANDLE clientHandle)
{
    return DeleteClientOf(WithListedSuperTarget, handle, clientHandle);
}

int setclientconfigex(MHANDLE handle, MHANDLE clientHandle, _CLIENTCONFIG* record)
{
    return SetClientConfigOf(WithListedSuperTarget, handle, clientHandle, record);
}

int getclientconfigex(MHANDLE handle, MHANDLE clientHandle, _CLIENTCONFIG* record)
{
    return GetClientConfigOf(WithListedSuperTarget, handle, clientHandle, record);
}

}  // extern "C"
