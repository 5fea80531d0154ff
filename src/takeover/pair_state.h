// The state a failover node reads, decided from both sides' facts: what this
// node's own steps found, and what its partner really has for it (its
// application for this target, that application's role, whether it answers).
// The node's state changes and every report of it go through DecidePairState,
// so that no node reads WORKING while its partner has no pair to work with.
#pragma once

#include <cstdint>

// What keeps a node from the state its own steps found.
enum class PairGap : uint32_t {
    None = 0,
    // The partner target answers, but no failover application there names
    // this node's target (none made yet, or the node was moved to it).
    PartnerHasNoApplication = 1,
};

struct PairFacts {
    uint32_t found = 0;  // FAILOVER_STATE_* this node's own steps arrived at
    // The partner's last state reply came from a target whose failover
    // application serves or stands by (PARTNER_SYNC_PAIRED).
    bool partnerHasApplication = false;
    // A failover application of the partner claimed this node's target.
    bool partnerClaimedThis = false;
};

struct PairState {
    uint32_t state = 0;
    PairGap gap = PairGap::None;
};

// WORKING only while the partner has the matching application; a node whose
// steps found WORKING without it stands by (PENDING) and says what is missing.
// Every other state is the node's own finding.
PairState DecidePairState(const PairFacts& facts);

// What is missing and what to do, for the node's log and its readers
// (partner names the partner target).
const char* PairGapWords(PairGap gap);
