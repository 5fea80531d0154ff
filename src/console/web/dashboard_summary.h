// GET /api/dashboard/summary: the state of every managed storage server and
// totals over all of them, counted from the console's own REST lists.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

struct dashboardServerSummary {
    int64_t id = 0;
    std::string name;
    std::string address;  // address:port, the name it was added by while unconnected
    int64_t port = 0;
    std::string hostName;  // what the server reports for its host, while connected
    int64_t status = 0;  // 1 connected, 2 not answering, 0 not connected
    std::string statusText;
    int64_t targets = 0;
    int64_t enabledTargets = 0;
    int64_t advancedTargets = 0;
    int64_t enabledAdvancedTargets = 0;
    int64_t serverPools = 0;
    int64_t activeServerPools = 0;
    int64_t storagePools = 0;
    int64_t onlineStoragePools = 0;
    int64_t replications = 0;
    int64_t healthyReplications = 0;
    int64_t syncingReplications = 0;
    int64_t failedReplications = 0;
    int64_t degradedReplications = 0;
    int64_t failoveringReplications = 0;
    int64_t pendingReplications = 0;
    int64_t differingReplications = 0;
    int64_t splitReplications = 0;
    int64_t leftToCopyKiB = 0;  // what the replications not healthy still have to copy
    int64_t provisionedBytes = 0;
    int64_t storagePoolCapacityBytes = 0;
};

// What one replication application says of itself in its REST object.
struct ReplicationReading {
    int64_t status = 0;      // the device's state (1 FAIL ... 6 SPLIT)
    bool hasSync = false;    // it has a run status
    int64_t syncStatus = 0;  // its last run (1 synchronising, 2 verifying, 3-6 outcomes)
    int64_t syncParam = 0;   // a failed run's code (-140: the images differ)
    int64_t pendingKiB = 0;  // what it still has to copy to its partner
};

// The class of one replication. Healthy is only WORKING with nothing left to
// copy and no run that failed or found differences; every other state is a
// class of its own. Syncing: a run goes on.
enum class ReplicationClass { None, Healthy, Syncing, Failed, Degraded, Failovering, Pending, Differs, Split };
ReplicationClass ClassifyReplication(const ReplicationReading& reading);

// Higher status first, then by name in byte order.
void SortSummaries(std::vector<dashboardServerSummary>& servers);

// The route handler.
void dashboardSummaryHandler(const httplib::Request& request, httplib::Response& response);
