// Super target object: its record, binding its volume targets at enable
// (as LUNs or as members of a RAID set), disable, configuration and the
// device interfaces by LUN.
#include "targets/super_target.h"

#include "common/result_codes.h"
#include "configdb/store.h"
#include "configdb/supertargets_table.h"
#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "iscsi/portal.h"
#include "scsi/raid_unit.h"
#include "scsi/soft_raid.h"
#include "partner/initiator_device.h"
#include "targets/target_portals.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

// The RAID level a super target's set is built with.
constexpr UCHAR kSuperTargetRaidLevel = 5;
// Disable: the first wait for clients, then at most four more.
constexpr DWORD kClientCloseWaitMs = 2000;
// With 2000 ms for each wait, DisableTargetEx sleeps at most 2000 + 4 * 2000 = 10000 ms for
// clients, and it holds m_stateLock all that time.
constexpr int kClientCloseRetries = 4;

// 0 and 0xFFFFFFFF both mark a record without a row in the store. Such a target loads no stored
// portals and is not written back by enable or disable.
bool IdIsStored(ULONG id) { return id != 0 && id != 0xFFFFFFFFu; }

// A name made fit for a log line. The buffer has four bytes for each byte of a record name, since
// escaping makes text longer, and a null name becomes an empty one.
struct EscapedName {
    explicit EscapedName(const char* text) { PAL_EscapeText(text != nullptr ? text : "", value, sizeof value); }
    char value[RECORD_NAME_LENGTH * 4];
};

// DeviceCount is cut first, because LunCount is then held to the cut value: 3 devices and 5 LUNs
// become 3 and 3. The loops that index the fixed device arrays by DeviceCount rely on this bound.
void ClampCounts(_ISCSI_TARGET_EX* record) {
    if (record->DeviceCount > SUPER_TARGET_MAX_LUNS) record->DeviceCount = SUPER_TARGET_MAX_LUNS;
    if (record->LunCount > record->DeviceCount) record->LunCount = record->DeviceCount;
}

}  // namespace

// The base is built without a plain record; RecordToPlainConfig fills that in afterwards from the
// copy taken here. A null record gives an all-zero one, which counts as not stored.
CISCSITargetEx::CISCSITargetEx(const _ISCSI_TARGET_EX* record, ITargetServerImpl* server,
                               _ISCSI_SERVER_CONFIG* serverConfig, SuperTargetVolumeFinder finder)
    : CISCSITarget(server, nullptr, serverConfig), m_finder(finder) {
    InstallSuperTargetHooks();
    m_isSuperTarget = 1;
    if (record != nullptr)
        memcpy(&m_record, record, sizeof m_record);
    else
        memset(&m_record, 0, sizeof m_record);
    m_record.TargetName[sizeof m_record.TargetName - 1] = '\0';
    ClampCounts(&m_record);
    if (IdIsStored(m_record.ID)) {
        ULONG count = 0;
        // The portals are read from the store by ID into m_record, before RecordToPlainConfig
        // copies them on to the base.
        GetPortal(m_record.Portal, &count);
        GetPortal6(m_record.Portal6, &count);
    }
    RecordToPlainConfig();
    RegisterSuperTarget(this, true);
}

CISCSITargetEx::~CISCSITargetEx() {
    RegisterSuperTarget(this, false);
    // Disabling with 0 leaves the stored record alone, so a target that was enabled when its
    // object went away is still stored as enabled.
    if (m_enabled.load() && DisableTargetEx(0) != 0) {
        // Clients would not go, but the object is going: stop for good.
        CriticalSectionGuard hold(&m_stateLock);
        // Threads are started only in EnableRaidSet, after m_unit is set, so a null m_unit means
        // there are none to stop.
        if (m_unit != nullptr) StopThreads();
        m_enabled.store(0);
    }
    DeleteAllApplications();
    DetachAll();
    DeleteRaidSet();
}

// The base's record mirrors the super target's, so the login path and the
// access evaluation read its name, id, authorization and pool from it.
void CISCSITargetEx::RecordToPlainConfig() {
    memcpy(m_config.TargetName, m_record.TargetName, sizeof m_config.TargetName);
    m_config.ID = m_record.ID;
    m_config.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    // The enabled state and the size come from the live members, not from m_record. Code that
    // changes m_enabled or m_totalCapacity has to do so before it calls this function, or the
    // login path sees the old values.
    m_config.bEnable = m_enabled.load();
    m_config.ulAuthMode = m_record.ulAuthMode;
    m_config.bMultipleInitiator = m_record.bMultipleInitiator;
    m_config.InheritAuthorization = m_record.InheritAuthorization;
    m_config.InheritTargetPortal = m_record.InheritTargetPortal;
    m_config.PoolID = m_record.PoolID;
    m_config.DeviceSize = m_totalCapacity;
    memcpy(&m_config.VirtualWrite, &m_record.VirtualWrite, sizeof m_config.VirtualWrite);
    memcpy(m_config.Portal, m_record.Portal, sizeof m_config.Portal);
    memcpy(m_config.Portal6, m_record.Portal6, sizeof m_config.Portal6);
}

// Both types are served as one set at LUN 0 through m_raid and m_unit. They differ in their
// members: local volumes held in m_slots, or remote devices held in m_remote.
bool CISCSITargetEx::IsRaidType() const {
    return m_record.ConfigurationType == TARGET_CONFIGURATION_TYPE_RAID ||
           m_record.ConfigurationType == TARGET_CONFIGURATION_TYPE_DATACENTER;
}

// --- portals ------------------------------------------------------------------------------

void CISCSITargetEx::GetPortal(_ISCSI_TARGET_PORTAL* out, ULONG* count) {
    LoadTargetPortals(GetTargetExPortal, RebuildPortalAddress, m_record.ID, m_serverConfig, out, count);
}

void CISCSITargetEx::GetPortal6(_ISCSI_TARGET_PORTAL6* out, ULONG* count) {
    LoadTargetPortals(GetTargetExPortal6, RebuildPortalAddress6, m_record.ID, m_serverConfig, out, count);
}

// --- login questions ----------------------------------------------------------------------

ULONG CISCSITargetEx::GetLogonAble() {
    if (!m_enabled.load()) return 0;
    if (IsRaidType() && m_raid != nullptr) {
        // A set whose status is 1 takes no logins although the target is enabled. Any other status
        // lets clients in, and so does a multiple-LUN target with volumes missing.
        ULONG detail = 0;
        if (m_raid->GetRaidStatus(&detail) == 1) return 0;
    }
    return 1;
}

// Its own filters are stored under a key of their own (FilterOwnerId).
ULONG CISCSITargetEx::GetClientAccess(const _CLIENTCONFIG* client) { return CISCSITarget::GetClientAccess(client); }

ULONG CISCSITargetEx::GetUserAccess(const char* user) { return CISCSITarget::GetUserAccess(user); }

// --- device interfaces by LUN ----------------------------------------------------------------

LONGLONG CISCSITargetEx::GetCapacity() {
    // With multiple LUNs there is no single device behind the target, so the answer is 0. Each
    // volume gives its own capacity through GetDeviceImplByLun, and their sum is kept in
    // m_totalCapacity.
    if (IsRaidType()) return m_raid != nullptr ? m_raid->GetCapacity() : 0;
    return 0;
}

int CISCSITargetEx::GetHardSerial(BYTE* serial) {
    // A data-center set has no volume slots: its first remote member names it.
    if (m_record.ConfigurationType == TARGET_CONFIGURATION_TYPE_DATACENTER && m_remote[0] != nullptr)
        return m_remote[0]->GetHardSerial(serial);
    // With multiple LUNs, slot 0 is the first volume that could be bound, which need not be the
    // first one in the record.
    if (m_slots[0] == nullptr) {
        SysLog("", kLogWarning, "Configuration error on the superper target.\r\n");
        return -1;
    }
    return m_slots[0]->GetHardSerial(serial);
}

int CISCSITargetEx::DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG*, void*, ULONG*) {
    // Only a set is read as a device through the super target itself. With multiple LUNs,
    // GetDeviceImplByLun hands out the volume, so its reads do not come through here.
    if (!IsRaidType() || m_raid == nullptr) return -1;
    return m_raid->VirtualRead(offset, length, buffer);
}

int CISCSITargetEx::DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG*, void*, ULONG*) {
    if (!IsRaidType() || m_raid == nullptr) return -1;
    return m_raid->VirtualWrite(offset, length, buffer);
}

// For a RAID set, LUN 0 is the set: its bytes are reached through the set's
// unit, never through one member volume, which holds striped data and parity.
int CISCSITargetEx::VirtualRead(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) {
    if (lun >= SUPER_TARGET_MAX_LUNS) return -1;
    if (IsRaidType()) return lun == 0 && m_unit != nullptr ? m_unit->VirtualRead(offset, length, buffer, flags) : -1;
    if (m_slots[lun] == nullptr) return -1;
    // The volume is asked for its LUN 0 whatever LUN it has here: BindVolumes takes no super
    // targets, so a volume is a plain target with one unit. Passing lun on would ask it for a unit
    // it does not have.
    return m_slots[lun]->VirtualRead(0, offset, length, buffer, flags);
}

int CISCSITargetEx::VirtualReadThrough(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer) {
    if (lun >= SUPER_TARGET_MAX_LUNS) return -1;
    if (IsRaidType()) return lun == 0 && m_unit != nullptr ? m_unit->VirtualReadThrough(offset, length, buffer) : -1;
    if (m_slots[lun] == nullptr) return -1;
    return m_slots[lun]->VirtualReadThrough(0, offset, length, buffer);
}

int CISCSITargetEx::VirtualWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) {
    if (lun >= SUPER_TARGET_MAX_LUNS) return -1;
    if (IsRaidType()) return lun == 0 && m_unit != nullptr ? m_unit->VirtualWrite(offset, length, buffer, flags) : -1;
    if (m_slots[lun] == nullptr) return -1;
    return m_slots[lun]->VirtualWrite(0, offset, length, buffer, flags);
}

// Requires m_unit as well, so a data-center target that is not enabled falls through to the slot
// checks and answers null.
bool CISCSITargetEx::IsDatacenterLun(ULONG lun) const {
    return m_record.ConfigurationType == TARGET_CONFIGURATION_TYPE_DATACENTER && lun == 0 && m_unit != nullptr;
}

// A data-center set's members are remote, so its slots stay empty: LUN 0 is
// the set itself.
ISnapshotImpl* CISCSITargetEx::GetSnapshotImplByLun(ULONG lun) {
    if (IsDatacenterLun(lun)) return m_unit;
    if (lun >= SUPER_TARGET_MAX_LUNS || m_slots[lun] == nullptr) return nullptr;
    if (IsRaidType()) return m_unit;
    return m_slots[lun]->GetSnapshotImplByLun(0);
}

IDeviceImpl* CISCSITargetEx::GetDeviceImplByLun(ULONG lun) {
    // For a set the device is the super target, whose DeviceRead and DeviceWrite go to m_raid.
    // Handing out a slot would expose one member's stripes and parity.
    if (IsDatacenterLun(lun)) return this;
    if (lun >= SUPER_TARGET_MAX_LUNS || m_slots[lun] == nullptr) return nullptr;
    if (IsRaidType()) return this;
    return m_slots[lun];
}

// Answers the volume in the slot, also for a RAID set, where it is a member and not what clients
// see as that LUN. It is null for a LUN out of range, an empty slot and a data-center set.
CISCSITarget* CISCSITargetEx::GetTargetByLun(ULONG lun) {
    return lun < SUPER_TARGET_MAX_LUNS ? m_slots[lun] : nullptr;
}

CSCSIRef* CISCSITargetEx::GetApplicationUnitByLun(ULONG lun) {
    if (IsRaidType()) return lun == 0 ? m_unit : nullptr;
    CISCSITarget* volume = GetTargetByLun(lun);
    return volume != nullptr ? volume->GetSCSIRef() : nullptr;
}

// Two scales share this answer. A set gives its own RAID status, or -1 when there is none.
// Multiple LUNs give 0 when all volumes are bound, 4 when none is and 3 when some are. With three
// volumes and the second missing, LunCount is 2, the answer 3 and the mask 1 << 1 = 2. The mask is
// written only with answer 3.
int CISCSITargetEx::GetLunStatus(ULONG* mask) {
    if (IsRaidType()) {
        if (m_raid == nullptr) return -1;
        ULONG detail = 0;
        return static_cast<int>(m_raid->GetRaidStatus(&detail));
    }
    if (m_record.LunCount == m_record.DeviceCount) return 0;
    if (m_record.LunCount == 0) return 4;
    if (mask != nullptr) *mask = m_lunFailureMask;
    return 3;
}

void CISCSITargetEx::GetPerformance(ULONG* readRate, ULONG* writeRate, ULONG* avgReadRate, ULONG* avgWriteRate,
                                    ULONG* readLatency, ULONG* writeLatency) {
    // The outputs are left untouched when the target is not enabled, so the caller has to give
    // them values beforehand.
    if (!m_enabled.load()) return;
    ULONGLONG sums[6] = {};
    for (ULONG i = 0; i < m_record.DeviceCount && i < SUPER_TARGET_MAX_LUNS; ++i) {
        if (m_slots[i] == nullptr) continue;
        ULONG v[6] = {};
        m_slots[i]->GetPerformance(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        for (int k = 0; k < 6; ++k) sums[k] += v[k];
    }
    // The current rates are added up, while the average rates and latencies are divided by the
    // device count: latencies of 2, 4 and 6 give 12 / 3 = 4. The count comes from the record, so
    // an empty slot weighs in as zero, and 1 replaces a count of 0 to keep the division valid.
    const ULONGLONG devices = m_record.DeviceCount != 0 ? m_record.DeviceCount : 1;
    *readRate = static_cast<ULONG>(sums[0]);
    *writeRate = static_cast<ULONG>(sums[1]);
    *avgReadRate = static_cast<ULONG>(sums[2] / devices);
    *avgWriteRate = static_cast<ULONG>(sums[3] / devices);
    *readLatency = static_cast<ULONG>(sums[4] / devices);
    *writeLatency = static_cast<ULONG>(sums[5] / devices);
}

// --- enable and disable ----------------------------------------------------------------------

// Binds the named volumes into the slots; answers the number of slots used
// (k), or a negative error when a volume fails on request (load 0).
int CISCSITargetEx::BindVolumes(ULONG load) {
    EscapedName name(m_record.TargetName);
    const bool raid = m_record.ConfigurationType == TARGET_CONFIGURATION_TYPE_RAID;
    m_lunFailureMask = 0;
    // i is the position in the record, k the next slot to fill. When the second of three volumes
    // fails during a load, multiple LUNs close up to slots 0 and 1 with k = 2, so the third volume
    // becomes LUN 1. A RAID set keeps slot 1 empty and ends with k = 3, since its data layout
    // depends on member positions.
    ULONG k = 0;
    for (ULONG i = 0; i < m_record.DeviceCount && i < SUPER_TARGET_MAX_LUNS; ++i) {
        char* volumeName = m_record.Params.MultiLun.VolumeNames[i];
        // A name from a record may lack its terminator; it is forced here because the lookup and
        // the escaping below read up to it.
        volumeName[RECORD_NAME_LENGTH - 1] = '\0';
        EscapedName volume(volumeName);
        CISCSITarget* target = m_finder.Find != nullptr ? m_finder.Find(m_finder.Context, volumeName) : nullptr;
        int error = 0;
        if (target == nullptr) {
            SysLog("", kLogError,
                   "Enable super target volume bind failed: volume not found. super target: %s, index: %d, volume name: %s.",
                   name.value, i, volume.value);
            error = RC_NO_VOLUME_BOUND;
        } else if (!target->GetEnabled()) {
            SysLog("", kLogError,
                   "Enable super target volume bind failed: volume is disabled. super target: %s, index: %d, volume name: %s.",
                   name.value, i, volume.value);
            error = RC_NO_VOLUME_BOUND;
        } else if (target == this || target->IsSuperTargetBase()) {
            error = RC_NO_VOLUME_BOUND;
        } else {
            // Marks the volume as taken by this super target. DetachAll undoes it with
            // SetAttached(0, this), so a volume has to be put in a slot once this succeeds.
            const int attached = target->SetAttached(1, this);
            if (attached != 0) {
                SysLog("", kLogError,
                       "Enable super target volume bind failed: attach error. super target: %s, index: %d, volume name: %s, error: %d.",
                       name.value, i, volume.value, attached);
                error = attached;
            }
        }
        if (error == 0) {
            m_slots[k++] = target;
            // For a RAID set this sum is provisional: EnableRaidSet replaces it with the capacity
            // of the set.
            m_totalCapacity += target->GetCapacity();
            continue;
        }
        // The bit is the volume's position in the record, not its slot, so the mask still names
        // the right volume after the slots have closed up.
        m_lunFailureMask |= 1u << i;
        // An enable on request is all or nothing. Volumes bound before the failing one stay in
        // their slots until the caller's EnableFailed detaches them.
        if (load == 0) return error;
        // RAID members keep their positions: the failed one leaves a hole.
        if (raid) m_slots[k++] = nullptr;
    }
    return static_cast<int>(k);
}

int CISCSITargetEx::EnableRaidSet(ULONG load, ULONG count, bool datacenter) {
    EscapedName name(m_record.TargetName);
    m_raid = new CSoftRaid(m_record.TargetName, m_members, count);
    // Member journals live beside the configuration store.
    const std::string folder = StoreFolder();
    if (!folder.empty()) m_raid->SetJournalFolder(folder.c_str());
    // A new set is made only by an enable on request, never while loading. The flag is then
    // cleared, and a successful enable on request stores the cleared value; left set, it would
    // have the next such enable create the set again over its data.
    const ULONG create = load == 0 ? static_cast<ULONG>(m_record.Params.Raid.CreateNew != 0) : 0;
    m_record.Params.Raid.CreateNew = 0;
    const int rc = m_raid->Initialize(m_record.Params.Raid.BlockSize, kSuperTargetRaidLevel, 0,
                                      static_cast<UCHAR>(create));
    if (rc != 0) {
        if (datacenter)
            SysLog("", kLogError,
                   "Enable super target failed in datacenter RAID initialize. target name: %s, block size: %d, create new: %d, load mode: %d, device count: %d, error: %d.",
                   name.value, m_record.Params.Raid.BlockSize, create, load, count, rc);
        else
            SysLog("", kLogError,
                   "Enable super target failed in RAID initialize. target name: %s, block size: %d, create new: %d, load mode: %d, error: %d.",
                   name.value, m_record.Params.Raid.BlockSize, create, load, rc);
        DeleteRaidSet();
        return rc;
    }
    auto* unit = new CRaidSCSIRef(static_cast<CISCSITarget*>(this));
    unit->Initialize(m_raid);
    m_unit = unit;
    // Replaces the sum of the members, which also counted the space that parity takes.
    m_totalCapacity = m_raid->GetCapacity();
    // The set's commands run on the super target's own threads.
    if (!StartThreads()) {
        // The threads are stopped before the unit and the set are deleted, because their commands
        // use both.
        StopThreads();
        DeleteRaidSet();
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

int CISCSITargetEx::EnableDatacenterSet(ULONG load) {
    const ULONG count = m_record.DeviceCount;
    // m_members only borrows its pointers. The remote devices belong to m_remote and are deleted
    // in DeleteRaidSet, so entries left from an earlier enable must not stay here.
    for (ULONG i = 0; i < SUPER_TARGET_MAX_LUNS; ++i) m_members[i] = nullptr;
    for (ULONG i = 0; i < count; ++i) {
        m_remote[i] = new CInitiatorDevice();
        // A member that cannot be reached now stays in its position: the set
        // opens without it and its journal brings it in when it answers.
        const int rc = m_remote[i]->Initialize(&m_record.Params.Datacenter.Targets[i]);
        if (rc != 0) {
            EscapedName name(m_record.TargetName);
            EscapedName remote(m_record.Params.Datacenter.Targets[i].TargetName);
            SysLog("", kLogWarning, "Super target %s: remote member %u (%s) is not reachable yet, error %d.", name.value, i,
                   remote.value, rc);
        }
        m_members[i] = m_remote[i];
    }
    return EnableRaidSet(load, count, true);
}

// The unit goes before the set it serves, the set before the members its
// journals watch.
void CISCSITargetEx::DeleteRaidSet() {
    // Callers have stopped the threads by now or never started them. Clearing each pointer makes a
    // second call harmless and lets the LUN functions answer that there is no set.
    delete m_unit;
    m_unit = nullptr;
    delete m_raid;
    m_raid = nullptr;
    for (CInitiatorDevice*& remote : m_remote) {
        delete remote;
        remote = nullptr;
    }
}

// Common end of a failed enable: it releases the volumes, refreshes the base record and hands the
// error back. It does not touch the set or the threads, so a caller that started them takes them
// down first. Nothing is saved, so the stored record stays as it was.
int CISCSITargetEx::EnableFailed(int result) {
    EscapedName name(m_record.TargetName);
    m_enabled.store(0);
    m_record.Enabled = 0;
    SysLog("", kLogError, "Enable super target failed. target name: %s, config type: %d, error: %d.", name.value,
           m_record.ConfigurationType, result);
    DetachAll();
    RecordToPlainConfig();
    return result;
}

void CISCSITargetEx::DetachAll() {
    for (CISCSITarget*& slot : m_slots) {
        // Only volumes in slots were attached, so only they are detached; holes are skipped.
        // Members are just forgotten, as this array does not own them.
        if (slot != nullptr) slot->SetAttached(0, this);
        slot = nullptr;
    }
    for (IDeviceImpl*& member : m_members) member = nullptr;
}

int CISCSITargetEx::EnableTargetEx(ULONG load) {
    EscapedName name(m_record.TargetName);
    // Held to the end, so an enable and a disable of the same target cannot interleave. load is 0
    // for an enable on request; any other value tolerates missing volumes and does not write the
    // record back.
    CriticalSectionGuard hold(&m_stateLock);
    m_totalCapacity = 0;
    if (m_enabled.load()) {
        SysLog("", kLogError, "Enable super target skipped: already enabled. target name: %s, config type: %d.", name.value,
               m_record.ConfigurationType);
        return RC_ALREADY_ENABLED;
    }
    for (CISCSITarget*& slot : m_slots) slot = nullptr;
    const ULONG type = m_record.ConfigurationType;
    int result = 0;
    if (type == TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN || type == TARGET_CONFIGURATION_TYPE_RAID) {
        const int bound = BindVolumes(load);
        if (bound < 0) {
            result = EnableFailed(bound);
        } else if (bound == 0) {
            SysLog("", kLogError,
                   "Enable super target failed: no available volume found. super target: %s, config type: %d, device count: %d, lun mask: %d, load mode: %d.",
                   name.value, type, m_record.DeviceCount, m_lunFailureMask, load);
            result = EnableFailed(RC_NO_VOLUME_BOUND);
        } else if (type == TARGET_CONFIGURATION_TYPE_RAID) {
            m_record.LunCount = 1;
            // bound counts the holes too, so a failed member reaches the set as a null pointer in
            // its own position.
            for (ULONG i = 0; i < SUPER_TARGET_MAX_LUNS; ++i)
                m_members[i] = i < static_cast<ULONG>(bound) ? m_slots[i] : nullptr;
            const int rc = EnableRaidSet(load, static_cast<ULONG>(bound), false);
            if (rc != 0) result = EnableFailed(rc);
        } else {
            // Set to what was really bound. GetLunStatus compares it with DeviceCount to tell a
            // full target from a partial one.
            m_record.LunCount = static_cast<ULONG>(bound);
        }
    } else if (type == TARGET_CONFIGURATION_TYPE_DATACENTER) {
        m_record.LunCount = 1;
        const int rc = m_record.DeviceCount != 0 ? EnableDatacenterSet(load) : RC_NO_VOLUME_BOUND;
        if (rc != 0) result = EnableFailed(rc);
    } else {
        SysLog("", kLogError, "Enable super target failed: unsupported configuration type. target name: %s, config type: %d.",
               name.value, type);
        result = EnableFailed(-1);
    }
    if (result == 0) {
        // A super target whose applications cannot start is not served:
        // its writes would bypass the replication it is configured for.
        const int rc = LoadApplicationsEx();
        if (rc != 0) {
            // Taken down in the reverse order of the start: applications, threads, then the set.
            // EnableFailed comes last because it detaches the volumes the set was using.
            DeleteAllApplications();
            if (m_unit != nullptr) StopThreads();
            DeleteRaidSet();
            result = EnableFailed(rc);
        }
    }
    if (result != 0) return result;
    // Set only after the volumes, the set and the applications are in place, since GetLogonAble
    // lets clients in as soon as it is set.
    m_enabled.store(1);
    m_record.Enabled = 1;
    m_runtimeFlags.fetch_or(TARGET_RUNTIME_ENABLED);
    RecordToPlainConfig();
    // Only an enable on request is written back. A load leaves the store as it is, so the smaller
    // LunCount of a partial bind is not saved.
    if (load == 0 && IdIsStored(m_record.ID)) addedittargetex(&m_record);
    return 0;
}

int CISCSITargetEx::DisableTargetEx(ULONG persist) {
    CriticalSectionGuard hold(&m_stateLock);
    if (!m_enabled.load()) return RC_NOT_ENABLED;
    // Raised while clients are being sent away, and lowered on both ways out from here: the
    // refusal and the finished disable.
    m_stopping.store(1);
    if (GetClientCount() != 0) {
        // The server is asked to close the clients. If there is no server or it does not take the
        // request, they are deleted here. The search starts again from the first client each time
        // because a deletion changes the list, and a failed deletion ends the loop, which would
        // otherwise keep finding the same client.
        if (m_server == nullptr || m_server->QueueTargetClientClose(nullptr, this) != 0) {
            for (CISCSIClient* c = FindFirstClient(); c != nullptr; c = FindFirstClient())
                if (DeleteClient(c) != 0) break;
        }
    }
    if (GetClientCount() != 0) Sleep(kClientCloseWaitMs);
    for (int i = 0; i < kClientCloseRetries && GetClientCount() != 0; ++i) Sleep(kClientCloseWaitMs);
    // Nothing has been taken apart yet, so a refused disable leaves the target enabled and
    // working.
    if (GetClientCount() != 0) {
        m_stopping.store(0);
        return RC_CLIENTS_LOGGED_IN;
    }
    // Cleared before anything is torn down, so that GetLogonAble refuses new logins while the set
    // and the volumes go.
    m_enabled.store(0);
    m_record.Enabled = 0;
    m_runtimeFlags.fetch_and(~TARGET_RUNTIME_ENABLED);
    // Commands already queued on the volumes finish before they lose their owner.
    for (CISCSITarget* slot : m_slots)
        if (slot != nullptr) slot->WaitForTasks(nullptr, 0xFFFFFFFFu, kClientCloseWaitMs);
    // From here the order matters: the threads use the unit, the unit the set, and the set the
    // volumes, so each goes before what it uses. The capacity is zeroed before the base record is
    // refreshed, which copies it.
    if (m_unit != nullptr) StopThreads();
    DeleteAllApplications();
    DeleteRaidSet();
    DetachAll();
    m_totalCapacity = 0;
    RecordToPlainConfig();
    if (persist && IdIsStored(m_record.ID)) addedittargetex(&m_record);
    m_stopping.store(0);
    return 0;
}

int CISCSITargetEx::Rebuild() {
    if (IsRaidType() && m_raid == nullptr) return -1;
    // The disable is stored and the enable counts as a request, so every volume has to bind. If
    // one does not, the target stays disabled, in the store too. For multiple LUNs this binding
    // again is the whole rebuild; a set goes on to StartRebuild on the newly made m_raid.
    int rc = DisableTargetEx(1);
    if (rc != 0) return rc;
    rc = EnableTargetEx(0);
    if (rc != 0 || !IsRaidType()) return rc;
    return m_raid != nullptr ? m_raid->StartRebuild() : -1;
}

// --- configuration ------------------------------------------------------------------------

int CISCSITargetEx::GetTargetConfigEx(_ISCSI_TARGET_EX* out) {
    memcpy(out, &m_record, sizeof *out);
    // The live state replaces the record's field, which SetTargetConfigEx may have overwritten
    // with whatever its caller sent.
    out->Enabled = m_enabled.load();
    return 0;
}

int CISCSITargetEx::SetTargetConfigEx(const _ISCSI_TARGET_EX* record) {
    // The ID and the type are put back after the copy, so a caller cannot change either. The ID is
    // the key in the store, and the type decides how the slots and the set in use are read.
    const ULONG id = m_record.ID;
    const ULONG type = m_record.ConfigurationType;
    // Passwords are blanked in every answer: an empty one keeps the stored one.
    _REMOTE_TARGET stored[ISCSI_TARGET_EX_MAX_DEVICES];
    memcpy(stored, m_record.Params.Datacenter.Targets, sizeof stored);
    memcpy(&m_record, record, sizeof m_record);
    // Kept passwords are matched by index, not by target name, so an empty password takes the one
    // stored at the same position.
    if (type == TARGET_CONFIGURATION_TYPE_DATACENTER)
        for (size_t i = 0; i < ISCSI_TARGET_EX_MAX_DEVICES; ++i)
            if (m_record.Params.Datacenter.Targets[i].Password[0] == '\0')
                memcpy(m_record.Params.Datacenter.Targets[i].Password, stored[i].Password, RECORD_NAME_LENGTH);
    m_record.ID = id;
    m_record.ConfigurationType = type;
    m_record.TargetName[sizeof m_record.TargetName - 1] = '\0';
    ClampCounts(&m_record);
    // Editing an existing target cannot ask for a new set. Only the flag in the record the object
    // was built with lasts until an enable.
    if (type <= TARGET_CONFIGURATION_TYPE_DATACENTER) m_record.Params.Raid.CreateNew = 0;
    // Nothing is bound again here: volumes and members already in use stay until the next enable
    // reads the changed record.
    RecordToPlainConfig();
    addedittargetex(&m_record);
    return 0;
}

int CISCSITargetEx::GetTargetConfig(_ISCSI_TARGET* out) {
    // Fills just the fields below, so the rest of *out keeps what the caller had there. As in
    // RecordToPlainConfig, the enabled state and the size are the live ones.
    out->ID = m_record.ID;
    out->iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
    out->bEnable = m_enabled.load();
    memcpy(out->TargetName, m_record.TargetName, sizeof out->TargetName);
    out->ulAuthMode = m_record.ulAuthMode;
    out->bMultipleInitiator = m_record.bMultipleInitiator;
    out->InheritAuthorization = m_record.InheritAuthorization;
    out->InheritTargetPortal = m_record.InheritTargetPortal;
    out->DeviceSize = m_totalCapacity;
    memcpy(&out->VirtualWrite, &m_record.VirtualWrite, sizeof out->VirtualWrite);
    memcpy(out->Portal, m_record.Portal, sizeof out->Portal);
    memcpy(out->Portal6, m_record.Portal6, sizeof out->Portal6);
    return 0;
}

int CISCSITargetEx::SetTargetConfig(const _ISCSI_TARGET* record) {
    // Changes the record only. m_enabled stays as it is, so this neither starts nor stops the
    // target, and the base record goes on showing the live state.
    m_record.Enabled = record->bEnable;
    memcpy(m_record.TargetName, record->TargetName, sizeof m_record.TargetName);
    m_record.TargetName[sizeof m_record.TargetName - 1] = '\0';
    m_record.ulAuthMode = record->ulAuthMode;
    m_record.bMultipleInitiator = record->bMultipleInitiator;
    m_record.InheritAuthorization = record->InheritAuthorization;
    m_record.InheritTargetPortal = record->InheritTargetPortal;
    memcpy(&m_record.VirtualWrite, &record->VirtualWrite, sizeof m_record.VirtualWrite);
    memcpy(m_record.Portal, record->Portal, sizeof m_record.Portal);
    memcpy(m_record.Portal6, record->Portal6, sizeof m_record.Portal6);
    RecordToPlainConfig();
    addedittargetex(&m_record);
    return 0;
}

// A new super target takes the ID the store gives it, and its base record
// with it: access, CHAP links and filters are looked up by that ID.
int CISCSITargetEx::SaveTarget() {
    const int rc = addedittargetex(&m_record);
    RecordToPlainConfig();
    return rc;
}

int CISCSITargetEx::AttachToPool(ULONG pool) {
    // Both copies of the pool are set, because the access evaluation reads the base record and
    // RecordToPlainConfig would later overwrite it from m_record.
    m_record.PoolID = pool;
    m_config.PoolID = pool;
    return dbattachtargetextopool(m_record.ID, pool);
}

int CISCSITargetEx::ModifyVolumeName(const char* oldName, const char* newName) {
    const ULONG type = m_record.ConfigurationType;
    if (oldName == nullptr || newName == nullptr || m_record.DeviceCount == 0) return RC_TARGET_UNAVAILABLE;
    if (type != TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN && type != TARGET_CONFIGURATION_TYPE_RAID &&
        type != TARGET_CONFIGURATION_TYPE_DATACENTER)
        return RC_TARGET_UNAVAILABLE;
    bool changed = false;
    // Every entry with the old name is renamed, ignoring case. For a data-center set that is the
    // remote target's name, otherwise the volume's. Slots hold pointers, so a bound volume stays
    // bound; the new name is looked up at the next enable.
    for (ULONG i = 0; i < m_record.DeviceCount; ++i) {
        char* name = type == TARGET_CONFIGURATION_TYPE_DATACENTER ? m_record.Params.Datacenter.Targets[i].TargetName
                                                                   : m_record.Params.MultiLun.VolumeNames[i];
        if (strcasecmp(name, oldName) != 0) continue;
        // Cuts a longer name to RECORD_NAME_LENGTH - 1 characters and always terminates it, so the
        // neighbouring fields are not overwritten.
        snprintf(name, RECORD_NAME_LENGTH, "%s", newName);
        changed = true;
    }
    if (!changed) return RC_TARGET_UNAVAILABLE;
    addedittargetex(&m_record);
    return 0;
}
