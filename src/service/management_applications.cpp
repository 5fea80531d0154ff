// Flat management functions of replication applications.
#include "service/management_applications.h"

#include "common/application_partner.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/inetaddr.h"
#include "server/portal_server.h"
#include "service/management.h"
#include "service/management_application_checks.h"
#include "service/management_application_conflicts.h"
#include "service/management_handles.h"
#include "takeover/failover_device.h"
#include "replication/target_synchronize.h"
#include "replication/replication_application.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"
#include "replication/partner_source.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace {

// How long a pair's move waits for its old partner node to hear of it
// before it answers: a node that answers is told by then; one that does not
// is told in the background once it does.
constexpr auto kPairToldWait = std::chrono::seconds(1);

// The handle of the enabled plain target of that name (letter case
// ignored), 0 when none.
MHANDLE EnabledTargetByName(const char* name)
{
    if (name == nullptr) return 0;
    CIocpServer& server = g_IscsiTargetServer;
    LinkSyncGuard hold(&server);
    CISCSITarget* target = server.FindTargetByName(name);
    const MHANDLE handle = target != nullptr && target->GetEnabled() ? HandleOf(target) : 0;
    return handle;
}

// The enabled super target of that name, 0 when none.
MHANDLE EnabledTargetExByName(const char* name)
{
    if (name == nullptr) return 0;
    CIocpServer& server = g_IscsiTargetServer;
    LinkSyncGuard hold(&server);
    CISCSITargetEx* target = server.FindTargetExByName(name);
    const MHANDLE handle = target != nullptr && target->GetEnabled() ? HandleOf(target) : 0;
    return handle;
}

// Applications are reached through the target part of either kind.
using HeldTarget = ListedAnyTarget;

// Whether the application is still on the target's list; under its link lock.
bool StillListed(HeldTarget& target, MHANDLE applicationHandle, CISCSIApplication* application)
{
    // A super target names its applications by handle itself.
    CISCSITargetEx* super = target.superTarget();
    return super != nullptr ? super->FindApplicationByHandle(applicationHandle) == application
                            : target->IsApplicationValid(application);
}

// Runs body(target, application) with the target held and the application
// listed, under the target's link lock.
template <class Body>
int WithApplication(MHANDLE targetHandle, MHANDLE applicationHandle, Body body)
{
    HeldTarget target(targetHandle);
    if (!target) return RC_UNKNOWN_HANDLE;
    ListedNode<CISCSIApplication> application(target.get(), TARGET_LIST_APPLICATIONS, applicationHandle);
    if (!application) return RC_UNKNOWN_HANDLE;
    LinkSyncGuard hold(target.get());
    const int rc = StillListed(target, applicationHandle, application.get()) ? body(target.get(), application.get())
                                                                             : RC_UNKNOWN_HANDLE;
    return rc;
}

// Runs body(application) held (it stays alive) but outside the target's
// link lock: for the starts of a synchronisation or a verification and for
// a repair, which log on to the partner. A login to this target waits for
// that lock, so two nodes of a pair starting runs at each other would each
// wait for the other's logon to time out; host commands and the state's
// readers would wait out a repair's logon.
template <class Body>
int WithApplicationUnlocked(MHANDLE targetHandle, MHANDLE applicationHandle, Body body)
{
    HeldTarget target(targetHandle);
    if (!target) return RC_UNKNOWN_HANDLE;
    ListedNode<CISCSIApplication> application(target.get(), TARGET_LIST_APPLICATIONS, applicationHandle);
    if (!application) return RC_UNKNOWN_HANDLE;
    bool listed = false;
    {
        LinkSyncGuard hold(target.get());
        listed = StillListed(target, applicationHandle, application.get());
    }
    return listed ? body(application.get()) : RC_UNKNOWN_HANDLE;
}

// The administrator's event of a new application, in words: its kind and
// where its copy goes.
void LogApplicationCreated(const char* owner, const _ISCSI_APPLICATION& record)
{
    static const char* const kKinds[] = {"A synchronous mirror", "A failover pair", "An asynchronous replication",
                                         "A snapshot schedule"};
    const char* kind = record.Type < std::size(kKinds) ? kKinds[record.Type] : "An application";
    const ApplicationPartner partner = PartnerOfApplication(record);
    if (!partner.iscsi) {
        SysLog(owner, kLogInfo, "%s of target %s to the file %s was created.", kind, owner, partner.name.c_str());
        return;
    }
    char host[netaddr::kMaxAddressText] = "?";
    netaddr::inet_ntop(AF_INET, &partner.host, host, sizeof host);
    SysLog(owner, kLogInfo, "%s of target %s to target %s at %s, port %u, was created.", kind, owner, partner.name.c_str(),
           host, static_cast<unsigned>(partner.port));
}

// Starts the first synchronisation of a new application once its device is
// up (at most 240 tries, 500 ms apart): a full copy when the record asked
// for one (Status 2), else a quick one. The creation does not wait for it.
void QueueCreateSync(MHANDLE targetHandle, MHANDLE applicationHandle, ULONG type, ULONG full, const char* name)
{
    std::string target = name != nullptr ? name : "";
    std::thread([=] {
        SysLog(target.c_str(), kLogTrace,
               "Background application sync queued: target=%s app=%llu type=%d full=%d.",
               target.c_str(), static_cast<unsigned long long>(applicationHandle), static_cast<int>(type),
               static_cast<int>(full));
        constexpr int kAttempts = 240;
        int rc = -1;
        ULONG status = 1;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            _ISCSI_APPLICATION record{};
            rc = getapplicationconfig(targetHandle, applicationHandle, &record, sizeof record);
            if (rc != 0) break;
            status = record.Status;
            if (status != 1) {
                // Not the administrator's request: a quick one copies no
                // differences a verification may have found meanwhile.
                // A synchronisation started meanwhile (the administrator's) is
                // the first one; a verification under way is waited for.
                rc = WithApplicationUnlocked(targetHandle, applicationHandle, [&](CISCSIApplication* app) {
                    const int started = app->StartFirstSynchronize(full);
                    return started == CApplication::kRunUnderWay ? -1 : started;
                });
                if (rc != -1) break;
            } else if (attempt == 0) {
                SysLog(target.c_str(), kLogTrace,
                       "Background application sync waiting for app recovery: target=%s app=%llu type=%d "
                       "requestedFull=%d appStatus=%u retry=%d/%d.",
                       target.c_str(), static_cast<unsigned long long>(applicationHandle), static_cast<int>(type),
                       static_cast<int>(full), status, attempt + 1, kAttempts);
            }
            rc = -1;
            Sleep(500);
        }
        if (rc != 0)
            SysLog(target.c_str(), kLogError, "The first synchronisation of a new replication could not be started: %s.",
                   ResultWords(rc, ResultContext::Replication).c_str());
        SysLog(target.c_str(), kLogTrace,
               "Background application sync start completed: target=%s app=%llu type=%d full=%d appStatus=%u ret=%d "
               "(0x%x).",
               target.c_str(), static_cast<unsigned long long>(applicationHandle), static_cast<int>(type),
               static_cast<int>(full), status, rc, static_cast<unsigned>(rc));
    }).detach();
}

bool RecordFits(const _ISCSI_APPLICATION* record, DWORD length)
{
    return record != nullptr && length >= sizeof(_ISCSI_APPLICATION);
}

// Held from the conflict check until the request is entered among the
// changes under way, so that two requests at once cannot both take the
// same partner target. Never held across a partner logon.
std::mutex& ApplicationChangeLock()
{
    static std::mutex lock;
    return lock;
}

// The applications being created or changed, from their checks until they
// are listed (or refused): later requests are checked against them as
// against listed ones, and wait for no partner of theirs.
struct ChangesUnderWay {
    std::mutex lock;  // guards the fields below; nothing is taken under it
    std::list<ListedApplication> records;
    MHANDLE lastNew = 0;  // the stand-in handles of creations count down from the top
};

ChangesUnderWay& UnderWay()
{
    static ChangesUnderWay changes;
    return changes;
}

// One request's entry among the changes under way, removed when it goes.
class ChangeUnderWay {
public:
    ChangeUnderWay() = default;
    ChangeUnderWay(const ChangeUnderWay&) = delete;
    ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;
    ~ChangeUnderWay()
    {
        if (!m_entered) return;
        ChangesUnderWay& changes = UnderWay();
        std::lock_guard guard(changes.lock);
        changes.records.erase(m_entry);
    }
    // self: the application changed, 0 for a new one.
    void Enter(const _ISCSI_APPLICATION& record, MHANDLE self)
    {
        ChangesUnderWay& changes = UnderWay();
        std::lock_guard guard(changes.lock);
        if (self == 0) self = ~MHANDLE(0) - changes.lastNew++;
        m_entry = changes.records.insert(changes.records.end(), ListedApplication{self, record});
        // Only where it copies to counts: its secrets are not kept here.
        BlankApplicationSecrets(&m_entry->record);
        m_entered = true;
    }

private:
    std::list<ListedApplication>::iterator m_entry;
    bool m_entered = false;
};

// The applications of one target or super target.
void ApplicationsOf(MHANDLE target, std::vector<ListedApplication>* out)
{
    MHANDLE application = 0;
    for (int n = 0; n < 4096 && findnextapplication(target, application, &application) == 0 && application != 0; ++n) {
        ListedApplication listed{application, {}};
        if (getapplicationconfig(target, application, &listed.record, sizeof listed.record) == 0)
            out->push_back(listed);
    }
}

}  // namespace

std::vector<ListedApplication> AllListedApplications()
{
    std::vector<ListedApplication> all;
    MHANDLE target = 0;
    for (int n = 0; n < 65536 && findnexttarget(target, &target) == 0 && target != 0; ++n) ApplicationsOf(target, &all);
    target = 0;
    for (int n = 0; n < 65536 && findnexttargetex(target, &target) == 0 && target != 0; ++n)
        ApplicationsOf(target, &all);
    return all;
}

std::vector<ListedApplication> ApplicationsBeingChanged()
{
    ChangesUnderWay& changes = UnderWay();
    std::lock_guard guard(changes.lock);
    return {changes.records.begin(), changes.records.end()};
}

extern "C" {

int checkapplicationcreate(const char* name, _ISCSI_APPLICATION* record, DWORD length)
{
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    ListedTarget target(EnabledTargetByName(name));
    if (target) {
        int rc = CheckApplicationRecord(record, target->GetTargetConfigPtr()->bMultipleInitiator);
        if (rc == 0) rc = CheckApplicationOwnFiles(*record, nullptr);
        if (rc == 0) rc = CheckApplicationConflicts(target->GetTargetNamePtr(), record, 0);
        return rc != 0 ? rc : target->CheckAppliction(record);
    }
    // A super target's partner is checked by its application's own start.
    ListedNode<CISCSITargetEx> super(&g_IscsiTargetServer, SERVER_LIST_TARGET_EXS, EnabledTargetExByName(name));
    if (!super) return RC_UNKNOWN_HANDLE;
    int rc = CheckApplicationRecord(record, super->GetTargetConfigExPtr()->bMultipleInitiator);
    if (rc == 0) rc = CheckApplicationOwnFiles(*record, nullptr);
    return rc != 0 ? rc : CheckApplicationConflicts(super->GetTargetNamePtr(), record, 0);
}

int createapplication(MHANDLE* handle, const char* name, _ISCSI_APPLICATION* record, DWORD length)
{
    if (handle != nullptr) *handle = 0;
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    ListedTarget target(EnabledTargetByName(name));
    ListedNode<CISCSITargetEx> super(&g_IscsiTargetServer, SERVER_LIST_TARGET_EXS,
                                     target ? 0 : EnabledTargetExByName(name));
    if (!target && !super) {
        SysLog("", kLogError, "RPC create application failed: target '%s' not found or disabled.", name != nullptr ? name : "");
        return RC_UNKNOWN_HANDLE;
    }
    const char* ownerName = target ? target->GetTargetNamePtr() : super->GetTargetNamePtr();
    // The checks of the pre-check command hold here too: a client may skip it.
    const BOOL multiple = target ? target->GetTargetConfigPtr()->bMultipleInitiator
                                 : super->GetTargetConfigExPtr()->bMultipleInitiator;
    ChangeUnderWay change;
    std::unique_lock checks(ApplicationChangeLock());
    int rc = CheckApplicationRecord(record, multiple);
    if (rc == 0) rc = CheckApplicationOwnFiles(*record, nullptr);
    if (rc == 0) rc = CheckApplicationConflicts(ownerName, record, 0);
    std::string madeFolder;
    std::vector<std::string> madeWorkFolders;
    if (rc == 0) rc = FillDefaultWorkPath(record, ownerName, &madeFolder);
    if (rc == 0 && madeFolder.empty()) rc = MakeGivenWorkFolder(*record, ownerName, &madeWorkFolders);
    if (rc == 0) change.Enter(*record, 0);
    // The partner's logon below holds back no other request.
    checks.unlock();
    if (rc != 0) {
        SysLog(ownerName, kLogError, "A replication was not created: %s.", ResultWords(rc, ResultContext::Management).c_str());
        return rc;
    }
    CTargetApplication* created = nullptr;
    if (target) {
        rc = target->CreateApplication(&created, record, 0);
        if (rc != 0)
            SysLog(target->GetTargetNamePtr(), kLogError, "A replication was not created: %s.",
                   ResultWords(rc, ResultContext::Replication).c_str());
    } else {
        rc = super->CreateApplication(record, &created, 0);
        if (rc != 0)
            SysLog(super->GetTargetNamePtr(), kLogError, "A replication was not created: %s.",
                   ResultWords(rc, ResultContext::Replication).c_str());
    }
    if (rc != 0) {
        // A default folder made for this attempt goes with it (only when empty).
        if (!madeFolder.empty()) ::rmdir(madeFolder.c_str());
        RemoveMadeWorkFolders(madeWorkFolders);
        return rc;
    }
    auto* application = static_cast<CISCSIApplication*>(created);
    KeepPartnerClaim(*application->GetApplicationConfigPtr());
    LogApplicationCreated(ownerName, *record);
    const MHANDLE owner = target ? HandleOf(target.get()) : HandleOf(super.get());
    if (handle != nullptr) *handle = HandleOf(application);
    QueueCreateSync(owner, HandleOf(application), record->Type, record->Status == 2 ? 1 : 0, ownerName);
    return 0;
}

int findnextapplication(MHANDLE target, MHANDLE previous, MHANDLE* next)
{
    if (next == nullptr) return RC_WIN32_INVALID_PARAMETER;
    *next = 0;
    HeldTarget listed(target);
    if (!listed) return RC_UNKNOWN_HANDLE;
    NextListedHandle<CISCSIApplication>(listed.get(), TARGET_LIST_APPLICATIONS, previous, next);
    return 0;
}

int getapplicationconfig(MHANDLE target, MHANDLE application, _ISCSI_APPLICATION* record, DWORD length)
{
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    return WithApplication(target, application, [&](CISCSITarget*, CISCSIApplication* app) {
        app->GetApplicationConfig(record);
        BlankApplicationSecrets(record);
        return 0;
    });
}

int setapplicationconfig(MHANDLE target, MHANDLE application, _ISCSI_APPLICATION* record, DWORD length)
{
    if (!RecordFits(record, length)) return RC_WIN32_INVALID_PARAMETER;
    ChangeUnderWay change;
    std::unique_lock checks(ApplicationChangeLock());
    // A new partner must be free as at creation; the kind and owner stay.
    _ISCSI_APPLICATION stored{}, changed{};
    if (const int rc = getapplicationconfig(target, application, &stored, sizeof stored); rc != 0) return rc;
    changed = stored;
    memcpy(&changed.Params, &record->Params, sizeof changed.Params);
    int conflict = CheckApplicationOwnFiles(changed, &stored);
    if (conflict == 0) conflict = CheckApplicationConflicts(changed.TargetName, &changed, application);
    if (conflict == 0) change.Enter(changed, application);
    checks.unlock();
    OPENSSL_cleanse(&stored, sizeof stored);
    OPENSSL_cleanse(&changed, sizeof changed);
    if (conflict != 0) return conflict;
    std::shared_future<void> pairTold;
    _ISCSI_APPLICATION before{}, checked = *record;
    int answer = WithApplication(target, application, [&](CISCSITarget*, CISCSIApplication* app) {
        // The kind stays the stored one; the new paths are confined as at
        // creation, and a partner of the other kind comes whole or not at all.
        checked.Type = app->GetApplicationConfigPtr()->Type;
        const int rc = CheckApplicationRecord(&checked, TRUE);
        return rc != 0 ? rc : CheckPartnerKindChange(*app->GetApplicationConfigPtr(), checked);
    });
    // A new work folder is made as at creation.
    std::vector<std::string> madeWorkFolders;
    if (answer == 0) answer = MakeGivenWorkFolder(checked, checked.TargetName, &madeWorkFolders);
    // The change logs on to a new partner: outside the target's link lock,
    // so that the state's readers and host logins do not wait for it.
    if (answer == 0)
        answer = WithApplicationUnlocked(
            target, application, [&](CISCSIApplication* app) { return app->SetApplicationConfig(record, &before); });
    if (answer != 0) RemoveMadeWorkFolders(madeWorkFolders);
    // The old partner target is free for another source once this one
    // copies elsewhere.
    const ApplicationPartner was = PartnerOfApplication(before), is = PartnerOfApplication(checked);
    if (answer == 0 && !SamePartnerTarget(was, is, was.host == is.host)) {
        // A release of the new partner target still retrying from an
        // earlier move away from it stops.
        _ISCSI_APPLICATION after = before;
        after.Params = checked.Params;
        KeepPartnerClaim(after);
        OPENSSL_cleanse(&after, sizeof after);
        std::shared_future<void> told = ReleasePartnerClaimLater(before);
        if (before.Type == ISCSI_APPLICATION_TYPE_CLUSTER) pairTold = told;
    }
    OPENSSL_cleanse(&before, sizeof before);
    OPENSSL_cleanse(&checked, sizeof checked);
    // A failover pair's old partner node that answers hears that it is no
    // longer paired before the move is answered, out of the change lock.
    if (pairTold.valid()) pairTold.wait_for(kPairToldWait);
    return answer;
}

int repareapplicationconnection(MHANDLE target, MHANDLE application)
{
    return WithApplicationUnlocked(target, application, [](CISCSIApplication* app) { return app->RepareConnection(0); });
}

int startapplicationverify(MHANDLE target, MHANDLE application)
{
    return WithApplicationUnlocked(target, application, [](CISCSIApplication* app) { return app->StartVerifyData(); });
}

int startapplicationsync(MHANDLE target, MHANDLE application, DWORD full, LONGLONG offset, LONGLONG length)
{
    SysLog("", kLogTrace, "Application sync request received: targetHandle=%llu app=%llu full=%d offset=%llu length=%llu.",
           static_cast<unsigned long long>(target), static_cast<unsigned long long>(application),
           static_cast<int>(full), static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    if (offset < 0 || length < 0) return RC_WIN32_INVALID_PARAMETER;
    return WithApplicationUnlocked(target, application, [&](CISCSIApplication* app) {
        LARGE_INTEGER at, bytes;
        at.QuadPart = offset;
        bytes.QuadPart = length;
        return app->StartSynchronize(full, at, bytes);
    });
}

int chooseapplicationsplitside(MHANDLE target, MHANDLE application, DWORD keepLocal)
{
    if (keepLocal > 1) return RC_WIN32_INVALID_PARAMETER;
    // The choice asks the partner's state: outside the target's link lock.
    return WithApplicationUnlocked(target, application,
                                   [&](CISCSIApplication* app) { return app->ChooseSplitSide(keepLocal != 0); });
}

int cancelapplicationsync(MHANDLE target, MHANDLE application)
{
    return WithApplication(target, application,
                           [](CISCSITarget*, CISCSIApplication* app) { return app->CancelSynchronize(); });
}

int getapplicationsyncstatus(MHANDLE target, MHANDLE application, DWORD* status, DWORD* param)
{
    if (status == nullptr || param == nullptr) return RC_WIN32_INVALID_PARAMETER;
    *status = 0;
    *param = 0;
    return WithApplication(target, application, [&](CISCSITarget*, CISCSIApplication* app) {
        *status = app->GetSyncStatus(param);
        return 0;
    });
}

int setapplicationsyncstatus(MHANDLE target, MHANDLE application, DWORD status)
{
    return WithApplication(target, application, [&](CISCSITarget*, CISCSIApplication* app) {
        app->SetSyncStatus(status);
        return 0;
    });
}

int getapplicationdifference(MHANDLE target, MHANDLE application, DWORD lun, LONGLONG* offset, LONGLONG* length)
{
    if (offset == nullptr || length == nullptr) return RC_WIN32_INVALID_PARAMETER;
    *offset = 0;
    *length = 0;
    return WithApplication(target, application, [&](CISCSITarget*, CISCSIApplication* app) {
        LARGE_INTEGER start{}, bytes{};
        const int rc = app->GetDifferenceData(lun, &start, &bytes);
        *offset = start.QuadPart;
        *length = bytes.QuadPart;
        return rc;
    });
}

int deleteapplication(MHANDLE target, MHANDLE application)
{
    HeldTarget listed(target);
    if (!listed) return RC_UNKNOWN_HANDLE;
    ListedNode<CISCSIApplication> app(listed.get(), TARGET_LIST_APPLICATIONS, application);
    if (!app) return RC_UNKNOWN_HANDLE;
    _ISCSI_APPLICATION record = *app->GetApplicationConfigPtr();
    const int rc = listed->DeleteApplication(app.get());
    // The partner target may take another source's copy from now on.
    if (rc == 0) ReleasePartnerClaimLater(record);
    OPENSSL_cleanse(&record, sizeof record);
    return rc;
}

}  // extern "C"
