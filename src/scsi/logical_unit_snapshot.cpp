// Snapshot operations of a logical unit. A VHD unit hands them to the VHD
// library with its image's root, a VHDX unit to the VHDX library's calls;
// a layered-image unit to the node its
// handle names; every other medium has no snapshots.
#include "scsi/logical_unit.h"

#include "eventlog/eventlog.h"
#include "plugins/layered_image.h"
#include "scsi/cache_stack.h"
#include "plugins/vhdx_image.h"
#include "vhd/vhd_exports.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The handle a layered-image node is known by outside the unit.
MHANDLE NodeHandle(CXImage* node)
{
    return static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(node));
}

// Runs a change of what the device reads back. Cached write-back blocks
// reach the old view first, and nothing of the old view is served after.
template <class Change>
int ChangeView(CCacheStack* caches, Change change)
{
    if (caches != nullptr) {
        const int rc = caches->DropAll();
        if (rc != 0)
            return rc;
    }
    const int rc = change();
    if (caches != nullptr)
        caches->DropAll();
    return rc;
}

// A snapshot name is a label, never a path: ".", ".." and names with a
// folder separator are refused as a path outside would be (-EACCES), so no
// layer of any medium can ever be led to make a file by its name.
int RefuseNameAsPath(const char* name, size_t cap)
{
    if (name == nullptr)
        return 0;
    const std::string text(name, strnlen(name, cap));
    if (text == "." || text == ".." || text.find_first_of("/\\") != std::string::npos)
        return -EACCES;
    return 0;
}

// Whether the file system holding path has room for bytes more (a new
// snapshot's layer may come to hold the whole disk); true when it cannot be
// told.
bool RoomFor(const char* path, uint64_t bytes)
{
    std::string folder = path != nullptr ? path : "";
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return true;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= bytes;
}

}  // namespace

CXImage* CSCSIRef::SnapshotNode(MHANDLE node)
{
    if (m_image == nullptr)
        return nullptr;
    auto* candidate = reinterpret_cast<CXImage*>(static_cast<uintptr_t>(node));
    // The image checks membership by address only, so a stale handle is
    // never dereferenced.
    return m_image->CheckNodeValid(candidate) ? candidate : nullptr;
}

int CSCSIRef::CreateSnapshot(MHANDLE parent, const char* name, const char* description,
                             ULONG makeCurrent)
{
    if (int refused = RefuseNameAsPath(name, sizeof(_SNAPSHOT_INFO::Name)))
        return refused;
    const int rc = ChangeView(m_caches, [&]() -> int {
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
            return Morv_Vhd_CreateSnapshot(m_vhd, parent, name, description, makeCurrent);
        // Layered and VHDX snapshots keep layer files that may grow to the disk's size.
        if ((m_image != nullptr || (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)) &&
            !RoomFor(m_path, static_cast<uint64_t>(m_deviceSize.QuadPart))) {
            SysLog(nullptr, kLogError, "Snapshot \"%s\" of %s refused: %s.", name != nullptr ? name : "", m_path,
                   ResultWords(RC_SNAPSHOT_NO_ROOM, ResultContext::Management).c_str());
            return RC_SNAPSHOT_NO_ROOM;
        }
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
            return MVhdX_CreateSnapshot(m_vhdx, parent, name, description, makeCurrent);
        if (m_image == nullptr)
            return RC_NO_SNAPSHOTS;
        CXImage* node = parent == 0 ? m_image->GetCurrentNode() : SnapshotNode(parent);
        if (node == nullptr)
            return RC_UNKNOWN_HANDLE;
        return node->CreateSnapshot(name, description, makeCurrent);
    });
    // A partner's refusal reaches its source as a bare check condition, and
    // the source's log sends the administrator here for the reason (a full
    // disk said so above).
    if (rc != 0 && rc != RC_SNAPSHOT_NO_ROOM)
        SysLog(TargetName(), kLogError, "Snapshot \"%s\" of %s was not taken: %s.", name != nullptr ? name : "", m_path,
               ResultWords(rc, ResultContext::Management).c_str());
    return rc;
}

int CSCSIRef::GetSnapshot(MHANDLE node, _SNAPSHOT_INFO* out)
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
        return Morv_Vhd_GetSnapshot(m_vhd, node, out);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
        return MVhdX_GetSnapshot(m_vhdx, node, out);
    if (m_image == nullptr)
        return RC_NO_SNAPSHOTS;
    CXImage* image = SnapshotNode(node);
    if (image == nullptr)
        return RC_UNKNOWN_HANDLE;
    return image->GetSnapshotInfo(out);
}

int CSCSIRef::SetSnapshotInfo(MHANDLE node, _SNAPSHOT_INFO* info)
{
    if (int refused = RefuseNameAsPath(info != nullptr ? info->Name : nullptr, sizeof info->Name))
        return refused;
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
        return Morv_Vhd_SetSnapshot(m_vhd, node, info);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
        return MVhdX_SetSnapshot(m_vhdx, node, info);
    if (m_image == nullptr)
        return RC_NO_SNAPSHOTS;
    CXImage* image = SnapshotNode(node);
    if (image == nullptr)
        return RC_UNKNOWN_HANDLE;
    return image->SetSnapshotInfo(info);
}

int CSCSIRef::GetSnapshots(MHANDLE parent, _SNAPSHOT_INFO* array, ULONG* size)
{
    int rc;
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr) {
        uint32_t bytes = size != nullptr ? *size : 0;
        rc = Morv_Vhd_GetSnapshots(m_vhd, parent, array, &bytes);
        if (size != nullptr)
            *size = bytes;
    } else if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr) {
        ULONG bytes = size != nullptr ? *size : 0;
        rc = MVhdX_GetSnapshots(m_vhdx, parent, array, &bytes);
        if (size != nullptr)
            *size = bytes;
    } else if (m_image != nullptr) {
        CXImage* node = parent == 0 ? m_image : SnapshotNode(parent);
        if (node == nullptr)
            return RC_UNKNOWN_HANDLE;
        rc = node->GetSnapshots(array, size);
    } else {
        return RC_NO_SNAPSHOTS;
    }
    // The libraries answer 0 for a short array and a positive value when
    // filled; a negative answer (unknown node) stays an error rather than
    // passing an unfilled list off as complete.
    if (rc == 0)
        return RC_BUFFER_TOO_SMALL;
    return rc > 0 ? 0 : rc;
}

int CSCSIRef::GetCurrentSnapshot(MHANDLE* out)
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
        return Morv_Vhd_GetCurrentSnapshot(m_vhd, out);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
        return MVhdX_GetCurrentSnapshot(m_vhdx, out);
    if (m_image == nullptr)
        return RC_NO_SNAPSHOTS;
    if (out != nullptr)
        *out = NodeHandle(m_image->GetCurrentNode());
    return 0;
}

int CSCSIRef::SetCurrentSnapshot(MHANDLE node)
{
    return ChangeView(m_caches, [&]() -> int {
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
            return Morv_Vhd_SetCurrentSnapshot(m_vhd, node);
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
            return MVhdX_SetCurrentSnapshot(m_vhdx, node);
        if (m_image == nullptr)
            return RC_NO_SNAPSHOTS;
        CXImage* image = SnapshotNode(node);
        if (image == nullptr)
            return RC_UNKNOWN_HANDLE;
        return m_image->SetCurrentNode(image);
    });
}

int CSCSIRef::CommitSnapshot(MHANDLE node)
{
    return ChangeView(m_caches, [&]() -> int {
        // VHD snapshots are differencing images that are reverted or deleted,
        // never merged down.
        if (m_image == nullptr)
            return RC_NO_SNAPSHOTS;
        CXImage* image = SnapshotNode(node);
        if (image == nullptr)
            return RC_UNKNOWN_HANDLE;
        return image->CommitSnapshot();
    });
}

int CSCSIRef::RevertToSnapshot()
{
    return ChangeView(m_caches, [&]() -> int {
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
            return Morv_Vhd_RevertToSnapshot(m_vhd);
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
            return MVhdX_RevertToSnapshot(m_vhdx);
        if (m_image == nullptr)
            return RC_NO_SNAPSHOTS;
        return m_image->GetCurrentNode()->RevertSnapshot();
    });
}

int CSCSIRef::DeleteSnapshot(MHANDLE node)
{
    return ChangeView(m_caches, [&]() -> int {
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr)
            return Morv_Vhd_DeleteSnapshot(m_vhd, node);
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)
            return MVhdX_DeleteSnapshot(m_vhdx, node);
        if (m_image == nullptr)
            return RC_NO_SNAPSHOTS;
        CXImage* image = SnapshotNode(node);
        if (image == nullptr)
            return RC_UNKNOWN_HANDLE;
        CXImage* parent = image->GetParent();
        // The base image has no parent to be deleted from.
        if (parent == nullptr)
            return RC_UNKNOWN_HANDLE;
        return parent->DeleteNode(image);
    });
}

int CSCSIRef::SnapshotCanBeDeleted(MHANDLE node, ULONG* out)
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr) {
        int result = 0;
        int rc = Morv_Vhd_CanBeDeleted(m_vhd, node, &result);
        if (out != nullptr)
            *out = static_cast<ULONG>(result);
        return rc;
    }
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr) {
        ULONG result = 0;
        const int rc = MVhdX_CanBeDeleted(m_vhdx, node, &result);
        if (out != nullptr)
            *out = result;
        return rc;
    }
    if (m_image == nullptr)
        return RC_NO_SNAPSHOTS;
    CXImage* image = SnapshotNode(node);
    if (out != nullptr)
        *out = image != nullptr ? static_cast<ULONG>(image->CanBeDeleted()) : 0;
    return 0;
}

int CSCSIRef::SnapshotCanBeCommited(MHANDLE node, ULONG* out)
{
    if ((m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr) || (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr)) {
        if (out != nullptr)
            *out = 0;
        return 0;
    }
    if (m_image == nullptr)
        return RC_NO_SNAPSHOTS;
    CXImage* image = SnapshotNode(node);
    if (out != nullptr)
        *out = image != nullptr ? static_cast<ULONG>(image->CanBeCommited()) : 0;
    return image != nullptr ? 0 : RC_UNKNOWN_HANDLE;
}

int CSCSIRef::GetSnapshotCount()
{
    return GetSnapshotEnabled() ? 0 : RC_NO_SNAPSHOTS;
}

int CSCSIRef::GetSnapshotEnabled()
{
    return (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD && m_vhd != nullptr) || (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX && m_vhdx != nullptr) || m_image != nullptr
               ? 1
               : 0;
}
