// The scheduled-snapshot device of a replication application: on the
// schedule in its AUTO_SNAP parameters it brings the partner target level
// with the local one (a full copy through the application's synchronisation
// engine) and then takes a snapshot on the partner.
//
// Schedule: CreateTime (UTC) is the first run; bits 16-31 of
// CreatePlicy are the interval in minutes (0: once a day); a CreateTime of
// all zeros starts one interval after the device starts. Runs that were
// missed while the service was down are not made up: the next run is the
// next point of the schedule from now.
#pragma once

#include "common/application_records.h"
#include "common/device_interfaces.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

class CApplication;

// The interval in minutes of a CreatePlicy value (0 becomes a day).
ULONG AutoSnapshotIntervalMinutes(ULONG policy);

class CAutoSnapshotPlugIn {
public:
    CAutoSnapshotPlugIn(const char* targetName, ISnapshotExImpl* target, CApplication* broker);
    ~CAutoSnapshotPlugIn();
    CAutoSnapshotPlugIn(const CAutoSnapshotPlugIn&) = delete;
    CAutoSnapshotPlugIn& operator=(const CAutoSnapshotPlugIn&) = delete;

    // Keeps the parameters and starts the schedule.
    int Initialize(ULONG id, const AUTO_SNAP* params, ULONG clusterSize, ULONG load, ULONG repair);
    // Changed parameters (number kept, interval, partner): the next run
    // uses them, and its time follows the new schedule.
    void Update(const AUTO_SNAP* params);
    // Host writes proceed; the next scheduled run copies them (a run under
    // way also takes each host write from the application's after-write step).
    int MirrorWrite(ULONG, LARGE_INTEGER, ULONG, void*, ULONG*, ULONG) { return 0; }
    // 3 while the last run (if any) succeeded, 1 after a failed one.
    ULONG GetStatus(ULONG wait, ULONG* dirty);
    AUTO_SNAP GetParams();

private:
    void Stop();
    void Loop();
    void AlertFailure(int rc);
    time_t FirstRun(time_t now) const;
    time_t Interval() const;
    ULONG SnapshotsKept() const;

    char m_targetName[RECORD_PATH_LENGTH] = {};
    ISnapshotExImpl* m_target;
    CApplication* m_broker;
    AUTO_SNAP m_params{};  // under m_lock
    std::atomic<time_t> m_next{0};
    std::atomic<int> m_lastResult{0};
    // Guards m_params and m_stop; the timer thread holds it through each
    // look, the snapshot run's start included.
    std::mutex m_lock;
    std::condition_variable m_wake;  // the timer thread is to stop
    bool m_stop = false;
    std::thread m_timer;
};
