// CHAP steps of a login.
#include "iscsi/chap.h"

#include "iscsi/chap_codec.h"
#include "platform/pal.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"
#include "iscsi/textkeys.h"
#include "platform/md5.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Runs the target and initiator ends of a CHAP exchange. On the target, cmnd_exec_auth_chap goes
// by the connection's chap_state: the first request is given an algorithm, identifier and
// challenge, which stay on the connection, and the next request's response is checked against them
// before the initiator's own challenge, if any, is answered. Secrets come from the plugged-in
// store, either read ahead into a chap_user_secrets record or fetched during the check. The
// initiator makes its offer, reads the challenge into its connection, and then builds the response
// from the values kept there.
constexpr int kChallengeMin = 25;
// Lengths run from 25 to 25 + 24 = 49 bytes. If either constant grows, ISCSI_CHAP_CHALLENGE_MAX
// must still hold the longest length, because the buffers in createChallenge and on the connection
// are sized by it.
constexpr int kChallengeSpread = 25;
constexpr int kMutualChallengeMax = 1024;
// An initiator's challenge shorter than an MD5 digest lets a recorded or
// guessed answer of ours serve again: such a mutual request is refused.
constexpr int kMutualChallengeMin = CHAP_MD5_LENGTH;

// Holds only the pointer, so the store must outlive its use here. Each reader loads it once and
// uses that copy for both the null tests and the call, so a change in between cannot slip past the
// tests.
std::atomic<const chap_secret_store*> g_store{nullptr};

// A secret buffer that is wiped when it goes out of scope.
struct SecretBuffer {
    // Starts empty so that a store call that writes nothing leaves an empty secret, which the
    // checks refuse.
    char text[CHAP_SECRET_MAX] = {};
    // OPENSSL_cleanse is used because a plain memset on a dying object may be optimized away.
    ~SecretBuffer() { OPENSSL_cleanse(text, sizeof text); }
};

// Doubles as the validity test for an algorithm number: callers take a negative result as "unknown
// algorithm" before they size or compute a digest.
int digestLength(int algorithm) {
    if (algorithm == CHAP_ALG_MD5) return CHAP_MD5_LENGTH;
    if (algorithm == CHAP_ALG_SHA1) return CHAP_SHA1_LENGTH;
    return -1;
}

// Anything other than MD5 is computed as SHA-1, so the algorithm must have passed digestLength
// first. The secret is measured with strlen and must be terminated. The digest buffer needs room
// for 20 bytes to suit both algorithms.
int calcDigest(int algorithm, uint32_t identifier, const char* secret, const uint8_t* challenge,
               size_t challengeLength, uint8_t* digest) {
    size_t secretLength = strlen(secret);
    if (algorithm == CHAP_ALG_MD5)
        return chap_calc_digest_md5(identifier, secret, secretLength, challenge, challengeLength, digest);
    return chap_calc_digest_sha1(identifier, secret, secretLength, challenge, challengeLength, digest);
}

// The first listed algorithm this system knows: 5 or 7, else -1.
int chooseAlgorithm(char* list) {
    char* cursor = list;
    // The initiator's order decides: "6,7,5" skips 6 and yields SHA-1. Items are compared as exact
    // text, so "05" does not match. strsep writes terminators into the list, which is therefore
    // used up by the call.
    for (char* item = strsep(&cursor, ","); item != nullptr; item = strsep(&cursor, ",")) {
        if (strcmp(item, "5") == 0) return CHAP_ALG_MD5;
        if (strcmp(item, "7") == 0) return CHAP_ALG_SHA1;
    }
    return -1;
}

// Keys are appended all or nothing: on failure the segment is cut back.
class ResponseKeys {
public:
    // Remembers the data length before the first key, the point commit() cuts back to.
    explicit ResponseKeys(iscsi_pdu_incore* pdu) : m_pdu(pdu), m_mark(pdu_data_length(pdu)) {}
    // After one failure the later calls add nothing, so callers may ignore each result and test
    // commit() alone.
    bool add(const char* key, const char* value) {
        m_ok = m_ok && add_key_value(m_pdu, key, value) == 0;
        return m_ok;
    }
    // Must be called after the last add: without it, keys added before a failure would stay in the
    // segment.
    bool commit() {
        if (!m_ok) pdu_set_data_length(m_pdu, m_mark);
        return m_ok;
    }

private:
    iscsi_pdu_incore* m_pdu;
    uint32_t m_mark;
    bool m_ok = true;
};

// First target step: picks the algorithm, draws a fresh challenge, writes the three keys and
// records what verifyResponse will need.
int createChallenge(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, iscsi_conn* conn) {
    char list[64];
    if (get_key_value("CHAP_A", request, list, sizeof list) != 1) return CHAP_ERR_FORMAT;
    int algorithm = chooseAlgorithm(list);
    if (algorithm < 0) return CHAP_ERR_FORMAT;
    // Identifier and challenge come from the kernel's cryptographic source:
    // a predictable challenge lets a recorded response be replayed.
    uint8_t random[1 + 1 + ISCSI_CHAP_CHALLENGE_MAX];
    // One draw serves everything: byte 0 is the identifier, byte 1 picks the length, and the
    // challenge starts at byte 2.
    if (PAL_SecureRandom(random, sizeof random) != 0) return CHAP_ERR_INTERNAL;
    const uint32_t identifier = random[0];
    // For example, a random byte of 60 gives 60 % 25 = 10 and a challenge of 35 bytes.
    const int length = kChallengeMin + random[1] % kChallengeSpread;
    char idText[8], challengeText[2 + 2 * ISCSI_CHAP_CHALLENGE_MAX + 1];
    snprintf(idText, sizeof idText, "%u", identifier);
    chap_encode_string(random + 2, static_cast<size_t>(length), challengeText, CHAP_ENCODING_HEX);
    ResponseKeys keys(response);
    keys.add("CHAP_A", algorithm == CHAP_ALG_MD5 ? "5" : "7");
    keys.add("CHAP_I", idText);
    keys.add("CHAP_C", challengeText);
    if (!keys.commit()) return CHAP_ERR_INTERNAL;
    // The connection changes only after the keys are in the response, so a failed step leaves its
    // state and any earlier challenge as they were.
    conn->chap_algorithm = algorithm;
    conn->chap_identifier = identifier;
    conn->chap_challenge_length = length;
    memcpy(conn->chap_challenge, random + 2, static_cast<size_t>(length));
    conn->chap_state = CHAP_STATE_CHALLENGED;
    OPENSSL_cleanse(random, sizeof random);
    return CHAP_OK;
}

// Checks the initiator's response; on success the verified name and secret
// are left in the outputs.
int verifyResponse(const iscsi_pdu_incore* request, const iscsi_conn* conn, const chap_user_secrets* known,
                   char* name, SecretBuffer* secret, int* access) {
    char value[256];
    if (get_key_value("CHAP_N", request, name, ISCSI_NAME_MAX) != 1) return CHAP_ERR_FORMAT;
    if (get_key_value("CHAP_R", request, value, sizeof value) != 1) return CHAP_ERR_FORMAT;
    // The response may be in either encoding, whichever was used for the challenge; its own prefix
    // decides.
    const int encoding = chap_check_encoding_format(value);
    if (encoding < 0) return CHAP_ERR_FORMAT;
    const int length = digestLength(conn->chap_algorithm);
    if (length < 0) return CHAP_ERR_INTERNAL;
    uint8_t received[CHAP_SHA1_LENGTH], expected[CHAP_SHA1_LENGTH];
    // Passing the digest length as the buffer size refuses longer values. A hex response with
    // fewer digits is right-aligned behind zero bytes, so for MD5 up to 32 digits are accepted.
    if (chap_decode_string(value, received, static_cast<size_t>(length), encoding) != 0) return CHAP_ERR_FORMAT;
    if (known != nullptr) {
        // A record that was never filled, or was filled for another name, counts as a failed login
        // and does not fall back to the store.
        if (!known->read || strcmp(known->name, name) != 0) return CHAP_ERR_AUTH;
        *access = known->access;
        memcpy(secret->text, known->secret, sizeof secret->text);
    } else {
        const chap_secret_store* store = g_store.load();
        if (store == nullptr || store->checkuseraccess == nullptr) return CHAP_ERR_AUTH;
        *access = store->checkuseraccess(name, secret->text);
    }
    // Ends the text inside the buffer whatever was copied into it, since strlen runs over it next.
    secret->text[CHAP_SECRET_MAX - 1] = '\0';
    // An unknown user or an empty secret never authenticates: a response
    // computed over the empty secret must not open the door.
    if (*access < 0 || secret->text[0] == '\0') return CHAP_ERR_AUTH;
    calcDigest(conn->chap_algorithm, conn->chap_identifier, secret->text, conn->chap_challenge,
               static_cast<size_t>(conn->chap_challenge_length), expected);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right.
    return CRYPTO_memcmp(expected, received, static_cast<size_t>(length)) == 0 ? CHAP_OK : CHAP_ERR_AUTH;
}

// Answers the initiator's own challenge, when it sent one.
int answerMutual(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, const iscsi_conn* conn,
                 const chap_user_secrets* known, const char* userName, const SecretBuffer& userSecret,
                 bool* answered) {
    char idText[8];
    *answered = false;
    // A challenge without its identifier (or the other way round) asks for
    // an answer the initiator could not check: the request is malformed.
    char anyChallenge[2];
    // CHAP_I decides whether mutual CHAP is wanted. With neither key the step succeeds and the
    // response gets no keys.
    const bool hasId = get_key_value("CHAP_I", request, idText, sizeof idText) == 1;
    if (!hasId) return get_key_value("CHAP_C", request, anyChallenge, sizeof anyChallenge) == 1 ? CHAP_ERR_FORMAT : CHAP_OK;
    // Only the low byte goes into the digest, as the CHAP identifier is a single octet.
    const uint32_t identifier = static_cast<uint32_t>(iscsi_key_number(idText)) & 0xFF;
    // One byte more than the longest accepted value, so a longer one is seen
    // and refused instead of being cut to something that decodes.
    constexpr int kTextSize = 2 + 2 * kMutualChallengeMax + 2;
    auto* challengeText = static_cast<char*>(malloc(kTextSize));
    if (challengeText == nullptr) return CHAP_ERR_INTERNAL;
    // Starts as a format error and turns to success only when every test below passes, so the text
    // buffer is freed at one place for all outcomes.
    int rc = CHAP_ERR_FORMAT;
    uint8_t challenge[kMutualChallengeMax];
    int length = -1, encoding = -1;
    // The longest accepted text is 2 + 2 * 1024 = 2050 characters; the buffer takes 2051 and a
    // terminator, so a text that reaches 2051 is refused.
    if (get_key_value("CHAP_C", request, challengeText, kTextSize) == 1 &&
        strlen(challengeText) < kTextSize - 1 && (encoding = chap_check_encoding_format(challengeText)) > 0)
        length = chap_decoded_length(challengeText, encoding);
    if (length >= kMutualChallengeMin && length <= kMutualChallengeMax &&
        chap_decode_string(challengeText, challenge, static_cast<size_t>(length), encoding) == 0)
        rc = CHAP_OK;
    free(challengeText);
    if (rc != CHAP_OK) return rc;
    // A challenge equal to ours would let the initiator replay our own answer.
    if (length == conn->chap_challenge_length &&
        memcmp(challenge, conn->chap_challenge, static_cast<size_t>(length)) == 0)
        return CHAP_ERR_FORMAT;
    // Checked before any secret is fetched; the length is later cast to size_t, where -1 would
    // become a huge count.
    if (digestLength(conn->chap_algorithm) < 0) return CHAP_ERR_INTERNAL;
    SecretBuffer mutual;
    if (known != nullptr) {
        // mutualRead stays false when the request had no CHAP_I or the store has no mutual lookup;
        // either way there is no secret to answer with.
        if (!known->mutualRead || known->mutualAccess < 0) return CHAP_ERR_AUTH;
        memcpy(mutual.text, known->mutual, sizeof mutual.text);
    } else {
        const chap_secret_store* store = g_store.load();
        if (store == nullptr || store->checkusermutual == nullptr || store->checkusermutual(userName, mutual.text) < 0)
            return CHAP_ERR_AUTH;
    }
    mutual.text[CHAP_SECRET_MAX - 1] = '\0';
    // No mutual secret, or the initiator's own one, proves nothing about us.
    if (mutual.text[0] == '\0' || strcmp(mutual.text, userSecret.text) == 0) return CHAP_ERR_AUTH;
    uint8_t digest[CHAP_SHA1_LENGTH];
    calcDigest(conn->chap_algorithm, identifier, mutual.text, challenge, static_cast<size_t>(length), digest);
    char digestText[2 + 2 * CHAP_SHA1_LENGTH + 1];
    // The answer uses the encoding the initiator chose for its challenge. The buffer is sized for
    // hex SHA-1, 43 characters with terminator; base64 needs 31.
    chap_encode_string(digest, static_cast<size_t>(digestLength(conn->chap_algorithm)), digestText, encoding);
    ResponseKeys keys(response);
    keys.add("CHAP_N", userName);
    keys.add("CHAP_R", digestText);
    if (!keys.commit()) return CHAP_ERR_INTERNAL;
    *answered = true;
    return CHAP_OK;
}

// Second target step. The initiator is verified first, so our own answer is computed only for a
// user who proved the secret. Any failure returns before the connection is touched, leaving it in
// CHAP_STATE_CHALLENGED.
int verifyAndAnswer(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, iscsi_conn* conn,
                    const chap_user_secrets* known) {
    char name[ISCSI_NAME_MAX];
    SecretBuffer secret;
    int access = ISCSI_ACCESS_REFUSE;
    int rc = verifyResponse(request, conn, known, name, &secret, &access);
    if (rc != CHAP_OK) return rc;
    bool answered = false;
    rc = answerMutual(request, response, conn, known, name, secret, &answered);
    if (rc != CHAP_OK) return rc;
    // Everything checked: only now does the connection change.
    conn->access = access;
    // What stays on the connection is an MD5 of the secret, not its text, which SecretBuffer wipes
    // on return.
    memset(conn->secret_digest, 0, sizeof conn->secret_digest);
    MD5_CONTEXT md5;
    MD5Init(&md5);
    MD5Update(&md5, secret.text, static_cast<uint32_t>(strlen(secret.text)));
    MD5Final(conn->secret_digest, &md5);
    snprintf(conn->user_name, sizeof conn->user_name, "%s", name);
    conn->chap_state = CHAP_STATE_DONE;
    return CHAP_OK;
}

}  // namespace

// Passing null unplugs the store; checks that need it then end in CHAP_ERR_AUTH.
void chap_set_secret_store(const chap_secret_store* store) { g_store.store(store); }

// verifyResponse reads the same key into a buffer of ISCSI_NAME_MAX; equal sizes keep its name
// comparison with the record meaningful.
static_assert(sizeof(chap_user_secrets::name) == ISCSI_NAME_MAX, "CHAP_N holds an iSCSI name");

chap_user_secrets::~chap_user_secrets() {
    OPENSSL_cleanse(secret, sizeof secret);
    OPENSSL_cleanse(mutual, sizeof mutual);
}

// Call this with the same request that is then given to cmnd_exec_auth_chap, since the record is
// matched by name there.
void chap_read_user_secrets(const iscsi_pdu_incore* request, chap_user_secrets* out) {
    if (request == nullptr || out == nullptr) return;
    if (get_key_value("CHAP_N", request, out->name, sizeof out->name) != 1) return;
    const chap_secret_store* store = g_store.load();
    if (store == nullptr || store->checkuseraccess == nullptr) return;
    out->access = store->checkuseraccess(out->name, out->secret);
    // Means that the store was asked, not that the user exists: an unknown user leaves a negative
    // access, which verifyResponse refuses.
    out->read = true;
    // The mutual secret is asked for only when the initiator sent a challenge
    // of its own, as the check itself does.
    char idText[8];
    if (get_key_value("CHAP_I", request, idText, sizeof idText) != 1 || store->checkusermutual == nullptr) return;
    out->mutualAccess = store->checkusermutual(out->name, out->mutual);
    out->mutualRead = true;
}

// Hashes the identifier byte, the secret and the challenge, in that order; both ends must feed the
// same order to agree. Writes 16 bytes.
int chap_calc_digest_md5(uint32_t identifier, const char* secret, size_t secretLength, const uint8_t* challenge,
                         size_t challengeLength, uint8_t* digest) {
    const uint8_t id = static_cast<uint8_t>(identifier);
    MD5_CONTEXT context;
    MD5Init(&context);
    MD5Update(&context, &id, 1);
    MD5Update(&context, secret, static_cast<uint32_t>(secretLength));
    MD5Update(&context, challenge, static_cast<uint32_t>(challengeLength));
    MD5Final(digest, &context);
    return 0;
}

// Same input order as the MD5 form, with a 20-byte result. The && chain stops at the first failing
// step, and the context is freed either way before -1 is returned.
int chap_calc_digest_sha1(uint32_t identifier, const char* secret, size_t secretLength, const uint8_t* challenge,
                          size_t challengeLength, uint8_t* digest) {
    const uint8_t id = static_cast<uint8_t>(identifier);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return -1;
    int ok = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) && EVP_DigestUpdate(context, &id, 1) &&
             EVP_DigestUpdate(context, secret, secretLength) &&
             EVP_DigestUpdate(context, challenge, challengeLength) &&
             EVP_DigestFinal_ex(context, digest, nullptr);
    EVP_MD_CTX_free(context);
    return ok ? 0 : -1;
}

int chap_initiator_auth_create_challenge(const iscsi_pdu_incore* request, iscsi_pdu_incore* response,
                                         iscsi_session* session) {
    if (request == nullptr || response == nullptr || session == nullptr || session->conn == nullptr)
        return CHAP_ERR_FORMAT;
    // Creates a new challenge whatever chap_state is, and reports every failure as
    // CHAP_ERR_FORMAT.
    int rc = createChallenge(request, response, session->conn);
    return rc == CHAP_OK ? CHAP_OK : CHAP_ERR_FORMAT;
}

int cmnd_exec_auth_chap(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, iscsi_session* session,
                        const chap_user_secrets* known) {
    if (request == nullptr || response == nullptr || session == nullptr || session->conn == nullptr)
        return CHAP_ERR_FORMAT;
    iscsi_conn* conn = session->conn;
    // The state alone selects the step, so a response sent before any challenge is treated as an
    // offer and needs CHAP_A.
    switch (conn->chap_state) {
    case CHAP_STATE_NONE:
        return createChallenge(request, response, conn);
    case CHAP_STATE_CHALLENGED:
        return verifyAndAnswer(request, response, conn, known);
    case CHAP_STATE_AUTHENTICATED:
    case CHAP_STATE_DONE:
        // Nothing further: a CHAP exchange is not restarted on one connection.
        return CHAP_OK;
    default:
        return CHAP_ERR_INTERNAL;
    }
}

int chap_initiator_offer(iscsi_pdu_incore* request) { return add_key_value(request, "CHAP_A", "5"); }

int chap_initiator_read_challenge(iscsi_conn* conn, const iscsi_pdu_incore* response) {
    // A 49-byte challenge, the longest createChallenge makes, takes 2 + 98 = 100 hex characters
    // and fits in value.
    char algorithm[64], idText[8], value[128];
    if (conn == nullptr || get_key_value("CHAP_A", response, algorithm, sizeof algorithm) != 1 ||
        get_key_value("CHAP_I", response, idText, sizeof idText) != 1 ||
        get_key_value("CHAP_C", response, value, sizeof value) != 1)
        return -1;
    char* cursor = algorithm;
    const char* first = strsep(&cursor, ",");
    // Only the first item counts, as the target answers with its single choice.
    int chosen = strcmp(first, "5") == 0 ? CHAP_ALG_MD5 : strcmp(first, "7") == 0 ? CHAP_ALG_SHA1 : -1;
    int encoding = chap_check_encoding_format(value);
    int length = encoding > 0 ? chap_decoded_length(value, encoding) : -1;
    // A challenge longer than the record's buffer is refused, not cut.
    if (chosen < 0 || length < 1 || length > ISCSI_CHAP_CHALLENGE_MAX) return -1;
    // The decoder checks the whole text before writing, and the other fields are set afterwards,
    // so a refused challenge leaves the connection unchanged.
    if (chap_decode_string(value, conn->chap_challenge, static_cast<size_t>(length), encoding) != 0) return -1;
    conn->chap_algorithm = chosen;
    conn->chap_identifier = static_cast<uint32_t>(iscsi_key_number(idText)) & 0xFF;
    conn->chap_challenge_length = length;
    conn->chap_state = 2;
    return 0;
}

// Needs a successful chap_initiator_read_challenge on the same connection, which supplies the
// algorithm, identifier and challenge hashed here.
int chap_initiator_add_response(const iscsi_conn* conn, iscsi_pdu_incore* request, const char* userName,
                                const char* secret) {
    if (conn == nullptr || userName == nullptr || secret == nullptr) return -1;
    int length = digestLength(conn->chap_algorithm);
    if (length < 0) return -1;
    uint8_t digest[CHAP_SHA1_LENGTH];
    calcDigest(conn->chap_algorithm, conn->chap_identifier, secret, conn->chap_challenge,
               static_cast<size_t>(conn->chap_challenge_length), digest);
    char text[2 + 2 * CHAP_SHA1_LENGTH + 1];
    chap_encode_string(digest, static_cast<size_t>(length), text, CHAP_ENCODING_HEX);
    ResponseKeys keys(request);
    keys.add("CHAP_N", userName);
    keys.add("CHAP_R", text);
    return keys.commit() ? 0 : -1;
}
