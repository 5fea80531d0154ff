/*
 * Accessors that let callers work with an iscsi_session without seeing its layout, each giving a
 * neutral answer for a null session. The byte counters use relaxed atomics, so concurrent
 * additions are not lost, but reading them orders no other memory. Sense moves from a store to a
 * later take under one mutex, and the take empties it.
 */
#include "scsi/session_view.h"

#include "iscsi/session.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Sense is stored only on failures; one lock for all sessions is enough.
std::mutex g_senseLock;

}  // namespace

const char* SessionInitiatorName(const iscsi_session* session)
{
    return session != nullptr ? session->initiator_name : "";
}

_CLIENTCONFIG* SessionClient(const iscsi_session* session)
{
    return session != nullptr ? session->client : nullptr;
}

int SessionConnectionAccess(const iscsi_session* session)
{
    if (session == nullptr || session->conn == nullptr)
        return -1;
    return session->conn->access;
}

const uint8_t* SessionIsid(const iscsi_session* session)
{
    // Static, so the pointer outlives the call and a caller can read six bytes even without a
    // session.
    static const uint8_t kNone[6] = {};
    return session != nullptr ? session->isid : kNone;
}

CSnapshot* SessionSnapshot(const iscsi_session* session, ULONG lun)
{
    if (session == nullptr)
        return nullptr;
    // Without a target_ex the LUN is ignored: every number gets the same store.
    if (session->target_ex == nullptr)
        return session->snapshot;
    // The bound keeps an out-of-range LUN from indexing past the array.
    return lun < ISCSI_TARGET_EX_MAX_DEVICES ? session->lun_snapshots[lun] : nullptr;
}

CISCSITargetEx* SessionTargetEx(const iscsi_session* session)
{
    return session != nullptr ? session->target_ex : nullptr;
}

void SessionAddBytesRead(iscsi_session* session, uint64_t bytes)
{
    if (session != nullptr)
        __atomic_fetch_add(&session->bytes_read, bytes, __ATOMIC_RELAXED);
}

void SessionAddBytesWritten(iscsi_session* session, uint64_t bytes)
{
    if (session != nullptr)
        __atomic_fetch_add(&session->bytes_written, bytes, __ATOMIC_RELAXED);
}

uint64_t SessionBytesRead(const iscsi_session* session)
{
    return session != nullptr ? __atomic_load_n(&session->bytes_read, __ATOMIC_RELAXED) : 0;
}

uint64_t SessionBytesWritten(const iscsi_session* session)
{
    return session != nullptr ? __atomic_load_n(&session->bytes_written, __ATOMIC_RELAXED) : 0;
}

void SessionStoreSense(iscsi_session* session, const uint8_t* sense, uint32_t length)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_senseLock);
    uint32_t kept = std::min<uint32_t>(length, sizeof(session->sense));
    // With length 0 the copy is skipped, so sense may be null when clearing.
    if (kept > 0)
        memcpy(session->sense, sense, kept);
    session->sense_length = kept;
}

uint32_t SessionTakeSense(iscsi_session* session, uint8_t* out, uint32_t capacity)
{
    if (session == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(g_senseLock);
    uint32_t stored = std::min<uint32_t>(session->sense_length, sizeof(session->sense));
    uint32_t copied = std::min(stored, capacity);
    if (copied > 0)
        memcpy(out, session->sense, copied);
    // Cleared even after a partial copy: with 32 bytes stored and capacity 18, 18 are returned and
    // the other 14 are dropped.
    session->sense_length = 0;
    return copied;
}
