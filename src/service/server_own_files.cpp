// The service's own files; see server_own_files.h.
#include "service/server_own_files.h"

#include "common/console_files.h"
#include "common/result_codes.h"
#include "configdb/store.h"
#include "configdb/store_check.h"
#include "eventlog/log_file.h"
#include "eventlog/log_location.h"
#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"
#include "replication/application_files.h"
#include "replication/partner_claim_records.h"
#include "replication/partner_source.h"
#include "server/portal_server.h"
#include "service/management_applications.h"
#include "targets/iscsi_target.h"
#include "targets/target_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Files listed under one folder tree at most: the console's pages and the
// work files are a few dozen; a tree far larger is cut, not walked for long.
constexpr size_t kTreeFilesMax = 4096;
constexpr int kTreeDepthMax = 8;

struct OwnFile {
    std::string path;
    const char* words;
};

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with every link and ".." resolved; empty when it does not exist.
std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Where the path leads: the file itself resolved when it exists, else its
// resolved folder and its name.
std::string Destination(const std::string& path)
{
    const std::string real = RealPath(path);
    return real.empty() ? IdentityOf(path).resolved : real;
}

bool Inside(const std::string& path, const std::string& folder)
{
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

bool InsideOrAt(const std::string& path, const std::string& folder)
{
    return !folder.empty() && (path == folder || Inside(path, folder));
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return FolderOf(std::string(path, static_cast<size_t>(length)));
}

void AddDatabase(const std::string& path, const char* words, const char* sideWords, std::vector<OwnFile>* files)
{
    files->push_back({path, words});
    for (const char* suffix : kStoreSideSuffixes) files->push_back({path + suffix, sideWords});
}

// What lies in the program's folder: the programs and libraries placed
// there (executable files, shared objects), their output ("*.out") and the
// console's settings.
void AddProgramFolder(std::vector<OwnFile>* files)
{
    const std::string folder = ProgramFolder();
    if (folder.empty()) return;
    files->push_back({folder + "/" + kConfigFileName, "the console's configuration file"});
    AddDatabase(folder + "/" + console_settings::kSettingsFileName, "the console's settings database",
                "a file the console's settings database writes beside itself", files);
    files->push_back({folder + "/" + kMailSettingsFileName, "the storage server's mail settings"});
    const std::string consoleLog = folder + "/" + kConsoleLogName;
    files->push_back({consoleLog, "the console's log"});
    files->push_back({BackupPathFor(consoleLog), "the older file of the console's log"});
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || EndsWith(name, ".so") ||
            name.find(".so.") != std::string::npos)
            files->push_back({path, "a program or library of the storage server"});
        else if (EndsWith(name, ".out"))
            files->push_back({path, "an output file of the storage server's programs"});
    }
    ::closedir(listing);
}

std::vector<OwnFile> ServerOwnFiles()
{
    std::vector<OwnFile> files;
    const std::string store = StoreDatabasePath();
    if (!store.empty())
        AddDatabase(store, "the store of the storage server", "a file the store writes beside itself", &files);
    const std::string data = StoreFolder();
    if (!data.empty()) {
        files.push_back({data + "/" + kPartnerSourcesFileName,
                         "the storage server's record of the sources that copy to its targets"});
        files.push_back({data + "/" + kSourceIdentityFileName, "the storage server's identity as a source"});
    }
    const std::string log = DefaultSysLog().GetPath();
    if (!log.empty()) {
        files.push_back({log, "the storage server's log"});
        files.push_back({BackupPathFor(log), "the older file of the storage server's log"});
    }
    const std::string securityLog = LogPathFor(kSecurityLogName);
    files.push_back({securityLog, "the storage server's security log"});
    files.push_back({BackupPathFor(securityLog), "the older file of the storage server's security log"});
    // The console writes its log into the log folder it shares with the service.
    const std::string consoleLog = LogPathFor(kConsoleLogName);
    files.push_back({consoleLog, "the console's log"});
    files.push_back({BackupPathFor(consoleLog), "the older file of the console's log"});
    // Where the service's own output goes when it is a file.
    for (const char* stream : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
        struct stat info;
        const std::string target = RealPath(stream);
        if (!target.empty() && ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files.push_back({target, "an output file of the storage server's programs"});
    }
    AddProgramFolder(&files);
    return files;
}

// Whether the place is a folder: a work folder itself is named again when
// its application changes.
bool IsFolder(const std::string& place)
{
    struct stat info;
    return ::stat(place.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void ServerOwnFileList::AddTree(const std::string& folder, const char* words, bool deep)
{
    const std::string resolved = RealPath(folder);
    if (resolved.empty() || !IsFolder(resolved)) return;
    m_trees.push_back({resolved, words, deep});
    // Its files by device and inode too, so a hard link made elsewhere to
    // one of them is known for what it is.
    size_t listed = 0;
    std::vector<std::pair<std::string, int>> pending = {{resolved, 0}};
    while (!pending.empty() && listed < kTreeFilesMax) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        DIR* listing = ::opendir(at.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = at + "/" + name;
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode) && deep && depth < kTreeDepthMax) pending.push_back({path, depth + 1});
            if (!S_ISREG(info.st_mode) || listed >= kTreeFilesMax) continue;
            m_files.emplace_back(IdentityOf(path), words);
            ++listed;
        }
        ::closedir(listing);
    }
}

ServerOwnFileList::ServerOwnFileList()
{
    for (const OwnFile& own : ServerOwnFiles()) m_files.emplace_back(IdentityOf(own.path), own.words);
    const std::string program = ProgramFolder();
    if (!program.empty()) AddTree(program + "/" + kWebHomeName, "a page of the console", true);
    const std::string root = ApplicationsFolder();
    if (!root.empty()) AddTree(root, "a replication application's work file", true);
    // The applications hang on the served targets: there are none before the
    // service listens, and a plug-in may call in even before it is made.
    if (!g_IscsiTargetServer.IsListening()) return;
    for (ListedApplication& listed : AllListedApplications()) {
        // A mirror keeps its range record in the work path it names too.
        const _ISCSI_APPLICATION_PARAMS& p = listed.record.Params;
        const bool mirrorKind = listed.record.Type == ISCSI_APPLICATION_TYPE_MIRROR ||
                                listed.record.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION;
        const char* field = listed.record.Type == ISCSI_APPLICATION_TYPE_MIRROR ? p.MirrorDrive.WorkPath
                                                                               : ApplicationWorkPathField(&listed.record);
        if (field != nullptr && field[0] != '\0')
            AddTree(std::string(field, strnlen(field, RECORD_PATH_LENGTH)), "a replication application's work file",
                    false);
        // The file a mirror or replication copies to is written as its target is.
        if (mirrorKind && !p.MirrorDrive.m_bISCSI && p.MirrorDrive.FileMirror.FileName[0] != '\0')
            m_files.emplace_back(IdentityOf(std::string(p.MirrorDrive.FileMirror.FileName,
                                                        strnlen(p.MirrorDrive.FileMirror.FileName, RECORD_PATH_LENGTH))),
                                 "the file a replication copies to");
    }
}

std::string ServerOwnFileList::At(const std::string& path) const
{
    if (path.empty()) return {};
    const FileIdentity file = IdentityOf(path);
    for (const auto& [own, words] : m_files)
        if (SameFile(file, own)) return words;
    // In a replication application's own folder: under the folder the
    // service makes them in, or directly in a live application's work
    // folder (its journals, range and copy records, queues); or a page of
    // the console.
    const std::string place = Destination(path);
    if (IsFolder(place)) return {};
    for (const Tree& tree : m_trees)
        if (Inside(place, tree.folder) && (tree.deep || FolderOf(place) == tree.folder)) return tree.words;
    return {};
}

std::string ServerOwnFileList::Below(const std::string& folder) const
{
    const std::string place = Destination(folder);
    if (place.empty() || !IsFolder(place)) return {};
    for (const auto& [own, words] : m_files)
        if (Inside(own.resolved, place)) return words;
    for (const Tree& tree : m_trees)
        if (InsideOrAt(tree.folder, place) || (tree.deep && Inside(place, tree.folder))) return tree.words;
    return {};
}

int ServerOwnFileList::Refuse(const std::string& path, const char* what, const char* source) const
{
    const std::string words = At(path);
    if (words.empty()) return 0;
    SysLog(source, kLogError, "%s refused: %s is %s, which a target or a copy written there would destroy; choose a file "
           "of its own.", what, path.c_str(), words.c_str());
    return RC_SERVER_OWN_FILE;
}


std::vector<_ISCSI_TARGET> ListedTargetRecords()
{
    std::vector<_ISCSI_TARGET> records;
    CIocpServer& server = g_IscsiTargetServer;
    LinkSyncGuard hold(&server);
    for (CISCSITarget* target = server.FindFirstTarget(); target != nullptr; target = server.FindNextTarget(target))
        records.push_back(*target->GetTargetConfigPtr());
    return records;
}

namespace {

// The target that serves the file at path (its image, journal, snapshot
// layers and their views, parents), or that serves a file below the
// folder at path: its name and that file, or false.
bool ServedFileAt(const std::string& path, std::string* holder, std::string* file)
{
    // No target is served before the service listens, and a plug-in may
    // call in even before the server is made.
    if (!g_IscsiTargetServer.IsListening()) return false;
    const std::vector<_ISCSI_TARGET> records = ListedTargetRecords();
    const FileIdentity asked = IdentityOf(path);
    const std::string place = Destination(path);
    const bool folder = IsFolder(place);
    for (const _ISCSI_TARGET& record : records)
        for (const std::string& served : TargetRecordFiles(record)) {
            const FileIdentity identity = IdentityOf(served);
            if (!SameFile(asked, identity) && !(folder && Inside(identity.resolved, place))) continue;
            *holder = std::string(record.TargetName, strnlen(record.TargetName, sizeof record.TargetName));
            *file = served;
            return true;
        }
    return false;
}

}  // namespace

int GuardManagementPath(const std::string& path, const char* what)
{
    if (path.empty()) return 0;
    const ServerOwnFileList own;
    std::string words = own.At(path);
    if (words.empty()) words = own.Below(path);
    if (!words.empty()) {
        SysLog(nullptr, kLogError, "Quarvell X control %s refused: \"%s\" is %s, or a folder holding it; removing, moving or "
               "writing over it would destroy it.", what, path.c_str(), words.c_str());
        return RC_SERVER_OWN_FILE;
    }
    std::string holder, served;
    if (!ServedFileAt(path, &holder, &served)) return 0;
    SysLog(nullptr, kLogError, "Quarvell X control %s refused: \"%s\" is (or holds) the file %s that target %s serves; "
           "removing, moving or writing over it would destroy the target's data.", what, path.c_str(),
           served.c_str(), holder.c_str());
    return RC_FILE_SERVED;
}
