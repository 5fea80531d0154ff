// Where a replication application writes its copy, so that two
// applications that would write to the same partner target are found,
// whichever server or console compares them.
#pragma once

#include "common/application_records.h"

#include <string>

// The iSCSI port a partner address without one is reached at.
constexpr ULONG kDefaultIscsiPort = 3260;

struct ApplicationPartner {
    bool iscsi = false;  // an iSCSI target, else a file
    ULONG host = 0;      // IPv4, network byte order
    ULONG port = 0;      // 3260 when the record names none
    std::string name;    // the target's name, or the file's
};

// The partner of a mirror, an asynchronous replication, a failover pair
// (its first address pair) or a snapshot schedule.
ApplicationPartner PartnerOfApplication(const _ISCSI_APPLICATION& record);

// Whether two partners are one target (or file): the same name (letter
// case aside) and, for iSCSI, the same port on hosts the caller found to be
// one (hostsAreOne).
bool SamePartnerTarget(const ApplicationPartner& a, const ApplicationPartner& b, bool hostsAreOne);
