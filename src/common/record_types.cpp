/*
 * Names access kinds by array index, so the table follows _ISCSI_ACCESS_KIND's order.
 */
#include "common/record_types.h"

const char* AccessKindName(DWORD access)
{
    static const char* const names[] = {"read-write", "virtual-write", "read-only", "refuse"};
    return access < sizeof(names) / sizeof(names[0]) ? names[access] : "unknown";
}
