// What a browser may look at on the host of a managed storage server while
// it sets up a target: SCSI devices, disks, volumes, CD/DVD drives, IPv4 and
// IPv6 addresses, general information, folders and files, and the targets
// of another iSCSI portal found by the storage server. Every answer comes
// from the storage server's own probes; the console reads nothing locally.
//
// Each takes the rest of the path below /storageservers/<sid> (from the
// resource's name on), the method and the server handle, and answers
// HttpError 408 when that server is not managed.
#pragma once

#include "console/rest/shttpd.h"

#include <cstdint>
#include <string>

void global_scsis_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void global_disks_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void global_volumes_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void global_cdroms_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void global_ipv4s_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void global_ipv6s_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
void global_info_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
// PUT /discovery: the body names the portal ("HostName", "Port") and its
// CHAP login ("UserName", "Password").
void global_discovery_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
// GET /files: the roots; GET /files/<path>: the entries of that folder.
void global_files_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);
// GET /freespace?Path=<path>: "FreeBytes" and "TotalBytes" of the file system
// that holds the path (or the nearest folder above it), with "ReturnCode".
void global_freespace_json(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

// Replaces every occurrence of pattern, searching again from the start
// after each replacement (so runs collapse: "\\\\\\\\" by "\\\\" gives one
// "\\"). -1 when the pattern never occurs, else 0.
int ReplaceStr(std::string& text, const std::string& pattern, const std::string& replacement);

// The texts of a device's SCSI bus type and peripheral device type.
const char* BusTypeName(int busType);
const char* DeviceTypeName(int deviceType);

// "vendor product revision" of INQUIRY data, each cut at trailing blanks;
// "CD/DVD Drive" when all three are blank.
struct _INQUIRYDATA;
std::string DriveDescription(const _INQUIRYDATA& inquiry);
