// Who may use the partner path: the session check the units ask for every
// partner command (see scsi/unit_seams.h).
#pragma once

#include "platform/wintypes.h"

struct iscsi_session;

// A session logged in with CHAP under the partner synchronisation name, as
// a user with read-write rights on owner (its CISCSITarget).
BOOL IsAuthenticatedPartner(const iscsi_session* session, void* owner);
