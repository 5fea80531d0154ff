// The record of a replication application and its parameter blocks. The
// store keeps the 1152-byte parameter union as base64 of its bytes and the
// RemoteCall protocol carries the record raw, so the layouts are fixed.
#pragma once

#include "common/record_types.h"

#pragma pack(push, 1)

// One partner address of a failover pair; pair 0 is the one used for
// pre-checks, synchronisation and verification.
struct PORTAL_PAIR {
    ULONG Host;         // partner IPv4 address
    ULONG Port;
    ULONG LocalPortal;  // local address to bind, 0 any
    ULONG LocalPort;
    ULONG Type;
    ULONG Reserved;
};
static_assert(sizeof(PORTAL_PAIR) == 24);
static_assert(offsetof(PORTAL_PAIR, LocalPortal) == 8);
static_assert(offsetof(PORTAL_PAIR, Type) == 16);

// Partner target of a mirror or a snapshot schedule, reached over iSCSI.
struct _MIRROR_ISCSI_PARTNER {
    ULONG Host;
    ULONG Port;
    CHAR TargetName[RECORD_NAME_LENGTH];
    BOOL IsChap;
    CHAR UserName[RECORD_NAME_LENGTH];
    CHAR Password[RECORD_NAME_LENGTH];
    ULONG LocalPortal;
    ULONG LocalPort;
};
static_assert(sizeof(_MIRROR_ISCSI_PARTNER) == 788);
static_assert(offsetof(_MIRROR_ISCSI_PARTNER, IsChap) == 264);
static_assert(offsetof(_MIRROR_ISCSI_PARTNER, LocalPortal) == 780);

struct _MIRROR_FILE {
    CHAR FileName[RECORD_PATH_LENGTH];
};

// Synchronous mirror and asynchronous replication.
struct MIRROR_DRIVE {
    LONGLONG DeviceSize;
    ULONG Reserved;  // on reads: 1 when the partner link runs over RDMA
    BOOLEAN CreateNew;
    UCHAR Padding1[3];
    BOOL m_bISCSI;   // 0 mirror to a file, else to an iSCSI target
    union {
        _MIRROR_FILE FileMirror;
        _MIRROR_ISCSI_PARTNER iSCSI;
    };
    CHAR WorkPath[RECORD_PATH_LENGTH];
    ULONG Padding2;
};
static_assert(sizeof(MIRROR_DRIVE) == 1072);
static_assert(offsetof(MIRROR_DRIVE, Reserved) == 8);
static_assert(offsetof(MIRROR_DRIVE, CreateNew) == 12);
static_assert(offsetof(MIRROR_DRIVE, m_bISCSI) == 16);
static_assert(offsetof(MIRROR_DRIVE, FileMirror.FileName) == 20);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.Host) == 20);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.Port) == 24);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.TargetName) == 28);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.IsChap) == 284);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.UserName) == 288);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.Password) == 544);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.LocalPortal) == 800);
static_assert(offsetof(MIRROR_DRIVE, iSCSI.LocalPort) == 804);
static_assert(offsetof(MIRROR_DRIVE, WorkPath) == 808);

// Partner of a failover pair, with up to four address pairs.
struct _FAIL_OVER_PARTNER {
    CHAR TargetName[RECORD_NAME_LENGTH];
    BOOL IsChap;
    ULONG Reserved;  // on reads: 1 when the partner link runs over RDMA
    CHAR UserName[RECORD_NAME_LENGTH];
    CHAR Password[RECORD_NAME_LENGTH];
    PORTAL_PAIR PortalPairs[4];
};
static_assert(sizeof(_FAIL_OVER_PARTNER) == 872);

// Failover pair; fills the whole parameter union.
struct FAIL_OVER {
    LONGLONG DeviceSize;  // 0 or negative: taken from the local device
    ULONG Flags;
    BOOLEAN CreateNew;
    UCHAR Padding1[3];
    _FAIL_OVER_PARTNER iSCSI;
    CHAR WorkPath[RECORD_PATH_LENGTH];
    ULONG Padding2;
};
static_assert(sizeof(FAIL_OVER) == 1152);
static_assert(offsetof(FAIL_OVER, Flags) == 8);
static_assert(offsetof(FAIL_OVER, CreateNew) == 12);
static_assert(offsetof(FAIL_OVER, iSCSI.TargetName) == 16);
static_assert(offsetof(FAIL_OVER, iSCSI.IsChap) == 272);
static_assert(offsetof(FAIL_OVER, iSCSI.Reserved) == 276);
static_assert(offsetof(FAIL_OVER, iSCSI.UserName) == 280);
static_assert(offsetof(FAIL_OVER, iSCSI.Password) == 536);
static_assert(offsetof(FAIL_OVER, iSCSI.PortalPairs) == 792);
static_assert(offsetof(FAIL_OVER, WorkPath) == 888);

// Partner of a snapshot schedule and of the older failover layout: the
// mirror's partner block with the address fields first.
typedef _MIRROR_ISCSI_PARTNER _AUTO_SNAP_PARTNER;

// The older failover layout; no operation selects it, the store converts it.
struct FAIL_OVER_OLD {
    LONGLONG DeviceSize;
    ULONG Reserved;
    BOOLEAN CreateNew;
    UCHAR Padding1[3];
    _AUTO_SNAP_PARTNER iSCSI;
    CHAR WorkPath[RECORD_PATH_LENGTH];
};
static_assert(sizeof(FAIL_OVER_OLD) == 1064);
static_assert(offsetof(FAIL_OVER_OLD, iSCSI.Host) == 16);
static_assert(offsetof(FAIL_OVER_OLD, WorkPath) == 804);

// How many scheduled snapshots a schedule keeps when its record says 0.
inline constexpr ULONG DEFAULT_SCHEDULED_SNAPSHOTS_KEPT = 24;

// Scheduled snapshots on a partner.
struct AUTO_SNAP {
    LONGLONG DeviceSize;
    ULONG Reserved;  // on reads: 1 when the partner link runs over RDMA
    BOOLEAN CreateNew;
    UCHAR Padding1[3];
    _AUTO_SNAP_PARTNER iSCSI;
    CHAR WorkPath[RECORD_PATH_LENGTH];
    ULONG CreatePlicy;  // bit 1: snapshot on the partner after each full sync
    _SYSTEMTIME CreateTime;  // UTC
    // Scheduled snapshots kept on the partner (the oldest go); 0, as older
    // records hold, keeps the default number.
    ULONG SnapshotsKept;
};
static_assert(sizeof(AUTO_SNAP) == 1104);
static_assert(offsetof(AUTO_SNAP, SnapshotsKept) == 1100);
static_assert(offsetof(AUTO_SNAP, CreateNew) == 12);
static_assert(offsetof(AUTO_SNAP, iSCSI.Host) == 16);
static_assert(offsetof(AUTO_SNAP, iSCSI.Port) == 20);
static_assert(offsetof(AUTO_SNAP, iSCSI.TargetName) == 24);
static_assert(offsetof(AUTO_SNAP, iSCSI.IsChap) == 280);
static_assert(offsetof(AUTO_SNAP, iSCSI.UserName) == 284);
static_assert(offsetof(AUTO_SNAP, iSCSI.Password) == 540);
static_assert(offsetof(AUTO_SNAP, iSCSI.LocalPortal) == 796);
static_assert(offsetof(AUTO_SNAP, iSCSI.LocalPort) == 800);
static_assert(offsetof(AUTO_SNAP, WorkPath) == 804);
static_assert(offsetof(AUTO_SNAP, CreatePlicy) == 1064);
static_assert(offsetof(AUTO_SNAP, CreateTime) == 1068);

union _ISCSI_APPLICATION_PARAMS {
    MIRROR_DRIVE MirrorDrive;    // MIRROR, ASYNC_REPLICATION
    FAIL_OVER FailOver;          // CLUSTER
    AUTO_SNAP AutoSnapshot;      // AUTO_SNAPSHOT
    FAIL_OVER_OLD OldFailover;
};
static_assert(sizeof(_ISCSI_APPLICATION_PARAMS) == 1152);

// The Status of a failover pair whose nodes both took host writes while
// apart, until the administrator chooses the side whose data stays.
inline constexpr ULONG APPLICATION_STATUS_SPLIT = 6;

// A replication application of a target or a super target.
struct _ISCSI_APPLICATION {
    ULONG ID;    // 0xFFFFFFFF before a new application is stored
    ULONG Type;  // _ISCSI_APPLICATION_TYPE
    CHAR TargetName[RECORD_PATH_LENGTH];
    // On reads of a split failover pair: this node's choice in the low byte,
    // the other node's in the next (0 none, 1 keeps its own data, 2 keeps its
    // partner's); on reads of any failover node, APPLICATION_PAIR_LEFT;
    // never stored.
    ULONG SplitChoices;
    _ISCSI_APPLICATION_PARAMS Params;
    ULONG Status;  // live state of the plug-in device when read
    // On reads: what a mirror or an asynchronous replication still has to
    // copy to its partner, in KiB rounded up; never stored.
    ULONG PendingKiB;
};
static_assert(sizeof(_ISCSI_APPLICATION) == 1432);
static_assert(offsetof(_ISCSI_APPLICATION, Type) == 4);
static_assert(offsetof(_ISCSI_APPLICATION, TargetName) == 8);
static_assert(offsetof(_ISCSI_APPLICATION, Params) == 272);
static_assert(offsetof(_ISCSI_APPLICATION, Status) == 1424);
static_assert(offsetof(_ISCSI_APPLICATION, PendingKiB) == 1428);
// In SplitChoices: the node's partner let its target go (its pair moved to
// another partner or was deleted); the node is no longer paired.
inline constexpr ULONG APPLICATION_PAIR_LEFT = 0x10000;
// In SplitChoices: the node stands by because its partner target has no
// failover application naming this node's target.
inline constexpr ULONG APPLICATION_PAIR_PARTNER_UNPAIRED = 0x20000;

#pragma pack(pop)
