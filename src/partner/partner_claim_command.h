// The claim command a source sends over a logged-in session to LUN 0 of
// its partner target (the block of scsi/partner_claim.h in the
// serial-number vendor command).
#pragma once

#include "scsi/partner_claim.h"

#include <cstdint>
#include <string>

struct iscsi_session;

// The claim command's own outcome: 0 when the partner answered it (its
// status in *status), else the transport's failure.
int SendClaimCommand(iscsi_session* session, PartnerClaimAct act, uint64_t source, uint8_t* status);

// Sends act for source to LUN 0 over a logged-in session. 0 when taken,
// RC_PARTNER_TARGET_CLAIMED when another source holds the partner target;
// a partner that keeps no claims, or one that fails the command otherwise,
// answers 0 (the logon and the copy then go on as they would without it).
// A refusal names, in *holder when given, the address the holding source
// claimed from ("" when the partner does not say).
int SendPartnerClaim(iscsi_session* session, PartnerClaimAct act, uint64_t source, std::string* holder = nullptr);
// The words of a refusal for a log line: who holds the partner target.
std::string PartnerClaimHolderWords(const std::string& holder);

// A partner took a claim of source as a new one (it held none of it: it
// lost or could not read its records, or the replication is new): the
// partner may lack writes the source thinks it has. Noted by
// SendPartnerClaim until the source's application takes the notice.
bool PartnerClaimNoticedNew(uint64_t source);
bool TakePartnerClaimNewNotice(uint64_t source);
