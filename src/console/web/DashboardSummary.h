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
    int64_t provisionedBytes = 0;
    int64_t storagePoolCapacityBytes = 0;
};

// The class of one replication application by its status and, when it has
// one, its synchronisation status.
enum class ReplicationClass { None, Healthy, Syncing, Failed };
ReplicationClass ClassifyReplication(int64_t status, bool hasSync, int64_t syncStatus);

// Higher status first, then by name in byte order.
void SortSummaries(std::vector<dashboardServerSummary>& servers);

// The route handler.
void dashboardSummaryHandler(const httplib::Request& request, httplib::Response& response);
