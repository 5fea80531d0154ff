// A source's claim on a partner target. A partner target takes the copy of
// one source target; the source says which one it is, before it copies
// anything, in the 16-byte block of the serial-number command (0xF2)
// under tags of its own. A partner that keeps no claims drops a block
// whose tag is not its serial-number tag and answers GOOD, so a source
// talks to it as before; one that keeps them answers a claim on a target
// another source holds with RESERVATION CONFLICT.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <string>

enum class PartnerClaimAct {
    Claim,    // take the target for this source, or keep it
    Release,  // the source no longer writes to the target
    Ask,      // whether a claim would be taken; nothing is recorded
};

inline constexpr ULONG PARTNER_CLAIM_BLOCK_BYTES = 16;
// The SCSI status of a claim (or an ask) on a target another source holds.
inline constexpr UCHAR PARTNER_CLAIM_REFUSED_STATUS = 0x18;
// The SCSI status (CONDITION MET) of a claim taken on a target that held no
// claim of this source: a new replication, or a partner that lost or could
// not read its records since. An older source reads it as taken.
inline constexpr UCHAR PARTNER_CLAIM_NEW_STATUS = 0x04;

// What a partner makes of a claim.
enum PartnerClaimAnswer : int {
    PARTNER_CLAIM_REFUSED = 0,
    PARTNER_CLAIM_TAKEN = 1,
    PARTNER_CLAIM_TAKEN_NEW = 2,
};

// The sense data of a refusal: fixed-format sense (NO SENSE) whose vendor
// bytes name the address the holding source claimed from, so the refused
// source can say who holds the target. A source that reads no such bytes
// still has the status.
inline constexpr ULONG PARTNER_CLAIM_SENSE_BYTES = 36;
// Fills sense with the refusal naming holder (an IPv4 or IPv6 address in
// text; anything else names no one): the sense length.
ULONG MakePartnerClaimRefusalSense(const char* holder, UCHAR sense[PARTNER_CLAIM_SENSE_BYTES]);
// The holder's address a refusal's sense names, or "" when it names none.
std::string ReadPartnerClaimRefusalSense(const UCHAR* sense, ULONG length);

// The block for act by the source `source` (never 0).
void MakePartnerClaimBlock(PartnerClaimAct act, uint64_t source, UCHAR out[PARTNER_CLAIM_BLOCK_BYTES]);
// True when block is a claim block; its act and source then.
bool ReadPartnerClaimBlock(const UCHAR* block, PartnerClaimAct* act, uint64_t* source);
