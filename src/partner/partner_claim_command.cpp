// The claim command over a logged-in session to the partner target.
#include "partner/partner_claim_command.h"

#include "common/result_codes.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"

#include <atomic>
#include <mutex>
#include <set>

namespace {

constexpr uint8_t kSyncDeviceParam = 0xF2;

// Sources whose claim a partner took as new, until their application takes
// the notice; a count lets the question at every status read take no lock
// while there is none.
struct NewClaimNotices {
    std::mutex lock;  // guards sources; nothing is taken before it
    std::set<uint64_t> sources;
    std::atomic<size_t> count{0};
};
NewClaimNotices& Notices()
{
    static auto* notices = new NewClaimNotices;  // never freed: a session may claim at exit
    return *notices;
}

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
    if (act == PartnerClaimAct::Claim && status == PARTNER_CLAIM_NEW_STATUS) {
        NewClaimNotices& notices = Notices();
        std::lock_guard<std::mutex> hold(notices.lock);
        notices.sources.insert(source);
        notices.count = notices.sources.size();
    }
    return status == PARTNER_CLAIM_REFUSED_STATUS ? RC_PARTNER_TARGET_CLAIMED : 0;
}

bool PartnerClaimNoticedNew(uint64_t source)
{
    NewClaimNotices& notices = Notices();
    if (notices.count.load() == 0) return false;
    std::lock_guard<std::mutex> hold(notices.lock);
    return notices.sources.count(source) != 0;
}

bool TakePartnerClaimNewNotice(uint64_t source)
{
    NewClaimNotices& notices = Notices();
    if (notices.count.load() == 0) return false;
    std::lock_guard<std::mutex> hold(notices.lock);
    const bool taken = notices.sources.erase(source) != 0;
    notices.count = notices.sources.size();
    return taken;
}
