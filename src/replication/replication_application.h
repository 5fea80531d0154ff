// Replication applications: `CISCSIApplication` is one application in list
// 1 of its target, holding its record and one `CApplication`, the broker
// attached to the target's logical unit whose hooks the unit calls around
// every host command, and which owns the plug-in device of the type.
#pragma once

#include "common/application_records.h"
#include "replication/application_broker.h"
#include "targets/target_application.h"

#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class CISCSITarget;
class CSCSIRef;

class CISCSIApplication : public CTargetApplication {
public:
    explicit CISCSIApplication(const _ISCSI_APPLICATION* record);
    // Detaches the broker from the target's unit and lets it go.
    ~CISCSIApplication() override;

    // Creates the broker and the device of the type; on failure nothing of
    // either is left.
    int Initialize(CISCSITarget* target, ULONG load) override;
    int GetApplicationConfig(_ISCSI_APPLICATION* out);
    // A mirror or a failover pair: the unit's writes wait for the partner.
    bool WaitsForPartner() const;
    // Called outside the target's link lock (it logs on to a new partner);
    // previous, when given, receives the record as it was before.
    int SetApplicationConfig(const _ISCSI_APPLICATION* record, _ISCSI_APPLICATION* previous = nullptr);
    int RepareConnection(ULONG rebuild);
    _ISCSI_APPLICATION* GetApplicationConfigPtr() override { return &m_record; }
    // A quick one (full 0) copies the ranges known to differ unless
    // copyKnown is false (a new application's first one). Both starts keep
    // the broker for their call, so they may run outside the target's link
    // lock while the application is held.
    int StartSynchronize(ULONG full, LARGE_INTEGER offset, LARGE_INTEGER length, bool copyKnown = true);
    int StartVerifyData();
    // A new application's first one: CApplication::StartFirstSync's answers.
    int StartFirstSynchronize(ULONG full);
    ULONG GetSyncStatus(ULONG* param);
    int CancelSynchronize();
    // The administrator's choice on a split failover pair (CTakeover's
    // answers); RC_FAILOVER_NOT_SPLIT for any other kind.
    int ChooseSplitSide(bool keepLocal);
    void SetSyncStatus(ULONG status);
    int GetSynchronizeResult();
    ULONG GetSynchronizeProgress();
    int GetDifferenceData(ULONG lun, LARGE_INTEGER* start, LARGE_INTEGER* length);
    // Attaches the broker to a unit under a LUN (the unit keeps a link).
    void AttachToUnit(CSCSIRef* unit, ULONG lun) override;
    void StartSyncHelper(CISCSITarget* volume, ULONG lun) override;
    // Detaches the broker from every unit and lets it go (its device with
    // it, once no hook runs on it); called when the application leaves its
    // target's list.
    void Detach() override;
    // Waits, within a partner logon's bound, until the broker let go by
    // Detach has finished closing its device and removing its files: the
    // last hook call may end it on another thread. Not under the link lock.
    void WaitUntilBrokerGone() override;
    // Stores the record: the super-target table for a super target's.
    int StoreRecord();
    // The application is being deleted: its device's files go with it.
    void RemoveFilesOnClose() override;

private:
    _ISCSI_APPLICATION m_record;
    std::shared_ptr<CApplication> m_broker;
    // Ready once the broker's destructor has returned, on whichever thread.
    std::shared_future<void> m_brokerGone;
    std::shared_ptr<CApplication> HeldBroker();
    static ULONG SynchronizeProgressOf(CApplication& broker);
    CISCSITarget* m_target = nullptr;
    std::vector<std::pair<CSCSIRef*, CApplicationLink*>> m_links;
    // Whether the units count this application's writes as waiting for the
    // partner (a failover node serving alone does not wait): under the lock.
    void SetPartnerWait(bool wait);
    // Guards m_links, m_waiting and the broker pointer; the units' own locks
    // are taken under it.
    std::mutex m_waitLock;
    bool m_waiting = true;
    // One change of the configuration at a time (it runs outside the link lock).
    std::mutex m_changeLock;
};

// Installs the application hooks into the units and the partner check.
void InstallApplicationHooks();

// The pre-check of a new application of the local target sourceTarget:
// logs in to the partner as the service initiator, asks INQUIRY and READ
// CAPACITY, compares the partner's size with localSize and asks whether
// the partner target takes this source's copy. 0, -401 to -405, or
// RC_PARTNER_TARGET_CLAIMED.
int CheckApplicationPartner(const _ISCSI_APPLICATION* record, const char* sourceTarget, LONGLONG localSize, int rdma);

// A copy of the record for an answer: partner passwords blanked.
void BlankApplicationSecrets(_ISCSI_APPLICATION* record);
