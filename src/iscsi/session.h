// The session and connection records shared by the target side and the
// initiator side of the protocol library, with their reference counting.
#pragma once

#include "common/record_types.h"

#include <cstdint>

struct iscsi_session;
struct iscsi_pdu_incore;
class CISCSITarget;
class CISCSITargetEx;
class CSCSIRef;
class CR2THelper;
class CSnapshot;
struct _CLIENTCONFIG;

// Connection states.
enum : int32_t {
    ISCSI_CONN_IDLE = 0,           // not connected / refused
    ISCSI_CONN_CONNECTING = 1,     // connecting (initiator) / authenticating (target)
    ISCSI_CONN_LOGIN = 2,          // login in progress / operational negotiation
    ISCSI_CONN_LOGGED_IN = 3,
    ISCSI_CONN_LOGOUT_SENDING = 4,
    ISCSI_CONN_LOGOUT_SENT = 5,
    ISCSI_CONN_CLOSED = 6,
};

// Transport kinds; only TCP exists on this platform.
enum : int32_t { ISCSI_TRANSPORT_TCP = 0, ISCSI_TRANSPORT_RDMA = 1 };

// How a connection authenticated (iscsi_conn::auth_kind): the method the
// target answered in AuthMethod.
enum IscsiAuthKind : int32_t {
    ISCSI_AUTH_KIND_NONE = 0,
    ISCSI_AUTH_KIND_CHAP = 1,
    ISCSI_AUTH_KIND_NTAUTH = 3,
};

inline constexpr int64_t ISCSI_NO_SOCKET = -1;
inline constexpr int ISCSI_CHAP_CHALLENGE_MAX = 50;
inline constexpr int ISCSI_NAME_MAX = 256;

// Per-command descriptor an RDMA transport would register; always zero here.
struct iscsi_rdma_cmd_desc {
    uint64_t local_addr;
    uint64_t remote_addr;
    uint32_t length;
};

// What remains of the RDMA state: the flags and fields other code reads. No
// RDMA transport exists, so all of it stays zero on every connection.
struct iscsi_rdma_state {
    void* context;
    uint32_t iser_requested, iser_enabled, iser_negotiated, hello_sent;
    uint32_t hello_received, hello_reply_sent, hello_reply_received, enable_after_login;
    iscsi_rdma_cmd_desc command;
    void* buffer;
};

struct iscsi_conn {
    int32_t heap_allocated;  // 1: the initiator library allocated it
    int64_t socket;          // ISCSI_NO_SOCKET when none; descriptor 0 is a real socket
    int32_t transport;
    iscsi_rdma_state rdma;
    uint8_t address_family;  // 2 IPv4, 30 IPv6 (stored value, not AF_INET6)
    uint8_t remote_address[16];
    uint16_t remote_port;  // network order
    uint8_t local_address[16];
    uint32_t cid;
    int32_t login_stage;  // 0 security, 1 operational, 2 full feature
    int32_t state;
    uint32_t exp_stat_sn;
    uint32_t stat_sn;
    int32_t chap_state;
    int32_t access;
    int32_t auth_kind;  // an IscsiAuthKind
    int32_t chap_algorithm;
    uint32_t chap_identifier;
    int32_t chap_challenge_length;
    uint8_t chap_challenge[ISCSI_CHAP_CHALLENGE_MAX];
    char user_name[ISCSI_NAME_MAX];
    uint8_t secret_digest[256];
};

// StatSN advances under the connection's send lock; builders of R2Ts on
// other threads only peek at it (the sender sets the final value anyway).
inline uint32_t iscsi_conn_stat_sn(const iscsi_conn* conn) {
    return __atomic_load_n(&conn->stat_sn, __ATOMIC_RELAXED);
}
inline void iscsi_conn_set_stat_sn(iscsi_conn* conn, uint32_t value) {
    __atomic_store_n(&conn->stat_sn, value, __ATOMIC_RELAXED);
}
// The state changes on the connection's receive thread; a server stopping
// reads it from another to decide how to say goodbye.
inline int32_t iscsi_conn_state(const iscsi_conn* conn) {
    return __atomic_load_n(&conn->state, __ATOMIC_ACQUIRE);
}
inline void iscsi_conn_set_state(iscsi_conn* conn, int32_t state) {
    __atomic_store_n(&conn->state, state, __ATOMIC_RELEASE);
}

// One negotiated key as the initiator offered it.
struct iscsi_key_slot {
    int32_t present;
    int32_t value;
    char text[32];
};

enum {
    ISCSI_SLOT_HEADER_DIGEST = 0,
    ISCSI_SLOT_DATA_DIGEST = 1,
    ISCSI_SLOT_MAX_CONNECTIONS = 2,
    ISCSI_SLOT_ERROR_RECOVERY = 3,
    ISCSI_SLOT_TIME2RETAIN = 4,
    ISCSI_SLOT_COUNT = 8,
};

// Bits of iscsi_session::bool_keys.
enum : uint8_t {
    ISCSI_KEY_INITIAL_R2T = 0x01,
    ISCSI_KEY_IMMEDIATE_DATA = 0x02,
    ISCSI_KEY_DATA_PDU_IN_ORDER = 0x04,
    ISCSI_KEY_DATA_SEQUENCE_IN_ORDER = 0x08,
};

struct iscsi_discovered_target;

struct iscsi_session {
    int32_t refcount;
    iscsi_session* heap_mark;
    int32_t freed;
    char initiator_name[ISCSI_NAME_MAX];
    iscsi_discovered_target* discovered;
    uint32_t auth_target_id;
    int32_t logged_in;
    iscsi_conn* conn;
    uint32_t conn_count;
    uint32_t next_task_tag;
    uint32_t next_transfer_tag;
    uint8_t isid[6];
    // Initiator side: login parameters.
    uint32_t target_port;
    uint32_t max_recv_data_segment_length;
    uint32_t max_burst_length;
    uint32_t first_burst_length;
    uint32_t default_time2wait;
    uint16_t default_time2retain;
    uint16_t max_outstanding_r2t;
    uint8_t error_recovery_level;
    uint16_t target_portal_group_tag;
    uint8_t bool_keys;
    const char* header_digest;
    const char* data_digest;
    const char* session_type;
    uint32_t target_address;  // network order
    const char* auth_method;
    const char* transport;
    // Status class and detail of the target's last refusing login answer
    // (RFC 7143 11.13.5), 0 when none: what a caller tells apart.
    uint16_t login_status;
    uint32_t cmd_sn;
    uint32_t exp_cmd_sn;
    uint32_t max_cmd_sn;
    // Target side: negotiated limits.
    uint32_t initiator_max_recv;
    uint32_t neg_max_burst_length;
    uint32_t neg_first_burst_length;
    int32_t discovery;
    uint8_t volume_locked;
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint32_t sense_length;
    uint8_t sense[32];
    iscsi_key_slot keys[ISCSI_SLOT_COUNT];
    CISCSITarget* target;
    CISCSITargetEx* target_ex;
    CSCSIRef* private_unit;
    _CLIENTCONFIG* client;
    CR2THelper* r2t;
    CSnapshot* snapshot;
    // A virtual-write session on a super target: one private store per LUN
    // (the RAID set's one LUN is 0), so no two LUNs ever share one.
    CSnapshot* lun_snapshots[ISCSI_TARGET_EX_MAX_DEVICES];
    // Target side: the last answer of the partner-rights check (taken with
    // atomic operations; its layout is the checker's), 0 when none.
    uint64_t partner_rights;
    // Target side: the replication source whose claim on the target this
    // session carried (taken with atomic operations), 0 when none.
    uint64_t partner_source;
};

// A target found by SendTargets discovery.
struct iscsi_discovered_portal {
    uint32_t address;  // network order
    uint16_t port;     // host order
};
struct iscsi_discovered_target {
    char name[ISCSI_NAME_MAX];
    iscsi_discovered_portal portals[32];
    iscsi_discovered_target* next;
};

// Owners of the objects a session points at register how to release them;
// the library itself knows none of those classes. Unset hooks are skipped,
// except close_connection, whose absence means a plain socket close.
struct iscsi_session_hooks {
    int (*close_connection)(iscsi_session* session);
    void (*free_scsi_ref)(CSCSIRef* unit);
    void (*free_snapshot)(CSnapshot* snapshot);
};
void iscsi_session_set_hooks(const iscsi_session_hooks* hooks);

inline constexpr uint32_t ISCSI_INITIAL_TRANSFER_TAG = 70;

// Zeroes a connection record and marks it as having no socket.
void iscsi_conn_init(iscsi_conn* conn);

int iscsi_session_init(iscsi_session* session, const char* initiatorName);
void iscsi_session_mark_heap_allocated(iscsi_session* session);
void iscsi_session_addref(iscsi_session* session);
void iscsi_session_release(iscsi_session* session);
int iscsi_session_terminate(iscsi_session* session);
void iscsi_session_free_heap_if_unreferenced(iscsi_session* session);
int iscsi_session_add_conn(iscsi_session* session, iscsi_conn* conn);

// The command window: for a response whose ExpCmdSN is expCmdSn, answers the
// MaxCmdSN to send, widening the session's window by 32 when it is used up.
uint32_t iscsi_session_next_max_cmd_sn(iscsi_session* session, uint32_t expCmdSn);
