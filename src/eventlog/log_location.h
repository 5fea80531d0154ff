// Where log files live: the folder of the running executable unless a folder
// has been set, and the name of the process's default log.
#pragma once

#include <string>

// The default log's file name unless SetSysLogDefaultName changes it.
constexpr const char* kDefaultLogName = "Quarvell.log";
// The security log's file name, beside the default log.
constexpr const char* kSecurityLogName = "QuarvellSecurity.log";

// The folder new logs are opened in, without a trailing '/'. Empty when
// neither a set folder, the executable's folder nor a home folder is known.
std::string LogFolder();

// The folder set for logs (empty = the executable's folder).
void SetLogFolderSetting(const char* folder);

std::string DefaultLogNameSetting();
void SetDefaultLogNameSetting(const char* name);

// The full path of the log file name in LogFolder().
std::string LogPathFor(const char* name);

// The rotation backup of a log: its file name with "2" before the extension,
// in the same folder ("Quarvell.log" -> "Quarvell2.log").
std::string BackupPathFor(const std::string& logPath);

// Moves an already open security log to the current log folder.
void MoveSecurityLog();
