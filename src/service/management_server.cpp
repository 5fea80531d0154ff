// Flat management functions of the service and its server pools.
#include "service/management.h"

#include "common/result_codes.h"
#include "common/rpc_protocol.h"
#include "configdb/server_config_fields.h"
#include "configdb/serverconfig.h"
#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"
#include "platform/inetaddr.h"
#include "server/portal_server.h"
#include "service/management_handles.h"
#include "service/management_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace {

// Guards the default server's live remote-management block between a change
// going live and the login check that reads it; held for copies only, so a
// login never waits for a change's store write.
std::mutex& RemoteControlLock()
{
    // Created on first use, which the language makes thread-safe, so it does not depend on the
    // order in which static objects are built.
    static std::mutex lock;
    return lock;
}

// One change of the server record at a time, from its read to its store
// write and going live.
std::mutex& ServerChangeLock()
{
    // Where several locks are needed, the pool lock comes first, then this one, then
    // RemoteControlLock. Taking them in another order could deadlock.
    static std::mutex lock;
    return lock;
}

// Runs body(pool) for a listed pool under the shared pool lock; -116 for
// any other handle.
template <class Body>
int WithPool(MHANDLE handle, Body body)
{
    // Held until body returns, so the pool cannot be deleted while in use. Body must not take the
    // pool lock again, since an exclusive request would wait for this very hold.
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

bool ApplyLoginFromEnvironment()
{
    const char* user = std::getenv(kRemoteControlUserEnv);
    const char* password = std::getenv(kRemoteControlPasswordEnv);
    // An empty value or one too long for the field with its terminator is treated as not given.
    // Name and password are judged separately, so one alone can be changed.
    const bool givesUser = user && *user && std::strlen(user) < RECORD_NAME_LENGTH;
    const bool givesPassword = password && *password && std::strlen(password) < RECORD_NAME_LENGTH;
    if (!givesUser && !givesPassword) return false;

    std::lock_guard change(ServerChangeLock());
    _ISCSI_SERVER_CONFIG config;
    {
        // The lock covers only the copy. It must be free again before SetServerConfig, which is
        // handed this same non-recursive mutex.
        std::lock_guard lock(RemoteControlLock());
        g_IscsiTargetServer.GetServerConfig(&config);
    }
    _REMOTE_CONTROL& login = config.RemoteControl;
    // A value that was not given counts as equal. When nothing differs, the function leaves
    // without a store write or a log line, so repeated starts with the same settings stay quiet.
    const bool sameUser = !givesUser || std::strncmp(login.UserName, user, RECORD_NAME_LENGTH) == 0;
    const bool samePassword = !givesPassword || std::strncmp(login.Password, password, RECORD_NAME_LENGTH) == 0;
    if (sameUser && samePassword) {
        // The copy holds the password, so it is wiped on each way out from here on.
        explicit_bzero(&config, sizeof config);
        return false;
    }
    // strncpy fills the rest of its length with zeros, so a shorter new name leaves no tail of the
    // old one behind.
    if (givesUser) std::strncpy(login.UserName, user, RECORD_NAME_LENGTH - 1);
    if (givesPassword) {
        std::memset(login.Password, 0, sizeof login.Password);
        std::strncpy(login.Password, password, RECORD_NAME_LENGTH - 1);
    }
    const int stored = g_IscsiTargetServer.SetServerConfig(&config, &RemoteControlLock());
    explicit_bzero(&config, sizeof config);
    if (stored != 0) {
        // The log names the environment variables and not their values, which keeps the login out
        // of it.
        SysLog("", kLogWarning, "The management login given by %s / %s could not be stored (error %d); the stored login stays.",
            kRemoteControlUserEnv, kRemoteControlPasswordEnv, stored);
        return false;
    }
    SysLog("", kLogInfo, "The management login was changed to the one given by %s%s%s at this start.",
        givesUser ? kRemoteControlUserEnv : "", givesUser && givesPassword ? " and " : "",
        givesPassword ? kRemoteControlPasswordEnv : "");
    return true;
}

void NameThisServerInMail()
{
    _ISCSI_SERVER_CONFIG config;
    g_IscsiTargetServer.GetServerConfig(&config);
    char host[256] = {};
    // The array is zeroed and gethostname gets one byte less, so the name is ended even when it
    // was cut; a failure gives a neutral text instead.
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "this host");
    char address[netaddr::kMaxAddressText] = {};
    const bool v6 = config.IPFamily == STORED_AF_INET6;
    const bool v4 = config.IPFamily == STORED_AF_INET;
    // A failed conversion or a family that is neither of the two leaves the text empty, which the
    // next step treats like a wildcard address.
    if ((v6 && !netaddr::inet_ntop(STORED_AF_INET6, config.AddressV6, address, sizeof address)) ||
        (v4 && !netaddr::inet_ntop(STORED_AF_INET, &config.AddressV4, address, sizeof address)) || (!v4 && !v6))
        address[0] = '\0';
    // A wildcard address would tell a mail reader nothing, so only the port is given then.
    const bool any = address[0] == '\0' || std::strcmp(address, "0.0.0.0") == 0 || std::strcmp(address, "::") == 0;
    char origin[512];
    // Gives "iSCSI port 3260" without a specific address, address:port for IPv4, and the address
    // followed by " port " for IPv6, whose own colons would run into the number. A stored port of
    // 0 is shown as 3260.
    std::snprintf(origin, sizeof origin, "%s, iSCSI %s%s%u, management port %u", host, any ? "port " : address,
        any ? "" : (v6 ? " port " : ":"), static_cast<unsigned>(config.Port ? config.Port : 3260),
        static_cast<unsigned>(config.RemoteControl.Port));
    explicit_bzero(&config, sizeof config);
    SetMailOrigin(origin);
}

extern "C" {

int getservicename(char* buffer, DWORD length)
{
    // Counts the terminator too; a shorter buffer is refused before anything is written.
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
    // For an unknown handle the body does not run, so *started keeps the caller's value.
    return WithPool(server, [&](CIocpServer* pool) {
        *started = pool->GetServerStarted() ? 1 : 0;
        return 0;
    });
}

int getserverconfig(MHANDLE server, _ISCSI_SERVER_CONFIG* config)
{
    return WithPool(server, [&](CIocpServer* pool) {
        // The copy includes the remote-management block, which a change going live could otherwise
        // alter halfway through.
        std::lock_guard lock(RemoteControlLock());
        pool->GetServerConfig(config);
        return 0;
    });
}

int setserverconfig(MHANDLE server, _ISCSI_SERVER_CONFIG* config)
{
    if (config == nullptr) return RC_WIN32_INVALID_PARAMETER;
    // Must come before the record is used: KeepStoredLogin and the store then see only texts that
    // end inside their fields.
    BoundServerRecord(config);
    return WithPool(server, [&](CIocpServer* pool) {
        // Held from reading the live record to the end of the store call. Otherwise two changes
        // could both read the old login, and the later one would put back what the earlier had
        // replaced.
        std::lock_guard change(ServerChangeLock());
        _ISCSI_SERVER_CONFIG live;
        {
            std::lock_guard lock(RemoteControlLock());
            pool->GetServerConfig(&live);
        }
        // Has to run before SetServerConfig, or an empty field would be stored as the new login.
        KeepStoredLogin(&config->RemoteControl, live.RemoteControl);
        int stored = pool->SetServerConfig(config, &RemoteControlLock());
        explicit_bzero(&live, sizeof live);
        if (stored != 0)
            SysLog("", kLogError, "RPC setserverconfig: the configuration could not be stored, error %d.", stored);
        return stored;
    });
}

int startserver(MHANDLE server)
{
    return WithPool(server, [](CIocpServer* pool) { return static_cast<int>(pool->StartServer(0)); });
}

int stopserver(MHANDLE server)
{
    // The shared pool lock is held until StopServer returns, so deleteserverpool waits for the
    // stop to finish.
    return WithPool(server, [](CIocpServer* pool) { return static_cast<int>(pool->StopServer(1)); });
}

int findnextserverpool(MHANDLE server, MHANDLE* next)
{
    *next = 0;
    // Handle 0 begins the walk at the default server, and passing each answer back moves one pool
    // further. No lock is held between calls, so a pool deleted meanwhile gives RC_UNKNOWN_HANDLE
    // with *next at 0.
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
    // Exclusive, because adding a pool changes the chain that WithPool's callers search under the
    // shared lock.
    std::unique_lock lock(ServerPoolLock());
    CIocpServer* pool = nullptr;
    int result = g_IscsiTargetServer.AddServerPool(&pool, config, 0, 0);
    // On failure the handle stays 0, as set at the start.
    if (result == 0) *handle = HandleOf(pool);
    return result;
}

int deleteserverpool(MHANDLE server)
{
    // One exclusive hold covers both lookup and deletion, so the pool found is still the one
    // deleted. It also waits for each WithPool body that is still running.
    std::unique_lock lock(ServerPoolLock());
    CIocpServer* pool = FindServerPool(server);
    // The default server is no pool of its own chain.
    if (pool == nullptr || !g_IscsiTargetServer.IsServerPoolValid(pool)) return RC_UNKNOWN_HANDLE;
    return g_IscsiTargetServer.DeleteServerPool(pool);
}

}  // extern "C"
