// CHAP authentication in the security stage of a login (RFC 1994 as
// profiled by RFC 7143), target and initiator sides, MD5 and SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>

struct iscsi_pdu_incore;
struct iscsi_session;
struct iscsi_conn;

enum : int { CHAP_ALG_MD5 = 5, CHAP_ALG_SHA1 = 7 };
inline constexpr int CHAP_MD5_LENGTH = 16;
inline constexpr int CHAP_SHA1_LENGTH = 20;
inline constexpr int CHAP_SECRET_MAX = 256;  // buffer size, terminator included

// Results of a target-side step.
enum : int {
    CHAP_OK = 0,
    CHAP_ERR_FORMAT = -1,    // missing or malformed key, undecodable value
    CHAP_ERR_AUTH = -2,      // wrong response, unknown user, missing secret
    CHAP_ERR_INTERNAL = -3,  // bad algorithm or state, no memory
};

// Target-side CHAP states.
enum : int {
    CHAP_STATE_NONE = 0,
    CHAP_STATE_CHALLENGED = 1,
    CHAP_STATE_AUTHENTICATED = 2,
    CHAP_STATE_DONE = 3,
};

// Where the target finds secrets: the configuration store plugs its
// checkuseraccess / checkusermutual in here. Both copy the secret (with its
// terminator, at most 255 characters) and answer a negative value for a user
// the store does not know.
struct chap_secret_store {
    int (*checkuseraccess)(const char* userName, char* secret);
    int (*checkusermutual)(const char* userName, char* secret);
};
void chap_set_secret_store(const chap_secret_store* store);

// What a CHAP response is checked against, read from the store ahead of the
// check so that no lock the check needs is held across a store read: the
// named user's answer and secret and, when the initiator asked for mutual
// CHAP, the mutual answer and secret. Wiped when it goes.
struct chap_user_secrets {
    char name[256] = {};  // CHAP_N as the request gave it
    bool read = false;
    int access = -1;  // checkuseraccess's answer
    char secret[CHAP_SECRET_MAX] = {};
    bool mutualRead = false;
    int mutualAccess = -1;  // checkusermutual's answer
    char mutual[CHAP_SECRET_MAX] = {};
    chap_user_secrets() = default;
    chap_user_secrets(const chap_user_secrets&) = delete;
    chap_user_secrets& operator=(const chap_user_secrets&) = delete;
    ~chap_user_secrets();
};
// Fills the record for the user a CHAP response names; nothing read for a
// request without CHAP_N or with no store plugged in.
void chap_read_user_secrets(const iscsi_pdu_incore* request, chap_user_secrets* out);

// With `known` (read by chap_read_user_secrets for this request) the step
// reads nothing from the store; without it, it reads what it needs.
int cmnd_exec_auth_chap(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, iscsi_session* session,
                        const chap_user_secrets* known = nullptr);
int chap_initiator_auth_create_challenge(const iscsi_pdu_incore* request, iscsi_pdu_incore* response,
                                         iscsi_session* session);

int chap_calc_digest_md5(uint32_t identifier, const char* secret, size_t secretLength,
                         const uint8_t* challenge, size_t challengeLength, uint8_t* digest);
int chap_calc_digest_sha1(uint32_t identifier, const char* secret, size_t secretLength,
                          const uint8_t* challenge, size_t challengeLength, uint8_t* digest);

// Initiator side: offer the algorithms, take the target's challenge (0 or
// -1, a challenge longer than the connection's buffer is refused), answer it.
int chap_initiator_offer(iscsi_pdu_incore* request);
int chap_initiator_read_challenge(iscsi_conn* conn, const iscsi_pdu_incore* response);
int chap_initiator_add_response(const iscsi_conn* conn, iscsi_pdu_incore* request, const char* userName,
                                const char* secret);
