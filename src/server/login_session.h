// The target side of a connection's login: one Login PDU in, its response out,
// by the stage the connection is at (security, CHAP, operational).
#pragma once

#include "common/target_records.h"
#include "iscsi/chap.h"
#include "iscsi/session.h"
#include "platform/pal.h"
#include "platform/wintypes.h"
#include "server/pdu_build.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

struct iscsi_pdu_incore;
struct _PER_SOCKET_CONTEXT;
struct _CLIENTCONFIG;
class CIocpServer;
class CISCSITarget;

// What the stages share: login status codes (class, detail) and the flags of
// a response (T, CSG, NSG).
namespace login {

inline constexpr uint16_t kStatusSuccess = 0x0000;
inline constexpr uint16_t kTargetNotFound = 0x0200;
inline constexpr uint16_t kAuthFailed = 0x0201;
inline constexpr uint16_t kMissingParameter = 0x0207;
inline constexpr uint16_t kSessionDoesNotExist = 0x020A;
// Class 3: the initiator may try the same login again later.
inline constexpr uint16_t kServiceUnavailable = 0x0301;
inline constexpr uint16_t kOutOfResources = kLoginStatusOutOfResources;

inline constexpr uint8_t kFlagsSecurityToOperational = 0x81;
inline constexpr uint8_t kFlagsOperationalToFull = 0x87;
inline constexpr uint8_t kFlagsOperationalStay = 0x04;

// A text as log lines carry it (control characters escaped).
struct Escaped {
    char text[ISCSI_NAME_MAX * 4];
    explicit Escaped(const char* raw) { PAL_EscapeText(raw != nullptr ? raw : "", text, sizeof text); }
};

// Word i (0..3) of the target record's 16-byte Params, as the medium reads it.
inline uint32_t ParamsWord(const _ISCSI_TARGET* record, int i) {
    uint32_t word;
    std::memcpy(&word, record->Params.Raw + 4 * i, 4);
    return word;
}

}  // namespace login

// What a login step reads from the store, read before the step runs and
// outside every lock: a store read waits on the store's own lock behind
// whatever else uses the store.
struct LoginStoreReads {
    // A CHAP response: the named user's secrets, and that user's access to
    // the target (when a target is known).
    chap_user_secrets chap;
    CISCSITarget* userAccessTarget = nullptr;
    ULONG userAccess = ISCSI_ACCESS_REFUSE;
    // The last operational step: the access the target's users and address
    // filters give the connection.
    CISCSITarget* decisionTarget = nullptr;
    ULONG decidedAccess = ISCSI_ACCESS_REFUSE;
    const char* chapName = "N/A";
};

// The keys of a Login PDU that choose its way.
struct LoginRequestKeys {
    char sessionType[128] = {};
    char authMethod[128] = {};
    char targetName[256] = {};
    explicit LoginRequestKeys(const iscsi_pdu_incore* request);
};

// Drives one connection's login, a PDU at a time; the state lives in the
// connection and session records, so a LoginSession lasts one PDU.
class LoginSession {
public:
    // ctx: the connection's context; null when the PDU came without one
    // (its CHAP response is then not paced).
    LoginSession(CIocpServer& server, iscsi_session* session, _PER_SOCKET_CONTEXT* ctx);

    // The security record's line of a refused login, written as its answer
    // leaves: every refusal of every login step passes here, with the words
    // the refusing step left in the connection (LoginRefusal).
    static void RecordRefusal(_PER_SOCKET_CONTEXT* ctx, const iscsi_pdu_incore* response);

    // A Login PDU; a CHAP response first takes its turn in the pacing of
    // failed CHAP logins and is checked in it (chap.h's check under the
    // server's login lock), the rest of its answer outside the lock.
    // The response, or null with the request freed.
    iscsi_pdu_incore* Handle(iscsi_pdu_incore* request);

private:
    // A CHAP response checked in its pacing turn: the response it was
    // checked into (mutual keys) and the check's result.
    struct ChapCheck {
        iscsi_pdu_incore* response = nullptr;
        int result = 0;
    };

    // --- login_session.cpp: the request, its response, stage dispatch
    // `reads`: what the step needs from the store, read before the step;
    // without it the step reads the store itself. `check`: a CHAP response
    // already checked in its turn, whose response this one continues.
    iscsi_pdu_incore* Respond(iscsi_pdu_incore* request, const LoginStoreReads* reads, const ChapCheck* check);
    // Reads what the step this request starts will need from the store.
    void ReadStore(const iscsi_pdu_incore* request, LoginStoreReads* reads) const;
    // A Login Response to the request, with no status and no keys yet.
    iscsi_pdu_incore* NewResponse(const iscsi_pdu_incore* request);
    // Whether the session's target (or super target) is still served.
    bool TargetValid() const;
    // Leaves the words of why this step refuses the login, for its record line.
    void NoteRefusal(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Why the session's target gives the connection no access, in words:
    // its address filters, its user's access, or the lack of a CHAP login.
    std::string NoAccessReason() const;
    void TraceRequest(const iscsi_pdu_incore* request, const LoginRequestKeys& keys) const;
    void TraceResponse(const char* stage, const iscsi_pdu_incore* response) const;

    // --- login_security.cpp: session type, target, AuthMethod
    void SecurityStage(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, const LoginRequestKeys& keys);
    uint16_t ReadSessionType(const LoginRequestKeys& keys);
    CISCSITarget* FindTarget(const char* targetName, uint16_t* status) const;
    // Answers AuthMethod; false when the initiator offers nothing acceptable.
    bool ChooseAuthMethod(const LoginRequestKeys& keys, CISCSITarget* found, iscsi_pdu_incore* response);
    // A normal session's initiator name and target; the login status.
    uint16_t BindNormalSession(const iscsi_pdu_incore* request, const LoginRequestKeys& keys, CISCSITarget* found);
    void TraceRefusedTarget(const LoginRequestKeys& keys, CISCSITarget* found, bool stopping, uint16_t status) const;

    // --- login_chap.cpp: the CHAP exchange and the pacing of its responses
    void AuthStage(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, const LoginStoreReads* reads,
                   const ChapCheck* check);
    void NoteChapRefusal(const iscsi_pdu_incore* request, int result) const;
    bool IsChapResponse() const;
    // The turns a CHAP response takes: its address, and its initiator name
    // unless that pair logged in lately.
    struct ChapTurn {
        std::vector<std::string> keys;
        bool named = false;
        bool admitted = false;
    };
    // Takes the response's turn and checks the response in it. False when
    // *answer is all there is to send (a refusal, or null with the request
    // freed: the connection ended). A response that waited for a later turn
    // reads the store anew.
    bool CheckChapInTurn(iscsi_pdu_incore* request, std::optional<LoginStoreReads>* reads, ChapCheck* check,
                         iscsi_pdu_incore** answer);
    // The check itself and the record of its outcome, the login lock held.
    void CheckChapResponse(const iscsi_pdu_incore* request, const LoginStoreReads& reads, const ChapTurn& turn,
                           ChapCheck* check);
    iscsi_pdu_incore* RefuseUncheckedChap(iscsi_pdu_incore* request);
    void RecordChapOutcome(const ChapTurn& turn) const;
    std::chrono::steady_clock::time_point TurnDeadline() const;
    // Sleeps until the time unless the connection ends first; false then.
    bool WaitWhileConnected(std::chrono::steady_clock::time_point until) const;

    // --- login_operational.cpp: operational keys, completion, binding, TSIH
    void OperationalStage(const iscsi_pdu_incore* request, iscsi_pdu_incore* response, const LoginStoreReads* reads);
    void EnterFullFeature(const iscsi_pdu_incore* request, iscsi_pdu_incore* response);
    void LockVolume();
    // Completes a normal login: decides the access, makes the client's own
    // media and binds the session to its target. False when refused (the
    // response then carries why).
    bool Finalize(iscsi_pdu_incore* response, const LoginStoreReads* reads);
    ULONG DecideFinalAccess(ULONG mode, const _CLIENTCONFIG* client, const LoginStoreReads* reads,
                            const char** chapName);
    bool AnotherInitiatorWrites(CISCSITarget* target) const;
    void BindClient(CISCSITarget* target, _CLIENTCONFIG* client);
    void Refuse(iscsi_pdu_incore* response, uint16_t status, const std::string& reason);

    // --- login_private_media.cpp: a client's own disk or virtual-write stores
    bool MakePrivateDisk(CISCSITarget* target, _CLIENTCONFIG* client, iscsi_pdu_incore* response);
    void PrepareVirtualWrite(CISCSITarget* target, _CLIENTCONFIG* client);
    int CreateVirtualWriteStores(CISCSITarget* target, const char* prefix, ULONG luns, ULONG* made);
    int CreateVirtualWriteStore(CISCSITarget* target, ULONG lun, const char* filePrefix);
    void DropVirtualWriteStores(CISCSITarget* target, ULONG luns, ULONG made);

    CIocpServer& m_server;
    iscsi_session* m_session;
    iscsi_conn* m_conn;
    _PER_SOCKET_CONTEXT* m_ctx;
};
