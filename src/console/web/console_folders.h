// The folders the console finds or makes at start-up: its executable's
// folder, the per-user state folder and the web home.
#pragma once

#include "common/console_files.h"

#include <string>

// The folder of the running executable, symbolic links resolved. Empty with
// the error's text in error when it cannot be found.
std::string ExecutableFolder(std::string& error);

// The per-user configuration folder itself ($XDG_CONFIG_HOME, else
// ~/.config; the platform layer's UserConfigFolder is the service's folder in it);
// empty when neither variable gives one.
std::string UserConfigurationFolder();

// "Morvanto/Depotline" in the user configuration folder when it exists or
// can be made (mode 0755), else the executable folder.
std::string StateFolder(const std::string& executableFolder);

// The first folder of "html" beside the executable, "../web/html" and
// "../html", links resolved, with "/" at the end; the first candidate when
// none is a folder.
std::string FindWebHome(const std::string& executableFolder);
