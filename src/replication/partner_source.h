// This server as the source of a partner's copy: the identity it claims a
// partner target with (scsi/partner_claim.h) and the claim itself.
#pragma once

#include "common/records.h"
#include "partner/partner_claim_command.h"
#include "scsi/partner_claim.h"

#include <cstdint>
#include <future>
#include <string>
#include <vector>

struct iscsi_session;

// The file of this server's source identity, in the store's folder.
constexpr const char* kSourceIdentityFileName = "SourceIdentity";

// The source identity of the local target (or super target) named
// sourceTarget: the same for every application of that target and across
// restarts, different for a target of another server (each server keeps a
// random identity of its own in the file "SourceIdentity" beside its store).
uint64_t PartnerSourceIdentity(const char* sourceTarget);

// Where an application's partner target is, and the account it logs in
// with; an empty target for a partner file.
struct PartnerEndpoint {
    ULONG host = 0, port = 0;
    const char* target = "";
    const char* user = "";
    const char* password = "";
};
// The fields point into record.
PartnerEndpoint PartnerEndpointOf(const _ISCSI_APPLICATION& record);
// Initialises session under the initiator name and logs it in to the
// partner; 0 when logged in. The caller terminates the session either way.
int LogInToPartner(iscsi_session* session, const PartnerEndpoint& partner, const char* initiator, bool rdma);
// Why a login to the partner failed: RC_PARTNER_LOGIN_REFUSED when its
// target refused the CHAP login, else PELLARIX_ERR_CHECK_APP_LOGIN_ERROR
// (not reached, or another refusal).
int PartnerLoginFailure(const iscsi_session& session);

// In the background: logs in to the partner of record and releases the
// claim of its source target, so that another source may use the partner
// target (a failover node there leaves the pair). For an application that
// was deleted or moved to another partner. Ready once the first try ended
// (told, refused, or not answered); a partner that did not answer is tried
// again until it answers, for a day at most.
std::shared_future<void> ReleasePartnerClaimLater(const _ISCSI_APPLICATION& record);
// The application of record copies to its partner target again (made or
// moved back there): a release of that target still retrying stops.
void KeepPartnerClaim(const _ISCSI_APPLICATION& record);

// The target (or super target) named target was deleted with these
// applications: their partner targets are released, and so is the record
// of the source that copied to this target.
void ReleaseClaimsOfDeletedTarget(const std::string& target, std::vector<_ISCSI_APPLICATION>* applications);
