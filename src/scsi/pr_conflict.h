// Whether a command conflicts with a reservation of the given type: the
// table behind both the persistent and the SPC-2 reservation checks.
#pragma once

#include "platform/wintypes.h"

// Reservation types.
constexpr ULONG PR_TYPE_WRITE_EXCLUSIVE = 1;
constexpr ULONG PR_TYPE_EXCLUSIVE_ACCESS = 3;
constexpr ULONG PR_TYPE_WRITE_EXCLUSIVE_REGISTRANTS = 5;
constexpr ULONG PR_TYPE_EXCLUSIVE_ACCESS_REGISTRANTS = 6;
constexpr ULONG PR_TYPE_WRITE_EXCLUSIVE_ALL_REGISTRANTS = 7;
constexpr ULONG PR_TYPE_EXCLUSIVE_ACCESS_ALL_REGISTRANTS = 8;

// 1 when the CDB's command is refused under a reservation of that type.
int spc_pgr_is_conflicting(const UCHAR* cdb, ULONG type);
