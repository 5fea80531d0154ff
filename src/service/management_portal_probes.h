// The flat management functions that probe another iSCSI portal for the
// management client: SendTargets discovery (with an optional look at each
// target found) and one target's INQUIRY and capacity. The service logs in
// under its own initiator name; CHAP is used when a user name is given.
//
// Results: 0 success; the resolver's failure as a negated errno
// (-EHOSTUNREACH when the host name has no IPv4 address); otherwise the
// initiator's result of the first failing step.
#pragma once

#include "common/probe_records.h"

#include <cstdint>

extern "C" {

// Discovers the portal's targets into buffer as _DISCOVERED_TARGET records.
// *size: the buffer's capacity in bytes on entry, the bytes of all records
// on return (-112 when they do not fit). findAll non-zero: logs in to each
// target and fills its device type and capacity (all ones where the probe
// failed). Port 0 means the iSCSI port 3260.
int iscsi_discovery(const char* host, USHORT port, const char* user, const char* secret, void* buffer,
                    DWORD* size, DWORD findAll);

// Logs in to the named target and reads its standard INQUIRY data and its
// capacity (READ CAPACITY (16), else (10)). Either record may be null.
int iscsi_query_info(const char* host, USHORT port, const char* user, const char* secret, const char* target,
                     _INQUIRYDATA* inquiry, _READ_CAPACITY_DATA_EX* caps);

}  // extern "C"
