// Server pools and their portals in ServerConfig, PortalAddress and
// PortalAddress6, and the remote-control block with its older form.
#include "configdb/serverconfig.h"

#include "configdb/portal_rows.h"
#include "configdb/schema.h"
#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "platform/inetaddr.h"

#include <cstring>
#include <string>

namespace {

// Loads, saves, adds, deletes and lists server pools, joining a pool's ServerConfig row with its
// portal rows. The work on the database runs in a lambda passed to StoreCall or, for changes,
// StoreWriteCall, and uses the shared g_db connection. Pool number 0 stands for the default pool
// when loading and saving, and ServerPortalOwner() turns a pool number into the owner key of its
// portals. A save writes the pool row first, because the remote-control block is stored by an
// update of that row.
constexpr DWORD kDefaultPoolId = 1;

DWORD effective_pool(DWORD poolId)
{
    return poolId == 0 ? kDefaultPoolId : poolId;
}

// The server's IPv4 portals of type 1 and 2 are its configured ones; type 0
// rows are the host's own addresses, rebuilt at every start.
bool configured_portal_type(int type)
{
    return type == 1 || type == 2;
}

// Used for the IPv6 portals, where type 0 rows are loaded as well, unlike the IPv4 ones.
bool known_portal_type(int type)
{
    return type >= 0 && type <= 2;
}

// SavePortals4() gets this as its test of a slot; an address of 0 fails it.
bool portal4_has_address(const _ISCSI_TARGET_PORTAL& slot)
{
    return slot.ulNatAddress != 0;
}

bool portal6_has_address(const _ISCSI_TARGET_PORTAL6& slot)
{
    return netaddr::ipv6valid(slot.NatAddress) != 0;
}

void read_remote_control(const StoredRow& row, _ISCSI_SERVER_CONFIG* config)
{
    ReadStoredRemoteControl(row.text("RemoteControl", ""), config);
}

void load_server_portals(DWORD poolId, _ISCSI_SERVER_CONFIG* config)
{
    const long long owner = ServerPortalOwner(poolId);
    LoadPortals4(kPortalAddress, owner, config->Portal, configured_portal_type);
    LoadPortals6(kPortalAddress6, owner, config->Portal6, known_portal_type);
}

std::string pool_name(const _ISCSI_SERVER_CONFIG* config)
{
    return FieldText(config->PoolName, sizeof config->PoolName);
}

// The text starts as "::", which stays the answer if inet_ntop6() writes nothing.
std::string union_text(const _ISCSI_SERVER_CONFIG* config)
{
    char text[netaddr::kMaxAddressText] = "::";
    netaddr::inet_ntop6(config->AddressV6, text, sizeof text);
    return text;
}

// Values are bound by position, so their order must follow the column list. Here the name comes
// before the IPv6 address; update_pool_row() has them the other way round, with the ID last.
void insert_pool_row(DWORD id, const _ISCSI_SERVER_CONFIG* config, const std::string& address6)
{
    g_db.execDML("insert into ServerConfig(ID,BindAddress,BindPort,Started,Family,PoolType,Workers,Flags,"
                 "PoolName,BindAddress6) values(?,?,?,?,?,?,?,?,?,?)",
                 {id, config->AddressV4, (int)config->Port, config->AutoStart, config->IPFamily,
                  config->PoolType, config->Workers, config->Flags, pool_name(config), address6});
}

void update_pool_row(DWORD id, const _ISCSI_SERVER_CONFIG* config, const std::string& address6)
{
    g_db.execDML("update ServerConfig set BindAddress=?, BindPort=?, Started=?, Family=?, PoolType=?, "
                 "Workers=?, Flags=?, BindAddress6=?, PoolName=? where ID=?",
                 {config->AddressV4, (int)config->Port, config->AutoStart, config->IPFamily,
                  config->PoolType, config->Workers, config->Flags, address6, pool_name(config), id});
}

// Files installed before the column existed gain it on the first save.
void save_remote_control(DWORD id, const _ISCSI_SERVER_CONFIG* config)
{
    // The query serves for its column names alone, so one row is enough, and an empty table works
    // too.
    AddMissingColumns(g_db, "SELECT * FROM ServerConfig LIMIT 1",
                      {{"RemoteControl", "alter table ServerConfig add RemoteControl varchar(2048)"}});
    const std::string text = EncodeStoredBlock(&config->RemoteControl, sizeof config->RemoteControl);
    g_db.execDML("update ServerConfig set RemoteControl=? where ID=?", {text, id});
}

}  // namespace

// Pools 0 and 1 give 0, pool 5 gives -5. The cast comes before the minus sign because DWORD is
// unsigned: negating 5 there would give 4294967291.
long long ServerPortalOwner(DWORD poolId)
{
    const DWORD pool = effective_pool(poolId);
    return pool == kDefaultPoolId ? 0 : -(long long)pool;
}

extern "C" int LoadServerConfig(DWORD poolId, _ISCSI_SERVER_CONFIG* config)
{
    const DWORD id = effective_pool(poolId);
    return StoreCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select * from ServerConfig where ID=?", {id});
        if (query.eof()) {
            ApplyDefaultPoolFields(config);
        } else {
            StoredRow row(query);
            ReadPoolFields(row, config);
            read_remote_control(row, config);
        }
        // Closes the statement before the portal queries run. Text read from the row points into
        // it, so the fields must have been copied into config by now.
        query.finalize();
        load_server_portals(id, config);
        return 0;
    });
}

extern "C" int SaveServerConfig(DWORD poolId, const _ISCSI_SERVER_CONFIG* config)
{
    const DWORD id = effective_pool(poolId);
    return StoreWriteCall([&]() -> int {
        const std::string address6 = union_text(config);
        // The temporary query is destroyed at the end of the condition, so its statement is closed
        // before the insert or update starts.
        if (g_db.execQuery("select ID from ServerConfig where ID=?", {id}).eof())
            insert_pool_row(id, config, address6);
        else
            update_pool_row(id, config, address6);
        save_remote_control(id, config);
        const long long owner = ServerPortalOwner(id);
        SavePortals4(kPortalAddress, owner, config->Portal, portal4_has_address);
        SavePortals6(kPortalAddress6, owner, config->Portal6, portal6_has_address);
        return 0;
    });
}

extern "C" int dbaddserverpool(DWORD* newId, const char* name, DWORD family, DWORD address4,
                               const char* address6, DWORD port, DWORD workers)
{
    const char* poolName = name ? name : "";
    return StoreWriteCall([&]() -> int {
        // A null name counts as "", so a second pool without a name also answers RC_EXISTS.
        if (!g_db.execQuery("select ID from ServerConfig where PoolName=?", {poolName}).eof()) return RC_EXISTS;
        // The NULL ID lets SQLite choose the number, which lastRowId() then reads back; another
        // insert in between would change that answer.
        g_db.execDML("insert into ServerConfig(ID, Family, PoolName, BindAddress, BindAddress6, BindPort, "
                     "Started, Workers) values(NULL, ?, ?, ?, ?, ?, 1, ?)",
                     {family, poolName, address4, address6 ? address6 : "", port, workers});
        if (newId) *newId = (DWORD)g_db.lastRowId();
        return 0;
    });
}

// The default pool is refused before the store is touched. A pool's own
// portal rows go with it.
extern "C" int dbdeleteserverpool(DWORD poolId)
{
    if (poolId == kDefaultPoolId) return STORE_REFUSED_DEFAULT_ENTRY;
    return StoreWriteCall([&]() -> int {
        // execDML() answers the number of deleted rows, so 0 means that no pool had this ID.
        if (g_db.execDML("delete from ServerConfig where ID=?", {poolId}) == 0) return RC_NOT_FOUND;
        // ServerPortalOwner(0) is the default pool's key. Without this test, deleting a row with
        // ID 0 would take the default pool's portals with it.
        if (poolId != 0) {
            const long long owner = ServerPortalOwner(poolId);
            g_db.execDML(kPortalAddress.deleteRows, {owner});
            g_db.execDML(kPortalAddress6.deleteRows, {owner});
        }
        return 0;
    });
}

extern "C" int dbgetserverpools(DWORD* ids, DWORD capacity, DWORD* needed)
{
    *needed = 0;
    return StoreCall([&]() -> int {
        CppSQLite3Table table = g_db.getTable("select ID from ServerConfig order by ID");
        return StoreWriteIdList(table, "ID", ids, capacity, needed);
    });
}

// Reads the storageservers table, not ServerConfig. When no row matches, name and port are left as
// they were.
extern "C" int getserverpool(DWORD id, char* name, DWORD nameSize, USHORT* port)
{
    return StoreCall([&]() -> int {
        CppSQLite3Query row =
            g_db.execQuery("select ServerName, Port from storageservers where ID = ?", {id});
        if (row.eof()) return RC_NOT_FOUND;
        // The field's text belongs to the open statement, so it is copied out before row is
        // destroyed.
        StoreCopyText(name, nameSize, row.getStringField("ServerName", ""));
        *port = (USHORT)row.getIntField("Port", 0);
        return 0;
    });
}
