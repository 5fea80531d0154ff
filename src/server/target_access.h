// The access a connection gets to a target, decided from the target's
// authorization mode, its address filters and the authenticated user.
#pragma once

#include "platform/wintypes.h"

struct iscsi_session;
struct _CLIENTCONFIG;
class CISCSITarget;

// The client record of the connection: family, remote address, socket.
void FillClientFromConnection(const iscsi_session* session, int socket, _CLIENTCONFIG* client);
// TRUE when the connection completed a CHAP exchange. A connection that did
// not authenticate has no user, whatever name it carries ("Guest").
BOOL SessionAuthenticated(const iscsi_session* session);
// The access kind 0..3 by the target's authorization mode; *chapName gets
// the name to record (the user, or "N/A" when the target authorises by
// address or is open).
ULONG DecideTargetAccess(CISCSITarget* target, const iscsi_session* session, const _CLIENTCONFIG* client,
                         const char** chapName);
