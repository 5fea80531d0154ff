// The hooks through which code that opens paths a client named (an image, its
// layers, the parent of a differencing image) asks the service whether it may
// follow them, and has them opened, removed or renamed where the service
// confines them. The plug-in libraries resolve the PAL_ functions from the
// host, so the one confinement is the service's; without hooks installed
// every path is allowed and taken as it stands.
#pragma once

// 0 when the path may be opened, else -EACCES; what names the use in the
// line of a refusal.
using PathGuard = int (*)(const char* path, const char* what);

// Installs the process's guard (null: none).
void PAL_SetPathGuard(PathGuard guard);
// The guard's answer for an absolute path, 0 when none is installed.
int PAL_GuardPath(const char* path, const char* what);

// The service's file operations on client paths: a descriptor or 0, else
// -errno (-EACCES outside the allowed folders, -ELOOP where a link is met).
struct PathOpener {
    int (*open)(const char* path, int flags, unsigned int mode);
    int (*remove)(const char* path);
    int (*rename)(const char* from, const char* to);
};

// Installs the process's opener (null: none); the record must outlive it.
void PAL_SetPathOpener(const PathOpener* opener);
// Opens a client's path as open(2) does (O_CLOEXEC added): a descriptor, or
// -errno. Without an opener a file is created only where no link stands.
int PAL_OpenGuardedFile(const char* path, int flags, unsigned int mode);
// Removes a client's file (never a link's target): 0 or -errno.
int PAL_RemoveGuardedFile(const char* path);
// Renames one client's file over another: 0 or -errno.
int PAL_RenameGuardedFile(const char* from, const char* to);
