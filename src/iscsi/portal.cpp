// Portal rebuilding: a stored list merged with the host's own addresses.
#include "iscsi/portal.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Turns a stored portal list into a current one, in place. Both rebuild functions copy the list
// into the first half of a work table, put the addresses from a registered host query into the
// second half, blank the stored entries that must not survive, and let writeOut copy the rest
// back. An all-zero address marks an unused entry throughout. The queries are shared by the whole
// process and have to be registered before a rebuild, since a missing or failing one sets the
// count to 0.
std::atomic<PortalHostQuery4> g_query4{nullptr};
std::atomic<PortalHostQuery6> g_query6{nullptr};

// Entries 0 to 31 hold the stored list and 32 to 63 the host's, so this must stay at least twice
// PORTAL_LIST_CAPACITY.
constexpr uint32_t kWorkEntries = 64;
constexpr uint32_t kHostEntries4 = 2048 / 4;
constexpr uint32_t kHostEntries6 = 8192 / 16;

// The type is not compared: entries that differ only in it are duplicates, and writeOut keeps the
// one that comes first in the work table.
bool samePortal(const _ISCSI_TARGET_PORTAL& a, const _ISCSI_TARGET_PORTAL& b) {
    return a.ulNatAddress == b.ulNatAddress && a.ulNatPort == b.ulNatPort;
}
bool samePortal(const _ISCSI_TARGET_PORTAL6& a, const _ISCSI_TARGET_PORTAL6& b) {
    return memcmp(a.NatAddress, b.NatAddress, 16) == 0 && a.ulNatPort == b.ulNatPort;
}
bool isEmpty(const _ISCSI_TARGET_PORTAL& p) { return p.ulNatAddress == 0; }
bool isEmpty(const _ISCSI_TARGET_PORTAL6& p) { return IsZeroIpV6(p.NatAddress) != 0; }
void setEmpty(_ISCSI_TARGET_PORTAL& p) { p.ulNatAddress = 0; }
void setEmpty(_ISCSI_TARGET_PORTAL6& p) { memset(p.NatAddress, 0, 16); }

// Only address, type and port are written; the reserved words stay as they were.
void assignPortal(_ISCSI_TARGET_PORTAL& to, const _ISCSI_TARGET_PORTAL& from) {
    to.ulNatAddress = from.ulNatAddress;
    to.ulType = from.ulType;
    to.ulNatPort = from.ulNatPort;
}
void assignPortal(_ISCSI_TARGET_PORTAL6& to, const _ISCSI_TARGET_PORTAL6& from) {
    memcpy(to.NatAddress, from.NatAddress, 16);
    to.ulType = from.ulType;
    to.ulNatPort = from.ulNatPort;
}

// Writes the non-empty, distinct entries of the work table back, at most 31.
template <typename Portal>
uint32_t writeOut(const Portal* work, Portal* list) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < kWorkEntries && written < PORTAL_LIST_MAX_OUT; ++i) {
        if (isEmpty(work[i])) continue;
        bool duplicate = false;
        for (uint32_t j = 0; j < written && !duplicate; ++j) duplicate = samePortal(list[j], work[i]);
        if (duplicate) continue;
        assignPortal(list[written++], work[i]);
    }
    return written;
}

template <typename Portal>
void loadStored(Portal* work, const Portal* list, uint32_t count) {
    // Zeroed slots read as empty, so writeOut skips whatever neither the stored list nor the host
    // fills.
    memset(work, 0, sizeof(Portal) * kWorkEntries);
    if (count > PORTAL_LIST_CAPACITY) count = PORTAL_LIST_CAPACITY;
    memcpy(work, list, sizeof(Portal) * count);
}

}  // namespace

void portal_set_host_queries(PortalHostQuery4 query4, PortalHostQuery6 query6) {
    g_query4.store(query4);
    g_query6.store(query6);
}

int IsZeroIpV6(const void* address) {
    static const uint8_t zero[16] = {};
    return memcmp(address, zero, 16) == 0 ? 1 : 0;
}

// Stored entries with another address, port or type stay and come before the host's, so they also
// win the places when more than 31 distinct entries remain.
void RebuildPortalAddress(uint16_t port, _ISCSI_TARGET_PORTAL* list, uint32_t* count) {
    _ISCSI_TARGET_PORTAL work[kWorkEntries];
    loadStored(work, list, *count);
    std::vector<uint32_t> host(kHostEntries4);
    uint32_t size = kHostEntries4 * 4;
    PortalHostQuery4 query = g_query4.load();
    if (query == nullptr || query(host.data(), &size) != 0) {
        *count = 0;
        return;
    }
    // The query leaves a byte count in size: 12 means three addresses. The cap keeps the host
    // entries inside the second half of the table.
    uint32_t hosts = size / 4 < PORTAL_LIST_CAPACITY ? size / 4 : PORTAL_LIST_CAPACITY;
    for (uint32_t h = 0; h < hosts; ++h) work[PORTAL_LIST_CAPACITY + h] = {host[h], 0, port, {0, 0, 0}};
    // A stored type-0 entry of a current host address comes back as a host entry.
    for (uint32_t i = 0; i < PORTAL_LIST_CAPACITY; ++i)
        for (uint32_t h = 0; h < hosts; ++h)
            if (work[i].ulNatAddress == host[h] && work[i].ulNatPort == port && work[i].ulType == 0)
                setEmpty(work[i]);
    *count = writeOut(work, list);
}

// Stricter than the IPv4 rebuild, which keeps stored entries of foreign addresses and other ports;
// here those are dropped.
void RebuildPortalAddress6(uint16_t port, _ISCSI_TARGET_PORTAL6* list, uint32_t* count) {
    _ISCSI_TARGET_PORTAL6 work[kWorkEntries];
    loadStored(work, list, *count);
    std::vector<uint8_t> host(kHostEntries6 * 16);
    uint32_t size = kHostEntries6 * 16;
    PortalHostQuery6 query = g_query6.load();
    if (query == nullptr || query(reinterpret_cast<uint8_t(*)[16]>(host.data()), &size) != 0) {
        *count = 0;
        return;
    }
    uint32_t hosts = size / 16 < PORTAL_LIST_CAPACITY ? size / 16 : PORTAL_LIST_CAPACITY;
    for (uint32_t h = 0; h < hosts; ++h) {
        _ISCSI_TARGET_PORTAL6& entry = work[PORTAL_LIST_CAPACITY + h];
        memcpy(entry.NatAddress, &host[16 * h], 16);
        entry.ulType = 0;
        entry.ulNatPort = port;
        entry.Reserved = 0;
    }
    // Only current host addresses on this port survive (type 1 never does).
    for (uint32_t i = 0; i < PORTAL_LIST_CAPACITY; ++i) {
        // A stored type-2 entry that matches a host address and the port is kept, and the host's
        // own type-0 entry then falls out in writeOut as its duplicate. With no host addresses
        // nothing is kept.
        bool keep = false;
        for (uint32_t h = 0; h < hosts && !keep; ++h)
            keep = memcmp(work[i].NatAddress, &host[16 * h], 16) == 0 && work[i].ulNatPort == port &&
                   work[i].ulType != 1;
        if (!keep) setEmpty(work[i]);
    }
    *count = writeOut(work, list);
}
