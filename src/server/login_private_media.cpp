// What a completing login makes for its client alone: the private disk of a
// target of per-client images, or the virtual-write stores over a target's
// units; and the trace of a session's stores.
#include "server/login_session.h"

#include "eventlog/eventlog.h"
#include "scsi/logical_unit.h"
#include "server/portal_server.h"
#include "server/private_paths.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

using login::Escaped;

namespace {

// What the snapshot store offers; unset while no store layer is built in.
SnapshotStoreHooks g_snapshotStore{};

// How many private stores a virtual-write login needs: one per LUN of a
// LUN set, else one (a plain target, or a RAID set's one LUN).
ULONG VirtualWriteLunCount(const iscsi_session* session) {
    CISCSITargetEx* superTarget = session->target_ex;
    if (superTarget == nullptr ||
        superTarget->GetTargetConfigExPtr()->ConfigurationType != TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN)
        return 1;
    // The cap bounds the index that VirtualWriteSlot later applies to lun_snapshots, however many
    // LUNs the set reports.
    return std::min<ULONG>(superTarget->GetLunCount(), SUPER_TARGET_MAX_LUNS);
}

// Where the LUN's store is kept in the session.
CSnapshot** VirtualWriteSlot(iscsi_session* session, ULONG lun) {
    // The choice hangs on target_ex, not on the LUN count: a RAID set has one store, but it lives
    // in lun_snapshots[0], not in snapshot. LogVirtualWriteSessions reads the slots by the same
    // rule.
    return session->target_ex != nullptr ? &session->lun_snapshots[lun] : &session->snapshot;
}

// Creation options of a private disk: how a new file is made, and the
// connection's secret digest as extra data when the target encrypts by it.
ULONG PrivateDiskOptions(const _ISCSI_TARGET* record, bool exists) {
    ULONG options = 0;
    // Words 0, 2 and 3 of the record matter only when the file is made now; an existing file gets
    // none of their bits.
    if (!exists) {
        const uint32_t w0 = login::ParamsWord(record, 0), w2 = login::ParamsWord(record, 2),
                       w3 = login::ParamsWord(record, 3);
        // Bit 0x20000 is set either way, as 0xA0000 contains it. For a new file with words 0, 1
        // and 3 zero and word 2 set, the result is 0x20000 | 0x40000000 | 0x80000000 = 0xC0020000.
        options = w0 != 0 ? (w0 | 0xA0000) : 0x20000;
        if (w2 != 0) options |= 0x40000000;
        if (w3 & 2) options |= 0x20000000;
        if (w3 & 4) options |= 0x10000000;
    }
    // This applies to new and existing files alike. MakePrivateDisk passes the secret digest on
    // the same test of word 1, so the two conditions must change together.
    if (login::ParamsWord(record, 1) != 0) options |= 0x100000;
    return options | 0x80000000;
}

}  // namespace

// The table is copied, so the caller's struct need not outlive the call. Null empties it: creating
// a store then fails with PRIVATE_STORE_NOT_AVAILABLE, and SnapshotFree does nothing.
void SetSnapshotStoreHooks(const SnapshotStoreHooks* hooks) { g_snapshotStore = hooks != nullptr ? *hooks : SnapshotStoreHooks{}; }

// Null is accepted, so callers can pass an unused slot. The destroy hook is looked up at the time
// of the call, so the hooks have to stay set for as long as a session holds a store.
void SnapshotFree(void* snapshot) {
    if (snapshot != nullptr && g_snapshotStore.destroy != nullptr) g_snapshotStore.destroy(snapshot);
}

// --- a private disk ------------------------------------------------------------------

bool LoginSession::MakePrivateDisk(CISCSITarget* target, _CLIENTCONFIG* client, iscsi_pdu_incore* response) {
    // Each step runs only while rc is 0, so the first failure skips the rest and reaches the
    // refusal at the end with its own error code.
    _ISCSI_TARGET* record = target->GetTargetConfigPtr();
    const ULONG mode = target->GetAuthorizationMode();
    PrivateDiskName disk{};
    const bool byUser = (mode & ISCSI_AUTH_MODE_USER) != 0 || (mode & ISCSI_AUTH_MODE_NTAUTH) != 0;
    // The user name takes part in the disk's name only when the target authorises by user and this
    // session has authenticated; otherwise null is passed and the client record is what identifies
    // the disk's owner.
    const char* user = byUser && SessionAuthenticated(m_session) ? m_conn->user_name : nullptr;
    int rc = BuildPrivateDiskName(record, user, client, &disk);
    // The session owns the unit from here on, even if a later step fails, so the error path below
    // does not free it. A unit left from before is freed first, as the pointer is about to be
    // overwritten.
    auto* unit = new CSCSIRef(target);
    FreeScsiRef(m_session->private_unit);
    m_session->private_unit = unit;
    if (rc == 0) rc = CheckPrivateDiskFile(disk.path);
    if (rc == 0) {
        // Whether the file exists is asked before Initialize, which may create it; the answer
        // decides if the creation bits are set.
        const ULONG options = PrivateDiskOptions(record, PrivateDiskExists(disk.path));
        UCHAR* extra = login::ParamsWord(record, 1) != 0 ? m_conn->secret_digest : nullptr;
        LARGE_INTEGER size;
        size.QuadPart = record->DeviceSize;
        rc = static_cast<int>(unit->Initialize(record, 0, 0, disk.path, &size, disk.deviceType, disk.mediaType,
                                               record->ulAuthMode, options, extra));
    }
    if (rc == 0) return true;
    Escaped initiator(m_session->initiator_name), userText(m_conn->user_name), file(disk.path);
    SysLog("", kLogError, "Can't create security disks, error %x.", rc);
    NoteRefusal("its own disk %s could not be made (error %d)", file.text, rc);
    SysLog(target->GetTargetNamePtr(), kLogError,
           "Login finalize failed creating per-client media: initiator=%s user=%s file=%s error=%u", initiator.text,
           userText.text, file.text, static_cast<unsigned>(rc));
    // The same end as Refuse gives, with the reason already noted above. Returning false makes
    // Finalize stop before BindClient, so the session never becomes a client of the target.
    iscsi_conn_set_state(m_conn, ISCSI_CONN_IDLE);
    SetLoginStatus(response->bhs, login::kOutOfResources);
    return false;
}

// --- virtual-write stores ------------------------------------------------------------

void LoginSession::PrepareVirtualWrite(CISCSITarget* target, _CLIENTCONFIG* client) {
    // Nothing here refuses the login: an empty path, mode 0 or a failed store all leave the client
    // logged in with read-only access. It has to run before BindClient, which hands the client
    // record to the target with the access settled here.
    const _ISCSI_VIRTUAL_WRITE& vw = target->GetTargetConfigPtr()->VirtualWrite;
    Escaped initiator(m_session->initiator_name), user(m_conn->user_name);
    const char* name = target->GetTargetNamePtr();
    const int isTargetEx = m_session->target_ex != nullptr ? 1 : 0;
    // Both copies of the access must change together: the connection's own, and the one in the
    // client record that BindClient adds to the target.
    auto readOnly = [&]() {
        m_conn->access = ISCSI_ACCESS_READ_ONLY;
        client->bAccess = ISCSI_ACCESS_READ_ONLY;
    };
    if (vw.VirtualWritePath[0] == '\0') {
        SysLog(name, kLogWarning, "Virtual write path is empty, downgrade login to read only. initiator=%s user=%s", initiator.text,
               user.text);
        readOnly();
        return;
    }
    Escaped path(vw.VirtualWritePath);
    SysLog(name, kLogTrace, "Virtual write login start: initiator=%s user=%s path=%s mode=%u quota=%llu block=%u isTargetEx=%d",
           initiator.text, user.text, path.text, vw.VirtualWriteMode,
           static_cast<unsigned long long>(vw.VirtualWriteQuota), vw.VirtualWriteBlockSize, isTargetEx);
    // Mode 0 makes no store and, unlike an empty path, is not logged as a warning.
    if (vw.VirtualWriteMode == 0) {
        readOnly();
        return;
    }
    // Without a user of its own the session passes null for the name, and the prefix is built from
    // the client record. An authenticated "guest", in any letter case, counts as no user. Only the
    // user mode is looked at here, while MakePrivateDisk takes the NT mode as well.
    const bool byUser = (target->GetAuthorizationMode() & ISCSI_AUTH_MODE_USER) != 0 &&
                        SessionAuthenticated(m_session) && strcasecmp(m_conn->user_name, "guest") != 0;
    char prefix[MAX_PATH] = {};
    int rc = BuildVirtualWritePrefix(vw.VirtualWritePath, byUser ? m_conn->user_name : nullptr, client, prefix,
                                     sizeof prefix);
    // Counted once and passed on, so that creating and dropping agree on the number of LUNs.
    const ULONG luns = VirtualWriteLunCount(m_session);
    ULONG made = 0;
    // If the prefix could not be built, made stays 0 and the clean-up below has nothing to free.
    if (rc == 0) rc = CreateVirtualWriteStores(target, prefix, luns, &made);
    if (rc != 0) {
        // No LUN is left half served: every store of this login goes.
        DropVirtualWriteStores(target, luns, made);
        SysLog(name, kLogWarning, "Create virtual write snapshot for initiator %s user=%s failed, error=%u, go to read only mode",
               initiator.text, user.text, static_cast<unsigned>(rc));
        readOnly();
        return;
    }
    // Reached only when every LUN has its store, so the trace shows the slots as the session will
    // use them.
    CIocpServer::LogVirtualWriteSessions("login-bound", target, static_cast<ULONG>(isTargetEx), m_session);
}

// One store per LUN, each in a file of its own; 0, or the first failure
// with *made the stores made before it.
int LoginSession::CreateVirtualWriteStores(CISCSITarget* target, const char* prefix, ULONG luns, ULONG* made) {
    int rc = 0;
    // Stops at the first failure, so the stores made are always LUNs 0 to *made - 1. If LUN 2 of 4
    // fails, *made is 2 and DropVirtualWriteStores frees LUNs 0 and 1.
    for (ULONG lun = 0; rc == 0 && lun < luns; ++lun) {
        // Each LUN of a set has a file of its own, so no two LUNs share a store.
        char filePrefix[MAX_PATH + 16] = {};
        // The name follows the count, not the kind of target: a set with a single LUN also uses
        // the bare prefix. With three LUNs the prefix "p" gives "p_lun0", "p_lun1" and "p_lun2".
        // The 16 extra bytes hold "_lun" and up to ten digits.
        if (luns == 1)
            snprintf(filePrefix, sizeof filePrefix, "%s", prefix);
        else
            snprintf(filePrefix, sizeof filePrefix, "%s_lun%u", prefix, lun);
        rc = CreateVirtualWriteStore(target, lun, filePrefix);
        if (rc == 0) ++*made;
    }
    return rc;
}

// The store of one LUN over the unit that serves it.
int LoginSession::CreateVirtualWriteStore(CISCSITarget* target, ULONG lun, const char* filePrefix) {
    const _ISCSI_VIRTUAL_WRITE& vw = target->GetTargetConfigPtr()->VirtualWrite;
    Escaped initiator(m_session->initiator_name), user(m_conn->user_name);
    const char* name = target->GetTargetNamePtr();
    // Serves the trace only; the store layer is given filePrefix, without the ending.
    char snapshotFile[MAX_PATH + 24] = {};
    snprintf(snapshotFile, sizeof snapshotFile, "%s.cdp", filePrefix);
    Escaped prefixText(filePrefix), fileText(snapshotFile);
    CISCSITarget* lunTarget = target;
    CSCSIRef* unit = target->GetSCSIRef();
    if (CISCSITargetEx* superTarget = m_session->target_ex; superTarget != nullptr) {
        // A RAID set serves its one LUN as a whole, so the login's target stands for it; in other
        // sets each LUN has a target of its own. The unit comes from the set in both cases and
        // replaces the plain target's unit taken above.
        lunTarget = superTarget->IsRaidType() ? target : superTarget->GetTargetByLun(lun);
        unit = superTarget->GetApplicationUnitByLun(lun);
    }
    SysLog(name, kLogTrace,
           "Virtual write prepare: initiator=%s user=%s lun=%u filePrefix=%s snapshotFile=%s lunTarget=%p scsiRef=%p vwSession=%p",
           initiator.text, user.text, lun, prefixText.text, fileText.text, static_cast<void*>(lunTarget),
           static_cast<void*>(unit), static_cast<void*>(m_session));
    // A LUN without a target or unit fails the whole set: the caller drops the stores already made
    // and the login goes on read only.
    if (lunTarget == nullptr || unit == nullptr) {
        SysLog(name, kLogError,
               "Virtual write prepare failed: initiator=%s user=%s lun=%u lunTarget=%p scsiRef=%p vwSession=%p",
               initiator.text, user.text, lun, static_cast<void*>(lunTarget), static_cast<void*>(unit),
               static_cast<void*>(m_session));
        return RC_WIN32_INVALID_PARAMETER;
    }
    void* snapshot = nullptr;
    // With no store layer set, the code takes the same failure path as a create that went wrong.
    int rc = g_snapshotStore.create == nullptr ? PRIVATE_STORE_NOT_AVAILABLE : 0;
    if (rc == 0) {
        // A block size of 0 in the configuration means 4096 here. The mode reaches the store layer
        // as a flag that is true for 1 alone; mode 0 was already turned away by
        // PrepareVirtualWrite.
        const ULONG block = vw.VirtualWriteBlockSize != 0 ? vw.VirtualWriteBlockSize : 4096;
        rc = g_snapshotStore.create(unit, unit->GetDeviceSize(), filePrefix, block, vw.VirtualWriteMode == 1,
                                    vw.VirtualWriteQuota, &snapshot);
        // Success without a store is turned into an error, so a LUN counted in *made always has a
        // non-null slot.
        if (rc == 0 && snapshot == nullptr) rc = RC_WIN32_NOT_ENOUGH_MEMORY;
    }
    if (rc != 0) {
        SysLog(name, kLogError, "Virtual write snapshot init failed: initiator=%s user=%s lun=%u filePrefix=%s error=%u",
               initiator.text, user.text, lun, prefixText.text, static_cast<unsigned>(rc));
        // The slot is left untouched on failure, which is why the LUN that failed is not among
        // those to drop.
        return rc;
    }
    *VirtualWriteSlot(m_session, lun) = static_cast<CSnapshot*>(snapshot);
    SysLog(name, kLogTrace, "Virtual write snapshot ready: initiator=%s user=%s lun=%u filePrefix=%s snapshot=%p session=%p",
           initiator.text, user.text, lun, prefixText.text, snapshot, static_cast<void*>(m_session));
    return 0;
}

// Takes back the first made stores of a login that could not get them all. The number of LUNs only
// picks the wording of the trace; made alone bounds the loop, and with 0 nothing happens.
void LoginSession::DropVirtualWriteStores(CISCSITarget* target, ULONG luns, ULONG made) {
    Escaped initiator(m_session->initiator_name), user(m_conn->user_name);
    const char* name = target->GetTargetNamePtr();
    for (ULONG lun = 0; lun < made; ++lun) {
        CSnapshot** slot = VirtualWriteSlot(m_session, lun);
        if (luns == 1)
            SysLog(name, kLogTrace, "Virtual write cleanup after failed login: initiator=%s user=%s session=%p snapshot=%p",
                   initiator.text, user.text, static_cast<void*>(m_session), static_cast<void*>(*slot));
        else
            SysLog(name, kLogTrace,
                   "Virtual write cleanup after failed login: initiator=%s user=%s lun=%u session=%p snapshot=%p",
                   initiator.text, user.text, lun, static_cast<void*>(m_session), static_cast<void*>(*slot));
        // The slot is cleared right after the store is freed, so nothing reaches the dead store
        // through the session, which lives on with read-only access.
        SnapshotFree(*slot);
        *slot = nullptr;
    }
}

// --- the trace of a session's stores ---------------------------------------------------

const char* CIocpServer::GetTargetLogName(CISCSITarget* target, ULONG) {
    // Without a target the name is empty, as in the log calls here that belong to no target.
    return target != nullptr ? target->GetTargetNamePtr() : "";
}

void CIocpServer::LogVirtualWriteSessions(const char* stage, CISCSITarget* target, ULONG isSuperTarget,
                                          iscsi_session* session) {
    // Only writes trace lines and changes nothing in the session. A null session is ignored, and a
    // session without a connection is shown with the user "N/A" and refused access.
    if (session == nullptr) return;
    Escaped initiator(session->initiator_name[0] ? session->initiator_name : "N/A");
    Escaped user(session->conn != nullptr && session->conn->user_name[0] ? session->conn->user_name : "N/A");
    const ULONG access = session->conn != nullptr ? static_cast<ULONG>(session->conn->access) : ISCSI_ACCESS_REFUSE;
    const char* source = GetTargetLogName(target, isSuperTarget);
    CISCSITargetEx* superTarget = session->target_ex;
    if (superTarget != nullptr &&
        superTarget->GetTargetConfigExPtr()->ConfigurationType == TARGET_CONFIGURATION_TYPE_MULTIPLE_LUN) {
        // The same test and cap as in VirtualWriteLunCount, so the trace covers exactly the slots
        // a login can fill; empty ones show as null pointers.
        const ULONG luns = std::min<ULONG>(superTarget->GetLunCount(), SUPER_TARGET_MAX_LUNS);
        for (ULONG lun = 0; lun < luns; ++lun)
            SysLog(source, kLogTrace, "VW session state: stage=%s initiator=%s user=%s lun=%u session=%p snapshot=%p access=%u(%s)",
                   stage, initiator.text, user.text, lun, static_cast<void*>(session),
                   static_cast<void*>(session->lun_snapshots[lun]), access, AccessKindName(access));
        return;
    }
    // A set that is not of the multiple-LUN type keeps its one store in slot 0, as
    // VirtualWriteSlot puts it there.
    CSnapshot* store = superTarget != nullptr ? session->lun_snapshots[0] : session->snapshot;
    SysLog(source, kLogTrace, "VW session state: stage=%s initiator=%s user=%s session=%p snapshot=%p access=%u(%s)", stage,
           initiator.text, user.text, static_cast<void*>(session), static_cast<void*>(store), access,
           AccessKindName(access));
}
