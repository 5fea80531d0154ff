// The frame every settings operation shares: the lock, the lazy opening, and
// the wrapper's exception turned into a result code.
#pragma once

#include "console/settings/settings_database.h"

namespace console_settings {

// The code of the last failed opening (the wrapper's "not open" code when
// there was none), answered while the connection stays closed.
int OpenFailureCode();

// Holds the settings lock for a scope; creates it on first use.
class SettingsLock {
public:
    SettingsLock();
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
};

// A failure never answers 0, whatever code the exception carries.
inline int FailureCode(int code)
{
    return code != 0 ? code : CPPSQLITE_ERROR;
}

template <class Body>
int SettingsCall(Body&& body)
{
    SettingsLock lock;
    try {
        CheckDbOpen();
        if (!g_db.Isopen()) return OpenFailureCode();
        return body();
    } catch (const CppSQLite3Exception& e) {
        return FailureCode(e.errorCode());
    } catch (...) {
        return CPPSQLITE_ERROR;
    }
}

}  // namespace console_settings
