// Flat management functions of targets and super targets.
#include "service/management.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "server/portal_server.h"
#include "service/management_handles.h"
#include "iscsi/iscsi_names.h"
#include "platform/locked_open.h"
#include "platform/pal.h"
#include "service/management_records.h"
#include "service/path_confinement.h"
#include "service/server_own_files.h"
#include "targets/disk_size_check.h"
#include "targets/served_file_locks.h"
#include "targets/target_files.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"
#include "targets/target_units.h"
#include "replication/partner_source.h"
#include "scsi/recorder_unit.h"

#include <utility>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The server keeps one last error for all callers: adds are serialised so
// each reads the error of its own call.
std::mutex& AddLock()
{
    static std::mutex lock;
    return lock;
}

// Runs body(target) for operations that plain targets alone serve.
template <class Body>
int WithPlainTarget(MHANDLE handle, Body body)
{
    ListedTarget target(handle);
    return target ? body(target.get()) : RC_UNKNOWN_HANDLE;
}

// Runs body(superTarget) for a listed super target, held for the call.
template <class Body>
int WithSuperTarget(MHANDLE handle, Body body)
{
    CISCSITargetEx* target = FindListedTargetEx(handle);
    if (target == nullptr || !g_IscsiTargetServer.ReferenceNodeIfValid(SERVER_LIST_TARGET_EXS, target))
        return RC_UNKNOWN_HANDLE;
    CScopedNodeRef hold(&g_IscsiTargetServer, target);
    return body(target);
}

// A name that management gives a target: a valid iSCSI name that no other
// target or super target has (names compare without regard to case). Its
// ASCII letters are kept in lower case, as iSCSI names are compared, so the
// name shown is the one initiators find. 0, or the code an add of a taken
// name answers. Called under AddLock.
// A file serves one target: 0, or the code of a record whose file is
// another listed target's (an enabled one's only, when enabledOnly).
int CheckTargetFiles(const _ISCSI_TARGET& record, const CISCSITarget* self, bool enabledOnly, const char* what)
{
    std::string holder, file;
    if (!g_IscsiTargetServer.FindTargetSharingFile(record, self, enabledOnly, &holder, &file)) return 0;
    SysLog("", kLogWarning, "RPC %s refused: the file %s of target %s is the file of target %s already; a file serves one "
        "target.", what, file.c_str(), record.TargetName, holder.c_str());
    return RC_FILE_OF_ANOTHER_TARGET;
}

// A target's files are never the service's own: initiators' writes would
// overwrite its store, log or programs. 0, or RC_SERVER_OWN_FILE.
int CheckServerOwnFiles(const _ISCSI_TARGET& record, const char* what)
{
    const ServerOwnFileList own;
    for (const std::string& file : TargetRecordFiles(record))
        if (int refused = own.Refuse(file, what, record.TargetName)) return refused;
    return 0;
}

// A disk is served from a regular file or a block device: a character
// device, FIFO or socket serves no blocks (and opening a FIFO would wait for
// a writer). A new image is made only as a regular file, or where none is:
// a device node is never truncated or written with an image's headers.
int CheckTargetFileKind(const _ISCSI_TARGET& record, const char* what)
{
    const ULONG media = record.iScsiTargetMediaType;
    if (!TargetFileMedium(media) && media != ISCSI_TARGET_MEDIA_TYPE_DISK) return 0;
    const std::string path(record.FileName, strnlen(record.FileName, sizeof record.FileName));
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return 0;
    const bool servable = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode) || S_ISDIR(info.st_mode);
    const bool creatable = S_ISREG(info.st_mode) || (S_ISDIR(info.st_mode) &&
                            (media == ISCSI_TARGET_MEDIA_TYPE_CDRW || media == ISCSI_TARGET_MEDIA_TYPE_DVDRW));
    if (servable && (!TargetCreatesFile(record) || creatable)) return 0;
    SysLog(record.TargetName, kLogWarning, "%s refused: %s is %s: %s.", what, path.c_str(),
           S_ISCHR(info.st_mode) ? "a character device" : S_ISFIFO(info.st_mode) ? "a FIFO"
           : S_ISSOCK(info.st_mode) ? "a socket" : S_ISBLK(info.st_mode) ? "a block device" : "not a regular file",
           ResultWords(RC_NOT_A_DISK_FILE, ResultContext::Management).c_str());
    return RC_NOT_A_DISK_FILE;
}

// A new image over an existing regular file: the old file is set aside
// under a name of its own in its folder while the add makes the new one, put
// back when the add fails and dropped only once the new one is in place, so
// a failed add (a size the file system cannot give) leaves it as it was.
class ImageSetAside {
public:
    ImageSetAside() = default;
    ImageSetAside(const ImageSetAside&) = delete;
    ImageSetAside& operator=(const ImageSetAside&) = delete;
    ~ImageSetAside()
    {
        if (m_aside.empty()) return;
        // The old file takes its name back over whatever the add left there.
        if (const int rc = RenameManagementFile(m_aside, m_path); rc != 0)
            SysLog("", kLogError, "The image %s could not be put back in place; it is kept as %s: %s.", m_path.c_str(),
                   m_aside.c_str(), strerror(-rc));
        if (m_held >= 0) ::close(m_held);
    }

    // 0, or the error that stops the add (the old file is then untouched).
    int SetAside(const _ISCSI_TARGET& record)
    {
        if (!TargetCreatesFile(record)) return 0;
        const std::string path(record.FileName, strnlen(record.FileName, sizeof record.FileName));
        struct stat info;
        if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Moved within its folder by the confined rename, which follows no
        // link: a folder swapped for a link meanwhile refuses the add.
        uint64_t tag = 0;
        if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) return -EIO;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".replaced-%016llx", static_cast<unsigned long long>(tag));
        const std::string aside = folder + "/." + name + suffix;
        // Held while it is moved and until it is dropped or put back: a
        // file another server took meanwhile is refused, never moved.
        const int held = OpenLockedFile(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
        if (held == kFileHeldElsewhere) return RC_FILE_OF_ANOTHER_TARGET;
        if (const int rc = RenameManagementFile(path, aside); rc != 0) {
            if (held >= 0) ::close(held);
            return rc;
        }
        m_held = held;
        m_path = path;
        m_aside = aside;
        return 0;
    }

    // The new image serves: the old one goes.
    void Drop()
    {
        if (m_aside.empty()) return;
        RemoveManagementFile(m_aside);
        m_aside.clear();
        if (m_held >= 0) ::close(std::exchange(m_held, -1));
    }

private:
    std::string m_path;
    std::string m_aside;
    int m_held = -1;  // the set-aside file, locked (or -1 when it could not be opened for writing)
};

int CheckNewTargetName(char* name, const CISCSITarget* self)
{
    for (char* at = name; at < name + RECORD_NAME_LENGTH && *at; ++at)
        if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at - 'A' + 'a');
    char shown[RECORD_NAME_LENGTH * 4];
    PAL_EscapeText(name, shown, sizeof shown);
    if (!IsValidIscsiName(name, RECORD_NAME_LENGTH)) {
        SysLog("", kLogWarning, "Target name refused: \"%s\" is not a valid iqn., eui. or naa. name.", shown);
        return RC_WIN32_INVALID_PARAMETER;
    }
    CISCSITarget* other = g_IscsiTargetServer.FindTargetByName(name);
    CISCSITargetEx* otherEx = g_IscsiTargetServer.FindTargetExByName(name);
    if ((other != nullptr && other != self) || (otherEx != nullptr && otherEx != self)) {
        SysLog("", kLogWarning, "Target name refused: another target is named \"%s\".", shown);
        return RC_NAME_EXISTS;
    }
    return 0;
}

// The memory the host could give without swapping ("MemAvailable"), in
// bytes; 0 when it cannot be read.
uint64_t AvailableMemoryBytes()
{
    std::FILE* info = std::fopen("/proc/meminfo", "re");
    if (info == nullptr) return 0;
    char line[128];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, info))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    std::fclose(info);
    return static_cast<uint64_t>(kib) * 1024u;
}

// A new memory disk must fit in the memory the host has free: a larger one
// would fail its writes (or the host) once it fills.
int CheckMemoryDiskSize(const _ISCSI_TARGET& record)
{
    if (record.iScsiTargetMediaType != ISCSI_TARGET_MEDIA_TYPE_MEMORY || record.DeviceSize <= 0) return 0;
    const uint64_t available = AvailableMemoryBytes();
    if (available == 0 || static_cast<uint64_t>(record.DeviceSize) <= available) return 0;
    SysLog("", kLogWarning, "RPC addtarget refused: a memory disk of %lld MiB is larger than the %llu MiB of memory free.",
        static_cast<long long>(record.DeviceSize >> 20), static_cast<unsigned long long>(available >> 20));
    return RC_MEMORY_DISK_TOO_LARGE;
}

// A recorder's disc must fit the block counts it reports, or a host reads
// two capacities.
int CheckRecorderSize(const _ISCSI_TARGET& record)
{
    if (record.iScsiTargetMediaType != ISCSI_TARGET_MEDIA_TYPE_CDRW &&
        record.iScsiTargetMediaType != ISCSI_TARGET_MEDIA_TYPE_DVDRW)
        return 0;
    const LONGLONG limit = RecorderMaxBytes(record.iScsiTargetDeviceType);
    if (record.DeviceSize <= limit) return 0;
    SysLog(record.TargetName, kLogWarning, "Target not added: a recorder of %lld bytes is larger than %lld bytes: %s.",
           static_cast<long long>(record.DeviceSize), static_cast<long long>(limit),
           ResultWords(RC_RECORDER_TOO_LARGE, ResultContext::Management).c_str());
    return RC_RECORDER_TOO_LARGE;
}

}  // namespace

std::vector<LinkOver> LinksOver(const char* source, const char* snapshot)
{
    std::vector<LinkOver> found;
    if (source == nullptr || source[0] == '\0') return found;
    CIocpServer& server = g_IscsiTargetServer;
    LinkSyncGuard hold(&server);
    for (CISCSITarget* target = server.FindFirstTarget(); target != nullptr; target = server.FindNextTarget(target)) {
        const _ISCSI_TARGET* config = target->GetTargetConfigPtr();
        const ULONG medium = config->iScsiTargetMediaType;
        if (medium != ISCSI_TARGET_MEDIA_TYPE_CDP_LINK && medium != ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK) continue;
        if (strncmp(config->FileName, source, sizeof config->FileName) != 0) continue;
        if (snapshot != nullptr &&
            (medium != ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK ||
             strncmp(config->VirtualWrite.VirtualWritePath, snapshot, sizeof config->VirtualWrite.VirtualWritePath) != 0))
            continue;
        found.push_back({HandleOf(target), target->GetTargetNamePtr()});
    }
    return found;
}

namespace {

// A snapshot link, as its deletion needs it: whose layer to remove where.
struct SnapshotLinkLayer {
    std::string source;
    std::string snapshot;
    ULONG id = 0;  // 0: not a snapshot link
};

SnapshotLinkLayer SnapshotLinkLayerOf(CISCSITarget* target)
{
    const _ISCSI_TARGET* config = target->GetTargetConfigPtr();
    if (config->iScsiTargetMediaType != ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK || config->ID == 0xFFFFFFFFu) return {};
    return {std::string(config->FileName, strnlen(config->FileName, sizeof config->FileName)),
            std::string(config->VirtualWrite.VirtualWritePath,
                        strnlen(config->VirtualWrite.VirtualWritePath, sizeof config->VirtualWrite.VirtualWritePath)),
            config->ID};
}

// A deleted link's writes go with it; a source that is not served keeps
// them (logged), since only its snapshot tree knows where they are.
void DropSnapshotLinkLayer(const SnapshotLinkLayer& link, const std::string& linkName)
{
    if (link.id == 0) return;
    CISCSITarget* source = g_IscsiTargetServer.AcquireTargetByName(link.source.c_str());
    const int rc = source != nullptr ? source->DropSnapshotLink(link.snapshot.c_str(), link.id) : RC_UNKNOWN_HANDLE;
    if (source != nullptr) g_IscsiTargetServer.ReleaseTarget(source);
    if (rc != 0)
        SysLog(linkName.c_str(), kLogWarning, "Snapshot link deleted; its writes over %s, snapshot %s, could not be removed: %s.",
               link.source.c_str(), link.snapshot.c_str(), ResultWords(rc, ResultContext::Management).c_str());
}

}  // namespace

void WarnTargetsOverServerOwnFiles()
{
    const std::vector<_ISCSI_TARGET> records = ListedTargetRecords();
    const ServerOwnFileList own;
    for (const _ISCSI_TARGET& record : records)
        for (const std::string& file : TargetRecordFiles(record)) {
            const std::string words = own.At(file);
            if (words.empty()) continue;
            SysLog(record.TargetName, kLogWarning, "Target %s is stored over %s, which is %s: initiators' writes overwrite it. "
                   "Move the target to a file of its own.", record.TargetName, file.c_str(), words.c_str());
        }
}

void DeleteLinksOver(const char* source, const char* snapshot)
{
    for (const LinkOver& link : LinksOver(source, snapshot)) {
        const int rc = deletetarget(link.handle);
        if (rc == 0)
            SysLog(link.name.c_str(), kLogInfo, "Link target over %s%s%s deleted with its source.", source,
                   snapshot != nullptr ? ", snapshot " : "", snapshot != nullptr ? snapshot : "");
        else
            SysLog(link.name.c_str(), kLogError, "Link target over %s%s%s could not be deleted with its source: %s.", source,
                   snapshot != nullptr ? ", snapshot " : "", snapshot != nullptr ? snapshot : "",
                   ResultWords(rc, ResultContext::Management).c_str());
    }
}

extern "C" {

// ---- targets ----

int addtarget(MHANDLE* handle, _ISCSI_TARGET* record, DWORD length)
{
    *handle = 0;
    if (record == nullptr || length != sizeof(_ISCSI_TARGET)) return RC_WIN32_INVALID_PARAMETER;
    BoundTargetRecord(record);
    SysLog("", kLogTrace, "RPC addtarget begin. target name: %s, media: %u, device: %s, configlen: %u.", record->TargetName,
        record->iScsiTargetMediaType, record->FileName, length);
    record->ID = 0xFFFFFFFFu;
    if (!IsKnownTargetMedium(record->iScsiTargetMediaType)) {
        SysLog("", kLogWarning, "RPC addtarget refused: unknown media type %u.", record->iScsiTargetMediaType);
        return RC_WIN32_INVALID_PARAMETER;
    }
    // A host device would be announced to initiators and then answer
    // every command with ILLEGAL REQUEST: nothing here passes one through.
    if (record->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_CDROM ||
        record->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_SCSI) {
        SysLog(record->TargetName, kLogWarning, "Target not added: %s.",
               ResultWords(RC_PASS_THROUGH_UNSUPPORTED, ResultContext::Management).c_str());
        return RC_PASS_THROUGH_UNSUPPORTED;
    }
    // The CDP store is made only by the CDP unit (device type 240); a tape
    // unit is chosen before the medium is looked at.
    if (record->iScsiTargetMediaType == ISCSI_TARGET_MEDIA_TYPE_CDP &&
        record->iScsiTargetDeviceType != ISCSI_TARGET_TYPE_ADVANCE &&
        record->iScsiTargetDeviceType != ISCSI_TARGET_TYPE_TAPE) {
        SysLog("", kLogWarning, "RPC addtarget refused: %s (device type %u).", ResultWords(RC_CDP_NEEDS_CDP_DEVICE_TYPE,
            ResultContext::Management).c_str(), record->iScsiTargetDeviceType);
        return RC_CDP_NEEDS_CDP_DEVICE_TYPE;
    }
    if (int refused = CheckMemoryDiskSize(*record)) return refused;
    if (int refused = CheckRecorderSize(*record)) return refused;
    if (int refused = RefuseSizeWithoutBlock(*record)) return refused;
    // Its kind first: nothing below may open a FIFO and wait on it.
    if (int refused = CheckTargetFileKind(*record, "RPC addtarget")) return refused;
    if (int refused = CheckServerOwnFiles(*record, "Target medium")) return refused;
    std::lock_guard lock(AddLock());
    if (int refused = CheckNewTargetName(record->TargetName, nullptr)) return refused;
    // A file another target serves is refused before it is set aside.
    if (int refused = CheckTargetFiles(*record, nullptr, false, "addtarget")) return refused;
    // Nor is a file another server serves set aside for a new image.
    if (int refused = RefuseFilesHeldElsewhere(*record)) return refused;
    ImageSetAside replaced;
    if (int failed = replaced.SetAside(*record)) return failed;
    CISCSITarget* target = g_IscsiTargetServer.AddTarget(record, 0);
    if (target != nullptr) replaced.Drop();
    int lastError = static_cast<int>(g_IscsiTargetServer.GetLastError());
    *handle = HandleOf(target);
    SysLog("", kLogTrace, "RPC addtarget end. target name: %s, handle: %p, last_error: %d.", record->TargetName,
        static_cast<void*>(target), lastError);
    if (target != nullptr) return 0;
    // Nothing was added: never answered as success.
    return lastError != 0 ? lastError : PELLARIX_ERR_UNKNOW;
}

int deletetarget(MHANDLE handle)
{
    // The links over a target go before it, while it still serves them:
    // each snapshot link's writes beside its snapshot are removed through
    // it. (A volume bound into a super target is not deleted at all.)
    std::string source;
    {
        ListedTarget target(handle);
        if (target && !(target->GetRuntimeProperties(nullptr) & TARGET_RUNTIME_ATTACHED))
            source = target->GetTargetNamePtr();
    }
    if (!source.empty()) DeleteLinksOver(source.c_str(), nullptr);
    int result = RC_UNKNOWN_HANDLE;
    std::string name;
    std::vector<_ISCSI_APPLICATION> applications;
    SnapshotLinkLayer snapshotLink;
    {
        ListedTarget target(handle);
        if (target) {
            name = target->GetTargetNamePtr();
            applications = target->GetApplicationRecords();
            snapshotLink = SnapshotLinkLayerOf(target.get());
            result = static_cast<int>(g_IscsiTargetServer.DeleteTarget(target.get()));
        }
    }  // the last reference goes here, and the target with it
    if (result == 0) ReleaseClaimsOfDeletedTarget(name, &applications);
    if (result == 0) DropSnapshotLinkLayer(snapshotLink, name);
    // No link is left serving errors over a source that is gone.
    if (result == 0) DeleteLinksOver(name.c_str(), nullptr);
    for (_ISCSI_APPLICATION& record : applications) OPENSSL_cleanse(&record, sizeof record);
    if (result != RC_UNKNOWN_HANDLE) {
        // The unit's buffers were freed on the threads that used them; the
        // allocator keeps such pages for reuse unless asked to return them.
        if (result == 0) malloc_trim(0);
        return result;
    }
    return deletetargetex(handle);
}

int findnexttarget(MHANDLE handle, MHANDLE* next)
{
    bool listed = NextListedHandle<CISCSITarget>(&g_IscsiTargetServer, SERVER_LIST_TARGETS, handle, next);
    return listed ? 0 : RC_UNKNOWN_HANDLE;
}

int gettargetconfig(MHANDLE handle, _ISCSI_TARGET* record, DWORD length)
{
    if (record == nullptr || length != sizeof(_ISCSI_TARGET)) return RC_WIN32_INVALID_PARAMETER;
    return WithTargetOfItsKind(handle, [&](auto* target) { return target->GetTargetConfig(record); });
}

// The base record of a super target carries its stored ID as well.
int gettargetid(MHANDLE handle)
{
    return WithListedTarget(handle, [](CISCSITarget* target) { return static_cast<int>(target->GetTargetConfigPtr()->ID); });
}

int FindNextTargetbyHid(const BYTE serial[8], CISCSITarget** out)
{
    CIocpServer& server = g_IscsiTargetServer;
    CISCSITarget* found = nullptr;
    {
        LinkSyncGuard hold(&server);
        for (CISCSITarget* target = server.FindFirstTarget(); target != nullptr; target = server.FindNextTarget(target)) {
            if (memcmp(target->GetTargetConfigPtr()->HardSerial, serial, sizeof target->GetTargetConfigPtr()->HardSerial) != 0)
                continue;
            found = target;
            break;
        }
    }
    if (found == nullptr) return -1;
    *out = found;
    return 0;
}

int settargetconfig(MHANDLE handle, _ISCSI_TARGET* record, DWORD length)
{
    if (record == nullptr || length != sizeof(_ISCSI_TARGET)) return RC_WIN32_INVALID_PARAMETER;
    BoundTargetRecord(record);
    // A rename is an add of the new name: checked and done under the add
    // lock, so two renames cannot both take one name. A name that stays is
    // kept as stored, valid or not.
    auto renameRefused = [&](CISCSITarget* target) {
        if (strncmp(record->TargetName, target->GetTargetNamePtr(), RECORD_NAME_LENGTH) == 0) return 0;
        return CheckNewTargetName(record->TargetName, target);
    };
    // A change of file or medium is an add of that file.
    auto fileRefused = [&](auto* target) {
        if constexpr (std::is_same_v<std::remove_pointer_t<decltype(target)>, CISCSITarget>) {
            const _ISCSI_TARGET& current = *target->GetTargetConfigPtr();
            if (strncmp(record->FileName, current.FileName, sizeof current.FileName) != 0 ||
                record->iScsiTargetMediaType != current.iScsiTargetMediaType) {
                if (int refused = CheckTargetFileKind(*record, "RPC settargetconfig")) return refused;
                if (int refused = CheckServerOwnFiles(*record, "Target medium")) return refused;
                return CheckTargetFiles(*record, target, false, "settargetconfig");
            }
        }
        return 0;
    };
    return WithTargetOfItsKind(handle, [&](auto* target) {
        std::lock_guard lock(AddLock());
        if (int refused = renameRefused(target)) return refused;
        if (int refused = fileRefused(target)) return refused;
        return target->SetTargetConfig(record);
    });
}

int settargetenable(MHANDLE handle, DWORD enable)
{
    return WithAnyTarget(
        handle,
        [&](CISCSITarget* target) {
            if (!enable) return target->DisableTarget(1);
            // A target that stopped serving (its file cut) is started again:
            // its unit is made anew over the file as it is now. The wait for
            // its clients to leave holds no add up.
            std::string words;
            if (target->GetServingState(&words) == TARGET_SERVING_STOPPED)
                if (int kept = target->DisableTarget(0)) return kept;
            // Enabled while another served target has its file: refused.
            std::lock_guard lock(AddLock());
            _ISCSI_TARGET record = *target->GetTargetConfigPtr();
            if (int refused = CheckTargetFiles(record, target, true, "settargetenable")) return refused;
            return target->EnableTarget();
        },
        [&](CISCSITargetEx* target) { return enable ? target->EnableTargetEx(0) : target->DisableTargetEx(1); });
}

int settargetcapacity(MHANDLE handle, LONGLONG size)
{
    // A size is a positive byte count; some media take it without a check.
    if (size <= 0) return RC_WIN32_INVALID_PARAMETER;
    return WithPlainTarget(handle, [&](CISCSITarget* target) {
        LARGE_INTEGER newSize;
        newSize.QuadPart = size;
        return target->ExpandDeviceSize(target->GetTargetConfigPtr(), newSize);
    });
}

int targetcommitchange(MHANDLE handle)
{
    return WithPlainTarget(handle, [](CISCSITarget* target) { return target->CommitChange(); });
}

int gettargetperformance(MHANDLE handle, DWORD* readSpeed, DWORD* writeSpeed, DWORD* avgReadSpeed,
                         DWORD* avgWriteSpeed, DWORD* avgReadAccess, DWORD* avgWriteAccess)
{
    return WithTargetOfItsKind(handle, [&](auto* target) {
        target->GetPerformance(readSpeed, writeSpeed, avgReadSpeed, avgWriteSpeed, avgReadAccess, avgWriteAccess);
        return 0;
    });
}

int gettargetserving(MHANDLE handle, DWORD* state, char* words, DWORD length)
{
    if (words == nullptr || length == 0) return RC_WIN32_INVALID_PARAMETER;
    std::string said;
    const int rc = WithAnyTarget(
        handle, [&](CISCSITarget* target) { *state = target->GetServingState(&said); return 0; },
        [&](CISCSITargetEx* target) {
            // A super target's members say their own state.
            *state = target->GetEnabled() ? TARGET_SERVING_SERVED : TARGET_SERVING_NOT_ENABLED;
            said = *state == TARGET_SERVING_SERVED ? "" : "not served: the super target is not enabled";
            return 0;
        });
    snprintf(words, length, "%s", said.c_str());
    return rc;
}

int gettargetproperties(MHANDLE handle, DWORD* properties, MHANDLE* param)
{
    return WithPlainTarget(handle, [&](CISCSITarget* target) {
        ULONGLONG owner = 0;
        *properties = target->GetRuntimeProperties(&owner);
        *param = owner;
        return 0;
    });
}

int getcdphistory(MHANDLE handle, ULONGLONG* first, ULONGLONG* newest)
{
    return WithPlainTarget(handle, [&](CISCSITarget* target) { return target->GetCDPHistory(first, newest); });
}

namespace {

// Pool IDs 0 and 1 both name the default server; any other must be a pool
// the server runs, or a target attached to it would be served by none.
bool ServerPoolExists(DWORD poolId)
{
    if (poolId == 0 || poolId == 1) return true;
    for (CIocpServer* server = &g_IscsiTargetServer; server != nullptr; server = server->GetNextServer())
        if (server->GetPoolId() == poolId) return true;
    return false;
}

}  // namespace

int attachtargettopoolbyid(MHANDLE handle, DWORD poolId)
{
    std::shared_lock lock(ServerPoolLock());
    if (!ServerPoolExists(poolId)) {
        SysLog("", kLogWarning, "RPC attachtargettopoolbyid refused: there is no server pool %u; the target stays "
               "where it is served.", poolId);
        return RC_NOT_FOUND;
    }
    return WithTargetOfItsKind(handle, [&](auto* target) { return target->AttachToPool(poolId); });
}

int attachtargettopool(MHANDLE handle, MHANDLE pool)
{
    std::shared_lock lock(ServerPoolLock());
    CIocpServer* server = FindServerPool(pool);
    if (server == nullptr) return RC_UNKNOWN_HANDLE;
    const DWORD poolId = server->GetServerConfigPtr()->PoolID;
    return WithTargetOfItsKind(handle, [&](auto* target) { return target->AttachToPool(poolId); });
}

// ---- super targets ----

int addtargetex(MHANDLE* handle, _ISCSI_TARGET_EX* record)
{
    *handle = 0;
    if (record == nullptr || !BoundTargetExRecord(record)) return RC_WIN32_INVALID_PARAMETER;
    // A new super target: the store gives it its ID when it is saved.
    record->ID = 0xFFFFFFFFu;
    std::lock_guard lock(AddLock());
    if (int refused = CheckNewTargetName(record->TargetName, nullptr)) return refused;
    CISCSITargetEx* target = g_IscsiTargetServer.AddTargetEx(record, 0);
    int lastError = static_cast<int>(g_IscsiTargetServer.GetLastError());
    *handle = HandleOf(target);
    if (target != nullptr) return 0;
    return lastError != 0 ? lastError : PELLARIX_ERR_UNKNOW;
}

int deletetargetex(MHANDLE handle)
{
    CISCSITargetEx* target = FindListedTargetEx(handle);
    if (target == nullptr) return RC_UNKNOWN_HANDLE;
    const std::string name = target->GetTargetNamePtr();
    std::vector<_ISCSI_APPLICATION> applications = target->GetApplicationRecords();
    const int result = static_cast<int>(g_IscsiTargetServer.DeleteTargetEx(target));
    if (result == 0) ReleaseClaimsOfDeletedTarget(name, &applications);
    // No link is left serving errors over a source that is gone.
    if (result == 0) DeleteLinksOver(name.c_str(), nullptr);
    for (_ISCSI_APPLICATION& record : applications) OPENSSL_cleanse(&record, sizeof record);
    return result;
}

int findnexttargetex(MHANDLE handle, MHANDLE* next)
{
    *next = 0;
    CIocpServer& server = g_IscsiTargetServer;
    LinkSyncGuard hold(&server);
    CISCSITargetEx* target = server.FindFirstTargetEx();
    if (handle != 0) {
        while (target != nullptr && HandleOf(target) != handle) target = server.FindNextTargetEx(target);
        if (target != nullptr) target = server.FindNextTargetEx(target);
    }
    *next = HandleOf(target);
    return 0;
}

int gettargetconfigex(MHANDLE handle, _ISCSI_TARGET_EX* record)
{
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    return WithSuperTarget(handle, [&](CISCSITargetEx* target) { return target->GetTargetConfigEx(record); });
}

int settargetconfigex(MHANDLE handle, _ISCSI_TARGET_EX* record)
{
    if (record == nullptr || !BoundTargetExRecord(record)) return RC_WIN32_INVALID_PARAMETER;
    return WithSuperTarget(handle, [&](CISCSITargetEx* target) { return target->SetTargetConfigEx(record); });
}

int settargetenableex(MHANDLE handle, DWORD enable)
{
    return WithSuperTarget(handle, [&](CISCSITargetEx* target) {
        return enable ? target->EnableTargetEx(0) : target->DisableTargetEx(1);
    });
}

int getistargetex(MHANDLE handle, DWORD* isTargetEx)
{
    *isTargetEx = 0;
    if (ListedTarget(handle)) return 0;
    if (!IsListedTargetEx(handle)) return RC_UNKNOWN_HANDLE;
    *isTargetEx = 1;
    return 0;
}

int getlunstatus(MHANDLE handle, DWORD* status, DWORD* param)
{
    return WithSuperTarget(handle, [&](CISCSITargetEx* target) {
        ULONG mask = 0;
        *status = static_cast<DWORD>(target->GetLunStatus(&mask));
        *param = mask;
        return 0;
    });
}

int rebuildtargetex(MHANDLE handle)
{
    return WithSuperTarget(handle, [](CISCSITargetEx* target) { return target->Rebuild(); });
}

}  // extern "C"
