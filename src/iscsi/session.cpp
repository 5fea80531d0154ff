// Session and connection records: initial values, references, the reset
// that ends a session.
#include "iscsi/session.h"

#include "platform/pal.h"
#include "iscsi/r2t.h"
#include "iscsi/transport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Null until an owner registers a table. The pointer is stored, not the table, so the table must
// outlive every session that may still be closed or released.
std::atomic<const iscsi_session_hooks*> g_hooks{nullptr};

constexpr uint8_t kIsid[6] = {'m', 'o', 'r', 'v', 'i', 'd'};

// The fields stay plain integers so that the record can be zeroed with memset; atomicity comes
// from wrapping them at each access.
std::atomic_ref<int32_t> counter(int32_t& field) { return std::atomic_ref<int32_t>(field); }

// Without an owner's close, the connection is closed as a plain socket.
void closeConnection(iscsi_session* session) {
    // The hook replaces everything below, including freeing a heap-allocated connection and
    // clearing session->conn.
    const iscsi_session_hooks* hooks = g_hooks.load();
    if (hooks != nullptr && hooks->close_connection != nullptr) {
        hooks->close_connection(session);
        return;
    }
    iscsi_conn* conn = session->conn;
    iscsi_transport_request_disconnect(conn);
    iscsi_transport_cleanup_conn(conn);
    // Other threads (a server's disconnect message) read the state while it closes.
    __atomic_store_n(&conn->state, ISCSI_CONN_CLOSED, __ATOMIC_RELEASE);
    // A connection the library did not allocate stays attached after the close. A second pass over
    // it finds no socket and closes nothing again.
    if (conn->heap_allocated) {
        PAL_Free(conn);
        session->conn = nullptr;
    }
}

void freeDiscovered(iscsi_session* session) {
    iscsi_discovered_target* node = session->discovered;
    while (node != nullptr) {
        // The link is read before its node is freed.
        iscsi_discovered_target* next = node->next;
        PAL_Free(node);
        node = next;
    }
    session->discovered = nullptr;
}

// Runs once the last reference is gone. Each pointer is cleared after its object is released, and
// an object whose hook is unset is merely dropped from the record.
void releaseOwnedObjects(iscsi_session* session) {
    const iscsi_session_hooks* hooks = g_hooks.load();
    if (session->conn != nullptr) closeConnection(session);
    freeDiscovered(session);
    PAL_Free(session->client);
    session->client = nullptr;
    if (session->private_unit != nullptr && hooks != nullptr && hooks->free_scsi_ref != nullptr)
        hooks->free_scsi_ref(session->private_unit);
    session->private_unit = nullptr;
    R2tFree(session->r2t);
    session->r2t = nullptr;
    if (session->snapshot != nullptr && hooks != nullptr && hooks->free_snapshot != nullptr)
        hooks->free_snapshot(session->snapshot);
    session->snapshot = nullptr;
    // Iterates by reference so that the null lands in the session's own array, not in a copy.
    for (CSnapshot*& store : session->lun_snapshots) {
        if (store != nullptr && hooks != nullptr && hooks->free_snapshot != nullptr) hooks->free_snapshot(store);
        store = nullptr;
    }
}

}  // namespace

void iscsi_session_set_hooks(const iscsi_session_hooks* hooks) { g_hooks.store(hooks); }

void iscsi_conn_init(iscsi_conn* conn) {
    if (conn == nullptr) return;
    memset(conn, 0, sizeof *conn);
    // The memset left 0 here, which is a real descriptor, so "no socket" has to be set explicitly.
    conn->socket = ISCSI_NO_SOCKET;
    conn->exp_stat_sn = 1;
}

// Overwrites the record without releasing anything it points at, so it is for a new record or one
// whose objects are already released. The caller owns the one reference it starts with.
int iscsi_session_init(iscsi_session* session, const char* initiatorName) {
    if (session == nullptr) return -1;
    memset(session, 0, sizeof *session);
    session->refcount = 1;
    if (initiatorName != nullptr) {
        // A name of 300 characters keeps its first 255; strncpy writes no terminator in that case.
        strncpy(session->initiator_name, initiatorName, ISCSI_NAME_MAX - 1);
        session->initiator_name[ISCSI_NAME_MAX - 1] = '\0';
    }
    memcpy(session->isid, kIsid, sizeof kIsid);
    session->cmd_sn = 1;
    session->exp_cmd_sn = 1;
    session->next_task_tag = 1;
    session->next_transfer_tag = ISCSI_INITIAL_TRANSFER_TAG;
    session->max_recv_data_segment_length = 262144;
    session->max_burst_length = 16777216;
    session->first_burst_length = 1048576;
    session->initiator_max_recv = 8192;
    session->neg_max_burst_length = 262144;
    return 0;
}

// Must follow iscsi_session_init, whose memset would erase the mark. Only a marked record can
// later be freed by iscsi_session_free_heap_if_unreferenced.
void iscsi_session_mark_heap_allocated(iscsi_session* session) {
    if (session == nullptr) return;
    session->heap_mark = session;
    counter(session->freed).store(0);
}

void iscsi_session_addref(iscsi_session* session) {
    if (session != nullptr) counter(session->refcount).fetch_add(1);
}

void iscsi_session_release(iscsi_session* session) {
    if (session == nullptr) return;
    // fetch_sub answers the old count: 2 gives 1 and returns here, 1 gives 0 and goes on to the
    // reset.
    if (counter(session->refcount).fetch_sub(1) - 1 > 0) return;
    releaseOwnedObjects(session);
    // The reset below zeroes the whole record, so the mark and the freed flag are carried across
    // it. Without the mark a heap record would never be freed.
    iscsi_session* mark = session->heap_mark;
    int32_t freed = counter(session->freed).load();
    iscsi_session_init(session, nullptr);
    session->heap_mark = mark;
    session->freed = freed;
    counter(session->refcount).store(0);  // the last store: the record is idle
}

// Closes the connection at once, even while others hold references; the rest of the session lasts
// until the last of them is released.
int iscsi_session_terminate(iscsi_session* session) {
    if (session == nullptr) return 0;
    if (session->conn != nullptr) closeConnection(session);
    iscsi_session_release(session);
    return 0;
}

void iscsi_session_free_heap_if_unreferenced(iscsi_session* session) {
    // The mark must equal the record's own address, so a record that was never marked, or a byte
    // copy of a marked one, is not passed to free.
    if (session == nullptr || session->heap_mark != session) return;
    // A sequentially consistent load: it sees the releasing thread's last
    // store, and everything that thread wrote before it.
    if (counter(session->refcount).load() != 0) return;
    int32_t expected = 0;
    // Changing the flag from 0 to 1 claims the record; a caller that finds it already 1 leaves
    // without freeing.
    if (!counter(session->freed).compare_exchange_strong(expected, 1)) return;
    free(session);
}

int iscsi_session_add_conn(iscsi_session* session, iscsi_conn* conn) {
    if (session == nullptr || conn == nullptr) return -1;
    session->conn_count += 1;
    // The count is raised first, so the first connection gets CID 1.
    conn->cid = session->conn_count;
    session->conn = conn;
    return 0;
}

uint32_t iscsi_session_next_max_cmd_sn(iscsi_session* session, uint32_t expCmdSn) {
    std::atomic_ref<uint32_t> maxCmdSn(session->max_cmd_sn);
    // Serial-number comparison: the window is used up when MaxCmdSN <= E.
    if (static_cast<int32_t>(maxCmdSn.load() - expCmdSn) <= 0) maxCmdSn.fetch_add(32);
    // Answers the value before the increment. With MaxCmdSN 5 and ExpCmdSN 5 the window is used
    // up: it grows to 37, 37 is answered and 38 is stored for the next response.
    return maxCmdSn.fetch_add(1);
}
