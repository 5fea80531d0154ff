/*
 * Creates, adjusts and frees session records for unit tests, behind functions that need only
 * forward declarations from their callers. A session from CreateTestSession must be freed with
 * DestroyTestSession and not with a plain delete.
 */
#include "test_session.h"

#include "iscsi/session.h"

#include <cstdio>
#include <new>

namespace {

// One allocation holds the session and its connection, so one delete frees both.
struct TestSessionBlock {
    iscsi_session session{};
    iscsi_conn conn{};
};

}  // namespace

iscsi_session* CreateTestSession(const char* initiator, int connectionAccess)
{
    auto* block = new TestSessionBlock;
    snprintf(block->session.initiator_name, sizeof(block->session.initiator_name), "%s",
             initiator);
    block->conn.access = connectionAccess;
    // A negative access leaves the session without a connection, although the block still contains
    // the unused record.
    block->session.conn = connectionAccess >= 0 ? &block->conn : nullptr;
    return &block->session;
}

void DestroyTestSession(iscsi_session* session)
{
    // session is the first member of its block
    delete reinterpret_cast<TestSessionBlock*>(session);
}

void SetTestSessionClient(iscsi_session* session, _CLIENTCONFIG* client)
{
    session->client = client;
}

void SetTestSessionIsid(iscsi_session* session, uint8_t lastByte)
{
    session->isid[5] = lastByte;
}

void SetTestSessionSnapshot(iscsi_session* session, CSnapshot* store)
{
    session->snapshot = store;
}

void SetTestSessionTargetEx(iscsi_session* session, CISCSITargetEx* superTarget)
{
    session->target_ex = superTarget;
}

uint32_t TestSessionSenseLength(const iscsi_session* session)
{
    return session->sense_length;
}
