// The files the service keeps for itself, which nothing management asks
// it to write (a target's medium, a replication's partner file or work
// folder, a new image) may lie over: initiators' writes would overwrite its
// store, log or programs. Taken from where the running service keeps them:
// the store and its SQLite side files, the records beside it, the log and
// its older file, the programs, libraries and their output in the
// program's folder with the console's settings, log, mail settings and
// pages there, the folders of the replication applications' own files and
// the files they copy to.
//
// GuardManagementPath is the one check every command that removes, moves,
// renames, truncates, creates or writes a path calls: the service's own
// files and the files targets serve are refused there, whatever the
// spelling (device and inode, so links and "..").
#pragma once

#include "targets/target_files.h"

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
    // The same for a folder: what the first of them that lies below it (or
    // is it) is; empty when it holds none.
    std::string Below(const std::string& folder) const;
    // 0 when the path is none of them; else RC_SERVER_OWN_FILE, with a log
    // line under source naming the path, what it is and what asked for it
    // (what).
    int Refuse(const std::string& path, const char* what, const char* source) const;

private:
    // A folder whose files are all the service's (the console's pages, the
    // applications' work files): resolved, with what its files are.
    struct Tree {
        std::string folder;
        const char* words;
        bool deep;  // its subfolders' files too, else only those directly in it
    };
    void AddTree(const std::string& folder, const char* words, bool deep);

    std::vector<std::pair<FileIdentity, const char*>> m_files;
    std::vector<Tree> m_trees;
};


// The records of the listed targets, copied under the list's lock so that
// their files are looked at after it and no file system call holds up the
// sessions.
std::vector<_ISCSI_TARGET> ListedTargetRecords();

// The guard over a path that a management command (what) would remove,
// move, rename, truncate, create or write: 0; RC_SERVER_OWN_FILE when it is
// one of the service's own files or a folder holding one; RC_FILE_SERVED
// when a target serves it (or a folder holding such a file). Each refusal
// has a log line naming the path and what it is.
int GuardManagementPath(const std::string& path, const char* what);
