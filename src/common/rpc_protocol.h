// The RemoteCall management protocol as both ends see it: the request header,
// its limits, the fixed texts of the handshake and of discovery, and the
// command codes. The byte encodings are in rpc_codec.h.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// The header in front of every request; a reply has none.
struct RPC_COMMAND {
    ULONG Command;
    ULONG Length;  // parameter bytes after the header
};
static_assert(sizeof(RPC_COMMAND) == 8);
static_assert(offsetof(RPC_COMMAND, Length) == 4);

#pragma pack(pop)

// The server reads at most this many parameter bytes; a longer request ends
// the connection without a reply.
constexpr uint32_t kRpcMaxParameterBytes = 65536;

// The protocol version the handshake answers and the client insists on.
constexpr const char* kRpcProtocolVersion = "8.0";
// The service's own name, as command 3 and the discovery answer give it.
constexpr const char* kRpcServiceName = "Morvanto iSCSI Target Service";

// Discovery: the question is these 26 bytes (no terminator) to the
// management port by UDP; the answer is one 128-byte datagram that starts
// with the service name and its terminator.
constexpr const char kRpcDiscoveryRequest[] = "morvanto service discovery";
constexpr size_t kRpcDiscoveryRequestLength = sizeof(kRpcDiscoveryRequest) - 1;
constexpr size_t kRpcDiscoveryDatagramSize = 128;
static_assert(kRpcDiscoveryRequestLength == 26);

// Copy limits of request strings: names, paths, and the long texts
// (snapshot names and descriptions, mail bodies). Wide strings: code units.
constexpr size_t kRpcNameCap = 256;
constexpr size_t kRpcPathCap = 260;
constexpr size_t kRpcLongTextCap = 1024;
constexpr size_t kRpcWideCapUnits = 260;

// What command 15 answers on every server; nothing tests its bits.
constexpr uint32_t kRpcServerFeatureSet = 0x7fffabffu;

// "No ID" in the add-or-edit replies, and "make a new row" in their requests.
constexpr DWORD kRpcNoId = 0xFFFFFFFFu;

// Command codes.
enum RpcCommandCode : uint32_t {
    // Handshake: the only commands served before a successful login.
    RPC_GET_VERSION = 0,
    RPC_CHECK_PASSWORD = 1,
    RPC_GET_HOST_NAME = 2,
    RPC_GET_SERVICE_NAME = 3,

    // The server and its server pools.
    RPC_SET_SERVER_CONFIG = 10,
    RPC_GET_SERVER_CONFIG = 11,
    RPC_SERVER_IS_STARTED = 12,
    RPC_START_SERVER = 13,
    RPC_STOP_SERVER = 14,
    RPC_GET_SERVER_FEATURE_SET = 15,
    RPC_FIND_NEXT_SERVER_POOL = 16,
    RPC_ADD_SERVER_POOL = 17,
    RPC_DELETE_SERVER_POOL = 18,

    // Targets.
    RPC_ADD_TARGET = 21,
    RPC_DELETE_TARGET = 22,
    RPC_FIND_NEXT_TARGET = 23,
    RPC_GET_TARGET_CONFIG = 24,
    RPC_SET_TARGET_CONFIG = 25,
    RPC_SET_TARGET_ENABLED = 26,
    RPC_SET_TARGET_CAPACITY = 27,
    RPC_TARGET_COMMIT_CHANGE = 28,
    RPC_GET_TARGET_PERFORMANCE = 29,
    RPC_GET_TARGET_PROPERTIES = 30,
    RPC_ATTACH_TO_POOL_BY_ID = 31,
    RPC_ATTACH_TO_POOL = 32,
    // A CDP disk's journal: the oldest time it serves and its newest write's.
    RPC_GET_CDP_HISTORY = 33,
    // Whether a target serves its medium: u32 state (TARGET_SERVING_STATE)
    // and the words of why it does not.
    RPC_GET_TARGET_SERVING = 34,

    // Super targets.
    RPC_ADD_TARGET_EX = 40,
    RPC_DELETE_TARGET_EX = 41,
    RPC_FIND_NEXT_TARGET_EX = 42,
    RPC_GET_TARGET_CONFIG_EX = 43,
    RPC_SET_TARGET_CONFIG_EX = 44,
    RPC_SET_TARGET_ENABLED_EX = 45,
    RPC_GET_IS_TARGET_EX = 49,
    RPC_GET_TARGET_EX_LUN_STATUS = 50,
    RPC_REBUILD_TARGET_EX = 51,

    // IP filters (static clients) and connected clients.
    RPC_ADD_STATIC_CLIENT = 61,
    RPC_FIND_NEXT_STATIC_CLIENT = 62,
    RPC_DELETE_STATIC_CLIENT = 63,
    RPC_SET_STATIC_CLIENT_CONFIG = 64,
    RPC_GET_STATIC_CLIENT_CONFIG = 65,
    // Sent by the console's client; this service ends the connection on it.
    RPC_ADD_CLIENT = 70,
    RPC_FIND_NEXT_CLIENT = 71,
    RPC_DELETE_CLIENT = 72,
    RPC_SET_CLIENT_CONFIG = 73,
    RPC_GET_CLIENT_CONFIG = 74,

    // CHAP users, groups and memberships.
    RPC_GET_USERS = 90,
    RPC_GET_USER_NAME_FROM_ID = 91,
    RPC_DELETE_USER = 92,
    RPC_ADD_EDIT_USER = 93,
    RPC_SET_USER_NAME = 94,
    RPC_SET_GROUP_NAME = 95,
    RPC_GET_GROUPS = 96,
    RPC_GET_GROUP_NAME = 97,
    RPC_GET_GROUP_ACCESS = 98,
    RPC_DELETE_GROUP = 99,
    RPC_ADD_EDIT_GROUP = 100,
    RPC_LINK_USER_GROUP = 101,
    RPC_UNLINK_USER_GROUP = 102,
    RPC_LINK_USER_GROUP_BY_ID = 111,
    RPC_UNLINK_USER_GROUP_BY_ID = 112,

    // CHAP links of targets and super targets.
    RPC_GET_TARGET_GROUPS = 103,
    RPC_GET_TARGET_USERS = 104,
    RPC_LINK_TARGET_CHAP = 105,
    RPC_LINK_TARGET_CHAP_BY_ID = 106,
    RPC_UNLINK_TARGET_CHAP = 107,
    RPC_GET_TARGET_CHAP_ACCESS = 108,
    RPC_GET_CHAP_ACCESS = 109,
    RPC_GET_TARGET_EX_GROUPS = 121,
    RPC_GET_TARGET_EX_USERS = 122,
    RPC_LINK_TARGET_EX_CHAP = 123,
    RPC_LINK_TARGET_EX_CHAP_BY_ID = 124,
    RPC_UNLINK_TARGET_EX_CHAP = 125,
    RPC_GET_TARGET_EX_CHAP_ACCESS = 126,

    // Snapshots of a target's medium.
    RPC_CREATE_SNAPSHOT = 140,
    RPC_GET_SNAPSHOT_COUNT = 141,
    RPC_GET_SNAPSHOT = 142,
    RPC_SET_SNAPSHOT_INFO = 143,
    RPC_GET_SNAPSHOTS = 144,
    RPC_GET_SNAPSHOT_BY_NAME = 145,
    RPC_GET_CURRENT_SNAPSHOT = 146,
    RPC_SET_CURRENT_SNAPSHOT = 147,
    RPC_GET_SNAPSHOT_STAT = 148,
    RPC_COMMIT_SNAPSHOT = 149,
    RPC_REVERT_TO_SNAPSHOT = 150,
    RPC_DELETE_SNAPSHOT = 151,
    RPC_DELETE_SNAPSHOT_BY_NAME = 152,
    RPC_REVERT_TO_SNAPSHOT_BY_NAME = 153,
    RPC_GET_SNAPSHOT_ENABLED = 159,

    // Probes of the server host: disks, volumes, files and folders, addresses.
    RPC_GET_SCSI_DEVICES = 160,
    RPC_FIND_CLOSE = 170,
    RPC_FILE_IS_EXIST = 171,
    RPC_FILE_PATH_IS_EXIST = 172,
    RPC_GET_OS_VERSION = 173,
    RPC_GET_DRIVE_TYPE = 174,
    RPC_GET_DISK_SIZE = 175,
    RPC_GET_VOLUME_SIZE = 176,
    RPC_FIND_FIRST_FILE = 177,
    RPC_FIND_NEXT_FILE = 178,
    RPC_GET_LOGICAL_DRIVES = 181,
    RPC_CREATE_DIRECTORY = 182,
    RPC_CREATE_DIRECTORY_EX = 183,
    RPC_MOVE_FILE = 184,
    RPC_GET_REMOTE_COMPUTER_NAME = 185,
    RPC_GET_HOST_IP_ADDRESS = 186,
    RPC_GET_FILE_ATTRIBUTES = 187,
    RPC_DELETE_FILE = 188,
    RPC_GET_DISK_FREE_SPACE_EX = 189,
    RPC_GET_REMOTE_TEMP_PATH = 190,
    RPC_GET_HOST_IP_ADDRESS6 = 191,
    // A path as management would take it: made absolute, checked against
    // the allowed folders (which the reply names).
    RPC_RESOLVE_MANAGEMENT_PATH = 192,
    RPC_INQUIRY = 200,
    RPC_READ_CAPS = 201,
    RPC_GET_VOLUME_NAME = 202,
    RPC_GET_VOLUMES = 203,
    RPC_GET_VOLUME_MOUNT_POINT = 204,

    // iSCSI probes of another portal, run by the server as an initiator.
    RPC_ISCSI_DISCOVERY = 205,
    RPC_ISCSI_QUERY_INFO = 206,

    // The server's event log.
    RPC_READ_LOG_BUFFER = 210,
    RPC_EXPORT_LOG = 211,
    RPC_CLEAR_LOG = 212,
    RPC_GET_LOG_LINES = 213,
    RPC_READ_LOG_LINES = 214,

    // Replication applications of a target.
    RPC_GET_APPLICATION_SYNC_STATUS = 165,
    RPC_SET_APPLICATION_SYNC_STATUS = 166,
    RPC_GET_APPLICATION_DIFFER_DATA = 167,
    RPC_CHECK_APPLICATION_CREATE = 220,
    RPC_CREATE_APPLICATION = 221,
    RPC_FIND_NEXT_APPLICATION = 222,
    RPC_GET_APPLICATION_CONFIG = 223,
    RPC_SET_APPLICATION_CONFIG = 224,
    RPC_START_APPLICATION_VERIFY = 225,
    RPC_START_APPLICATION_SYNC = 226,
    RPC_CANCEL_APPLICATION_SYNC = 227,
    RPC_REPARE_APP_CONNECTION = 228,
    RPC_DELETE_APPLICATION = 229,
    // A split failover pair: the side whose data stays (u32 1 this node's, 0 the partner's).
    RPC_CHOOSE_APPLICATION_SPLIT_SIDE = 230,

    // Mail notification settings and a test notification.
    RPC_SMTP_GET_HEADER = 240,
    RPC_SMTP_SET_HEADER = 241,
    RPC_SMTP_SEND_NOTIFY_MAIL = 242,
    // A test mail sent with the settings the request carries, stored or not
    // (an empty password takes the stored one).
    RPC_SMTP_SEND_TEST_MAIL_WITH = 243,

    // Object lookup: a stored ID (or a live handle) to the live handle.
    RPC_GET_MID_BY_ID = 245,

    RPC_NO_OPERATION = 260,

    // Storage pools: the service keeps none and answers these three only.
    RPC_ADD_STORAGE_POOL = 4097,
    RPC_DELETE_STORAGE_POOL = 4098,
    RPC_FIND_NEXT_STORAGE_POOL = 4099,
};

// Object kinds of RPC_GET_MID_BY_ID.
enum MIdType : uint32_t {
    MID_SERVER_POOL = 1,
    MID_STORAGE_POOL = 2,
    MID_STORAGE_VOLUME = 3,
    MID_TARGET = 4,
    MID_TARGET_EX = 5,
    MID_APPLICATION = 6,
    MID_IP_FILTER = 7,
};

// The handle RPC_GET_MID_BY_ID answers when no object matches.
constexpr uint64_t kRpcNoObject = ~0ull;
