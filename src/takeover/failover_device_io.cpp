// The data path of the failover device: replicated writes as asynchronous
// WRITE(16) commands over the ready pairs, the local queueing when the
// partner cannot take them, and the reads served from the partner.
#include "takeover/failover_device.h"

#include "common/idle_work.h"
#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "takeover/failover_queue.h"
#include "takeover/failover_text.h"
#include "partner/partner_initiator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <vector>

namespace {

constexpr uint32_t kChunkBytes = 2u << 20;  // 4096 blocks
constexpr uint32_t kMaxOutstanding = 16;
// A write waits this long at most for a partner that answers others
// meanwhile (slow, not silent), and only until the partner's clock says it
// is silent (PARTNER_SILENT_MS), after which the node serves alone.
constexpr uint32_t kWriteWaitMs = 8000;
// Writes out to the partner are looked at this often for a partner gone silent.
constexpr uint32_t kHeldCheckMs = 100;
// A held write still out this long after its sessions were cut is out
// somewhere the cut did not reach: its sessions are cut again.
constexpr uint32_t kRecutMs = 1000;
// After an abort every command completes at once; this only bounds a
// receive thread that never comes back.
constexpr uint32_t kAfterAbortWaitMs = 30000;
constexpr uint32_t kSector = 512;
// Held writes leave in runs of these many writes per partner session; long
// runs once this many held writes are out (two hosts' queues of 32).
constexpr uint32_t kShortRunWrites = 8;
constexpr uint32_t kLongRunWrites = 32;
constexpr int kLongRunsFrom = 64;

}  // namespace

namespace takeover_io {

// The records of one WriteData call. A record's transferred count and
// status are written by the initiator's receive thread through their
// addresses, so a record never moves while its write is out. A thread keeps
// its set, events included, from one call to the next (no allocation per
// host write); when a wait after an abort runs out, the set is left to the
// initiator rather than freed under it, and the thread makes a new one.
struct WriteSet {
    _FAILOVER_ASYNC_WRITE records[kMaxOutstanding];
    HANDLE events[kMaxOutstanding] = {};  // manual-reset, made at first use
    bool busy[kMaxOutstanding] = {};
    uint32_t count = 0;
    bool inUse = false;

    WriteSet() = default;
    WriteSet(const WriteSet&) = delete;
    WriteSet& operator=(const WriteSet&) = delete;
    ~WriteSet() {
        for (HANDLE event : events)
            if (event != nullptr)
                CloseHandle(event);
    }
    int FreeSlot() const {
        for (uint32_t i = 0; i < kMaxOutstanding; ++i)
            if (!busy[i])
                return static_cast<int>(i);
        return -1;
    }
    // The slot's event, cleared; null when none could be made.
    HANDLE EventOf(int slot) {
        HANDLE& event = events[slot];
        if (event == nullptr)
            event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        else
            ResetEvent(event);
        return event;
    }
};

// The set a thread keeps between its replicated writes.
struct ThreadWriteSet {
    WriteSet* set = nullptr;
    ThreadWriteSet() = default;
    ThreadWriteSet(const ThreadWriteSet&) = delete;
    ThreadWriteSet& operator=(const ThreadWriteSet&) = delete;
    ~ThreadWriteSet() { delete set; }
};
static thread_local ThreadWriteSet t_writeSet;

// The thread's own set when it is free, else (a write within a write) a
// new one that goes with the call; null without memory.
static WriteSet* TakeWriteSet()
{
    if (t_writeSet.set == nullptr)
        t_writeSet.set = new (std::nothrow) WriteSet;
    WriteSet* set = t_writeSet.set != nullptr && !t_writeSet.set->inUse ? t_writeSet.set
                                                                          : new (std::nothrow) WriteSet;
    if (set != nullptr)
        set->inUse = true;
    return set;
}

// leaked: a write of the set may still be out; the set stays the initiator's.
static void GiveBackWriteSet(WriteSet* set, bool leaked)
{
    const bool own = set == t_writeSet.set;
    if (leaked) {
        if (own)
            t_writeSet.set = nullptr;
        return;
    }
    set->inUse = false;
    if (!own)
        delete set;
}

// Waits for any outstanding record of the set and takes it off; 64 on
// time-out, else the record's status (-103 for a short write). Confirmed
// bytes are added to *total.
static int WaitOneFailoverAsyncWrite(WriteSet* set, uint32_t* total, uint32_t timeoutMs)
{
    HANDLE events[kMaxOutstanding];
    uint32_t slots[kMaxOutstanding];
    uint32_t n = 0;
    for (uint32_t i = 0; i < kMaxOutstanding; ++i) {
        if (set->busy[i]) {
            events[n] = set->events[i];
            slots[n++] = i;
        }
    }
    const DWORD woke = WaitForMultipleObjects(n, events, FALSE, static_cast<LONG>(timeoutMs));
    if (woke == WAIT_TIMEOUT)
        return 64;
    if (woke >= n) {
        const int error = GetLastError();
        return error != 0 ? error : PELLARIX_ERR_WRITE_ERROR;
    }
    _FAILOVER_ASYNC_WRITE& record = set->records[slots[woke]];
    int result = static_cast<int>(record.status);
    if (result == 0 && record.transferred >= record.requested)
        *total += record.requested;
    else if (result == 0)
        result = PELLARIX_ERR_WRITE_ERROR;
    record.load->fetch_sub(1, std::memory_order_relaxed);
    set->busy[slots[woke]] = false;
    --set->count;
    return result;
}

// The recovery commit's stripes that a write to the partner holds while it
// is out, so that a commit never copies older data over it.
class CommitStripes {
public:
    CommitStripes() = default;
    CommitStripes(const CommitStripes&) = delete;
    CommitStripes& operator=(const CommitStripes&) = delete;
    ~CommitStripes() { Leave(); }
    // Waits for the commits of the range's stripes: 0 once held.
    uint32_t Enter(CFailoverHelper* queue, uint32_t lun, LARGE_INTEGER offset, uint32_t length)
    {
        m_queue = queue;
        m_stripes.reset(new (std::nothrow) uint32_t[FAILOVER_STRIPE_COUNT]);
        const uint32_t rc = m_stripes == nullptr ? 8u
                                                 : queue->EnterCommitIoRange(lun, offset, length, m_stripes.get(),
                                                                             FAILOVER_STRIPE_COUNT, &m_count);
        if (rc != 0)
            m_count = 0;
        return rc;
    }
    void Leave()
    {
        if (m_count > 0)
            m_queue->LeaveCommitIoRange(m_stripes.get(), m_count);
        m_count = 0;
    }

private:
    CFailoverHelper* m_queue = nullptr;
    std::unique_ptr<uint32_t[]> m_stripes;
    uint32_t m_count = 0;
};

}  // namespace takeover_io

void CTakeover::NoteForegroundStart()
{
    m_foregroundWrites.fetch_add(1);
    NoteTick(m_lastForegroundTick);
}

void CTakeover::NoteForegroundEnd()
{
    NoteTick(m_lastForegroundTick);
    if (m_foregroundWrites.fetch_sub(1) == 1)
        SetEvent(m_wakeEvent);
}

bool CTakeover::BeginHostWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length)
{
    if (length == 0 || offset.QuadPart < 0)
        return true;
    const ULONGLONG at = static_cast<ULONGLONG>(offset.QuadPart);
    m_underWay.Begin(lun, at, length);
    bool toPartner = false;
    if (!m_unsettled.Begin(lun, at, length, false, &toPartner)) {
        m_underWay.End(lun, at, length);
        if (!m_unsettledFailed.exchange(true))
            SysLog(m_targetName, kLogError,
                   "Failover pair: host writes are refused: the record of writes under way, %s, cannot be "
                   "written (%s).",
                   m_unsettled.Path().c_str(), std::strerror(errno));
        return false;
    }
    m_unsettledFailed = false;
    return true;
}

int CTakeover::MirrorWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done,
                           uint32_t, const FAILOVER_WRITE_END* end)
{
    NoteForegroundStart();
    if (end != nullptr && SendHeld(lun, offset, length, buffer, done, end))
        return FAILOVER_WRITE_PENDING;
    return EndHostWrite(lun, offset, length, WriteData(lun, offset, length, buffer, done, 0), true);
}

int CTakeover::EndHostWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length, int rc, bool overlapped,
                            bool ended)
{
    // Writes of the same blocks at once may have reached the two sides in
    // different orders: the range goes again as it now stands locally.
    const ULONGLONG at = offset.QuadPart >= 0 ? static_cast<ULONGLONG>(offset.QuadPart) : 0;
    const int again =
        overlapped ? m_underWay.Finish(lun, at, length, [&] { return rc == 0 ? ResendFromLocal(lun, offset, length) : 0; })
                   : ((ended ? void() : m_underWay.End(lun, at, length)), 0);
    if (rc == 0) rc = again;
    // Settled once the partner or the queue holds it; a failed write stays
    // recorded for the state thread.
    if (rc != 0)
        m_unsettled.MarkDirty(lun, at, length);
    m_unsettled.End(lun, at, length);
    if (rc != 0)
        SetEvent(m_wakeEvent);
    NoteForegroundEnd();
    return rc;
}

uint64_t CTakeover::GetUnsettledBytes()
{
    return m_unsettled.DirtyBytes();
}

// One 64 KiB chunk copied from the partner over the local image. A write
// the partner passes on meanwhile could land under the copy: the partner's
// chunk is read again after the local write, and the copy repeats until
// both reads agree.
int CTakeover::PullChunkFromPartner(ULONG lun, ULONGLONG offset)
{
    constexpr int kAttempts = 8;
    const ULONGLONG size = static_cast<ULONGLONG>(m_params.DeviceSize);
    if (offset >= size)
        return 0;
    const uint32_t length = static_cast<uint32_t>(std::min<ULONGLONG>(CDirtyRangeMap::kChunkBytes, size - offset));
    std::vector<UCHAR> data(length), again(length);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    auto readPartner = [&](UCHAR* into) {
        const int pair = AcquireReadyPortalLock(1);
        if (pair < 0)
            return LastPairError();
        ULONG got = 0;
        const int rc = m_initiators[pair]->iscsi_scsi_read16(lun, into, offset / kSector, length / kSector, &got);
        ReleasePortalLock(pair);
        return rc != 0 ? rc : got < length ? PELLARIX_ERR_READ_ERROR : 0;
    };
    int rc = readPartner(data.data());
    for (int attempt = 0; rc == 0 && attempt < kAttempts; ++attempt) {
        if (m_localDevice == nullptr || m_localDevice->VirtualWrite(lun, at, length, data.data(), 0) != 0)
            return PELLARIX_ERR_WRITE_ERROR;
        rc = readPartner(again.data());
        if (rc == 0 && again == data)
            return 0;
        data.swap(again);
    }
    return rc != 0 ? rc : PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED;
}

void CTakeover::SettleUnsettledWrites()
{
    const uint32_t now = GetTickCount();
    if (now - m_lastUnsettledFlushTick >= 1000) {
        m_lastUnsettledFlushTick = now;
        m_unsettled.Flush();
        if (m_queueOpen)
            m_queue->FlushAppends();
    }
    if (!m_unsettled.AnyDirty())
        return;
    // A split side neither takes the partner's data nor queues for it.
    const uint32_t split = m_splitMode.load();
    if (HoldsSplitData(split))
        return;
    // A node without dirty data of its own takes the partner's copy (the
    // partner may have served since); the side that holds dirty data, or
    // serves, queues its own.
    const uint32_t state = m_state.load();
    const bool pull = !m_queue->IsDataDrity() &&
                      (state == FAILOVER_STATE_FAIL || state == FAILOVER_STATE_PENDING);
    if (pull && !HasReadySyncPortal())
        return;
    ULONG lun = 0;
    ULONGLONG offset = 0;
    uint32_t settled = 0;
    int rc = 0;
    while (!m_stop.load() && m_unsettled.NextDirty(&lun, &offset)) {
        const ULONG chunkLun = lun;
        const ULONGLONG chunk = offset;
        offset += CDirtyRangeMap::kChunkBytes;
        if (!m_unsettled.Claim(chunkLun, chunk))
            continue;  // a write is under way on it: settled when it ends
        if (pull) {
            rc = PullChunkFromPartner(chunkLun, chunk);
        } else {
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(chunk);
            rc = static_cast<int>(m_queue->VirtualWrite(chunkLun, at, static_cast<uint32_t>(CDirtyRangeMap::kChunkBytes)));
        }
        m_unsettled.Release(chunkLun, chunk, rc == 0);
        if (rc != 0)
            break;
        ++settled;
    }
    if (settled != 0 || rc != 0)
        SysLog(m_targetName, rc != 0 ? 2 : 0,
               "Failover pair: %u writes that may have reached one side only were %s; %lu bytes remain "
               "(%s).",
               settled, pull ? "copied from the partner" : "queued for the partner",
               static_cast<uint64_t>(m_unsettled.DirtyBytes()), FailOverErrorString(rc).text);
    m_unsettled.Flush();
}

int CTakeover::ResendFromLocal(uint32_t lun, LARGE_INTEGER offset, uint32_t length)
{
    std::vector<UCHAR> data;
    try {
        data.resize(length);
    } catch (const std::bad_alloc&) {
        return 8;
    }
    if (m_localDevice == nullptr || m_localDevice->VirtualRead(lun, offset, length, data.data(), 0) != 0) {
        SysLog(m_targetName, kLogError, "[FailOver] overlapping host writes could not be read back target=%s lun=%u "
               "offset=%ld length=%u.", m_targetName, lun, offset.QuadPart, length);
        return PELLARIX_ERR_READ_ERROR;
    }
    uint32_t done = 0;
    return WriteData(lun, offset, length, data.data(), &done, 0);
}

// Records a host write that the partner cannot take now; the host is told
// it is done only once the range is on disk in the queue.
int CTakeover::QueueForegroundLocally(uint32_t lun, LARGE_INTEGER offset, uint32_t length, uint32_t* done)
{
    const uint32_t rc = m_queue->VirtualWrite(lun, offset, length);
    if (rc != 0) {
        SysLog(m_targetName, kLogError,
               "[FailOver] foreground dirty queue append failed target=%s lun=%u offset=%ld length=%u error=%s.",
               m_targetName, lun, offset.QuadPart, length, FailOverErrorString(static_cast<int>(rc)).text);
        *done = 0;
        return static_cast<int>(rc);
    }
    *done = length;
    return 0;
}

// A write the partner is to take: what goes, and how far it got.
struct CTakeover::PartnerWrite {
    uint32_t lun;
    LARGE_INTEGER offset;
    uint32_t length;
    const UCHAR* data;
    bool background;      // a recovery's, not a host's
    uint32_t sent = 0;     // bytes handed to the partner
    uint32_t written = 0;  // bytes the partner confirmed
    uint32_t nextPair = 0;
    uint32_t progress = 0;  // the start, or the last piece the partner answered
};

int CTakeover::WriteData(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done,
                         uint32_t background)
{
    if (length % kSector != 0 || offset.QuadPart % kSector != 0 || offset.QuadPart < 0 || buffer == nullptr ||
        done == nullptr) {
        SysLog(m_targetName, kLogTrace,
               "[FailOver] invalid replicated write request target=%s lun=%u offset=%ld length=%u buffer=%p "
               "returnLength=%p.",
               m_targetName, lun, offset.QuadPart, length, buffer, static_cast<void*>(done));
        if (done != nullptr)
            *done = 0;
        return PELLARIX_ERR_WRITE_ERROR;
    }
    if (static_cast<int32_t>(m_params.Flags) < 0) {
        *done = length;
        return 0;
    }
    int kept = 0;
    if (KeepsWriteHere(lun, offset, length, done, background != 0, &kept))
        return kept;
    // A foreground write that may meet a recovery commit of the same
    // stripes waits for it, so a commit never copies older data over it.
    takeover_io::CommitStripes stripes;
    if (!background && (m_state.load() == FAILOVER_STATE_FAILOVERING || m_queue->IsDataDrity())) {
        if (const uint32_t rc = stripes.Enter(m_queue, lun, offset, length); rc != 0) {
            *done = 0;
            return static_cast<int>(rc);
        }
    }
    takeover_io::WriteSet* set = takeover_io::TakeWriteSet();
    if (set == nullptr) {
        *done = 0;
        return 8;
    }
    PartnerWrite write{lun, offset, length, static_cast<const UCHAR*>(buffer), background != 0};
    bool leaked = false;
    const int result = AwaitStillOut(set, write, SendAndAwait(set, write), &leaked);
    takeover_io::GiveBackWriteSet(set, leaked);
    stripes.Leave();
    return EndPartnerWrite(write, result, done);
}

// A split node keeps every write; a failed one, or one serving alone whose
// partner is out of reach or not yet checked, queues its host writes.
// True when the write stays here (*rc its result).
bool CTakeover::KeepsWriteHere(uint32_t lun, LARGE_INTEGER offset, uint32_t length, uint32_t* done, bool background,
                               int* rc)
{
    const uint32_t seen = m_state.load();
    if (seen == FAILOVER_STATE_SPLIT) {
        // Each side of a split keeps its own data: the write stays local (the
        // chosen side's full copy carries it, or the other side's drops it).
        *done = background ? 0 : length;
        *rc = background ? RC_FAILOVER_SPLIT : 0;
        return true;
    }
    // Only FAIL and FAILOVERING may queue locally; the decision is taken
    // under the state lock, the common states pass without it.
    if (background || (seen != FAILOVER_STATE_FAIL && seen != FAILOVER_STATE_FAILOVERING))
        return false;
    {
        CriticalSectionGuard hold(&m_stateLock);
        const uint32_t state = m_state.load();
        // Until the partner's reply showed no writes of its own taken apart,
        // nothing of this node's reaches it.
        const bool local = state == FAILOVER_STATE_FAIL ||
                           (state == FAILOVER_STATE_FAILOVERING &&
                            (!HasReadySyncPortal() || (!m_partnerChecked.load() && m_queue->IsDataDrity())));
        if (!local)
            return false;
    }
    // Appended without the state lock, so that the writes of a node serving
    // alone share their queue syncs. Should the state step find the queue
    // empty meanwhile and go WORKING, the entry turns it FAILOVERING again
    // at its next look. A node serving alone takes the state lock (and
    // wakes the state thread) only for the write that changes its state.
    *rc = QueueForegroundLocally(lun, offset, length, done);
    if (*rc == 0 && m_state.load() == FAILOVER_STATE_FAIL) {
        {
            CriticalSectionGuard hold(&m_stateLock);
            if (m_state.load() == FAILOVER_STATE_FAIL) {
                SetState(FAILOVER_STATE_FAILOVERING);
                LogStateSnapshot("queued host write promoted failed dirty source to synchronizing", true);
            }
        }
        SetEvent(m_wakeEvent);
    }
    return true;
}

// Sends the write's pieces over the ready pairs, up to kMaxOutstanding out
// at once, and waits for their answers: 0 once the partner took all.
int CTakeover::SendAndAwait(takeover_io::WriteSet* set, PartnerWrite& write)
{
    write.progress = GetTickCount();
    while (write.sent < write.length || set->count > 0) {
        if (write.sent < write.length && set->count < kMaxOutstanding) {
            bool sent = false;
            if (const int rc = SendPiece(set, write, &sent); rc != 0)
                return rc;
            if (sent)
                continue;
            if (set->count == 0)
                return LastPairError();
        }
        if (const int rc = AwaitPiece(set, write); rc != 0)
            return rc;
    }
    return 0;
}

// The write's next piece, on a session of the next ready pair: 0 with
// *sent once it is out, 0 without when no pair is ready, else the failure.
int CTakeover::SendPiece(takeover_io::WriteSet* set, PartnerWrite& write, bool* sent)
{
    // Every change of the state is a single store.
    if (m_state.load() == FAILOVER_STATE_FAIL)
        return PELLARIX_ERR_UNKNOW;
    // A host write behind a partner found silent (that brought nothing
    // since) is kept here at once: it would only wait out the same silence.
    if (!write.background && m_partnerClock.FoundSilent())
        return RC_PARTNER_NOT_LOGGED_ON;
    int pair = -1;
    CISCSIInitiator* session = nullptr;
    std::atomic<uint32_t>* load = nullptr;
    for (uint32_t k = 0; k < FAILOVER_PORTAL_PAIRS && session == nullptr; ++k) {
        pair = static_cast<int>((write.nextPair + k) % FAILOVER_PORTAL_PAIRS);
        session = WriteSession(static_cast<uint32_t>(pair), &load);
    }
    if (session == nullptr)
        return 0;
    const uint32_t chunk = std::min(write.length - write.sent, kChunkBytes);
    const int slot = set->FreeSlot();
    _FAILOVER_ASYNC_WRITE& record = set->records[slot];
    record = {};
    record.event = set->EventOf(slot);
    record.requested = chunk;
    record.lun = write.lun;
    record.offset = write.offset.QuadPart + write.sent;
    record.blocks = chunk / kSector;
    record.pair = static_cast<uint32_t>(pair);
    record.initiator = session;
    record.load = load;
    if (record.event == nullptr)
        return 8;
    const int rc = session->iScsiWrite16(write.lun, write.data + write.sent,
                                         static_cast<ULONGLONG>(record.offset) / kSector, record.blocks,
                                         &record.transferred, record.event, &record.status,
                                         write.background ? kWriteWaitMs : PARTNER_ANSWER_WAIT_MS);
    write.nextPair = static_cast<uint32_t>(pair) + 1;
    if (rc != 997 && rc != 0)
        return rc;
    load->fetch_add(1, std::memory_order_relaxed);
    set->busy[slot] = true;
    ++set->count;
    write.sent += chunk;
    *sent = true;
    return 0;
}

// Waits for one piece out to end while the partner is slow rather than
// silent (by the partner's clock, for a recovery's write as for a host's),
// and no longer than kWriteWaitMs without an answer: then the sessions of
// the pieces out are cut and the write fails.
int CTakeover::AwaitPiece(takeover_io::WriteSet* set, PartnerWrite& write)
{
    int rc = 64;
    uint32_t waited = 0, silent = 0;
    while ((rc = takeover_io::WaitOneFailoverAsyncWrite(set, &write.written, kHeldCheckMs)) == 64) {
        const uint32_t now = GetTickCount();
        waited = TickElapsed(now, write.progress);
        silent = m_partnerClock.SilentFor(now, write.progress);
        if (waited >= kWriteWaitMs || m_partnerClock.Silent(now, write.progress))
            break;
    }
    write.progress = GetTickCount();
    if (rc != 64)
        return rc;
    SysLog(m_targetName, kLogError,
           "[FailOver] replicated write timed out; aborting pending async writes target=%s lun=%u "
           "offset=%ld length=%u sent=%u pending=%u waited=%u partnerSilent=%u.",
           m_targetName, write.lun, write.offset.QuadPart, write.length, write.sent, set->count, waited, silent);
    CISCSIInitiator* aborted[kMaxOutstanding] = {};
    uint32_t abortedCount = 0;
    for (uint32_t i = 0; i < kMaxOutstanding; ++i) {
        if (!set->busy[i])
            continue;
        CISCSIInitiator* session = set->records[i].initiator;
        if (std::find(aborted, aborted + abortedCount, session) == aborted + abortedCount) {
            aborted[abortedCount++] = session;
            session->AbortOutstandingCommands(static_cast<ULONG>(-1));
        }
    }
    return RC_PARTNER_NOT_LOGGED_ON;
}

// Every piece still out is awaited before the buffer goes back; *leaked
// when one never ended (the set then stays the initiator's). The write's
// result: result, or the first failure met.
int CTakeover::AwaitStillOut(takeover_io::WriteSet* set, PartnerWrite& write, int result, bool* leaked)
{
    while (set->count > 0) {
        const int rc = takeover_io::WaitOneFailoverAsyncWrite(set, &write.written, kAfterAbortWaitMs);
        if (rc == 64) {
            SysLog(m_targetName, kLogError,
                   "[FailOver] replicated write still pending after abort; giving up the wait target=%s lun=%u "
                   "offset=%ld length=%u pending=%u.",
                   m_targetName, write.lun, write.offset.QuadPart, write.length, set->count);
            *leaked = true;
            return result != 0 ? result : RC_PARTNER_NOT_LOGGED_ON;
        }
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}

// What the caller is told of a write that went to the partner: a host
// write the partner did not take is kept here (or refused on a standby).
int CTakeover::EndPartnerWrite(const PartnerWrite& write, int result, uint32_t* done)
{
    if (result == 0) {
        *done = write.written;
        return 0;
    }
    if (write.background) {
        m_repeats.Write(m_targetName, 2,
                        "Application on %s encountered an error while synchronizing data to its partner server: %s.",
                        m_targetName, FailOverErrorString(result).text);
        *done = write.written;
        return result == PELLARIX_ERR_WRITE_ERROR ? PELLARIX_ERR_UNKNOW : result;
    }
    return ForegroundPartnerFailed(write.lun, write.offset, write.length, result, write.written, done);
}

int CTakeover::ForegroundPartnerFailed(uint32_t lun, LARGE_INTEGER offset, uint32_t length, int result,
                                       uint32_t written, uint32_t* done)
{
    CriticalSectionGuard hold(&m_stateLock);
    const uint32_t lastState = m_state.load();
    if (lastState == FAILOVER_STATE_PENDING) {
        SysLog(m_targetName, kLogError,
               "Failover pair: a host write (%u bytes at byte %ld of LUN %u) is refused: this node waits for "
               "its partner, which did not take the write (%s).",
               length, offset.QuadPart, lun, FailOverErrorString(result).text);
        *done = written;
        return result;
    }
    // Every host write logs this while the partner is away: once with a count.
    m_repeats.Write(m_targetName, 2,
                    "Failover pair: the partner did not take a host write (%s); the write is kept here and "
                    "recorded for the partner.",
                    FailOverErrorString(result).text);
    const int queued = QueueForegroundLocally(lun, offset, length, done);
    m_partnerChecked = false;
    if (queued == 0) {
        if (m_state.load() == FAILOVER_STATE_WORKING) {
            SetState(FAILOVER_STATE_FAILOVERING);
            LogStateSnapshot("foreground write failure entered synchronizing state", true);
        }
        LogStateSnapshot("write fallback queued locally", true);
        SetEvent(m_wakeEvent);
    }
    return queued;
}

// Leaves FAIL once and mails the alert; the state lock makes the change
// and the mail happen exactly once however many reads fail together.
void CTakeover::EnterFailWithAlert(int error)
{
    CriticalSectionGuard hold(&m_stateLock);
    if (m_state.load() != FAILOVER_STATE_FAIL) {
        SetState(FAILOVER_STATE_FAIL);
        SysLog(m_targetName, kLogInfo, "Application on %s changed to failed state because got an error: %s.", m_targetName,
               FailOverErrorString(error).text);
        SendFialNotify(m_targetName, &m_params);
    }
}

int CTakeover::MirrorRead(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done)
{
    if (done == nullptr || buffer == nullptr)
        return PELLARIX_ERR_READ_ERROR;
    *done = 0;
    if (length == 0)
        return 0;
    uint32_t read = 0;
    int result = 0;
    UCHAR* data = static_cast<UCHAR*>(buffer);
    while (read < length) {
        if (length - read < kSector || offset.QuadPart % kSector != 0) {
            result = PELLARIX_ERR_READ_ERROR;
            break;
        }
        const int pair = AcquireReadyPortalLock(1);
        if (pair < 0) {
            result = LastPairError();
            break;
        }
        uint32_t chunk = length - read < kChunkBytes ? length - read : kChunkBytes;
        chunk -= chunk % kSector;
        ULONG got = 0;
        const int rc = m_initiators[pair]->iscsi_scsi_read16(
            lun, data + read, static_cast<ULONGLONG>(offset.QuadPart + read) / kSector, chunk / kSector, &got);
        ReleasePortalLock(pair);
        if (rc != 0) {
            result = rc;
            break;
        }
        if (got < chunk) {
            SysLog(m_targetName, kLogError,
                   "[FailOver] mirror read short transfer target=%s lun=%u offset=%ld length=%u sent=%u "
                   "request=%u returned=%u.",
                   m_targetName, lun, offset.QuadPart, length, read, chunk, static_cast<uint32_t>(got));
            result = PELLARIX_ERR_READ_ERROR;
            break;
        }
        read += chunk;
    }
    *done = read;
    if (result == 0)
        return 0;
    EnterFailWithAlert(result);
    return result;
}

uint32_t CTakeover::BeforeRead(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done)
{
    const uint32_t state = m_state.load();
    if (state == FAILOVER_STATE_PENDING) {
        uint32_t got = 0;
        const int rc = MirrorRead(lun, offset, length, buffer, &got);
        if (done != nullptr)
            *done = got;
        return rc == 0 ? 2 : 1;
    }
    if (state == FAILOVER_STATE_FAIL) {
        m_firstReadPending = 0;
        // Without dirty data of its own a failed node cannot tell whether
        // its copy is current (the partner may have written since): it
        // serves no reads rather than stale ones.
        return m_queue->IsDataDrity() ? 0 : 1;
    }
    return 0;
}

// ---- foreground writes whose answer waits for the partner's ----

// The write sessions this thread queued held writes on since it last
// waited for its connection; they leave in one send per session.
class CTakeover::HeldSends : public IIdleWork {
public:
    // runWrites: the writes of one run (a batch leaves when its run is whole).
    HeldSends(std::shared_ptr<SendGate> gate, uint32_t runWrites) : m_gate(std::move(gate)), m_runLimit(runWrites) {}
    // False when the write cannot join the batch: it goes at once.
    bool Add(CISCSIInitiator* session, uint32_t pair, std::atomic<uint32_t>* load)
    {
        if (std::find(m_sessions, m_sessions + m_count, session) == m_sessions + m_count) {
            if (m_count == std::size(m_sessions))
                return false;
            m_sessions[m_count++] = session;
        }
        ++m_writes;
        if (session == m_run) {
            ++m_runWrites;
        } else {
            m_run = session;
            m_runPair = pair;
            m_runLoad = load;
            m_runWrites = 1;
        }
        return true;
    }
    // The session of the batch's last writes while they make a short run:
    // a run leaves in one send and the partner wakes once for it, and the
    // next run goes to another session, which the partner runs beside it.
    CISCSIInitiator* Run(uint32_t pair, std::atomic<uint32_t>** load) const
    {
        if (m_run == nullptr || m_runPair != pair || m_runWrites >= m_runLimit || m_run->GetLoggedOn() == 0)
            return nullptr;
        *load = m_runLoad;
        return m_run;
    }
    // A batch this long leaves now, so the partner starts on it meanwhile;
    // the writes after it make the next batch.
    void FlushIfFull()
    {
        if (m_writes >= m_runLimit)
            RunIdle();
    }
    void RunIdle() override
    {
        std::shared_lock<std::shared_mutex> open(m_gate->lock);
        const uint32_t count = m_count;
        m_count = 0;
        m_writes = 0;
        m_run = nullptr;
        if (!m_gate->open)
            return;
        for (uint32_t i = 0; i < count; ++i)
            m_sessions[i]->FlushSends();
    }

private:
    std::shared_ptr<SendGate> m_gate;
    // A batch is one run: it leaves as soon as it is whole, so that the
    // partner starts on it while this thread reads on.
    const uint32_t m_runLimit;
    CISCSIInitiator* m_sessions[FAILOVER_PORTAL_PAIRS * FAILOVER_SESSIONS_PER_PAIR] = {};
    uint32_t m_count = 0;
    uint32_t m_writes = 0;
    CISCSIInitiator* m_run = nullptr;
    uint32_t m_runPair = 0;
    std::atomic<uint32_t>* m_runLoad = nullptr;
    uint32_t m_runWrites = 0;
};

CISCSIInitiator* CTakeover::BatchedWriteSession(uint32_t pair, std::atomic<uint32_t>** load)
{
    if (idle_work::Deferring() && m_sendGate != nullptr && IsReady(static_cast<int>(pair)))
        if (auto* batch = static_cast<HeldSends*>(idle_work::Find(m_sendGate.get())))
            if (CISCSIInitiator* session = batch->Run(pair, load))
                return session;
    return WriteSession(pair, load);
}

CTakeover::HeldSends* CTakeover::BatchSend(CISCSIInitiator* session, uint32_t pair, std::atomic<uint32_t>* load)
{
    if (!idle_work::Deferring() || m_sendGate == nullptr)
        return nullptr;
    auto* batch = static_cast<HeldSends*>(idle_work::Find(m_sendGate.get()));
    if (batch == nullptr) {
        // A few connections' writes leave in short runs, so that the
        // partner's sessions work on them side by side while this thread
        // reads on. With many writes out the partner's sessions are busy
        // anyway: a connection's writes then leave in one send per read,
        // and each send, receive and wake-up on both sides serves more.
        const bool busy = m_heldLive.load(std::memory_order_relaxed) >= kLongRunsFrom;
        auto made = std::make_shared<HeldSends>(m_sendGate, busy ? kLongRunWrites : kShortRunWrites);
        batch = made.get();
        idle_work::Defer(m_sendGate.get(), std::move(made));
    }
    return batch->Add(session, pair, load) ? batch : nullptr;
}

struct CTakeover::HeldPiece {
    HeldWrite* write;
    CISCSIInitiator* session;
    uint32_t pair;
    std::atomic<uint32_t>* load;  // that session's writes out
    uint32_t requested;
    std::atomic<bool> out{false};
};

struct CTakeover::HeldWrite {
    CTakeover* pair;
    uint32_t lun;
    LARGE_INTEGER offset;
    uint32_t length;
    FAILOVER_WRITE_END end;
    uint32_t began;
    uint32_t cutAt = 0;     // when its sessions were cut, 0 before (its list's lock)
    std::atomic<uint32_t> ends{0};  // pieces out, and the sender's own end
    std::atomic<int> error{0};
    std::atomic<uint32_t> written{0};
    takeover_io::CommitStripes stripes;
    HeldWrite* prev = nullptr;  // its part of the held list (that part's lock)
    HeldWrite* next = nullptr;
    uint32_t heldList = 0;     // its part of the held list
    uint32_t pieceCount = 0;
    // A host write is mostly one piece: it is kept in the write itself, and
    // only a longer write allocates its pieces.
    HeldPiece one;
    std::unique_ptr<HeldPiece[]> many;
    HeldPiece* pieces = &one;
};

bool CTakeover::SendHeld(uint32_t lun, LARGE_INTEGER offset, uint32_t length, void* buffer, uint32_t* done,
                         const FAILOVER_WRITE_END* end)
{
    // Only the working pair's common write goes so; every other case (a
    // node serving alone, a split, a recovery, a write of many pieces, a
    // partner found silent) goes the waited way, which decides on the state
    // under its lock.
    if (end->ended == nullptr || length == 0 || length % kSector != 0 || offset.QuadPart % kSector != 0 ||
        offset.QuadPart < 0 || buffer == nullptr || done == nullptr || static_cast<int32_t>(m_params.Flags) < 0 ||
        m_state.load() != FAILOVER_STATE_WORKING || m_stop.load() != 0 || m_partnerClock.FoundSilent())
        return false;
    HeldWrite* write = MakeHeldWrite(lun, offset, length, *end);
    if (write == nullptr)
        return false;
    ListHeld(write);
    SendHeldPieces(write, static_cast<const UCHAR*>(buffer));
    // Told done now: the answer is built from it, and a failure fails the
    // answer as a whole.
    *done = length;
    EndHeldPiece(write);
    return true;
}

// A held write with a session chosen for each of its pieces, and holding
// the recovery commit's stripes it may meet; null when a pair is not ready
// or a stripe could not be held (the write then goes the waited way).
CTakeover::HeldWrite* CTakeover::MakeHeldWrite(uint32_t lun, LARGE_INTEGER offset, uint32_t length,
                                               const FAILOVER_WRITE_END& end)
{
    const uint32_t pieces = (length + kChunkBytes - 1) / kChunkBytes;
    if (pieces > kMaxOutstanding)
        return nullptr;
    std::unique_ptr<HeldWrite> write(new (std::nothrow) HeldWrite{});
    if (write == nullptr)
        return nullptr;
    if (pieces > 1) {
        write->many.reset(new (std::nothrow) HeldPiece[pieces]());
        if (write->many == nullptr)
            return nullptr;
        write->pieces = write->many.get();
    }
    write->pair = this;
    write->lun = lun;
    write->offset = offset;
    write->length = length;
    write->end = end;
    write->pieceCount = pieces;
    if (!ChooseHeldSessions(write.get()))
        return nullptr;
    write->began = GetTickCount();
    // A write that may meet a recovery commit of the same stripes holds
    // them until the partner answered, so a commit never copies older data
    // over it.
    if (m_queue->IsDataDrity() && write->stripes.Enter(m_queue, lun, offset, length) != 0) {
        for (uint32_t i = 0; i < pieces; ++i)
            write->pieces[i].load->fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return write.release();
}

// Every piece's session is chosen before anything leaves: false when a
// pair is not ready (nothing is then counted out).
bool CTakeover::ChooseHeldSessions(HeldWrite* write)
{
    uint32_t nextPair = 0;
    for (uint32_t i = 0; i < write->pieceCount; ++i) {
        HeldPiece& piece = write->pieces[i];
        for (uint32_t k = 0; k < FAILOVER_PORTAL_PAIRS && piece.session == nullptr; ++k) {
            const uint32_t pair = (nextPair + k) % FAILOVER_PORTAL_PAIRS;
            piece.session = BatchedWriteSession(pair, &piece.load);
            piece.pair = pair;
            nextPair = pair + 1;
        }
        if (piece.session == nullptr) {
            for (uint32_t j = 0; j < i; ++j)
                write->pieces[j].load->fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        piece.write = write;
        piece.requested = std::min(kChunkBytes, write->length - i * kChunkBytes);
        // Counted now, so the next piece's choice sees this one.
        piece.load->fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// Into the held list, for the time-out; the list part follows the write's
// address, so host threads seldom meet on one lock.
void CTakeover::ListHeld(HeldWrite* write)
{
    m_heldLive.fetch_add(1);
    write->heldList = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(write) >> 8) % kHeldLists);
    HeldList& list = m_held[write->heldList];
    std::lock_guard<std::mutex> guard(list.lock);
    write->next = list.first;
    if (list.first != nullptr)
        list.first->prev = write;
    list.first = write;
}

void CTakeover::UnlistHeld(HeldWrite* write)
{
    HeldList& list = m_held[write->heldList];
    std::lock_guard<std::mutex> guard(list.lock);
    if (write->prev != nullptr)
        write->prev->next = write->next;
    else
        list.first = write->next;
    if (write->next != nullptr)
        write->next->prev = write->prev;
}

// Sends each piece on its session (in this thread's batch when it holds
// one); after a failure the rest stay unsent, and the write is kept here
// as a whole.
void CTakeover::SendHeldPieces(HeldWrite* write, const UCHAR* data)
{
    write->ends.store(write->pieceCount + 1);
    uint32_t sent = 0;
    HeldSends* batch = nullptr;
    for (uint32_t i = 0; i < write->pieceCount; ++i) {
        HeldPiece& piece = write->pieces[i];
        if (write->error.load() != 0) {
            piece.load->fetch_sub(1, std::memory_order_relaxed);
            write->ends.fetch_sub(1);
            continue;
        }
        piece.out = true;
        HeldSends* joined = BatchSend(piece.session, piece.pair, piece.load);
        if (joined != nullptr)
            batch = joined;
        const int rc = piece.session->iScsiWrite16Then(
            write->lun, data + sent, static_cast<ULONGLONG>(write->offset.QuadPart + sent) / kSector,
            piece.requested / kSector, &CTakeover::HeldPieceEnded, &piece, joined != nullptr);
        sent += piece.requested;
        if (rc != PARTNER_PENDING) {
            piece.out = false;
            piece.load->fetch_sub(1, std::memory_order_relaxed);
            int none = 0;
            write->error.compare_exchange_strong(none, rc != 0 ? rc : PELLARIX_ERR_WRITE_ERROR);
            write->ends.fetch_sub(1);
        }
    }
    if (batch != nullptr)
        batch->FlushIfFull();
}

void CTakeover::HeldPieceEnded(void* context, int result, ULONG transferred)
{
    auto* piece = static_cast<HeldPiece*>(context);
    HeldWrite* write = piece->write;
    piece->load->fetch_sub(1, std::memory_order_relaxed);
    if (result == 0 && transferred >= piece->requested) {
        write->written.fetch_add(piece->requested);
    } else {
        int none = 0;
        write->error.compare_exchange_strong(none, result != 0 ? result : PELLARIX_ERR_WRITE_ERROR);
    }
    piece->out.store(false);
    write->pair->EndHeldPiece(write);
}

void CTakeover::EndHeldPiece(HeldWrite* write)
{
    if (write->ends.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    const ULONGLONG at = static_cast<ULONGLONG>(write->offset.QuadPart);
    // The common end is a few list updates, done here on the receive
    // thread; a failure (queueing, state, logging) or a resend waits on
    // disks and the partner, and goes to the held-write thread.
    if (write->error.load() == 0 && m_underWay.EndIfAlone(write->lun, at, write->length)) {
        FinishHeld(write, false);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_heldToFinish.push_back(write);
    }
    m_heldWake.notify_one();
}

void CTakeover::FinishHeld(HeldWrite* write, bool slow)
{
    const uint32_t lun = write->lun;
    const LARGE_INTEGER offset = write->offset;
    const uint32_t length = write->length;
    UnlistHeld(write);
    write->stripes.Leave();
    int rc = write->error.load();
    if (slow && rc != 0) {
        uint32_t done = 0;
        rc = ForegroundPartnerFailed(lun, offset, length, rc, write->written.load(), &done);
    }
    rc = EndHostWrite(lun, offset, length, rc, slow, !slow);
    const FAILOVER_WRITE_END end = write->end;
    delete write;
    end.ended(end.context, rc);
    m_heldLive.fetch_sub(1);
}

// Cuts the sessions of the writes out to a silent partner: one that brought
// nothing on any session for PARTNER_SILENT_MS while a write waited on it
// (frozen, or its link cut), or that the partner's clock already found so.
// Every write out to it then ends failed and is kept here, as does one out
// kWriteWaitMs while the partner answers others. A partner that brings
// anything sooner is slow, and its writes wait on.
void CTakeover::CutLateHeldWrites()
{
    CISCSIInitiator* late[FAILOVER_PORTAL_PAIRS * FAILOVER_SESSIONS_PER_PAIR] = {};
    uint32_t lateCount = 0;
    const uint32_t heard = m_partnerClock.Heard();
    // A node that stopped working on the partner's account sends nothing
    // more it waits on: the writes still out then are cut while the partner
    // stays silent, however recently they left.
    bool silent = m_partnerClock.FoundSilent() || (m_state.load() != FAILOVER_STATE_WORKING && heard != 0 &&
                                                   TickElapsed(GetTickCount(), heard) >= PARTNER_SILENT_MS);
    for (uint32_t look = 0; look < 2; ++look) {
        for (HeldList& list : m_held) {
            std::lock_guard<std::mutex> guard(list.lock);
            // Read under the lock: every write in the list began before it.
            const uint32_t now = GetTickCount();
            for (HeldWrite* write = list.first; write != nullptr; write = write->next) {
                const uint32_t age = TickElapsed(now, write->began);
                const uint32_t quiet = m_partnerClock.SilentFor(now, write->began);
                if (look == 0) {
                    // The first look only finds whether the partner is silent.
                    silent = silent || (write->cutAt == 0 && m_partnerClock.Silent(now, write->began));
                    continue;
                }
                if (write->cutAt != 0 ? TickElapsed(now, write->cutAt) < kRecutMs : !silent && age < kWriteWaitMs)
                    continue;
                if (write->cutAt == 0)
                    SysLog(m_targetName, kLogError,
                           "[FailOver] replicated write unanswered; aborting pending async writes target=%s lun=%u "
                           "offset=%ld length=%u waited=%u partnerSilent=%u.",
                           m_targetName, write->lun, write->offset.QuadPart, write->length, age, quiet);
                write->cutAt = now | 1;
                for (uint32_t i = 0; i < write->pieceCount; ++i) {
                    CISCSIInitiator* session = write->pieces[i].session;
                    if (write->pieces[i].out.load() && lateCount < std::size(late) &&
                        std::find(late, late + lateCount, session) == late + lateCount)
                        late[lateCount++] = session;
                }
            }
        }
    }
    // Outside the lock: an abort ends the commands on this thread.
    for (uint32_t i = 0; i < lateCount; ++i)
        late[i]->AbortOutstandingCommands(static_cast<ULONG>(-1));
}

void CTakeover::HeldLoop()
{
    std::unique_lock<std::mutex> guard(m_heldLock);
    for (;;) {
        m_heldWake.wait_for(guard, std::chrono::milliseconds(kHeldCheckMs),
                            [&] { return m_heldStop || !m_heldToFinish.empty(); });
        std::vector<HeldWrite*> finish;
        finish.swap(m_heldToFinish);
        const bool stop = m_heldStop;
        guard.unlock();
        for (HeldWrite* write : finish)
            FinishHeld(write, true);
        CutLateHeldWrites();
        guard.lock();
        if (stop && m_heldToFinish.empty())
            return;
    }
}
