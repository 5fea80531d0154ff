// Names of the files and folders the console keeps beside its executable:
// the console uses them, and the service keeps them out of what management
// may overwrite, so both take them from here.
#pragma once

// The console's configuration file.
constexpr const char* kConfigFileName = "depotline.conf";
// The console's log, in the folder of its executable.
constexpr const char* kConsoleLogName = "Depotline.log";
// The folder of the pages beside the executable.
constexpr const char* kWebHomeName = "html";

namespace console_settings {
// The console's settings database.
constexpr const char* kSettingsFileName = "dataconf.db";
}  // namespace console_settings
