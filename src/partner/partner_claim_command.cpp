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

namespace {

int SendClaim(iscsi_session* session, PartnerClaimAct act, uint64_t source, iscsi_scsi_answer* answer)
{
    UCHAR block[PARTNER_CLAIM_BLOCK_BYTES];
    MakePartnerClaimBlock(act, source, block);
    const uint8_t cdb[16] = {kSyncDeviceParam};
    return iscsi_scsi_command_answer(session, 0, cdb, block, sizeof block, answer);
}

}  // namespace

int SendClaimCommand(iscsi_session* session, PartnerClaimAct act, uint64_t source, uint8_t* status)
{
    iscsi_scsi_answer answer;
    const int rc = SendClaim(session, act, source, &answer);
    *status = answer.status;
    return rc;
}

int SendPartnerClaim(iscsi_session* session, PartnerClaimAct act, uint64_t source, std::string* holder)
{
    iscsi_scsi_answer answer;
    SendClaim(session, act, source, &answer);
    const uint8_t status = answer.status;
    if (holder != nullptr)
        *holder = status == PARTNER_CLAIM_REFUSED_STATUS ? ReadPartnerClaimRefusalSense(answer.sense, answer.senseLength)
                                                         : "";
    if (act == PartnerClaimAct::Claim && status == PARTNER_CLAIM_NEW_STATUS) {
        NewClaimNotices& notices = Notices();
        std::lock_guard<std::mutex> hold(notices.lock);
        notices.sources.insert(source);
        notices.count = notices.sources.size();
    }
    return status == PARTNER_CLAIM_REFUSED_STATUS ? RC_PARTNER_TARGET_CLAIMED : 0;
}

std::string PartnerClaimHolderWords(const std::string& holder)
{
    return holder.empty() ? "the partner's log says which source holds it, or why none may"
                          : "it receives the copy of the source at " + holder;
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
