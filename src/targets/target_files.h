// The files a target is served from, and whether two targets' records name
// the same file: one file serves one target, whatever the spelling of its
// path (a link, "..", another kind of medium).
#pragma once

#include "common/target_records.h"

#include <sys/types.h>

#include <string>
#include <vector>

// One file as the file system knows it: device and inode where it exists,
// and its path with the links and ".." of its folder resolved, which is
// all a file yet to be made has.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;
};

FileIdentity IdentityOf(const std::string& path);
// One file: the same device and inode, or for a file yet to be made the
// same resolved path.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// The files the record's medium reads and writes: its image, device or
// recorder image; a CDP disk's data file and its journal (the data file's
// name with "cls" for its last three letters); an image's, VHD's or VHDX's
// snapshot layers and their links' views; a differencing VHD's or VHDX's
// parents. Links (CDP and snapshot links) are served over their
// source target's files and name none of their own; memory disks none.
std::vector<std::string> TargetRecordFiles(const _ISCSI_TARGET& record);

// The same files, each with whether serving only reads it: a differencing
// image's parents are read, every other file is written.
struct TargetFile {
    std::string path;
    bool readOnly = false;
};
std::vector<TargetFile> TargetServedFiles(const _ISCSI_TARGET& record);

// The first of the record's files that is also one of other's (the path
// as the record spells it), or "" when they share none.
std::string SharedTargetFile(const _ISCSI_TARGET& record, const _ISCSI_TARGET& other);
