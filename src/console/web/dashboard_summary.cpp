/*
 * Answers the dashboard request by asking the console's own REST lists about the managed storage
 * servers and turning the replies into one JSON document. The handler reads the server list first,
 * and an error there ends the request with a 500. SummariseServer then fills in one server at a
 * time from its target, pool and replication lists, where a list that fails leaves that server's
 * earlier values standing instead of failing the answer. Overview adds up the finished summaries,
 * which are then sorted and written out. Replications are sorted into classes by
 * ClassifyReplication, whose order of tests decides which state wins.
 */
#include "console/web/dashboard_summary.h"

#include "console/web/api_answers.h"
#include "console/web/json_text.h"
#include "console/web/storage_servers_bridge.h"
#include "common/record_types.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>

namespace {

// The native paging parameters are "Start" and "End": these select nothing,
// so every list comes back whole.
const QueryValues kWholeList = {{"end", {"100000"}}, {"start", {"0"}}};

// The elements of the list under key; a missing list is empty. False when
// the document or an element is not an object or the list not an array.
bool ListItems(const Json::Value& document, const char* key, std::vector<Json::Value>& items)
{
    if (!IsRecordValue(document))
        return false;
    const Json::Value* list = FindMember(document, key);
    // A null list is taken like a missing one: success with nothing added.
    if (list == nullptr || list->isNull())
        return true;
    if (!list->isArray())
        return false;
    for (const Json::Value& item : *list) {
        // Items read before the bad one stay in the vector, so a caller must not use it after
        // false.
        if (!IsRecordValue(item))
            return false;
        items.push_back(item);
    }
    return true;
}

// Reads one list of a server; false when the request or its decoding failed.
bool ReadServerList(int64_t id, const char* resource, const char* key, std::vector<Json::Value>& items)
{
    Json::Value document;
    std::string path = "/storageservers/" + std::to_string(id) + "/" + resource;
    // An empty error text means the reply was decoded; only then is the document searched. For
    // server 7 and "targets" the path is "/storageservers/7/targets".
    return decodeStorageServersResponse("GET", path, &kWholeList, document).empty() &&
           ListItems(document, key, items);
}

// Counts the items whose member key is not 0 and sums the member sumKey.
bool CountItems(const std::vector<Json::Value>& items, const char* key, const char* sumKey, int64_t& count,
                int64_t& sum)
{
    // Collected in locals and handed over at the end, so a bad item leaves the caller's values as
    // they were. The sum takes in items whose flag is 0 too: flags 1, 0, 1 with sizes 10, 20, 30
    // give count 2 and sum 60. Without a sumKey the sum is 0.
    int64_t counted = 0;
    int64_t total = 0;
    for (const Json::Value& item : items) {
        int64_t flag = 0;
        int64_t value = 0;
        if (!ReadIntMember(item, key, flag) || (sumKey && !ReadIntMember(item, sumKey, value)))
            return false;
        counted += flag != 0;
        total += value;
    }
    count = counted;
    sum = total;
    return true;
}

// The bytes of the targets' images, each image once: a super target's size
// is its members', which are targets of their own, two targets naming one
// file share its space, and a snapshot or CDP link serves the image of the
// target it names. Targets without a path (memory) count each.
int64_t ProvisionedBytes(const std::vector<Json::Value>& targets)
{
    // The paths already counted. Two targets of 10 bytes on one file, a memory target of 5 and a
    // snapshot link of 10 give 15: the file once, the memory target, and nothing for the link.
    std::set<std::string> paths;
    int64_t bytes = 0;
    for (const Json::Value& target : targets) {
        int64_t size = 0;
        int64_t media = 0;
        std::string path;
        ReadIntMember(target, "MediaType", media);
        // Links leave before their path is recorded; otherwise a link listed ahead of its target
        // could claim the path and the target's bytes would be lost.
        if (media == ISCSI_TARGET_MEDIA_TYPE_CDP_LINK || media == ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK)
            continue;
        ReadIntMember(target, "DeviceSize", size);
        ReadStringMember(target, "DevicePath", path);
        // The empty path is tested first, so memory targets stay out of the set and do not hide
        // one another. For a shared file the size of the first target listed is the one that
        // counts.
        if (path.empty() || paths.insert(path).second)
            bytes += size;
    }
    return bytes;
}

// number and enabled refer to fields of the same server, chosen by the caller, so one method
// serves both kinds of target. If the list cannot be read, they keep what the server list gave.
void CountTargets(dashboardServerSummary& server, const char* resource, int64_t& number, int64_t& enabled,
                  bool provisions)
{
    std::vector<Json::Value> items;
    int64_t on = 0;
    int64_t bytes = 0;
    // The plain sum in bytes is not used, since it would count shared images twice. Naming
    // DeviceSize here still makes a target with an unreadable size fail the whole list before
    // anything is written.
    if (!ReadServerList(server.id, resource, "Targets", items) || !CountItems(items, "Enabled", "DeviceSize", on, bytes))
        return;
    // Replaces the server list's count, so the number and the enabled count come from the same
    // reply.
    number = static_cast<int64_t>(items.size());
    enabled = on;
    if (provisions)
        server.provisionedBytes += ProvisionedBytes(items);
}

void CountServerPools(dashboardServerSummary& server)
{
    std::vector<Json::Value> items;
    int64_t started = 0;
    int64_t unused = 0;
    // Server pools have nothing to sum, hence the null sumKey and a result that is dropped.
    if (!ReadServerList(server.id, "serverpools", "ServerPools", items) ||
        !CountItems(items, "Started", nullptr, started, unused))
        return;
    server.serverPools = static_cast<int64_t>(items.size());
    server.activeServerPools = started;
}

void CountStoragePools(dashboardServerSummary& server)
{
    std::vector<Json::Value> items;
    int64_t online = 0;
    int64_t capacity = 0;
    // Capacity covers disabled pools as well as enabled ones, while the online count takes the
    // enabled ones.
    if (!ReadServerList(server.id, "storagepools", "StoragePools", items) ||
        !CountItems(items, "Enabled", "Capacity", online, capacity))
        return;
    server.storagePools = static_cast<int64_t>(items.size());
    server.onlineStoragePools = online;
    server.storagePoolCapacityBytes += capacity;
}

bool ReadApplication(const Json::Value& item, ReplicationReading& reading)
{
    // The device's own state is required; the pending amount further down is optional and its
    // result is not checked.
    if (!ReadIntMember(item, "Status", reading.status))
        return false;
    ReadIntMember(item, "PendingKiB", reading.pendingKiB);
    const Json::Value* sync = FindMember(item, "SyncStatus");
    // A null SyncStatus means the same as none: the application has no run to report, which is
    // valid.
    reading.hasSync = sync != nullptr && !sync->isNull();
    if (!reading.hasSync)
        return true;
    // The outer SyncStatus is an object holding a number of the same name. Once present it must be
    // readable, or the application is refused and with it the server's whole replication list.
    if (!IsRecordValue(*sync) || !ReadIntMember(*sync, "SyncStatus", reading.syncStatus))
        return false;
    ReadIntMember(*sync, "Param", reading.syncParam);
    return true;
}

void CountApplications(dashboardServerSummary& server)
{
    std::vector<Json::Value> items;
    if (!ReadServerList(server.id, "applications", "Applications", items))
        return;
    // One slot for each value of ReplicationClass, None (0) to Split (8), indexed by the enum's
    // number. A class added there needs a larger array here, and a field of its own to be shown.
    int64_t counts[9] = {};
    int64_t left = 0;
    for (const Json::Value& item : items) {
        // A fresh reading for each item, so optional members do not carry over from the one
        // before. Leaving on a bad item is harmless to the summary, as the server's fields are not
        // written until the loop is done.
        ReplicationReading reading;
        if (!ReadApplication(item, reading))
            return;
        const ReplicationClass kind = ClassifyReplication(reading);
        counts[static_cast<int>(kind)]++;
        // A negative amount counts as 0, so it cannot reduce what the others still have to copy:
        // -1 and 500 give 500.
        if (kind != ReplicationClass::Healthy)
            left += std::max<int64_t>(reading.pendingKiB, 0);
    }
    auto count = [&](ReplicationClass kind) { return counts[static_cast<int>(kind)]; };
    // Counts the None class too, which has no field of its own, so the class counts can add up to
    // less than this.
    server.replications = static_cast<int64_t>(items.size());
    server.healthyReplications = count(ReplicationClass::Healthy);
    server.syncingReplications = count(ReplicationClass::Syncing);
    server.failedReplications = count(ReplicationClass::Failed);
    server.degradedReplications = count(ReplicationClass::Degraded);
    server.failoveringReplications = count(ReplicationClass::Failovering);
    server.pendingReplications = count(ReplicationClass::Pending);
    server.differingReplications = count(ReplicationClass::Differs);
    server.splitReplications = count(ReplicationClass::Split);
    server.leftToCopyKiB = left;
}

bool ReadServerRef(const Json::Value& item, dashboardServerSummary& server)
{
    std::string ip;
    int64_t port = 0;
    // These members must be readable, or the handler refuses the whole server list; the server may
    // then be half filled.
    if (!ReadIntMember(item, "id", server.id) || !ReadStringMember(item, "ServerName", server.name) ||
        !ReadStringMember(item, "ServerIP", ip) || !ReadIntMember(item, "Port", port) ||
        !ReadIntMember(item, "Status", server.status) || !ReadIntMember(item, "Targets", server.targets) ||
        !ReadIntMember(item, "SuperTargets", server.advancedTargets))
        return false;
    // Descriptive texts only: their results are not checked, and a server is listed without them.
    ReadStringMember(item, "StatusText", server.statusText);
    ReadStringMember(item, "HostName", server.hostName);
    server.port = port;
    // An unconnected server has no address yet: the name it was added by.
    server.address = (ip.empty() ? server.name : ip) + ":" + std::to_string(port);
    return true;
}

std::string UtcNow()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so handlers on several threads do not share a
    // buffer. It gives UTC, which the literal Z in the format promises.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Running totals over the servers. A count added to dashboardServerSummary needs a field here, a
// line in Add and one in Text to reach the totals.
struct Overview {
    int64_t connectedServers = 0, disconnectedServers = 0;
    int64_t totalTargets = 0, enabledTargets = 0, totalAdvancedTargets = 0, enabledAdvancedTargets = 0;
    int64_t totalServerPools = 0, activeServerPools = 0, totalStoragePools = 0, onlineStoragePools = 0;
    int64_t totalReplications = 0, healthyReplications = 0, syncingReplications = 0, failedReplications = 0;
    int64_t degradedReplications = 0, failoveringReplications = 0, pendingReplications = 0;
    int64_t differingReplications = 0, splitReplications = 0, leftToCopyKiB = 0;
    int64_t provisionedBytes = 0, storagePoolCapacityBytes = 0;

    // Expects a server that SummariseServer has finished: an unknown count of -1 from an
    // unconnected one would otherwise lower the totals. Status 1 alone counts as connected, so a
    // server that is not answering (2) goes with the disconnected ones.
    void Add(const dashboardServerSummary& server)
    {
        (server.status == 1 ? connectedServers : disconnectedServers)++;
        totalTargets += server.targets;
        totalAdvancedTargets += server.advancedTargets;
        enabledTargets += server.enabledTargets;
        enabledAdvancedTargets += server.enabledAdvancedTargets;
        totalServerPools += server.serverPools;
        activeServerPools += server.activeServerPools;
        totalStoragePools += server.storagePools;
        onlineStoragePools += server.onlineStoragePools;
        totalReplications += server.replications;
        healthyReplications += server.healthyReplications;
        syncingReplications += server.syncingReplications;
        failedReplications += server.failedReplications;
        degradedReplications += server.degradedReplications;
        failoveringReplications += server.failoveringReplications;
        pendingReplications += server.pendingReplications;
        differingReplications += server.differingReplications;
        splitReplications += server.splitReplications;
        leftToCopyKiB += server.leftToCopyKiB;
        provisionedBytes += server.provisionedBytes;
        storagePoolCapacityBytes += server.storagePoolCapacityBytes;
    }

    std::string Text(int64_t totalServers) const
    {
        // Disabled targets are what is left after the enabled ones. An unconnected server brings
        // targets but no enabled count, so its targets land here: 5 targets with 4 enabled on one
        // server and 3 on an unconnected one give 8 in total, 4 enabled and 4 disabled.
        return JsonObjectText()
            .AddInt("totalServers", totalServers)
            .AddInt("connectedServers", connectedServers)
            .AddInt("disconnectedServers", disconnectedServers)
            .AddInt("totalTargets", totalTargets)
            .AddInt("enabledTargets", enabledTargets)
            .AddInt("disabledTargets", totalTargets - enabledTargets)
            .AddInt("totalAdvancedTargets", totalAdvancedTargets)
            .AddInt("enabledAdvancedTargets", enabledAdvancedTargets)
            .AddInt("totalServerPools", totalServerPools)
            .AddInt("activeServerPools", activeServerPools)
            .AddInt("totalStoragePools", totalStoragePools)
            .AddInt("onlineStoragePools", onlineStoragePools)
            .AddInt("totalReplications", totalReplications)
            .AddInt("healthyReplications", healthyReplications)
            .AddInt("syncingReplications", syncingReplications)
            .AddInt("failedReplications", failedReplications)
            .AddInt("degradedReplications", degradedReplications)
            .AddInt("failoveringReplications", failoveringReplications)
            .AddInt("pendingReplications", pendingReplications)
            .AddInt("differingReplications", differingReplications)
            .AddInt("splitReplications", splitReplications)
            .AddInt("leftToCopyKiB", leftToCopyKiB)
            .AddInt("provisionedBytes", provisionedBytes)
            .AddInt("storagePoolCapacityBytes", storagePoolCapacityBytes)
            .Text();
    }
};

std::string SummaryText(const dashboardServerSummary& s, const std::string& updated)
{
    // The keys are the names clients read, independent of the struct's field names. The caller
    // passes one time for the whole answer.
    return JsonObjectText()
        .AddInt("id", s.id)
        .AddString("name", s.name)
        .AddString("address", s.address)
        .AddInt("port", s.port)
        .AddString("hostName", s.hostName)
        .AddInt("status", s.status)
        .AddString("statusText", s.statusText)
        .AddInt("targets", s.targets)
        .AddInt("enabledTargets", s.enabledTargets)
        .AddInt("advancedTargets", s.advancedTargets)
        .AddInt("enabledAdvancedTargets", s.enabledAdvancedTargets)
        .AddInt("serverPools", s.serverPools)
        .AddInt("activeServerPools", s.activeServerPools)
        .AddInt("storagePools", s.storagePools)
        .AddInt("onlineStoragePools", s.onlineStoragePools)
        .AddInt("replications", s.replications)
        .AddInt("healthyReplications", s.healthyReplications)
        .AddInt("syncingReplications", s.syncingReplications)
        .AddInt("failedReplications", s.failedReplications)
        .AddInt("degradedReplications", s.degradedReplications)
        .AddInt("failoveringReplications", s.failoveringReplications)
        .AddInt("pendingReplications", s.pendingReplications)
        .AddInt("differingReplications", s.differingReplications)
        .AddInt("splitReplications", s.splitReplications)
        .AddInt("leftToCopyKiB", s.leftToCopyKiB)
        .AddInt("provisionedBytes", s.provisionedBytes)
        .AddInt("storagePoolCapacityBytes", s.storagePoolCapacityBytes)
        .AddString("lastUpdated", updated)
        .Text();
}

dashboardServerSummary SummariseServer(dashboardServerSummary server)
{
    // A server that is not connected, or not answering, is not asked for its
    // lists (a hung one would hold the dashboard): the server list's counts
    // stand, and a count the list does not know (-1) counts as none.
    if (server.status != 1) {
        // Turns the unknown -1 into 0 and leaves a known count alone. The enabled, pool and
        // replication fields keep their initial 0.
        server.targets = std::max<int64_t>(server.targets, 0);
        server.advancedTargets = std::max<int64_t>(server.advancedTargets, 0);
        return server;
    }
    // The lists are asked for one after another, and each step writes its own fields, so a failure
    // in one does not hold back the next. Super targets pass false because their bytes are already
    // counted through their members.
    CountTargets(server, "targets", server.targets, server.enabledTargets, true);
    CountTargets(server, "targetexs", server.advancedTargets, server.enabledAdvancedTargets, false);
    CountServerPools(server);
    CountStoragePools(server);
    CountApplications(server);
    return server;
}

}  // namespace

ReplicationClass ClassifyReplication(const ReplicationReading& r)
{
    // The result of a verification that found the images differ.
    constexpr int64_t kFoundDifferences = -140;
    // Run outcomes 4 and 6 both count as failed, but a 6 with the code for differing images is a
    // finding and not a broken run. With device status 3, run 6 and code -140 give Differs, run 6
    // with another code gives Failed, and run 4 gives Failed whatever its code.
    const bool runFailed = r.hasSync && (r.syncStatus == 4 || r.syncStatus == 6);
    const bool differs = r.hasSync && r.syncStatus == 6 && r.syncParam == kFoundDifferences;
    // The tests run from the gravest state down and the first match wins, so their order is part
    // of the result. A failed device stays Failed even when its last run found differences.
    if (r.status == 1 || (runFailed && !differs))
        return ReplicationClass::Failed;
    // Ahead of Differs, so a split device whose images were found to differ is reported as Split.
    if (r.status == 6)
        return ReplicationClass::Split;
    if (differs)
        return ReplicationClass::Differs;
    // Ahead of the run tests below, so a degraded device shows as Degraded even while a run goes
    // on.
    if (r.status == 5)
        return ReplicationClass::Degraded;
    if (r.status == 4)
        return ReplicationClass::Failovering;
    // A working device (3) with 10 KiB left is Pending, also during a run; with 0 left it goes on
    // to the next tests.
    if (r.status == 2 || (r.status == 3 && r.pendingKiB > 0))
        return ReplicationClass::Pending;
    // A device without a state of its own yet (0) is on its way, as a run is.
    if (r.status == 0 || (r.hasSync && (r.syncStatus == 1 || r.syncStatus == 2)))
        return ReplicationClass::Syncing;
    // Reached with nothing left to copy, no run going on and no failed one, which is what Healthy
    // stands for.
    if (r.status == 3)
        return ReplicationClass::Healthy;
    // For a status outside 0 to 6 without a running or failed run, such as 7 with no run at all.
    return ReplicationClass::None;
}

void SortSummaries(std::vector<dashboardServerSummary>& servers)
{
    // Puts servers not answering (2) first, then connected (1), then not connected (0). The stable
    // sort keeps servers with equal status and name in the order of the server list, so they do
    // not swap places between refreshes.
    std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) {
        if (a.status != b.status)
            return a.status > b.status;
        return a.name < b.name;
    });
}

void dashboardSummaryHandler(const httplib::Request&, httplib::Response& response)
{
    Json::Value document;
    std::string error = decodeStorageServersResponse("GET", "/storageservers", &kWholeList, document);
    std::vector<Json::Value> items;
    if (error.empty() && !ListItems(document, "Servers", items))
        error = "unmarshal /storageservers failed: unexpected JSON type";
    std::vector<dashboardServerSummary> servers;
    for (const Json::Value& item : items) {
        dashboardServerSummary server;
        // After the first error the rest are no longer read, and the first error text is kept; the
        // entries still pushed are thrown away by the return below.
        if (error.empty() && !ReadServerRef(item, server))
            error = "unmarshal /storageservers failed: unexpected JSON type";
        servers.push_back(server);
    }
    // Ends the request before any server is asked for its lists, so a bad server list costs no
    // further calls.
    if (!error.empty())
        return http_error(response, 500, error);

    // Taken once, before the servers are asked, so generatedAt and each server's lastUpdated carry
    // the same time.
    std::string now = UtcNow();
    Overview overview;
    for (dashboardServerSummary& server : servers) {
        server = SummariseServer(server);
        // Must follow SummariseServer, which puts in the counts that Add sums up.
        overview.Add(server);
    }
    SortSummaries(servers);
    std::vector<std::string> texts;
    // Built after sorting, as the order of these texts is the order of the servers in the answer.
    for (const dashboardServerSummary& server : servers)
        texts.push_back(SummaryText(server, now));
    WriteJsonAnswer(response, 200,
                    JsonObjectText()
                        .AddString("generatedAt", now)
                        .AddRaw("overview", overview.Text(static_cast<int64_t>(servers.size())))
                        .AddRaw("servers", JsonArrayText(texts))
                        .Text());
}
