// What a logical unit needs from the targets and replication layer that
// owns it: the replication applications' hooks, the super target's LUN
// count and identity, the private snapshot store of a virtual-write client
// and the partner check. The owning layer installs them once at start; a
// hook left unset never reports work as done (see each entry).
#pragma once

#include "common/pr_change.h"
#include "common/target_records.h"
#include "scsi/scsi_srb.h"

#include <string>

class CLinkNode;
class CSCSIRef;
class CSnapshot;
class CISCSITargetEx;
class ISnapshotExImpl;

// The fixed initiator name with which a partner server's synchronisation
// initiator logs in.
extern const char SCSI_PARTNER_SYNC_INITIATOR[];
// The fixed initiator name under which the service itself logs in (its
// application pre-checks and its probes of other portals).
extern const char SCSI_SERVICE_INITIATOR[];

struct ScsiUnitHooks {
    // Replication applications attached to a unit (each a CLinkNode of its
    // list 0). Unset while an application is attached: reads and writes
    // are refused, so nothing bypasses a mirror silently.
    ULONG (*ApplicationBeforeRead)(CLinkNode* application, ULONG lun, LARGE_INTEGER offset,
                                   ULONG length, void* buffer, ULONG* done);
    BOOL (*ApplicationBeforeWrite)(CLinkNode* application, ULONG lun, LARGE_INTEGER offset,
                                   ULONG length, void* buffer, ULONG* done);
    BOOL (*ApplicationAfterWrite)(CLinkNode* application, ULONG lun, LARGE_INTEGER offset,
                                  ULONG length, void* buffer, ULONG* done);
    BOOL (*ApplicationBeforeScsiCommand)(CLinkNode* application,
                                         PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb);
    // LunCount of a super target's record; unset: one LUN.
    ULONG (*SuperTargetLunCount)(CISCSITargetEx* superTarget);
    // The record that names a unit whose owner is a super target (its LUN 0
    // target's); null or unset: the unit's own record.
    const _ISCSI_TARGET* (*OwnerIdentityRecord)(void* owner);
    // The private store of a virtual-write client; 0 on success. Unset:
    // every transfer fails with a medium error.
    int (*SnapshotRead)(CSnapshot* store, LARGE_INTEGER offset, ULONG length, void* buffer);
    // RC_WIN32_DISK_FULL from a write: the store is full (its quota).
    int (*SnapshotWrite)(CSnapshot* store, LARGE_INTEGER offset, ULONG length, void* buffer);
    // Puts the store's writes on stable storage (SYNCHRONIZE CACHE, FUA).
    int (*SnapshotFlush)(CSnapshot* store);
    // TRUE when the session authenticated as the configured partner of the
    // unit's target. The partner name alone grants nothing; unset: FALSE.
    BOOL (*SessionIsAuthenticatedPartner)(const iscsi_session* session, void* owner);
    // EXTENDED COPY to or from another target: the target whose configured
    // hard serial is `serial`, held until ReleaseCopyTarget, and only when
    // the session's initiator and user would get the access the copy needs
    // (read for a source, read-write for a destination) logging in to it.
    // Unset or null: refused, with the sense row that says why in *refusal
    // (COPY ABORTED when the target is unknown or out of reach).
    ISnapshotExImpl* (*AcquireCopyTarget)(const UCHAR* serial, const iscsi_session* session,
                                          BOOL destination, ULONG* refusal);
    void (*ReleaseCopyTarget)(ISnapshotExImpl* target);
    // The management call that adds a target (the recorder publishes each
    // ejected disc with it); 0 with the new target's handle. Unset: nothing
    // is published and the recorder logs why.
    int (*AddTarget)(MHANDLE* handle, _ISCSI_TARGET* record, DWORD length);
    // A replication application's state without waiting (1 FAIL, 2 PENDING,
    // 3 WORKING, 4 FAILOVERING) and its unsynchronised amount in *dirty.
    // Unset: 2, as for an application without its device.
    ULONG (*ApplicationStatus)(CLinkNode* application, ULONG* dirty);
    // The PARTNER_SYNC_* bits a failover application adds to the state it
    // tells its partner. Unset: none.
    ULONG (*ApplicationPairFlags)(CLinkNode* application);
    // Hands the unit's reservation-state block (length bytes, freed by the
    // caller on return) to an application; a failover application sends it
    // to the partner, from its queue when `queued`. Unset: nothing is sent.
    // queued 2: only renews the copy the application keeps for a later
    // push, if it keeps one.
    void (*ApplicationSyncPrKey)(CLinkNode* application, const void* block, ULONG length,
                                 ULONG queued);
    // A reservation change (a host's PERSISTENT RESERVE OUT, or a partner's
    // request to order one) for a failover application, which orders it
    // with its partner: 1 when it did, with the answer in *answer (the unit
    // holds the change already); 0 when the unit applies it alone (the
    // partner is out of reach, or this is no failover application). Called
    // with no lock of the unit held. Unset: 0.
    int (*ApplicationPrChange)(CLinkNode* application, IPrChangeUnit* unit, _SCSI_PR_CHANGE* change,
                               BOOL fromPartner, PrAnswer* answer);
    // Puts a partner's 8-byte hard serial into the record that names the
    // unit (LUN 0's target for a super target) and saves it; 0 on success.
    // Unset: the unit's own record takes it, in memory only.
    int (*AdoptHardSerial)(void* owner, const UCHAR* serial);
    // A source's claim (partner_claim.h) on the target or super target
    // owner, from session: a PartnerClaimAnswer (taken, or for an ask
    // would be; taken on a target that held no claim of this source;
    // refused, another source holds the target: *holder then says the
    // address it claimed from). Unset: taken, no claim is kept.
    int (*PartnerClaim)(void* owner, int act, uint64_t source, const iscsi_session* session, std::string* holder);
    // Whether session may change the medium of unit: a partner target a
    // source holds takes changes only from the sessions that carried that
    // source's claim (a refusal is logged here). Unset: TRUE.
    BOOL (*PartnerWriterAllowed)(const CSCSIRef* unit, const iscsi_session* session);
    // TRUE when the application makes its unit a node of a failover pair.
    // Unset: FALSE.
    BOOL (*ApplicationIsPairNode)(CLinkNode* application);
    // Stores a CHAP user's new password; 0 on success. Unset: refused.
    int (*SetUserPassword)(const char* user, const char* password);
    // Deletes a snapshot of the unit that a partner names by vendor command
    // as the management delete does (the snapshot links over it go too);
    // 0 on success. Unset: the unit deletes it alone.
    int (*DeleteSnapshot)(CSCSIRef* unit, MHANDLE snapshot);
};

// The fixed tag that starts every block partner servers exchange through
// the vendor commands; a block with another tag is ignored.
extern const UCHAR SCSI_SYNC_SIGNATURE[8];

// Installs the hooks (copied); null restores the unset table.
void SetScsiUnitHooks(const ScsiUnitHooks* hooks);
const ScsiUnitHooks& GetScsiUnitHooks();
