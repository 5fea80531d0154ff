// A target's portals: its stored list, merged with the host's current
// addresses on the server's port. Shared by targets and super targets,
// which keep their lists in different tables.
#pragma once

#include "common/portal_records.h"
#include "common/server_records.h"
#include "iscsi/portal.h"

#include <cstring>

template <class Portal>
void LoadTargetPortals(int (*stored)(DWORD, Portal*), void (*rebuild)(uint16_t, Portal*, uint32_t*), DWORD id,
                       const _ISCSI_SERVER_CONFIG* serverConfig, Portal* out, ULONG* count) {
    memset(out, 0, sizeof(Portal) * ISCSI_MAX_PORTALS);
    stored(id, out);
    uint32_t n = ISCSI_MAX_PORTALS;
    rebuild(serverConfig != nullptr ? serverConfig->Port : ISCSI_DEFAULT_PORT, out, &n);
    *count = n;
}
