// The one way targetd opens a file it serves or writes (images and their
// layers, partner files, journals, caches, tapes, recorders): the open takes
// an open file description lock over the whole file, exclusive when the file
// is opened for writing and shared when only read, before the descriptor is
// handed back. Another server (or a tool that honours such locks) that holds
// the file refuses the open; a file this process already holds is opened
// again without a second lock (the first one keeps others out). The lock goes
// with the descriptor's last close.
//
// A create never takes a name that exists: O_CREAT makes the file with
// O_EXCL and locks it before anything is written or recorded; without O_EXCL
// an existing file is opened instead, and its O_TRUNC waits until the lock is
// won. A file made here but locked first by another process is left to it.
#pragma once

#include "platform/wintypes.h"

#include <cerrno>

// The answer of an open refused because another process holds the file.
inline constexpr int kFileHeldElsewhere = -EWOULDBLOCK;

// Where the path comes from: a client named it (opened through the service's
// path opener, platform/path_guard.h), or it is the server's own (a journal
// in its work folder), opened as it stands.
enum class LockedPath { Client, Own };

// open(2) with the file's lock: a descriptor, kFileHeldElsewhere (logged,
// naming the file), or another -errno.
int OpenLockedFile(const char* path, int flags, unsigned int mode, LockedPath kind = LockedPath::Client);
// The same wrapped in a file HANDLE; INVALID_HANDLE_VALUE with errno set.
HANDLE OpenLockedFileHandle(const char* path, int flags, unsigned int mode, LockedPath kind = LockedPath::Client);
// Whether a descriptor's file is held by this process through the opener.
bool FileLockedHere(int fd);
// A file made and written through one descriptor, then opened again for
// use: the next open of it here (alike, without O_TRUNC) shares this
// descriptor's description, so the lock outlives this descriptor's close and
// the file is never unlocked between its making and its use.
void HandOverOnReopen(int fd);

// Where a refusal is told (the file's path): the service's log once it
// installs it, else the protocol log wrapper (standard error).
using HeldFileLog = void (*)(const char* path);
void SetHeldFileLog(HeldFileLog log);
