// Partner of a mirror or an asynchronous replication. An iSCSI partner is
// the partner target's LUN written block for block at the same offsets; a
// file partner is a byte-for-byte image of the local device.
#include "replication/mirror_partner.h"

#include "common/idle_work.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/fileio.h"
#include "platform/locked_open.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "partner/dirty_range_map.h"
#include "partner/partner_initiator.h"
#include "replication/range_guard.h"
#include "replication/partner_log_text.h"
#include "replication/partner_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr int kScsiCheckCondition = 2;

int WriteAll(int fd, const void* buffer, size_t length, ULONGLONG offset)
{
    const uint64_t at = offset;
    const FileTransfer t = WriteFully(fd, buffer, length, &at);
    return t.failed ? -errno : 0;
}

}  // namespace

int CMirrorPartner::Open(const MIRROR_DRIVE& params, ISnapshotExImpl* target, const char* logSource, bool mustAnswer)
{
    Close();
    m_openError = 0;
    memcpy(&m_params, &params, sizeof m_params);
    if (!m_params.m_bISCSI) {
        const char* path = m_params.FileMirror.FileName;
        if (path[0] == '\0') return RC_WIN32_INVALID_PARAMETER;
        // The partner file is this mirror's alone: another server that serves
        // or writes it refuses the mirror, and is refused it while mirrored.
        const int fd = OpenLockedFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
        if (fd == kFileHeldElsewhere) return RC_FILE_OF_ANOTHER_TARGET;
        if (fd < 0) return fd;
        IDeviceImpl* device = target != nullptr ? target->GetDeviceImplByLun(0) : nullptr;
        const LONGLONG size = device != nullptr ? device->GetCapacity() : m_params.DeviceSize;
        if (size > 0 && ::ftruncate(fd, size) != 0) {
            const int error = -errno;
            ::close(fd);
            return error;
        }
        m_file = fd;
        m_blockSize = 1;
        return 0;
    }
    const _MIRROR_ISCSI_PARTNER& partner = m_params.iSCSI;
    bool firstAnswered = false;
    for (int i = 0; i < kSessions; ++i) {
        auto* initiator = new CISCSIInitiator(nullptr, nullptr);
        initiator->SetRdmaEnabled(target != nullptr ? target->IsRdmaEnabled() : 1);
        initiator->SetIsidQualifier(static_cast<UCHAR>(i));
        initiator->SetClaimSource(PartnerSourceIdentity(logSource));
        // Once the first session found no partner, the others try on their
        // own threads: a hung partner holds the service's start for one
        // login's wait, not one for each session.
        const ULONG connectNow = i == 0 || firstAnswered ? 1 : 0;
        const int rc = initiator->Logon(partner.LocalPortal, partner.Host, static_cast<int>(partner.Port),
                                        partner.TargetName, partner.IsChap ? partner.UserName : "",
                                        partner.IsChap ? partner.Password : "", connectNow);
        if (i == 0) firstAnswered = rc == 0;
        if (i == 0 && rc != 0)
            m_openError = rc == RC_PARTNER_TARGET_CLAIMED || rc == RC_PARTNER_LOGIN_REFUSED
                              ? rc
                              : PELLARIX_ERR_CHECK_APP_LOGIN_ERROR;
        m_initiators[i] = initiator;
        if (i == 0) {
            m_sendGate = std::make_shared<SendGate>();
            m_sendGate->partner = this;
        }
        if (rc == 0 || i != 0) continue;
        if (mustAnswer) {
            SysLog(logSource, kLogError, "Replication partner %s could not be logged on (%s).", partner.TargetName,
                   PartnerErrorText(rc, true).c_str());
            Close();
            return m_openError;
        }
        if (rc == RC_PARTNER_TARGET_CLAIMED || rc == RC_PARTNER_LOGIN_REFUSED)
            SysLog(logSource, kLogError, "Replication partner %s refuses this copy: %s.", partner.TargetName,
                   ReplicationResultWords(rc));
        else
            SysLog(logSource, kLogWarning, "Replication partner %s is not reachable (%s); it is logged on when it returns.",
                   partner.TargetName, PartnerErrorText(rc, true).c_str());
    }
    return 0;
}

void CMirrorPartner::Close()
{
    if (m_sendGate != nullptr) {
        // A held send still to come finds the gate shut.
        std::unique_lock<std::shared_mutex> shut(m_sendGate->lock);
        m_sendGate->partner = nullptr;
    }
    m_sendGate.reset();
    for (CISCSIInitiator*& initiator : m_initiators) {
        if (initiator == nullptr) continue;
        initiator->Logout();
        delete initiator;
        initiator = nullptr;
    }
    if (m_file >= 0) ::close(m_file);
    m_file = -1;
    m_blockSize = 0;
}

void CMirrorPartner::BeginSending()
{
    if (m_sending.fetch_add(1) == 0) m_waitingSince = GetTickCount();
}

void CMirrorPartner::EndSending(bool answered)
{
    if (answered) m_lastAnswer = GetTickCount() | 1;
    m_sending.fetch_sub(1);
}

CMirrorPartner::Sending::Sending(CMirrorPartner& partner) : m_partner(partner) { m_partner.BeginSending(); }

CMirrorPartner::Sending::~Sending() { m_partner.EndSending(m_answered); }

DWORD CMirrorPartner::SilentMs(DWORD now) const
{
    // Not the tick of 0: once the tick passes 2^31 that reads as a time to
    // come, and a partner that never answered would never be silent.
    const DWORD waiting = TickElapsed(now, m_waitingSince.load());
    const DWORD last = m_lastAnswer.load();
    return last == 0 ? waiting : std::min(waiting, TickElapsed(now, last));
}

bool CMirrorPartner::Answering(DWORD ms) const
{
    if (m_sending.load() == 0) return true;
    return SilentMs(GetTickCount()) < ms;
}

ULONG CMirrorPartner::AnswerWaitLeft() const
{
    if (m_sending.load() == 0) return kAnswerMs;
    const DWORD silent = SilentMs(GetTickCount());
    return silent < kAnswerMs ? kAnswerMs - silent : 0;
}

bool CMirrorPartner::Quiet(DWORD ms) const
{
    const DWORD last = m_lastAnswer.load();
    return m_sending.load() == 0 && (last == 0 || TickElapsed(GetTickCount(), last) >= ms);
}

int CMirrorPartner::Probe()
{
    if (!m_params.m_bISCSI) return m_file >= 0 ? 0 : PELLARIX_ERR_UNKNOW;
    CISCSIInitiator* initiator = m_initiators[0];
    if (initiator == nullptr || !initiator->GetLoggedOn()) return PARTNER_NOT_READY;
    const ULONG wait = AnswerWaitLeft();
    if (wait == 0) return PARTNER_NOT_READY;
    Sending sending(*this);
    _INQUIRYDATA inquiry{};
    const int rc = initiator->iSCSIInquiry(0, &inquiry, wait);
    if (rc == 0) {
        sending.Answered();
        return 0;
    }
    initiator->iSCSILogout();
    return rc;
}

bool CMirrorPartner::Ready() const
{
    return m_params.m_bISCSI ? m_initiators[0] != nullptr && m_initiators[0]->GetLoggedOn() : m_file >= 0;
}

ULONG CMirrorPartner::BlockSize()
{
    // Every logon reads the partner's capacity: a write never waits on a
    // question of its own before it counts as waiting on the partner.
    ULONG size = m_blockSize.load();
    if (size != 0) return size;
    for (CISCSIInitiator* initiator : m_initiators)
        if (initiator != nullptr && (size = initiator->GetBlockSize()) != 0) break;
    m_blockSize = size;
    return size;
}

CISCSIInitiator* CMirrorPartner::NextSession()
{
    const ULONG first = m_nextSession.fetch_add(1);
    for (int i = 0; i < kSessions; ++i) {
        CISCSIInitiator* candidate = m_initiators[(first + i) % kSessions];
        if (candidate != nullptr && candidate->GetLoggedOn()) return candidate;
    }
    return nullptr;
}

CMirrorPartner::WriteStart CMirrorPartner::StartWrite(ULONGLONG offset, ULONG length, const void* buffer)
{
    if (length == 0) return {true, 0, nullptr, 0};
    if (!m_params.m_bISCSI)
        return {true, m_file < 0 ? PELLARIX_ERR_UNKNOW : WriteAll(m_file, buffer, length, offset), nullptr, 0};
    CISCSIInitiator* initiator = NextSession();
    if (initiator == nullptr) return {true, PARTNER_NOT_READY, nullptr, 0};
    const ULONG block = BlockSize();
    // A range that is not whole partner blocks cannot be written there as
    // it stands: refusing keeps both sides equal.
    if (block == 0 || offset % block != 0 || length % block != 0) return {true, PELLARIX_ERR_UNKNOW, nullptr, 0};
    return {false, 0, initiator, block};
}

int CMirrorPartner::WriteOnce(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer)
{
    const WriteStart start = StartWrite(offset, length, buffer);
    if (start.done) return start.result;
    CISCSIInitiator* initiator = start.initiator;
    const ULONG block = start.block;
    ULONG written = 0;
    // A host write waits for a stalled partner no longer than the mirror
    // takes to say DEGRADED, counted from the oldest write still
    // unanswered; then it is kept for a later copy instead.
    const ULONG wait = AnswerWaitLeft();
    if (wait == 0) return PARTNER_NOT_READY;
    Sending sending(*this);
    int rc = initiator->iScsiWrite16(lun, buffer, offset / block, length / block, &written, nullptr, nullptr, wait);
    // A unit attention after the partner's restart is answered once more.
    if (rc == kScsiCheckCondition && initiator->GetLoggedOn() && AnswerWaitLeft() != 0)
        rc = initiator->iScsiWrite16(lun, buffer, offset / block, length / block, &written, nullptr, nullptr,
                                     AnswerWaitLeft());
    if (rc == 0 && written == length) {
        sending.Answered();
        return 0;
    }
    initiator->iSCSILogout();
    return rc != 0 ? rc : PELLARIX_ERR_WRITE_ERROR;
}

class CMirrorPartner::HeldSends : public IIdleWork {
public:
    HeldSends(std::shared_ptr<SendGate> gate, CISCSIInitiator* session) : m_gate(std::move(gate)), m_session(session)
    {
    }
    // The session for one more write of this batch: after kBatchWrites the
    // batch so far leaves, so that the partner starts on it while this
    // thread goes on, and the rest goes on the next session.
    CISCSIInitiator* Session(CMirrorPartner& partner)
    {
        if (++m_writes <= kBatchWrites) return m_session;
        m_session->FlushSends();
        if (CISCSIInitiator* next = partner.NextSession(); next != nullptr) m_session = next;
        m_writes = 1;
        return m_session;
    }
    void RunIdle() override
    {
        std::shared_lock<std::shared_mutex> open(m_gate->lock);
        // A partner closed since has dropped what was queued with its sessions.
        if (m_gate->partner != nullptr) m_session->FlushSends();
    }

private:
    static constexpr int kBatchWrites = 16;
    std::shared_ptr<SendGate> m_gate;
    CISCSIInitiator* m_session;
    int m_writes = 0;
};

CISCSIInitiator* CMirrorPartner::SessionForWrite(bool* hold)
{
    *hold = false;
    if (!idle_work::Deferring() || m_sendGate == nullptr) return NextSession();
    if (auto* batch = static_cast<HeldSends*>(idle_work::Find(m_sendGate.get())); batch != nullptr) {
        CISCSIInitiator* session = batch->Session(*this);
        if (!session->GetLoggedOn()) return NextSession();
        *hold = true;
        return session;
    }
    CISCSIInitiator* session = NextSession();
    if (session == nullptr) return nullptr;
    auto batch = std::make_shared<HeldSends>(m_sendGate, session);
    session = batch->Session(*this);
    idle_work::Defer(m_sendGate.get(), std::move(batch));
    *hold = true;
    return session;
}

int CMirrorPartner::WriteAsync(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer, WriteEnded done,
                               void* context, AsyncWrite* write)
{
    if (write == nullptr) return PELLARIX_ERR_UNKNOW;
    if (!m_params.m_bISCSI || done == nullptr) return PELLARIX_ERR_UNKNOW;
    bool hold = false;
    CISCSIInitiator* initiator = SessionForWrite(&hold);
    if (initiator == nullptr) return PARTNER_NOT_READY;
    const ULONG block = BlockSize();
    if (block == 0 || offset % block != 0 || length % block != 0 || length == 0) return PELLARIX_ERR_UNKNOW;
    // A partner that has not answered for the mirror's DEGRADED wait takes
    // no more writes: they are kept for a later copy instead.
    if (AnswerWaitLeft() == 0) return PARTNER_NOT_READY;
    *write = AsyncWrite{this, initiator, lun, offset / block, length / block, length, buffer, done, context, false};
    BeginSending();
    const int rc =
        initiator->iScsiWrite16Then(lun, buffer, write->lba, write->blocks, &AsyncWriteEnded, write, hold);
    if (rc == PARTNER_PENDING) return PARTNER_PENDING;
    EndSending(false);
    return rc != 0 ? rc : PELLARIX_ERR_WRITE_ERROR;
}

void CMirrorPartner::AsyncWriteEnded(void* context, int result, ULONG transferred)
{
    auto* write = static_cast<AsyncWrite*>(context);
    // A unit attention after the partner's restart is answered once more.
    if (result == kScsiCheckCondition && !write->again && write->session->GetLoggedOn()) {
        write->again = true;
        if (write->session->iScsiWrite16Then(write->lun, write->buffer, write->lba, write->blocks, &AsyncWriteEnded,
                                             write) == PARTNER_PENDING)
            return;
    }
    const bool written = result == 0 && transferred == write->length;
    write->partner->EndSending(written);
    // The record is the caller's, and may go with done.
    const WriteEnded done = write->done;
    void* const doneContext = write->context;
    done(doneContext, written ? 0 : result != 0 ? result : PELLARIX_ERR_WRITE_ERROR);
}

void CMirrorPartner::EndWrites()
{
    while (m_sending.load() != 0 && AnswerWaitLeft() != 0) Sleep(1);
    if (m_sending.load() != 0) Cut();
}

void CMirrorPartner::Cut()
{
    for (CISCSIInitiator* initiator : m_initiators)
        if (initiator != nullptr) initiator->AbortOutstandingCommands(static_cast<ULONG>(PARTNER_FAILED));
}

bool CMirrorPartner::CutIfSilent()
{
    if (!m_params.m_bISCSI || Answering(kAnswerMs)) return false;
    Cut();
    return true;
}

int CMirrorPartner::CopyRecorded(CDirtyRangeMap& map, CRangeGuard& guard, ISnapshotExImpl* target,
                                 const std::atomic<bool>& stop, ULONGLONG* copied)
{
    if (target == nullptr) return PELLARIX_ERR_UNKNOW;
    std::vector<unsigned char> buffer(CDirtyRangeMap::kChunkBytes);
    ULONG lun = 0;
    ULONGLONG offset = 0;
    bool busy = false;
    for (; !stop.load() && map.NextDirty(&lun, &offset); offset += CDirtyRangeMap::kChunkBytes) {
        IDeviceImpl* device = target->GetDeviceImplByLun(lun);
        const ULONGLONG size = device != nullptr ? static_cast<ULONGLONG>(device->GetCapacity()) : 0;
        CRangeGuard::Range alone(guard, offset, CDirtyRangeMap::kChunkBytes, true);
        if (!map.Claim(lun, offset)) {
            busy = true;
            continue;
        }
        // A chunk past the device's end (a LUN that went) has nothing to copy.
        if (offset >= size) {
            map.Release(lun, offset, true);
            continue;
        }
        const ULONG length = static_cast<ULONG>(size - offset < CDirtyRangeMap::kChunkBytes
                                                    ? size - offset
                                                    : CDirtyRangeMap::kChunkBytes);
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        int rc = target->VirtualRead(lun, at, length, buffer.data(), 0) != 0 ? PELLARIX_ERR_READ_ERROR : 0;
        if (rc == 0) rc = WriteOnce(lun, offset, length, buffer.data());
        map.Release(lun, offset, rc == 0);
        if (rc != 0) return rc;
        if (copied != nullptr) *copied += length;
    }
    return busy ? kCopyBusy : 0;
}

int CMirrorPartner::Write(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer)
{
    const WriteStart start = StartWrite(offset, length, buffer);
    if (start.done) return start.result;
    ULONG written = 0;
    Sending sending(*this);
    const int rc = start.initiator->iscsi_scsi_write16(lun, buffer, offset / start.block, length / start.block,
                                                       &written);
    if (rc != 0) return rc;
    if (written != length) return PELLARIX_ERR_WRITE_ERROR;
    sending.Answered();
    return 0;
}

// A group written side by side: one count of its writes still out, and one
// wake for the waiting caller when the last of them ends.
struct CMirrorPartner::SideBySide {
    struct Slot {
        AsyncWrite write;
        SideBySide* group;
        int result;
    };
    std::vector<Slot> slots;
    std::atomic<size_t> out{0};
    std::mutex lock;                 // guards over; nothing is taken under it
    std::condition_variable ended;   // over was set
    bool over = false;

    static void SlotEnded(void* context, int result)
    {
        auto* slot = static_cast<Slot*>(context);
        slot->result = result;
        slot->group->Release();
    }
    void Release()
    {
        if (out.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // The caller may free the group as soon as it sees over: nothing of
        // it is touched once the lock is let go.
        std::lock_guard<std::mutex> guard(lock);
        over = true;
        ended.notify_one();
    }
    // Waits for every write sent; true when all ended within ms.
    bool Wait(DWORD ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return ended.wait_for(guard, std::chrono::milliseconds(ms), [&] { return over; });
    }
    void Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        ended.wait(guard, [&] { return over; });
    }
};

int CMirrorPartner::WriteSideBySide(const Piece* pieces, size_t count)
{
    const ULONG block = m_params.m_bISCSI ? BlockSize() : 0;
    if (count == 0) return 0;
    if (block == 0) {
        for (size_t i = 0; i < count; ++i)
            if (int rc = Write(pieces[i].lun, pieces[i].offset, pieces[i].length, pieces[i].data); rc != 0) return rc;
        return 0;
    }
    SideBySide group;
    group.slots.resize(count);
    // One session takes the group: the partner reads it in one go and
    // writes it on one thread, in order, without the pieces contending.
    CISCSIInitiator* session = NextSession();
    // Held at one until every write is out, so that no early answer ends
    // the group before the last write leaves.
    group.out.store(1, std::memory_order_relaxed);
    {
        // The group's commands leave in one send.
        CISCSIInitiator::SendBatch together(session);
        for (size_t i = 0; i < count; ++i) {
            const Piece& piece = pieces[i];
            SideBySide::Slot& slot = group.slots[i];
            slot.group = &group;
            slot.result = PARTNER_FAILED;
            // A range that is not whole partner blocks is refused below, as Write does.
            if (session == nullptr || piece.length == 0 || piece.offset % block != 0 || piece.length % block != 0)
                continue;
            slot.write = AsyncWrite{this, session, piece.lun, piece.offset / block, piece.length / block,
                                    piece.length, piece.data, &SideBySide::SlotEnded, &slot, false};
            group.out.fetch_add(1, std::memory_order_relaxed);
            BeginSending();
            const int rc = session->iScsiWrite16Then(piece.lun, piece.data, slot.write.lba, slot.write.blocks,
                                                     &AsyncWriteEnded, &slot.write);
            if (rc == PARTNER_PENDING) continue;
            EndSending(false);
            group.out.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    group.Release();
    // A partner that does not answer within a command's time has its
    // session cut: that ends every write still out, so the buffers are free
    // once the group is over.
    if (!group.Wait(PARTNER_COMMAND_TIMEOUT_MS)) {
        session->AbortOutstandingCommands(static_cast<ULONG>(PARTNER_FAILED));
        group.Wait();
    }
    int result = 0;
    for (size_t i = 0; i < count && result == 0; ++i)
        if (group.slots[i].result != 0)
            result = Write(pieces[i].lun, pieces[i].offset, pieces[i].length, pieces[i].data);
    return result;
}
