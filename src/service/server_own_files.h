// The files the service keeps for itself, which nothing management asks
// it to write (a target's medium, a replication's partner file or work
// folder, a new image) may lie over: initiators' writes would overwrite its
// store, log or programs. Taken from where the running service keeps them:
// the store and its SQLite side files, the records beside it, the log and
// its older file, the programs, libraries and their output in the
// program's folder with the console's settings there, and the folders of
// the replication applications' own files.
#pragma once

#include <string>

// What the path leads to among the service's own files, in words ("the
// store of the storage server"); empty when it is none of them. The path
// is resolved as it would be opened: links, "..", relative to the working
// folder.
std::string ServerOwnFileAt(const std::string& path);

// 0 when the path is none of the service's own files; else
// RC_SERVER_OWN_FILE, with a log line under source naming the path, what
// it is and what asked for it (what).
int RefuseServerOwnFile(const std::string& path, const char* what, const char* source);
