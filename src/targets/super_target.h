// A super target: one iSCSI target built from volume targets, served either
// as LUNs 0..15 (one volume per LUN) or as one software RAID set over them.
// Commands of a LUN run on that LUN's volume target with a per-LUN copy of
// the login session whose target is the volume.
#pragma once

#include "common/target_records.h"
#include "targets/iscsi_target.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

class CInitiatorDevice;
class CSoftRaid;
class CRaidSCSIRef;

constexpr ULONG SUPER_TARGET_MAX_LUNS = ISCSI_TARGET_EX_MAX_DEVICES;

// How a super target finds its volume targets by name (the server's list of
// targets, compared without case); null when there is none.
struct SuperTargetVolumeFinder {
    CISCSITarget* (*Find)(void* context, const char* name) = nullptr;
    void* Context = nullptr;
};

class CISCSITargetEx : public CISCSITarget {
public:
    // Copies the record with DeviceCount cut to 16 and LunCount not above it.
    CISCSITargetEx(const _ISCSI_TARGET_EX* record, ITargetServerImpl* server, _ISCSI_SERVER_CONFIG* serverConfig,
                   SuperTargetVolumeFinder finder);
    ~CISCSITargetEx() override;

    // --- what login and the SCSI engine ask of a target ---------------------
    ULONG GetLogonAble() override;
    char* GetTargetNamePtr() override { return m_record.TargetName; }
    ULONG GetAuthorizationMode() override { return m_record.ulAuthMode; }
    ULONG GetAllowMultipleInitiator() override { return m_record.bMultipleInitiator; }
    ULONG GetClientAccess(const _CLIENTCONFIG* client) override;
    ULONG GetUserAccess(const char* user) override;

    // --- IDeviceImpl / ISnapshotExImpl by LUN ----------------------------------
    LONGLONG GetCapacity() override;
    int GetHardSerial(BYTE* serial) override;
    int VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) override;
    int VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    ISnapshotImpl* GetSnapshotImplByLun(ULONG lun) override;
    IDeviceImpl* GetDeviceImplByLun(ULONG lun) override;
    ULONG GetLunCount() override { return m_record.LunCount; }
    // The RAID set's bytes (RAID types); -1 without a set.
    using CISCSITarget::DeviceRead;
    using CISCSITarget::DeviceWrite;
    int DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, void* event, ULONG* status);
    int DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, void* event, ULONG* status);

    // --- lifecycle ----------------------------------------------------------------
    // load 1 at start-up: volumes that cannot be bound are skipped (and
    // recorded in the LUN failure mask); load 0: any such volume fails it.
    int EnableTargetEx(ULONG load);
    int DisableTargetEx(ULONG persist);
    int Rebuild();
    int GetTargetConfigEx(_ISCSI_TARGET_EX* out);
    _ISCSI_TARGET_EX* GetTargetConfigExPtr() { return &m_record; }
    int SetTargetConfigEx(const _ISCSI_TARGET_EX* record);
    int GetTargetConfig(_ISCSI_TARGET* out);
    int SetTargetConfig(const _ISCSI_TARGET* record);
    int SaveTarget();
    int AttachToPool(ULONG pool);
    int ModifyVolumeName(const char* oldName, const char* newName);
    // RAID types: the set's status (0 normal, 1 rebuilding, 3 degraded, 4
    // failed), -1 without set. MULTIPLE_LUN: 0, 4 without LUNs, else 3 with
    // *mask the volumes that failed to bind.
    int GetLunStatus(ULONG* mask);
    ULONG GetLunFailureMask() const { return m_lunFailureMask; }
    CISCSITarget* GetTargetByLun(ULONG lun);
    // The unit the applications are attached to as that LUN: the set's own
    // unit for RAID types, the bound volume's unit for a LUN set.
    CSCSIRef* GetApplicationUnitByLun(ULONG lun);
    void GetPerformance(ULONG* readRate, ULONG* writeRate, ULONG* avgReadRate, ULONG* avgWriteRate,
                        ULONG* readLatency, ULONG* writeLatency);
    void GetPortal(_ISCSI_TARGET_PORTAL* out, ULONG* count);
    void GetPortal6(_ISCSI_TARGET_PORTAL6* out, ULONG* count);
    CSoftRaid* GetRaidSet() const { return m_raid; }

    // --- applications (super_target_applications.cpp) ----------------------------
    // A new application (load 0: stored first) or a stored one (load 1),
    // attached to the RAID unit as LUN 0, or to every bound volume's unit
    // under its LUN. Nothing is left behind on failure.
    int CreateApplication(_ISCSI_APPLICATION* record, CTargetApplication** out, ULONG load);
    // The application of list 1 whose handle (its address) this is, null
    // for any other value. The handle is compared, never dereferenced, and
    // no reference is taken: the caller holds the target's link lock while
    // it uses the answer.
    CTargetApplication* FindApplicationByHandle(MHANDLE handle);
    bool IsRaidType() const;

    // --- sessions and PDUs (super_target_sessions.cpp) ---------------------------
    // A LUN's commands run on its volume target with the login session
    // itself: the session's command window and status numbers live in it,
    // so a copy per LUN would answer with numbers the connection never
    // announced.
    void SetSession(iscsi_session* session);
    // The session ends: the super target forgets it when it was the bound one.
    void ClearSessionVirtualWrite(iscsi_session* session);
    // The bound session when the LUN has a volume; null from 16 on.
    iscsi_session* GetSessionByLun(ULONG lun);
    // Queues a SCSI Command or Data-Out PDU on the LUN's volume target; null
    // when nothing was queued (the caller still owns the PDU).
    PDU* QueueScsiPdu(iscsi_pdu_incore* pdu, iscsi_session* session, CISCSITarget* lunTarget, ULONG recall,
                      void* socketContext, void* ioContext, ITargetServerImpl* server, bool runHereIfIdle = false);

    // Which LUN a write of the session went to, so that its Data-Out PDUs
    // follow it (their own LUN field is reserved for unsolicited data).
    void NoteWriteLun(const iscsi_session* session, uint32_t itt, ULONG lun);
    bool WriteLun(const iscsi_session* session, uint32_t itt, ULONG* lun);

private:
    int BindVolumes(ULONG load);
    // The set over m_members[0..count); datacenter names the log line.
    int EnableRaidSet(ULONG load, ULONG count, bool datacenter);
    // One remote device per configured target, then the set over them.
    int EnableDatacenterSet(ULONG load);
    void DeleteRaidSet();
    bool IsDatacenterLun(ULONG lun) const;
    int EnableFailed(int result);
    // Creates the stored applications while the target enables.
    int LoadApplicationsEx();
    void DetachAll();
    void RecordToPlainConfig();

    _ISCSI_TARGET_EX m_record;
    SuperTargetVolumeFinder m_finder;
    CISCSITarget* m_slots[SUPER_TARGET_MAX_LUNS] = {};
    CSoftRaid* m_raid = nullptr;
    IDeviceImpl* m_members[SUPER_TARGET_MAX_LUNS] = {};
    // The members of a data-center set, owned; they outlive the set.
    CInitiatorDevice* m_remote[SUPER_TARGET_MAX_LUNS] = {};
    std::atomic<iscsi_session*> m_boundSession{nullptr};
    LONGLONG m_totalCapacity = 0;
    ULONG m_lunFailureMask = 0;

    // Writes by (login session, ITT); bounded, under m_writeLock, which is
    // taken alone.
    std::mutex m_writeLock;
    std::map<std::pair<const iscsi_session*, uint32_t>, ULONG> m_writeLuns;
};

// Registers the unit hooks super targets answer (LUN count for REPORT LUNS,
// the naming record of a RAID unit); idempotent.
void InstallSuperTargetHooks();
// Adds (live) or removes the super target from those the hooks may look into.
void RegisterSuperTarget(const CISCSITargetEx* target, bool live);
