// File names of per-client private disks and virtual-write stores. Parts
// that come from outside (user names) are reduced to a safe character set,
// so every name stays one component inside its configured folder.
#pragma once

#include "common/records.h"

#include <cstddef>

// Answered when no snapshot store layer is built in.
constexpr int PRIVATE_STORE_NOT_AVAILABLE = 38;  // ENOSYS
// Answered for a name that does not fit or a file that is not a plain file.
constexpr int PRIVATE_NAME_TOO_LONG = 36;        // ENAMETOOLONG
constexpr int PRIVATE_FILE_REFUSED = 40;         // ELOOP: a link or a non-regular file

// Longest user-name part of a private disk name.
constexpr size_t PRIVATE_USER_PART_MAX = 62;

struct PrivateDiskName {
    char path[MAX_PATH];
    ULONG deviceType;
    ULONG mediaType;
};

// Copies text keeping letters, digits, '-', '_', '.' and '@' (others become
// '_'), at most maxChars characters; a leading '.' becomes '_' and an empty
// result "_". out has room for maxChars + 1.
void SanitizeNameComponent(const char* text, size_t maxChars, char* out);
// The client part of a name: the IPv4 address as "%08X" of its stored 32-bit
// value, an IPv6 address as 32 hex digits (so IPv6 clients never share).
void ClientAddressSuffix(const _CLIENTCONFIG* client, char* out, size_t size);
// The folder with exactly one '/' at its end (a trailing '\' becomes '/').
bool FolderWithSeparator(const char* folder, char* out, size_t size);
// The private disk of a client of a FILE_INDIVIDUAL_IAMGE target: 0, or
// PRIVATE_NAME_TOO_LONG. user null: named by the client's address.
int BuildPrivateDiskName(const _ISCSI_TARGET* record, const char* user, const _CLIENTCONFIG* client,
                         PrivateDiskName* out);
// The file prefix of a client's virtual-write store ("<folder>/dump_<part>").
int BuildVirtualWritePrefix(const char* folder, const char* user, const _CLIENTCONFIG* client, char* out,
                            size_t size);
// 0 when the path names nothing or a regular file (links are refused).
int CheckPrivateDiskFile(const char* path);
bool PrivateDiskExists(const char* path);
