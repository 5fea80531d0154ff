// The hooks the units call around every host command, handed on to the
// broker of the application list's link, and their installation.
#include "replication/replication_application.h"

#include "replication/partner_access.h"
#include "replication/partner_claim_records.h"
#include "scsi/unit_seams.h"
#include "targets/target_application.h"

#include <mutex>

namespace {

// The units keep links, not brokers, in their application lists.
CApplication* Broker(CLinkNode* node) { return static_cast<CApplicationLink*>(node)->Broker(); }

// The read, write and command forwarders hand the broker's result back unchanged. Broker's
// static_cast checks nothing, so a node passed here must really be a CApplicationLink.
ULONG HookBeforeRead(CLinkNode* app, ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return Broker(app)->BeforeRead(lun, offset, length, buffer, done);
}

BOOL HookBeforeWrite(CLinkNode* app, ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return Broker(app)->BeforeWrite(lun, offset, length, buffer, done);
}

BOOL HookAfterWrite(CLinkNode* app, ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done)
{
    return Broker(app)->AfterWrite(lun, offset, length, buffer, done);
}

BOOL HookBeforeCommand(CLinkNode* app, PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb)
{
    return Broker(app)->BeforeSCSICommand(srb);
}

ULONG HookStatus(CLinkNode* app, ULONG* dirty) { return Broker(app)->GetStatus(0, dirty); }

ULONG HookPairFlags(CLinkNode* app) { return Broker(app)->PairFlags(); }

BOOL HookIsPairNode(CLinkNode* app) { return Broker(app)->GetType() == ISCSI_APPLICATION_TYPE_CLUSTER; }

CTargetApplication* NewApplication(const _ISCSI_APPLICATION* record) { return new CISCSIApplication(record); }

// The block arrives untyped, so its length has to cover the whole structure before the cast; a
// shorter one is dropped without a word to the caller. A longer one goes on with its full length.
void HookSyncPrKey(CLinkNode* app, const void* block, ULONG length, ULONG queued)
{
    if (length >= sizeof(_SCSI_SYNC_PR_KEY))
        Broker(app)->SyncPRKey(static_cast<const _SCSI_SYNC_PR_KEY*>(block), length, queued);
}

// Any nonzero fromPartner counts as true, and the broker's bool goes back as 1 or 0.
int HookPrChange(CLinkNode* app, IPrChangeUnit* unit, _SCSI_PR_CHANGE* change, BOOL fromPartner, PrAnswer* answer)
{
    return Broker(app)->TakePrChange(unit, change, fromPartner != FALSE, answer) ? 1 : 0;
}

}  // namespace

void InstallApplicationHooks()
{
    static std::once_flag once;
    // Later calls do nothing, and a call that comes in during the first one waits until the hooks
    // are in place.
    std::call_once(once, [] {
        // Starts from the table now in force, so that entries not assigned below keep their values
        // when the whole table is set again.
        ScsiUnitHooks hooks = GetScsiUnitHooks();
        hooks.ApplicationBeforeRead = HookBeforeRead;
        hooks.ApplicationBeforeWrite = HookBeforeWrite;
        hooks.ApplicationAfterWrite = HookAfterWrite;
        hooks.ApplicationBeforeScsiCommand = HookBeforeCommand;
        hooks.ApplicationStatus = HookStatus;
        hooks.ApplicationPairFlags = HookPairFlags;
        hooks.ApplicationIsPairNode = HookIsPairNode;
        hooks.ApplicationSyncPrKey = HookSyncPrKey;
        hooks.ApplicationPrChange = HookPrChange;
        // This one is installed directly, without a forwarder that looks up a broker.
        hooks.SessionIsAuthenticatedPartner = IsAuthenticatedPartner;
        SetScsiUnitHooks(&hooks);
        // The entries are matched to the structure's members by position, so their order must
        // follow its declaration.
        const TargetApplicationHooks applications = {NewApplication, CheckApplicationPartner};
        SetTargetApplicationHooks(&applications);
        InstallPartnerClaimHook();
    });
}
