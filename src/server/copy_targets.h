// The other ends of EXTENDED COPY: targets of this server a copying session
// may read or write by the access rules of a login to them.
#pragma once

#include "platform/wintypes.h"

struct iscsi_session;
class CISCSITarget;

// The access kind 0..3 a login of the session's initiator and user to the
// target would get.
ULONG CopyTargetAccess(CISCSITarget* target, const iscsi_session* session);
// 0 when the session may copy from (or, as destination, to) the target now;
// otherwise the sense row that refuses the copy: COPY ABORTED for a target
// out of the session's reach, NOT READY while it is disabled or stopping,
// WRITE PROTECTED for a destination the session may only read.
ULONG CopyTargetRefusal(CISCSITarget* target, const iscsi_session* session, bool destination);
// Installs the copy hooks of the logical units (once).
void InstallCopyTargets();
