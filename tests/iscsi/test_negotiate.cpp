// Login key negotiation: one table of offers and the answers each rule gives.
#include "iscsi/negotiate.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"
#include "iscsi/textkeys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks login key negotiation in memory, with text PDUs built and parsed in the process and no
// connection. On the target side an offer goes through process_operational_params, which stores
// the outcome in the session, and append_operational_params then writes the answers from that
// session. On the initiator side set_session_params applies a target's answers to the session. The
// last test joins both halves, feeding one side's PDU to the other. Sessions must be initialised
// before any of these calls, and PDUs are released with free_pdu through PduPtr.
struct PduDeleter {
    void operator()(iscsi_pdu_incore* p) const { free_pdu(p); }
};
using PduPtr = std::unique_ptr<iscsi_pdu_incore, PduDeleter>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs in the order given. A pair that cannot be added is reported, but the PDU is still
// returned. Callers that pass textPdu(...).get() rely on the temporary living until the end of the
// full expression, so the callee can read it during the call but must not keep the pointer.
PduPtr textPdu(const Pairs& pairs) {
    PduPtr pdu(alloc_pdu(0, 65536, 1));
    for (const auto& [k, v] : pairs) EXPECT_EQ(add_key_value(pdu.get(), k.c_str(), v.c_str()), 0);
    return pdu;
}

std::string answer(const iscsi_pdu_incore* pdu, const std::string& name) {
    char value[256];
    return get_key_value(name.c_str(), pdu, value, sizeof value) == 1 ? value : "<none>";
}

struct TargetCase {
    const char* rule;
    bool discovery;
    Pairs offer;
    // Lists just the keys a case cares about; other keys in the response go unchecked.
    Pairs expected;  // "<none>": not answered
};

// Numeric answers combine the offer with the target's own limits, visible in the last row: 1048576
// for MaxBurstLength and 262144 for MaxRecvDataSegmentLength. An offered burst of 65536 is below
// both, so both answers become 65536; 524288 lowers the burst alone and the segment length stays
// 262144; 16777216 is cut to 1048576. A changed default in the target therefore affects several
// rows.
const TargetCase kTargetCases[] = {
    {"declarative: digest exactly CRC32C, any case", false, {{"HeaderDigest", "crc32c"}, {"DataDigest", "CRC32C"}},
     {{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}}},
    {"list of digests settles to None", false, {{"HeaderDigest", "CRC32C,None"}}, {{"HeaderDigest", "None"}, {"DataDigest", "<none>"}}},
    {"min: MaxRecvDataSegmentLength follows MaxBurstLength", false, {{"MaxBurstLength", "65536"}},
     {{"MaxRecvDataSegmentLength", "65536"}, {"MaxBurstLength", "65536"}}},
    {"min: MaxBurstLength answered no higher than offered", false, {{"MaxBurstLength", "524288"}},
     {{"MaxBurstLength", "524288"}, {"MaxRecvDataSegmentLength", "262144"}}},
    {"min: MaxBurstLength capped", false, {{"MaxBurstLength", "16777216"}}, {{"MaxBurstLength", "1048576"}}},
    {"min: FirstBurstLength within MaxBurstLength", false, {{"FirstBurstLength", "1048576"}, {"MaxBurstLength", "65536"}},
     {{"FirstBurstLength", "65536"}}},
    {"min: MaxConnections clamped up", false, {{"MaxConnections", "0"}}, {{"MaxConnections", "1"}}},
    {"min: MaxConnections clamped down", false, {{"MaxConnections", "100000"}}, {{"MaxConnections", "65535"}}},
    {"min: ErrorRecoveryLevel", false, {{"ErrorRecoveryLevel", "2"}}, {{"ErrorRecoveryLevel", "0"}}},
    {"min: DefaultTime2Retain", false, {{"DefaultTime2Retain", "0"}}, {{"DefaultTime2Retain", "0"}}},
    {"min: DefaultTime2Retain capped", false, {{"DefaultTime2Retain", "3600"}}, {{"DefaultTime2Retain", "30"}}},
    {"max: DefaultTime2Wait", false, {{"DefaultTime2Wait", "2"}}, {{"DefaultTime2Wait", "2"}}},
    {"or: InitialR2T Yes wins", false, {{"InitialR2T", "Yes"}}, {{"InitialR2T", "Yes"}}},
    {"or: InitialR2T No", false, {{"InitialR2T", "No"}}, {{"InitialR2T", "No"}}},
    {"and: ImmediateData No wins", false, {{"ImmediateData", "No"}}, {{"ImmediateData", "No"}}},
    {"and: ImmediateData Yes", false, {{"ImmediateData", "Yes"}}, {{"ImmediateData", "Yes"}}},
    {"irrelevant in discovery", true, {{"MaxBurstLength", "65536"}, {"MaxConnections", "4"}, {"InitialR2T", "Yes"}},
     {{"MaxBurstLength", "<none>"}, {"MaxConnections", "<none>"}, {"InitialR2T", "<none>"},
      {"ImmediateData", "<none>"}, {"MaxOutstandingR2T", "<none>"}, {"MaxRecvDataSegmentLength", "65536"}}},
    {"not understood keys get no answer", false, {{"X-com.example.Key", "1"}, {"IFMarker", "No"}},
     {{"X-com.example.Key", "<none>"}, {"IFMarker", "<none>"}, {"HeaderDigest", "<none>"}}},
    {"unoffered keys keep their defaults", false, {},
     {{"MaxRecvDataSegmentLength", "262144"}, {"MaxBurstLength", "1048576"}, {"MaxOutstandingR2T", "1"},
      {"DataPDUInOrder", "Yes"}, {"DataSequenceInOrder", "Yes"}, {"DefaultTime2Wait", "0"}}},
};

TEST(NegotiateTarget, AnswersFollowEachKeysRule) {
    for (const auto& c : kTargetCases) {
        // Adds the rule text to failures in this iteration, as the assertions themselves do not
        // say which row was running.
        SCOPED_TRACE(c.rule);
        iscsi_session session;
        iscsi_session_init(&session, "iqn.test");
        // Set after initialisation, so that the init call cannot overwrite it, and before the
        // offer is processed, since it decides which keys are relevant.
        session.discovery = c.discovery;
        ASSERT_EQ(process_operational_params(&session, textPdu(c.offer).get()), 0);
        PduPtr response(alloc_pdu(0, 65536, 1));
        ASSERT_EQ(append_operational_params(&session, response.get()), 0);
        // Non-fatal, so one wrong key does not hide the others of the same case.
        for (const auto& [k, v] : c.expected) EXPECT_EQ(answer(response.get(), k), v) << k;
    }
}

TEST(NegotiateTarget, LimitsAndDigestFlags) {
    const struct {
        Pairs offer;
        // The initiator's declared limit as the target keeps it: 8192 when nothing usable was
        // offered, as with no key or "junk", and at most 262144. The twenty-digit value exceeds 64
        // bits and must still end at 262144 instead of wrapping to a small number.
        uint32_t maxRecv;
        // Bit 1 stands for the header digest and bit 2 for the data digest.
        int flags;
    } cases[] = {
        {{}, 8192, 0},
        {{{"MaxRecvDataSegmentLength", "1048576"}}, 262144, 0},
        {{{"MaxRecvDataSegmentLength", "junk"}}, 8192, 0},
        {{{"MaxRecvDataSegmentLength", "99999999999999999999"}, {"HeaderDigest", "CRC32C"}}, 262144, 1},
        {{{"DataDigest", "CRC32C"}}, 8192, 2},
    };
    for (const auto& c : cases) {
        iscsi_session session;
        iscsi_session_init(&session, nullptr);
        // The return value is left unchecked, because these cases look at the resulting session
        // state alone.
        process_operational_params(&session, textPdu(c.offer).get());
        EXPECT_EQ(session.initiator_max_recv, c.maxRecv);
        EXPECT_EQ(iscsi_session_digest_flags(&session), c.flags);
    }
}

TEST(NegotiateTarget, AnswerOrderIsFixed) {
    iscsi_session session;
    iscsi_session_init(&session, nullptr);
    // The offer runs in a different order from the expected answers, which shows that the response
    // does not echo the order of arrival. Both digests are offered because an unoffered digest
    // gets no answer and would be missing from the list.
    process_operational_params(&session, textPdu({{"DataDigest", "None"}, {"HeaderDigest", "None"},
                                                  {"ErrorRecoveryLevel", "0"}, {"MaxConnections", "1"},
                                                  {"DefaultTime2Retain", "20"}}).get());
    PduPtr response(alloc_pdu(0, 65536, 1));
    append_operational_params(&session, response.get());
    std::vector<std::string> names;
    // find_next_key moves cursor and remaining forward through the response data and returns null
    // at the end. The length has to be taken after the answers were appended.
    char* cursor = reinterpret_cast<char*>(response->data);
    int remaining = static_cast<int>(pdu_data_length(response.get()));
    char* value;
    while (char* name = find_next_key(&cursor, &remaining, &value)) names.push_back(name);
    // Comparing whole vectors checks the count as well as the order, so a missing, extra or
    // repeated key fails too.
    EXPECT_EQ(names, (std::vector<std::string>{"ErrorRecoveryLevel", "HeaderDigest", "DataDigest", "MaxConnections",
                                               "InitialR2T", "ImmediateData", "FirstBurstLength", "MaxBurstLength",
                                               "MaxRecvDataSegmentLength", "DefaultTime2Wait", "DefaultTime2Retain",
                                               "MaxOutstandingR2T", "DataPDUInOrder", "DataSequenceInOrder"}));
}

TEST(NegotiateInitiator, TakesTargetAnswers) {
    iscsi_session session;
    iscsi_session_init(&session, "iqn.me");
    ASSERT_EQ(init_login_params(&session, 0x0100007F, 3260, 0, 1), 0);
    EXPECT_STREQ(session.auth_method, "CHAP");
    EXPECT_STREQ(session.session_type, "Normal");
    EXPECT_EQ(init_login_params(nullptr, 0, 0, 0, 0), -1);
    // Mixes values that lower a limit, values that exceed it, a zero, a wrongly cased "yes" and an
    // unknown key. The answer of 65536 lowers the segment length, and 999999 for
    // TargetRecvDataSegmentLength does not raise it again; the burst of 1048576 is above the
    // session's 262144 and changes nothing. The unknown key must not keep the others from being
    // applied.
    set_session_params(&session, textPdu({{"MaxRecvDataSegmentLength", "65536"}, {"TargetRecvDataSegmentLength", "999999"},
                                          {"MaxBurstLength", "1048576"}, {"FirstBurstLength", "0"},
                                          {"InitialR2T", "yes"}, {"ImmediateData", "Yes"}, {"DefaultTime2Wait", "2"},
                                          {"MaxOutstandingR2T", "1"}, {"TargetPortalGroupTag", "1"}, {"Unknown", "x"}}).get());
    EXPECT_EQ(session.max_recv_data_segment_length, 65536u);  // only ever lowered
    EXPECT_EQ(session.max_burst_length, 262144u);
    // Zero is taken as a real value, not as a missing one.
    EXPECT_EQ(session.first_burst_length, 0u);
    EXPECT_EQ(session.bool_keys & ISCSI_KEY_INITIAL_R2T, 0);  // "yes" is not "Yes"
    EXPECT_NE(session.bool_keys & ISCSI_KEY_IMMEDIATE_DATA, 0);
    EXPECT_EQ(session.default_time2wait, 2u);
    EXPECT_EQ(session.target_portal_group_tag, 1);
}

// Plays a full exchange between two separate sessions: the initiator's keys go into request, the
// target processes them and fills response, and the initiator applies that. Each step depends on
// the one before it.
TEST(NegotiateBothSides, OwnInitiatorAgainstOwnTarget) {
    iscsi_session initiator, target;
    iscsi_session_init(&initiator, "iqn.me");
    init_login_params(&initiator, 0, 3260, 0, 0);
    // The smaller size of 512 has to hold all of the initiator's keys; the assertion on the next
    // call catches a set that no longer fits.
    PduPtr request(alloc_pdu(0, 512, 1));
    ASSERT_EQ(add_initiator_operational_keys(&initiator, request.get()), 0);
    iscsi_session_init(&target, nullptr);
    process_operational_params(&target, request.get());
    PduPtr response(alloc_pdu(0, 65536, 1));
    append_operational_params(&target, response.get());
    set_session_params(&initiator, response.get());
    EXPECT_EQ(initiator.max_recv_data_segment_length, 262144u);
    // The target alone would allow 1048576, as its table of defaults shows, so the initiator's
    // lower limit decides the burst length here.
    EXPECT_EQ(initiator.max_burst_length, 262144u);
    EXPECT_EQ(initiator.first_burst_length, 262144u);
    EXPECT_EQ(initiator.default_time2wait, 0u);
    EXPECT_EQ(initiator.max_outstanding_r2t, 1);
    EXPECT_EQ(initiator.bool_keys & ISCSI_KEY_INITIAL_R2T, 0);
    EXPECT_NE(initiator.bool_keys & ISCSI_KEY_IMMEDIATE_DATA, 0);
    EXPECT_EQ(iscsi_session_digest_flags(&target), 0);
}

}  // namespace
