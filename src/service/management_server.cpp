// Flat management functions of the service and its server pools.
#include "service/management.h"

#include "common/result_codes.h"
#include "common/rpc_protocol.h"
#include "configdb/serverconfig.h"
#include "eventlog/eventlog.h"
#include "server/IocpServer.h"
#include "service/management_handles.h"
#include "service/management_records.h"

#include <cstring>
#include <mutex>

namespace {

// Guards the default server's remote-management block between a change
// and the login check that reads it.
std::mutex& RemoteControlLock()
{
    static std::mutex lock;
    return lock;
}

// Runs body(pool) for a listed pool under the shared pool lock; -116 for
// any other handle.
template <class Body>
int WithPool(MHANDLE handle, Body body)
{
    std::shared_lock lock(ServerPoolLock());
    CIocpServer* pool = FindServerPool(handle);
    return pool ? body(pool) : RC_UNKNOWN_HANDLE;
}

}  // namespace

void ReadLiveRemoteControl(_REMOTE_CONTROL* out)
{
    std::lock_guard lock(RemoteControlLock());
    *out = g_IscsiTargetServer.GetServerConfigPtr()->RemoteControl;
}

extern "C" {

int getservicename(char* buffer, DWORD length)
{
    const size_t needed = std::strlen(kRpcServiceName) + 1;
    if (buffer == nullptr || length < needed) return RC_BUFFER_TOO_SMALL;
    std::memcpy(buffer, kRpcServiceName, needed);
    return 0;
}

int geterrormessage(char* buffer, DWORD length)
{
    return g_IscsiTargetServer.GetErrorMessage(buffer, length);
}

int serverisstarted(MHANDLE server, DWORD* started)
{
    return WithPool(server, [&](CIocpServer* pool) {
        *started = pool->GetServerStarted() ? 1 : 0;
        return 0;
    });
}

int getserverconfig(MHANDLE server, _ISCSI_SERVER_CONFIG* config)
{
    return WithPool(server, [&](CIocpServer* pool) {
        std::lock_guard lock(RemoteControlLock());
        pool->GetServerConfig(config);
        return 0;
    });
}

int setserverconfig(MHANDLE server, _ISCSI_SERVER_CONFIG* config)
{
    if (config == nullptr) return RC_WIN32_INVALID_PARAMETER;
    BoundServerRecord(config);
    return WithPool(server, [&](CIocpServer* pool) {
        std::lock_guard lock(RemoteControlLock());
        _ISCSI_SERVER_CONFIG live;
        pool->GetServerConfig(&live);
        KeepStoredLogin(&config->RemoteControl, live.RemoteControl);
        int stored = pool->SetServerConfig(config);
        if (stored != 0)
            SysLog("", 2, "RPC setserverconfig: the configuration could not be stored, error %d.", stored);
        return stored;
    });
}

int startserver(MHANDLE server)
{
    return WithPool(server, [](CIocpServer* pool) { return static_cast<int>(pool->StartServer(0)); });
}

int stopserver(MHANDLE server)
{
    return WithPool(server, [](CIocpServer* pool) { return static_cast<int>(pool->StopServer(1)); });
}

int findnextserverpool(MHANDLE server, MHANDLE* next)
{
    *next = 0;
    if (server == 0) {
        *next = HandleOf(&g_IscsiTargetServer);
        return 0;
    }
    return WithPool(server, [&](CIocpServer* pool) {
        *next = HandleOf(pool->GetNextServer());
        return 0;
    });
}

int addserverpool(MHANDLE* handle, _ISCSI_SERVER_CONFIG* config)
{
    *handle = 0;
    if (config == nullptr) return RC_WIN32_INVALID_PARAMETER;
    BoundServerRecord(config);
    std::unique_lock lock(ServerPoolLock());
    CIocpServer* pool = nullptr;
    int result = g_IscsiTargetServer.AddServerPool(&pool, config, 0, 0);
    if (result == 0) *handle = HandleOf(pool);
    return result;
}

int deleteserverpool(MHANDLE server)
{
    std::unique_lock lock(ServerPoolLock());
    CIocpServer* pool = FindServerPool(server);
    // The default server is no pool of its own chain.
    if (pool == nullptr || !g_IscsiTargetServer.IsServerPoolValid(pool)) return RC_UNKNOWN_HANDLE;
    return g_IscsiTargetServer.DeleteServerPool(pool);
}

}  // extern "C"
