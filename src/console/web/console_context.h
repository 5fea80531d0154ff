// Everything the front end's handlers share: the settled configuration, the
// path of the configuration file and the console's login.
#pragma once

#include "console/web/config_file.h"
#include "console/web/console_login.h"
#include "console/web/login_throttle.h"

#include <mutex>
#include <string>

struct ConsoleContext {
    // Settled once at start-up. Afterwards Home and the key and certificate
    // paths are only read; Https, Port and BindAddr change under configLock.
    Configure config;
    // The configuration file that PUT /api/self/config rewrites.
    std::string activeConfigPath;
    // One read-change-write of the file at a time, and the three listening
    // settings with it.
    mutable std::mutex configLock;
    ConsoleLogin login;
    // Wrong passwords per peer address.
    LoginThrottle throttle;
};
