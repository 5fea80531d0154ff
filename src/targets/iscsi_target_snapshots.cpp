// Snapshots of a target's medium. A disk target on a VHD image keeps a tree
// of differencing images in the VHD library; a layered image keeps its own
// nodes, and a VHDX image a tree in the VHDX library; the unit reaches all. Every call holds the target's state lock,
// so a disable cannot free the unit underneath it.
#include "targets/iscsi_target.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "plugins/layered_image.h"
#include "plugins/vhdx_image.h"
#include "vhd/vhd_exports.h"
#include "scsi/logical_unit.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The layered image's special handle for its base node (0 is the current one).
constexpr MHANDLE kLayeredRootHandle = ~0ull;
// A list that keeps changing between its size query and its read is given
// up after this many tries.
constexpr int kListAttempts = 3;

enum class SnapshotMedium { None, Layered, Vhd, Vhdx };

// Which snapshot facility serves the target now.
SnapshotMedium MediumOf(const _ISCSI_TARGET& config, CSCSIRef* unit) {
    if (unit == nullptr || config.iScsiTargetDeviceType != ISCSI_TARGET_TYPE_DISK) return SnapshotMedium::None;
    switch (config.iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
        return unit->GetSafeHandle() != nullptr ? SnapshotMedium::Vhd : SnapshotMedium::None;
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
        return unit->GetSafeHandle() != nullptr ? SnapshotMedium::Vhdx : SnapshotMedium::None;
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
        return unit->GetImageRef() != nullptr ? SnapshotMedium::Layered : SnapshotMedium::None;
    default:
        return SnapshotMedium::None;
    }
}

// body(unit, medium) with the unit held; -154 when the medium keeps none,
// -174 when the target is not served because another process holds its
// file (heldElsewhere names it).
template <class Body>
int WithSnapshotUnit(CRITICAL_SECTION* state, const _ISCSI_TARGET& config, CSCSIRef* const& unitSlot,
                     const std::string& heldElsewhere, Body body) {
    CriticalSectionGuard hold(state);
    CSCSIRef* unit = unitSlot;
    if (unit == nullptr && !heldElsewhere.empty()) return RC_FILE_OF_ANOTHER_TARGET;
    const SnapshotMedium medium = MediumOf(config, unit);
    return medium == SnapshotMedium::None ? RC_NO_SNAPSHOTS : body(unit, medium);
}

MHANDLE HandleOfNode(CXImage* node) { return static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(node)); }

// The handle the unit knows a node by: the layered image's base stands for
// its special value. VHD handles pass unchanged.
MHANDLE UnitHandle(CSCSIRef* unit, SnapshotMedium medium, MHANDLE handle) {
    if (medium == SnapshotMedium::Layered && handle == kLayeredRootHandle) return HandleOfNode(unit->GetImageRef());
    return handle;
}

// The layered node a handle names, null when it is none of the image's. The
// image compares addresses only, so a stale handle is never dereferenced.
CXImage* LayeredNode(CSCSIRef* unit, MHANDLE handle) {
    CXImage* image = unit->GetImageRef();
    if (handle == 0) return image->GetCurrentNode();
    if (handle == kLayeredRootHandle) return image;
    auto* candidate = reinterpret_cast<CXImage*>(static_cast<uintptr_t>(handle));
    return candidate == image || image->CheckNodeValid(candidate) ? candidate : nullptr;
}

// The children of parent (0: the base image) into out; 0 or the error.
int ListChildren(CSCSIRef* unit, MHANDLE parent, std::vector<_SNAPSHOT_INFO>* out) {
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        ULONG bytes = 0;
        int rc = unit->GetSnapshots(parent, nullptr, &bytes);
        if (rc == 0) {
            out->clear();
            return 0;
        }
        if (rc != RC_BUFFER_TOO_SMALL) return rc;
        out->resize(bytes / sizeof(_SNAPSHOT_INFO));
        bytes = static_cast<ULONG>(out->size() * sizeof(_SNAPSHOT_INFO));
        rc = unit->GetSnapshots(parent, out->data(), &bytes);
        if (rc == 0) {
            out->resize(bytes / sizeof(_SNAPSHOT_INFO));
            return 0;
        }
        if (rc != RC_BUFFER_TOO_SMALL) return rc;
    }
    return RC_BUFFER_TOO_SMALL;
}

// Calls visit for every snapshot below the base image, parents before their
// children, until visit answers true; 0 or the first listing error.
template <class Visit>
int VisitSnapshots(CSCSIRef* unit, Visit visit) {
    std::vector<MHANDLE> pending{0};
    std::vector<_SNAPSHOT_INFO> children;
    while (!pending.empty()) {
        const MHANDLE parent = pending.back();
        pending.pop_back();
        const int rc = ListChildren(unit, parent, &children);
        if (rc != 0) return rc;
        for (const _SNAPSHOT_INFO& child : children) {
            if (visit(child)) return 0;
            if (child.Handle != 0) pending.push_back(child.Handle);
        }
    }
    return 0;
}

// The handle of the snapshot of that name; -119 when there is none.
int FindSnapshotByName(CSCSIRef* unit, const char* name, MHANDLE* out) {
    if (name == nullptr) return RC_NO_SNAPSHOT_OF_NAME;
    const std::string wanted(name);
    bool found = false;
    const int rc = VisitSnapshots(unit, [&](const _SNAPSHOT_INFO& info) {
        if (std::string(info.Name, strnlen(info.Name, sizeof info.Name)) != wanted) return false;
        *out = info.Handle;
        found = true;
        return true;
    });
    if (rc != 0) return rc;
    return found ? 0 : RC_NO_SNAPSHOT_OF_NAME;
}

int RevertNode(CSCSIRef* unit, SnapshotMedium medium, MHANDLE snapshot) {
    if (medium == SnapshotMedium::Vhd) {
        // Only the snapshot the target serves is emptied; another one is
        // selected first, and a second revert empties it.
        MHANDLE current = 0;
        unit->GetCurrentSnapshot(&current);
        return current == snapshot ? unit->RevertToSnapshot() : unit->SetCurrentSnapshot(snapshot);
    }
    // Were the selection refused, the node still current would be emptied
    // in the asked one's place.
    const int rc = unit->SetCurrentSnapshot(UnitHandle(unit, medium, snapshot));
    return rc != 0 ? rc : unit->RevertToSnapshot();
}

// The space a VHD snapshot's own image file takes on disk; 0 when unknown.
ULONGLONG VhdSnapshotSpace(CSCSIRef* unit, MHANDLE snapshot) {
    MHANDLE asTaken = 0;
    char file[PATH_MAX];
    if (Morv_Vhd_GetSnapshotView(reinterpret_cast<CVhdFile*>(unit->GetSafeHandle()), snapshot, &asTaken, file,
                                 sizeof file) != 0)
        return 0;
    struct stat st;
    return lstat(file, &st) == 0 ? static_cast<ULONGLONG>(st.st_blocks) * 512 : 0;
}

int VhdSnapshotStat(CSCSIRef* unit, MHANDLE snapshot, _SNAPSHOT_STAT* out) {
    ULONG deletable = 0;
    const int rc = unit->SnapshotCanBeDeleted(snapshot, &deletable);
    out->CanBeDeleted = static_cast<BOOL>(deletable);
    if (rc != 0) return rc;
    // The current-snapshot query answers -1 while the base image is
    // current; that is no failure of this snapshot's status.
    MHANDLE current = 0;
    unit->GetCurrentSnapshot(&current);
    out->IsActive = current == snapshot ? 1 : 0;
    ULONG childBytes = 0;
    out->CanRevertTo = unit->GetSnapshots(snapshot, nullptr, &childBytes) == 0 && childBytes == 0 ? 1 : 0;
    out->SpaceUsed = VhdSnapshotSpace(unit, snapshot);
    return 0;
}

// Commit and revert-to are not offered for VHDX snapshots; the answer
// carries the failure of either query.
int VhdxSnapshotStat(CSCSIRef* unit, MHANDLE snapshot, _SNAPSHOT_STAT* out) {
    ULONG deletable = 0;
    const int deletableRc = unit->SnapshotCanBeDeleted(snapshot, &deletable);
    out->CanBeDeleted = static_cast<BOOL>(deletable);
    MHANDLE current = 0;
    const int currentRc = unit->GetCurrentSnapshot(&current);
    out->IsActive = currentRc == 0 && current == snapshot ? 1 : 0;
    ULONGLONG space = 0;
    if (MVhdX_SnapshotSpace(reinterpret_cast<CVhdxImage*>(unit->GetSafeHandle()), snapshot, &space) == 0)
        out->SpaceUsed = space;
    return deletableRc | currentRc;
}

int LayeredSnapshotStat(CSCSIRef* unit, MHANDLE snapshot, _SNAPSHOT_STAT* out) {
    ULONG committable = 0, deletable = 0;
    const MHANDLE node = UnitHandle(unit, SnapshotMedium::Layered, snapshot);
    const int rc = unit->SnapshotCanBeCommited(node, &committable);
    if (rc != 0) return rc;
    unit->SnapshotCanBeDeleted(node, &deletable);
    MHANDLE current = 0;
    unit->GetCurrentSnapshot(&current);
    out->CanBeDeleted = static_cast<BOOL>(deletable);
    out->CanBeCommitted = static_cast<BOOL>(committable);
    out->IsActive = current == node ? 1 : 0;
    if (CXImage* layer = LayeredNode(unit, snapshot)) out->SpaceUsed = layer->SpaceUsed();
    return 0;
}

// Outside text for a log line, control characters escaped.
std::string LogText(const char* text, size_t cap) {
    if (text == nullptr) return std::string();
    const std::string raw(text, strnlen(text, cap));
    std::vector<char> out(raw.size() * 4 + 1);
    PAL_EscapeText(raw.c_str(), out.data(), out.size());
    return out.data();
}

}  // namespace

ULONG CISCSITarget::GetSnapshotEnabled() {
    if (m_config.iScsiTargetDeviceType != ISCSI_TARGET_TYPE_DISK) return 0;
    switch (m_config.iScsiTargetMediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
        return 1;
    default:
        return 0;
    }
}

int CISCSITarget::GetSnapshotCount(ULONG* count) {
    *count = 0;
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium) {
        return VisitSnapshots(unit, [&](const _SNAPSHOT_INFO&) {
            ++*count;
            return false;
        });
    });
}

int CISCSITarget::CreateSnapshot(MHANDLE parent, const char* name, const char* description, ULONG goTo) {
    const int rc = WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        return unit->CreateSnapshot(UnitHandle(unit, medium, parent), name, description, goTo);
    });
    const std::string loggedName = LogText(name, RECORD_DESCRIPTION_LENGTH);
    const std::string loggedDescription = LogText(description, RECORD_DESCRIPTION_LENGTH);
    void* loggedParent = reinterpret_cast<void*>(static_cast<uintptr_t>(parent));
    if (rc == 0)
        SysLog(m_config.TargetName, kLogTrace,
               "CreateSnapshot succeeded. target id: %d, name: %s, media: %u, parent: %p, goto: %d, description: %s.",
               m_config.ID, loggedName.c_str(), m_config.iScsiTargetMediaType, loggedParent, goTo,
               loggedDescription.c_str());
    else
        SysLog(m_config.TargetName, kLogError,
               "CreateSnapshot failed. target id: %d, name: %s, media: %u, parent: %p, goto: %d, description: %s, "
               "error: %d (0x%x).",
               m_config.ID, loggedName.c_str(), m_config.iScsiTargetMediaType, loggedParent, goTo,
               loggedDescription.c_str(), rc, static_cast<unsigned>(rc));
    return rc;
}

int CISCSITarget::GetSnapshots(MHANDLE parent, _SNAPSHOT_INFO* out, ULONG* size) {
    if (size == nullptr) return RC_WIN32_INVALID_PARAMETER;
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        // Without an array only the size is asked, whatever capacity is said.
        ULONG bytes = out != nullptr ? *size : 0;
        const int rc = unit->GetSnapshots(UnitHandle(unit, medium, parent), out, &bytes);
        *size = bytes;
        return rc;
    });
}

int CISCSITarget::GetSnapshot(MHANDLE snapshot, _SNAPSHOT_INFO* out) {
    if (out == nullptr) return RC_WIN32_INVALID_PARAMETER;
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        return unit->GetSnapshot(UnitHandle(unit, medium, snapshot), out);
    });
}

int CISCSITarget::SetSnapshotInfo(MHANDLE snapshot, _SNAPSHOT_INFO* info) {
    if (info == nullptr) return RC_WIN32_INVALID_PARAMETER;
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        return unit->SetSnapshotInfo(UnitHandle(unit, medium, snapshot), info);
    });
}

int CISCSITarget::DeleteSnapshot(MHANDLE snapshot) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        // The deleted nodes' links close before their layers are removed.
        if (medium == SnapshotMedium::Vhd) m_vhdViews.Forget();
        return unit->DeleteSnapshot(UnitHandle(unit, medium, snapshot));
    });
}

int CISCSITarget::DeleteSnapshot(const char*) {
    // Snapshots are deleted by handle only.
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(),
                            [](CSCSIRef*, SnapshotMedium) { return PELLARIX_ERR_UNKNOW; });
}

int CISCSITarget::GetSnapshotByName(const char* name, MHANDLE* out) {
    if (out == nullptr) return RC_WIN32_INVALID_PARAMETER;
    // Snapshot links find the snapshot they serve by name on every medium
    // that keeps snapshots.
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium) {
        return FindSnapshotByName(unit, name, out);
    });
}

int CISCSITarget::SetCurrentSnapshot(MHANDLE snapshot) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        return unit->SetCurrentSnapshot(UnitHandle(unit, medium, snapshot));
    });
}

int CISCSITarget::GetCurrentSnapshot(MHANDLE* out) {
    if (out == nullptr) return RC_WIN32_INVALID_PARAMETER;
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(),
                            [&](CSCSIRef* unit, SnapshotMedium) { return unit->GetCurrentSnapshot(out); });
}

int CISCSITarget::CommitSnapshot(MHANDLE snapshot) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        // VHD and VHDX snapshots are reverted or deleted, never merged into
        // their parent.
        if (medium == SnapshotMedium::Vhd || medium == SnapshotMedium::Vhdx) return RC_NO_SNAPSHOTS;
        return unit->CommitSnapshot(UnitHandle(unit, medium, snapshot));
    });
}

int CISCSITarget::RevertToSnapshot(MHANDLE snapshot) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        return RevertNode(unit, medium, snapshot);
    });
}

int CISCSITarget::RevertToSnapshot(const char* name) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        // The named snapshot is the one reverted: emptying whichever is
        // current instead would discard data the caller did not name.
        MHANDLE snapshot = 0;
        const int rc = FindSnapshotByName(unit, name, &snapshot);
        return rc != 0 ? rc : RevertNode(unit, medium, snapshot);
    });
}

int CISCSITarget::GetSnapshotStat(MHANDLE snapshot, _SNAPSHOT_STAT* out) {
    if (out == nullptr) return RC_WIN32_INVALID_PARAMETER;
    memset(out, 0, sizeof *out);
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        switch (medium) {
        case SnapshotMedium::Vhd:
            return VhdSnapshotStat(unit, snapshot, out);
        case SnapshotMedium::Vhdx:
            return VhdxSnapshotStat(unit, snapshot, out);
        default:
            return LayeredSnapshotStat(unit, snapshot, out);
        }
    });
}

int CISCSITarget::ReadSnapshot(MHANDLE snapshot, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG link) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        if (medium == SnapshotMedium::Vhd)
            return m_vhdViews.Read(reinterpret_cast<CVhdFile*>(unit->GetSafeHandle()), snapshot, link, offset,
                                   length, buffer);
        if (medium == SnapshotMedium::Vhdx)
            return MVhdX_ReadSnapshot(reinterpret_cast<CVhdxImage*>(unit->GetSafeHandle()), snapshot, buffer,
                                      static_cast<uint64_t>(offset.QuadPart), length, link);
        // A snapshot is read as it was taken, never as the source's data
        // that changed after it.
        CXImage* node = LayeredNode(unit, snapshot);
        if (node == nullptr) return RC_UNKNOWN_HANDLE;
        return node->ReadView(offset, length, buffer, link);
    });
}

int CISCSITarget::WriteSnapshot(MHANDLE snapshot, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG link) {
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        if (medium == SnapshotMedium::Vhd)
            return m_vhdViews.Write(reinterpret_cast<CVhdFile*>(unit->GetSafeHandle()), snapshot, link, offset,
                                    length, buffer);
        if (medium == SnapshotMedium::Vhdx)
            return MVhdX_WriteSnapshot(reinterpret_cast<CVhdxImage*>(unit->GetSafeHandle()), snapshot, buffer,
                                       static_cast<uint64_t>(offset.QuadPart), length, link);
        CXImage* node = LayeredNode(unit, snapshot);
        if (node == nullptr) return RC_UNKNOWN_HANDLE;
        return node->WriteView(offset, length, buffer, link);
    });
}

int CISCSITarget::DropSnapshotLink(const char* snapshotName, ULONG link) {
    // The shared layer of older stores belongs to no one link.
    if (link == 0 || snapshotName == nullptr) return 0;
    return WithSnapshotUnit(&m_stateLock, m_config, m_unit, FileHeldElsewhere(), [&](CSCSIRef* unit, SnapshotMedium medium) {
        MHANDLE snapshot = 0;
        if (FindSnapshotByName(unit, snapshotName, &snapshot) != 0) return 0;
        if (medium == SnapshotMedium::Vhd)
            return m_vhdViews.Drop(reinterpret_cast<CVhdFile*>(unit->GetSafeHandle()), snapshot, link);
        if (medium == SnapshotMedium::Vhdx)
            return MVhdX_DropSnapshotView(reinterpret_cast<CVhdxImage*>(unit->GetSafeHandle()), snapshot, link);
        CXImage* node = LayeredNode(unit, snapshot);
        return node != nullptr ? node->DropView(link) : 0;
    });
}

bool CISCSITarget::SnapshotsTakeWrites() const {
    if (m_config.iScsiTargetDeviceType != ISCSI_TARGET_TYPE_DISK) return false;
    return m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE ||
           m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_VHD ||
           m_config.iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX;
}
