// Mutual CHAP on the initiator side: the initiator challenges the target
// and checks that the target's answer was made with the expected secret.
#include "iscsi/initiator_internal.h"

#include "iscsi/chap.h"
#include "iscsi/chap_codec.h"
#include "platform/pal.h"
#include "iscsi/textkeys.h"

#include <cstdio>
#include <cstring>

namespace initiator_detail {

namespace {

// The -1 for an unknown algorithm matters to MutualChapCheckAnswer, which stops on it before
// expectedDigest is called.
int digestLength(int algorithm) {
    if (algorithm == CHAP_ALG_MD5) return CHAP_MD5_LENGTH;
    if (algorithm == CHAP_ALG_SHA1) return CHAP_SHA1_LENGTH;
    return -1;
}

// Digests the identifier, secret and challenge as the target should have done. Anything but MD5 is
// taken as SHA-1, so the algorithm must have passed digestLength first.
bool expectedDigest(const MutualChap* mutual, int algorithm, const char* secret, uint8_t* digest) {
    const size_t length = strlen(secret);
    if (algorithm == CHAP_ALG_MD5)
        return chap_calc_digest_md5(mutual->identifier, secret, length, mutual->challenge, kMutualChallengeBytes,
                                    digest) == 0;
    return chap_calc_digest_sha1(mutual->identifier, secret, length, mutual->challenge, kMutualChallengeBytes,
                                 digest) == 0;
}

// Compares without an early exit, so the time taken tells nothing of where
// a forged answer first differs.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t length) {
    // Differing bits pile up and are never cleared: 0x41 against 0x43 leaves 0x02, whatever
    // follows.
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace

// Draws a fresh identifier and challenge for each call and keeps them in mutual, since the answer
// can be checked only against these same values.
int MutualChapAddChallenge(MutualChap* mutual, iscsi_pdu_incore* request) {
    uint8_t identifier = 0;
    if (PAL_SecureRandom(&identifier, 1) != 0 ||
        PAL_SecureRandom(mutual->challenge, sizeof mutual->challenge) != 0)
        return -1;
    mutual->identifier = identifier;
    char idText[8];
    snprintf(idText, sizeof idText, "%u", identifier);
    // Room for the "0x" prefix, two hex digits per byte and the closing zero.
    char challengeText[2 + 2 * kMutualChallengeBytes + 1];
    chap_encode_string(mutual->challenge, sizeof mutual->challenge, challengeText, CHAP_ENCODING_HEX);
    if (add_key_value(request, "CHAP_I", idText) != 0 || add_key_value(request, "CHAP_C", challengeText) != 0)
        return -1;
    // Set last, so a failure above never leaves checkMutual waiting for an answer to an unsent
    // challenge.
    mutual->sent = true;
    return 0;
}

// Returns 1 for a right answer, 0 when the response carries no CHAP_R, and -1 for a wrong or
// malformed one.
int MutualChapCheckAnswer(const MutualChap* mutual, int algorithm, const char* targetSecret,
                          const iscsi_pdu_incore* response) {
    char answer[2 + 4 * CHAP_SHA1_LENGTH];
    if (get_key_value("CHAP_R", response, answer, sizeof answer) != 1) return 0;
    const int length = digestLength(algorithm);
    const int encoding = chap_check_encoding_format(answer);
    // The decoded length must equal the digest's exactly; this also keeps the decoding below
    // within received, which is sized for the longer digest.
    if (length < 0 || encoding < 0 || chap_decoded_length(answer, encoding) != length) return -1;
    uint8_t received[CHAP_SHA1_LENGTH] = {};
    uint8_t expected[CHAP_SHA1_LENGTH] = {};
    if (chap_decode_string(answer, received, static_cast<size_t>(length), encoding) != 0) return -1;
    if (!expectedDigest(mutual, algorithm, targetSecret, expected)) return -1;
    return sameBytes(received, expected, static_cast<size_t>(length)) ? 1 : -1;
}

}  // namespace initiator_detail
