// Login keys: what each side offers and how it settles the other side's value.
#include "iscsi/negotiate.h"

#include "iscsi/pdu.h"
#include "iscsi/session.h"
#include "iscsi/textkeys.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <strings.h>

namespace {

// Reads a key into a 64-byte buffer; false when it is absent.
struct KeyText {
    // Sized for the largest limit passed to readKey below, the 128 of the MaxRecvDataSegmentLength
    // offer; the other readers pass 64 or 32. A larger limit needs a larger array.
    char text[128];
};

// Only a result of exactly 1 counts as found, so on false the caller must not look at out->text.
bool readKey(const iscsi_pdu_incore* pdu, const char* key, KeyText* out, int limit) {
    return get_key_value(key, pdu, out->text, limit) == 1;
}

// When the key is absent, *value keeps what the caller put there; process_operational_params
// relies on this for its zero default.
bool readNumber(const iscsi_pdu_incore* pdu, const char* key, unsigned long* value) {
    KeyText t;
    if (!readKey(pdu, key, &t, 64)) return false;
    *value = iscsi_key_number(t.text);
    return true;
}

// Saturates instead of wrapping where unsigned long is 64 bits wide: 0x100000001 becomes
// 0xFFFFFFFF, whereas a plain cast would give 1.
uint32_t clampU32(unsigned long value) { return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// A length key offered to the target: missing or non-positive selects the
// default, anything above the cap is cut to it.
uint32_t offeredLength(const iscsi_pdu_incore* pdu, const char* key, int limit, uint32_t missing,
                       uint32_t cap) {
    KeyText t;
    if (!readKey(pdu, key, &t, limit)) return missing;
    unsigned long n = iscsi_key_number(t.text);
    if (n == 0) return missing;
    // The comparison comes before the cast, so only a number below the 32-bit cap is narrowed.
    // With a cap of 262144, an offer of 524288 gives 262144 and one of 65536 stays as it is.
    return n < cap ? static_cast<uint32_t>(n) : cap;
}

// An absent or empty key leaves the slot untouched, so the caller has to clear the slots first.
// process_session_params does so, and append_operational_params then sends no answer for a slot
// whose present flag is still 0.
void fillSlot(iscsi_key_slot* slot, const iscsi_pdu_incore* pdu, const char* key, bool digest) {
    KeyText t;
    if (!readKey(pdu, key, &t, 32) || t.text[0] == '\0') return;
    slot->present = 1;
    // One byte of the slot is kept for the terminator, so a longer text is cut to fit. The value
    // below is taken from the uncut t.text.
    size_t n = strnlen(t.text, sizeof slot->text - 1);
    memcpy(slot->text, t.text, n);
    slot->text[n] = '\0';
    // A digest slot becomes 1 only when the whole text is CRC32C, in any letter case. For a
    // number, the mask keeps the signed field from going negative: a saturated 0xFFFFFFFF is
    // stored as 0x7FFFFFFF.
    slot->value = digest ? (strcasecmp(t.text, "CRC32C") == 0 ? 1 : 0)
                         : static_cast<int32_t>(clampU32(iscsi_key_number(t.text)) & 0x7FFFFFFF);
}

void setBoolKey(uint8_t* keys, uint8_t bit, bool on) {
    if (on)
        *keys = static_cast<uint8_t>(*keys | bit);
    else
        *keys = static_cast<uint8_t>(*keys & ~bit);
}

int addNumber(iscsi_pdu_incore* pdu, const char* key, unsigned long value) {
    // Room for the 20 digits of the largest 64-bit value plus the terminator.
    char text[24];
    snprintf(text, sizeof text, "%lu", value);
    return add_key_value(pdu, key, text);
}

// Initiator: a limit only ever goes down.
void lowerLimit(const iscsi_pdu_incore* response, const char* key, uint32_t* limit) {
    unsigned long n;
    // The test against *limit also makes the cast lossless, since n then fits in 32 bits. From a
    // limit of 262144, a response of 65536 lowers it, while 1048576 or a missing key changes
    // nothing.
    if (readNumber(response, key, &n) && n <= *limit) *limit = static_cast<uint32_t>(n);
}

void readYesNo(const iscsi_pdu_incore* response, const char* key, uint8_t* keys, uint8_t bit) {
    KeyText t;
    // A missing key leaves the bit alone. A key that is present clears the bit unless its text is
    // exactly "Yes"; this comparison is case-sensitive.
    if (readKey(response, key, &t, 64)) setBoolKey(keys, bit, strcmp(t.text, "Yes") == 0);
}

}  // namespace

// Sets the initiator's starting point and has to run before set_session_params, which lowers the
// lengths from here and overwrites the other values only for keys the target sends. The text
// fields set here point at string literals, so they must not be freed.
int init_login_params(iscsi_session* session, uint32_t targetAddress, uint16_t port, int discovery,
                      int chap) {
    if (session == nullptr) return -1;
    session->session_type = discovery ? "Discovery" : "Normal";
    session->auth_method = chap ? "CHAP" : "None";
    session->header_digest = "None";
    session->data_digest = "None";
    session->target_address = targetAddress;
    session->target_port = port;
    // These three lengths are ceilings: set_session_params can lower them but not raise them,
    // whatever the target answers.
    session->max_recv_data_segment_length = 262144;
    session->max_burst_length = 262144;
    session->first_burst_length = 262144;
    session->default_time2wait = 0;
    session->default_time2retain = 0;
    session->max_outstanding_r2t = 1;
    session->error_recovery_level = 0;
    session->bool_keys = ISCSI_KEY_INITIAL_R2T | ISCSI_KEY_IMMEDIATE_DATA | ISCSI_KEY_DATA_PDU_IN_ORDER |
                         ISCSI_KEY_DATA_SEQUENCE_IN_ORDER;
    // A transport chosen before this call is kept; the other fields set here are overwritten
    // unconditionally.
    if (session->transport == nullptr) session->transport = "auto";
    return 0;
}

// Returns 0 for null arguments too, so the result does not tell whether anything was taken from
// the response.
int set_session_params(iscsi_session* session, const iscsi_pdu_incore* response) {
    if (session == nullptr || response == nullptr) return 0;
    // Four key names feed one limit, and the smallest value wins whatever the order. Starting at
    // 262144, a MaxRecvDataSegmentLength of 131072 lowers it to 131072, and a
    // TargetRecvDataSegmentLength of 65536 then lowers it to 65536.
    for (const char* key : {"MaxRecvDataSegmentLength", "InitiatorRecvDataSegmentLength",
                            "TargetRecvDataSegmentLength", "MaxXmitDataSegmentLength"})
        lowerLimit(response, key, &session->max_recv_data_segment_length);
    lowerLimit(response, "MaxBurstLength", &session->max_burst_length);
    lowerLimit(response, "FirstBurstLength", &session->first_burst_length);
    unsigned long n;
    // From here on a number that is present replaces the stored one in either direction, unlike
    // the lengths above.
    if (readNumber(response, "DefaultTime2Wait", &n)) session->default_time2wait = clampU32(n);
    if (readNumber(response, "DefaultTime2Retain", &n)) session->default_time2retain = static_cast<uint16_t>(n);
    if (readNumber(response, "MaxOutstandingR2T", &n)) session->max_outstanding_r2t = static_cast<uint16_t>(n);
    if (readNumber(response, "ErrorRecoveryLevel", &n)) session->error_recovery_level = static_cast<uint8_t>(n);
    if (readNumber(response, "TargetPortalGroupTag", &n))
        session->target_portal_group_tag = static_cast<uint16_t>(n);
    readYesNo(response, "InitialR2T", &session->bool_keys, ISCSI_KEY_INITIAL_R2T);
    readYesNo(response, "ImmediateData", &session->bool_keys, ISCSI_KEY_IMMEDIATE_DATA);
    readYesNo(response, "DataPDUInOrder", &session->bool_keys, ISCSI_KEY_DATA_PDU_IN_ORDER);
    readYesNo(response, "DataSequenceInOrder", &session->bool_keys, ISCSI_KEY_DATA_SEQUENCE_IN_ORDER);
    return 0;
}

// Return codes are ORed together, so a failed append does not stop the later ones and the request
// may hold part of the keys when this returns -1. The session must not be null.
int add_initiator_operational_keys(const iscsi_session* session, iscsi_pdu_incore* request) {
    int rc = 0;
    rc |= add_key_value(request, "HeaderDigest", session->header_digest ? session->header_digest : "None");
    rc |= add_key_value(request, "DataDigest", session->data_digest ? session->data_digest : "None");
    rc |= add_key_value(request, "ErrorRecoveryLevel", "2");
    rc |= add_key_value(request, "InitialR2T", "No");
    rc |= add_key_value(request, "ImmediateData", "Yes");
    rc |= addNumber(request, "MaxRecvDataSegmentLength", session->max_recv_data_segment_length);
    rc |= add_key_value(request, "FirstBurstLength", "1048576");
    // The burst offers are larger than the 262144 set by init_login_params. An answer above the
    // session's own value, such as 1048576, is ignored by lowerLimit, so the smaller stored limit
    // stays in force.
    rc |= add_key_value(request, "MaxBurstLength", "16777216");
    rc |= add_key_value(request, "MaxConnections", "32");
    rc |= add_key_value(request, "DataPDUInOrder", "Yes");
    rc |= add_key_value(request, "DataSequenceInOrder", "Yes");
    rc |= addNumber(request, "DefaultTime2Wait", session->default_time2wait);
    rc |= addNumber(request, "DefaultTime2Retain", session->default_time2retain);
    rc |= add_key_value(request, "MaxOutstandingR2T", "16");
    return rc != 0 ? -1 : 0;
}

int process_session_params(iscsi_session* session, const iscsi_pdu_incore* request) {
    if (session == nullptr) return -1;
    // Clears what an earlier request left. Without this, a key missing from the new request would
    // still be marked present and would be answered again.
    memset(session->keys, 0, sizeof session->keys);
    fillSlot(&session->keys[ISCSI_SLOT_HEADER_DIGEST], request, "HeaderDigest", true);
    fillSlot(&session->keys[ISCSI_SLOT_DATA_DIGEST], request, "DataDigest", true);
    fillSlot(&session->keys[ISCSI_SLOT_MAX_CONNECTIONS], request, "MaxConnections", false);
    fillSlot(&session->keys[ISCSI_SLOT_ERROR_RECOVERY], request, "ErrorRecoveryLevel", false);
    fillSlot(&session->keys[ISCSI_SLOT_TIME2RETAIN], request, "DefaultTime2Retain", false);
    return 0;
}

// Has to run before append_operational_params, which reads the slots, burst lengths, boolean bits
// and wait time stored here.
int process_operational_params(iscsi_session* session, const iscsi_pdu_incore* request) {
    if (session == nullptr || request == nullptr) return -1;
    process_session_params(session, request);
    // The initiator's own receive limit: 8192 when it names none, and at most 262144.
    session->initiator_max_recv = offeredLength(request, "MaxRecvDataSegmentLength", 128,
                                                ISCSI_DEFAULT_MAX_RECV, ISCSI_TARGET_MAX_RECV);
    session->neg_max_burst_length =
        offeredLength(request, "MaxBurstLength", 64, ISCSI_TARGET_MAX_BURST, ISCSI_TARGET_MAX_BURST);
    // A missing FirstBurstLength starts at 1048576, so the cut below matters even when the
    // initiator did not offer one: with MaxBurstLength 65536 and no FirstBurstLength, both end up
    // at 65536.
    session->neg_first_burst_length =
        offeredLength(request, "FirstBurstLength", 64, ISCSI_TARGET_MAX_BURST, ISCSI_TARGET_MAX_BURST);
    // FirstBurstLength may not exceed MaxBurstLength (RFC 7143 13.14).
    if (session->neg_first_burst_length > session->neg_max_burst_length)
        session->neg_first_burst_length = session->neg_max_burst_length;
    // InitialR2T is settled by OR and ImmediateData by AND: an initiator that
    // asks for R2Ts first, or refuses immediate data, gets its way.
    KeyText t;
    bool initialR2T = readKey(request, "InitialR2T", &t, 64) && strcasecmp(t.text, "Yes") == 0;
    // Only an explicit "No", in any letter case, turns immediate data off; a missing key or other
    // text leaves it on.
    bool immediate = !(readKey(request, "ImmediateData", &t, 64) && strcasecmp(t.text, "No") == 0);
    // A plain assignment, so bits from an earlier stage are dropped. The two ordering bits are
    // fixed on, in line with the "Yes" that append_operational_params sends for them.
    session->bool_keys = ISCSI_KEY_DATA_PDU_IN_ORDER | ISCSI_KEY_DATA_SEQUENCE_IN_ORDER;
    setBoolKey(&session->bool_keys, ISCSI_KEY_INITIAL_R2T, initialR2T);
    setBoolKey(&session->bool_keys, ISCSI_KEY_IMMEDIATE_DATA, immediate);
    unsigned long wait = 0;
    readNumber(request, "DefaultTime2Wait", &wait);
    session->default_time2wait = clampU32(wait);
    return 0;
}

// Digests, recovery level, connection count and retain time are answered only if the initiator
// offered them. The remaining keys are sent regardless of what was offered, though some of them
// only in a normal session.
int append_operational_params(const iscsi_session* session, iscsi_pdu_incore* response) {
    if (session == nullptr || response == nullptr) return -1;
    const iscsi_key_slot* k = session->keys;
    const bool normal = !session->discovery;
    int rc = 0;
    // The answer is 0 whatever level was offered, so an initiator asking for 2 is brought down to
    // 0.
    if (k[ISCSI_SLOT_ERROR_RECOVERY].present) rc |= add_key_value(response, "ErrorRecoveryLevel", "0");
    if (k[ISCSI_SLOT_HEADER_DIGEST].present)
        rc |= add_key_value(response, "HeaderDigest", k[ISCSI_SLOT_HEADER_DIGEST].value ? "CRC32C" : "None");
    if (k[ISCSI_SLOT_DATA_DIGEST].present)
        rc |= add_key_value(response, "DataDigest", k[ISCSI_SLOT_DATA_DIGEST].value ? "CRC32C" : "None");
    if (normal) {
        if (k[ISCSI_SLOT_MAX_CONNECTIONS].present) {
            // The offered count is returned within 1 to 65535: 0 is answered with 1 and 100000
            // with 65535.
            int32_t v = k[ISCSI_SLOT_MAX_CONNECTIONS].value;
            rc |= addNumber(response, "MaxConnections", v < 1 ? 1 : v > 65535 ? 65535 : v);
        }
        rc |= add_key_value(response, "InitialR2T", session->bool_keys & ISCSI_KEY_INITIAL_R2T ? "Yes" : "No");
        rc |= add_key_value(response, "ImmediateData",
                            session->bool_keys & ISCSI_KEY_IMMEDIATE_DATA ? "Yes" : "No");
        rc |= addNumber(response, "FirstBurstLength", session->neg_first_burst_length);
        rc |= addNumber(response, "MaxBurstLength", session->neg_max_burst_length);
    }
    // The announced receive length is the lower of the settled burst and the target's cap: a burst
    // of 1048576 gives 262144, a burst of 65536 gives 65536.
    uint32_t recv = session->neg_max_burst_length < ISCSI_TARGET_MAX_RECV ? session->neg_max_burst_length
                                                                          : ISCSI_TARGET_MAX_RECV;
    rc |= addNumber(response, "MaxRecvDataSegmentLength", recv);
    // DefaultTime2Wait is settled by maximum, DefaultTime2Retain by minimum.
    rc |= addNumber(response, "DefaultTime2Wait", session->default_time2wait);
    if (k[ISCSI_SLOT_TIME2RETAIN].present) {
        // The cast cannot turn a negative number into a huge one, because fillSlot masks off the
        // sign bit. An offer of 60 is answered with 30, an offer of 2 with 2.
        uint32_t retain = static_cast<uint32_t>(k[ISCSI_SLOT_TIME2RETAIN].value);
        rc |= addNumber(response, "DefaultTime2Retain", retain < ISCSI_TARGET_TIME2RETAIN ? retain : ISCSI_TARGET_TIME2RETAIN);
    }
    if (normal) {
        rc |= add_key_value(response, "MaxOutstandingR2T", "1");
        rc |= add_key_value(response, "DataPDUInOrder", "Yes");
        rc |= add_key_value(response, "DataSequenceInOrder", "Yes");
    }
    return rc != 0 ? -1 : 0;
}

// Reads the same slots that append_operational_params answers from, so the digests in use match
// the ones announced. The slots must have been filled by process_session_params first; the result
// has the form the codec takes as digestFlags.
int iscsi_session_digest_flags(const iscsi_session* session) {
    int flags = 0;
    if (session->keys[ISCSI_SLOT_HEADER_DIGEST].present && session->keys[ISCSI_SLOT_HEADER_DIGEST].value)
        flags |= ISCSI_DIGEST_HEADER;
    if (session->keys[ISCSI_SLOT_DATA_DIGEST].present && session->keys[ISCSI_SLOT_DATA_DIGEST].value)
        flags |= ISCSI_DIGEST_DATA;
    return flags;
}
