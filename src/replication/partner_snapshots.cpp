// The scheduled snapshots of a partner's target, listed through the snapshot
// vendor commands (one listing a node of the tree) and deleted oldest first.
#include "replication/partner_snapshots.h"

#include "common/snapshot_records.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "partner/partner_initiator.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Children listed per node (one answer under 64 KiB); a schedule's
// snapshots form one chain, so each node has one or two.
constexpr ULONG kListedPerNode = 48;
// Nodes walked at most: a tree deeper than this is not a schedule's.
constexpr size_t kMaxNodes = 65536;

struct Found {
    MHANDLE handle;
    std::string name;
};

// Every scheduled snapshot under the root, depth first; 0 or the error.
int ListScheduled(CISCSIInitiator* partner, std::vector<Found>* out, MHANDLE* failed)
{
    std::vector<MHANDLE> pending{0};
    std::vector<_SNAPSHOT_INFO> list(kListedPerNode);
    size_t walked = 0;
    while (!pending.empty() && walked++ < kMaxNodes) {
        const MHANDLE node = pending.back();
        pending.pop_back();
        ULONG bytes = static_cast<ULONG>(list.size() * sizeof(_SNAPSHOT_INFO));
        const int rc = partner->GetSnapshots(node, list.data(), &bytes);
        if (rc != 0) {
            *failed = node;
            return rc;
        }
        for (ULONG i = 0; i < bytes / sizeof(_SNAPSHOT_INFO); ++i) {
            _SNAPSHOT_INFO& info = list[i];
            info.Name[sizeof info.Name - 1] = '\0';
            info.Desp[sizeof info.Desp - 1] = '\0';
            if (strcmp(info.Desp, SCHEDULED_SNAPSHOT_DESCRIPTION) == 0) out->push_back({info.Handle, info.Name});
            pending.push_back(info.Handle);
        }
    }
    return 0;
}

}  // namespace

std::string ScheduledSnapshotName(time_t taken)
{
    struct tm utc {};
    gmtime_r(&taken, &utc);
    char name[64];
    snprintf(name, sizeof name, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec);
    return name;
}

int PruneScheduledSnapshots(CISCSIInitiator* partner, ULONG keep, const char* source, const char* partnerTarget)
{
    if (partner == nullptr || keep == 0) return 0;
    std::vector<Found> scheduled;
    MHANDLE failed = 0;
    int rc = ListScheduled(partner, &scheduled, &failed);
    if (rc != 0) {
        SysLog(source, kLogError,
               "Scheduled snapshots of partner target %s could not be listed (%zu found before it failed): %s.",
               partnerTarget, scheduled.size(), ResultWords(rc, ResultContext::Replication).c_str());
        return rc;
    }
    std::sort(scheduled.begin(), scheduled.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    for (size_t i = 0; i + keep < scheduled.size(); ++i) {
        rc = partner->DeleteSnapshot(scheduled[i].handle);
        std::string shown = scheduled[i].name;
        std::replace(shown.begin(), shown.end(), '\r', ' ');
        shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
        if (rc != 0) {
            SysLog(source, kLogError,
                   "The oldest scheduled snapshot \"%s\" of partner target %s could not be deleted (%s); "
                   "the schedule keeps %u and the partner now holds more.",
                   shown.c_str(), partnerTarget, ResultWords(rc, ResultContext::Replication).c_str(), keep);
            return rc;
        }
        SysLog(source, kLogInfo, "Scheduled snapshot \"%s\" of partner target %s deleted: the schedule keeps %u.",
               shown.c_str(), partnerTarget, keep);
    }
    return 0;
}
