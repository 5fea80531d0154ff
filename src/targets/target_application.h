// A replication application as the target that holds it sees it (list 1
// of CISCSITarget). The replication layer implements it (CISCSIApplication)
// and installs the factory below once at start, so that targets never name
// the layer above them; a hook left unset refuses, it never reports work
// as done.
#pragma once

#include "common/application_records.h"
#include "platform/linklist.h"

class CISCSITarget;
class CSCSIRef;

class CTargetApplication : public CLinkNode {
public:
    // The application's own record (the target fills in its name and ID).
    virtual _ISCSI_APPLICATION* GetApplicationConfigPtr() = 0;
    // Creates the broker and the device of the type; on failure nothing of
    // either is left.
    virtual int Initialize(CISCSITarget* target, ULONG load) = 0;
    // Starts the synchronisation helper of the broker for the volume that
    // serves lun (the target itself, or a super target's bound volume).
    virtual void StartSyncHelper(CISCSITarget* volume, ULONG lun) = 0;
    // Attaches the broker to a unit under a LUN (the unit keeps a link).
    virtual void AttachToUnit(CSCSIRef* unit, ULONG lun) = 0;
    // Detaches the broker from every unit and lets it go; called when the
    // application leaves its target's list.
    virtual void Detach() = 0;
    // Waits until the broker let go by Detach has closed its device and
    // removed its files. Not under the link lock.
    virtual void WaitUntilBrokerGone() = 0;
    // The application is being deleted: its device's files go with it.
    virtual void RemoveFilesOnClose() = 0;
};

struct TargetApplicationHooks {
    // A new application of the record (copied). Unset: no application is
    // made, and the target answers RC_UNSUPPORTED_APPLICATION_TYPE.
    CTargetApplication* (*NewApplication)(const _ISCSI_APPLICATION* record);
    // The pre-check of a new application of the local target sourceTarget
    // against its partner (CheckApplicationPartner). Unset: refused as above.
    int (*CheckPartner)(const _ISCSI_APPLICATION* record, const char* sourceTarget, LONGLONG localSize, int rdma);
};

// Installs the hooks (copied); null restores the unset table.
void SetTargetApplicationHooks(const TargetApplicationHooks* hooks);
const TargetApplicationHooks& GetTargetApplicationHooks();
