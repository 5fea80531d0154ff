// The flat management functions that look at the server's own host: files
// and folders, the operating system, the computer name and the interface
// addresses. The host's disks and volumes are the platform layer's
// (getscsidevices, getvolumes, getdisksize in platform/hostdisks.h).
//
// Paths are the management client's and are used as given: looking at and
// changing the host's files is what these functions are for. Failures
// answer the platform's error, the negated errno.
#pragma once

#include "common/record_types.h"
#include "platform/platform.h"

#include <cstdint>

// A search number that names no listing (nothing was found).
constexpr MHANDLE kNoFileSearch = ~0ull;

extern "C" {

// 0 when the file or folder can be opened (no data access is asked).
int fileisexist(const char* path);
// 0 when the path exists.
int filepathisexist(const char* path);
// Sets dwOSVersionInfoSize to 148 and fills the rest from the platform; 0.
int getosversion(_OSVERSIONINFOA* info);
// There are no drive letters or drive types on this host: 0, nothing filled.
int getdrivetype(const char* path);
int getvolumesize(const char* path, uint64_t* size);
int getlogicaldrives();
int getdrivetypew();
int findfirstfileex();
// Nothing to size without drive letters: the platform's last error.
int getdrivesize();
// The space of the file system that holds path, or the nearest folder above
// it that exists (a new image's file does not yet): bytes free to the
// service, bytes in all, bytes free in all. 0, or the negated errno.
int getdiskfreespace(const char* path, uint64_t* available, uint64_t* total, uint64_t* free);

// Lists a folder (no wildcard pattern): the first entry into data and the
// number of the listing, kNoFileSearch when the folder cannot be listed.
MHANDLE findfirstfile(const WCHAR* folder, _WIN32_FIND_DATAW* data);
// 1 while another entry follows, 0 at the end and for an unknown number.
int findnextfile(MHANDLE search, _WIN32_FIND_DATAW* data);
// 1 when the listing was closed, 0 for an unknown number.
int findclose(MHANDLE search);

// The host's name, at most length - 1 characters and a terminator; 0.
int getremotecomputername(char* buffer, DWORD length);
// The IPv4 interface addresses except 127.0.0.1 (network order), stored
// while (n + 1) x 4 bytes fit the capacity *size; *size := 4 x stored.
// 0, or the negated errno when the interfaces cannot be read.
int gethostipaddress(uint32_t* addresses, uint32_t* size);
// The IPv6 addresses of the host's own name; *size := 16 x their number.
// -1 when the name does not resolve or the capacity *size is too small
// (the size then says what is needed), else 0.
int gethostipaddress6(uint8_t (*addresses)[16], uint32_t* size);

int createdirectory(const WCHAR* path);
// The template folder is not used.
int createdirectoryex(const WCHAR* templatePath, const WCHAR* path);
int movefile(const WCHAR* from, const WCHAR* to);
// FILE_ATTRIBUTE_DIRECTORY, 0 for other files, INVALID_FILE_ATTRIBUTES
// when the path cannot be examined.
DWORD getfileattributes(const WCHAR* path);
// Removes the file, or else the empty folder.
int deletefile(const WCHAR* path);

}  // extern "C"
