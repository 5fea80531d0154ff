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
// Whether the lines a session sets off are a known client's: it completed a
// login (and may have logged out since), and a discovery session also proved
// who it is. Every other session's lines pass the strangers' gate
// (StrangerLines, eventlog.h).
bool SessionKnownForLines(const iscsi_session* session);

// The point of a login the access is decided at.
enum class AccessStep {
    // The login names a target it may log in to: an open target gives
    // read-write, a CDP link virtual-write; others refuse until a later step.
    TargetBound,
    // A CHAP exchange succeeded: the user's access to the session's target
    // (a discovery only lists); NTAUTH keeps what the login already gave
    // when that is more.
    Authenticated,
    // The login completes, or a listing asks whether the session may reach
    // the target: by the target's authorization mode.
    Complete,
    // An EXTENDED COPY of the session reaches another target of this
    // server: an open target gives what its login would, an NTAUTH one the
    // user's access alone (the session's own access is its target's), the
    // rest as a login completes. Never sets the connection's access.
    Copy,
};

// The access kind 0..3 the connection gets to the target at the step;
// *chapName gets the name to record (the user, or "N/A" when the target
// authorises by address or is open). `userAccess`, when given, is the
// user's access as the store answered it beforehand (the Authenticated
// step); else the target is asked.
ULONG DecideTargetAccess(CISCSITarget* target, const iscsi_session* session, const _CLIENTCONFIG* client,
                         const char** chapName, AccessStep step = AccessStep::Complete,
                         const ULONG* userAccess = nullptr);
// Whether the connection's own access kind becomes what the step decided:
// always at the login's first two steps, at its completion only for the
// targets that authorise by user or address (NTAUTH and open targets keep
// what the login gave), never for a copy.
bool AccessStepSetsConnection(AccessStep step, ULONG authMode);
