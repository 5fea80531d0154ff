// The initiator side of the protocol library: plain functions that connect a
// session to a portal, log in (with CHAP, one-way or mutual), discover the
// portal's targets, run single SCSI commands synchronously and log out.
// One session and its connection are driven by one thread at a time.
//
// Results: 0 success, -1 a refused argument or a protocol failure, else the
// negated system error of the socket call that failed. Everything a target
// sends is checked before it is used.
#pragma once

#include "common/probe_records.h"
#include "common/server_records.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

struct iscsi_pdu_incore;

inline constexpr uint32_t ISCSI_INITIATOR_BLOCK_SIZE = 512;
// The largest data segment this initiator offers to receive (and accepts).
inline constexpr uint32_t ISCSI_INITIATOR_MAX_RECV = 262144;
// SendTargets answers beyond these are cut: they bound what a portal can
// make the initiator hold.
inline constexpr uint32_t ISCSI_DISCOVERY_MAX_TARGETS = 1024;
inline constexpr uint32_t ISCSI_DISCOVERY_MAX_TEXT = 1u << 20;
inline constexpr int ISCSI_DISCOVERY_MAX_PORTALS = 32;

// Byte 1 of a SCSI Command.
enum : uint8_t {
    ISCSI_CMD_FINAL = 0x80,
    ISCSI_CMD_READ = 0x40,
    ISCSI_CMD_WRITE = 0x20,
    ISCSI_CMD_ATTR_SIMPLE = 0x01,
};

// ---- entry points ----

// A login answer's status "authentication failure" (RFC 7143 11.13.5):
// the target refused the CHAP user, its secret, or this user on its target.
inline constexpr uint16_t ISCSI_LOGIN_AUTHENTICATION_FAILURE = 0x0201;

// Logs in to a Normal session when targetName is given, else a Discovery
// session; with CHAP when userName is not empty. Addresses are IPv4 in
// network order (local 0: any), the port in host order. On failure the
// connection is closed.
int iscsi_login(iscsi_session* session, uint32_t localAddress, uint32_t targetAddress, uint16_t port,
                const char* targetName, const char* userName, const char* secret);
// The same with mutual CHAP: the target must prove that it knows
// targetSecret (empty or null: one-way CHAP only).
int iscsi_login_mutual(iscsi_session* session, uint32_t localAddress, uint32_t targetAddress, uint16_t port,
                       const char* targetName, const char* userName, const char* secret,
                       const char* targetSecret);
// SendTargets discovery in a Discovery session of its own; the targets found
// are on the session's list (session->discovered). The connection is closed
// when the call returns.
int iscsi_discover_get_targets(iscsi_session* session, uint32_t targetAddress, uint16_t port);
// Logout, then the connection is closed; -1 (connection left open) when the
// target does not confirm the logout.
int iscsi_logout(iscsi_session* session);

// ---- connection ----

// Connects to the session's target address and port. newRecord set, or no
// connection yet: a new connection record is added to the session;
// otherwise the current one is reused.
int create_connection(iscsi_session* session, uint32_t localAddress, int newRecord);
int close_connection(iscsi_session* session);

// ---- login, discovery, logout exchanges on a connected session ----

int iscsi_cmd_login(iscsi_session* session, const char* targetName, const char* userName, const char* secret);
// Takes one Login Response: status, stage transitions, the CHAP challenge,
// the negotiated values. 0 or -1.
int handle_login_response(iscsi_session* session, const iscsi_pdu_incore* response);
int sendtargets(iscsi_session* session);
int iscsi_cmd_logout(iscsi_session* session);

// ---- PDUs ----

// A NOP-Out ping (the target answers it with a NOP-In).
iscsi_pdu_incore* iscsi_create_nop_pdu(iscsi_session* session, uint8_t flags);
// A SCSI Command for the LUN. data, when given, is the caller's buffer
// (write data, referenced, not owned); without it the PDU owns a buffer of
// expectedLength bytes. With ISCSI_CMD_WRITE the PDU carries as immediate
// data what the session's negotiated limits allow.
iscsi_pdu_incore* iscsi_create_scsi_command_pdu(iscsi_session* session, uint32_t lun, const uint8_t* cdb,
                                                void* data, uint32_t expectedLength, uint8_t flags);
// Sends each PDU of the chain in order; the chain stays the caller's.
int send_pdu(iscsi_conn* conn, const iscsi_pdu_incore* chain);
// Appends the wire bytes of each PDU of the chain to out (a vector of bytes,
// whatever its allocator); 0, or -1 when a PDU cannot be laid out, with out
// then as it was.
template <class Bytes>
int append_pdu_bytes(const iscsi_pdu_incore* chain, Bytes* out) {
    const size_t before = out->size();
    for (const iscsi_pdu_incore* pdu = chain; pdu != nullptr; pdu = pdu->next) {
        int size = 0;
        pdu_to_buffer(pdu, nullptr, &size, 0);
        const size_t at = out->size();
        bool laidOut = size > 0;
        if (laidOut) {
            try {
                out->resize(at + static_cast<size_t>(size));
            } catch (const std::bad_alloc&) {
                laidOut = false;
            }
        }
        if (!laidOut || pdu_to_buffer(pdu, out->data() + at, &size, 0) < 0) {
            out->resize(before);
            return -1;
        }
    }
    return 0;
}
// Sends all of the bytes; 0 or the socket's error.
int send_bytes(iscsi_conn* conn, const uint8_t* data, size_t size);
// Reads one PDU (data segments up to ISCSI_INITIATOR_MAX_RECV); NULL when the
// connection closes, a read fails or times out, or the PDU is malformed.
iscsi_pdu_incore* recv_pdu(iscsi_conn* conn);

// ---- SCSI commands ----

// One command, synchronously. A command either writes (writeLength bytes,
// sent as immediate data and in answer to the target's R2Ts) or reads (up
// to *readLength bytes); *readLength and *done report the bytes moved.
int iscsi_scsi_command(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData,
                       uint32_t writeLength, void* readBuffer, uint32_t* readLength, uint32_t* done);
// The same, with the answer's SCSI status byte in *scsiStatus (0 when no
// status came), for a caller that tells one refusal from another.
int iscsi_scsi_command_status(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData,
                              uint32_t writeLength, void* readBuffer, uint32_t* readLength, uint32_t* done,
                              uint8_t* scsiStatus);
// What a write-only (or no-data) command was answered: its status, and the
// sense data that came with a status other than GOOD.
struct iscsi_scsi_answer {
    uint8_t status = 0;  // 0 when no status came
    uint8_t sense[64] = {};
    uint32_t senseLength = 0;
};
int iscsi_scsi_command_answer(iscsi_session* session, uint32_t lun, const uint8_t* cdb, const void* writeData,
                              uint32_t writeLength, iscsi_scsi_answer* answer);
// A NOP-Out ping and its NOP-In answer.
int iscsi_nop_ping(iscsi_session* session);

// Block commands; blocks are 512 bytes, *done counts bytes.
int iscsi_scsi_read10(iscsi_session* session, uint32_t lun, void* buffer, uint32_t lba, uint16_t blocks,
                      uint32_t* done);
// Reads blocks with as many READ(10) as it takes (each at most 0xFFFF
// blocks); 0 or the first failing command's result (-1 for a short read).
int iscsi_scsi_read10_ex(iscsi_session* session, uint32_t lun, void* buffer, uint32_t lba, uint32_t blocks);
int iscsi_scsi_read16(iscsi_session* session, uint32_t lun, void* buffer, uint64_t lba, uint32_t blocks,
                      uint32_t* done);
int iscsi_scsi_write10(iscsi_session* session, uint32_t lun, const void* data, uint32_t lba, uint16_t blocks,
                       uint32_t* done);
int iscsi_scsi_write16(iscsi_session* session, uint32_t lun, const void* data, uint64_t lba, uint32_t blocks,
                       uint32_t* done);
// REPORT LUNS into 16 bytes: the list header and the first LUN.
int iscsi_scsi_reportlun(iscsi_session* session, uint8_t* buffer16);
int iscsi_scsi_inquiry(iscsi_session* session, uint32_t lun, _INQUIRYDATA* inquiry);
// Bytes 8-15 of the device identification page (0x83): the first
// designator of an 8-byte NAA identifier.
int iscsi_scsi_inquiry_hardserial(iscsi_session* session, uint32_t lun, uint8_t serial[8]);
int iscsi_scsi_read_caps(iscsi_session* session, uint32_t lun, uint32_t* lastLba, uint32_t* blockLength);
int iscsi_scsi_read_caps16(iscsi_session* session, uint32_t lun, uint64_t* lastLba, uint32_t* blockLength);

// Vendor commands between partner servers of this system.
int iscsi_scsi_sync_check_state(iscsi_session* session, uint32_t lun, uint8_t buffer4[4]);
// The 16-byte device parameter block.
int iscsi_scsi_sync_device_param(iscsi_session* session, uint32_t lun, const void* block16);
// The reservation state block; its length comes from the registration and
// reservation counts at offsets 16 and 20 (27 + 536 n + 540 m bytes).
int iscsi_scsi_sync_pr_key(iscsi_session* session, uint32_t lun, const void* block);
// Reads up to *length bytes of the partner's reservation state; *length
// becomes the bytes read (0 when the command failed). -1 at once for a null
// buffer or length or a zero *length.
int iscsi_scsi_sync_pr_key_request(iscsi_session* session, uint32_t lun, void* buffer, uint32_t* length);
// The partner's 20-byte digest of a block range.
int iscsi_scsi_verify16(iscsi_session* session, uint32_t lun, void* digest20, uint64_t lba, uint32_t blocks,
                        uint32_t* done);
int iscsi_scsi_sync_write16(iscsi_session* session, uint32_t lun, const void* data, uint64_t lba,
                            uint32_t blocks, uint32_t* done);
