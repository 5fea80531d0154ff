// Checks and defaults of a replication application's record before it is
// stored; see management_application_checks.h.
#include "service/management_application_checks.h"

#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "service/path_confinement.h"
#include "service/server_own_files.h"
#include "replication/application_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Numbered folders tried for one target and kind before giving up.
constexpr int kWorkFolderTries = 1000;
// What a mirror's or replication's partner file is called in a refusal.
constexpr const char* kPartnerFileWhat = "application partner file";

std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

int ConfineField(const char* text, size_t size, const char* what)
{
    const std::string path = Field(text, size);
    return path.empty() ? 0 : ConfineManagementPath(path, what);
}

// A folder name from a target name: letters, digits and ".-_" kept, the
// rest '_', cut so that the whole path fits the record.
std::string FolderNameOf(const char* targetName, size_t room)
{
    std::string name;
    for (const char* c = targetName; c != nullptr && *c != '\0' && name.size() < room; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '-' || *c == '_';
        name += plain ? *c : '_';
    }
    return name.empty() ? "target" : name;
}

const char* KindName(ULONG type)
{
    switch (type) {
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION: return "async";
    case ISCSI_APPLICATION_TYPE_CLUSTER: return "failover";
    default: return "snapshots";
    }
}

// Makes the folder unless it exists as a real folder (never through a link).
int MakeRealFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return -errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

// The folder under which default work folders are made.
}  // namespace

int CheckApplicationRecord(const _ISCSI_APPLICATION* record, BOOL multipleInitiators)
{
    if (record == nullptr) return RC_WIN32_INVALID_PARAMETER;
    const _ISCSI_APPLICATION_PARAMS& p = record->Params;
    int rc = 0;
    switch (record->Type) {
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION:
        rc = ConfineField(p.MirrorDrive.WorkPath, sizeof p.MirrorDrive.WorkPath, "application work path");
        if (rc == 0 && !p.MirrorDrive.m_bISCSI)
            rc = ConfineField(p.MirrorDrive.FileMirror.FileName, sizeof p.MirrorDrive.FileMirror.FileName,
                              kPartnerFileWhat);
        break;
    case ISCSI_APPLICATION_TYPE_CLUSTER:
        // The partner's sessions log in beside the hosts' own.
        if (!multipleInitiators) {
            SysLog(record->TargetName, kLogError, "Create application refused: %s.",
                   ReplicationResultWords(RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS));
            return RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS;
        }
        // The partner serves its state and reservation commands only to a
        // session that logged in with an account it grants read-write.
        if (!p.FailOver.iSCSI.IsChap || p.FailOver.iSCSI.UserName[0] == '\0') {
            SysLog(record->TargetName, kLogError, "Create application refused: %s.",
                   ReplicationResultWords(RC_FAILOVER_NEEDS_PARTNER_ACCOUNT));
            return RC_FAILOVER_NEEDS_PARTNER_ACCOUNT;
        }
        rc = ConfineField(p.FailOver.WorkPath, sizeof p.FailOver.WorkPath, "application work path");
        break;
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT:
        rc = ConfineField(p.AutoSnapshot.WorkPath, sizeof p.AutoSnapshot.WorkPath, "application work path");
        break;
    default:
        break;
    }
    return rc;
}

namespace {

// The paths of a record of that kind that the service writes in or to
// (each RECORD_PATH_LENGTH long).
struct WrittenPath {
    const char* (*field)(const _ISCSI_APPLICATION_PARAMS&);
    const char* what;
};

std::vector<WrittenPath> WrittenPaths(ULONG type, bool partnerFile)
{
    const WrittenPath mirrorWork{
        [](const _ISCSI_APPLICATION_PARAMS& p) -> const char* { return p.MirrorDrive.WorkPath; },
        "application work path"};
    const WrittenPath partner{
        [](const _ISCSI_APPLICATION_PARAMS& p) -> const char* { return p.MirrorDrive.FileMirror.FileName; },
        kPartnerFileWhat};
    switch (type) {
    case ISCSI_APPLICATION_TYPE_MIRROR:
    case ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION:
        if (partnerFile) return {mirrorWork, partner};
        return {mirrorWork};
    case ISCSI_APPLICATION_TYPE_CLUSTER:
        return {{[](const _ISCSI_APPLICATION_PARAMS& p) -> const char* { return p.FailOver.WorkPath; },
                 "application work path"}};
    case ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT:
        return {{[](const _ISCSI_APPLICATION_PARAMS& p) -> const char* { return p.AutoSnapshot.WorkPath; },
                 "application work path"}};
    default:
        return {};
    }
}

}  // namespace

int CheckApplicationOwnFiles(const _ISCSI_APPLICATION& record, const _ISCSI_APPLICATION* stored)
{
    const ULONG type = stored != nullptr ? stored->Type : record.Type;
    const bool mirrorKind = type == ISCSI_APPLICATION_TYPE_MIRROR || type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    const bool partnerFile = mirrorKind && record.Params.MirrorDrive.m_bISCSI == 0;
    // A path is the same one only while the partner keeps its kind.
    const bool sameKind =
        stored != nullptr && (!mirrorKind || (stored->Params.MirrorDrive.m_bISCSI == 0) == partnerFile);
    const ServerOwnFileList own;
    for (const WrittenPath& path : WrittenPaths(type, partnerFile)) {
        const std::string given = Field(path.field(record.Params), RECORD_PATH_LENGTH);
        if (given.empty()) continue;
        if (sameKind && given == Field(path.field(stored->Params), RECORD_PATH_LENGTH)) continue;
        // The file a copy is written to is a new file as far as the guard
        // goes: never another target's either.
        const bool partnerPath = std::strcmp(path.what, kPartnerFileWhat) == 0;
        if (const int rc = partnerPath ? GuardManagementPath(given, path.what) : own.Refuse(given, path.what,
                                                                                             record.TargetName);
            rc != 0)
            return rc;
    }
    return 0;
}

int CheckPartnerKindChange(const _ISCSI_APPLICATION& stored, const _ISCSI_APPLICATION& change)
{
    const bool mirrorKind = stored.Type == ISCSI_APPLICATION_TYPE_MIRROR ||
                            stored.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
    const MIRROR_DRIVE& was = stored.Params.MirrorDrive;
    const MIRROR_DRIVE& now = change.Params.MirrorDrive;
    if (!mirrorKind || (was.m_bISCSI != 0) == (now.m_bISCSI != 0)) return 0;
    bool complete;
    if (now.m_bISCSI != 0) {
        const std::string name = Field(now.iSCSI.TargetName, sizeof now.iSCSI.TargetName);
        const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
        complete = now.iSCSI.Host != 0 && now.iSCSI.Host != 0xFFFFFFFFu && now.iSCSI.Port >= 1 &&
                   now.iSCSI.Port <= 65535 && !name.empty() && name.size() < sizeof now.iSCSI.TargetName &&
                   printable;
    } else {
        const size_t length = strnlen(now.FileMirror.FileName, sizeof now.FileMirror.FileName);
        complete = length != 0 && length < sizeof now.FileMirror.FileName;
    }
    if (complete) return 0;
    SysLog(stored.TargetName, kLogWarning, "Change application refused: %s", ResultWords(RC_PARTNER_KIND_INCOMPLETE,
           ResultContext::Management).c_str());
    return RC_PARTNER_KIND_INCOMPLETE;
}

int FillDefaultWorkPath(_ISCSI_APPLICATION* record, const char* targetName, std::string* made)
{
    made->clear();
    char* field = record != nullptr ? ApplicationWorkPathField(record) : nullptr;
    if (field == nullptr || field[0] != '\0') return 0;
    const std::string root = ApplicationsFolder();
    if (root.empty()) return -ENOENT;
    // With the store outside the allowed folders the service makes nothing
    // there either: the client names a work path inside them instead.
    if (const int rc = ConfineManagementPath(root, "application work folder"); rc != 0) return rc;
    if (const int rc = MakeRealFolder(root); rc != 0) return rc;
    // Room for "/<name>-<kind>-<n>" and the terminator.
    const size_t used = root.size() + 24;
    if (used >= RECORD_PATH_LENGTH) return -ENAMETOOLONG;
    const std::string base = root + "/" + FolderNameOf(targetName, RECORD_PATH_LENGTH - used) + "-" +
                             KindName(record->Type);
    for (int n = 1; n <= kWorkFolderTries; ++n) {
        const std::string folder = base + "-" + std::to_string(n);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return -errno;
        }
        snprintf(field, RECORD_PATH_LENGTH, "%s", folder.c_str());
        *made = folder;
        SysLog(targetName, kLogInfo, "Application work folder %s created for a new %s application.", folder.c_str(),
               KindName(record->Type));
        return 0;
    }
    return -EEXIST;
}

int MakeGivenWorkFolder(const _ISCSI_APPLICATION& record, const char* targetName, std::vector<std::string>* made)
{
    made->clear();
    _ISCSI_APPLICATION copy = record;
    const char* field = ApplicationWorkPathField(&copy);
    const std::string work = field != nullptr ? Field(field, RECORD_PATH_LENGTH) : std::string();
    if (work.empty()) return 0;
    for (size_t at = 1; at <= work.size(); ++at) {
        if (at != work.size() && work[at] != '/') continue;
        const std::string part = work.substr(0, at);
        struct stat st;
        int rc = 0;
        // The folders on the way may be links to folders; the last is a
        // real folder, made here or found.
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) rc = -ENOTDIR;
        } else if (errno != ENOENT) {
            rc = -errno;
        } else if ((rc = MakeRealFolder(part)) == 0) {
            made->push_back(part);
        }
        if (rc == 0 && at == work.size() && ::lstat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) rc = -ENOTDIR;
        if (rc == 0) continue;
        if (rc == -ENOTDIR)
            SysLog(targetName, kLogError, "The work folder %s cannot be made: %s is a file, not a folder.", work.c_str(),
                   part.c_str());
        else
            SysLog(targetName, kLogError, "The work folder %s cannot be made: %s could not be made (%s).", work.c_str(),
                   part.c_str(), strerror(-rc));
        RemoveMadeWorkFolders(*made);
        made->clear();
        return rc;
    }
    if (!made->empty())
        SysLog(targetName, kLogInfo, "Application work folder %s created for a %s application.", work.c_str(),
               KindName(record.Type));
    return 0;
}

void RemoveMadeWorkFolders(const std::vector<std::string>& made)
{
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}
