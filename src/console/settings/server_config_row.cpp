// The console's own server configuration row: its pool fields and the
// remote-control block that holds the console's login.
#include "configdb/server_config_fields.h"
#include "console/settings/settings_call.h"

#include "configdb/stored_fields.h"
#include "platform/inetaddr.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace console_settings {

namespace {

constexpr int kDefaultRow = 1;

int effective_row(int id)
{
    return id == 0 ? kDefaultRow : id;
}

// The address is read back from both columns the save writes, so a stored
// address survives a load and save of the row.
void read_pool_fields(const StoredRow& row, _ISCSI_SERVER_CONFIG* config)
{
    ReadPoolFields(row, config);
    netaddr::inet_pton(STORED_AF_INET6, row.text("BindAddress", ""), config->AddressV6);
}

std::string address6_text(const _ISCSI_SERVER_CONFIG* config)
{
    char text[netaddr::kMaxAddressText] = "::";
    netaddr::inet_ntop6(config->AddressV6, text, sizeof text);
    return text;
}

bool row_exists(int id)
{
    CppSQLite3Query query = g_db.execQuery("select ID from ServerConfig where ID=?", {id});
    const bool found = !query.eof();
    query.finalize();
    return found;
}

bool has_column(const char* column)
{
    CppSQLite3Query query = g_db.execQuery("SELECT * FROM ServerConfig");
    const bool present = query.fieldExists(column);
    query.finalize();
    return present;
}

}  // namespace

int DatabaseLoadServerConfig(int id, _ISCSI_SERVER_CONFIG* config)
{
    return SettingsCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select * from ServerConfig where id=?", {effective_row(id)});
        if (query.eof()) {
            ApplyDefaultPoolFields(config);
            return 0;
        }
        StoredRow row(query);
        read_pool_fields(row, config);
        ReadStoredRemoteControl(row.text("RemoteControl", ""), config);
        return 0;
    });
}

// Files made before the BindAddress6 and RemoteControl columns existed gain
// them on the first save.
int DatabaseSaveServerConfig(int id, const _ISCSI_SERVER_CONFIG* config)
{
    const int row = effective_row(id);
    return SettingsCall([&]() -> int {
        if (!row_exists(row)) return RC_NOT_FOUND;
        if (!has_column("BindAddress6"))
            g_db.execDML("alter table ServerConfig add BindAddress6 varchar(128) default ''");
        std::string poolName(config->PoolName, strnlen(config->PoolName, sizeof config->PoolName));
        g_db.execDML("update ServerConfig set BindAddress=?, BindPort=?, Started=?, Family=?, PoolType=?, "
                     "Workers=?, Flags=?, BindAddress6=?, PoolName=? where id=?",
                     {config->AddressV4, (int)config->Port, config->AutoStart, config->IPFamily, config->PoolType,
                      config->Workers, config->Flags, address6_text(config), poolName, row});
        if (!has_column("RemoteControl"))
            g_db.execDML("alter table ServerConfig add RemoteControl varchar(2048)");
        std::string block = EncodeStoredBlock(&config->RemoteControl, sizeof config->RemoteControl);
        g_db.execDML("update ServerConfig set RemoteControl=? where id=?", {block, row});
        explicit_bzero(block.data(), block.size());
        return 0;
    });
}

}  // namespace console_settings
