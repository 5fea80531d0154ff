// The files the service keeps for itself, which nothing management asks
// it to write (a target's medium, a replication's partner file or work
// folder, a new image) may lie over: initiators' writes would overwrite its
// store, log or programs. Taken from where the running service keeps them:
// the store and its SQLite side files, the records beside it, the log and
// its older file, the programs, libraries and their output in the
// program's folder with the console's settings there, and the folders of
// the replication applications' own files.
#pragma once

#include "target/target_files.h"

#include <string>
#include <utility>
#include <vector>

// The service's own files as they are when it is made: one look at the
// store, the log, the program folder and the live applications, for as
// many paths as a check has.
class ServerOwnFileList {
public:
    ServerOwnFileList();
    // What the path leads to among them, in words ("the store of the
    // storage server"); empty when it is none of them. The path is resolved
    // as it would be opened: links, "..", relative to the working folder.
    std::string At(const std::string& path) const;
    // 0 when the path is none of them; else RC_SERVER_OWN_FILE, with a log
    // line under source naming the path, what it is and what asked for it
    // (what).
    int Refuse(const std::string& path, const char* what, const char* source) const;

private:
    std::vector<std::pair<FileIdentity, const char*>> m_files;
    std::string m_applicationsRoot;          // resolved
    std::vector<std::string> m_workFolders;  // the live applications', resolved
};

// The same for one path, looked at now.
int RefuseServerOwnFile(const std::string& path, const char* what, const char* source);
