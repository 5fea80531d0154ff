// The import of an older database. Each step reads all rows of its older
// table first and then writes them in one transaction, so the two files are
// never locked at once. Rows that refer to users, groups or targets are
// copied only when the row they refer to came over (or is that very row,
// same ID and name, already in the store): an older ID must never attach a
// membership, link or filter to an unrelated row that carries the same ID.
#include "configdb/older_import.h"

#include "common/application_records.h"
#include "common/client_records.h"
#include "common/target_records.h"
#include "configdb/chaplinks.h"
#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "configdb/users.h"
#include "eventlog/eventlog.h"

#include <set>
#include <sys/stat.h>

namespace {

// The longest texts the store's records hold. A longer older value would be
// cut when loaded (another name, another file, another secret), so its row
// is skipped instead.
constexpr size_t kTargetNameMax = sizeof(((_ISCSI_TARGET*)nullptr)->TargetName) - 1;
constexpr size_t kTargetPathMax = sizeof(((_ISCSI_TARGET*)nullptr)->FileName) - 1;
constexpr size_t kHostNameMax = sizeof(((_CLIENTCONFIG*)nullptr)->pcName) - 1;
constexpr size_t kApplicationTargetMax = sizeof(((_ISCSI_APPLICATION*)nullptr)->TargetName) - 1;

// The older release had one server: its bind settings are the default pool's.
constexpr DWORD kDefaultPoolId = 1;

struct ImportContext {
    CppSQLite3DB& older;
    // Older IDs whose rows are in the store, for the rows that refer to them.
    std::set<int> users;
    std::set<int> groups;
    std::set<int> targets;
    ImportReport report;
};

// ---- step bookkeeping -------------------------------------------------

ImportStepReport& begin_step(ImportContext& context, const char* table)
{
    ImportStepReport& step = context.report.steps.emplace_back();
    step.table = table;
    return step;
}

// Rows are named by their position in the older table: texts of an older
// file are not logged.
void skip_row(ImportStepReport& step, size_t position, const char* reason)
{
    step.skipped++;
    SysLog("", kLogWarning, "Import of %s: row %d skipped: %s.", step.table.c_str(), (int)position, reason);
}

void fail_step(ImportStepReport& step, const std::string& problem)
{
    step.problem = problem;
    step.copied = 0;
}

void log_step(const ImportStepReport& step)
{
    if (!step.problem.empty())
        SysLog("", kLogWarning, "Import of %s: nothing copied: %s.", step.table.c_str(), step.problem.c_str());
    else
        SysLog("", step.skipped ? 1 : 0, "Import of %s: %d rows copied, %d skipped.", step.table.c_str(), step.copied,
               step.skipped);
}

// Runs a step's writes; a failure outside a single row ends the step, and
// its transaction rolls the step back.
template <class Body>
void run_writes(ImportStepReport& step, Body&& body)
{
    try {
        body();
    } catch (const CppSQLite3Exception& e) {
        fail_step(step, e.errorMessage());
    } catch (...) {
        fail_step(step, "unexpected failure");
    }
}

// Table names match ignoring case, as they do in the older file's queries.
bool older_table_exists(CppSQLite3DB& older, const std::string& table)
{
    return older.execScalar("select count(*) from sqlite_master where type = 'table' and name = ? COLLATE NOCASE",
                            {table}) > 0;
}

// Reads the older table's rows through parse. False, with the step's
// problem set, when the table cannot be read or lacks one of the columns; a
// failure after some rows keeps the rows read so far.
template <class Row>
bool read_rows(ImportContext& context, ImportStepReport& step, std::initializer_list<const char*> columns,
               Row (*parse)(const StoredRow&), std::vector<Row>& rows)
{
    const std::string select = "select * from " + step.table;  // the step's own table name
    try {
        if (!older_table_exists(context.older, step.table)) {
            fail_step(step, "no such table");
            return false;
        }
        CppSQLite3Query query = context.older.execQuery(select.c_str());
        for (const char* column : columns) {
            if (!query.fieldExists(column)) {
                fail_step(step, std::string("the column ") + column + " is missing");
                return false;
            }
        }
        for (; !query.eof(); query.nextRow()) rows.push_back(parse(StoredRow(query)));
    } catch (const CppSQLite3Exception& e) {
        if (rows.empty()) {
            fail_step(step, e.errorMessage());
            return false;
        }
        SysLog("", kLogWarning, "Import of %s: reading stopped after %d rows: %s.", step.table.c_str(), (int)rows.size(),
               e.errorMessage());
    }
    return true;
}

// Inserts one row; a statement the store refuses skips the row.
bool insert_row(ImportStepReport& step, size_t position, const char* sql, CppSQLite3Params values)
{
    try {
        g_db.execDML(sql, values);
        step.copied++;
        return true;
    } catch (const CppSQLite3Exception&) {
        skip_row(step, position, "the store refused the row");
        return false;
    }
}

bool text_fits(const std::string& text, size_t max)
{
    return !text.empty() && text.size() <= max;
}

// ---- rows that keep their older ID ------------------------------------

struct NamedTable {
    const char* nameById;   // select ... as Name ... where ID = ?
    const char* otherName;  // select ID ... where <name> = ? and ID <> ?
};

const NamedTable kGroupsTable = {"select GroupName as Name from Groups where ID = ?",
                                 "select ID from Groups where GroupName = ? COLLATE BINARY and ID <> ?"};
const NamedTable kTargetsTable = {"select TargetName as Name from Targets where ID = ?",
                                  "select ID from Targets where TargetName = ? and ID <> ?"};

// Null when the row can go in under its ID; else why not, with *same set
// when the store holds this very row (same ID, same name) already.
const char* identity_problem(const NamedTable& table, int id, const std::string& name, bool* same)
{
    *same = false;
    {
        CppSQLite3Query byId = g_db.execQuery(table.nameById, {id});
        if (!byId.eof()) {
            *same = name == byId.getStringField("Name");
            return *same ? "the store holds this row already" : "another row has this ID";
        }
    }
    if (!g_db.execQuery(table.otherName, {name, id}).eof()) return "another row has this name";
    return nullptr;
}

// ---- users --------------------------------------------------------------

struct UserRow {
    int id;
    std::string name;
    std::string password;
};

UserRow parse_user(const StoredRow& row)
{
    return {row.integer("ID", 0), row.text("UserName"), row.text("Password")};
}

const char* user_problem(const UserRow& user)
{
    if (!text_fits(user.name, kStoreNameMax)) return "the user name is empty or too long";
    if (user.password.size() > kStoreSecretMax) return "the secret is too long";
    DWORD other = 0;
    if (StoreFindUser(user.name.c_str(), &other)) return "a user of this name came over already";
    return nullptr;
}

// A replaced user's memberships and CHAP links go with it, as when a user is
// deleted; so do those left under an incoming ID, which would otherwise
// pass to the imported user of that ID.
void forget_user(DWORD id)
{
    g_db.execDML("delete from Relations where UserID = ?", {id});
    StoreRemoveAccountLinks(id, kChapLinkUser);
}

void remove_store_users(const std::vector<UserRow>& incoming)
{
    CppSQLite3Table present = g_db.getTable("select ID from Users");
    for (int row = 0; row < present.numRows(); row++) {
        present.setRow(row);
        forget_user((DWORD)present.getIntField("ID", 0));
    }
    for (const UserRow& user : incoming) forget_user((DWORD)user.id);
    g_db.execDML("delete from Users");
}

// The older users replace the store's. When the older table has rows and
// none of them can be copied, the store keeps its users: an import must not
// leave the service without accounts.
int RestoreUsers(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "users");
    std::vector<UserRow> rows;
    if (!read_rows(context, step, {"ID", "UserName", "Password"}, parse_user, rows)) return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        remove_store_users(rows);
        std::set<int> imported;
        for (size_t i = 0; i < rows.size(); i++) {
            const UserRow& user = rows[i];
            if (const char* why = user_problem(user)) {
                skip_row(step, i + 1, why);
                continue;
            }
            if (insert_row(step, i + 1, "insert into Users(ID, UserName, Password) values(?, ?, ?)",
                           {user.id, user.name, user.password}))
                imported.insert(user.id);
        }
        if (!rows.empty() && imported.empty()) {
            fail_step(step, "no user could be copied; the store's users were kept");
            return;
        }
        transaction.commit();
        context.users = imported;
    });
    return 0;
}

// ---- groups and memberships --------------------------------------------

struct GroupRow {
    int id;
    std::string name;
    int access;
};

GroupRow parse_group(const StoredRow& row)
{
    return {row.integer("ID", 0), row.text("GroupName"), row.integer("Access", 0)};
}

// An older group whose ID or name is taken is skipped; the store's group
// stays.
int RestoreGroups(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "groups");
    std::vector<GroupRow> rows;
    if (!read_rows(context, step, {"ID", "GroupName", "Access"}, parse_group, rows)) return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        std::set<int> present;
        for (size_t i = 0; i < rows.size(); i++) {
            const GroupRow& group = rows[i];
            bool same = false;
            const char* why = text_fits(group.name, kStoreNameMax)
                                  ? identity_problem(kGroupsTable, group.id, group.name, &same)
                                  : "the group name is empty or too long";
            if (same) present.insert(group.id);
            if (why) {
                skip_row(step, i + 1, why);
                continue;
            }
            if (insert_row(step, i + 1, "insert into Groups(ID, GroupName, Access) values(?, ?, ?)",
                           {group.id, group.name, group.access}))
                present.insert(group.id);
        }
        transaction.commit();
        context.groups = present;
    });
    return 0;
}

struct RelationRow {
    int group;
    int user;
};

RelationRow parse_relation(const StoredRow& row)
{
    return {row.integer("GroupID", 0), row.integer("UserID", 0)};
}

int RestoreRelations(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "relations");
    std::vector<RelationRow> rows;
    if (!read_rows(context, step, {"GroupID", "UserID"}, parse_relation, rows)) return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        for (size_t i = 0; i < rows.size(); i++) {
            const RelationRow& relation = rows[i];
            if (!context.users.count(relation.user) || !context.groups.count(relation.group)) {
                skip_row(step, i + 1, "its user or group did not come over");
                continue;
            }
            insert_row(step, i + 1, "insert into Relations(GroupID, UserID) values(?, ?)",
                       {relation.group, relation.user});
        }
        transaction.commit();
    });
    return 0;
}

// ---- targets ------------------------------------------------------------

struct TargetRow {
    int id;
    std::string name;
    int enabled, mediaType, deviceType, authMode, lockVolume, multipleInitiator, reportReadonly;
    std::string hardSerial;
    long long deviceSize, startOffset;
    std::string source;
    int virtualWriteMode, virtualWriteQuota, inheritAuthorization, inheritTargetPortal;
    std::string virtualWritePath;
    bool hasCache;
    std::string cache;
    std::string params;
};

TargetRow parse_target(const StoredRow& row)
{
    TargetRow t;
    t.id = row.integer("ID", 0);
    t.name = row.text("TargetName");
    t.enabled = row.integer("Enabled", 0);
    t.mediaType = row.integer("MediaType", 0);
    t.deviceType = row.integer("DeviceType", 0);
    t.authMode = row.integer("AuthMode", 0);
    t.lockVolume = row.integer("LockVolume", 0);
    t.multipleInitiator = row.integer("MultipleInitiator", 0);
    t.reportReadonly = row.integer("ReportReadonly", 0);
    t.hardSerial = row.text("HardSerial");
    t.deviceSize = row.integer64("DeviceSize", 0);
    t.startOffset = row.integer64("StartOffset", 0);
    t.source = row.text("Source");
    t.virtualWriteMode = row.integer("VirtualWriteMode", 0);
    t.virtualWriteQuota = row.integer("VirtualWriteQuota", 0);
    t.inheritAuthorization = row.integer("InheritAuthorization", 0);
    t.inheritTargetPortal = row.integer("InheritTargetPortal", 0);
    t.virtualWritePath = row.text("VirtualWritePath");
    t.hasCache = row.has("Cache");
    t.cache = row.text("Cache");
    t.params = row.text("Params");
    return t;
}

const char* target_problem(const TargetRow& t, bool* same)
{
    *same = false;
    if (!text_fits(t.name, kTargetNameMax)) return "the target name is empty or too long";
    if (t.source.size() > kTargetPathMax || t.virtualWritePath.size() > kTargetPathMax) return "a path is too long";
    return identity_problem(kTargetsTable, t.id, t.name, same);
}

// An older table without Cache gives its targets no cache settings (NULL).
bool insert_target(ImportStepReport& step, size_t position, const TargetRow& t)
{
    const CppSQLite3Value cache = t.hasCache ? CppSQLite3Value(t.cache) : CppSQLite3Value(nullptr);
    return insert_row(step, position,
                      "insert into Targets(ID, TargetName, Enabled, MediaType, DeviceType, AuthMode, LockVolume, "
                      "MultipleInitiator, ReportReadonly, HardSerial, DeviceSize, StartOffset, Source, "
                      "VirtualWriteMode, VirtualWriteQuota, InheritAuthorization, InheritTargetPortal, "
                      "VirtualWritePath, Cache, Params) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                      {t.id, t.name, t.enabled, t.mediaType, t.deviceType, t.authMode, t.lockVolume,
                       t.multipleInitiator, t.reportReadonly, t.hardSerial, t.deviceSize, t.startOffset, t.source,
                       t.virtualWriteMode, t.virtualWriteQuota, t.inheritAuthorization, t.inheritTargetPortal,
                       t.virtualWritePath, cache, t.params});
}

// Target names stay unique, as the store's own add refuses a taken one.
int RestoreTargets(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "Targets");
    std::vector<TargetRow> rows;
    if (!read_rows(context, step,
                   {"ID", "TargetName", "Enabled", "MediaType", "DeviceType", "AuthMode", "LockVolume",
                    "MultipleInitiator", "ReportReadonly", "HardSerial", "DeviceSize", "StartOffset", "Source",
                    "VirtualWriteMode", "VirtualWriteQuota", "InheritAuthorization", "InheritTargetPortal",
                    "VirtualWritePath", "Params"},
                   parse_target, rows))
        return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        std::set<int> present;
        for (size_t i = 0; i < rows.size(); i++) {
            bool same = false;
            const char* why = target_problem(rows[i], &same);
            if (same) present.insert(rows[i].id);
            if (why) {
                skip_row(step, i + 1, why);
                continue;
            }
            if (insert_target(step, i + 1, rows[i])) present.insert(rows[i].id);
        }
        transaction.commit();
        context.targets = present;
    });
    return 0;
}

// Target ID 0 is the server itself.
bool server_or_imported_target(const ImportContext& context, int targetId)
{
    return targetId == 0 || context.targets.count(targetId) != 0;
}

// ---- filters, applications, portals, CHAP links --------------------------

struct FilterRow {
    int address, access, hasName;
    std::string hostName;
    int targetId;
};

FilterRow parse_filter(const StoredRow& row)
{
    return {row.integer("IpAddress", 0), row.integer("Access", 0), row.integer("HasName", 0), row.text("HostName"),
            row.integer("TargetID", 0)};
}

int RestoreFilters(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "filters");
    std::vector<FilterRow> rows;
    if (!read_rows(context, step, {"IpAddress", "Access", "HasName", "HostName", "TargetID"}, parse_filter, rows))
        return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        for (size_t i = 0; i < rows.size(); i++) {
            const FilterRow& f = rows[i];
            if (f.hostName.size() > kHostNameMax) {
                skip_row(step, i + 1, "the host name is too long");
            } else if (!server_or_imported_target(context, f.targetId)) {
                skip_row(step, i + 1, "its target did not come over");
            } else {
                insert_row(step, i + 1,
                           "insert into Filters(ID, IpAddress, Access, HasName, HostName, TargetID) "
                           "values(NULL, ?, ?, ?, ?, ?)",
                           {f.address, f.access, f.hasName, f.hostName, f.targetId});
            }
        }
        transaction.commit();
    });
    return 0;
}

struct ApplicationRow {
    int targetId;
    std::string targetName;
    int type;
    std::string params;
};

ApplicationRow parse_application(const StoredRow& row)
{
    return {row.integer("TargetID", 0), row.text("TargetName"), row.integer("ApplicationType", 0),
            row.text("Params")};
}

int RestoreApplications(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "applications");
    std::vector<ApplicationRow> rows;
    if (!read_rows(context, step, {"TargetID", "TargetName", "ApplicationType", "Params"}, parse_application,
                   rows))
        return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        for (size_t i = 0; i < rows.size(); i++) {
            const ApplicationRow& a = rows[i];
            if (a.targetName.size() > kApplicationTargetMax) {
                skip_row(step, i + 1, "the target name is too long");
            } else if (!context.targets.count(a.targetId)) {
                skip_row(step, i + 1, "its target did not come over");
            } else {
                insert_row(step, i + 1,
                           "insert into Applications(ID, TargetID, TargetName, ApplicationType, Params) "
                           "values(NULL, ?, ?, ?, ?)",
                           {a.targetId, a.targetName, a.type, a.params});
            }
        }
        transaction.commit();
    });
    return 0;
}

struct PortalRow {
    int address, port, type, targetId;
};

PortalRow parse_portal(const StoredRow& row)
{
    return {row.integer("Address", 0), row.integer("Port", 0), row.integer("Type", 0), row.integer("TargetID", 0)};
}

int RestorePortal(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "PortalAddress");
    std::vector<PortalRow> rows;
    if (!read_rows(context, step, {"Address", "Port", "Type", "TargetID"}, parse_portal, rows)) return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        for (size_t i = 0; i < rows.size(); i++) {
            const PortalRow& p = rows[i];
            if (!server_or_imported_target(context, p.targetId)) {
                skip_row(step, i + 1, "its target did not come over");
                continue;
            }
            insert_row(step, i + 1, "insert into PortalAddress(Address, Port, Type, TargetID) values(?, ?, ?, ?)",
                       {p.address, p.port, p.type, p.targetId});
        }
        transaction.commit();
    });
    return 0;
}

struct ChapLinkRow {
    int targetId, chapId, type, access;
};

ChapLinkRow parse_chap_link(const StoredRow& row)
{
    return {row.integer("TargetID", 0), row.integer("ChapID", 0), row.integer("Type", 0), row.integer("Access", 0)};
}

bool link_ends_came_over(const ImportContext& context, const ChapLinkRow& link)
{
    const std::set<int>& accounts = link.type == (int)kChapLinkGroup ? context.groups : context.users;
    return context.targets.count(link.targetId) && accounts.count(link.chapId);
}

int TargetChaps(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "TargetChapRelations");
    std::vector<ChapLinkRow> rows;
    if (!read_rows(context, step, {"TargetID", "ChapID", "Type", "Access"}, parse_chap_link, rows)) return 0;
    run_writes(step, [&] {
        StoreTransaction transaction;
        for (size_t i = 0; i < rows.size(); i++) {
            const ChapLinkRow& link = rows[i];
            if (!link_ends_came_over(context, link)) {
                skip_row(step, i + 1, "its target, user or group did not come over");
                continue;
            }
            insert_row(step, i + 1,
                       "insert into TargetChapRelations(TargetID, ChapID, Type, Access) values(?, ?, ?, ?)",
                       {link.targetId, link.chapId, link.type, link.access});
        }
        transaction.commit();
    });
    return 0;
}

// ---- server configuration -------------------------------------------------

struct ConfigRow {
    int address, port, started;
};

ConfigRow parse_config(const StoredRow& row)
{
    return {row.integer("BindAddress", 0), row.integer("BindPort", 0), row.integer("Started", 0)};
}

// Only the default pool takes the older server's settings (the last older
// row wins): the other pools keep their own addresses and ports.
int RestoreConfig(ImportContext& context)
{
    ImportStepReport& step = begin_step(context, "ServerConfig");
    std::vector<ConfigRow> rows;
    if (!read_rows(context, step, {"BindAddress", "BindPort", "Started"}, parse_config, rows)) return 0;
    if (rows.empty()) return 0;
    run_writes(step, [&] {
        const ConfigRow& last = rows.back();
        if (g_db.execDML("update ServerConfig set BindAddress = ?, BindPort = ?, Started = ? where ID = ?",
                         {last.address, last.port, last.started, kDefaultPoolId}))
            step.copied++;
        else
            skip_row(step, rows.size(), "the store has no default pool");
    });
    return 0;
}

// ---- the whole import ---------------------------------------------------------

// Memberships, filters, applications, portals and links refer to the
// users, groups and targets, so those go first.
int (*const kSteps[])(ImportContext&) = {
    RestoreUsers, RestoreGroups, RestoreRelations, RestoreTargets, RestoreFilters,
    RestoreApplications, RestorePortal, TargetChaps, RestoreConfig,
};

// The older file lies beside "Users.db".
std::string older_path(const char* name)
{
    const std::string store = StoreDatabasePath();
    const size_t slash = store.rfind('/');
    if (slash == std::string::npos) return name;
    return store.substr(0, slash) + "/" + name;
}

bool is_regular_file(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ImportReport run_steps(CppSQLite3DB& older)
{
    ImportContext context{older, {}, {}, {}, {}};
    for (auto step : kSteps) {
        step(context);
        log_step(context.report.steps.back());
    }
    return context.report;
}

}  // namespace

const ImportStepReport* ImportReport::step(const std::string& table) const
{
    for (const ImportStepReport& s : steps)
        if (s.table == table) return &s;
    return nullptr;
}

int ImportOlderDatabase(const char* name, ImportReport* report)
{
    if (!name || !*name) return RC_WIN32_INVALID_PARAMETER;
    return StoreCall([&]() -> int {
        if (!g_db.Isopen()) return STORE_DATABASE_ERROR;
        const std::string path = older_path(name);
        // Opening would create a missing file and import nothing from it.
        if (!is_regular_file(path)) return SQLITE_CANTOPEN;
        CppSQLite3DB older;
        older.open(path.c_str());
        // A file that is not a database (or is under another key) fails here.
        older.execScalar("select count(*) from sqlite_master");
        ImportReport result = run_steps(older);
        older.close();
        if (report) *report = std::move(result);
        return 0;
    });
}

extern "C" int LoadFromDB20B(const char* name)
{
    return ImportOlderDatabase(name, nullptr);
}

extern "C" int CopyTables(CppSQLite3DB* /*target*/, CppSQLite3DB* /*source*/, const char* /*query*/)
{
    return 0;
}
