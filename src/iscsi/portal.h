// Merging stored portal lists with the host's current addresses.
#pragma once

#include "common/portal_records.h"

#include <cstdint>

inline constexpr uint32_t PORTAL_LIST_CAPACITY = 32;
inline constexpr uint32_t PORTAL_LIST_MAX_OUT = 31;

// The host address queries of the service (gethostipaddress and
// gethostipaddress6), registered at start-up; with none registered the
// query counts as failed.
using PortalHostQuery4 = int (*)(uint32_t* addresses, uint32_t* size);
using PortalHostQuery6 = int (*)(uint8_t (*addresses)[16], uint32_t* size);
void portal_set_host_queries(PortalHostQuery4 query4, PortalHostQuery6 query6);

void RebuildPortalAddress(uint16_t port, _ISCSI_TARGET_PORTAL* list, uint32_t* count);
void RebuildPortalAddress6(uint16_t port, _ISCSI_TARGET_PORTAL6* list, uint32_t* count);
int IsZeroIpV6(const void* address);
