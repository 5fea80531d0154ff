/*
 * Settles the state a node may read: its own finding stands unless it is WORKING, which the
 * partner's two facts must confirm. The gap returned with the state selects the words for the log.
 */
#include "takeover/pair_state.h"

#include "takeover/failover_device.h"

PairState DecidePairState(const PairFacts& facts)
{
    PairState out{facts.found, PairGap::None};
    if (facts.found != FAILOVER_STATE_WORKING)
        return out;
    if (!facts.partnerHasApplication || !facts.partnerClaimedThis)
        out = {FAILOVER_STATE_PENDING, PairGap::PartnerHasNoApplication};
    return out;
}

const char* PairGapWords(PairGap gap)
{
    switch (gap) {
    case PairGap::PartnerHasNoApplication:
        return "its partner target has no failover application naming this target; create the partner's node "
               "there (naming this target), or move this node to a partner that has one";
    default: return "";
    }
}
