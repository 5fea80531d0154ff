// CHAP: value encodings, digests checked against the openssl command line,
// and the target's steps against a fake secret store.
#include "iscsi/chap.h"
#include "iscsi/chap_codec.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"
#include "iscsi/textkeys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Expected CHAP responses come from the openssl command line and are compared with what the
// library encodes, or fed to it as login keys, so a digest error shared by both of the library's
// sides would still show. The target tests run cmnd_exec_auth_chap twice on one connection:
// challenge() sends the algorithm offer and verify() sends the name and response. The state
// between the two steps lives in the fixture's conn, so challenge() has to come first, and a test
// that starts another login initialises conn again. Secrets are looked up in g_users through the
// registered fake store.
struct PduDeleter {
    void operator()(iscsi_pdu_incore* p) const { free_pdu(p); }
};
using PduPtr = std::unique_ptr<iscsi_pdu_incore, PduDeleter>;

// Pairs go in in the order given. A key that cannot be added is reported by EXPECT_EQ, which does
// not stop the helper, so the caller still gets a PDU, without that key. The returned pointer owns
// the PDU.
PduPtr textPdu(const std::vector<std::pair<std::string, std::string>>& pairs, int capacity = 8192) {
    PduPtr pdu(alloc_pdu(0, capacity, 1));
    for (const auto& [k, v] : pairs) EXPECT_EQ(add_key_value(pdu.get(), k.c_str(), v.c_str()), 0);
    return pdu;
}

// Any result other than 1 yields "<missing>", so the uninitialised buffer is not read and a failed
// comparison shows readable text.
std::string key(const iscsi_pdu_incore* pdu, const char* name) {
    char value[4096];
    return get_key_value(name, pdu, value, sizeof value) == 1 ? value : "<missing>";
}

// Runs a shell pipeline over a file holding the bytes and answers its output.
std::string opensslOver(const std::vector<uint8_t>& bytes, const std::string& pipeline) {
    // mkstemp overwrites the X characters in place, so the path has to be a writable array; each
    // call gets a file of its own.
    char path[] = "/tmp/iscsi_chap_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    std::string command = pipeline;
    // Only the first "FILE" is replaced, and the pipeline must contain one: otherwise find returns
    // npos and replace throws.
    command.replace(command.find("FILE"), 4, path);
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // pclose waits for the pipeline to end, so nothing in it still needs the file when it is
    // unlinked.
    if (p != nullptr) pclose(p);
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Without the trailing newlines and spaces the output can be compared directly with an encoded
    // string. If popen failed, this is the empty string.
    return out;
}

// CHAP hashes the identifier byte, the secret and the challenge in exactly this order. A
// 17-character secret and a 33-byte challenge give 1 + 17 + 33 = 51 bytes.
std::vector<uint8_t> chapInput(uint8_t id, const std::string& secret, const std::vector<uint8_t>& challenge) {
    std::vector<uint8_t> in(1 + secret.size());
    in[0] = id;
    std::copy(secret.begin(), secret.end(), in.begin() + 1);
    in.insert(in.end(), challenge.begin(), challenge.end());
    return in;
}

// CHAP_R as openssl computes it, hex ("0x") or base64 ("0b").
std::string opensslResponse(const char* algorithm, const std::vector<uint8_t>& input, bool base64) {
    std::string digest = std::string("openssl dgst -") + algorithm;
    // The raw digest is piped on, because base64 has to encode the bytes and not their hex text;
    // -A keeps the result on one line.
    if (base64) return "0b" + opensslOver(input, digest + " -binary FILE | openssl base64 -A");
    // With -r the digest comes first, then a space and the file name, so the text up to the first
    // space is the hex value.
    std::string line = opensslOver(input, digest + " -r FILE");
    return "0x" + line.substr(0, line.find(' '));
}

// The result is 1 for hex, 2 for base64 and -1 for anything else. A prefix with nothing after it
// is refused, while a single digit is enough, and the X may be upper case.
TEST(ChapCodec, EncodingPrefixes) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"0x", -1}, {"0Xab", 1}, {"0bQQ==", 2}, {"1x00", -1}, {"0B", -1}, {"0xa", 1}};
    for (const auto& c : cases) EXPECT_EQ(chap_check_encoding_format(c.value), c.expected) << c.value;
    EXPECT_EQ(chap_check_encoding_format(nullptr), -1);
}

// The count is in decoded bytes: "QUJD" gives 3, "QQ==" gives 1, and the odd digit count of
// "0x123" rounds up to 2. Base64 text must come in groups of four with padding only at the very
// end, and a hex value passed with encoding 2 is refused.
TEST(ChapCodec, DecodedLengths) {
    const struct {
        const char* value;
        int encoding;
        int expected;
    } cases[] = {{"0bQUJD", 2, 3}, {"0bQQ==", 2, 1}, {"0bQUI", 2, -1}, {"0bQUI=", 2, 2},
                 {"0b====", 2, -1}, {"0bQQ=A", 2, -1}, {"0bQ!==", 2, -1}, {"0bQQ==QUJD", 2, -1},
                 {"0x123", 1, 2},  {"0xzz", 1, -1},   {"0x12", 2, -1}};
    for (const auto& c : cases) {
        uint8_t* buffer = nullptr;
        int n = chap_alloc_decode_buffer(c.value, &buffer, c.encoding);
        EXPECT_EQ(n, c.expected) << c.value;
        // A positive count comes with a buffer that the caller owns and releases with free; for -1
        // there is nothing to release.
        if (n > 0) free(buffer);
    }
}

TEST(ChapCodec, DecodeIsRightAlignedAndBounded) {
    // The fill value shows that decoding a short number writes the leading zero byte too: "0x1"
    // into two bytes becomes 00 01.
    uint8_t two[2] = {0xEE, 0xEE};
    EXPECT_EQ(chap_decode_string("0x1", two, 2, 1), 0);
    EXPECT_EQ(two[0], 0x00);
    EXPECT_EQ(two[1], 0x01);
    // Six digits are three bytes, one more than the buffer holds; the value is refused, not cut.
    EXPECT_EQ(chap_decode_string("0x123456", two, 2, 1), -1);
    // A base64 value whose decoded bytes exceed the buffer is refused even when
    // its text is within the buffer's base64 length.
    uint8_t guarded[3] = {0, 0, 0x77};
    EXPECT_EQ(chap_decode_string("0bQUJD", guarded, 2, 2), -1);
    // The third byte lies outside the length of 2 passed in, so it must keep its value even though
    // "QUJD" decodes to three bytes.
    EXPECT_EQ(guarded[2], 0x77);
    uint8_t three[3];
    EXPECT_EQ(chap_decode_string("0bQUJD", three, 3, 2), 0);
    EXPECT_EQ(memcmp(three, "ABC", 3), 0);
}

// Data grows by one byte a pass, so lengths 1 to 40 meet every base64 padding case (one, two or no
// '=') many times over.
TEST(ChapCodec, EncodeRoundTrips) {
    std::vector<uint8_t> data;
    for (int len = 1; len <= 40; ++len) {
        data.push_back(static_cast<uint8_t>(len * 37));
        for (int encoding : {1, 2}) {
            std::string text(chap_encoded_size(data.size(), encoding), '\0');
            chap_encode_string(data.data(), data.size(), text.data(), encoding);
            // chap_encoded_size counts the prefix and the terminating zero. Two bytes in hex need
            // 2 + 4 + 1 = 7, and the text must fill that size exactly.
            EXPECT_EQ(strlen(text.c_str()) + 1, text.size());
            std::vector<uint8_t> back(data.size());
            // Decoding gets a buffer of exactly the original length, so a result that is too long
            // fails here instead of being compared.
            ASSERT_EQ(chap_decode_string(text.c_str(), back.data(), back.size(), encoding), 0) << text;
            EXPECT_EQ(back, data);
        }
    }
}

TEST(ChapDigest, MatchesOpensslForMd5AndSha1) {
    std::vector<uint8_t> challenge;
    for (int i = 0; i < 33; ++i) challenge.push_back(static_cast<uint8_t>(i * 91 + 3));
    const std::string secret = "a secret of sorts";
    auto input = chapInput(0x9C, secret, challenge);
    uint8_t md5[16], sha1[20];
    // The identifier is passed as 0x19C while the openssl input holds 0x9C: only the low eight
    // bits may enter the digest.
    chap_calc_digest_md5(0x19C, secret.data(), secret.size(), challenge.data(), challenge.size(), md5);
    chap_calc_digest_sha1(0x9C, secret.data(), secret.size(), challenge.data(), challenge.size(), sha1);
    for (bool base64 : {false, true}) {
        // The longest text here is SHA-1 in hex, 2 + 40 + 1 = 43 characters, so 64 suffice for all
        // four encodings. Comparing through c_str() stops at the terminator and ignores what
        // follows it.
        std::string ours(64, '\0');
        chap_encode_string(md5, 16, ours.data(), base64 ? 2 : 1);
        EXPECT_EQ(ours.c_str(), opensslResponse("md5", input, base64));
        chap_encode_string(sha1, 20, ours.data(), base64 ? 2 : 1);
        EXPECT_EQ(ours.c_str(), opensslResponse("sha1", input, base64));
    }
}

// The store as the target sees it: users with secrets and mutual secrets.
std::map<std::string, std::pair<std::string, std::string>> g_users;

// An unknown name gives -114. A known one gives 3, which the tests later expect in conn.access,
// even when the stored secret is empty; refusing an empty secret is therefore left to the code
// under test.
int fakeUserAccess(const char* name, char* secret) {
    auto it = g_users.find(name);
    if (it == g_users.end()) return -114;
    strcpy(secret, it->second.first.c_str());
    return 3;
}

// A user without a mutual secret still gives 3, but the buffer is left untouched, so the return
// value alone does not say that a secret was written.
int fakeUserMutual(const char* name, char* secret) {
    auto it = g_users.find(name);
    if (it == g_users.end()) return -114;
    if (!it->second.second.empty()) strcpy(secret, it->second.second.c_str());
    return 3;
}

// The order of the members matters: user lookup first, mutual lookup second. The store is
// registered by address, so it is a namespace constant that outlives each test.
const chap_secret_store kFakeStore{fakeUserAccess, fakeUserMutual};

class ChapTarget : public ::testing::Test {
protected:
    // Three users cover the cases: alice has both secrets, bob has no mutual secret, and empty has
    // no secret at all. The connection is initialised before it is added to the session, through
    // which cmnd_exec_auth_chap reaches it.
    void SetUp() override {
        g_users = {{"alice", {"alice-secret-1", "target-secret-9"}}, {"bob", {"bob-secret-22", ""}},
                   {"empty", {"", ""}}};
        chap_set_secret_store(&kFakeStore);
        iscsi_session_init(&session, "iqn.test:initiator");
        iscsi_conn_init(&conn);
        iscsi_session_add_conn(&session, &conn);
    }
    void TearDown() override { chap_set_secret_store(nullptr); }

    // Step 0; answers the challenge as the initiator records it.
    iscsi_conn challenge(const std::string& algorithms) {
        auto request = textPdu({{"CHAP_A", algorithms}});
        PduPtr response(alloc_pdu(0, 8192, 1));
        EXPECT_EQ(cmnd_exec_auth_chap(request.get(), response.get(), &session), 0);
        EXPECT_EQ(conn.chap_state, CHAP_STATE_CHALLENGED);
        // A second connection plays the initiator: it learns the algorithm, identifier and
        // challenge only from the response PDU, not from the target's own conn.
        iscsi_conn seen;
        iscsi_conn_init(&seen);
        EXPECT_EQ(chap_initiator_read_challenge(&seen, response.get()), 0);
        std::string c = key(response.get(), "CHAP_C");
        EXPECT_EQ(c.substr(0, 2), "0x");
        // The text is the prefix and two digits a byte, so 50 to 98 digits mean a challenge of 25
        // to 49 bytes.
        EXPECT_GE(c.size(), 2u + 50);
        EXPECT_LE(c.size(), 2u + 98);
        return seen;
    }

    // Works from what the initiator side recorded, with the identifier narrowed to the one byte
    // that is hashed. The algorithm is openssl's name for the digest and has to match the one the
    // target chose.
    std::string response(const iscsi_conn& seen, const char* algorithm, const std::string& secret, bool base64) {
        std::vector<uint8_t> challenge(seen.chap_challenge, seen.chap_challenge + seen.chap_challenge_length);
        return opensslResponse(algorithm, chapInput(static_cast<uint8_t>(seen.chap_identifier), secret, challenge),
                               base64);
    }

    // Runs the second step on the fixture's connection and returns its code unchanged: 0 accepted,
    // -1 malformed, -2 not authenticated. The reply is handed over only when asked for; otherwise
    // it is freed on return.
    int verify(const std::vector<std::pair<std::string, std::string>>& keys, PduPtr* out = nullptr) {
        auto request = textPdu(keys);
        PduPtr reply(alloc_pdu(0, 8192, 1));
        int rc = cmnd_exec_auth_chap(request.get(), reply.get(), &session);
        if (out != nullptr) *out = std::move(reply);
        return rc;
    }

    iscsi_session session;
    iscsi_conn conn;
};

// Offers are lists of whole numbers: "15" must not be taken for 5, nor "55" in "55,7". Unknown
// numbers are passed over, so "6,5" ends at 5, and an offer with no known number is refused.
TEST_F(ChapTarget, AlgorithmChoice) {
    const struct {
        const char* offer;
        int rc;
        int algorithm;
    } cases[] = {{"7,5", 0, 7}, {"6,5", 0, 5}, {"5", 0, 5}, {"15", -1, 0}, {"", -1, 0}, {"55,7", 0, 7}};
    for (const auto& c : cases) {
        // Each offer is the first step of a new login, so the state left by the previous case is
        // cleared.
        iscsi_conn_init(&conn);
        PduPtr response(alloc_pdu(0, 8192, 1));
        int rc = cmnd_exec_auth_chap(textPdu({{"CHAP_A", c.offer}}).get(), response.get(), &session);
        EXPECT_EQ(rc, c.rc) << c.offer;
        if (rc == 0) {
            EXPECT_EQ(conn.chap_algorithm, c.algorithm) << c.offer;
        }
        if (rc != 0) {
            EXPECT_EQ(pdu_data_length(response.get()), 0u) << "no partial answer";
        }
    }
}

TEST_F(ChapTarget, AcceptsCorrectResponsesInBothEncodings) {
    const struct {
        const char* offer;
        const char* digest;
        bool base64;
    } cases[] = {{"5", "md5", false}, {"5", "md5", true}, {"7", "sha1", false}, {"7,5", "sha1", true}};
    for (const auto& c : cases) {
        iscsi_conn_init(&conn);
        iscsi_conn seen = challenge(c.offer);
        PduPtr reply;
        EXPECT_EQ(verify({{"CHAP_N", "bob"}, {"CHAP_R", response(seen, c.digest, "bob-secret-22", c.base64)}}, &reply), 0)
            << c.digest << (c.base64 ? " base64" : " hex");
        // Acceptance moves the state on to done and records the user's name and the access value
        // that the store returned.
        EXPECT_EQ(conn.chap_state, CHAP_STATE_DONE);
        EXPECT_STREQ(conn.user_name, "bob");
        EXPECT_EQ(conn.access, 3);
        EXPECT_EQ(pdu_data_length(reply.get()), 0u);  // no mutual challenge, no answer keys
    }
}

// Malformed values give -1. Well-formed ones that do not authenticate give -2, and an unknown name
// gets the same code as a wrong secret.
TEST_F(ChapTarget, RefusesWrongOrMalformedResponses) {
    iscsi_conn seen = challenge("5");
    std::string good = response(seen, "md5", "bob-secret-22", false);
    std::string wrong = response(seen, "md5", "not-the-secret", false);
    const struct {
        const char* name;
        std::string value;
        int rc;
    } cases[] = {
        {"bob", wrong, -2},
        {"nobody", good, -2},
        {"bob", "0x" + std::string(34, 'a'), -1},  // longer than an MD5 digest
        {"bob", "0x" + std::string(31, 'g'), -1},  // not hexadecimal
        {"bob", "0b" + std::string(23, 'A'), -1},  // unpadded base64
        {"bob", "0bAAAA!AAAAAAAAAAAAAAAAA", -1},   // outside the alphabet
        {"bob", "0b" + std::string(24, 'A'), -1},  // 18 bytes into 16
        {"bob", "0z1234", -1},
        {"bob", "0x" + std::string(250, 'f'), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify({{"CHAP_N", c.name}, {"CHAP_R", c.value}}), c.rc) << c.name << " " << c.value;
        // A refusal leaves the challenge standing, which is why all cases can share one challenge
        // and the correct response still succeeds at the end.
        EXPECT_EQ(conn.chap_state, CHAP_STATE_CHALLENGED);
    }
    EXPECT_EQ(verify({{"CHAP_N", "bob"}}), -1);
    EXPECT_EQ(verify({{"CHAP_N", "bob"}, {"CHAP_R", good}}), 0);
}

// The response is the true digest over an empty secret, so a mere comparison would accept it for
// "empty". It must be refused with the same code as "ghost", a name the store does not have.
TEST_F(ChapTarget, EmptySecretNeverAuthenticates) {
    iscsi_conn seen = challenge("5");
    EXPECT_EQ(verify({{"CHAP_N", "empty"}, {"CHAP_R", response(seen, "md5", "", false)}}), -2);
    EXPECT_EQ(verify({{"CHAP_N", "ghost"}, {"CHAP_R", response(seen, "md5", "", false)}}), -2);
}

TEST_F(ChapTarget, LeadingZeroDigitsMayBeLeftOut) {
    // Find a challenge whose MD5 answer starts with a zero digit: strip it.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // About one digest in 16 starts with a zero digit, so each attempt needs a new challenge;
        // the chance of finding none in 200 is a few in a million.
        iscsi_conn_init(&conn);
        iscsi_conn seen = challenge("5");
        std::string r = response(seen, "md5", "bob-secret-22", false);
        if (r[2] != '0') continue;
        // Position 3 skips "0x" and the one zero, leaving 31 digits that must still fill the 16
        // bytes from the right.
        EXPECT_EQ(verify({{"CHAP_N", "bob"}, {"CHAP_R", "0x" + r.substr(3)}}), 0);
        return;
    }
    // Running out of attempts says nothing about the decoder, so the test is skipped, not failed.
    GTEST_SKIP() << "no digest with a leading zero digit in 200 tries";
}

TEST_F(ChapTarget, MutualAnswerMatchesOpenssl) {
    for (bool base64 : {false, true}) {
        iscsi_conn_init(&conn);
        iscsi_conn seen = challenge("5");
        // The initiator's own challenge is 20 bytes, 200 down to 181, and so differs from the
        // target's, whose length is at least 25.
        std::vector<uint8_t> ours;
        for (int i = 0; i < 20; ++i) ours.push_back(static_cast<uint8_t>(200 - i));
        std::string c(chap_encoded_size(ours.size(), base64 ? 2 : 1), '\0');
        chap_encode_string(ours.data(), ours.size(), c.data(), base64 ? 2 : 1);
        PduPtr reply;
        ASSERT_EQ(verify({{"CHAP_N", "alice"},
                          {"CHAP_R", response(seen, "md5", "alice-secret-1", base64)},
                          {"CHAP_I", "77"},
                          {"CHAP_C", c.c_str()}},
                         &reply),
                  0);
        EXPECT_EQ(key(reply.get(), "CHAP_N"), "alice");
        // The target hashes identifier 77, alice's mutual secret and our challenge, and answers in
        // the encoding that the request used.
        EXPECT_EQ(key(reply.get(), "CHAP_R"), opensslResponse("md5", chapInput(77, "target-secret-9", ours), base64));
    }
}

TEST_F(ChapTarget, MutualRefusals) {
    // 32 digits are 16 bytes, one more than the case refused for having 15, so the cases that use
    // it fail for the reason beside them.
    const std::string sixteen = "0x" + std::string(32, '7');
    const struct {
        const char* name;
        const char* secret;
        const char* id;  // CHAP_I, or null when the request leaves it out
        std::string c;   // "own": our own challenge sent back
        int rc;
    } cases[] = {
        {"alice", "alice-secret-1", "1", "own", -1},
        {"alice", "alice-secret-1", "1", "0x" + std::string(2050, '1'), -1},  // 1025 bytes
        {"alice", "alice-secret-1", "1", "0b" + std::string(1368, 'A'), -1},  // 1026 bytes
        {"alice", "alice-secret-1", "1", "0q1234", -1},
        {"alice", "alice-secret-1", "1", "0x01", -1},                          // 1 byte
        {"alice", "alice-secret-1", "1", "0x" + std::string(30, '7'), -1},     // 15 bytes
        {"alice", "alice-secret-1", nullptr, sixteen, -1},                     // a challenge without CHAP_I
        {"bob", "bob-secret-22", "1", sixteen, -2},                            // no mutual secret
    };
    // The one-way response is correct in every case, so each refusal comes from the mutual part.
    // It must leave no answer keys and must not move the state on to done.
    for (const auto& c : cases) {
        iscsi_conn_init(&conn);
        iscsi_conn seen = challenge("5");
        std::string challengeText = c.c;
        if (challengeText == "own") {
            // The target's challenge exists only at run time, so the marker is replaced here. The
            // buffer takes prefix, digits and terminator, 2 + 50 + 1 = 53 for 25 bytes, and the
            // resize below drops the terminator.
            challengeText.assign(2 + 2 * conn.chap_challenge_length + 1, '\0');
            chap_encode_string(conn.chap_challenge, conn.chap_challenge_length, challengeText.data(), 1);
            challengeText.resize(strlen(challengeText.c_str()));
        }
        std::vector<std::pair<std::string, std::string>> keys = {
            {"CHAP_N", c.name}, {"CHAP_R", response(seen, "md5", c.secret, false)}, {"CHAP_C", challengeText}};
        if (c.id != nullptr) keys.emplace_back("CHAP_I", c.id);
        PduPtr reply;
        EXPECT_EQ(verify(keys, &reply), c.rc) << c.c.substr(0, 16) << (c.id == nullptr ? " without CHAP_I" : "");
        EXPECT_EQ(pdu_data_length(reply.get()), 0u);
        EXPECT_EQ(conn.chap_state, CHAP_STATE_CHALLENGED);
    }
}

TEST_F(ChapTarget, ChallengesComeFromASecureSource) {
    // Identifiers vary, and challenges never repeat across many logins.
    std::map<std::string, int> challenges;
    std::map<uint32_t, int> ids;
    for (int i = 0; i < 200; ++i) {
        iscsi_conn_init(&conn);
        iscsi_conn seen = challenge("5");
        // Keyed by the raw bytes with an explicit end, since a challenge may contain zero bytes.
        challenges[std::string(seen.chap_challenge, seen.chap_challenge + seen.chap_challenge_length)]++;
        ids[seen.chap_identifier]++;
        EXPECT_GE(seen.chap_challenge_length, 25);
        EXPECT_LE(seen.chap_challenge_length, 49);
    }
    EXPECT_EQ(challenges.size(), 200u);
    // Identifiers may repeat: 200 random single bytes would give about 139 distinct values, so 50
    // leaves a wide margin while a constant or rarely changing identifier still fails.
    EXPECT_GT(ids.size(), 50u);
}

TEST(ChapInitiator, AnswersAndRefusesOverlongChallenges) {
    iscsi_conn conn;
    iscsi_conn_init(&conn);
    auto ok = textPdu({{"CHAP_A", "5"}, {"CHAP_I", "12"}, {"CHAP_C", "0x" + std::string(100, 'a')}});
    ASSERT_EQ(chap_initiator_read_challenge(&conn, ok.get()), 0);
    // 100 hex digits are 50 bytes, the longest challenge that is accepted here; the refused list
    // below starts at 51.
    EXPECT_EQ(conn.chap_challenge_length, 50);
    PduPtr request(alloc_pdu(0, 512, 1));
    ASSERT_EQ(chap_initiator_add_response(&conn, request.get(), "carol", "carol-secret"), 0);
    std::vector<uint8_t> challenge(50, 0xAA);
    EXPECT_EQ(key(request.get(), "CHAP_R"), opensslResponse("md5", chapInput(12, "carol-secret", challenge), false));
    EXPECT_EQ(key(request.get(), "CHAP_N"), "carol");

    // 102 digits are 51 bytes and 72 base64 characters are 54, both over the limit; the other two
    // have no digits or invalid ones.
    const std::string refused[] = {"0x" + std::string(102, 'a'), "0b" + std::string(72, 'A'), "0x", "0xzz"};
    for (const auto& c : refused) {
        iscsi_conn fresh;
        iscsi_conn_init(&fresh);
        EXPECT_EQ(chap_initiator_read_challenge(&fresh, textPdu({{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", c}}).get()), -1) << c;
    }
    // Algorithm 6 is refused although the other keys are well formed, even on a connection that
    // has already read a good challenge.
    EXPECT_EQ(chap_initiator_read_challenge(&conn, textPdu({{"CHAP_A", "6"}, {"CHAP_I", "1"}, {"CHAP_C", "0x01"}}).get()), -1);
}

}  // namespace
