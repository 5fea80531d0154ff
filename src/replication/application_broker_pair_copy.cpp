// A failover pair copies one way at a time: a node asks its partner
// before it copies, and tells it of copies asked for, under way, or ended
// unheard through the flags of its state answer.
#include "replication/application_broker.h"

#include "common/result_codes.h"
#include "platform/winthread.h"
#include "replication/target_synchronize.h"
#include "takeover/failover_device.h"

namespace {

// How long a failover node's asked copy waits for its partner to stand by.
constexpr DWORD kPartnerStandbyWaitMs = 10000;

}  // namespace

int CApplication::StartAskedSync(ULONG quick, ULONGLONG offset, ULONGLONG length, bool copyKnown)
{
    ULONGLONG diffAt = 0, diffBytes = 0;
    bool copies = !quick || (copyKnown && (m_copyRecord.Unfinished() || FoundDifferences(&diffAt, &diffBytes)));
    if (m_takeover != nullptr && !copies && copyKnown) {
        // Differences the partner's verification found are mended from here
        // too; this node does not know where they are, so the whole unit goes.
        uint32_t theirs = 0;
        bool serving = false;
        if (m_takeover->AskPartnerState(&theirs, &serving) && (theirs & PARTNER_SYNC_DIFFERS) != 0) {
            quick = 0;
            offset = length = 0;
            copies = true;
        }
    }
    if (m_takeover == nullptr || !copies) return StartSync(quick, offset, length, copyKnown);
    // The two nodes of a pair copy one way at a time. This node's request is
    // in its own state answer before it asks the partner's: of two requests
    // that cross, at least one sees the other and is refused.
    ++m_pairCopyAsked;
    uint32_t theirs = 0;
    bool serving = false;
    const bool answered = m_takeover->AskPartnerState(&theirs, &serving);
    const bool partnerCopies = answered && (theirs & PARTNER_SYNC_DATA_DUE) != 0;
    // The partner stands by before anything is copied (it sees the request
    // in this node's answer): a host write it took once the copy had read
    // that part would be lost under the copy's data.
    for (DWORD waited = 0; answered && !partnerCopies && serving && waited < kPartnerStandbyWaitMs; waited += 50) {
        Sleep(50);
        if (!m_takeover->AskPartnerState(&theirs, &serving)) break;
    }
    const int rc = partnerCopies ? RC_FAILOVER_PARTNER_COPIES : StartSync(quick, offset, length, copyKnown);
    --m_pairCopyAsked;
    return rc;
}

ULONG CApplication::PairFlags()
{
    if (m_takeover == nullptr) return 0;
    ULONG flags = m_takeover->PairFlags();
    // Writes queued for the partner, or a full copy under way, due or asked
    // for. Differences a verification found name no side: either node may
    // copy them, and the partner need not wait for this one.
    bool running = m_pairCopyAsked.load() != 0 || (m_engines[0] != nullptr && m_engines[0]->IsSynchronising());
    if (running) m_copyRunTold = true;
    else if (CopyEndedUnheard()) running = true;
    const bool foundOnly = m_copyRecord.FoundOnly();
    const bool copying = (m_copyRecord.Unfinished() && !foundOnly) || running;
    if ((flags & PARTNER_SYNC_WRITES_APART) != 0 || copying) flags |= PARTNER_SYNC_DATA_DUE;
    if (running) flags |= PARTNER_SYNC_COPIES;
    if (foundOnly && !running) flags |= PARTNER_SYNC_DIFFERS;
    if (m_takeover->GetStatus(0, nullptr) == FAILOVER_STATE_FAIL) flags |= PARTNER_SYNC_NOT_SERVING;
    return flags | PARTNER_SYNC_PAIRED;
}

bool CApplication::CopyEndedUnheard()
{
    if (m_engines[0] == nullptr) return false;
    // A run ends whole only after its count is up, so a run seen ended here
    // is counted.
    const unsigned done = m_engines[0]->CopiesDone();
    const bool ended = m_copiesTold.exchange(done) != done;
    // A run told while it ran was seen by the partner; one that failed tells
    // nothing.
    const bool heard = m_copyRunTold.exchange(false);
    return ended && !heard;
}

bool CApplication::PartnerFoundDifferences() const
{
    if (m_takeover == nullptr || !m_takeover->PartnerFoundDifferences()) return false;
    // A run this node started after it heard of the finding is its own last
    // word (its synchronisation mends it; the partner's next reply says so).
    const DWORD started = m_engines[0] != nullptr ? m_engines[0]->LastRunStartTick() : 0;
    return started == 0 || static_cast<int32_t>(started - m_takeover->PartnerDiffersSince()) < 0;
}
