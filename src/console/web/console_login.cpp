/*
 * Holds the login the console checks requests against and moves it to and from the settings
 * database through the native calls. A ConsoleLogin starts with the default login, and
 * loadSelfRemoteControl puts the stored one in its place through Replace, which hashes the
 * password into a token. Accepts hashes an offered password with the magic and salt found in that
 * token and compares the whole texts. The user name and token share one mutex, because requests
 * may read them while a new login is put in.
 */
#include "console/web/console_login.h"

#include "common/server_records.h"
#include "configdb/serverconfig.h"
#include "console/native/native_api.h"
#include "console/web/md5_crypt.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr const char* kTokenMagic = "$ssss$";
constexpr const char* kTokenSalt = "Rv8TnqZ3wKb";
// The stored fields hold 256 bytes with their terminator.
constexpr int32_t kLoginBufferSize = 257;

std::string SettingOr(const char* variable, const char* fallback)
{
    // A variable set to an empty text counts as unset.
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

bool SameText(const std::string& a, const std::string& b)
{
    // CRYPTO_memcmp takes the same time wherever the texts differ; it needs equal lengths, so the
    // sizes are compared first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A secret "$magic$salt$hash" split into magic and salt; false for any
// other form.
bool SplitSecret(const std::string& secret, std::string& magic, std::string& salt)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dollar = secret.find('$', start);
        parts.push_back(secret.substr(start, dollar == std::string::npos ? std::string::npos : dollar - start));
        if (dollar == std::string::npos)
            break;
        start = dollar + 1;
    }
    // "$m$s$h" splits at its three dollars into "", "m", "s" and "h": four parts, the first empty.
    // The magic gets its dollars back because Md5Crypt is given it in that form.
    if (parts.size() != 4 || !parts[0].empty())
        return false;
    magic = "$" + parts[1] + "$";
    salt = parts[2];
    return true;
}

}  // namespace

std::string AuthToken(const std::string& password)
{
    return Md5Crypt(password, kTokenMagic, kTokenSalt);
}

std::string DefaultLoginUser()
{
    return SettingOr(kRemoteControlUserEnv, REMOTE_CONTROL_DEFAULT_USER);
}

std::string DefaultLoginPassword()
{
    return SettingOr(kRemoteControlPasswordEnv, kRemoteControlDefaultPassword);
}

void ensureSelfDatabaseInitialized()
{
    // Callers on other threads wait here until the first one has finished, so none reaches the
    // native load or save early.
    static std::once_flag once;
    std::call_once(once, [] { EnsureSelfDatabaseInitialized(); });
}

std::string saveSelfRemoteControl(const std::string& user, const std::string& password)
{
    // Writes to the database alone: a ConsoleLogin in memory keeps its old login until Replace or
    // loadSelfRemoteControl is called.
    ensureSelfDatabaseInitialized();
    // c_str() is the terminated copy: a zero byte inside ends the text there.
    int32_t result = SaveSelfRemoteControl(user.c_str(), password.c_str());
    if (result != 0)
        return "SaveSelfRemoteControl failed: " + std::to_string(result);
    return std::string();
}

ConsoleLogin::ConsoleLogin()
{
    SetDefaults();
}

void ConsoleLogin::SetDefaults()
{
    Replace(DefaultLoginUser(), DefaultLoginPassword());
}

std::string ConsoleLogin::loadSelfRemoteControl()
{
    ensureSelfDatabaseInitialized();
    std::vector<char> user(kLoginBufferSize, 0);
    std::vector<char> password(kLoginBufferSize, 0);
    int32_t result = LoadSelfRemoteControl(user.data(), kLoginBufferSize, password.data(), kLoginBufferSize);
    if (result != 0)
        return "LoadSelfRemoteControl failed: " + std::to_string(result);
    // Forces an end on both texts, so reading them as C strings stays inside the buffers even when
    // a field was filled to its last byte.
    user.back() = 0;
    password.back() = 0;
    std::string name = user.data();
    std::string secret = password.data();
    OPENSSL_cleanse(password.data(), password.size());
    Replace(name.empty() ? DefaultLoginUser() : name, secret.empty() ? DefaultLoginPassword() : secret);
    // Wiped after Replace, which still needs the text to make the token.
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::string();
}

void ConsoleLogin::Replace(const std::string& user, const std::string& password)
{
    // Hashed before the lock is taken, so readers do not wait for it; both fields then change
    // under one lock, and Secret2 cannot pair a new name with an old token.
    std::string token = AuthToken(password);
    std::lock_guard<std::mutex> hold(lock_);
    user_ = user;
    token_ = token;
}

std::string ConsoleLogin::Secret2(const std::string& user, const std::string& realm) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return user == user_ ? token_ : std::string();
}

bool ConsoleLogin::Accepts(const std::string& user, const std::string& password) const
{
    // Works on a copy of the token, so the lock is free again while the password is hashed.
    std::string secret = Secret2(user, std::string());
    std::string magic;
    std::string salt;
    if (secret.empty() || !SplitSecret(secret, magic, salt))
        return false;
    return SameText(Md5Crypt(password, magic, salt), secret);
}

std::string ConsoleLogin::UserName() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return user_;
}

std::string ConsoleLogin::Token() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return token_;
}
