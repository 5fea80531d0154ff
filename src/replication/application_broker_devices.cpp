// The device of each kind of application: a mirror, an asynchronous
// replication, a schedule of snapshots or a failover node.
#include "replication/application_broker.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "replication/snapshot_schedule.h"
#include "replication/async_replication.h"
#include "replication/range_guard.h"
#include "replication/sync_mirror.h"
#include "replication/target_synchronize.h"
#include "replication/application_files.h"
#include "replication/partner_source.h"
#include "scsi/logical_unit.h"
#include "takeover/failover_queue.h"
#include "takeover/failover_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Builds the device behind an application from its stored record and keeps it in the member for
// its kind. Each creator fills in what it needs, initializes the device, sets m_type, and on
// failure deletes the device and returns a nonzero code. m_type later picks the steps that
// BeforeWrite and AfterWrite run around a host write, and those steps reach the device through the
// same member. A load of 0 marks a new application, whose files are removed if a mirror,
// replication or failover device fails to start.
void CApplication::DeleteMirrorDevice()
{
    delete m_mirror;
    // MirrorSendWrite, MirrorWriteDone and GetPartnerView test this pointer before using it, so it
    // must not go on naming a deleted device.
    m_mirror = nullptr;
}

int CApplication::CreateMirrorDevice(_ISCSI_APPLICATION* record, ULONG load)
{
    m_id = record->ID;
    m_mirror = new CSyncMirror(record->TargetName, m_target);
    const MIRROR_DRIVE& p = record->Params.MirrorDrive;
    // The length is bounded by the array, so a WorkPath that fills it without a terminating zero
    // is still read correctly.
    const std::string folder =
        ApplicationFilesFolder(std::string(p.WorkPath, strnlen(p.WorkPath, sizeof p.WorkPath)), record->ID);
    // An empty folder counts as a bad parameter and no file is opened. Otherwise the ID keeps
    // applications apart within a folder: ID 7 gets mirror-7.ranges.
    int rc = folder.empty() ? RC_WIN32_INVALID_PARAMETER
                            : m_mirror->OpenRangeMap(folder + "/mirror-" + std::to_string(record->ID) + ".ranges",
                                                     load == 0);
    if (rc != 0)
        SysLog(record->TargetName, kLogError, "Create mirror device failed: the dirty-range record in %s cannot be opened "
               "(%s).", folder.c_str(), ResultWords(rc, ResultContext::Management).c_str());
    // Each step runs only while rc is 0, so the first failure skips the rest and its code is the
    // one logged or returned.
    if (rc == 0) rc = m_mirror->Initialize(&record->Params, load);
    if (rc == 0) OpenCopyRecord(record, load);
    if (rc == 0) WatchNewClaims(record, load);
    // Set even when the creation failed: with the type set and m_mirror null, MirrorSendWrite
    // returns FALSE and BeforeWrite refuses host writes.
    m_type = ISCSI_APPLICATION_TYPE_MIRROR;
    if (rc != 0) {
        // A new application that failed leaves no file behind.
        if (load == 0) RemoveFilesOnClose();
        DeleteMirrorDevice();
    }
    return rc;
}

int CApplication::CreateDeferredRepDevice(_ISCSI_APPLICATION* record, ULONG load)
{
    m_id = record->ID;
    m_async = new CDeferredRepPlugIn(record->TargetName, m_target);
    const int rc = m_async->Initialize(record->ID, &record->Params, 65536, load, 0);
    if (rc == 0) OpenCopyRecord(record, load);
    if (rc == 0) WatchNewClaims(record, load);
    // As with the mirror, a failed creation keeps the type, and AsyncRecordWrite then refuses
    // writes because m_async is null.
    m_type = ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    if (rc != 0) {
        const MIRROR_DRIVE& p = record->Params.MirrorDrive;
        SysLog(record->TargetName, kLogError,
               "Create async replication device failed: the replication to %s %s, recorded in %s, cannot start (%s).",
               p.m_bISCSI ? "partner target" : "file", p.m_bISCSI ? p.iSCSI.TargetName : p.FileMirror.FileName,
               p.WorkPath, ResultWords(rc, ResultContext::Replication).c_str());
        if (load == 0) RemoveFilesOnClose();
        delete m_async;
        m_async = nullptr;
    }
    return rc;
}

int CApplication::CreateAutoSnapshotDevice(_ISCSI_APPLICATION* record, ULONG clusterSize, ULONG load)
{
    // A reference into the caller's record, so a size filled in below stays there after the call.
    AUTO_SNAP& params = record->Params.AutoSnapshot;
    if (params.DeviceSize < 1) {
        // Only LUN 0 is asked for its size here; the failover device looks at all LUNs.
        IDeviceImpl* device = m_target != nullptr ? m_target->GetDeviceImplByLun(0) : nullptr;
        params.DeviceSize = device != nullptr ? device->GetCapacity() : 0;
        if (params.DeviceSize >= 1)
            SysLog(record->TargetName, kLogTrace,
                   "Create autosnapshot device backfilled local device size: target=%s appId=%d load=%u size=%lld "
                   "clusterSize=%u.",
                   record->TargetName, static_cast<int>(record->ID), static_cast<unsigned>(load),
                   static_cast<long long>(params.DeviceSize), static_cast<unsigned>(clusterSize));
    }
    // Still below 1 when there is no target, no device at LUN 0, or a device that reports no
    // capacity. Returning here leaves m_type as it was.
    if (params.DeviceSize < 1) {
        SysLog(record->TargetName, kLogError,
               "Create autosnapshot device failed: the size of the target's disk is not known.");
        return PELLARIX_ERR_UNKNOW;
    }
    m_autoSnapshot = new CAutoSnapshotPlugIn(record->TargetName, m_target, this);
    const int rc = m_autoSnapshot->Initialize(record->ID, &params, clusterSize, load, 0);
    m_type = ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT;
    if (rc != 0) {
        delete m_autoSnapshot;
        m_autoSnapshot = nullptr;
    }
    return rc;
}

int CApplication::CreateFailoverDevice(_ISCSI_APPLICATION* record, ULONG load, CSCSIRef* unit)
{
    FAIL_OVER& params = record->Params.FailOver;
    // Without a unit, or with one reporting less than 512, the block size is 512; a unit with
    // 4096-byte blocks keeps 4096.
    const ULONG blockSize = std::max<ULONG>(unit != nullptr ? unit->GetBlockSize() : 0, 512);
    if (params.DeviceSize < 1) {
        // The largest LUN decides: capacities of 10 GB and 40 GB give 40 GB. A LUN number without
        // a device is passed over.
        LONGLONG largest = 0;
        const ULONG luns = m_target != nullptr ? m_target->GetLunCount() : 0;
        for (ULONG lun = 0; lun < luns; ++lun)
            if (IDeviceImpl* device = m_target->GetDeviceImplByLun(lun))
                largest = std::max(largest, device->GetCapacity());
        if (largest >= 1) {
            params.DeviceSize = largest;
            SysLog(record->TargetName, kLogTrace,
                   "Create failover device backfilled local device size: target=%s appId=%d load=%u size=%llu "
                   "blockSize=%u.",
                   record->TargetName, static_cast<int>(record->ID), static_cast<unsigned>(load),
                   static_cast<unsigned long long>(largest), static_cast<unsigned>(blockSize));
        }
    }
    if (params.DeviceSize < 1) {
        SysLog(record->TargetName, kLogError,
               "Create failover device failed: the size of the target's disk is not known.");
        return PELLARIX_ERR_UNKNOW;
    }
    const ULONG cluster = FailoverClusterSize(params.DeviceSize, blockSize);
    if (cluster != blockSize)
        SysLog(record->TargetName, kLogTrace,
               "Create failover device selected dirty cluster size: target=%s appId=%d load=%u size=%llu "
               "blockSize=%u clusterSize=%u.",
               record->TargetName, static_cast<int>(record->ID), static_cast<unsigned>(load),
               static_cast<unsigned long long>(params.DeviceSize), static_cast<unsigned>(blockSize),
               static_cast<unsigned>(cluster));
    // PairSendWrite dereferences this guard without a test, so it must exist before m_type names a
    // pair. GetPartnerView hands the same guard to the copy, which is how host writes and copied
    // chunks keep out of each other's way. An existing guard is kept.
    if (!m_pairGuard) m_pairGuard = std::make_unique<CRangeGuard>();
    auto* device = new CTakeover(record->TargetName, m_target);
    device->SetClaimSource(PartnerSourceIdentity(record->TargetName));
    const int rc = device->Initialize(record->ID, &params, cluster, load, 0);
    if (rc != 0) {
        // Has to come before the delete, since it is called on the device itself.
        if (load == 0) device->RemoveFilesOnClose();
        delete device;
        return rc;
    }
    // The member is set only after Initialize succeeded, so unlike in the other creators a failure
    // leaves both m_takeover and m_type untouched.
    m_takeover = device;
    m_type = ISCSI_APPLICATION_TYPE_CLUSTER;
    OpenCopyRecord(record, load);
    // The chosen side of a split copies its image with the pair's own full copy.
    m_takeover->SetFullCopy([this] { return StartSync(0, 0, 0); },
                            [this] {
                                // The answer is 0 for a finished copy, 1 for one still running,
                                // and otherwise an error code.
                                CTargetSynchronize* engine = m_engines[0];
                                if (engine == nullptr) return static_cast<int>(PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED);
                                if (engine->IsSynchronising()) return 1;
                                ULONG param = 0;
                                if (engine->GetSyncStatus(&param) == SYNC_STATE_SYNC_DONE) return 0;
                                const int rc = engine->GetSynchronizeResult();
                                // A run that is not done yet has no error of its own must not read
                                // as finished, so a result of 0 becomes "not started".
                                return rc != 0 ? rc : static_cast<int>(PELLARIX_ERR_SYNCHRONIZE_NOT_STARTED);
                            });
    // A synchronisation the partner ran to this node mended what a
    // verification here found.
    m_takeover->SetPartnerCopyTaken([this] {
        bool mended = m_copyRecord.FinishFoundOnly();
        // This node's own verification result no longer stands either: the
        // partner's synchronisation is the last run that reached this node.
        ULONG param = 0;
        // A verification can also fail for other reasons; only one that found differences is
        // cleared. Left standing, that result would make FoundDifferences turn a later quick
        // synchronisation into a copy of the range.
        if (CTargetSynchronize* engine = m_engines[0];
            engine != nullptr && engine->GetSyncStatus(&param) == SYNC_STATE_VERIFY_FAILED &&
            static_cast<int>(param) == RC_VERIFY_FOUND_DIFFERENCES) {
            engine->TakePartnerSynchronisation();
            mended = true;
        }
        if (mended)
            SysLog(m_record != nullptr ? m_record->TargetName : "", kLogInfo,
                   "The partner's synchronisation to this node replaced the differences a verification found.");
    });
    // The partner's reservations, when it has sent any, are this pair's.
    if (unit != nullptr) {
        // An empty state means there is nothing to apply, and the unit's own reservations are left
        // alone.
        const std::vector<UCHAR> partnerPr = m_takeover->GetPrState();
        if (!partnerPr.empty()) unit->ApplyPartnerPrState(partnerPr.data(), static_cast<ULONG>(partnerPr.size()));
    }
    return 0;
}
