// The commands a partner initiator sends: the general command routine with
// its time-out, the block and capacity commands, the vendor commands of
// partner servers (snapshots, reservation state, device parameters) and
// the retrying forms the replication code uses.
#include "partner/partner_initiator.h"

#include "eventlog/eventlog.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/initiator.h"
#include "iscsi/initiator_internal.h"
#include "iscsi/pdu.h"
#include "iscsi/transport.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "platform/wstring16.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Also spelled out as "3" in the log texts of the two PR key forms, so a change here has to be
// carried into those texts.
constexpr int kRetries = 3;
constexpr int kSnapshotChecks = 10;
constexpr ULONG kSnapshotCheckPauseMs = 500;
constexpr ULONG kDigestBytes = 20;
constexpr ULONG kStateBytes = 4;
constexpr ULONG kWriteBackTextBytes = 256;
constexpr ULONG kSnapshotNameOffset = 0;
// Byte offsets into the snapshot payload. A name of 127 units takes 254 bytes and so ends before
// 512; a description of 1023 units ends at 512 + 2046 = 2558. putWide checks no bounds, so
// PARTNER_SNAPSHOT_PAYLOAD must be at least that large, and these four limits have to change
// together.
constexpr ULONG kSnapshotDescriptionOffset = 512;
constexpr size_t kSnapshotNameChars = 127;
constexpr size_t kSnapshotDescriptionChars = 1023;

void putBe32(UCHAR* p, ULONG v) { pdu_set_be32(p, v); }
void putBe64(UCHAR* p, ULONGLONG v) {
    putBe32(p, static_cast<ULONG>(v >> 32));
    putBe32(p + 4, static_cast<ULONG>(v));
}
// Low byte first, for the values of the vendor commands: 0x01020304 is stored as 04 03 02 01. LBAs
// and block counts use the big-endian helpers above instead.
void putLe32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void putLe64(UCHAR* p, ULONGLONG v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// The 16-bit code units of a narrow text, cut at max characters.
void putWide(UCHAR* at, const char* text, size_t max) {
    // The field is left as it was, which is all zeros in the payload CreateSnapshot passes.
    if (text == nullptr) return;
    std::vector<WCHAR> units(max);
    const size_t n = Utf8ToUtf16(text, max, units.data(), max);
    // Each unit goes out low byte first whatever the host's byte order. No terminator is written:
    // the end of the text is marked only by the zeros already in the caller's buffer.
    for (size_t i = 0; i < n; ++i) {
        at[2 * i] = static_cast<UCHAR>(units[i] & 0xFF);
        at[2 * i + 1] = static_cast<UCHAR>(units[i] >> 8);
    }
}

// A CDB with the opcode and the LUN in bits 5-7 of byte 1.
struct Cdb {
    UCHAR b[16] = {};
    Cdb(UCHAR opcode, ULONG lun) {
        b[0] = opcode;
        // Only three bits of the LUN fit: LUN 3 gives 0x60, and LUN 8 would wrap to 0.
        // SendCommandLocked reads the LUN back from these bits to address the PDU, so a command
        // that puts anything else into byte 1 also changes its destination.
        b[1] = static_cast<UCHAR>((lun & 7) << 5);
    }
    // Fills the layout of the 16-byte read and write CDBs: the LBA in bytes 2-9 and the block
    // count in bytes 10-13, both big-endian.
    Cdb& rw16(ULONGLONG lba, ULONG blocks) {
        putBe64(b + 2, lba);
        putBe32(b + 10, blocks);
        return *this;
    }
};

// The partner answered the command with CHECK CONDITION or RESERVATION
// CONFLICT: it refused it (a transport failure is negative).
bool PartnerRefused(int rc) { return rc == 0x02 || rc == 0x18; }

// Widened before multiplying, so that callers can compare the true size with the 32-bit limit
// instead of seeing a product that has already wrapped.
uint64_t blockBytes(ULONG blocks) { return static_cast<uint64_t>(blocks) * ISCSI_INITIATOR_BLOCK_SIZE; }

// Codes that leave open whether the partner carried the command out, as opposed to a SCSI status,
// which is an answer from it.
bool isAmbiguous(int rc) { return rc == PARTNER_FAILED || rc == PARTNER_NOT_READY; }

}  // namespace

// Builds and queues a command and its unsolicited data under the lock, so
// the PDUs of two commands never interleave, and lists it; the caller sends
// them with FlushSends once the lock is released.
int CISCSIInitiator::SendCommandLocked(DATA_PACKET* packet, const UCHAR* cdb) {
    const uint8_t bits = static_cast<uint8_t>(packet->bits);
    // StartCommand has rejected commands with data in both directions, so at most one length is
    // nonzero and the larger one is the transfer length.
    const uint32_t expected = std::max(packet->dataInLength, packet->dataOutLength);
    void* data = packet->dataInLength != 0 ? packet->dataIn : const_cast<void*>(packet->dataOut);
    // Bits 5-7 of CDB byte 1 address the LUN, except in the snapshot vendor
    // commands, whose bytes 1-8 carry a snapshot handle: those go to LUN 0.
    const bool snapshotCommand = cdb[0] >= 0xE0 && cdb[0] <= 0xEF;
    const uint32_t lun = snapshotCommand ? 0 : static_cast<uint32_t>(cdb[1] >> 5);
    iscsi_pdu_incore* pdu = iscsi_create_scsi_command_pdu(&m_session, lun, cdb, data, expected, bits);
    if (pdu == nullptr) return PARTNER_FAILED;
    // A command that cannot be queued whole leaves nothing of it behind.
    const size_t queuedBefore = m_outbox.size();
    int rc = QueuePduLocked(pdu);
    // The command PDU may already carry the start of the data. The loop below continues behind it,
    // because the unsolicited length counts from byte 0 of the buffer, immediate part included.
    const uint32_t immediate = (bits & ISCSI_CMD_WRITE) ? pdu_data_length(pdu) : 0;
    const uint32_t unsolicited =
        (bits & ISCSI_CMD_WRITE) ? initiator_detail::UnsolicitedLength(&m_session, packet->dataOutLength) : 0;
    const uint32_t limit = initiator_detail::SendSegmentLimit(&m_session);
    uint32_t dataSn = 0;
    // Cuts the rest of the unsolicited data into Data-Out PDUs. With 8192 bytes immediate, 65536
    // unsolicited and a limit of 8192, seven PDUs follow with DataSN 0 to 6 and offsets 8192 to
    // 57344; only the last has sent + size == unsolicited and is marked final. Data beyond the
    // unsolicited length is not queued here.
    for (uint32_t sent = immediate; rc == 0 && sent < unsolicited; ++dataSn) {
        const uint32_t size = std::min(unsolicited - sent, limit);
        initiator_detail::PduPtr out(alloc_pdu(0, 0, 0));
        if (out == nullptr) {
            rc = PARTNER_FAILED;
            break;
        }
        // The LUN and task tag are copied from the command PDU so that the partner can match the
        // data to it; the reserved transfer tag marks data that no R2T asked for.
        initiator_detail::FillDataOut(out->bhs, sent + size == unsolicited, bhs::lun_bytes(pdu->bhs), bhs::itt(pdu->bhs),
                                      initiator_detail::kReservedTag, m_session.conn->exp_stat_sn, dataSn, sent);
        pdu_set_data_length(out.get(), size);
        out->data = static_cast<uint8_t*>(const_cast<void*>(packet->dataOut)) + sent;
        out->data_capacity = size;
        rc = QueuePduLocked(out.get());
        // The PDU only borrowed the caller's buffer. It is detached before PduPtr destroys the PDU
        // at the end of this round.
        out->data = nullptr;
        sent += size;
    }
    if (rc != 0) {
        // The lock has been held since queuedBefore was read, so no sender can have swapped the
        // outbox and everything past that size belongs to this command.
        m_outbox.resize(queuedBefore);
        iscsi_transport_clear_command_desc(m_session.conn);
        pdu->data = nullptr;
        free_pdu(pdu);
        return rc;
    }
    // From here the packet holds the command PDU, and whoever finishes the packet has to release
    // it; iScsiCommand does so for synchronous commands.
    packet->command = pdu;
    packet->next = nullptr;
    *m_outstandingEnd = packet;
    // m_outstandingEnd points at the link the next packet goes into, so appending needs no walk
    // through the list. Code that removes the last packet must move it back.
    m_outstandingEnd = &packet->next;
    return 0;
}

namespace {
// The innermost send batch of this thread.
thread_local const CISCSIInitiator::SendBatch* t_sendBatch = nullptr;
}  // namespace

// Walks this thread's nested batches from the innermost outwards, since batches of different
// initiators may be open at once. A batch opened on another thread is not seen.
bool CISCSIInitiator::SendBatch::Holds(const CISCSIInitiator* initiator)
{
    for (const SendBatch* batch = t_sendBatch; batch != nullptr; batch = batch->m_outer)
        if (batch->m_initiator == initiator) return true;
    return false;
}

// Pushes itself on the thread's stack of batches. It must therefore be destroyed on the same
// thread and in reverse order of construction, as a local variable is.
CISCSIInitiator::SendBatch::SendBatch(CISCSIInitiator* initiator) : m_initiator(initiator), m_outer(t_sendBatch)
{
    t_sendBatch = this;
}

CISCSIInitiator::SendBatch::~SendBatch()
{
    // Taken off the stack before the flush. A nested batch flushes at its own end, even when an
    // outer batch for the same initiator is still open.
    t_sendBatch = m_outer;
    if (m_initiator != nullptr) m_initiator->FlushSends();
}

// Call with m_lock held. The PDU is appended to m_outbox as bytes, so the caller may free it
// afterwards; nothing reaches the network before FlushSends.
int CISCSIInitiator::QueuePduLocked(const iscsi_pdu_incore* chain) {
    if (m_session.conn == nullptr) return PARTNER_FAILED;
    return append_pdu_bytes(chain, &m_outbox) == 0 ? 0 : PARTNER_FAILED;
}

// Sends the outbox with one thread at work at a time, which keeps the byte stream in queue order
// without holding m_lock during network calls. Call it without the lock. A result of 0 can also
// mean that another thread has taken over the sending, so it does not prove that the bytes are
// out.
int CISCSIInitiator::FlushSends() {
    // Held by hand: the lock is let go around each send and taken back.
    EnterCriticalSection(&m_lock);
    if (m_sending) {
        // The sender at work takes these bytes with its next round.
        LeaveCriticalSection(&m_lock);
        return 0;
    }
    m_sending = true;
    int rc = 0;
    while (rc == 0 && !m_outbox.empty()) {
        // m_sendBuffer is empty at this point, as each round clears it, so the swap leaves an
        // empty outbox that other threads can fill during the send. The loop looks at the outbox
        // again afterwards, because those threads return from FlushSends at once and rely on this
        // one.
        m_sendBuffer.swap(m_outbox);
        iscsi_conn* conn = m_session.conn;
        LeaveCriticalSection(&m_lock);
        // The connection record stays while m_sending is set (WaitForSenderLocked).
        rc = conn != nullptr ? send_bytes(conn, m_sendBuffer.data(), m_sendBuffer.size()) : PARTNER_FAILED;
        // Done without the lock: only the thread that set m_sending uses this buffer.
        m_sendBuffer.clear();
        EnterCriticalSection(&m_lock);
    }
    if (rc != 0) {
        // The stream may have broken off inside a PDU, so nothing queued behind it can follow on
        // this connection. The packets of the dropped bytes stay listed and are failed once the
        // connection is cut.
        m_outbox.clear();
        m_lastError = rc;
        SysLog("", kLogTrace, "SyncInitiator [%s]: send failed, ret=%d; the connection is closed.", m_targetName, rc);
        if (m_session.conn != nullptr) iscsi_transport_interrupt(m_session.conn);
    }
    // Cleared under the lock and after the last use of the connection, because WaitForSenderLocked
    // takes the cleared flag as leave to go on.
    m_sending = false;
    LeaveCriticalSection(&m_lock);
    return rc;
}

// The caller must hold m_lock exactly once: a second hold would keep the lock closed to the sender
// and the wait would not end. Since the lock is released in between, anything the caller read
// under it before must be read again.
void CISCSIInitiator::WaitForSenderLocked() {
    // The caller's hold of the lock is let go while the sender finishes.
    while (m_sending) {
        LeaveCriticalSection(&m_lock);
        Sleep(1);
        EnterCriticalSection(&m_lock);
    }
    // Bytes still queued were numbered and built for the present connection and must not go out on
    // a later one.
    m_outbox.clear();
}

// Checks, registers, queues and normally sends one command. A returned packet is on the
// outstanding list; null means that nothing was queued and *result holds the reason. With neither
// event nor done the command is synchronous, and the caller waits on the packet's own event and
// frees the packet. Otherwise the receive side finishes it, and the caller may only test the
// returned pointer against null.
DATA_PACKET* CISCSIInitiator::StartCommand(const UCHAR* cdb, const void* dataOut, ULONG dataOutLength, void* dataIn,
                                           ULONG dataInLength, ULONG* transferred, HANDLE event, ULONG* status,
                                           PARTNER_COMMAND_DONE done, void* doneContext, bool hold,
                                           int* result) {
    if (transferred != nullptr) *transferred = 0;
    // One direction a command: bidirectional transfers need a header this
    // initiator does not build; missing buffers would be written through.
    if (cdb == nullptr || (dataInLength != 0 && dataOutLength != 0) || (dataInLength != 0 && dataIn == nullptr) ||
        (dataOutLength != 0 && dataOut == nullptr)) {
        if (status != nullptr) *status = static_cast<ULONG>(PARTNER_FAILED);
        *result = PARTNER_FAILED;
        return nullptr;
    }
    // Held by hand: every way out lets go first, then frees the packet or
    // flushes the sends outside the lock.
    EnterCriticalSection(&m_lock);
    // While not logged on the logon attempt owns the session: the flag is
    // looked at before the session is.
    const bool ready = m_loggedOn.load() != 0;
    if (!ready || m_session.conn == nullptr) {
        m_lastError = PARTNER_NOT_READY;
        if (status != nullptr) *status = static_cast<ULONG>(PARTNER_NOT_READY);
        m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: iScsiCommand rejected, not ready (active_conn=%s, bReady=%d).",
               m_targetName, ready ? "no" : "unknown", static_cast<int>(ready));
        LeaveCriticalSection(&m_lock);
        *result = PARTNER_NOT_READY;
        return nullptr;
    }
    // Starts from zero so that iScsiCommand, on losing its answer, can tell a specific error
    // recorded meanwhile from no error at all.
    m_lastError = 0;
    auto* packet = new DATA_PACKET{};
    iscsi_transport_init_command_mr(&packet->registration);
    packet->dataIn = dataIn;
    packet->dataInLength = dataInLength;
    packet->dataOut = dataOut;
    packet->dataOutLength = dataOutLength;
    packet->bits = dataInLength != 0 ? ISCSI_CMD_READ : dataOutLength != 0 ? ISCSI_CMD_WRITE : 0;
    packet->async = event != nullptr || done != nullptr ? 1 : 0;
    // A synchronous command gets a manual-reset event of its own, which iScsiCommand closes. A
    // command with only a callback has no event, so null is a valid value here in that case.
    packet->event = event != nullptr || done != nullptr ? event : CreateEvent(nullptr, TRUE, FALSE, nullptr);
    packet->done = done;
    packet->doneContext = doneContext;
    packet->transferred = transferred;
    packet->callerStatus = status;
    if (status != nullptr) *status = 0;
    int rc = iscsi_transport_prepare_command_mr(m_session.conn, dataOut, dataOutLength, dataIn, dataInLength,
                                                packet->bits, &packet->registration);
    // A synchronous command whose event could not be created would have nothing to wait on, so it
    // fails before anything is queued.
    if (rc == 0 && packet->event == nullptr && done == nullptr) rc = PARTNER_FAILED;
    if (rc == 0) rc = SendCommandLocked(packet, cdb);
    // The packet never reached the outstanding list, so this thread still owns it and undoes the
    // steps above. Only an event created here is closed; the caller's event stays open.
    if (rc != 0) {
        m_lastError = rc;
        LeaveCriticalSection(&m_lock);
        if (status != nullptr) *status = static_cast<ULONG>(rc);
        iscsi_transport_release_command_mr(&packet->registration);
        if (!packet->async && packet->event != nullptr) CloseHandle(packet->event);
        delete packet;
        *result = rc;
        return nullptr;
    }
    // Read before the lock goes: another thread's send may carry the
    // command, and its answer free an asynchronous packet, from then on.
    const bool async = packet->async != 0;
    // Only asynchronous commands may stay in the outbox, since a synchronous caller would wait for
    // an answer to bytes not yet sent. Inside a batch the batch's destructor sends them. With hold
    // alone they wait until a later FlushSends, or until the outbox has reached kHeldSendBytes. A
    // synchronous command sent meanwhile flushes the held ones with it.
    const bool held = async && (SendBatch::Holds(this) || (hold && m_outbox.size() < kHeldSendBytes));
    LeaveCriticalSection(&m_lock);
    // A failed send cuts the connection: its reader then fails the packet.
    if (!held) FlushSends();
    *result = 0;
    return packet;
}

// Asynchronous form for commands that write or carry no data. The packet keeps only the pointer to
// dataOut, so the buffer must stay valid until done is called. On any return other than
// PARTNER_PENDING the command was not queued and done is not called for it.
int CISCSIInitiator::iScsiCommandThen(const UCHAR* cdb, const void* dataOut, ULONG dataOutLength,
                                      PARTNER_COMMAND_DONE done, void* context, bool hold) {
    // Without a callback StartCommand would treat the command as synchronous and hand back a
    // packet with an event that nobody here waits on or frees.
    if (done == nullptr) return PARTNER_FAILED;
    int rc = 0;
    // Once sent, the packet belongs to the receive thread, which may already
    // have finished it and called done.
    return StartCommand(cdb, dataOut, dataOutLength, nullptr, 0, nullptr, nullptr, nullptr, done, context, hold,
                        &rc) != nullptr
               ? PARTNER_PENDING
               : rc;
}

// With an event the call returns PARTNER_PENDING at once, and the buffers, transferred and status
// must outlive the command. Without one it waits for the answer and returns 0, the SCSI status or
// a negative error. If the answer does not come, it closes the whole connection, so other commands
// under way fail too.
int CISCSIInitiator::iScsiCommand(const UCHAR* cdb, const void* dataOut, ULONG dataOutLength, void* dataIn,
                                  ULONG dataInLength, ULONG* transferred, HANDLE event, ULONG* status,
                                  ULONG timeoutMs, UCHAR* sense) {
    int rc = 0;
    // Once sent, an asynchronous packet belongs to the receive thread, which
    // may already have finished and freed it.
    DATA_PACKET* packet = StartCommand(cdb, dataOut, dataOutLength, dataIn, dataInLength, transferred, event, status,
                                       nullptr, nullptr, false, &rc);
    if (packet == nullptr) return rc;
    if (event != nullptr) return PARTNER_PENDING;

    // The packet's event comes first because the wait reports the lowest signalled index: a
    // command that finished just as the connection dropped still counts as answered.
    const HANDLE waits[2] = {packet->event, m_disconnectedEvent};
    const DWORD sent = GetTickCount();
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, static_cast<LONG>(timeoutMs));
    // A failover partner that still brings bytes is slow, not gone: the
    // command waits on until the partner is silent (or out very long), as
    // cutting the session would fail the host writes it carries too.
    const ULONG longest = std::max<ULONG>(timeoutMs, PARTNER_COMMAND_TIMEOUT_MS);
    // Without m_heardClock the first time-out is final. With it, a call that passed a short
    // timeoutMs may last up to PARTNER_COMMAND_TIMEOUT_MS while bytes keep arriving.
    while (woke == WAIT_TIMEOUT && m_heardClock != nullptr) {
        const DWORD now = GetTickCount();
        const ULONG waited = TickElapsed(now, sent);
        if (m_heardClock->Silent(now, sent) || waited >= longest) break;
        // Sleeps until the earlier of the two limits could be reached. If 5000 ms of silence were
        // the limit, 2000 ms had passed silent and 9000 ms of the longest wait were left, the next
        // wait would be 3000 ms. The unsigned subtractions rely on the check above having excluded
        // limits already reached.
        const ULONG silent = m_heardClock->SilentFor(now, sent);
        woke = WaitForMultipleObjects(2, waits, FALSE,
                                      static_cast<LONG>(std::min(PARTNER_SILENT_MS - silent, longest - waited)));
    }
    bool lost = false;
    int lostError = 0;
    if (woke != WAIT_OBJECT_0) {
        bool mine = false;
        {
            CriticalSectionGuard hold(&m_lock);
            // Unlinking under the lock decides who finishes the packet. If it was still listed, it
            // is now this thread's alone; if not, the receive thread has taken it, and freeing it
            // before its event is set would pull it from under that thread.
            mine = Unlink(packet);
        }
        if (mine) {
            lost = true;
            packet->response = nullptr;
            packet->status = PARTNER_FAILED;
            if (woke == WAIT_TIMEOUT) {
                m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: iScsiCommand timed out after %u ms (cdb[0]=%02x).", m_targetName,
                       static_cast<unsigned>(TickElapsed(GetTickCount(), sent)), cdb[0]);
            } else {
                m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: iScsiCommand aborted, connection lost event fired (cdb[0]=%02x).",
                       m_targetName, cdb[0]);
            }
            // Turns 0 or the general PARTNER_FAILED into PARTNER_NOT_READY but keeps a more
            // specific error, such as the one FlushSends records. The exchanges are atomic because
            // other threads may store an error at the same moment.
            int expected = 0;
            if (!m_lastError.compare_exchange_strong(expected, PARTNER_NOT_READY)) {
                expected = PARTNER_FAILED;
                m_lastError.compare_exchange_strong(expected, PARTNER_NOT_READY);
            }
            lostError = m_lastError.load();
            // Whoever else waits on this connection fails with us.
            DrainOutstanding(PARTNER_FAILED);
        } else {
            // Its completion is under way on the receive thread.
            WaitForSingleObject(packet->event, static_cast<LONG>(INFINITE));
        }
    }
    // On both paths the packet now belongs to this thread: it was either unlinked above or its
    // event has been signalled.
    CloseHandle(packet->event);
    // The PDU's data pointer is the caller's buffer, so it is detached before the PDU is freed.
    packet->command->data = nullptr;
    free_pdu(packet->command);
    int result = packet->status;
    if (lost) {
        SysLog("", kLogTrace,
               "SyncInitiator [%s]: iScsiCommand failed with no response pdu (cdb[0]=%02x, packetStatus=%u, "
               "lastError=%u, transport=%d, rdmaEnabled=%d).",
               m_targetName, cdb[0], static_cast<unsigned>(packet->status), static_cast<unsigned>(m_lastError.load()),
               ISCSI_TRANSPORT_TCP, static_cast<int>(m_rdmaEnabled));
        SysLog("", kLogError, "SyncInitiator [%s]: no-response detected; closing this connection to discard late responses "
               "before retry.", m_targetName);
        // As it stood at the loss: the receive thread records its own error
        // once the connection is cut.
        result = lostError;
        // The connection is given up even after a mere time-out: a late answer would refer to a
        // packet deleted below and to a buffer the caller may already be using again. The wake
        // event is set last, after the connection has been closed.
        SetStatus(0);
        CloseConnection();
        SetEvent(m_wakeEvent);
    }
    free_pdu(packet->response);
    iscsi_transport_release_command_mr(&packet->registration);
    // The caller's buffer must have room for all of packet->sense. It is filled on success and
    // failure alike, but not when StartCommand failed and the call returned early.
    if (sense != nullptr) memcpy(sense, packet->sense, sizeof packet->sense);
    delete packet;
    if (status != nullptr) *status = static_cast<ULONG>(result);
    // A partial count is not reported together with an error.
    if (result != 0 && transferred != nullptr) *transferred = 0;
    return result;
}

// ---- single-try commands ----

int CISCSIInitiator::iScsiRead16(ULONG lun, void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred,
                                 HANDLE event, ULONG* status, ULONG timeoutMs) {
    const uint64_t bytes = blockBytes(blocks);
    // Refused rather than cut to 32 bits: a size of exactly 0x100000000 would become 0 and go out
    // as a command without data.
    if (bytes > 0xFFFFFFFFull) return PARTNER_FAILED;
    Cdb cdb(0x88, lun);
    cdb.rw16(lba, blocks);
    return iScsiCommand(cdb.b, nullptr, 0, buffer, static_cast<ULONG>(bytes), transferred, event, status, timeoutMs);
}

int CISCSIInitiator::iScsiWrite16(ULONG lun, const void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred,
                                  HANDLE event, ULONG* status, ULONG timeoutMs) {
    const uint64_t bytes = blockBytes(blocks);
    if (bytes > 0xFFFFFFFFull) return PARTNER_FAILED;
    Cdb cdb(0x8A, lun);
    cdb.rw16(lba, blocks);
    return iScsiCommand(cdb.b, buffer, static_cast<ULONG>(bytes), nullptr, 0, transferred, event, status, timeoutMs);
}

// Queues the write and returns; the buffer has to stay unchanged until done is called. hold lets
// several small writes share one send, see StartCommand.
int CISCSIInitiator::iScsiWrite16Then(ULONG lun, const void* buffer, ULONGLONG lba, ULONG blocks,
                                      PARTNER_COMMAND_DONE done, void* context, bool hold) {
    const uint64_t bytes = blockBytes(blocks);
    if (bytes > 0xFFFFFFFFull) return PARTNER_FAILED;
    Cdb cdb(0x8A, lun);
    cdb.rw16(lba, blocks);
    return iScsiCommandThen(cdb.b, buffer, static_cast<ULONG>(bytes), done, context, hold);
}

int CISCSIInitiator::iSCSIInquiry(ULONG lun, _INQUIRYDATA* out, ULONG timeoutMs) {
    if (out == nullptr) return PARTNER_FAILED;
    Cdb cdb(0x12, lun);
    // The allocation length is a single byte here, so the structure must not grow beyond 255
    // bytes.
    cdb.b[4] = sizeof(_INQUIRYDATA);
    // Read into a zeroed local copy: *out stays untouched on failure, and fields missing from a
    // short answer read as zero.
    _INQUIRYDATA data{};
    ULONG done = 0;
    int rc = iScsiCommand(cdb.b, nullptr, 0, &data, sizeof data, &done, nullptr, nullptr, timeoutMs);
    if (rc == 0) memcpy(out, &data, sizeof data);
    return rc;
}

int CISCSIInitiator::iScsiReadCaps(ULONG lun, ULONG* lastLba, ULONG* blockLength) {
    Cdb cdb(0x25, lun);
    UCHAR data[8] = {};
    ULONG done = 0;
    int rc = iScsiCommand(cdb.b, nullptr, 0, data, sizeof data, &done, nullptr, nullptr, PARTNER_COMMAND_TIMEOUT_MS);
    // Both fields are needed, so an answer shorter than eight bytes counts as a failure and the
    // outputs are left alone.
    if (rc == 0 && done < sizeof data) rc = PARTNER_FAILED;
    if (rc == 0) {
        // This is the address of the last block, not the number of blocks: 0xFFFF means 65536
        // blocks. A device too large for 32 bits reports 0xFFFFFFFF, and iScsiReadCaps16 has to be
        // used for it.
        if (lastLba != nullptr) *lastLba = pdu_get_be32(data);
        if (blockLength != nullptr) *blockLength = pdu_get_be32(data + 4);
    }
    return rc;
}

int CISCSIInitiator::iScsiReadCaps16(ULONG lun, ULONGLONG* lastLba, ULONG* blockLength) {
    (void)lun;  // a service action: byte 1 holds it, so the LUN is 0
    Cdb cdb(0x9E, 0);
    cdb.b[1] = 0x10;
    // The low byte of the big-endian allocation length in bytes 10-13. Twelve bytes cover the
    // 8-byte last LBA and the 4-byte block length and must match the size of data below.
    cdb.b[13] = 12;
    UCHAR data[12] = {};
    ULONG done = 0;
    int rc = iScsiCommand(cdb.b, nullptr, 0, data, sizeof data, &done, nullptr, nullptr, PARTNER_COMMAND_TIMEOUT_MS);
    if (rc == 0 && done < sizeof data) rc = PARTNER_FAILED;
    if (rc == 0) {
        if (lastLba != nullptr)
            *lastLba = (static_cast<ULONGLONG>(pdu_get_be32(data)) << 32) | pdu_get_be32(data + 4);
        if (blockLength != nullptr) *blockLength = pdu_get_be32(data + 8);
    }
    return rc;
}

// Only a digest of 20 bytes comes back, however many blocks are named, so blocks needs no size
// limit here. A short answer is not turned into an error; the count is in *transferred.
int CISCSIInitiator::iScsiVerify16(ULONG lun, void* digest20, ULONGLONG lba, ULONG blocks, ULONG* transferred) {
    if (digest20 == nullptr) return PARTNER_FAILED;
    Cdb cdb(0xF5, lun);
    cdb.rw16(lba, blocks);
    return iScsiCommand(cdb.b, nullptr, 0, digest20, kDigestBytes, transferred, nullptr, nullptr,
                        PARTNER_COMMAND_TIMEOUT_MS);
}

// Synchronous vendor command with nothing but the opcode and LUN in its CDB. Either out or in may
// carry data, not both, as StartCommand rejects that.
int CISCSIInitiator::SyncSimple(UCHAR opcode, ULONG lun, const void* out, ULONG outLength, void* in, ULONG inLength,
                                ULONG* transferred) {
    Cdb cdb(opcode, lun);
    ULONG done = 0;
    return iScsiCommand(cdb.b, out, outLength, in, inLength, transferred != nullptr ? transferred : &done, nullptr,
                        nullptr, PARTNER_COMMAND_TIMEOUT_MS);
}

int CISCSIInitiator::iScsiSyncCheckState(ULONG lun, int* state) {
    if (state == nullptr) return PARTNER_FAILED;
    UCHAR data[kStateBytes] = {};
    int rc = SyncSimple(0xF0, lun, nullptr, 0, data, sizeof data, nullptr);
    // The four bytes are copied as they arrive, without conversion, so both ends must use the same
    // byte order.
    if (rc == 0) memcpy(state, data, sizeof data);
    return rc;
}

int CISCSIInitiator::iScsiSyncDeviceParam(ULONG lun, const _SCSI_CDB_SYNC_DEVICE_PARAM* block) {
    if (block == nullptr) return PARTNER_FAILED;
    return SyncSimple(0xF2, lun, block, sizeof *block, nullptr, 0, nullptr);
}

int CISCSIInitiator::iScsiSyncPRKey(ULONG lun, const _SCSI_SYNC_PR_KEY* block, ULONG given) {
    if (block == nullptr) return PARTNER_FAILED;
    // The length follows from the counts in the block: two registrations and one reservation add 2
    // x PARTNER_PR_REGISTRATION_BYTES + PARTNER_PR_RESERVATION_BYTES to the header and closing
    // bytes. given can only raise it. The memory behind block must therefore hold the computed
    // length, not just given. The sum is 64 bits wide so that large counts cannot wrap before the
    // check.
    const uint64_t length = std::max<uint64_t>(given, sizeof(_SCSI_SYNC_PR_KEY) + PARTNER_PR_CLOSING_BYTES +
                            uint64_t{PARTNER_PR_REGISTRATION_BYTES} * block->RegistrationCount +
                            uint64_t{PARTNER_PR_RESERVATION_BYTES} * block->ReservationCount);
    int rc = length > 0xFFFFFFFFull
                 ? PARTNER_FAILED
                 : SyncSimple(0xF3, lun, block, static_cast<ULONG>(length), nullptr, 0, nullptr);
    if (rc != 0)
        m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: iScsiSyncPRKey failed ret=%x (lun=%u,inlen=%u,p_key_len=%u,r_key_len=%u).",
               m_targetName, static_cast<unsigned>(rc), lun, static_cast<unsigned>(length), block->RegistrationCount,
               block->ReservationCount);
    return rc;
}

// *length is the buffer size on entry and the number of bytes received on return. It becomes 0 on
// every failure, so a caller that tries again must set it anew.
int CISCSIInitiator::iScsiSyncPRKeyRequest(ULONG lun, void* buffer, ULONG* length, ULONG timeoutMs) {
    if (buffer == nullptr || length == nullptr || *length == 0) {
        SysLog("", kLogTrace, "SyncInitiator [%s]: iScsiSyncPRKeyRequest skipped, invalid response buffer prdata=%p len=%u.",
               m_targetName, buffer, length != nullptr ? *length : 0u);
        if (length != nullptr) *length = 0;
        return PARTNER_FAILED;
    }
    Cdb cdb(0xF4, lun);
    ULONG done = 0;
    int rc = iScsiCommand(cdb.b, nullptr, 0, buffer, *length, &done, nullptr, nullptr, timeoutMs);
    *length = rc == 0 ? done : 0;
    return rc;
}

int CISCSIInitiator::iScsiPrChange(ULONG lun, const _SCSI_PR_CHANGE* change, UCHAR sense[3]) {
    // A null change is reported as PARTNER_NOT_READY too, so that code does not always mean that
    // the partner is away.
    if (change == nullptr || !m_loggedOn.load()) return PARTNER_NOT_READY;
    Cdb cdb(0xF6, lun);
    ULONG done = 0;
    // Like a host write's, the wait ends once the partner is silent
    // (PARTNER_SILENT_MS), and lasts while a slow one still brings bytes.
    return iScsiCommand(cdb.b, change, sizeof *change, nullptr, 0, &done, nullptr, nullptr, PARTNER_SILENT_MS, sense);
}

// The command sends 256 bytes of data however short the text is, zero-filled behind it. A text of
// 256 bytes or more is cut and arrives without a terminator. The value lies low byte first in CDB
// bytes 3-6.
int CISCSIInitiator::iScsiWriteBackCommand(ULONG lun, int code, const char* text, ULONG value) {
    Cdb cdb(0xF8, lun);
    cdb.b[2] = static_cast<UCHAR>(code);
    putLe32(cdb.b + 3, value);
    char data[kWriteBackTextBytes] = {};
    if (text != nullptr) memcpy(data, text, strnlen(text, sizeof data));
    ULONG done = 0;
    return iScsiCommand(cdb.b, data, sizeof data, nullptr, 0, &done, nullptr, nullptr, PARTNER_COMMAND_TIMEOUT_MS);
}

int CISCSIInitiator::iScsiWriteClient16(ULONG lun, ULONG tag, const void* data, ULONGLONG lba, ULONG blocks,
                                        ULONG* transferred) {
    // The payload is the 4-byte tag followed by the blocks, while the CDB counts only the blocks.
    // With blocks == 0 just the tag is sent and data may be null.
    const uint64_t bytes = blockBytes(blocks) + 4;
    if (bytes > 0xFFFFFFFFull || (blocks != 0 && data == nullptr)) return PARTNER_FAILED;
    // Tag and data must lie in one buffer for the transfer. A local one is enough because the
    // command is synchronous and has ended before the vector goes.
    std::vector<UCHAR> payload(bytes);
    putLe32(payload.data(), tag);
    if (blocks != 0) memcpy(payload.data() + 4, data, bytes - 4);
    Cdb cdb(0xF9, lun);
    cdb.rw16(lba, blocks);
    return iScsiCommand(cdb.b, payload.data(), static_cast<ULONG>(bytes), nullptr, 0, transferred, nullptr, nullptr,
                        PARTNER_COMMAND_TIMEOUT_MS);
}

// Common path of the snapshot commands. The handle fills CDB bytes 1-8, low byte first, over the
// bits that otherwise hold the LUN. That works only for opcodes 0xE0-0xEF, which SendCommandLocked
// sends to LUN 0; with another opcode, handle 0x1122 would put 0x22 into byte 1 and address LUN 1.
int CISCSIInitiator::ScsiCmd(UCHAR opcode, ULONGLONG handle, const void* dataOut, ULONG outLength, void* dataIn,
                             ULONG inLength, ULONG* transferred, UCHAR flag) {
    UCHAR cdb[16] = {};
    cdb[0] = opcode;
    if (handle != 0) putLe64(cdb + 1, handle);
    cdb[9] = flag;
    ULONG done = 0;
    return iScsiCommand(cdb, dataOut, outLength, dataIn, inLength, transferred != nullptr ? transferred : &done,
                        nullptr, nullptr, PARTNER_COMMAND_TIMEOUT_MS);
}

// ---- snapshots of the partner ----

int CISCSIInitiator::CreateSnapshot(ULONGLONG parent, const char* name, const char* description, ULONG flag) {
    std::vector<UCHAR> payload(PARTNER_SNAPSHOT_PAYLOAD, 0);
    putWide(payload.data() + kSnapshotNameOffset, name, kSnapshotNameChars);
    putWide(payload.data() + kSnapshotDescriptionOffset, description, kSnapshotDescriptionChars);
    const int first = ScsiCmd(0xE2, parent, payload.data(), PARTNER_SNAPSHOT_PAYLOAD, nullptr, 0, nullptr,
                              static_cast<UCHAR>(flag));
    const bool named = name != nullptr && name[0] != '\0';
    // Success and SCSI refusals are clear answers and are returned as they are. Without a name
    // there is nothing to compare, and with flag 0 no check is made either.
    if (!isAmbiguous(first) || !named || flag == 0) return first;

    // No answer does not mean no snapshot: look at what the partner has now.
    const bool described = description != nullptr && description[0] != '\0';
    int code = PARTNER_FAILED;
    _SNAPSHOT_INFO info{};
    for (int attempt = 1; attempt <= kSnapshotChecks; ++attempt) {
        if (attempt > 1) {
            Sleep(kSnapshotCheckPauseMs);
            if (Stopping()) break;
            // code still holds the result of the previous check. A mismatch has reset it to 0, so
            // a working connection is kept and only asked again; a new logon is made only when the
            // session is gone or the last check got no clear answer. A failed logon uses up one of
            // the ten checks.
            if (!m_loggedOn.load() || isAmbiguous(code)) {
                DropConnection();
                code = iSCSILogon(1);
                if (code != 0) continue;
            }
        }
        ULONGLONG current = 0;
        code = GetCurrentSnapshot(&current);
        if (code == 0) code = GetSnapshot(current, &info);
        if (code != 0) continue;
        // The fields are filled with bytes from the partner, so they are terminated here before
        // strncmp and the log calls read them as strings.
        info.Name[sizeof info.Name - 1] = '\0';
        info.Desp[sizeof info.Desp - 1] = '\0';
        if (strncmp(info.Name, name, sizeof info.Name - 1) == 0 &&
            (!described || strncmp(info.Desp, description, sizeof info.Desp - 1) == 0)) {
            SysLog("", kLogWarning,
                   "SyncInitiator [%s]: CreateSnapshot returned ambiguous error %x, but current snapshot \"%s\" was "
                   "confirmed on partner after %d verification attempts; treating as success.",
                   m_targetName, static_cast<unsigned>(first), info.Name, attempt);
            return 0;
        }
        code = 0;  // a mismatch
    }
    // Tells the two outcomes apart by the last check: a nonzero code means the partner could not
    // be asked, 0 that it answered with a different snapshot.
    if (code != 0) {
        SysLog("", kLogWarning,
               "SyncInitiator [%s]: CreateSnapshot returned ambiguous error %x and partner verification still failed "
               "with %x after %d attempts.",
               m_targetName, static_cast<unsigned>(first), static_cast<unsigned>(code), kSnapshotChecks);
    } else {
        SysLog("", kLogWarning,
               "SyncInitiator [%s]: CreateSnapshot returned ambiguous error %x and partner current snapshot still "
               "mismatched after %d attempts (name=\"%s\", description=\"%s\", requested=\"%s\", "
               "requestedDescription=\"%s\").",
               m_targetName, static_cast<unsigned>(first), kSnapshotChecks, info.Name, info.Desp, name,
               described ? description : "");
    }
    // The error of the create command itself is returned, not that of the checks, which is only
    // logged.
    return first;
}

int CISCSIInitiator::GetSnapshotCount(ULONG* out) {
    UCHAR data[4] = {};
    int rc = ScsiCmd(0xE3, 0, nullptr, 0, data, sizeof data, nullptr, 0);
    if (rc == 0 && out != nullptr) memcpy(out, data, sizeof data);
    return rc;
}

// The answer is received straight into *out, not through a local copy as in GetSnapshotCount, so
// its contents count only when 0 is returned.
int CISCSIInitiator::GetSnapshot(ULONGLONG handle, _SNAPSHOT_INFO* out) {
    if (out == nullptr) return PARTNER_FAILED;
    return ScsiCmd(0xE4, handle, nullptr, 0, out, sizeof *out, nullptr, 0);
}

int CISCSIInitiator::SetSnapshotInfo(ULONGLONG handle, const _SNAPSHOT_INFO* info) {
    if (info == nullptr) return PARTNER_FAILED;
    return ScsiCmd(0xE5, handle, info, sizeof *info, nullptr, 0, nullptr, 0);
}

// *length is in bytes, not in records. On failure it keeps the buffer size, unlike in
// iScsiSyncPRKeyRequest, so it does not show by itself whether anything was received.
int CISCSIInitiator::GetSnapshots(ULONGLONG handle, _SNAPSHOT_INFO* out, ULONG* length) {
    if (out == nullptr || length == nullptr || *length == 0) return PARTNER_FAILED;
    ULONG done = 0;
    int rc = ScsiCmd(0xE6, handle, nullptr, 0, out, *length, &done, 0);
    *length = rc == 0 ? done : *length;
    return rc;
}

int CISCSIInitiator::GetCurrentSnapshot(ULONGLONG* out) {
    UCHAR data[8] = {};
    int rc = ScsiCmd(0xE7, 0, nullptr, 0, data, sizeof data, nullptr, 0);
    // Copied without conversion, whereas ScsiCmd sends handles low byte first; the two agree on a
    // little-endian host.
    if (rc == 0 && out != nullptr) memcpy(out, data, sizeof data);
    return rc;
}

int CISCSIInitiator::SetCurrentSnapshot(ULONGLONG handle) { return ScsiCmd(0xE8, handle, nullptr, 0, nullptr, 0, nullptr, 0); }

int CISCSIInitiator::CommitSnapshot(const char* text) {
    // The text goes out without its terminator and at most 65535 bytes of it. An empty text is
    // sent like a null one, as a command without data.
    const ULONG length = text != nullptr ? static_cast<ULONG>(strnlen(text, 0xFFFF)) : 0;
    return ScsiCmd(0xE9, 0, length != 0 ? text : nullptr, length, nullptr, 0, nullptr, 0);
}

int CISCSIInitiator::RevertToSnapshot() { return ScsiCmd(0xEA, 0, nullptr, 0, nullptr, 0, nullptr, 0); }

int CISCSIInitiator::DeleteSnapshot(ULONGLONG handle) { return ScsiCmd(0xEB, handle, nullptr, 0, nullptr, 0, nullptr, 0); }

// The return code only says whether the question was answered; the partner's answer itself is in
// *out.
int CISCSIInitiator::SnapshotCanBeDeleted(ULONGLONG handle, ULONG* out) {
    UCHAR data[4] = {};
    int rc = ScsiCmd(0xEC, handle, nullptr, 0, data, sizeof data, nullptr, 0);
    if (rc == 0 && out != nullptr) memcpy(out, data, sizeof data);
    return rc;
}

// ---- retrying forms ----

int CISCSIInitiator::iscsi_scsi_read16(ULONG lun, void* buffer, ULONGLONG lba, ULONG blocks, ULONG* transferred) {
    if (!m_loggedOn.load()) return PARTNER_NOT_READY;
    int rc = PARTNER_FAILED;
    // The flag is looked at before each try, so a session lost in one try ends the loop instead of
    // using up the others. Any nonzero result counts as a failure, a SCSI refusal included, and
    // after the last one the connection is dropped.
    for (int i = 0; i < kRetries && m_loggedOn.load(); ++i)
        if ((rc = iScsiRead16(lun, buffer, lba, blocks, transferred)) == 0) return 0;
    DropConnection();
    return rc;
}

// Repeating the write after a lost answer does no harm by itself, as it puts the same data into
// the same blocks. The last two parameters are ignored.
int CISCSIInitiator::iscsi_scsi_write16(ULONG lun, const void* buffer, ULONGLONG lba, ULONG blocks,
                                        ULONG* transferred, void*, void*) {
    if (!m_loggedOn.load()) return PARTNER_NOT_READY;
    int rc = PARTNER_FAILED;
    for (int i = 0; i < kRetries && m_loggedOn.load(); ++i)
        if ((rc = iScsiWrite16(lun, buffer, lba, blocks, transferred)) == 0) return 0;
    SysLog("", kLogTrace,
           "SyncInitiator [%s]: WRITE16 failed after retries (lun=%u, block=%llu, blocks=%u, ret=%d, lastError=%u, "
           "transport=%d, rdmaEnabled=%d, returnLength=%u). Closing connection and scheduling reconnect; this does not "
           "trigger application full sync.",
           m_targetName, lun, static_cast<unsigned long long>(lba), blocks, rc,
           static_cast<unsigned>(m_lastError.load()), ISCSI_TRANSPORT_TCP, static_cast<int>(m_rdmaEnabled),
           transferred != nullptr ? *transferred : 0u);
    DropConnection();
    return rc;
}

namespace {
// Three tries of a command while logged on; the caller decides what
// follows the last failure.
template <class Command>
int threeTries(Command command) {
    // The tries follow each other without a pause and without a look at m_loggedOn; one made while
    // logged off fails in StartCommand with PARTNER_NOT_READY. If all fail, the code of the last
    // try is returned.
    int rc = PARTNER_FAILED;
    for (int i = 0; i < kRetries; ++i)
        if ((rc = command()) == 0) return 0;
    return rc;
}
}  // namespace

int CISCSIInitiator::iscsi_scsi_inquiry(ULONG lun, _INQUIRYDATA* out) {
    if (!m_loggedOn.load()) return PARTNER_NOT_READY;
    int rc = threeTries([&] { return iSCSIInquiry(lun, out); });
    if (rc != 0) DropConnection();
    return rc;
}

int CISCSIInitiator::iscsi_scsi_read_caps(ULONG lun, ULONG* lastLba, ULONG* blockLength) {
    // Being logged off is reported as PARTNER_FAILED here and in the next three forms, while the
    // inquiry and the read and write forms return PARTNER_NOT_READY.
    if (!m_loggedOn.load()) return PARTNER_FAILED;
    int rc = threeTries([&] { return iScsiReadCaps(lun, lastLba, blockLength); });
    if (rc != 0) DropConnection();
    return rc;
}

int CISCSIInitiator::iscsi_scsi_read_caps16(ULONG lun, ULONGLONG* lastLba, ULONG* blockLength) {
    if (!m_loggedOn.load()) return PARTNER_FAILED;
    int rc = threeTries([&] { return iScsiReadCaps16(lun, lastLba, blockLength); });
    if (rc != 0) DropConnection();
    return rc;
}

int CISCSIInitiator::iscsi_scsi_verify16(ULONG lun, void* digest20, ULONGLONG lba, ULONG blocks, ULONG* transferred) {
    if (!m_loggedOn.load()) return PARTNER_FAILED;
    int rc = threeTries([&] { return iScsiVerify16(lun, digest20, lba, blocks, transferred); });
    if (rc != 0) DropConnection();
    return rc;
}

int CISCSIInitiator::iscsi_scsi_sync_device_param(ULONG lun, const _SCSI_CDB_SYNC_DEVICE_PARAM* block) {
    if (!m_loggedOn.load()) return PARTNER_FAILED;
    // Unlike its neighbours this form leaves the connection up after three failures and only
    // reports the last error.
    return threeTries([&] { return iScsiSyncDeviceParam(lun, block); });
}

// Retries only failures without a clear answer. A refusal returns at once and keeps the
// connection, while three other failures drop it.
int CISCSIInitiator::iscsi_scsi_sync_pr_key(ULONG lun, const _SCSI_SYNC_PR_KEY* block, ULONG length) {
    if (!m_loggedOn.load()) {
        m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: sync_pr_key skipped, initiator not ready.", m_targetName);
        return PARTNER_NOT_READY;
    }
    int rc = PARTNER_FAILED;
    for (int i = 1; i <= kRetries; ++i) {
        if ((rc = iScsiSyncPRKey(lun, block, length)) == 0) return 0;
        // The partner answered and refused: asking again or a new
        // connection changes nothing.
        if (PartnerRefused(rc)) return rc;
        m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: sync_pr_key retry %d/3 failed, ret=%x.", m_targetName, i,
               static_cast<unsigned>(rc));
    }
    m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: sync_pr_key all 3 retries failed, closing connection.", m_targetName);
    DropConnection();
    return rc;
}

int CISCSIInitiator::iscsi_scsi_sync_pr_key_request(ULONG lun, void* buffer, ULONG* length) {
    if (!m_loggedOn.load()) {
        m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: sync_pr_key_request skipped, initiator not ready.", m_targetName);
        return PARTNER_NOT_READY;
    }
    // Each failed try sets *length to 0, so the buffer size is remembered here and restored before
    // every try; otherwise the second one would be rejected as having an empty buffer.
    const ULONG wanted = length != nullptr ? *length : 0;
    // A caller's bad buffer is no reason to drop the partner.
    if (buffer == nullptr || wanted == 0) return iScsiSyncPRKeyRequest(lun, buffer, length);
    int rc = PARTNER_FAILED;
    for (int i = 1; i <= kRetries; ++i) {
        if (length != nullptr) *length = wanted;
        if ((rc = iScsiSyncPRKeyRequest(lun, buffer, length, PARTNER_COMMAND_TIMEOUT_MS)) == 0) return 0;
        if (PartnerRefused(rc)) return rc;  // as in iscsi_scsi_sync_pr_key
        m_repeats.Write("", kLogTrace, "SyncInitiator [%s]: sync_pr_key_request retry %d/3 failed, ret=%x.", m_targetName, i,
               static_cast<unsigned>(rc));
    }
    m_repeats.Write("", 2, "SyncInitiator [%s]: all 3 retries failed, closing connection.", m_targetName);
    DropConnection();
    return rc;
}
