// The store's process-wide state, its database path, the lazy opening with
// the schema bootstrap, and the shared pieces of the function frame.
#include "configdb/store.h"

#include "configdb/schema.h"
#include "configdb/store_check.h"
#include "eventlog/eventlog.h"
#include "platform/winbase.h"
#include "platform/wstring16.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

CRITICAL_SECTION g_CriticalSection;  // the store lock: guards g_db (see store.h)
CppSQLite3DB g_db;
HMODULE g_hInstDll = nullptr;

namespace {

std::once_flag g_lockOnce;
// Moves on every commit of the store's connection and on every (re)opening.
std::atomic<uint64_t> g_generation{1};

int CountCommit(void*)
{
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return 0;  // the commit goes ahead
}
std::mutex g_folderLock;  // guards g_folderSetting; taken under the store lock, nothing under it
std::string g_folderSetting;

std::string store_folder()
{
    {
        std::lock_guard<std::mutex> guard(g_folderLock);
        if (!g_folderSetting.empty()) return g_folderSetting;
    }
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(g_hInstDll, path, sizeof path);
    if (path[0] == '\0') return UserConfigFolder();
    ExtractFolder(path);
    return path;
}

const char* shown_path(const std::string& path)
{
    return path.empty() ? "<unknown>" : path.c_str();
}

}  // namespace

void SetStoreFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(g_folderLock);
    g_folderSetting = folder ? folder : "";
    while (g_folderSetting.size() > 1 && g_folderSetting.back() == '/') g_folderSetting.pop_back();
}

std::string StoreFolder()
{
    std::string folder = store_folder();
    if (folder.size() > static_cast<size_t>(kStoreFolderMax)) folder.resize(kStoreFolderMax);
    return folder;
}

std::string StoreDatabasePath()
{
    std::string folder = store_folder();
    if (folder.empty()) return std::string();
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, "%.*s/%s", kStoreFolderMax, folder.c_str(), kStoreFileName);
    return path;
}

extern "C" void initialize_users()
{
    std::call_once(g_lockOnce, [] { InitializeCriticalSection(&g_CriticalSection); });
}

namespace {

// Why the last opening failed, in words ("" after one that succeeded).
// Guarded by the store lock.
std::string g_lastProblem;

void refuse_opening(const std::string& path, const std::string& problem, const char* printed)
{
    if (g_db.Isopen()) g_db.close();
    g_lastProblem = problem;
    std::printf("load failed %s, error: %s\r\n", shown_path(path), printed);
    std::fflush(stdout);
}

}  // namespace

// Any failure closes the connection again, so the next store call retries
// the whole opening; its first statement then fails with "Database not open".
// A store that fails its checks is closed before anything is written to it.
extern "C" void CheckDbOpen()
{
    if (g_db.Isopen()) return;
    const std::string path = StoreDatabasePath();
    try {
        if (path.empty()) throw CppSQLite3Exception(CPPSQLITE_ERROR, "no folder for the database", false);
        std::string problem = StoreFileProblem(path);
        if (problem.empty()) {
            g_db.open(path.c_str());
            g_generation.fetch_add(1, std::memory_order_acq_rel);
            sqlite3_commit_hook(g_db.handle(), CountCommit, nullptr);
            problem = StoreDatabaseDamage(g_db, path);
        }
        if (!problem.empty()) {
            SysLog("", kLogError, "The store cannot be used: %s.", problem.c_str());
            refuse_opening(path, problem, problem.c_str());
            return;
        }
        StoreBootstrap();
        g_lastProblem.clear();
    } catch (const CppSQLite3Exception& e) {
        SysLog("", kLogError, "CheckDbOpen bootstrap failed for %s, code: %d, error: %s.", shown_path(path),
               e.errorCode(), e.errorMessage());
        refuse_opening(path, std::string(shown_path(path)) + " could not be opened: " + e.errorMessage(),
                       e.errorMessage());
    } catch (...) {
        SysLog("", kLogError, "CheckDbOpen bootstrap failed for %s with an unknown exception.", shown_path(path));
        refuse_opening(path, std::string(shown_path(path)) + " could not be opened", "unknown error");
    }
}

std::string StoreLastProblem()
{
    StoreLock lock;
    return g_lastProblem;
}

extern "C" void encode_hex_string(const unsigned char* bytes, int count, char* out)
{
    if (count <= 0) return;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

void StoreClose()
{
    StoreLock lock;
    g_db.close();
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

extern "C" uint64_t StoreGeneration() { return g_generation.load(std::memory_order_acquire); }

// The lock is created on first use too, so a host that forgets
// initialize_users gets a working recursive lock rather than a deadlock.
// Held until the destructor lets go.
StoreLock::StoreLock()
{
    initialize_users();
    EnterCriticalSection(&g_CriticalSection);
}

StoreLock::~StoreLock()
{
    LeaveCriticalSection(&g_CriticalSection);
}

StoreTransaction::StoreTransaction() : mDone(false)
{
    g_db.execDML("SAVEPOINT store_write");
}

void StoreTransaction::commit()
{
    mDone = true;
    g_db.execDML("RELEASE store_write");
}

StoreTransaction::~StoreTransaction()
{
    if (mDone) return;
    try {
        g_db.execDML("ROLLBACK TO store_write");
        g_db.execDML("RELEASE store_write");
    } catch (...) {
        // A failure that already ended the transaction leaves nothing to undo.
    }
}

int StoreWriteIdList(CppSQLite3Table& table, const char* idColumn, DWORD* ids, DWORD capacity,
                     DWORD* needed, int shortCode)
{
    const int rows = table.numRows();
    const uint64_t bytes = 4ull * (uint64_t)rows;
    *needed = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)bytes;
    if (bytes > capacity || (rows > 0 && !ids)) return shortCode;
    for (int row = 0; row < rows; row++) {
        table.setRow(row);
        ids[row] = (DWORD)table.getIntField(idColumn, 0);
    }
    return 0;
}

void StoreCopyText(char* destination, size_t capacity, const char* text)
{
    if (!destination || capacity == 0) return;
    size_t length = text ? std::strlen(text) : 0;
    if (length > capacity - 1) length = capacity - 1;
    if (length) std::memcpy(destination, text, length);
    destination[length] = '\0';
}
