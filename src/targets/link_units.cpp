// The CDP-link and snapshot-link units over their source target.
#include "targets/link_units.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "plugins/cdp_store.h"
#include "targets/iscsi_target.h"
#include "targets/target_server_impl.h"

#include <cerrno>
#include <cstring>

// Gives a target a unit whose data comes from another target. CLinkSCSIRef does the common part:
// SetUpLink finds the source by name, takes a reference and copies its geometry, and the
// destructor gives the reference back. Both derived units call SetUpLink first in Initialize,
// since what follows goes through m_source, and then settle what they serve: a point in time or a
// snapshot handle. Reads and writes go to the source with that time or handle, and Answer turns
// the result into a SCSI status.
CLinkSCSIRef::~CLinkSCSIRef()
{
    auto* self = static_cast<CISCSITarget*>(m_owner);
    if (m_source != nullptr && self != nullptr && self->GetServer() != nullptr)
        self->GetServer()->ReleaseTarget(m_source);
}

ULONG CLinkSCSIRef::SetUpLink(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                              LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                              ULONG options, UCHAR* extra)
{
    ULONG rc = CSCSIRef::Initialize(target, first, second, path, size, deviceType, mediaType, authMode, options,
                                    extra);
    if (rc != 0) {
        SysLog(nullptr, kLogError, "Linked Snapshot: Can't initialize access for datastore %s !", path != nullptr ? path : "");
        return rc;
    }
    auto* self = static_cast<CISCSITarget*>(m_owner);
    if (self == nullptr || self->GetServer() == nullptr || target == nullptr)
        return LINK_RC_NO_SOURCE;
    // AcquireTargetByName hands over a reference, which the destructor returns. A link that names
    // itself returns it at once, or the unit would hold a reference on its own target.
    m_source = self->GetServer()->AcquireTargetByName(target->FileName);
    if (m_source == self) {
        self->GetServer()->ReleaseTarget(m_source);
        m_source = nullptr;
    }
    if (m_source == nullptr)
        return LINK_RC_NO_SOURCE;
    m_deviceSize.QuadPart = static_cast<LONGLONG>(m_source->GetTargetConfigPtr()->DeviceSize);
    // 512 stands when the source has no unit or its unit answers 0, so the link's block size is
    // not left at 0.
    m_blockSize = 512;
    if (CSCSIRef* unit = m_source->GetSCSIRef(); unit != nullptr && unit->GetBlockSize() != 0)
        m_blockSize = unit->GetBlockSize();
    return 0;
}

UCHAR CLinkSCSIRef::Answer(int rc, ULONG length, ULONG* done)
{
    // The source answers 0 or an errno value of either sign; errno gets the positive form, so
    // -ENODATA becomes ENODATA. *done is written only on success.
    if (rc != 0) {
        errno = rc < 0 ? -rc : rc;
        return SCSI_CMD_FAILED;
    }
    *done = length;
    return SCSI_CMD_DONE;
}

ULONG CCDPLinkSCSIRef::Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                                  LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                                  ULONG options, UCHAR* extra)
{
    ULONG rc = SetUpLink(target, first, second, path, size, deviceType, mediaType, authMode, options, extra);
    if (rc != 0)
        return rc;
    const ULONGLONG time = static_cast<ULONGLONG>(target->Params.CDPLink.Time);
    // Has to follow SetUpLink, because Kept reads through m_source, and to precede the store into
    // m_time, so a refused time is not served.
    if (!Kept(time, target->TargetName))
        return static_cast<ULONG>(RC_CDP_TIME_NOT_KEPT);
    m_time = time;
    return 0;
}

bool CCDPLinkSCSIRef::Kept(ULONGLONG time, const char* linkName)
{
    // A time later than now would read the latest data and one older than
    // the history kept reads nothing: neither is the point the link names.
    unsigned char probe[512];
    LARGE_INTEGER at;
    at.QuadPart = 0;
    // CDP_TIME_NOW is exempt from the clock comparison. For other times the test is a 512-byte
    // read at offset 0, where only -ENODATA refuses: another read error does not show that the
    // history is gone.
    const bool future = time != CDP_TIME_NOW && time > CCDP::Now();
    // 0 is what the console sends for text that names no time.
    if (time != 0 && !future && m_source->ReadCDP(at, sizeof probe, probe, time) != -ENODATA)
        return true;
    SysLog(linkName, kLogError, "CDP link refused: time %llu: %s.", static_cast<unsigned long long>(time),
           ResultWords(RC_CDP_TIME_NOT_KEPT, ResultContext::Management).c_str());
    return false;
}

ULONG CCDPLinkSCSIRef::MoveTo(ULONGLONG time, const char* linkName)
{
    if (!Kept(time, linkName))
        return static_cast<ULONG>(RC_CDP_TIME_NOT_KEPT);
    // One atomic store, and each command loads m_time once, so a read that runs during the move
    // uses the old time or the new one throughout.
    m_time = time;
    return 0;
}

UCHAR CCDPLinkSCSIRef::ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE, ULONG*)
{
    return Answer(m_source->ReadCDP(offset, length, buffer, m_time), length, done);
}

UCHAR CCDPLinkSCSIRef::WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE, ULONG*)
{
    return Answer(m_source->WriteCDP(offset, length, buffer, m_time), length, done);
}

ULONG CSnapLinkSCSIRef::Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                                   LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                                   ULONG options, UCHAR* extra)
{
    ULONG rc = SetUpLink(target, first, second, path, size, deviceType, mediaType, authMode, options, extra);
    if (rc != 0)
        return rc;
    // The record's field may be filled to its last byte, so the lookup gets a copy with a forced
    // terminator.
    char name[sizeof target->VirtualWrite.VirtualWritePath];
    memcpy(name, target->VirtualWrite.VirtualWritePath, sizeof name);
    name[sizeof name - 1] = '\0';
    rc = static_cast<ULONG>(m_source->GetSnapshotByName(name, &m_snapshot));
    if (rc != 0)
        return rc;
    m_link = target->ID;
    // A snapshot that cannot take writes is offered write-protected, so an
    // initiator knows before it writes.
    if (!m_source->SnapshotsTakeWrites())
        m_options |= UNIT_OPTION_READ_ONLY | UNIT_OPTION_REPORT_READONLY;
    return 0;
}

UCHAR CSnapLinkSCSIRef::ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE, ULONG*)
{
    return Answer(m_source->ReadSnapshot(m_snapshot, offset, length, buffer, m_link), length, done);
}

UCHAR CSnapLinkSCSIRef::WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE, ULONG*)
{
    return Answer(m_source->WriteSnapshot(m_snapshot, offset, length, buffer, m_link), length, done);
}
