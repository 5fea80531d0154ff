// Result codes of the service's operations. They travel unchanged through
// the flat management interface and the RemoteCall protocol to the console:
// 0 success, negative a refusal or failure, 997 an accepted asynchronous
// request. The failover plug-in's error table names some of them with the
// prefix PELLARIX_ERR_; those names are kept.
#pragma once

// One list, so the constants and the name table cannot drift apart.
#define RESULT_CODE_LIST(X)                                                                  \
    X(RC_SUCCESS, 0)                                                                         \
    /* accepted; the caller's completion event will be signalled */                          \
    X(RC_PENDING, 997)                                                                       \
    /* positive Win32 numbers that plug-ins and units answer */                              \
    X(RC_WIN32_NOT_ENOUGH_MEMORY, 8)                                                         \
    X(RC_WIN32_WRITE_FAULT, 29)                                                              \
    X(RC_WIN32_READ_FAULT, 30)                                                               \
    X(RC_WIN32_INVALID_PARAMETER, 87)                                                        \
    X(RC_WIN32_DISK_FULL, 112)                                                               \
    /* general failure: no unit, wrong LUN, missing plug-in device, ... */                   \
    X(PELLARIX_ERR_UNKNOW, -1)                                                               \
    X(PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED, -2)                                              \
    X(RC_UNSUPPORTED_APPLICATION_TYPE, -3)                                                   \
    X(RC_PARTNER_NOT_LOGGED_ON, -11)                                                         \
    X(PELLARIX_ERR_SYNC_DEVICE_TYPE_ERROR, -100)                                             \
    X(PELLARIX_ERR_SYNC_SIZE_NOT_SAME, -101)                                                 \
    X(PELLARIX_ERR_READ_ERROR, -102)                                                         \
    X(PELLARIX_ERR_WRITE_ERROR, -103)                                                        \
    /* clients are still logged in */                                                        \
    X(RC_CLIENTS_LOGGED_IN, -104)                                                            \
    /* no unit behind a sync engine's target, partner logon failed at verify start,     */  \
    /* no super-target volume slot of that name, no target of that name in the store    */  \
    X(RC_TARGET_UNAVAILABLE, -107)                                                           \
    /* a new size below the current one */                                                   \
    X(RC_SIZE_SMALLER, -108)                                                                 \
    /* the operation does not apply to this medium */                                        \
    X(RC_NOT_APPLICABLE, -109)                                                               \
    /* the owner already has a filter for that address */                                    \
    X(RC_ADDRESS_EXISTS, -110)                                                               \
    /* a target, super target or link of that name exists */                                 \
    X(RC_NAME_EXISTS, -111)                                                                  \
    /* the caller's buffer is too small: ask for the size, allocate, call again */           \
    X(RC_BUFFER_TOO_SMALL, -112)                                                             \
    X(RC_NO_SSD_CACHE, -115)                                                                 \
    /* a handle that is not listed */                                                        \
    X(RC_UNKNOWN_HANDLE, -116)                                                               \
    /* a dynamic VHD cannot address the size */                                              \
    X(RC_SIZE_NOT_ADDRESSABLE, -118)                                                         \
    X(RC_NO_SNAPSHOT_OF_NAME, -119)                                                          \
    X(RC_SYNC_CANCELLED, -121)                                                               \
    X(RC_VERIFY_CANCELLED, -122)                                                             \
    X(RC_NO_VOLUME_BOUND, -123)                                                              \
    X(RC_VOLUME_ALREADY_ATTACHED, -124)                                                      \
    X(RC_VOLUME_NOT_OWNED, -125)                                                             \
    X(RC_ALREADY_ENABLED, -128)                                                              \
    X(RC_NOT_ENABLED, -129)                                                                  \
    X(RC_EXPAND_HAS_SNAPSHOTS, -130)                                                         \
    X(RC_EXPAND_HAS_APPLICATIONS, -131)                                                      \
    /* a verification found blocks that differ; the difference range says where */          \
    X(RC_VERIFY_FOUND_DIFFERENCES, -140)                                                     \
    /* a verification lost the partner: a transport error or no answer in time */           \
    X(RC_VERIFY_PARTNER_LOST, -141)                                                          \
    /* the partner refused to let a verification read its blocks */                        \
    X(RC_VERIFY_PARTNER_REFUSED, -142)                                                       \
    /* a failover pair on a target that allows one initiator at a time */                   \
    X(RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS, -143)                                           \
    /* not available for VHD and VHDX media; units also answer it for a missing name */     \
    X(RC_SNAPSHOT_NOT_AVAILABLE, -151)                                                       \
    X(RC_SNAPSHOT_NAME_EXISTS, -153)                                                         \
    /* the medium has no snapshots */                                                        \
    X(RC_NO_SNAPSHOTS, -154)                                                                 \
    /* already exists / not found in the store */                                            \
    X(RC_EXISTS, -160)                                                                       \
    X(RC_NOT_FOUND, -161)                                                                    \
    X(RC_SSD_CACHE_UNSUPPORTED, -201)                                                        \
    X(PELLARIX_ERR_NETWORK_ERROR, -302)                                                      \
    X(PELLARIX_ERR_CHECK_APP_LOGIN_ERROR, -401)                                              \
    X(PELLARIX_ERR_CHECK_APP_SIZE_NOT_SAME, -402)                                            \
    X(PELLARIX_ERR_CHECK_APP_NOT_DISK, -403)                                                 \
    X(PELLARIX_ERR_CHECK_APP_TARGET_SMALLER, -404)                                           \
    X(PELLARIX_ERR_CHECK_APP_TARGET_LARGER, -405)

#define RESULT_CODE_CONSTANT(name, value) constexpr int name = value;
RESULT_CODE_LIST(RESULT_CODE_CONSTANT)
#undef RESULT_CODE_CONSTANT

// The constant's name of a code ("RC_UNKNOWN_HANDLE"), for log lines; null
// for a code that is not in the list.
const char* ResultCodeName(int code);

// What a replication run's or application's code means and what to do
// about it, in words for the log and the console; null for other codes.
const char* ReplicationResultWords(int code);
