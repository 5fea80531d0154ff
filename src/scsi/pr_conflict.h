// Whether a command conflicts with a reservation of the given type: the
// table behind both the persistent and the SPC-2 reservation checks.
#pragma once

#include "platform/wintypes.h"

// Reservation types.
constexpr ULONG PR_TYPE_WRITE_EXCLUSIVE = 1;
constexpr ULONG PR_TYPE_EXCLUSIVE_ACCESS = 3;

// 1 when the CDB's command is refused under a reservation of that type.
int spc_pgr_is_conflicting(const UCHAR* cdb, ULONG type);
