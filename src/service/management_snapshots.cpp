// Flat management functions of a target's snapshots.
#include "service/management_snapshots.h"

#include "common/result_codes.h"
#include "service/management.h"
#include "service/management_handles.h"
#include "scsi/logical_unit.h"
#include "targets/iscsi_target.h"

#include <cstring>
#include <string>

namespace {

// Runs body(target) for a listed plain target, held for the call.
template <class Body>
int WithTarget(MHANDLE handle, Body body)
{
    // The reference lasts until this object goes out of scope, after body has returned. A body
    // therefore returns a result and keeps no pointer to the target.
    ListedTarget target(handle);
    return target ? body(target.get()) : RC_UNKNOWN_HANDLE;
}

}  // namespace

extern "C" {

int getsnapshot_enabled(MHANDLE target)
{
    return WithTarget(target, [](CISCSITarget* t) { return t->GetSnapshotEnabled() ? 0 : RC_NO_SNAPSHOTS; });
}

int createsnapshot(MHANDLE target, MHANDLE parent, const char* name, const char* description, DWORD goTo)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->CreateSnapshot(parent, name, description, goTo); });
}

int getsnapshotcount(MHANDLE target, DWORD* count)
{
    // The count is cleared before the handle is looked up, so a caller with an unknown handle gets
    // RC_UNKNOWN_HANDLE and a count of 0, not an old value.
    if (count == nullptr) return RC_WIN32_INVALID_PARAMETER;
    *count = 0;
    return WithTarget(target, [&](CISCSITarget* t) { return t->GetSnapshotCount(count); });
}

int getsnapshot(MHANDLE target, MHANDLE snapshot, _SNAPSHOT_INFO* info)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->GetSnapshot(snapshot, info); });
}

int setsnapshot(MHANDLE target, MHANDLE snapshot, _SNAPSHOT_INFO* info)
{
    if (info == nullptr) return RC_WIN32_INVALID_PARAMETER;
    // The caller's own record is changed here: a text that fills its whole field loses its last
    // character to the terminator.
    info->Name[sizeof info->Name - 1] = 0;
    info->Desp[sizeof info->Desp - 1] = 0;
    return WithTarget(target, [&](CISCSITarget* t) { return t->SetSnapshotInfo(snapshot, info); });
}

int getsnapshots(MHANDLE target, MHANDLE parent, _SNAPSHOT_INFO* list, DWORD* size)
{
    if (size == nullptr) return RC_WIN32_INVALID_PARAMETER;
    return WithTarget(target, [&](CISCSITarget* t) { return t->GetSnapshots(parent, list, size); });
}

int getsnapshotbyname(MHANDLE target, const char* name, MHANDLE* snapshot)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->GetSnapshotByName(name, snapshot); });
}

int getcurrentsnapshot(MHANDLE target, MHANDLE* snapshot)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->GetCurrentSnapshot(snapshot); });
}

int setcurrentsnapshot(MHANDLE target, MHANDLE snapshot)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->SetCurrentSnapshot(snapshot); });
}

int getsnapshotstat(MHANDLE target, MHANDLE snapshot, _SNAPSHOT_STAT* stat)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->GetSnapshotStat(snapshot, stat); });
}

int commitsnapshot(MHANDLE target, MHANDLE snapshot)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->CommitSnapshot(snapshot); });
}

int reverttosnapshot(MHANDLE target, MHANDLE snapshot)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->RevertToSnapshot(snapshot); });
}

int reverttosnapshotbyname(MHANDLE target, const char* name)
{
    // The argument's type picks the overload: a const char* reverts by name, the MHANDLE in
    // reverttosnapshot by handle.
    return WithTarget(target, [&](CISCSITarget* t) { return t->RevertToSnapshot(name); });
}

int deletesnapshot(MHANDLE target, MHANDLE snapshot)
{
    // Both names are copied out of the call because the links are looked up by them once the
    // target has been released.
    std::string source, name;
    const int rc = WithTarget(target, [&](CISCSITarget* t) {
        _SNAPSHOT_INFO info{};
        // The name has to be read while the snapshot still exists. If the lookup fails it stays
        // empty, the delete is still tried, and no links are searched for. strnlen bounds the copy
        // should the field hold no terminator.
        if (t->GetSnapshot(snapshot, &info) == 0) name.assign(info.Name, strnlen(info.Name, sizeof info.Name));
        source = t->GetTargetNamePtr();
        return t->DeleteSnapshot(snapshot);
    });
    // Its snapshot links go with it, outside the target's hold.
    if (rc == 0 && !name.empty()) DeleteLinksOver(source.c_str(), name.c_str());
    // This is the result of the snapshot's own deletion. A link that could not be deleted is
    // logged by DeleteLinksOver and does not change it.
    return rc;
}

int deletesnapshotbyname(MHANDLE target, const char* name)
{
    return WithTarget(target, [&](CISCSITarget* t) { return t->DeleteSnapshot(name); });
}

}  // extern "C"

int DeleteUnitSnapshot(CSCSIRef* unit, MHANDLE snapshot)
{
    // Every target's unit is made with the target as its owner.
    const MHANDLE target = HandleOf(static_cast<CISCSITarget*>(unit->GetOwner()));
    bool own = false;
    {
        // The owner counts only if it is still listed and this unit is the one it serves now; a
        // private disk with the same owner fails the second test. The inner scope ends this hold
        // before deletesnapshot takes its own, so the links are still deleted with no hold left
        // from here.
        ListedTarget listed(target);
        own = listed && listed->GetSCSIRef() == unit;
    }
    // deletesnapshot looks the handle up again, so a target unlisted since the check answers
    // RC_UNKNOWN_HANDLE.
    return own ? deletesnapshot(target, snapshot) : unit->DeleteSnapshot(snapshot);
}
