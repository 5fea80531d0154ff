// R2T tracking: collects a write's Data-Out PDUs into one buffer and tells
// the caller which window to request next.
#include "iscsi/r2t.h"

#include "platform/pal.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"
#include "platform/listentry.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

namespace {

// A larger expected length from the peer is refused rather than allocated.
constexpr uint32_t kMaxTrackedTransfer = 64u << 20;
// Bounds how often DoDataOut yields while it waits for a write to be registered, so an unknown tag
// cannot hold a thread for good.
constexpr int kLookupAttempts = 64;

std::atomic<uint32_t> g_transferTag{4096};

void freeRanges(R2tRange* range) {
    while (range != nullptr) {
        R2tRange* next = range->next;
        delete range;
        range = next;
    }
}

// Pass false for withCommand when the command copy has been handed to the caller, who then has to
// free it.
void freeWrite(R2tWrite* write, bool withCommand) {
    freeRanges(write->ranges);
    if (withCommand) free_pdu(write->command);
    delete write;
}

// Merges [start, end) into the sorted, disjoint list; touching ranges join.
void mergeRange(R2tRange** head, uint32_t start, uint32_t end) {
    // Skips only ranges that end strictly before start, so one ending exactly there is joined.
    // With [0,100) and [200,300) held, adding [100,200) absorbs both and leaves [0,300).
    R2tRange** link = head;
    while (*link != nullptr && (*link)->end < start) link = &(*link)->next;
    while (*link != nullptr && (*link)->start <= end) {
        R2tRange* absorbed = *link;
        if (absorbed->start < start) start = absorbed->start;
        if (absorbed->end > end) end = absorbed->end;
        *link = absorbed->next;
        delete absorbed;
    }
    *link = new (std::nothrow) R2tRange{start, end, *link};
}

// Bytes held without a gap from offset 0. Data that arrive beyond a gap are in the list but count
// only once the gap is filled.
uint32_t contiguousFromZero(const R2tRange* head) {
    return head != nullptr && head->start == 0 ? head->end : 0;
}

uint32_t minU32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Takes a Data-Out into its write's copy of the command (the caller holds
// the helper's lock); null when its data lie outside what was asked for.
iscsi_pdu_incore* takeDataOutLocked(R2tWrite* write, const iscsi_pdu_incore* dataOut, iscsi_session* session,
                                    uint32_t* nextOffset, uint32_t* nextLength, int* complete,
                                    uint32_t* windowBase) {
    iscsi_pdu_incore* copy = write->command;
    // 64-bit values keep the sums of offset and length below from wrapping.
    const uint64_t o = bhs::buffer_offset(dataOut->bhs);
    const uint64_t l = pdu_data_length(dataOut);
    const uint64_t e = bhs::expected_length(copy->bhs);
    // A streamed write holds only its window: data outside it were never
    // asked for.
    const uint64_t base = write->window != 0 ? write->window_base : 0;
    // For a streamed write the buffer is only window bytes long and its first byte is transfer
    // offset base, so this limit is also what keeps the copy below inside the buffer.
    const uint64_t room = write->window != 0 ? base + write->window : e;
    if (o > e || l > e - o || o < base || o + l > room || (l != 0 && dataOut->data == nullptr))
        return nullptr;
    if (l != 0) {
        memcpy(copy->data + (o - base), dataOut->data, l);
        // Ranges keep offsets in the whole transfer, not in the window, so received goes on
        // growing while window_base moves up behind it.
        mergeRange(&write->ranges, static_cast<uint32_t>(o), static_cast<uint32_t>(o + l));
        write->received = contiguousFromZero(write->ranges);
    }
    if (bhs::final_bit(dataOut->bhs)) write->final_seen = 1;
    const uint32_t held = write->received - static_cast<uint32_t>(base);
    pdu_set_data_length(copy, held);
    if (windowBase != nullptr && write->window != 0) *windowBase = static_cast<uint32_t>(base);
    // The F bit closes each burst, not just the last, so the byte count has to agree. With all
    // bytes in but no F bit seen yet, neither branch below runs and the result stays
    // R2T_DATA_MORE.
    const bool whole = write->final_seen && write->received >= e;
    if (whole || (write->broken && write->received >= write->r2t_end)) {
        // A broken sequence asks for nothing more: once what was asked for
        // is in, the command ends without running.
        pdu_set_data_length(copy, whole ? static_cast<uint32_t>(e - base) : held);
        *complete = write->broken ? R2T_DATA_BROKEN : R2T_DATA_COMPLETE;
        // The write is forgotten but its command copy lives on: from here the caller owns the PDU
        // returned. In the other outcomes the copy still belongs to the helper.
        RemoveEntryList(&write->link);
        freeWrite(write, false);
    } else if (write->received < e && write->received >= write->r2t_end) {
        // Asks for the next burst only when the last one is in without gaps. With 300 KiB
        // expected, 256 KiB received and a 256 KiB burst limit, the next request is 44 KiB at
        // offset 256 KiB.
        uint32_t length = static_cast<uint32_t>(e) - write->received;
        if (session != nullptr) length = minU32(length, session->neg_max_burst_length);
        *nextLength = length;
        *nextOffset = write->received;
        write->r2t_end = write->received + length;
        // The Data-Out answering this R2T count from 0 again.
        write->solicited_datasn = 0;
        if (write->window != 0) {
            // The piece runs before the next burst is asked for; it ends on
            // a block boundary.
            pdu_set_data_length(copy, held - held % write->align);
            *complete = R2T_DATA_PIECE;
        }
    }
    return copy;
}

}  // namespace

// Skips 0 and 0xFFFFFFFF, the value iSCSI reserves for "no tag", which LookupTTT also returns for
// an unknown write. When the counter wraps, 0xFFFFFFFE is followed by 1.
uint32_t r2t_next_transfer_tag() {
    for (;;) {
        uint32_t tag = g_transferTag.fetch_add(1);
        if (tag != 0 && tag != 0xFFFFFFFFu) return tag;
    }
}

CR2THelper::CR2THelper() {
    InitializeCriticalSection(&m_lock);
    InitializeListHead(&m_writes);
}

// Frees the writes still waiting together with their command copies. It takes no lock, so no other
// thread may be using the helper any more.
CR2THelper::~CR2THelper() {
    while (m_writes.Flink != &m_writes) {
        PLIST_ENTRY entry = RemoveHeadList(&m_writes);
        freeWrite(CONTAINING_RECORD(entry, R2tWrite, link), true);
    }
    DeleteCriticalSection(&m_lock);
}

// The caller must hold m_lock, and may use the result only while the write stays listed. The tag
// is compared in the form bhs::itt returns, not as raw header bytes.
R2tWrite* CR2THelper::findLocked(uint32_t initiatorTaskTag) {
    for (PLIST_ENTRY e = m_writes.Flink; e != &m_writes; e = e->Flink) {
        R2tWrite* write = CONTAINING_RECORD(e, R2tWrite, link);
        if (bhs::itt(write->command->bhs) == initiatorTaskTag) return write;
    }
    return nullptr;
}

// Registers a write under a private copy of its command, with the immediate data already counted
// as received. The caller keeps ownership of command in every case. Returns 0, or -1 with nothing
// registered.
int CR2THelper::PostR2T(iscsi_pdu_incore* command, uint32_t offset, uint32_t length, uint32_t transferTag,
                        uint32_t window, uint32_t align) {
    if (command == nullptr) return -1;
    const uint32_t e = bhs::expected_length(command->bhs);
    const uint32_t d = pdu_data_length(command);
    if (e == 0 || e > kMaxTrackedTransfer || d > e || (d != 0 && command->data == nullptr)) return -1;
    if (window >= e) window = 0;  // the whole transfer fits: nothing to stream
    // The window must hold the immediate data and everything up to the end of the first request,
    // and the block size must not be 0 because takeDataOutLocked divides by it.
    if (window != 0 && (d > window || offset + length > window || align == 0)) return -1;
    auto* write = new (std::nothrow) R2tWrite{};
    if (write == nullptr) return -1;
    write->window = window;
    write->align = align != 0 ? align : 1;
    // Sized for the data still to come, not just for those the command brought. This and the
    // copying are done before the lock is taken.
    write->command = alloc_pdu(0, static_cast<int>(window != 0 ? window : e), 1);
    if (write->command == nullptr) {
        delete write;
        return -1;
    }
    memcpy(write->command->bhs, command->bhs, ISCSI_BHS_SIZE);
    bhs::set_total_ahs_length(write->command->bhs, 0);  // the copy carries no additional header
    if (d != 0) memcpy(write->command->data, command->data, d);
    bhs::set_r2ts_sent(write->command->bhs, 1);
    write->received = d;
    write->r2t_offset = offset;
    write->r2t_end = offset + length;
    write->transfer_tag = transferTag;
    if (d != 0) {
        mergeRange(&write->ranges, 0, d);
        // An empty list after the merge means the range could not be allocated.
        if (write->ranges == nullptr) {
            freeWrite(write, true);
            return -1;
        }
    }
    CriticalSectionGuard hold(&m_lock);
    const uint32_t tag = bhs::itt(command->bhs);
    // A reused task tag replaces the older write, so findLocked has one write per tag to find.
    for (R2tWrite* old = findLocked(tag); old != nullptr; old = findLocked(tag)) {
        RemoveEntryList(&old->link);
        freeWrite(old, true);
    }
    InsertHeadList(&m_writes, &write->link);
    return 0;
}

// Works on raw header bytes both ways: the task tag is converted before the search, and the
// transfer tag comes back in the byte order it had in the R2T header.
uint32_t CR2THelper::LookupTTT(uint32_t initiatorTaskTag) {
    CriticalSectionGuard hold(&m_lock);
    R2tWrite* write = findLocked(pdu_get_be32(reinterpret_cast<const uint8_t*>(&initiatorTaskTag)));
    uint32_t tag = write != nullptr ? write->transfer_tag : 0xFFFFFFFFu;
    return tag;
}

// Call this before DoDataOut for the same PDU: DoDataOut resets the solicited counter when a burst
// is complete, and may drop the write altogether. A PDU whose write is not registered passes as in
// sequence.
bool CR2THelper::CheckDataSequence(const iscsi_pdu_incore* dataOut) {
    if (dataOut == nullptr) return true;
    const uint32_t dataSn = bhs::data_sn(dataOut->bhs);
    const bool unsolicited = bhs::ttt(dataOut->bhs) == 0xFFFFFFFFu;
    CriticalSectionGuard hold(&m_lock);
    R2tWrite* write = findLocked(bhs::itt(dataOut->bhs));
    bool inSequence = true;
    if (write != nullptr) {
        // Unsolicited data and the answers to an R2T are numbered separately, each from 0, so they
        // may interleave without upsetting one another.
        uint32_t& expected = unsolicited ? write->unsolicited_datasn : write->solicited_datasn;
        inSequence = dataSn == expected;
        if (inSequence)
            ++expected;
        else
            write->broken = 1;
    }
    return inSequence;
}

// Releases the first length bytes of a streamed write's window once the piece has run. With 1300
// bytes held and 1024 done, the remaining 276 move to the front and window_base grows by 1024.
void CR2THelper::PieceDone(uint32_t initiatorTaskTag, uint32_t length) {
    CriticalSectionGuard hold(&m_lock);
    R2tWrite* write = findLocked(initiatorTaskTag);
    if (write != nullptr && write->window != 0) {
        const uint32_t held = write->received - write->window_base;
        // Keeps window_base from passing received, a difference that is computed unsigned here and
        // in takeDataOutLocked.
        if (length > held) length = held;
        // A tail shorter than a block waits for the next burst at the front.
        memmove(write->command->data, write->command->data + length, held - length);
        write->window_base += length;
        pdu_set_data_length(write->command, held - length);
    }
}

void CR2THelper::Abandon(uint32_t initiatorTaskTag) {
    CriticalSectionGuard hold(&m_lock);
    R2tWrite* write = findLocked(initiatorTaskTag);
    if (write != nullptr) {
        RemoveEntryList(&write->link);
        freeWrite(write, true);
    }
}

// Returns null both for a tag that stays unknown and for data that were refused; a refused PDU
// leaves its write registered. The data are copied, so dataOut remains the caller's.
iscsi_pdu_incore* CR2THelper::DoDataOut(iscsi_pdu_incore* dataOut, iscsi_session* session,
                                        uint32_t* nextOffset, uint32_t* nextLength, int* complete,
                                        uint32_t* windowBase) {
    *nextOffset = 0;
    *nextLength = 0;
    *complete = R2T_DATA_MORE;
    if (windowBase != nullptr) *windowBase = R2T_WHOLE_TRANSFER;
    if (dataOut == nullptr) return nullptr;
    const uint32_t tag = bhs::itt(dataOut->bhs);
    for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
        {
            // The lock is released before each yield, or the registering thread could never get
            // in.
            CriticalSectionGuard hold(&m_lock);
            if (R2tWrite* write = findLocked(tag))
                return takeDataOutLocked(write, dataOut, session, nextOffset, nextLength, complete, windowBase);
        }
        // The Data-Out may overtake its command's registration on another thread.
        std::this_thread::yield();
    }
    return nullptr;
}

CR2THelper* R2tInitialize() { return new (std::nothrow) CR2THelper(); }

void R2tFree(CR2THelper* helper) { delete helper; }

// Registers the write and returns the first R2T, which the caller then owns. Null means either a
// failure or that no R2T is needed.
iscsi_pdu_incore* iscsi_handle_r2t_pdu(iscsi_pdu_incore* command, iscsi_session* session, uint32_t streamAlign) {
    if (command == nullptr || session == nullptr) return nullptr;
    if (session->r2t == nullptr) {
        char name[ISCSI_NAME_MAX * 4];
        PAL_EscapeText(session->initiator_name, name, sizeof name);
        PAL_Log("R2T response build failed because helper is null. initiator=%s session=%p itt=0x%x.",
                name, static_cast<void*>(session), bhs::itt(command->bhs));
        return nullptr;
    }
    const uint32_t e = bhs::expected_length(command->bhs);
    const uint32_t d = pdu_data_length(command);
    const uint32_t f = session->neg_first_burst_length;
    // No unsolicited Data-Out follows the command with InitialR2T settled to
    // Yes, nor when the command's F bit says its immediate data are all.
    const bool initialR2T = (session->bool_keys & ISCSI_KEY_INITIAL_R2T) != 0;
    const bool finalBit = bhs::final_bit(command->bhs);
    // The offset where unsolicited data end and the first R2T begins. With 1 MiB expected, a 64
    // KiB first burst, 8 KiB immediate data, InitialR2T off and F clear, it is 65536; a 256 KiB
    // burst limit then makes the R2T ask for 262144 bytes.
    const uint32_t u = initialR2T || finalBit || d >= f ? d : minU32(f, e);
    // Immediate and unsolicited data cover the whole transfer, so the write is only registered for
    // DoDataOut to collect.
    if (u >= e) {
        session->r2t->PostR2T(command, u, 0, 0);
        return nullptr;
    }
    iscsi_pdu_incore* r2t = alloc_pdu(0, 0, 0);
    if (r2t == nullptr) return nullptr;
    uint8_t* h = r2t->bhs;
    bhs::set_opcode(h, ISCSI_OP_R2T);
    bhs::set_flags(h, bhs::kFinal);
    bhs::copy_itt(h, command->bhs);
    const uint32_t statSn = (session->conn != nullptr ? iscsi_conn_stat_sn(session->conn) : 0) + 1;
    bhs::set_stat_sn(h, statSn);
    // Set before PostR2T copies the header, so that the stored command carries the number too.
    bhs::set_exp_stat_sn(command->bhs, statSn);
    const uint32_t expCmdSn = bhs::cmd_sn(command->bhs) + 1;
    bhs::set_exp_cmd_sn(h, expCmdSn);
    bhs::set_max_cmd_sn(h, iscsi_session_next_max_cmd_sn(session, expCmdSn));
    const uint32_t ttt = r2t_next_transfer_tag();
    bhs::set_ttt(h, ttt);
    bhs::set_buffer_offset(h, u);
    const uint32_t length = minU32(e - u, session->neg_max_burst_length);
    bhs::set_desired_length(h, length);
    uint32_t wireTag;
    memcpy(&wireTag, h + bhs::kTargetTransferTag, sizeof wireTag);
    // A streamed write's window: the first bursts, and later one burst
    // after a tail shorter than a block.
    const uint32_t window = streamAlign != 0 ? u + session->neg_max_burst_length + streamAlign : 0;
    // Registered before the R2T is returned for sending, so the Data-Out that answers it can find
    // its write.
    if (session->r2t->PostR2T(command, u, length, wireTag, window, streamAlign) != 0) {
        free_pdu(r2t);
        return nullptr;
    }
    return r2t;
}
