// Login parameter negotiation (RFC 7143 section 13) for both sides.
#pragma once

#include <cstdint>

struct iscsi_session;
struct iscsi_pdu_incore;

// Limits of this system's target.
inline constexpr uint32_t ISCSI_TARGET_MAX_RECV = 262144;
inline constexpr uint32_t ISCSI_TARGET_MAX_BURST = 1048576;
inline constexpr uint32_t ISCSI_DEFAULT_MAX_RECV = 8192;
inline constexpr uint32_t ISCSI_TARGET_TIME2RETAIN = 30;

// Initiator side.
int init_login_params(iscsi_session* session, uint32_t targetAddress, uint16_t port, int discovery,
                      int chap);
int set_session_params(iscsi_session* session, const iscsi_pdu_incore* response);
// Appends this initiator's operational offers to a Login Request.
int add_initiator_operational_keys(const iscsi_session* session, iscsi_pdu_incore* request);

// Target side: fills the negotiated-key slots from a request.
int process_session_params(iscsi_session* session, const iscsi_pdu_incore* request);
// Settles the operational stage of a request (slots, limits, boolean keys).
int process_operational_params(iscsi_session* session, const iscsi_pdu_incore* request);
// Appends the operational answers; -1 when the response has no room.
int append_operational_params(const iscsi_session* session, iscsi_pdu_incore* response);
// Digest flags (ISCSI_DIGEST_*) the session's connection runs with.
int iscsi_session_digest_flags(const iscsi_session* session);
