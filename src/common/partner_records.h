// The blocks partner servers exchange in their vendor commands 0xF2, 0xF3
// and 0xF4: shared by the unit that answers them and the partner initiator
// that sends them.
#pragma once

#include "platform/winbase.h"
#include "platform/wintypes.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

// The blocks carry their integers and the records' keys in the host's
// order, which partners share.
static_assert(std::endian::native == std::endian::little);

#pragma pack(push, 1)
// The data of 0xF2: the tag that marks a block as ours, then the serial the
// partner adopts.
struct _SCSI_CDB_SYNC_DEVICE_PARAM {
    UCHAR SyncSignature[8];
    UCHAR HardSerial[8];
};
static_assert(sizeof(_SCSI_CDB_SYNC_DEVICE_PARAM) == 16);

// The head of the reservation-state block of 0xF3 and 0xF4. The 536-byte
// registrations follow it, then the 540-byte reservations, then 3 closing
// bytes.
struct _SCSI_SYNC_PR_KEY {
    UCHAR SyncSignature[8];
    ULONG bSyncPending;    // 0xF4: an application has data to synchronise
    ULONG bServiceActive;  // 0xF4: an application serves
    ULONG RegistrationCount;
    ULONG ReservationCount;
};
static_assert(sizeof(_SCSI_SYNC_PR_KEY) == 24);
static_assert(offsetof(_SCSI_SYNC_PR_KEY, bSyncPending) == 8);
static_assert(offsetof(_SCSI_SYNC_PR_KEY, RegistrationCount) == 16);
static_assert(offsetof(_SCSI_SYNC_PR_KEY, ReservationCount) == 20);
#pragma pack(pop)

// Bits of bSyncPending above the lowest that a failover node adds about its
// pair (an older peer reads any value but 0 as pending).
inline constexpr ULONG PARTNER_SYNC_WRITES_APART = 0x2;  // holds host writes its partner never got
inline constexpr ULONG PARTNER_SYNC_SPLIT = 0x4;         // both nodes took writes apart: waits for the administrator
inline constexpr ULONG PARTNER_SYNC_CHOSEN = 0x8;        // its data stays: the other node stands by and takes a copy
inline constexpr ULONG PARTNER_SYNC_YIELDS = 0x10;       // split, and gives its data up once the other node agrees
inline constexpr ULONG PARTNER_SYNC_AGREED = 0x20;       // with CHOSEN: saw the other node yield; that node may stand by
inline constexpr ULONG PARTNER_SYNC_PAIR_BITS = PARTNER_SYNC_WRITES_APART | PARTNER_SYNC_SPLIT | PARTNER_SYNC_CHOSEN |
                                                PARTNER_SYNC_YIELDS | PARTNER_SYNC_AGREED;
// Holds writes or a full copy its partner lacks (its partner waits for it
// rather than serving older data); not one of the split bits above.
inline constexpr ULONG PARTNER_SYNC_DATA_DUE = 0x40;
// A synchronisation the administrator asked for copies this node's data to
// the partner (with DATA_DUE): what the partner's verification found goes.
inline constexpr ULONG PARTNER_SYNC_COPIES = 0x80;
// A verification found the images differ and no copy of that began: no
// side was chosen, and a synchronisation from either node mends it.
inline constexpr ULONG PARTNER_SYNC_DIFFERS = 0x100;
// The node's application reads FAIL (it was left, failed, or has not
// recovered yet): it neither serves nor stands by, so its partner does not
// read WORKING either. A target without an application sends no bit.
inline constexpr ULONG PARTNER_SYNC_NOT_SERVING = 0x200;
// The target has a failover application (it serves, stands by or waits for
// its partner): a node whose partner's reply lacks it has no pair to work
// with, whatever else the reply says. Sent whatever the application's state,
// and never by itself a sign of pending data.
inline constexpr ULONG PARTNER_SYNC_PAIRED = 0x400;
// Every bit above the lowest a failover node's state reply carries.
inline constexpr ULONG PARTNER_SYNC_REPLY_BITS = PARTNER_SYNC_PAIR_BITS | PARTNER_SYNC_DATA_DUE | PARTNER_SYNC_COPIES |
                                                 PARTNER_SYNC_DIFFERS | PARTNER_SYNC_NOT_SERVING;

// How long a host write may wait on a partner that answers nothing before
// the partner is taken as gone (a mirror goes DEGRADED, a pair FAILOVERING).
inline constexpr ULONG PARTNER_ANSWER_WAIT_MS = 3000;
// The line between a slow partner and a silent one: a failover partner that
// brought no bytes on any of its sessions for this long, while something
// waited on it, is silent (its writes are cut and kept, the node serves
// alone); one that brings anything sooner is slow, and whatever waits on it
// waits on. The rest of PARTNER_ANSWER_WAIT_MS is for ending what was cut.
inline constexpr ULONG PARTNER_SILENT_MS = 2500;

// Stores the tick now (never 0) where it changed: the threads that note it
// at once would otherwise pass its cache line between them on every note.
inline void NoteTick(std::atomic<uint32_t>& last)
{
    uint32_t tick = GetTickCount();
    tick = tick != 0 ? tick : 1;
    if (last.load(std::memory_order_relaxed) != tick)
        last.store(tick, std::memory_order_relaxed);
}

// The partner's clock, one for every session to it and everything that
// waits on it, so that all of them judge its silence alike: when it last
// brought bytes, and when a waiter found it silent. Found silent, it stays
// so for every waiter, however young, until it brings bytes again: a
// write that starts behind a silent partner's verdict does not wait a
// silence of its own. Ticks of GetTickCount, wrapping.
class PartnerClock {
public:
    // A session read bytes from the partner (its receive thread).
    void NoteHeard() { NoteTick(m_heard); }
    // The tick of its last bytes (0: none yet).
    ULONG Heard() const { return m_heard.load(std::memory_order_relaxed); }
    // How long the partner has been silent for something that waits on it
    // since `since`: from then, or from its last bytes when they came later;
    // PARTNER_SILENT_MS at least while a verdict of silence stands.
    ULONG SilentFor(ULONG now, ULONG since) const
    {
        const ULONG heard = m_heard.load(std::memory_order_relaxed);
        const ULONG waited = TickElapsed(now, since);
        const ULONG quiet = heard != 0 && TickElapsed(now, heard) < waited ? TickElapsed(now, heard) : waited;
        return FoundSilent() && quiet < PARTNER_SILENT_MS ? PARTNER_SILENT_MS : quiet;
    }
    // Whether the partner is silent for a waiter since `since`; the first
    // waiter that finds it so records the verdict for all.
    bool Silent(ULONG now, ULONG since)
    {
        if (SilentFor(now, since) < PARTNER_SILENT_MS)
            return false;
        if (!FoundSilent())
            m_silentAt.store(now != 0 ? now : 1, std::memory_order_relaxed);
        return true;
    }
    // A verdict of silence stands: no bytes came since it was found.
    bool FoundSilent() const
    {
        const ULONG at = m_silentAt.load(std::memory_order_relaxed);
        const ULONG heard = m_heard.load(std::memory_order_relaxed);
        return at != 0 && (heard == 0 || static_cast<int32_t>(heard - at) <= 0);
    }

private:
    std::atomic<uint32_t> m_heard{0};
    std::atomic<uint32_t> m_silentAt{0};  // the last verdict's tick (0: none)
};

// The bytes that close a reservation-state block.
inline constexpr ULONG PARTNER_PR_CLOSING_BYTES = 3;
