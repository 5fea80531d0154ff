// The console's own login: the user name the Basic authentication accepts
// and the token made from its password. The password itself is not kept;
// a password is checked by hashing it the same way.
#pragma once

#include <mutex>
#include <string>

// "$ssss$" + salt + "$" + 22-character MD5-crypt hash of the password.
std::string AuthToken(const std::string& password);

// The default login when none can be loaded: a setting, from the
// environment variables of the remote-control login, else "root" and the
// default remote-control password.
std::string DefaultLoginUser();
std::string DefaultLoginPassword();

// Once per process: prepares the settings database through the native layer.
void ensureSelfDatabaseInitialized();

// Stores the login through the native layer. Empty on success, else
// "SaveSelfRemoteControl failed: <code>".
std::string saveSelfRemoteControl(const std::string& user, const std::string& password);

class ConsoleLogin {
public:
    ConsoleLogin();

    // The default login; the token is recomputed.
    void SetDefaults();

    // Reads the stored login; an empty stored field takes its default.
    // Empty on success, else the error's text, and the login is unchanged.
    std::string loadSelfRemoteControl();

    // Replaces user name and token together (refreshAuthToken of the password).
    void Replace(const std::string& user, const std::string& password);

    // The token for that user name (case matters), else the empty text.
    std::string Secret2(const std::string& user, const std::string& realm) const;

    // True for exactly the current user name and password.
    bool Accepts(const std::string& user, const std::string& password) const;

    std::string UserName() const;
    std::string Token() const;

private:
    mutable std::mutex lock_;  // guards the two fields below; nothing is taken under it
    std::string user_;
    std::string token_;
};
