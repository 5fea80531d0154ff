// The remote-control block's default and its stored form.
#include "configdb/remote_control.h"

#include "configdb/stored_fields.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// Builds the remote-control block of a server configuration, either from its stored text or from a
// default login. ReadStoredRemoteControl decodes the text and turns to MakeDefaultRemoteControl
// when the decoded port is 0. The default login is one process-wide object, filled on first use
// from the environment or the built-in values and used under its mutex.
// SetRemoteControlDefaultLogin replaces it, but blocks already made keep their own copies, so it
// has to run before the defaults are built.
struct DefaultLogin {
    std::mutex lock;
    bool ready = false;
    std::string user;
    std::string password;
};

DefaultLogin& default_login()
{
    static DefaultLogin login;
    return login;
}

// Treats an empty string like null. The result is one of the two arguments, so it lives only as
// long as that argument does.
const char* setting_or(const char* value, const char* fallback)
{
    return value && *value ? value : fallback;
}

// The caller must hold login.lock. Once ready is set, later calls leave the login alone.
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
    // Only a decode that fills the whole block counts as the current form. If nothing was decoded
    // into raw, the older form is read from zeros and gives port 0, which the caller answers with
    // the default block.
    if (decoded == (int)sizeof raw) {
        std::memcpy(&block, raw, sizeof block);
    } else {
        _REMOTE_CONTROL_OLD old;
        std::memcpy(&old, raw, sizeof old);
        block.IPFamily = STORED_AF_INET;
        block.AddressV4 = old.Address;
        block.Port = old.Port;
        block.HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
        // The lengths are those of the new fields, so the older fields must be at least as long.
        std::memcpy(block.UserName, old.UserName, sizeof block.UserName);
        std::memcpy(block.Password, old.Password, sizeof block.Password);
    }
    // The buffer holds a password. A plain memset just before the buffer goes out of use could be
    // optimised away.
    explicit_bzero(raw, sizeof raw);
    TerminateField(block.UserName, sizeof block.UserName);
    TerminateField(block.Password, sizeof block.Password);
    return block;
}

}  // namespace

// Each argument falls back on its own when null or empty: user "ann" with a null password keeps
// "ann" and takes the password from the environment or the built-in value.
void SetRemoteControlDefaultLogin(const char* user, const char* password)
{
    DefaultLogin& login = default_login();
    std::lock_guard<std::mutex> guard(login.lock);
    // This sets ready first. Otherwise the next MakeDefaultRemoteControl would fill the login
    // again and overwrite the values set below.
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
    // Held until both fields are copied, so the user and password come from the same setting. A
    // text too long for its field is cut to fit, with its terminator.
    std::lock_guard<std::mutex> guard(login.lock);
    ensure_login_locked(login);
    std::snprintf(block.UserName, sizeof block.UserName, "%s", login.user.c_str());
    std::snprintf(block.Password, sizeof block.Password, "%s", login.password.c_str());
}

void ReadStoredRemoteControl(const char* text, _ISCSI_SERVER_CONFIG* config)
{
    _REMOTE_CONTROL block = block_from_stored(text);
    // Port 0 discards the whole stored block, its login included. A block with a port but no HTTP
    // port keeps its login and gets only the HTTP port filled in.
    if (block.Port == 0) {
        MakeDefaultRemoteControl(config);
    } else {
        config->RemoteControl = block;
        if (config->RemoteControl.HttpPort == 0)
            config->RemoteControl.HttpPort = REMOTE_CONTROL_DEFAULT_HTTP_PORT;
    }
    explicit_bzero(&block, sizeof block);
}
