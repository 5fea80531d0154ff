// The combinations of replication applications a target may hold; see
// management_application_conflicts.h. The applications compared are the
// live ones of every enabled target and super target of this server.
#include "service/management_application_conflicts.h"

#include "common/application_partner.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "service/management.h"
#include "service/management_applications.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// This host's IPv4 addresses (network byte order), loopback included.
std::vector<ULONG> LocalAddresses()
{
    std::vector<ULONG> addresses;
    ifaddrs* list = nullptr;
    // On failure the list stays empty: IsThisHost then knows only address 0 and 127.x.x.x, and
    // SamePartner otherwise needs equal addresses.
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    ::freeifaddrs(list);
    return addresses;
}

bool IsThisHost(ULONG host, const std::vector<ULONG>& local)
{
    if (host == 0 || (ntohl(host) >> 24) == 127) return true;
    for (ULONG address : local)
        if (address == host) return true;
    return false;
}

// The iSCSI ports this server's pools listen on.
std::vector<ULONG> IscsiPorts()
{
    std::vector<ULONG> ports;
    MHANDLE pool = 0;
    // The count bounds the walk should the pool list change underneath it.
    for (int n = 0; n < 256 && findnextserverpool(pool, &pool) == 0 && pool != 0; ++n) {
        _ISCSI_SERVER_CONFIG config{};
        // A pool stored with port 0 is entered under the default port, so a partner naming that
        // port still matches it. A pool whose configuration cannot be read is left out.
        if (getserverconfig(pool, &config) == 0) ports.push_back(config.Port != 0 ? config.Port : kDefaultIscsiPort);
    }
    return ports;
}

bool IsThisServer(const ApplicationPartner& partner)
{
    const std::vector<ULONG> local = LocalAddresses();
    if (!IsThisHost(partner.host, local)) return false;
    for (ULONG port : IscsiPorts())
        if (port == partner.port) return true;
    return false;
}

// One address of this host stands for all of them: 127.0.0.1 and the
// host's own address reach the same portal.
bool SamePartner(const ApplicationPartner& a, const ApplicationPartner& b, const std::vector<ULONG>& local)
{
    const bool hostsAreOne = a.host == b.host || (IsThisHost(a.host, local) && IsThisHost(b.host, local));
    return SamePartnerTarget(a, b, hostsAreOne);
}

int Refuse(const char* owner, int code, const char* other)
{
    SysLog(owner, kLogError, "Create application refused (%s): %s.", other, ReplicationResultWords(code));
    return code;
}

}  // namespace

// createapplication and setapplicationconfig call this under ApplicationChangeLock and enter their
// record before letting go of it. checkapplicationcreate takes no lock, so its 0 reserves nothing.
int CheckApplicationConflicts(const char* owner, const _ISCSI_APPLICATION* record, MHANDLE self)
{
    if (owner == nullptr || record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    const ApplicationPartner partner = PartnerOfApplication(*record);
    // The name is compared first, so addresses and ports are looked up only for a partner named
    // like the owner.
    if (partner.iscsi && strcasecmp(partner.name.c_str(), owner) == 0 && IsThisServer(partner))
        return Refuse(owner, RC_APPLICATION_OWN_PARTNER, "partner is the target itself");
    const std::vector<ULONG> local = LocalAddresses();
    std::vector<ListedApplication> others = AllListedApplications();
    // An application being changed can appear twice, with its stored partner and its new one; both
    // count as taken until the change ends.
    for (ListedApplication& changing : ApplicationsBeingChanged()) others.push_back(changing);
    for (const ListedApplication& other : others) {
        // Without this a changed mirror would be refused as a second mirror beside its own listed
        // record. For a new application self is 0, which no entry carries.
        if (other.handle == self) continue;
        const std::string otherOwner(other.record.TargetName, strnlen(other.record.TargetName, sizeof other.record.TargetName));
        const std::string what = "application " + std::to_string(other.record.ID) + " of " + otherOwner;
        // Other kinds may repeat on one target and are held only to the partner check below.
        if (strcasecmp(otherOwner.c_str(), owner) == 0 && other.record.Type == record->Type) {
            if (record->Type == ISCSI_APPLICATION_TYPE_MIRROR)
                return Refuse(owner, RC_APPLICATION_SECOND_MIRROR, what.c_str());
            if (record->Type == ISCSI_APPLICATION_TYPE_CLUSTER)
                return Refuse(owner, RC_APPLICATION_SECOND_FAILOVER, what.c_str());
        }
        // This holds across owners and kinds.
        if (SamePartner(partner, PartnerOfApplication(other.record), local))
            return Refuse(owner, RC_PARTNER_TARGET_IN_USE, (what + " writes to " + partner.name).c_str());
    }
    return 0;
}
