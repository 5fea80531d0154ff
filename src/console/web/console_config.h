// Reading and settling the configuration at start-up, and the pid file.
#pragma once

#include "console/web/console_context.h"

#include <string>

constexpr const char* kPidFileName = "depotline.pid";

// Reads "depotline.conf" beside the executable into context.config and
// settles every field: defaults when the file cannot be read, Home, the
// port for 0, and the key and certificate paths. Prints the six
// configuration lines.
void conf(ConsoleContext& context, const std::string& executableFolder);

// Writes the process id to "depotline.pid" in the state folder; a failure
// is printed and start-up goes on.
void pid_save(const std::string& executableFolder);
