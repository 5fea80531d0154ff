// One PERSISTENT RESERVE OUT change as the two nodes of a failover pair
// pass it (vendor command 0xF6), and what a failover device needs of the
// unit to apply it. One node of the pair orders every change: it applies a
// change in its order, numbers it, and sends it to the other node, which
// applies the changes in that order once each; the other node's hosts'
// changes go to it as requests, and their answer is the ordering node's.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct _SCSI_PR_CHANGE {
    UCHAR SyncSignature[8];
    ULONG Kind;           // PR_CHANGE_REQUEST or PR_CHANGE_ORDERED
    ULONG Reserved;
    ULONGLONG Epoch;      // the ordering node's numbering (PR_CHANGE_ORDERED)
    ULONGLONG Sequence;   // the change's place in it, from 1
    UCHAR Cdb[10];        // the PERSISTENT RESERVE OUT command as the host sent it
    UCHAR Parameters[24];
    UCHAR Reserved2[6];
    CHAR Initiator[256];  // the host's iSCSI name, terminated
};
static_assert(sizeof(_SCSI_PR_CHANGE) == 328);
static_assert(offsetof(_SCSI_PR_CHANGE, Epoch) == 16);
static_assert(offsetof(_SCSI_PR_CHANGE, Cdb) == 32);
static_assert(offsetof(_SCSI_PR_CHANGE, Initiator) == 72);

// Appended to a whole reservation-state block (0xF3) after its closing
// bytes: the last ordered change the block holds. A receiver that orders
// under that epoch applies its later changes again over the block, so a
// copy of the block never undoes what was ordered after it was read.
struct _SCSI_PR_ORDER_MARK {
    UCHAR Tag[8];  // PR_ORDER_MARK_TAG
    ULONGLONG Epoch;
    ULONGLONG Sequence;
};
static_assert(sizeof(_SCSI_PR_ORDER_MARK) == 24);
#pragma pack(pop)

inline constexpr ULONG PR_CHANGE_REQUEST = 1;  // to the ordering node: order and apply this
inline constexpr ULONG PR_CHANGE_ORDERED = 2;  // from the ordering node: apply this in its place
inline constexpr UCHAR PR_ORDER_MARK_TAG[8] = {'P', 'R', 'O', 'R', 'D', 'E', 'R', '1'};

// A change's answer: the SCSI status and, with CHECK CONDITION, the sense
// key and its codes.
struct PrAnswer {
    UCHAR status = 0;
    UCHAR key = 0;
    UCHAR asc = 0;
    UCHAR ascq = 0;
};

// The unit's side of a failover device's reservation changes.
class IPrChangeUnit {
public:
    // Applies the change here as the ordering node, under the unit's
    // reservation lock and waiting on nothing: numbers it in this unit's
    // epoch (written into change, now PR_CHANGE_ORDERED) and keeps it, so
    // that a partner's whole block that lacks it is followed by it again.
    virtual PrAnswer OrderPrChange(_SCSI_PR_CHANGE* change) = 0;

protected:
    ~IPrChangeUnit() = default;
};
