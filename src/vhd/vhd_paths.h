// Path helpers of the VHD library: real paths, directories and the
// relative locations stored in parent locators.
#pragma once

#include <string>
#include <sys/stat.h>

// realpath() of a path; -errno, or -ENAMETOOLONG for results of 1000
// characters or more.
int vhd_real_path(const char* path, std::string* out);
// The real path of an image's parent, which must be a regular file or a
// block device (-EINVAL otherwise); *st, when given, gets its status. 0 or
// the error.
int vhd_real_parent_path(const char* parent, std::string* out, struct stat* st);
// The text before the last '/' ("/" for a file in the root, "." without '/').
std::string vhd_directory_of(const std::string& path);
// Whether a relative location stays inside its base directory (no ".."
// component, not empty).
bool vhd_location_confined(const std::string& location);
// The metadata file of an image: the path without its last four
// characters, then ".xml". -EINVAL for shorter paths, -ENAMETOOLONG when
// the result does not fit a node's 260-character field.
int vhd_metadata_path(const char* imagePath, std::string* out);
// Whether two existing files lie in the same directory (after resolving).
bool vhd_same_directory(const char* a, const char* b);
// Whether two paths name the same existing file.
bool vhd_same_file(const char* a, const char* b);
