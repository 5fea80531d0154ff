// Who may reach a target, below /storageservers/<sid>/targets/<id> and
// /targetexs/<id>: its CHAP links ("/chaps"), the initiators connected to
// it right now ("/initiators") and its IP filters ("/ipfilters"). The
// target and super-target routers hand these requests on with the rest of
// the path from the resource's name and the object's live handle.
#pragma once

#include "common/record_types.h"
#include "console/rest/ipfilters_handler.h"
#include "console/rest/shttpd.h"

#include <cstdint>

// The users and groups linked to the target, and linking one. DELETE
// /chaps/<id>?Type=1 (user) or 0 (group) removes a link. superTarget picks
// the super target's links.
void chaps_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE target,
                   bool superTarget);

// The connections logged in to the target, each named by its live handle;
// DELETE disconnects one.
void initiators_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server, MHANDLE target);
