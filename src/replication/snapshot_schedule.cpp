// Scheduled-snapshot device. It keeps nothing on disk of its own: the
// schedule lives in the application's stored parameters and the snapshots
// in the partner target's image.
#include "replication/snapshot_schedule.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "replication/target_synchronize.h"
#include "replication/replication_application.h"
#include "replication/replication_alerts.h"

#include <chrono>
#include <cstring>

namespace {

constexpr ULONG kMinutesPerDay = 24 * 60;
constexpr auto kPoll = std::chrono::seconds(1);
constexpr unsigned long kSecondsPerMinute = 60;

bool IsZero(const _SYSTEMTIME& time)
{
    static const _SYSTEMTIME zero{};
    return memcmp(&time, &zero, sizeof zero) == 0;
}

}  // namespace

ULONG AutoSnapshotIntervalMinutes(ULONG policy)
{
    // The low 16 bits play no part: 0x003C0005 gives 60 minutes.
    const ULONG minutes = policy >> 16;
    return minutes != 0 ? minutes : kMinutesPerDay;
}

CAutoSnapshotPlugIn::CAutoSnapshotPlugIn(const char* targetName, ISnapshotExImpl* target, CApplication* broker)
    : m_target(target), m_broker(broker)
{
    // Copying one byte less than the array keeps its zero-initialised last byte, so a long name is
    // cut but still terminated.
    if (targetName != nullptr) strncpy(m_targetName, targetName, sizeof m_targetName - 1);
}

CAutoSnapshotPlugIn::~CAutoSnapshotPlugIn() { Stop(); }

void CAutoSnapshotPlugIn::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    // The flag is set under the lock and the notify follows, so a timer thread in its wait ends at
    // once. One busy starting a run sees the flag when it next tests the loop condition, and the
    // join waits for that.
    m_wake.notify_all();
    if (m_timer.joinable()) m_timer.join();
    // Reset only after the join, so the old thread cannot miss the stop and Initialize can start a
    // new one.
    m_stop = false;
}

time_t CAutoSnapshotPlugIn::Interval() const
{
    // QUARVELL_SCHEDULE_MINUTE_SECONDS shortens a schedule's minute for tests.
    static const unsigned long minute = ReplicationSetting("QUARVELL_SCHEDULE_MINUTE_SECONDS", kSecondsPerMinute);
    // The setting is read once per process. A zero falls back to 60 seconds, so the interval is at
    // least one second and FirstRun can divide by it.
    return static_cast<time_t>(AutoSnapshotIntervalMinutes(m_params.CreatePlicy)) *
           static_cast<time_t>(minute != 0 ? minute : kSecondsPerMinute);
}

ULONG CAutoSnapshotPlugIn::SnapshotsKept() const
{
    return m_params.SnapshotsKept != 0 ? m_params.SnapshotsKept : DEFAULT_SCHEDULED_SNAPSHOTS_KEPT;
}

time_t CAutoSnapshotPlugIn::FirstRun(time_t now) const
{
    const time_t interval = Interval();
    if (IsZero(m_params.CreateTime)) return now + interval;
    struct tm utc {};
    utc.tm_year = static_cast<int>(m_params.CreateTime.wYear) - 1900;
    utc.tm_mon = static_cast<int>(m_params.CreateTime.wMonth) - 1;
    utc.tm_mday = static_cast<int>(m_params.CreateTime.wDay);
    utc.tm_hour = static_cast<int>(m_params.CreateTime.wHour);
    utc.tm_min = static_cast<int>(m_params.CreateTime.wMinute);
    utc.tm_sec = static_cast<int>(m_params.CreateTime.wSecond);
    time_t first = timegm(&utc);
    // A date that cannot be converted is treated like an absent one. Otherwise a past start is
    // rounded up by whole intervals: with first 0, interval 3600 and now 9000, three intervals
    // give 10800. A start equal to now is kept and runs at once.
    if (first == static_cast<time_t>(-1)) return now + interval;
    // The next point of the schedule that is not in the past.
    if (first < now) first += ((now - first + interval - 1) / interval) * interval;
    return first;
}

int CAutoSnapshotPlugIn::Initialize(ULONG, const AUTO_SNAP* params, ULONG, ULONG, ULONG)
{
    if (params == nullptr) return RC_WIN32_INVALID_PARAMETER;
    // Joining any earlier timer thread first lets the parameters and the next run be set before
    // the new thread reads them.
    Stop();
    memcpy(&m_params, params, sizeof m_params);
    m_next = FirstRun(time(nullptr));
    m_timer = std::thread(&CAutoSnapshotPlugIn::Loop, this);
    return 0;
}

void CAutoSnapshotPlugIn::Update(const AUTO_SNAP* params)
{
    if (params == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        memcpy(&m_params, params, sizeof m_params);
        m_next = FirstRun(time(nullptr));
    }
    // The wait's predicate looks only at m_stop, so this does not end the wait early; the timer
    // thread picks up the new time at its next poll, within about a second.
    m_wake.notify_all();
}

AUTO_SNAP CAutoSnapshotPlugIn::GetParams()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_params;
}

ULONG CAutoSnapshotPlugIn::GetStatus(ULONG, ULONG* dirty)
{
    if (dirty != nullptr) *dirty = 0;
    CTargetSynchronize* engine = m_broker != nullptr ? m_broker->GetEngine(0) : nullptr;
    const int last = engine != nullptr ? engine->GetSynchronizeResult() : 0;
    // Results 1 and -2 do not count as failures, here as in Loop. The status combines two results:
    // m_lastResult tells whether the last scheduled start was accepted, the engine's result how
    // its run went. Before any run both are 0, which gives 3.
    const bool runFailed = last != 0 && last != 1 && last != -2;
    return m_lastResult.load() == 0 && !runFailed ? 3 : 1;
}

// Reads m_params, so Loop calls it with m_lock held.
void CAutoSnapshotPlugIn::AlertFailure(int rc)
{
    char detail[512];
    snprintf(detail, sizeof detail, "Error code: %d: %s.", rc, ResultWords(rc, ResultContext::Replication).c_str());
    SendReplicationAlert(ReplicationAlert::SnapshotFailed, m_targetName, m_params.iSCSI.TargetName, detail,
                         m_params.iSCSI.Host, m_params.iSCSI.Port);
}

void CAutoSnapshotPlugIn::Loop()
{
    // A run that started is watched until it ends: a failure is mailed once.
    bool watching = false;
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
        m_wake.wait_for(guard, kPoll, [&] { return m_stop; });
        if (m_stop) break;
        // Asked for again on each look, since the engine may not exist yet when the timer thread
        // starts.
        CTargetSynchronize* engine = m_broker != nullptr ? m_broker->GetEngine(0) : nullptr;
        if (watching && engine != nullptr && !engine->IsRunning()) {
            watching = false;
            const int result = engine->GetSynchronizeResult();
            if (result != 0 && result != 1 && result != -2) AlertFailure(result);
        }
        const time_t now = time(nullptr);
        if (now < m_next.load()) continue;
        // A run still busy (or an engine not yet made) tries again shortly.
        if (engine == nullptr || engine->IsRunning()) continue;
        // The parameters as they stand now: a change made since the last
        // run applies to this one.
        const time_t interval = Interval();
        const ULONG kept = SnapshotsKept();
        const AUTO_SNAP params = m_params;
        const time_t due = m_next.load();
        // The start works on the copies taken above, so Update and GetParams need not wait for it
        // and cannot alter its parameters halfway.
        guard.unlock();
        engine->SetSnapshotsKept(kept);
        const _AUTO_SNAP_PARTNER& p = params.iSCSI;
        const int rc = engine->DoIscsiSynchronize(nullptr, 0, 0, 0, p.LocalPortal, p.Host, static_cast<USHORT>(p.Port),
                                                  p.TargetName, p.IsChap ? p.UserName : "",
                                                  p.IsChap ? p.Password : "",
                                                  SYNC_FLAG_SNAPSHOT_AFTER | SYNC_FLAG_NO_DEVICE_PARAMS);
        m_lastResult = rc;
        if (rc == 0)
            SysLog(m_targetName, kLogInfo, "Scheduled snapshot to partner target %s started.", p.TargetName);
        else
            SysLog(m_targetName, kLogError, "Scheduled snapshot to partner target %s could not start: %s.", p.TargetName,
                   ResultWords(rc, ResultContext::Replication).c_str());
        // Only an accepted start is watched for its outcome; a refused one is reported below, once
        // the lock is held again.
        watching = rc == 0;
        guard.lock();
        if (rc != 0) AlertFailure(rc);
        // A change made during the run has set the next run already.
        if (m_next.load() != due) continue;
        // Counting from the due time keeps polling delay from adding up: due 10800, seen at 10801,
        // interval 3600 gives 14400. If that has already passed, one interval from now is used, so
        // missed runs do not follow in a burst. A refused start also waits for this next time.
        time_t next = due + interval;
        if (next <= now) next = now + interval;
        m_next = next;
    }
}
