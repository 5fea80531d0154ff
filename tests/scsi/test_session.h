// Sessions for unit tests. Built in a source of their own because the
// session record's header and the shared records' header cannot meet in
// one translation unit.
#pragma once

#include <cstdint>

struct iscsi_session;
struct _CLIENTCONFIG;
class CSnapshot;
class CISCSITargetEx;

// A session with a connection of the given access kind (-1: no connection).
iscsi_session* CreateTestSession(const char* initiator, int connectionAccess);
void DestroyTestSession(iscsi_session* session);
void SetTestSessionClient(iscsi_session* session, _CLIENTCONFIG* client);
void SetTestSessionIsid(iscsi_session* session, uint8_t lastByte);
void SetTestSessionSnapshot(iscsi_session* session, CSnapshot* store);
void SetTestSessionTargetEx(iscsi_session* session, CISCSITargetEx* superTarget);
uint32_t TestSessionSenseLength(const iscsi_session* session);
