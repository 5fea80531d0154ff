// The default server's lists (targets, super targets, static clients), the
// loading of the whole configuration at start-up, and the portal queries.
#include "server/portal_server.h"

#include "common/result_codes.h"
#include "configdb/filters.h"
#include "configdb/serverconfig.h"
#include "configdb/supertargets_table.h"
#include "configdb/targets_table.h"
#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "iscsi/portal.h"
#include "server/host_addresses.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"
#include "targets/target_files.h"
#include "targets/target_portals.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Upper limit of additional server pools that LoadAll can read in one go; the ID list lives in a
// fixed array on the stack, so pools beyond this number are not loaded.
constexpr ULONG kMaxPoolIds = 128;

// A creation time as a hard serial: the FILETIME, big-endian.
void makeHardSerial(UCHAR serial[8]) {
    FILETIME now{};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    POSIXTimeSpecToFileTime(&ts, &now);
    uint64_t value = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Filling from the last byte backwards puts the most significant byte in serial[0], so a later
    // time also compares greater byte by byte. A value of 0x0102 ends up as six zero bytes, then
    // 01, then 02.
    for (int i = 7; i >= 0; --i) {
        serial[i] = static_cast<UCHAR>(value & 0xFF);
        value >>= 8;
    }
}

// The two-call list pattern of the store: an empty vector for no rows,
// else the IDs; *rc holds the store's answer.
template <class Lister>
std::vector<DWORD> readIdList(Lister list, int* rc) {
    // The sizes passed to and from the store are in bytes, not in IDs, hence the divisions and
    // multiplications by 4 below.
    DWORD needed = 0;
    *rc = list(nullptr, 0, &needed);
    // Success with nothing needed means that the table is empty. This differs from the failure
    // returns below only through *rc, so callers have to look at *rc before they trust an empty
    // vector.
    if (*rc == 0 && needed == 0) return {};
    // A null buffer is expected to be answered with RC_BUFFER_TOO_SMALL when there are rows; that
    // code is not a failure here but the cue for the second call.
    if (*rc != 0 && *rc != RC_BUFFER_TOO_SMALL) return {};
    // The extra slot leaves room for one row added between the two calls. With three rows, needed
    // is 12, the vector gets 4 entries and the second call is offered 16 bytes.
    std::vector<DWORD> ids(needed / 4 + 1);
    *rc = list(ids.data(), static_cast<DWORD>(ids.size() * 4), &needed);
    if (*rc != 0) return {};
    // Drops the spare slot again: if needed is still 12 after the second call, 3 IDs remain.
    // Without this the caller would try to load an ID of 0.
    ids.resize(needed / 4);
    return ids;
}

// Plain static casts without a run-time check: they are right only for nodes taken from the
// matching list, which is why each list holds a single kind of node.
CISCSITarget* asTarget(CLinkNode* node) { return static_cast<CISCSITarget*>(node); }
CISCSIClient* asClient(CLinkNode* node) { return static_cast<CISCSIClient*>(node); }

}  // namespace

// --- loading -----------------------------------------------------------------

void CIocpServer::LoadAll() {
    // Announced portals are rebuilt from the host's addresses while loading.
    if (!PortalHostQueriesInstalled()) InstallPortalHostQueries();
    DWORD ids[kMaxPoolIds] = {};
    DWORD needed = 0;
    // When the pool list can't be read, no pool is created, but the default server's own lists are
    // still loaded below.
    if (dbgetserverpools(ids, sizeof ids, &needed) == 0) {
        // needed counts bytes, so 8 means two IDs. The second bound keeps the loop inside the
        // array should the store report more than fits.
        for (DWORD i = 0; i < needed / 4 && i < kMaxPoolIds; ++i) {
            // Pool 1 gets no pool object here. The server running this method reads its own
            // record, by m_poolId, in LoadTargets.
            if (ids[i] == 1) continue;
            _ISCSI_SERVER_CONFIG record{};
            // A record that can't be read costs only its own pool; the loop goes on with the next
            // ID.
            int rc = LoadServerConfig(ids[i], &record);
            if (rc != 0) {
                SysLog("", kLogWarning, "Load server pool from database error, server pool id: %d, error: %x.", ids[i], rc);
                continue;
            }
            CIocpServer* pool = nullptr;
            AddServerPool(&pool, &record, 1, ids[i]);
            if (record.AutoStart) {
                SysLog("", kLogInfo, "Start server pool, server pool id: %d, port: %d.", ids[i], record.Port);
                ULONG started = pool->StartServer(1);
                if (started != 0)
                    SysLog("", kLogWarning, "Start server pool fauked, server pool id: %d, error: %d.", ids[i], started);
            }
        }
    }
    LoadTargets();
}

int CIocpServer::LoadTargets() {
    // A failure here is logged but does not stop the load: the remaining steps work with whatever
    // m_config holds at this point.
    int rc = LoadServerConfig(m_poolId, &m_config);
    if (rc != 0) SysLog("", kLogError, "loading server configuration, Error %x", rc);
    ULONG count = ISCSI_MAX_PORTALS;
    // With a null target, a server without a parent fills the array from the host's present
    // addresses, replacing the portals that came with the stored record.
    GetTargetPortal(nullptr, m_config.Portal, &count);
    // The clamp keeps the subtraction in the next statement from wrapping around to a huge
    // unsigned size.
    if (count > ISCSI_MAX_PORTALS) count = ISCSI_MAX_PORTALS;
    // Clears the entries after the rebuilt ones, so that stored portals of addresses the host no
    // longer has are not announced. If two were found, entries 2 and up become zero, and
    // GetTargetPortal skips entries whose address is zero.
    memset(&m_config.Portal[count], 0, sizeof(_ISCSI_TARGET_PORTAL) * (ISCSI_MAX_PORTALS - count));
    count = ISCSI_MAX_PORTALS;
    GetTargetPortal6(nullptr, m_config.Portal6, &count);
    if (count > ISCSI_MAX_PORTALS) count = ISCSI_MAX_PORTALS;
    memset(&m_config.Portal6[count], 0, sizeof(_ISCSI_TARGET_PORTAL6) * (ISCSI_MAX_PORTALS - count));

    // If the target list itself can't be read, the load ends here: super targets and static
    // clients are not loaded and the server is not started.
    std::vector<DWORD> ids = readIdList(GetTargets, &rc);
    if (rc != 0) return rc;
    for (DWORD id : ids) {
        _ISCSI_TARGET record{};
        // Only the ID is set beforehand; it tells LoadTarget which row to read into the record.
        record.ID = id;
        int loaded = LoadTarget(&record);
        if (loaded != 0) {
            SysLog("", kLogError, "Can't load target from config file, error code %x", loaded);
            continue;
        }
        // The nonzero loading argument makes AddTarget keep a target that can't be enabled, and
        // stops it from writing the row back to the store.
        CISCSITarget* target = AddTarget(&record, 1);
        if (target != nullptr) target->LoadFilters();
    }
    LoadTargetExs();
    LoadFilters();
    // Starting comes last, so the targets, super targets and static clients are in their lists
    // before this server begins to serve.
    if (m_config.AutoStart) {
        ULONG started = StartServer(1);
        if (started == 0)
            SysLog("", kLogInfo, "Start server pool, server pool id: %d, port: %d.", m_config.PoolID, m_config.Port);
        else
            SysLog("", kLogWarning, "Start server pool, server pool id: %d, error: %d.", m_config.PoolID, started);
    }
    return 0;
}

// Super targets come after the targets: they bind volume targets by name.
int CIocpServer::LoadTargetExs() {
    int rc = 0;
    std::vector<DWORD> ids = readIdList(GetTargetExs, &rc);
    if (rc != 0) return rc;
    for (DWORD id : ids) {
        _ISCSI_TARGET_EX record{};
        record.ID = id;
        int loaded = LoadTargetEx(&record);
        if (loaded != 0) {
            SysLog("", kLogError, "Can't load target from config file, error code %x", loaded);
            // Remembers the failure but carries on, so the result is the error of the last row
            // that failed to load, or 0 when every row was read.
            rc = loaded;
            continue;
        }
        CISCSITargetEx* target = AddTargetEx(&record, 1);
        if (target != nullptr) target->LoadFilters();
    }
    return rc;
}

// Loads the static clients, which are the filters stored under 0, the same first argument that
// AddStaticClient passes when it saves one. A list that can't be read gives an empty vector, so
// the loop does nothing and the result is still 0.
int CIocpServer::LoadFilters() {
    int rc = 0;
    std::vector<DWORD> ids = readIdList([](DWORD* out, DWORD capacity, DWORD* needed) {
        return GetFilters(0, out, capacity, needed);
    }, &rc);
    for (DWORD id : ids) {
        _CLIENTCONFIG record{};
        record.ID = id;
        if (LoadFilter(&record) != 0) continue;
        // Saving is off because the row has just come from the store. A second row with the same
        // address is turned away by AddStaticClient's duplicate check, and its result is not
        // looked at.
        AddStaticClient(&record, 0, nullptr);
    }
    return 0;
}

// --- targets -----------------------------------------------------------------

bool CIocpServer::FindTargetSharingFile(const _ISCSI_TARGET& record, const CISCSITarget* self, bool enabledOnly,
                                        std::string* holder, std::string* file) {
    // A record that names no files can't share one, so the list need not be locked or copied.
    if (TargetRecordFiles(record).empty()) return false;
    // The records are copied under the list's lock and their files looked
    // at after it, so no file system call holds up the sessions.
    std::vector<_ISCSI_TARGET> others;
    {
        LinkSyncGuard hold(this);
        for (CISCSITarget* target = FindFirstTarget(); target != nullptr; target = FindNextTarget(target)) {
            // The target itself is left out, or it would be found to share its own files. With
            // enabledOnly set, disabled targets do not count as holders, so at start-up a file
            // goes to the first enabled target loaded on it.
            if (target == self || (enabledOnly && !target->GetEnabled())) continue;
            others.push_back(*target->GetTargetConfigPtr());
        }
    }
    for (const _ISCSI_TARGET& other : others) {
        // An empty string means that the two records have no file in common. The first match ends
        // the search; further holders are not reported.
        std::string shared = SharedTargetFile(record, other);
        if (shared.empty()) continue;
        *holder = std::string(other.TargetName, strnlen(other.TargetName, sizeof other.TargetName));
        *file = shared;
        return true;
    }
    return false;
}

CISCSITarget* CIocpServer::AddTarget(_ISCSI_TARGET* config, ULONG loading) {
    if (config == nullptr) return nullptr;
    // A target without a hard serial gets one made from the current time. It is written into the
    // caller's record, and a serial that is already there is left alone.
    if (SerialIsZero(config->HardSerial)) makeHardSerial(config->HardSerial);
    // The error code and text of an earlier call are cleared first, so that after a null result
    // the caller reads the reason for this failure.
    m_lastError = 0;
    SetErrorMessage("");
    char name[RECORD_NAME_LENGTH];
    // Names and paths are escaped before they go into the log, while the message for the caller
    // uses the raw text.
    PAL_EscapeText(config->TargetName, name, sizeof name);
    // One file serves one target: a second target on a file is refused
    // when added, and kept but not served when loaded at start (the one
    // served first keeps it).
    std::string holder, shared;
    // A new target is compared with every listed target, even disabled ones, since those could be
    // enabled later. While loading, only enabled targets count, so a stored target that is
    // disabled does not block another one on the same file.
    if (FindTargetSharingFile(*config, nullptr, loading != 0, &holder, &shared)) {
        char holderName[4 * RECORD_NAME_LENGTH + 1];
        PAL_EscapeText(holder.c_str(), holderName, sizeof holderName);
        // Allows for four output characters per input character, plus the terminating zero: a path
        // of 20 characters gets 81 bytes.
        std::vector<char> file(4 * shared.size() + 1);
        PAL_EscapeText(shared.c_str(), file.data(), file.size());
        if (loading == 0) {
            m_lastError = static_cast<ULONG>(RC_FILE_OF_ANOTHER_TARGET);
            const std::string text = "the file " + shared + " is the file of target " + holder + " already";
            SetErrorMessage(text.c_str());
            SysLog("", kLogError, "Create target refused. name: %s: the file %s is the file of target %s already; a file "
                   "serves one target.", name, file.data(), holderName);
            return nullptr;
        }
        if (config->bEnable)
            SysLog("", kLogError, "Target %s is not served: its file %s is the file of target %s, served already; a file "
                   "serves one target.", name, file.data(), holderName);
        // Cleared in the caller's record before the target is built from it, so the enable step
        // below is skipped. As nothing is saved while loading, this method does not write the
        // change to the store.
        config->bEnable = 0;
    }
    SysLog("", kLogTrace, "Create target begin. target id: %d, name: %s, media: %u, device: %s, force: %d, enable: %d.",
           config->ID, name, config->iScsiTargetMediaType, config->FileName, loading, config->bEnable);
    auto* target = new CISCSITarget(this, config, &m_config);
    if (config->bEnable) {
        int rc = target->EnableTarget();
        SysLog("", kLogTrace, "Create target enable finished. target id: %d, name: %s, media: %u, device: %s, ret: %d.",
               config->ID, name, config->iScsiTargetMediaType, config->FileName, rc);
        // Only a newly created target is given up when it can't be enabled. While loading, the
        // failure is logged further down and the target is listed all the same, so it stays
        // visible and can be managed.
        if (rc != 0 && loading == 0) {
            m_lastError = static_cast<ULONG>(rc);
            char text[640];
            // A system error (a negative errno) is told in words too.
            if (rc == RC_FILE_OF_ANOTHER_TARGET)
                snprintf(text, sizeof text, "the file %.500s is held by another process: another server serves it",
                         target->FileHeldElsewhere().empty() ? config->FileName
                                                             : target->FileHeldElsewhere().c_str());
            else if (rc < 0 && rc > -4096)
                snprintf(text, sizeof text, "Quarvell X has encountered an error %x, while creating target: %s!", rc,
                         strerror(-rc));
            else
                snprintf(text, sizeof text, "Quarvell X has encountered an error %x, while creating target!", rc);
            SetErrorMessage(text);
            SysLog("", kLogError, "Create target failed. target id: %d, name: %s, media: %u, device: %s, error: %d.",
                   config->ID, name, config->iScsiTargetMediaType, config->FileName, rc);
            // A target stored early (to name its SSD cache) leaves no row.
            const ULONG storedId = target->GetTargetConfigPtr()->ID;
            // The target's own record carries a different ID from the caller's if a row was stored
            // while enabling; that row is removed before the object goes. The leading colons
            // select the store's function, not this class's method.
            if (storedId != config->ID) ::DeleteTarget(storedId);
            // Plain delete is right here because the target has not been put into the list yet;
            // after InsertNode it has to go through DeleteNode.
            delete target;
            return nullptr;
        }
        if (rc != 0)
            SysLog("", kLogError,
                   "Enable target failed after create (force mode). target id: %d, name: %s, media: %u, device: %s, error: %d.",
                   config->ID, name, config->iScsiTargetMediaType, config->FileName, rc);
    }
    // The target is listed before it is saved, so a failed save has to undo both steps: disable
    // the target first, then take its node off the list. After DeleteNode the pointer must not be
    // used.
    InsertNode(SERVER_LIST_TARGETS, target);
    if (loading == 0) {
        SysLog("", kLogTrace, "Create target save begin. target id: %d, name: %s.", config->ID, name);
        int rc = target->SaveTarget();
        if (rc != 0) {
            m_lastError = static_cast<ULONG>(rc);
            SysLog("", kLogError, "Save target failed after create. target name: %s, error: %d.", name, rc);
            target->DisableTarget(1);
            DeleteNode(SERVER_LIST_TARGETS, target);
            return nullptr;
        }
    }
    // The ID is read from the target's record, not from the caller's, because saving may have
    // assigned a new one.
    SysLog("", kLogInfo, "Create target success. target id: %d, name: %s, enabled: %d.", target->GetTargetConfigPtr()->ID,
           name, target->GetEnabled());
    return target;
}

// Works like AddTarget, with the same meaning of loading: zero refuses a super target that can't
// be enabled or saved, nonzero keeps it in the list. There is no check for shared files here.
CISCSITargetEx* CIocpServer::AddTargetEx(_ISCSI_TARGET_EX* config, ULONG loading) {
    if (config == nullptr) return nullptr;
    m_lastError = 0;
    SetErrorMessage("");
    char name[RECORD_NAME_LENGTH * 4];
    PAL_EscapeText(config->TargetName, name, sizeof name);
    SuperTargetVolumeFinder finder;
    // The lambda captures nothing and gets the server as an untyped pointer, so Context has to be
    // a CIocpServer. Volumes are looked up by name in that server's target list, which therefore
    // must be filled first.
    finder.Find = [](void* server, const char* volume) {
        return static_cast<CIocpServer*>(server)->FindTargetByName(volume);
    };
    finder.Context = this;
    auto* target = new CISCSITargetEx(config, this, &m_config, finder);
    if (config->Enabled) {
        int rc = target->EnableTargetEx(loading);
        // While loading, a failed enable is not reported at this point; the super target is listed
        // anyway, and the log line at the end shows whether it is enabled.
        if (rc != 0 && loading == 0) {
            m_lastError = static_cast<ULONG>(rc);
            char text[128];
            snprintf(text, sizeof text, "Quarvell X has encountered an error %x, while creating target!", rc);
            SetErrorMessage(text);
            delete target;
            return nullptr;
        }
    }
    InsertNode(SERVER_LIST_TARGET_EXS, target);
    if (loading == 0) {
        int rc = target->SaveTarget();
        if (rc != 0) {
            m_lastError = static_cast<ULONG>(rc);
            SysLog("", kLogError, "Save super target failed after create. target name: %s, error: %d.", name, rc);
            DeleteNode(SERVER_LIST_TARGET_EXS, target);
            return nullptr;
        }
    }
    SysLog("", kLogInfo, "Create super target success. target id: %d, name: %s, enabled: %d.",
           target->GetTargetConfigExPtr()->ID, name, target->GetEnabled());
    return target;
}

// Deletes in a fixed order: disable, remove the stored row, then drop the node. A failure at any
// step returns at once with the target still in the list, so the call can be repeated. Returns 0
// on success, 1 for an invalid pointer, else a result code.
ULONG CIocpServer::DeleteTarget(CISCSITarget* target) {
    if (target == nullptr || !IsTargetValid(target)) {
        SysLog("", kLogError, "Delete target failed: invalid target handle.");
        return 1;
    }
    CScopedNodeRef hold;
    // The reference is taken so that the target stays usable during the steps below, even if
    // another thread drops it from the list meanwhile.
    if (ReferenceNodeIfValid(SERVER_LIST_TARGETS, target)) hold.Reset(this, target);
    // A volume bound into a super target is served through it.
    if (target->GetRuntimeProperties(nullptr) & TARGET_RUNTIME_ATTACHED) return static_cast<ULONG>(RC_VOLUME_ALREADY_ATTACHED);
    // ID and name are copied now because the final log line is written after DeleteNode, when the
    // target may no longer be touched.
    const DWORD id = target->GetTargetConfigPtr()->ID;
    char name[RECORD_NAME_LENGTH];
    PAL_EscapeText(target->GetTargetNamePtr(), name, sizeof name);
    int rc = target->DisableTarget(1);
    if (rc != 0) {
        SysLog("", kLogError, "Delete target failed while disabling target. target id: %d, name: %s, error: %d.", id, name, rc);
        return static_cast<ULONG>(rc);
    }
    // This is the store's function, which removes the row; without the leading colons the name
    // would mean this class's own methods.
    rc = ::DeleteTarget(id);
    if (rc != 0) {
        SysLog("", kLogError, "Delete target failed. target id: %d, name: %s, error: %d.", id, name, rc);
        return static_cast<ULONG>(rc);
    }
    DeleteNode(SERVER_LIST_TARGETS, target);
    SysLog("", kLogInfo, "Delete target success. target id: %d, name: %s.", id, name);
    return 0;
}

ULONG CIocpServer::DeleteTargetEx(CISCSITargetEx* target) {
    if (target == nullptr || !IsTargetValidEx(target)) {
        SysLog("", kLogError, "Delete super target failed: invalid target handle.");
        return 1;
    }
    CScopedNodeRef hold;
    if (ReferenceNodeIfValid(SERVER_LIST_TARGET_EXS, target)) hold.Reset(this, target);
    const DWORD id = target->GetTargetConfigExPtr()->ID;
    // Unlike DeleteTarget, which disables in any case, this asks first and skips the step for a
    // super target that is not enabled.
    if (target->GetEnabled()) {
        int rc = target->DisableTargetEx(0);
        if (rc != 0) return static_cast<ULONG>(rc);
    }
    // IDs 0 and 0xFFFFFFFF are treated as having no row in the store, so for them only the list
    // node is removed.
    if (id != 0 && id != 0xFFFFFFFFu) {
        int rc = dbdeletetargetex(id);
        if (rc != 0) return static_cast<ULONG>(rc);
    }
    DeleteNode(SERVER_LIST_TARGET_EXS, target);
    return 0;
}

// Empties the list in memory only; no row is deleted from the store by this method.
void CIocpServer::DeleteAllTargets() { DeleteAllNodes(SERVER_LIST_TARGETS); }

CISCSITarget* CIocpServer::FindFirstTarget() { return asTarget(GetFirstNode(SERVER_LIST_TARGETS)); }
CISCSITarget* CIocpServer::FindNextTarget(CISCSITarget* target) {
    return asTarget(CLinkParent::GetNextNode(SERVER_LIST_TARGETS, target));
}
CISCSITargetEx* CIocpServer::FindFirstTargetEx() {
    return static_cast<CISCSITargetEx*>(GetFirstNode(SERVER_LIST_TARGET_EXS));
}
CISCSITargetEx* CIocpServer::FindNextTargetEx(CISCSITargetEx* target) {
    return static_cast<CISCSITargetEx*>(CLinkParent::GetNextNode(SERVER_LIST_TARGET_EXS, target));
}
BOOL CIocpServer::IsTargetValid(CISCSITarget* target) {
    return target != nullptr && IsNodeValid(SERVER_LIST_TARGETS, target);
}
BOOL CIocpServer::IsTargetValidEx(CISCSITargetEx* target) {
    return target != nullptr && IsNodeValid(SERVER_LIST_TARGET_EXS, target);
}

// A handle is the target's address as an integer. It comes from outside and may be stale, so it is
// checked against the list before it is returned, and an unknown one gives null. No reference is
// taken.
CISCSITarget* CIocpServer::FindTargetByHandle(uint64_t handle) {
    auto* target = reinterpret_cast<CISCSITarget*>(static_cast<uintptr_t>(handle));
    return IsTargetValid(target) ? target : nullptr;
}
CISCSITargetEx* CIocpServer::FindTargetExByHandle(uint64_t handle) {
    auto* target = reinterpret_cast<CISCSITargetEx*>(static_cast<uintptr_t>(handle));
    return IsTargetValidEx(target) ? target : nullptr;
}

// Compares names without regard to case and returns the first match. The result carries no
// reference and no lock is taken here; code that keeps the target longer should use
// AcquireTargetByName.
CISCSITarget* CIocpServer::FindTargetByName(const char* name) {
    if (name == nullptr) return nullptr;
    for (CISCSITarget* t = FindFirstTarget(); t != nullptr; t = FindNextTarget(t))
        if (stricmp(t->GetTargetNamePtr(), name) == 0) return t;
    return nullptr;
}
// Targets are listed by the default server, whichever pool serves them.
CISCSITarget* CIocpServer::AcquireTargetByName(const char* name) {
    if (name == nullptr) return nullptr;
    CIocpServer& owner = g_IscsiTargetServer;
    // The lock spans both the search and the taking of the reference, so the target can't leave
    // the list between the two.
    LinkSyncGuard hold(&owner);
    CISCSITarget* found = owner.FindTargetByName(name);
    // A target that can't be referenced any more counts as not found. A non-null result has to be
    // given back with ReleaseTarget.
    if (found != nullptr && !owner.ReferenceNodeIfValid(SERVER_LIST_TARGETS, found)) found = nullptr;
    return found;
}

void CIocpServer::ReleaseTarget(CISCSITarget* target) {
    // The reference was taken on the default server's list, so it is returned there, whichever
    // pool object makes the call.
    if (target != nullptr) g_IscsiTargetServer.ReleaseNodeRef(target);
}

CISCSITargetEx* CIocpServer::FindTargetExByName(const char* name) {
    if (name == nullptr) return nullptr;
    for (CISCSITargetEx* t = FindFirstTargetEx(); t != nullptr; t = FindNextTargetEx(t))
        if (stricmp(t->GetTargetNamePtr(), name) == 0) return t;
    return nullptr;
}

ULONG CIocpServer::GetEnabledTargetCount() {
    ULONG count = 0;
    // Walks the default server's list, so a pool gets the same count as the default server.
    for (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget(); t != nullptr;
         t = g_IscsiTargetServer.FindNextTarget(t))
        if (t->GetEnabled()) ++count;
    return count;
}

// --- static clients ----------------------------------------------------------

int CIocpServer::AddStaticClient(_CLIENTCONFIG* config, ULONG save, CISCSIClient** out) {
    if (config == nullptr) return RC_WIN32_INVALID_PARAMETER;
    {
        LinkSyncGuard hold(this);
        for (CLinkNode* n = GetFirstNode(SERVER_LIST_STATIC_CLIENTS); n != nullptr;
             n = CLinkParent::GetNextNode(SERVER_LIST_STATIC_CLIENTS, n)) {
            const _CLIENTCONFIG* have = asClient(n)->GetClientConfigPtr();
            // Two clients are the same when their addresses match in the new record's family; name
            // and ID play no part in it.
            bool same = (config->AF_Family == STORED_AF_INET && have->IPV4.IPAddress == config->IPV4.IPAddress) ||
                        (config->AF_Family == STORED_AF_INET6 &&
                         memcmp(have->IPV6.IPAddress, config->IPV6.IPAddress, 16) == 0);
            if (same) return RC_ADDRESS_EXISTS;
        }
    }
    _CLIENTCONFIG copy;
    // The changes below go into a copy, so the caller's record keeps its contents, apart from the
    // ID that is set after a successful save.
    memcpy(&copy, config, sizeof copy);
    copy.bStatus = 0;
    if (copy.bHasName != 1) {
        // Any value other than 1 counts as no name, and the name field is wiped so that leftover
        // bytes are neither stored nor shown.
        copy.bHasName = 0;
        memset(copy.pcName, 0, sizeof copy.pcName);
    }
    if (save) {
        // The all-ones ID marks the record as new. The store puts the real ID into the copy, from
        // where it is passed back to the caller.
        copy.ID = 0xFFFFFFFFu;
        int rc = addeditfilter(0, &copy);
        // Returning before the client object exists means that a failed save leaves the list as it
        // was.
        if (rc != 0) return rc;
        config->ID = copy.ID;
    }
    auto* client = new CISCSIClient(&copy, nullptr);
    InsertNode(SERVER_LIST_STATIC_CLIENTS, client);
    if (out != nullptr) *out = client;
    return 0;
}

int CIocpServer::DeleteStaticClient(CISCSIClient* client) {
    if (!IsStaticClientValid(client)) return -1;
    // The stored row goes first: if that fails, the client stays in the list and memory and store
    // still agree.
    int rc = DeleteFilter(client->GetClientConfigPtr()->ID);
    if (rc != 0) return rc;
    DeleteNode(SERVER_LIST_STATIC_CLIENTS, client);
    return 0;
}

int CIocpServer::SetStaticClientConfig(CISCSIClient* client, _CLIENTCONFIG* config) {
    if (config == nullptr || !IsStaticClientValid(client)) return -1;
    // The filter's own row is stored, whatever ID the caller's record carries.
    client->SetFilterConfig(config);
    // The record in memory has been changed by now; the result tells only whether the store took
    // it too.
    return addeditfilter(0, client->GetClientConfigPtr());
}

int CIocpServer::GetStaticClientConfig(CISCSIClient* client, _CLIENTCONFIG* out) {
    if (out == nullptr || !IsStaticClientValid(client)) return -1;
    memcpy(out, client->GetClientConfigPtr(), sizeof *out);
    return 0;
}

CISCSIClient* CIocpServer::FindFirstStaticClient() { return asClient(GetFirstNode(SERVER_LIST_STATIC_CLIENTS)); }
CISCSIClient* CIocpServer::FindNextStaticClient(CISCSIClient* client) {
    // A client that has left the list ends the walk with null, instead of having its links
    // followed.
    if (!IsStaticClientValid(client)) return nullptr;
    return asClient(CLinkParent::GetNextNode(SERVER_LIST_STATIC_CLIENTS, client));
}
BOOL CIocpServer::IsStaticClientValid(CISCSIClient* client) {
    return client != nullptr && IsNodeValid(SERVER_LIST_STATIC_CLIENTS, client);
}

// --- portals -----------------------------------------------------------------

namespace {

// A server bound to one address listens nowhere else: the host's own
// addresses (portal type 0) give way to that address alone, in its family;
// configured portals (types 1 and 2) are always announced.
bool Bound4(const _ISCSI_SERVER_CONFIG& c) { return c.IPFamily == STORED_AF_INET && c.AddressV4 != 0; }
// The address must be valid as well as the family: a server set to IPv6 without a valid address is
// not bound to one, and its host portals remain.
bool Bound6(const _ISCSI_SERVER_CONFIG& c) {
    return c.IPFamily == STORED_AF_INET6 && netaddr::ipv6valid(c.AddressV6);
}

}  // namespace

// Tells which IPv4 portals to announce for a target. The nearest pool bound to an address decides;
// otherwise the topmost server's settings or the target's own portals do. The array must have room
// for ISCSI_MAX_PORTALS entries, since the host and inherited paths do not read the incoming
// count.
void CIocpServer::GetTargetPortal(CISCSITarget* target, _ISCSI_TARGET_PORTAL* out, ULONG* count) {
    CIocpServer* server = this;
    // Climbs from this pool to the server without a parent, which the loop body does not test. A
    // pool set to IPv4 with address 0 is bound to nothing, so its parent is asked next.
    for (; server->m_parent != nullptr; server = server->m_parent) {
        const _ISCSI_SERVER_CONFIG& c = server->m_config;
        if (c.IPFamily == STORED_AF_INET && c.AddressV4 != 0) {
            out[0] = {c.AddressV4, 0, c.Port, {0, 0, 0}};
            *count = 1;
            return;
        }
        // A pool that is set to IPv6 has no IPv4 portal to offer, which is an answer in itself:
        // zero entries, and the parents are not asked.
        if (c.IPFamily == STORED_AF_INET6) {
            *count = 0;
            return;
        }
    }
    // No target means the host's own addresses with the server's port; LoadTargets uses this to
    // rebuild the announced list.
    if (target == nullptr) {
        uint32_t n = ISCSI_MAX_PORTALS;
        RebuildPortalAddress(server->m_config.Port, out, &n);
        *count = n;
        return;
    }
    // A target that does not inherit announces its own portals. This is reached only if no pool on
    // the way up has settled the answer.
    if (target->GetTargetConfigPtr()->InheritTargetPortal == 0) {
        target->GetPortal(out, count);
        return;
    }
    const _ISCSI_SERVER_CONFIG& c = server->m_config;
    ULONG n = 0;
    // The bound address goes first and takes one slot, so at most ISCSI_MAX_PORTALS - 1 configured
    // portals can follow it.
    if (Bound4(c)) out[n++] = {c.AddressV4, 0, c.Port, {0, 0, 0}};
    for (const _ISCSI_TARGET_PORTAL& p : c.Portal)
        if (p.ulNatAddress != 0 && AnnouncesHostPortals(c, p.ulType) && n < ISCSI_MAX_PORTALS)
            out[n++] = {p.ulNatAddress, p.ulType, p.ulNatPort, {0, 0, 0}};
    *count = n;
}

// The IPv6 counterpart of GetTargetPortal, with the same order of decisions and the same demand on
// the array size; here a pool set to IPv4 gives zero entries.
void CIocpServer::GetTargetPortal6(CISCSITarget* target, _ISCSI_TARGET_PORTAL6* out, ULONG* count) {
    CIocpServer* server = this;
    for (; server->m_parent != nullptr; server = server->m_parent) {
        const _ISCSI_SERVER_CONFIG& c = server->m_config;
        if (c.IPFamily == STORED_AF_INET6 && netaddr::ipv6valid(c.AddressV6)) {
            // The entry is cleared first because only address and port are set after it; the type
            // thus becomes 0, the one for a host address.
            memset(&out[0], 0, sizeof out[0]);
            memcpy(out[0].NatAddress, c.AddressV6, 16);
            out[0].ulNatPort = c.Port;
            *count = 1;
            return;
        }
        if (c.IPFamily == STORED_AF_INET) {
            *count = 0;
            return;
        }
    }
    if (target == nullptr) {
        uint32_t n = ISCSI_MAX_PORTALS;
        RebuildPortalAddress6(server->m_config.Port, out, &n);
        *count = n;
        return;
    }
    if (target->GetTargetConfigPtr()->InheritTargetPortal == 0) {
        target->GetPortal6(out, count);
        return;
    }
    const _ISCSI_SERVER_CONFIG& c = server->m_config;
    ULONG n = 0;
    if (Bound6(c)) {
        memset(&out[n], 0, sizeof out[n]);
        memcpy(out[n].NatAddress, c.AddressV6, 16);
        out[n++].ulNatPort = c.Port;
    }
    for (const _ISCSI_TARGET_PORTAL6& p : c.Portal6) {
        // Skips unused entries and those that a bound address displaces. The bound on n matters
        // because the bound address may already have taken a slot.
        if (!netaddr::ipv6valid(p.NatAddress) || !AnnouncesHostPortals(c, p.ulType) || n >= ISCSI_MAX_PORTALS)
            continue;
        memset(&out[n], 0, sizeof out[n]);
        memcpy(out[n].NatAddress, p.NatAddress, 16);
        out[n].ulType = p.ulType;
        out[n].ulNatPort = p.ulNatPort;
        ++n;
    }
    *count = n;
}

// A super target's own portals are its stored ones; one that inherits gets
// the server's, as a target does.
void CIocpServer::GetTargetExPortal(CISCSITargetEx* target, _ISCSI_TARGET_PORTAL* out, ULONG* count) {
    // Only on the server without a parent are the stored portals returned directly. On a pool the
    // call goes on to GetTargetPortal, so that the address the pool is bound to is considered
    // first.
    if (target != nullptr && m_parent == nullptr && !target->GetTargetConfigExPtr()->InheritTargetPortal) {
        target->GetPortal(out, count);
        return;
    }
    GetTargetPortal(target, out, count);
}
void CIocpServer::GetTargetExPortal6(CISCSITargetEx* target, _ISCSI_TARGET_PORTAL6* out, ULONG* count) {
    // The same rule for IPv6, kept apart because the two families are stored in separate records
    // and answered separately.
    if (target != nullptr && m_parent == nullptr && !target->GetTargetConfigExPtr()->InheritTargetPortal) {
        target->GetPortal6(out, count);
        return;
    }
    GetTargetPortal6(target, out, count);
}
