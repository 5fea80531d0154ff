// The console's own login, as the web front end loads and changes it: the
// user name and password of the remote-control block in the console's
// server configuration row.
#include "console/native/native_api.h"
#include "console/settings/settings_database.h"

#include <algorithm>
#include <cstring>
#include <string.h>

namespace {

using console_settings::DatabaseLoadServerConfig;
using console_settings::DatabaseSaveServerConfig;
using console_settings::initialize_database;

// The stored fields hold at most this many bytes before their terminator.
constexpr size_t kLoginFieldMax = sizeof(_REMOTE_CONTROL::UserName) - 1;

// Copies the field into a caller's buffer of size bytes: at most size - 1
// bytes, the rest zero.
void copy_out(char* buffer, int32_t size, const char* field, size_t fieldSize)
{
    if (!buffer || size <= 0) return;
    const size_t room = (size_t)size - 1;
    const size_t length = std::min(strnlen(field, fieldSize), room);
    std::memcpy(buffer, field, length);
    std::memset(buffer + length, 0, (size_t)size - length);
}

// An empty or missing text keeps the stored value.
void copy_in(char* field, const char* text)
{
    if (!text || !*text) return;
    std::memset(field, 0, kLoginFieldMax + 1);
    std::memcpy(field, text, strnlen(text, kLoginFieldMax));
}

// The stored configuration, read into a cleared record.
class StoredConfig {
public:
    StoredConfig() { std::memset(&config, 0, sizeof config); }
    ~StoredConfig() { explicit_bzero(&config, sizeof config); }
    StoredConfig(const StoredConfig&) = delete;
    StoredConfig& operator=(const StoredConfig&) = delete;

    int Load()
    {
        initialize_database();
        return DatabaseLoadServerConfig(0, &config);
    }

    _ISCSI_SERVER_CONFIG config;
};

}  // namespace

extern "C" void EnsureSelfDatabaseInitialized()
{
    initialize_database();
}

extern "C" int32_t LoadSelfRemoteControl(char* user, int32_t userSize, char* password, int32_t passwordSize)
{
    StoredConfig stored;
    if (int result = stored.Load(); result != 0) return result;
    const _REMOTE_CONTROL& login = stored.config.RemoteControl;
    copy_out(user, userSize, login.UserName, sizeof login.UserName);
    copy_out(password, passwordSize, login.Password, sizeof login.Password);
    return 0;
}

extern "C" int32_t SaveSelfRemoteControl(const char* user, const char* password)
{
    StoredConfig stored;
    if (int result = stored.Load(); result != 0) return result;
    copy_in(stored.config.RemoteControl.UserName, user);
    copy_in(stored.config.RemoteControl.Password, password);
    return DatabaseSaveServerConfig(0, &stored.config);
}
