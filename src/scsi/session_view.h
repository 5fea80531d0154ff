// What a logical unit reads and writes of its commands' iSCSI session. Kept
// behind functions so the unit's sources need not see the session record,
// and so the counters and the stored sense are updated safely from the
// several processing threads that share one session.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>

struct iscsi_session;
struct _CLIENTCONFIG;
class CSnapshot;
class CISCSITargetEx;

const char* SessionInitiatorName(const iscsi_session* session);
// The client record; null for a session without one.
_CLIENTCONFIG* SessionClient(const iscsi_session* session);
// The connection's access kind, or -1 when the session has no connection.
int SessionConnectionAccess(const iscsi_session* session);
// The session's 6-byte ISID.
const uint8_t* SessionIsid(const iscsi_session* session);
// The virtual-write store serving the LUN: the session's one store on a
// plain target, that LUN's own store on a super target; null when none.
CSnapshot* SessionSnapshot(const iscsi_session* session, ULONG lun);
CISCSITargetEx* SessionTargetEx(const iscsi_session* session);

void SessionAddBytesRead(iscsi_session* session, uint64_t bytes);
void SessionAddBytesWritten(iscsi_session* session, uint64_t bytes);
uint64_t SessionBytesRead(const iscsi_session* session);
uint64_t SessionBytesWritten(const iscsi_session* session);

// Keeps up to 32 bytes of sense for REQUEST SENSE (length 0 clears it).
void SessionStoreSense(iscsi_session* session, const uint8_t* sense, uint32_t length);
// Copies at most capacity bytes of the stored sense, forgets it, and answers
// the number copied (0 when none was stored).
uint32_t SessionTakeSense(iscsi_session* session, uint8_t* out, uint32_t capacity);
