// The pool fields of a server configuration row and its remote-control
// block.
#include "configdb/server_config_fields.h"

#include "configdb/stored_fields.h"
#include "platform/inetaddr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// Supplies the pool fields of a server configuration record, from a stored row or from built-in
// defaults, and converts its remote-control block. The stored text is decoded into a local block,
// and one without a management port is replaced by the default block. That default takes its login
// from one process-wide setting, filled from the environment on first use and guarded by its own
// mutex. Buffers that held a decoded password are wiped before they go out of scope.
struct DefaultLogin {
    std::mutex lock;  // guards the fields below; nothing is taken under it
    bool ready = false;
    std::string user;
    std::string password;
};

// The function-local static is built on the first call, so callers do not depend on the
// initialisation order of other globals.
DefaultLogin& default_login()
{
    static DefaultLogin login;
    return login;
}

// Null and "" both select the fallback. The result is one of the two pointers, not a copy.
const char* setting_or(const char* value, const char* fallback)
{
    return value && *value ? value : fallback;
}

// The caller holds login.lock. Once ready is set, later changes to the environment no longer reach
// the login through here.
void ensure_login_locked(DefaultLogin& login)
{
    if (login.ready) return;
    login.user = setting_or(std::getenv(kRemoteControlUserEnv), REMOTE_CONTROL_DEFAULT_USER);
    login.password = setting_or(std::getenv(kRemoteControlPasswordEnv), kRemoteControlDefaultPassword);
    login.ready = true;
}

// A block of fewer than 536 decoded bytes is the older 518-byte form; bytes
// it does not supply count as zero.
_REMOTE_CONTROL block_from_stored(const char* text)
{
    unsigned char raw[sizeof(_REMOTE_CONTROL)] = {};
    const int decoded = DecodeStoredBlock(text, raw, sizeof raw);
    _REMOTE_CONTROL block;
    std::memset(&block, 0, sizeof block);
    // Just a full-length block has the current layout; the older one is moved field by field
    // because it has no family or web port.
    if (decoded == (int)sizeof raw) {
        std::memcpy(&block, raw, sizeof block);
    } else {
        _REMOTE_CONTROL_OLD old;
        std::memcpy(&old, raw, sizeof old);
        block.IPFamily = STORED_AF_INET;
        block.AddressV4 = old.Address;
        block.Port = old.Port;
        block.HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
        std::memcpy(block.UserName, old.UserName, sizeof block.UserName);
        std::memcpy(block.Password, old.Password, sizeof block.Password);
    }
    // The raw bytes include the password; unlike memset, explicit_bzero is not optimised away on a
    // buffer that is no longer read.
    explicit_bzero(raw, sizeof raw);
    TerminateField(block.UserName, sizeof block.UserName);
    TerminateField(block.Password, sizeof block.Password);
    return block;
}

}  // namespace

void SetRemoteControlDefaultLogin(const char* user, const char* password)
{
    DefaultLogin& login = default_login();
    std::lock_guard<std::mutex> guard(login.lock);
    // Marks the login ready before it is replaced. Without this the next
    // MakeDefaultRemoteControl() would fill it from the environment and lose the values set here.
    ensure_login_locked(login);
    login.user = setting_or(user, setting_or(std::getenv(kRemoteControlUserEnv), REMOTE_CONTROL_DEFAULT_USER));
    login.password = setting_or(password, setting_or(std::getenv(kRemoteControlPasswordEnv),
                                                     kRemoteControlDefaultPassword));
}

void MakeDefaultRemoteControl(_ISCSI_SERVER_CONFIG* config)
{
    _REMOTE_CONTROL& block = config->RemoteControl;
    std::memset(&block, 0, sizeof block);
    block.IPFamily = STORED_AF_INET;
    block.HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
    block.Port = REMOTE_CONTROL_DEFAULT_PORT;
    DefaultLogin& login = default_login();
    std::lock_guard<std::mutex> guard(login.lock);
    ensure_login_locked(login);
    // A login longer than its field is cut and still ends in a zero byte.
    std::snprintf(block.UserName, sizeof block.UserName, "%s", login.user.c_str());
    std::snprintf(block.Password, sizeof block.Password, "%s", login.password.c_str());
}

void ReadStoredRemoteControl(const char* text, _ISCSI_SERVER_CONFIG* config)
{
    _REMOTE_CONTROL block = block_from_stored(text);
    // The default replaces the whole block, so a user name and password stored beside port 0 are
    // dropped too.
    if (block.Port == 0) {
        MakeDefaultRemoteControl(config);
    } else {
        config->RemoteControl = block;
        if (config->RemoteControl.HttpPort == 0)
            config->RemoteControl.HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
    }
    explicit_bzero(&block, sizeof block);
}

// PoolID, PoolName, IPFamily and Flags are not touched and keep what the caller's record holds.
void ApplyDefaultPoolFields(_ISCSI_SERVER_CONFIG* config)
{
    config->AddressV4 = 0;
    config->Port = ISCSI_DEFAULT_PORT;
    config->AutoStart = 1;
    config->PoolType = 0;
    config->Workers = 1;
    MakeDefaultRemoteControl(config);
}

void ReadPoolFields(const StoredRow& row, _ISCSI_SERVER_CONFIG* config)
{
    config->PoolID = (ULONG)row.integer("ID", 0);
    config->AddressV4 = (ULONG)row.integer("BindAddress", 0);
    config->Port = (USHORT)row.integer("BindPort", ISCSI_DEFAULT_PORT);
    config->IPFamily = (ULONG)row.integer("Family", 0);
    config->PoolType = (ULONG)row.integer("PoolType", 0);
    config->Workers = (ULONG)row.integer("Workers", 1);
    config->Flags = (ULONG)row.integer("Flags", 0);
    if (config->IPFamily == 0) config->IPFamily = STORED_AF_INET;
    netaddr::inet_pton(STORED_AF_INET6, row.text("BindAddress6", ""), config->AddressV6);
    std::snprintf(config->PoolName, sizeof config->PoolName, "%s", row.text("PoolName", ""));
    // The fallback above covers a row without a value; this covers a stored 0.
    if (config->Port == 0) config->Port = ISCSI_DEFAULT_PORT;
    config->AutoStart = (ULONG)row.integer("Started", 1);
}
