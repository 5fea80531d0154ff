// Where "dataconf.db" lives, its lazy opening, and the creation and upgrade
// of its two tables.
#include "console/settings/settings_call.h"

#include "platform/winbase.h"
#include "platform/wstring16.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace console_settings {

CppSQLite3DB g_db;
CRITICAL_SECTION g_CriticalSection;  // the settings lock: guards g_db (see the header)

namespace {

// Opened when the folder of the executable cannot be.
constexpr const char* kFallbackPath = "./dataconf.db";

std::once_flag g_lockOnce;
std::mutex g_folderLock;  // guards g_folderSetting; nothing is taken under it
std::string g_folderSetting;
int g_openFailure = CPPSQLITE_ERROR;

constexpr const char* kCreateStorageServers =
    "CREATE TABLE StorageServers(ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "Type INTEGER DEFAULT '0' NULL, ServerName VARCHAR(256) NOT NULL, Port INTEGER DEFAULT '3261' NULL, "
    "UserName VARCHAR(256) NOT NULL, Password VARCHAR(256) NOT NULL, "
    "RelationID INTEGER DEFAULT '0' NULL, Flags INTEGER DEFAULT '0' NULL)";

constexpr const char* kCreateServerConfig =
    "CREATE TABLE ServerConfig(ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, PoolType INTEGER NOT NULL, "
    "Workers INTEGER NOT NULL, Family INTEGER NOT NULL, PoolName VARCHAR(256) NOT NULL, "
    "BindAddress VARCHAR(256) NOT NULL, BindPort INTEGER NOT NULL, Started INTEGER NOT NULL, "
    "Flags INTEGER NOT NULL, RemoteControl TEXT NULL)";

std::string settings_folder()
{
    {
        std::lock_guard<std::mutex> guard(g_folderLock);
        if (!g_folderSetting.empty()) return g_folderSetting;
    }
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, path, sizeof path);
    if (path[0] != '\0') {
        ExtractFolder(path);
        return path;
    }
    char current[MAX_PATH] = {0};
    if (::getcwd(current, sizeof current)) return current;
    const std::string folder = UserConfigFolder();
    return folder.empty() ? "." : folder;
}

// Opening alone does not read the file; the first read tells whether the
// key fits it.
void open_and_read(const char* path)
{
    g_db.open(path);
    g_db.execScalar("select count(*) from sqlite_master");
}

void report_open(const char* path)
{
    if (g_db.Isopen())
        std::printf("loaded data config from %s succesffully.\r\n", path);
    else
        std::printf("load data config failed.\r\n");
    std::fflush(stdout);
}

bool has_column(const char* selectAll, const char* column)
{
    CppSQLite3Query query = g_db.execQuery(selectAll);
    const bool present = query.fieldExists(column);
    query.finalize();
    return present;
}

}  // namespace

void SetSettingsFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(g_folderLock);
    g_folderSetting = folder ? folder : "";
    while (g_folderSetting.size() > 1 && g_folderSetting.back() == '/') g_folderSetting.pop_back();
}

std::string SettingsDatabasePath()
{
    return settings_folder() + "/" + kSettingsFileName;
}

int OpenFailureCode()
{
    return g_openFailure;
}

// Held until the destructor lets go.
SettingsLock::SettingsLock()
{
    std::call_once(g_lockOnce, [] { InitializeCriticalSection(&g_CriticalSection); });
    EnterCriticalSection(&g_CriticalSection);
}

SettingsLock::~SettingsLock()
{
    LeaveCriticalSection(&g_CriticalSection);
}

// A file that opens but cannot be read (another key, or not a database) is
// not replaced by the fallback: that would hide the stored settings behind
// fresh defaults. The connection stays closed and the next call retries.
void CheckDbOpen()
{
    if (g_db.Isopen()) return;
    const std::string path = SettingsDatabasePath();
    try {
        g_db.open(path.c_str());
    } catch (const CppSQLite3Exception& e) {
        g_db.close();
        g_openFailure = FailureCode(e.errorCode());
        std::printf("load failed %s, error: %s\r\n", path.c_str(), e.errorMessage());
        try {
            open_and_read(kFallbackPath);
            report_open(kFallbackPath);
        } catch (const CppSQLite3Exception& fallback) {
            g_db.close();
            g_openFailure = FailureCode(fallback.errorCode());
            std::printf("fallback db open failed: %s\r\n", fallback.errorMessage());
        }
        std::fflush(stdout);
        return;
    }
    try {
        g_db.execScalar("select count(*) from sqlite_master");
        report_open(path.c_str());
    } catch (const CppSQLite3Exception& e) {
        g_db.close();
        g_openFailure = FailureCode(e.errorCode());
        std::printf("load failed %s, error: %s\r\n", path.c_str(), e.errorMessage());
        std::fflush(stdout);
    }
}

void initialize_database()
{
    SettingsLock lock;
    CheckDbOpen();
    DatabaseInitStorageServers();
    DatabaseInitServerConfig();
}

void terminate_database()
{
    SettingsLock lock;
    g_db.close();
}

void DatabaseInitStorageServers()
{
    SettingsLock lock;
    try {
        if (!g_db.tableExists("StorageServers")) g_db.execDML(kCreateStorageServers);
        if (!has_column("SELECT * FROM StorageServers", "RelationID"))
            g_db.execDML("alter table StorageServers add RelationID INTEGER DEFAULT '0'");
        if (!has_column("SELECT * FROM StorageServers", "flags"))
            g_db.execDML("alter table StorageServers add flags INTEGER DEFAULT '0'");
    } catch (...) {
        // A closed or unreadable file: the operations answer its error.
    }
}

void DatabaseInitServerConfig()
{
    SettingsLock lock;
    try {
        if (!g_db.tableExists("ServerConfig")) {
            g_db.execDML(kCreateServerConfig);
            g_db.execDML("insert into ServerConfig(ID, PoolType, Workers, Family, PoolName, BindAddress, "
                         "BindPort, Started, Flags) values(NULL, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {0, 1, 2, "DefaultPool", "0.0.0.0", 3260, 1, 0});
        }
        if (!has_column("SELECT * FROM ServerConfig", "Workers"))
            g_db.execDML("alter table ServerConfig add Workers integer default 1");
    } catch (...) {
        // As above.
    }
}

}  // namespace console_settings
