// Tracking of SCSI writes whose data arrive in later Data-Out PDUs.
#pragma once

#include "platform/winbase.h"

#include <cstdint>

struct iscsi_pdu_incore;
struct iscsi_session;

// One received byte range [start, end).
struct R2tRange {
    uint32_t start;
    uint32_t end;
    R2tRange* next;
};

struct R2tWrite {
    iscsi_pdu_incore* command;  // header copy with a buffer of the whole transfer
    uint32_t received;          // contiguous bytes from offset 0
    uint32_t r2t_offset;
    uint32_t r2t_end;
    uint32_t transfer_tag;  // wire order, 0 when no R2T was sent
    R2tRange* ranges;
    uint32_t final_seen;
    // DataSN the next Data-Out of each sequence carries: the unsolicited one,
    // and the one answering the R2T outstanding now.
    uint32_t unsolicited_datasn;
    uint32_t solicited_datasn;
    uint32_t broken;  // a Data-Out arrived out of sequence
    // A streamed write keeps only a window of its data: bytes from
    // window_base on, at most window of them; 0 when the buffer holds the
    // whole transfer. Its pieces end on multiples of align.
    uint32_t window;
    uint32_t window_base;
    uint32_t align;
    LIST_ENTRY link;
};

// What DoDataOut tells of the write the Data-Out belongs to.
enum R2tDataState : int {
    R2T_DATA_MORE = 0,      // more data is due
    R2T_DATA_COMPLETE = 1,  // every byte is in; the command can run
    R2T_DATA_BROKEN = 2,    // every byte asked for is in, but out of sequence: the command must fail
    R2T_DATA_PIECE = 3,     // a streamed write's burst is in: run the piece, PieceDone, then the next R2T
};

// The window base DoDataOut reports for a write that holds its whole data.
constexpr uint32_t R2T_WHOLE_TRANSFER = 0xFFFFFFFFu;

class CR2THelper {
public:
    CR2THelper();
    ~CR2THelper();
    CR2THelper(const CR2THelper&) = delete;
    CR2THelper& operator=(const CR2THelper&) = delete;

    // `window` non-zero: the write is streamed and its buffer holds that
    // many bytes (the unsolicited data and one burst, with room for a piece's
    // tail of less than `align`).
    int PostR2T(iscsi_pdu_incore* command, uint32_t offset, uint32_t length, uint32_t transferTag,
                uint32_t window = 0, uint32_t align = 1);
    uint32_t LookupTTT(uint32_t initiatorTaskTag);
    // The copy of the command with the data in hand. For a streamed write
    // (*windowBase not R2T_WHOLE_TRANSFER) its data are the bytes from
    // *windowBase on: a piece (R2T_DATA_PIECE) or the rest (complete).
    iscsi_pdu_incore* DoDataOut(iscsi_pdu_incore* dataOut, iscsi_session* session, uint32_t* nextOffset,
                                uint32_t* nextLength, int* complete, uint32_t* windowBase = nullptr);
    // A streamed write's piece of `length` bytes has run: the window moves
    // past it.
    void PieceDone(uint32_t initiatorTaskTag, uint32_t length);
    // Forgets a streamed write that failed; its further data are dropped.
    void Abandon(uint32_t initiatorTaskTag);
    // Checks a Data-Out's DataSN in the order the connection delivered it
    // (the receive thread, before the PDU is queued). False: out of sequence,
    // and its write is marked to fail once its data are in.
    bool CheckDataSequence(const iscsi_pdu_incore* dataOut);

private:
    R2tWrite* findLocked(uint32_t initiatorTaskTag);

    CRITICAL_SECTION m_lock;  // guards m_writes and their counters; nothing is taken under it
    LIST_ENTRY m_writes;
};

CR2THelper* R2tInitialize();
void R2tFree(CR2THelper* helper);
// The first R2T of a write whose data are not all in hand; `streamAlign`
// non-zero streams the write in pieces that end on multiples of it.
iscsi_pdu_incore* iscsi_handle_r2t_pdu(iscsi_pdu_incore* command, iscsi_session* session,
                                       uint32_t streamAlign = 0);

// Next target transfer tag of the process-wide counter (never 0 or ~0).
uint32_t r2t_next_transfer_tag();
