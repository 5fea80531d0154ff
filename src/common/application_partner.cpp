/*
 * Reduces an application record to the place its copy goes, then compares two such places. The
 * record's type selects which member of the parameter union is read, and the port is normalised
 * here so that the later comparison need not know about defaults. Hosts are carried along but not
 * compared: the caller decides whether they are one.
 */
#include "common/application_partner.h"

#include <strings.h>

#include <cstring>

namespace {

// Bounded by the field size, since a full field may have no terminating null.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

ApplicationPartner IscsiPartner(ULONG host, ULONG port, const char* name, size_t size)
{
    ApplicationPartner partner;
    partner.iscsi = true;
    partner.host = host;
    partner.port = port != 0 ? port : kDefaultIscsiPort;
    partner.name = Field(name, size);
    return partner;
}

}  // namespace

ApplicationPartner PartnerOfApplication(const _ISCSI_APPLICATION& record)
{
    const _ISCSI_APPLICATION_PARAMS& p = record.Params;
    switch (record.Type) {
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION:
        if (!p.MirrorDrive.m_bISCSI) {
            ApplicationPartner file;
            file.name = Field(p.MirrorDrive.FileMirror.FileName, sizeof p.MirrorDrive.FileMirror.FileName);
            return file;
        }
        return IscsiPartner(p.MirrorDrive.iSCSI.Host, p.MirrorDrive.iSCSI.Port, p.MirrorDrive.iSCSI.TargetName,
                            sizeof p.MirrorDrive.iSCSI.TargetName);
    case ISCSI_APPLICATION_TYPE_CLUSTER:
        return IscsiPartner(p.FailOver.iSCSI.PortalPairs[0].Host, p.FailOver.iSCSI.PortalPairs[0].Port,
                            p.FailOver.iSCSI.TargetName, sizeof p.FailOver.iSCSI.TargetName);
    // Any type not listed above is read through the snapshot schedule's layout too.
    default:
        return IscsiPartner(p.AutoSnapshot.iSCSI.Host, p.AutoSnapshot.iSCSI.Port, p.AutoSnapshot.iSCSI.TargetName,
                            sizeof p.AutoSnapshot.iSCSI.TargetName);
    }
}

bool SamePartnerTarget(const ApplicationPartner& a, const ApplicationPartner& b, bool hostsAreOne)
{
    // An empty name matches nothing, not even another empty name.
    if (a.iscsi != b.iscsi || a.name.empty() || strcasecmp(a.name.c_str(), b.name.c_str()) != 0) return false;
    // Files need only equal names. For iSCSI, stored ports 0 and 3260 match, as both became 3260
    // earlier.
    return !a.iscsi || (hostsAreOne && a.port == b.port);
}
