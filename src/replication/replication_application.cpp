// Replication applications: the record of one application and its
// broker's attachment to the target's units, its configuration and a move
// to another partner, and the administrator's synchronisation commands.
#include "replication/replication_application.h"

#include "common/application_partner.h"
#include "common/result_codes.h"
#include "configdb/applications_table.h"
#include "eventlog/eventlog.h"
#include "platform/winthread.h"
#include "replication/mirror_partner.h"
#include "replication/target_synchronize.h"
#include "replication/partner_claim_records.h"
#include "scsi/logical_unit.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"
#include "targets/target_server_impl.h"
#include "takeover/failover_device.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

constexpr ULONG kAutoSnapshotClusterBytes = 512;
// How long a detached application waits for the last holder of its broker.
constexpr int kBrokerGoneWaitMs = 30000;

// The unit of LUN 0, whose reservations the partner's state block carries:
// a LUN-set super target's own unit serves no host command.
CSCSIRef* FailoverUnit(CISCSITarget* target)
{
    if (!target->IsSuperTargetBase()) return target->GetSCSIRef();
    return static_cast<CISCSITargetEx*>(target)->GetApplicationUnitByLun(0);
}

}  // namespace

void BlankApplicationSecrets(_ISCSI_APPLICATION* record)
{
    _ISCSI_APPLICATION_PARAMS& p = record->Params;
    switch (record->Type) {
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION:
        if (p.MirrorDrive.m_bISCSI) OPENSSL_cleanse(p.MirrorDrive.iSCSI.Password, sizeof p.MirrorDrive.iSCSI.Password);
        break;
    case ISCSI_APPLICATION_TYPE_CLUSTER:
        OPENSSL_cleanse(p.FailOver.iSCSI.Password, sizeof p.FailOver.iSCSI.Password);
        break;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT:
        OPENSSL_cleanse(p.AutoSnapshot.iSCSI.Password, sizeof p.AutoSnapshot.iSCSI.Password);
        break;
    default:
        break;
    }
}

CISCSIApplication::CISCSIApplication(const _ISCSI_APPLICATION* record)
{
    memcpy(&m_record, record, sizeof m_record);
}

CISCSIApplication::~CISCSIApplication()
{
    Detach();
    // The broker points into this record: it goes first.
    WaitUntilBrokerGone();
}

int CISCSIApplication::Initialize(CISCSITarget* target, ULONG load)
{
    m_target = target;
    // A new application asked for a full first copy (its record's status 2).
    const bool fullFirstCopy = load == 0 && m_record.Status == 2;
    m_record.Status = 1;
    if (m_record.Type > ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT) {
        SysLog(target->GetTargetNamePtr(), kLogError,
               "Initialize application failed: its kind (%d) is not one this server knows.",
               static_cast<int>(m_record.Type));
        return RC_UNSUPPORTED_APPLICATION_TYPE;
    }
    auto gone = std::make_shared<std::promise<void>>();
    m_brokerGone = gone->get_future().share();
    m_broker = std::shared_ptr<CApplication>(new CApplication(static_cast<ISnapshotExImpl*>(target), &m_record),
                                             [gone](CApplication* broker) {
                                                 delete broker;
                                                 gone->set_value();
                                             });
    const int rc = m_record.Type == ISCSI_APPLICATION_TYPE_MIRROR ? m_broker->CreateMirrorDevice(&m_record, load)
                   : m_record.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION
                       ? m_broker->CreateDeferredRepDevice(&m_record, load)
                   : m_record.Type == ISCSI_APPLICATION_TYPE_CLUSTER
                       ? m_broker->CreateFailoverDevice(&m_record, load, FailoverUnit(target))
                       : m_broker->CreateAutoSnapshotDevice(&m_record, kAutoSnapshotClusterBytes, load);
    if (rc != 0) {
        if (m_record.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION)
            SysLog(m_record.TargetName, kLogError,
                   "Initialize async replication application failed: %s.",
                   ResultWords(rc, ResultContext::Replication).c_str());
        m_broker.reset();
        return rc;
    }
    if (rc == 0 && fullFirstCopy) m_broker->NeedFullCopy();
    // A node serving alone, or working with its writes held for the
    // partner's answer, keeps no thread waiting: its commands run on the
    // receive threads, as a plain target's do.
    if (CTakeover* pair = m_broker->GetFailoverDevice()) {
        pair->SetAloneNotifier([this](bool alone) { SetPartnerWait(!alone); });
        pair->SetPartnerSessionsEnder([target](uint32_t quietMs, uint32_t olderThanMs) {
            ITargetServerImpl* server = target->GetServer();
            const int ended = server != nullptr ? server->QueuePartnerSessionClose(target, quietMs, olderThanMs) : 0;
            if (ended > 0)
                SysLog(target->GetTargetNamePtr(), kLogInfo,
                       "Failover pair on %s: %d session(s) of the partner that brought nothing for %u ms were "
                       "ended; what the partner sent on them before it fell silent is not applied here.",
                       target->GetTargetNamePtr(), ended, quietMs);
        });
    }
    return rc;
}

// A super target's every LUN has an engine of its own.
static_assert(CApplication::kEngines >= ISCSI_TARGET_EX_MAX_DEVICES);

void CISCSIApplication::StartSyncHelper(CISCSITarget* volume, ULONG lun)
{
    m_broker->CreateSyncHelper(volume, lun);
}

void CISCSIApplication::AttachToUnit(CSCSIRef* unit, ULONG lun)
{
    if (unit == nullptr || m_broker == nullptr) return;
    auto* link = new CApplicationLink(m_broker);
    unit->AddApplication(link, lun);
    // A partner that claimed this target before the pair was made (or
    // before a restart) is told of no later claim: take it from the records,
    // so its release still tells this node that it was left.
    if (CTakeover* pair = m_broker->GetFailoverDevice(); pair != nullptr && m_target != nullptr)
        if (const uint64_t holder = PartnerClaimRecords::Service().Holder(m_target->GetTargetNamePtr(), nullptr))
            pair->PartnerClaimed(holder);
    std::lock_guard<std::mutex> hold(m_waitLock);
    if (WaitsForPartner() && m_waiting) unit->CountPartnerWait(1);
    m_links.emplace_back(unit, link);
}

bool CISCSIApplication::WaitsForPartner() const
{
    // A mirror's partner writes go out without a thread waiting for them
    // (the command's answer waits instead): its commands run where a plain
    // target's do.
    return m_record.Type == ISCSI_APPLICATION_TYPE_CLUSTER;
}

void CISCSIApplication::Detach()
{
    // The pair's state thread may be telling whether it serves alone.
    if (m_broker != nullptr && m_broker->GetFailoverDevice() != nullptr) {
        m_broker->GetFailoverDevice()->SetAloneNotifier({});
        m_broker->GetFailoverDevice()->SetPartnerSessionsEnder({});
    }
    // Each unit frees its link when its last hook call returns; the broker
    // goes with the last link or here.
    std::weak_ptr<CApplication> gone;
    {
        std::lock_guard<std::mutex> hold(m_waitLock);
        for (const auto& [unit, link] : m_links) {
            unit->DeleteApplication(link);
            if (WaitsForPartner() && m_waiting) unit->CountPartnerWait(-1);
        }
        m_links.clear();
        gone = m_broker;
        m_broker.reset();
    }
    // A synchronisation's start (it logs on to the partner) or a hook call
    // may still hold the broker: it lets go within a partner logon's bound.
    // Its destructor may then still run on that thread (WaitUntilBrokerGone).
    for (int waited = 0; waited < kBrokerGoneWaitMs && !gone.expired(); waited += 10) Sleep(10);
}

void CISCSIApplication::WaitUntilBrokerGone()
{
    // The weak count reaches zero before the destructor runs, so Detach's
    // wait can end while another thread is still removing the files. The
    // broker uses this record and the target until it is gone: the wait
    // has no end but its own, and says so when it is long.
    if (!m_brokerGone.valid()) return;
    if (m_brokerGone.wait_for(std::chrono::milliseconds(kBrokerGoneWaitMs)) == std::future_status::ready) return;
    SysLog(m_record.TargetName, kLogWarning,
           "The application of %s still waits for an operation on its partner to end before it goes.",
           m_record.TargetName);
    m_brokerGone.wait();
}

void CISCSIApplication::SetPartnerWait(bool wait)
{
    std::lock_guard<std::mutex> hold(m_waitLock);
    if (!WaitsForPartner() || wait == m_waiting) return;
    for (const auto& [unit, link] : m_links) unit->CountPartnerWait(wait ? 1 : -1);
    m_waiting = wait;
}

void CISCSIApplication::RemoveFilesOnClose()
{
    if (m_broker != nullptr) m_broker->RemoveFilesOnClose();
}

int CISCSIApplication::StoreRecord()
{
    return m_target != nullptr && m_target->IsSuperTargetBase() ? addeditapplicationex(&m_record)
                                                                 : addeditapplication(&m_record);
}

int CISCSIApplication::GetApplicationConfig(_ISCSI_APPLICATION* out)
{
    memcpy(out, &m_record, sizeof *out);
    CApplication* broker = m_broker.get();
    out->Status = broker != nullptr ? broker->ReportedStatus() : 1;
    const ULONGLONG pending = broker != nullptr ? (broker->PendingBytes() + 1023) / 1024 : 0;
    out->PendingKiB = static_cast<ULONG>(pending > 0xFFFFFFFFull ? 0xFFFFFFFFull : pending);
    // Nothing reads synchronised while anything is still to copy.
    if (pending > 0 && out->Status == MIRROR_STATE_WORKING)
        out->Status = out->Type == ISCSI_APPLICATION_TYPE_CLUSTER ? static_cast<ULONG>(FAILOVER_STATE_FAILOVERING)
                                                                  : static_cast<ULONG>(MIRROR_STATE_PENDING);
    const ULONG transport = broker != nullptr ? broker->GetCurrentTransportProtocol() : 0;
    CTakeover* pair = broker != nullptr ? broker->GetFailoverDevice() : nullptr;
    out->SplitChoices = pair != nullptr ? pair->SplitChoices() | (pair->LeftPair() ? APPLICATION_PAIR_LEFT : 0) : 0;
    if (pair != nullptr && out->Status == FAILOVER_STATE_PENDING && pair->PairGapNow() != 0)
        out->SplitChoices |= APPLICATION_PAIR_PARTNER_UNPAIRED;
    if (out->Type == ISCSI_APPLICATION_TYPE_CLUSTER)
        out->Params.FailOver.iSCSI.Reserved = transport;
    else
        out->Params.MirrorDrive.Reserved = transport;
    return 0;
}

int CISCSIApplication::SetApplicationConfig(const _ISCSI_APPLICATION* record, _ISCSI_APPLICATION* previous)
{
    // Called outside the target's link lock, one change at a time: the
    // partner's logons below hold back no reader of the target's state;
    // the record itself changes under that lock.
    if (m_target == nullptr) return PELLARIX_ERR_UNKNOW;
    std::lock_guard<std::mutex> one(m_changeLock);
    // Held for the call: the application may leave its target meanwhile.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    _ISCSI_APPLICATION current;
    {
        LinkSyncGuard hold(m_target);
        memcpy(&current, &m_record, sizeof current);
    }
    if (previous != nullptr) memcpy(previous, &current, sizeof current);
    const bool fileMirror = (current.Type == ISCSI_APPLICATION_TYPE_MIRROR ||
                             current.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION) &&
                            !current.Params.MirrorDrive.m_bISCSI;
    const bool sameFile = !fileMirror || strncasecmp(current.Params.MirrorDrive.FileMirror.FileName,
                                                     record->Params.MirrorDrive.FileMirror.FileName,
                                                     sizeof current.Params.MirrorDrive.FileMirror.FileName) == 0;
    _ISCSI_APPLICATION changed;
    memcpy(&changed, &current, sizeof changed);
    memcpy(&changed.Params, &record->Params, sizeof changed.Params);
    changed.Params.MirrorDrive.Reserved = 0;
    // An empty partner password keeps the stored one (answers never carry it).
    char* const password = changed.Type == ISCSI_APPLICATION_TYPE_CLUSTER ? changed.Params.FailOver.iSCSI.Password
                           : changed.Type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT
                               ? changed.Params.AutoSnapshot.iSCSI.Password
                               : changed.Params.MirrorDrive.iSCSI.Password;
    const char* const stored = changed.Type == ISCSI_APPLICATION_TYPE_CLUSTER ? current.Params.FailOver.iSCSI.Password
                               : changed.Type == ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT
                                   ? current.Params.AutoSnapshot.iSCSI.Password
                                   : current.Params.MirrorDrive.iSCSI.Password;
    if (!fileMirror && password[0] == '\0') memcpy(password, stored, RECORD_NAME_LENGTH);

    // Another partner target, host or port (or file) is a new replica: it is
    // checked as a new application's partner, the device copies to it at
    // once and the whole target is copied to it.
    const ApplicationPartner was = PartnerOfApplication(current), is = PartnerOfApplication(changed);
    const bool moved = current.Type != ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT &&
                       !SamePartnerTarget(was, is, was.host == is.host);
    int rc = 0;
    if (moved && is.iscsi && m_target != nullptr && !m_target->IsSuperTargetBase())
        rc = CheckApplicationPartner(&changed, m_target->GetTargetNamePtr(), m_target->GetCapacity(),
                                     m_target->IsRdmaEnabled());
    if (rc != 0) {
        SysLog(current.TargetName, kLogError, "The application of %s does not move to partner %s: %s (error %d).",
               current.TargetName, is.name.c_str(), ReplicationResultWords(rc) != nullptr ? ReplicationResultWords(rc)
                                                                                             : "the check failed",
               rc);
        OPENSSL_cleanse(&changed, sizeof changed);
        OPENSSL_cleanse(&current, sizeof current);
        return rc;
    }

    _ISCSI_APPLICATION_PARAMS old;
    memcpy(&old, &current.Params, sizeof old);
    OPENSSL_cleanse(&current, sizeof current);
    const bool repoint = moved || !sameFile;
    // The new parameters go in with the starts held; the device's logons to
    // the new partner (and its wait for the old one's writes) run without
    // that lock, and a start asked meanwhile answers at once that the
    // application moves.
    auto swapParams = [&](const _ISCSI_APPLICATION_PARAMS& params, bool moving) {
        std::unique_lock<std::mutex> starts;
        if (broker != nullptr) starts = broker->HoldStarts();
        {
            LinkSyncGuard hold(m_target);
            memcpy(&m_record.Params, &params, sizeof params);
        }
        if (broker != nullptr && repoint) broker->SetMoving(moving);
    };
    swapParams(changed.Params, true);
    if (repoint) rc = broker != nullptr ? broker->RepointPartner() : PELLARIX_ERR_UNKNOW;
    // A change the device or the store does not take leaves the old
    // configuration both live and stored.
    {
        LinkSyncGuard hold(m_target);
        if (rc == 0) rc = StoreRecord();
    }
    if (rc != 0) {
        swapParams(old, true);
        if (repoint && broker != nullptr) broker->RepointPartner();
    }
    if (broker != nullptr && repoint) {
        const std::unique_lock<std::mutex> starts = broker->HoldStarts();
        broker->SetMoving(false);
    }
    if (rc == 0 && broker != nullptr) {
        if (moved) broker->CopyToNewPartner();
        broker->ParamsChanged();
    }
    OPENSSL_cleanse(&changed, sizeof changed);
    return rc;
}

int CISCSIApplication::RepareConnection(ULONG rebuild)
{
    // Held for the call, which logs on to the partner outside the target's
    // link lock: host commands and the state's readers do not wait for it.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    return broker != nullptr ? broker->RepareConnection(rebuild) : PELLARIX_ERR_UNKNOW;
}

// --- synchronisation and verification ----------------------------------------------

std::shared_ptr<CApplication> CISCSIApplication::HeldBroker()
{
    std::lock_guard<std::mutex> hold(m_waitLock);
    return m_broker;
}

int CISCSIApplication::StartSynchronize(ULONG full, LARGE_INTEGER offset, LARGE_INTEGER length, bool copyKnown)
{
    // Held for the call: a start logs on to the partner, and the caller
    // need not keep the target's link lock (a login to it waits there).
    const std::shared_ptr<CApplication> broker = HeldBroker();
    if (broker == nullptr) return PELLARIX_ERR_UNKNOW;
    const ULONG quick = full ? 0 : 1;
    const int rc = broker->StartAskedSync(quick, static_cast<ULONGLONG>(offset.QuadPart),
                                          static_cast<ULONGLONG>(length.QuadPart), copyKnown);
    CTargetSynchronize* engine = broker->GetEngine(0);
    ULONG param = 0;
    const ULONG status = engine != nullptr ? engine->GetSyncStatus(&param) : SYNC_STATE_NONE;
    if (rc != 0)
        SysLog(m_record.TargetName, kLogError, "Application sync start failed: %s.",
               ResultWords(rc, ResultContext::Replication).c_str());
    SysLog(m_record.TargetName, kLogTrace,
           "Application sync start %s: target=%s appId=%d appType=%d full=%d createNew=%d runtimeStatus=%u "
           "syncStatus=%u syncParam=%u activeSync=%d offset=%llu length=%llu ret=%x.",
           rc == 0 ? "accepted" : "failed", m_record.TargetName, static_cast<int>(m_record.ID),
           static_cast<int>(m_record.Type), static_cast<int>(full), static_cast<int>(quick),
           broker->GetStatus(0, nullptr), status, param, engine != nullptr && engine->IsRunning() ? 1 : 0,
           static_cast<unsigned long long>(offset.QuadPart), static_cast<unsigned long long>(length.QuadPart),
           static_cast<unsigned>(rc));
    return rc;
}

int CISCSIApplication::StartFirstSynchronize(ULONG full)
{
    const std::shared_ptr<CApplication> broker = HeldBroker();
    if (broker == nullptr) return PELLARIX_ERR_UNKNOW;
    const int rc = broker->StartFirstSync(full);
    if (rc != 0 && rc != CApplication::kRunUnderWay)
        SysLog(m_record.TargetName, kLogError, "Application sync start failed: %s.",
               ResultWords(rc, ResultContext::Replication).c_str());
    return rc;
}

int CISCSIApplication::StartVerifyData()
{
    const std::shared_ptr<CApplication> broker = HeldBroker();
    return broker != nullptr ? broker->StartVerify() : PELLARIX_ERR_UNKNOW;
}

// The state of the engines in LUN order: a failed one answers at once, else
// the last active or finished one. Failures are answered as failures, with
// the engine's result.
ULONG CISCSIApplication::GetSyncStatus(ULONG* param)
{
    if (param != nullptr) *param = 0;
    // Held: the first synchronisation's start asks this outside the link lock.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    if (broker == nullptr) return SYNC_STATE_NONE;
    ULONG state = SYNC_STATE_NONE, stateParam = 0;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun) {
        CTargetSynchronize* engine = broker->GetEngine(lun);
        if (engine == nullptr) continue;
        ULONG p = 0;
        const ULONG s = engine->GetSyncStatus(&p);
        if (s == SYNC_STATE_SYNC_FAILED || s == SYNC_STATE_VERIFY_FAILED) {
            if (param != nullptr) *param = p;
            return s;
        }
        if (s != SYNC_STATE_NONE) state = s, stateParam = p;
    }
    if (state == SYNC_STATE_SYNCHRONISING || state == SYNC_STATE_VERIFYING) {
        stateParam = SynchronizeProgressOf(*broker);
    } else if (broker->PartnerFoundDifferences()) {
        // The partner's verification speaks for the pair: what it found
        // stands here too until a synchronisation from either node mends it.
        if (param != nullptr) *param = static_cast<ULONG>(RC_VERIFY_FOUND_DIFFERENCES);
        return SYNC_STATE_VERIFY_FAILED;
    }
    // A run that succeeded says nothing of what is still to copy since (the
    // device's writes, a copy due, or a pair's node whose partner copies to
    // it): no run stands for the partner then; the application's state
    // tells how far it is.
    if (state == SYNC_STATE_SYNC_DONE || state == SYNC_STATE_VERIFY_DONE) {
        const ULONG device = broker->ReportedStatus();
        const bool due = broker->PendingBytes() > 0 ||
                         (m_record.Type == ISCSI_APPLICATION_TYPE_CLUSTER &&
                          (device == FAILOVER_STATE_PENDING || device == FAILOVER_STATE_FAILOVERING));
        if (due) state = SYNC_STATE_NONE, stateParam = 0;
    }
    if (param != nullptr) *param = stateParam;
    return state;
}

int CISCSIApplication::CancelSynchronize()
{
    if (m_broker == nullptr) return 0;
    // A full copy cancelled (under way or due) waits for the administrator;
    // cancelling a verification leaves a due copy as it was.
    CTargetSynchronize* first = m_broker->GetEngine(0);
    if (first == nullptr || !first->IsRunning() || first->IsSynchronising()) m_broker->HoldFullCopy();
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun)
        if (CTargetSynchronize* engine = m_broker->GetEngine(lun)) engine->CancelSynchronize(1);
    return 0;
}

int CISCSIApplication::ChooseSplitSide(bool keepLocal)
{
    // Held for the call, which asks the partner outside the target's link lock.
    const std::shared_ptr<CApplication> broker = HeldBroker();
    CTakeover* pair = broker != nullptr ? broker->GetFailoverDevice() : nullptr;
    return pair != nullptr ? pair->ChooseSplitSide(keepLocal) : RC_FAILOVER_NOT_SPLIT;
}

void CISCSIApplication::SetSyncStatus(ULONG status)
{
    if (m_broker == nullptr) return;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun)
        if (CTargetSynchronize* engine = m_broker->GetEngine(lun)) engine->SetSyncStatus(status);
}

int CISCSIApplication::GetSynchronizeResult()
{
    if (m_broker == nullptr) return 0;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun)
        if (CTargetSynchronize* engine = m_broker->GetEngine(lun))
            if (const int rc = engine->GetSynchronizeResult(); rc != 0) return rc;
    return 0;
}

ULONG CISCSIApplication::SynchronizeProgressOf(CApplication& broker)
{
    ULONG sum = 0, count = 0;
    for (ULONG lun = 0; lun < CApplication::kEngines; ++lun) {
        CTargetSynchronize* engine = broker.GetEngine(lun);
        if (engine == nullptr || !engine->IsRunning()) continue;
        sum += engine->GetSynchronizeProgress();
        ++count;
    }
    return count != 0 ? sum / count : 0;
}

ULONG CISCSIApplication::GetSynchronizeProgress()
{
    return m_broker != nullptr ? SynchronizeProgressOf(*m_broker) : 0;
}

int CISCSIApplication::GetDifferenceData(ULONG lun, LARGE_INTEGER* start, LARGE_INTEGER* length)
{
    CTargetSynchronize* engine = m_broker != nullptr ? m_broker->GetEngine(lun) : nullptr;
    if (engine == nullptr) return PELLARIX_ERR_UNKNOW;
    engine->GetDifference(start, length);
    return 0;
}
