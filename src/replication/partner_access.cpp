// Who may use the partner path (a session's partner rights, kept until
// the store changes), and the pre-check of a new application's partner.
#include "replication/partner_access.h"

#include "common/result_codes.h"
#include "configdb/access.h"
#include "eventlog/eventlog.h"
#include "iscsi/chap.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"
#include "partner/partner_claim_command.h"
#include "platform/inetaddr.h"
#include "platform/winbase.h"
#include "replication/replication_application.h"
#include "replication/partner_source.h"
#include "scsi/unit_seams.h"
#include "targets/iscsi_target.h"

#include <cstring>
#include <vector>

namespace {

constexpr int kPrecheckAttempts = 3;
constexpr uint8_t kDeviceTypeMask = 0x1F;
constexpr uint8_t kDiskDeviceType = 0;

// A partner session's rights are asked several times for every command it
// sends; the store's answer is kept in the session until the store commits a
// change, so a link removed or narrowed takes effect at the next command
// without a store read per command or per second on the I/O path.
// store generation (low 32 bits) | super target (1) | target ID (30) |
// verdict (1): one word, so that concurrent checks of one session never see
// a torn answer.
uint64_t PartnerRightsWord(uint64_t generation, ULONG superTarget, DWORD targetId, bool verdict)
{
    return ((generation & 0xFFFFFFFFu) << 32) | (static_cast<uint64_t>(superTarget & 1) << 31) |
           (static_cast<uint64_t>(targetId & 0x3FFFFFFFu) << 1) | (verdict ? 1 : 0);
}

// READ CAPACITY (10) up to three times, then (16) up to three times when
// (10) failed or the disk is too large for it: the partner's size in bytes.
int PartnerSize(iscsi_session* session, LONGLONG* size)
{
    uint32_t last32 = 0, block = 0;
    int rc = -1;
    for (int i = 0; i < kPrecheckAttempts && rc != 0; ++i) rc = iscsi_scsi_read_caps(session, 0, &last32, &block);
    if (rc == 0 && last32 != 0xFFFFFFFFu) {
        *size = (static_cast<LONGLONG>(last32) + 1) * block;
        return 0;
    }
    uint64_t last64 = 0;
    rc = -1;
    for (int i = 0; i < kPrecheckAttempts && rc != 0; ++i) rc = iscsi_scsi_read_caps16(session, 0, &last64, &block);
    if (rc != 0) return rc;
    *size = static_cast<LONGLONG>((last64 + 1) * block);
    return 0;
}

// Whether the partner answers its state command (0xF4) to this session: it
// does only for an account with read-write access on its target.
int PartnerServesPairCommands(iscsi_session* session)
{
    const uint8_t cdb[16] = {0xF4};
    std::vector<uint8_t> state(2040);
    uint32_t length = static_cast<uint32_t>(state.size()), done = 0;
    const int rc = iscsi_scsi_command(session, 0, cdb, nullptr, 0, state.data(), &length, &done);
    return rc == 0 ? 0 : RC_FAILOVER_NEEDS_PARTNER_ACCOUNT;
}

}  // namespace

// The partner path is for the session that logged in with CHAP, under the
// partner synchronisation name, as a user with read-write rights on that
// very target. The name alone, or a guest login, gets the ordinary rights.
BOOL IsAuthenticatedPartner(const iscsi_session* session, void* owner)
{
    if (session == nullptr || owner == nullptr || session->conn == nullptr) return FALSE;
    if (strncmp(session->initiator_name, SCSI_PARTNER_SYNC_INITIATOR, ISCSI_NAME_MAX) != 0) return FALSE;
    const iscsi_conn* conn = session->conn;
    if (conn->auth_kind == ISCSI_AUTH_KIND_NONE || conn->chap_state != CHAP_STATE_DONE || conn->user_name[0] == '\0' ||
        strcmp(conn->user_name, kGuestAccountName) == 0)
        return FALSE;
    auto* target = static_cast<CISCSITarget*>(owner);
    const DWORD targetId = target->GetTargetConfigPtr()->ID;
    const ULONG superTarget = target->IsSuperTargetBase() ? 1 : 0;
    uint64_t* kept = &const_cast<iscsi_session*>(session)->partner_rights;
    const uint64_t last = __atomic_load_n(kept, __ATOMIC_ACQUIRE);
    // Read before the store is asked: a change committed meanwhile moves the
    // number again, so the answer kept below is never newer than its number.
    const uint64_t generation = StoreGeneration();
    const uint64_t key = PartnerRightsWord(generation, superTarget, targetId, false);
    if (last != 0 && (last & ~uint64_t{1}) == key) return (last & 1) != 0 ? TRUE : FALSE;
    DWORD access = ISCSI_ACCESS_REFUSE;
    const bool verdict = getuseraccess(targetId, conn->user_name, &access, superTarget) == 0 &&
                         access == ISCSI_ACCESS_READ_WRITE;
    __atomic_store_n(kept, key | (verdict ? 1 : 0), __ATOMIC_RELEASE);
    return verdict ? TRUE : FALSE;
}

int CheckApplicationPartner(const _ISCSI_APPLICATION* record, const char* sourceTarget, LONGLONG localSize, int rdma)
{
    iscsi_session session;
    // Under the name the application's own sessions log in with: a pair's
    // partner serves its state command only to it, and a partner target
    // that takes one initiator at a time lets it in beside another source's
    // sessions, so that the claim's answer, not a refused login, says why.
    if (LogInToPartner(&session, PartnerEndpointOf(*record), SCSI_PARTNER_SYNC_INITIATOR, rdma != 0) != 0) {
        const int refused = PartnerLoginFailure(session);
        iscsi_session_terminate(&session);
        return refused;
    }
    uint8_t luns[16] = {};
    iscsi_scsi_reportlun(&session, luns);
    _INQUIRYDATA inquiry{};
    int rc = -1;
    for (int i = 0; i < kPrecheckAttempts && rc != 0; ++i) rc = iscsi_scsi_inquiry(&session, 0, &inquiry);
    LONGLONG partnerSize = 0;
    if (rc != 0 || (inquiry.DeviceType & kDeviceTypeMask) != kDiskDeviceType)
        rc = PELLARIX_ERR_CHECK_APP_NOT_DISK;
    else if ((rc = PartnerSize(&session, &partnerSize)) != 0)
        rc = PELLARIX_ERR_CHECK_APP_LOGIN_ERROR;
    else if (record->Type == ISCSI_APPLICATION_TYPE_CLUSTER)
        rc = partnerSize != localSize ? PELLARIX_ERR_CHECK_APP_SIZE_NOT_SAME : PartnerServesPairCommands(&session);
    else
        rc = partnerSize < localSize   ? PELLARIX_ERR_CHECK_APP_TARGET_SMALLER
             : partnerSize > localSize ? PELLARIX_ERR_CHECK_APP_TARGET_LARGER
                                       : 0;
    // The partner's own record of the source that writes to its target.
    std::string holder;
    if (rc == 0) rc = SendPartnerClaim(&session, PartnerClaimAct::Ask, PartnerSourceIdentity(sourceTarget), &holder);
    if (rc == RC_PARTNER_TARGET_CLAIMED) {
        const PartnerEndpoint partner = PartnerEndpointOf(*record);
        char host[netaddr::kMaxAddressText] = "";
        netaddr::inet_ntop(AF_INET, &partner.host, host, sizeof host);
        SysLog(sourceTarget, kLogError, "Target %s cannot copy to partner target %s at %s: %s; each replication needs a "
               "partner target of its own.", sourceTarget, partner.target, host, PartnerClaimHolderWords(holder).c_str());
    }
    iscsi_logout(&session);
    iscsi_session_terminate(&session);
    return rc;
}
