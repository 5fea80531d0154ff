// The claim command over a logged-in session to the partner target.
#include "partner/partner_claim_command.h"

#include "common/result_codes.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"

namespace {

constexpr uint8_t kSyncDeviceParam = 0xF2;

}  // namespace

int SendClaimCommand(iscsi_session* session, PartnerClaimAct act, uint64_t source, uint8_t* status)
{
    UCHAR block[PARTNER_CLAIM_BLOCK_BYTES];
    MakePartnerClaimBlock(act, source, block);
    uint8_t cdb[16] = {kSyncDeviceParam};
    *status = 0;
    return iscsi_scsi_command_status(session, 0, cdb, block, sizeof block, nullptr, nullptr, nullptr, status);
}

int SendPartnerClaim(iscsi_session* session, PartnerClaimAct act, uint64_t source)
{
    uint8_t status = 0;
    SendClaimCommand(session, act, source, &status);
    return status == PARTNER_CLAIM_REFUSED_STATUS ? RC_PARTNER_TARGET_CLAIMED : 0;
}
