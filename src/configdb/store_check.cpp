// The store's checks before use. The page cipher carries no check of its
// own (a damaged block deciphers to other bytes), so the whole database is
// read through SQLite's integrity check at every opening.
#include "configdb/store_check.h"

#include "configdb/pagecipher.h"
#include "configdb/store.h"

#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// What the administrator does about each kind of refusal.
constexpr char kMoveAside[] = "; it is left as it is: move it aside to start again with an empty store";
constexpr char kMakeWritable[] = "; make it writable to start";

// Integrity-check findings quoted in a refusal; the rest are counted out.
constexpr int kFindingsShown = 3;

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Write permission for this process, and not on a read-only mount (which
// permission bits alone do not show to root).
bool writable(const std::string& path)
{
    if (::access(path.c_str(), W_OK) != 0) return false;
    struct statvfs fs;
    return ::statvfs(path.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY) == 0;
}

bool exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::string earlier_use_in(const std::string& folder)
{
    for (const char* name : kStoreEarlierUseFiles) {
        std::string file = folder + "/" + name;
        if (exists(file)) return file;
    }
    return std::string();
}

}  // namespace

std::string StoreFileProblem(const std::string& path)
{
    const std::string folder = folder_of(path);
    struct stat info;
    const bool present = ::stat(path.c_str(), &info) == 0;
    if (!present && exists(folder) && !writable(folder))
        return "the data folder " + folder + " cannot be written (read-only), so " + path + " cannot be created" + kMakeWritable;
    if (!present) return std::string();
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file" + kMoveAside;
    // A folder or other non-file where SQLite puts its journal keeps the
    // store from opening, though the store itself is whole.
    for (const char* suffix : kStoreSideSuffixes) {
        const std::string side = path + suffix;
        struct stat sideInfo;
        if (::lstat(side.c_str(), &sideInfo) != 0 || S_ISREG(sideInfo.st_mode)) continue;
        return side + " is " + (S_ISDIR(sideInfo.st_mode) ? "a folder" : "not a regular file") +
               ", where the store writes its journal, so " + path + " cannot be opened; the store itself is " +
               "left as it is and is not damaged: remove or move " + side + " away to start";
    }
    // The journal beside a store lets an interrupted write be undone; both
    // the folder (for the journal) and the file must take writes.
    if (!writable(folder)) return "the data folder " + folder + " cannot be written (read-only)" + kMakeWritable;
    if (!writable(path)) return path + " cannot be written (read-only)" + kMakeWritable;
    if (info.st_size == 0 && !exists(path + "-journal")) {
        std::string used = earlier_use_in(folder);
        if (!used.empty()) return path + " is empty (0 bytes) although the folder was used before (" + used + " exists)" + kMoveAside;
    }
    return std::string();
}

namespace {

// The bytes the database's header says it holds (page size x page count),
// or 0 when the header is not there to say. Header fields (big-endian):
// page size at 16 (1 = 65536), page count at 28, both in the second
// cipher block of the file.
uint64_t header_bytes(const std::string& path)
{
    unsigned char block[kCipherBlock];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const bool read = ::pread(fd, block, sizeof block, kCipherBlock) == static_cast<ssize_t>(sizeof block);
    ::close(fd);
    if (!read) return 0;
    PageCipherDecrypt(block, sizeof block);
    uint64_t pageSize = (uint64_t(block[0]) << 8) | block[1];
    if (pageSize == 1) pageSize = 65536;
    const uint64_t pages = (uint64_t(block[12]) << 24) | (uint64_t(block[13]) << 16) | (uint64_t(block[14]) << 8) | block[15];
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return 0;
    return pageSize * pages;
}

}  // namespace

std::string StoreDatabaseDamage(CppSQLite3DB& db, const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && info.st_size > 0) {
        const uint64_t expected = header_bytes(path);
        if (expected > static_cast<uint64_t>(info.st_size))
            return path + " is cut short: it holds " + std::to_string(info.st_size) + " bytes of the " +
                   std::to_string(expected) + " its header gives" + kMoveAside;
    }
    try {
        std::string findings;
        int count = 0;
        CppSQLite3Query rows = db.execQuery("PRAGMA integrity_check(100)");
        for (; !rows.eof(); rows.nextRow()) {
            std::string row = rows.getStringField(0);
            if (row == "ok") return std::string();
            if (count++ < kFindingsShown) findings += (findings.empty() ? "" : "; ") + row;
        }
        if (count == 0) return std::string();
        if (count > kFindingsShown) findings += "; and " + std::to_string(count - kFindingsShown) + " more";
        return path + " is damaged: its integrity check finds " + findings + kMoveAside;
    } catch (const CppSQLite3Exception& e) {
        std::string text = e.errorMessage();
        if (text.empty() || text.back() == ' ') text += sqlite3_errstr(e.errorCode());
        // Only a store whose bytes do not read as a database is damaged;
        // a permission, a lock or a failing disk is said as what it is.
        const int primary = e.errorCode() & 0xff;
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return path + " is damaged: " + text + kMoveAside;
        return path + " cannot be read: " + text + "; it is left as it is and this is not damage to it: mend "
               "the cause (the permissions of the file and its folder, a lock, the disk) and start again";
    }
}

std::string StoreOpenAtStart()
{
    StoreLock lock;
    CheckDbOpen();
    if (g_db.Isopen()) return std::string();
    std::string problem = StoreLastProblem();
    return problem.empty() ? "the store " + StoreDatabasePath() + " cannot be opened" : problem;
}
