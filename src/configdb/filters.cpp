// The Filters table and the access lookup of a connecting initiator.
#include "configdb/filters.h"

#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "configdb/users.h"  // kStoreNewRowId
#include "platform/inetaddr.h"

#include <string>

namespace {

// Stores initiator filters and answers which access a connecting address gets. addeditfilter
// inserts or updates by the record's ID after turning its address into text, and LoadFilter turns
// the row back by family. GetFilterAccess picks one query per family, and best_access reduces the
// matching rows to the smallest kind. Helpers that touch g_db open no store call themselves, so
// they must run inside the StoreCall or StoreWriteCall of the exported functions.
constexpr size_t kMacBytes = sizeof(((_CLIENTCONFIG*)nullptr)->MacAddress);
// A MAC address is its first six bytes; the text of six pairs is 17 characters.
constexpr int kMacAddressBytes = 6;

// Rows written with family 0 are IPv4 filters, as they load.
bool is_ipv4_family(ULONG family)
{
    // The SQL below spells this rule out as "IpFamily is null or IpFamily in (0,2)"; change both
    // together, or rows would load as IPv4 and never match an IPv4 lookup.
    return family == 0 || family == STORED_AF_INET;
}

std::string address_text(const _CLIENTCONFIG* f)
{
    // Stays empty for a MAC filter, so its IpAddress6 column is stored as ''.
    char text[netaddr::kMaxAddressText] = "";
    if (is_ipv4_family(f->AF_Family))
        netaddr::inet_ntop(STORED_AF_INET, &f->IPV4.IPAddress, text, sizeof text);
    else if (f->AF_Family == STORED_AF_INET6)
        netaddr::inet_ntop(STORED_AF_INET6, f->IPV6.IPAddress, text, sizeof text);
    return text;
}

std::string mac_text(const void* mac, int count)
{
    // Each byte takes two digits and a separator, with the terminator in the last separator's
    // place: six bytes need 17 + 1 = 18.
    char text[3 * kMacBytes] = "";
    netaddr::MacToStr((const BYTE*)mac, count, text, sizeof text);
    return text;
}

// Duplicates are looked for among the target's filters of the same family.
bool address_taken(DWORD targetId, const _CLIENTCONFIG* f, const std::string& address, const std::string& mac)
{
    if (is_ipv4_family(f->AF_Family))
        return !g_db.execQuery("select ID from Filters where TargetID=? and IpAddress=? and "
                               "(IpFamily is null or IpFamily in (0,2))",
                               {targetId, f->IPV4.IPAddress})
                    .eof();
    if (f->AF_Family == STORED_AF_INET6)
        return !g_db.execQuery("select ID from Filters where TargetID=? and IpFamily=30 and IpAddress6=?",
                               {targetId, address})
                    .eof();
    return !g_db.execQuery("select ID from Filters where TargetID=? and IpFamily not in (0,2,30) and MacAddress=?",
                           {targetId, mac})
                .eof();
}

int insert_filter(DWORD targetId, _CLIENTCONFIG* f)
{
    const std::string address = address_text(f);
    const std::string mac = mac_text(f->MacAddress, (int)kMacBytes);
    if (address_taken(targetId, f, address, mac)) return RC_ADDRESS_EXISTS;
    // All three address columns are written whatever the family; IpFamily decides which of them
    // loading and the lookups read.
    g_db.execDML("insert into Filters(ID, IpFamily, IpAddress, IpAddress6, MacAddress, Access, HasName, HostName, "
                 "TargetID) values(NULL,?,?,?,?,?,?,?,?)",
                 {f->AF_Family, f->IPV4.IPAddress, address, mac, (int)f->bAccess, (int)f->bHasName,
                  FieldText(f->pcName, sizeof f->pcName), targetId});
    const long long id = g_db.lastRowId();
    if (g_db.execQuery("select ID from Filters where ID=?", {id}).eof()) return RC_NOT_FOUND;
    // Set only after the row was found again, so a refused insert leaves the new-row ID in the
    // record.
    f->ID = (ULONG)id;
    return 0;
}

int update_filter(const _CLIENTCONFIG* f)
{
    g_db.execDML("update Filters set IpFamily=?, IpAddress=?, IpAddress6=?, MacAddress=?, Access=?, HasName=?, "
                 "HostName=? where ID=?",
                 {f->AF_Family, f->IPV4.IPAddress, address_text(f), mac_text(f->MacAddress, (int)kMacBytes),
                  (int)f->bAccess, (int)f->bHasName, FieldText(f->pcName, sizeof f->pcName), f->ID});
    return 0;
}

void read_filter_address(const StoredRow& row, _CLIENTCONFIG* f)
{
    f->AF_Family = (ULONG)row.integer("IpFamily", 0);
    // NULL or 0 becomes the explicit IPv4 family, so a record that is loaded and saved again
    // stores 2.
    if (f->AF_Family == 0) f->AF_Family = STORED_AF_INET;
    if (f->AF_Family == STORED_AF_INET6)
        netaddr::inet_pton(STORED_AF_INET6, row.text("IpAddress6"), f->IPV6.IPAddress);
    else if (f->AF_Family == STORED_AF_INET)
        f->IPV4.IPAddress = (ULONG)row.integer("IpAddress", 0);
    else
        netaddr::StrToMac(row.text("MacAddress"), (BYTE*)f->MacAddress);
}

// A filter without an access kind grants nothing.
int stored_access(const StoredRow& row)
{
    // NULL must not read as 0 here: 0 is the smallest kind and would win in best_access.
    return row.integer("Access", ISCSI_ACCESS_REFUSE);
}

// The smallest access of the selected rows; values outside the four kinds
// grant nothing. Refuse is written first, so a caller that misses a failed
// lookup's code still finds no access.
int best_access(const char* statement, CppSQLite3Params params, DWORD* access)
{
    DWORD best = ISCSI_ACCESS_REFUSE;
    *access = best;
    for (CppSQLite3Query query = g_db.execQuery(statement, params); !query.eof(); query.nextRow()) {
        const int kind = stored_access(StoredRow(query));
        // Only kinds 0 to 2 can lower best, which starts at 3: rows holding 2, 7, NULL and 1 leave
        // it at 2, 2, 2 and 1.
        if (kind >= 0 && (DWORD)kind < best) best = (DWORD)kind;
    }
    *access = best;
    return 0;
}

}  // namespace

bool FilterRecordAcceptable(const _CLIENTCONFIG* filter)
{
    // addeditfilter does not run this check itself, so a client's record has to pass here before
    // it is stored.
    if (filter == nullptr || filter->bAccess > ISCSI_ACCESS_REFUSE) return false;
    return is_ipv4_family(filter->AF_Family) || filter->AF_Family == STORED_AF_INET6 ||
           filter->AF_Family == FILTER_FAMILY_MAC;
}

extern "C" int addeditfilter(DWORD targetId, _CLIENTCONFIG* filter)
{
    // The write call makes the duplicate check, the insert and the read-back one transaction.
    // targetId matters only for an insert.
    return StoreWriteCall([&]() -> int {
        if (filter->ID == kStoreNewRowId) return insert_filter(targetId, filter);
        return update_filter(filter);
    });
}

extern "C" int GetFilters(DWORD targetId, DWORD* ids, DWORD capacity, DWORD* needed)
{
    return StoreCall([&]() -> int {
        // Three filters need 12 bytes, as capacity counts bytes and an ID takes four.
        CppSQLite3Table table = g_db.getTable("select ID from Filters where TargetID=? order by ID", {targetId});
        return StoreWriteIdList(table, "ID", ids, capacity, needed);
    });
}

extern "C" int LoadFilter(_CLIENTCONFIG* filter)
{
    return StoreCall([&]() -> int {
        CppSQLite3Query query = g_db.execQuery("select * from Filters where ID=?", {filter->ID});
        if (query.eof()) return RC_NOT_FOUND;
        StoredRow row(query);
        filter->ID = (ULONG)row.integer("ID", 0);
        filter->bHasName = (UCHAR)row.integer("HasName", 0);
        // The flag decides, not the column: a host name left in a row without HasName is not
        // handed out.
        if (filter->bHasName)
            StoreCopyText(filter->pcName, sizeof filter->pcName, row.text("HostName"));
        else
            filter->pcName[0] = '\0';
        filter->bAccess = (UCHAR)stored_access(row);
        read_filter_address(row, filter);
        return 0;
    });
}

extern "C" int DeleteFilter(DWORD filterId)
{
    return StoreCall([&]() -> int {
        return g_db.execDML("delete from Filters where ID=?", {filterId}) == 0 ? RC_NOT_FOUND : 0;
    });
}

extern "C" int GetFilterAccess(DWORD targetId, const _CLIENTCONFIG* client, DWORD* access)
{
    if (is_ipv4_family(client->AF_Family)) return GetFilterAccess4(targetId, client->IPV4.IPAddress, access);
    if (client->AF_Family == STORED_AF_INET6) return GetFilterAccess6(targetId, client->IPV6.IPAddress, access);
    // Any family other than IPv4 and IPv6 is looked up as a MAC address.
    return GetFilterAccessMac(targetId, (const UCHAR*)client->MacAddress, access);
}

// A row of another family never matches, its wildcard included: an IPv6 or
// MAC filter must not admit an IPv4 initiator.
extern "C" int GetFilterAccess4(DWORD targetId, ULONG address, DWORD* access)
{
    return StoreCall([&]() -> int {
        // Wildcard and exact rows compete on equal terms. A refuse filter (3) for one address does
        // not override a wildcard that grants 0, since the smaller kind wins.
        return best_access("select Access from Filters where TargetID=? and (IpFamily is null or IpFamily in (0,2)) "
                           "and (ifnull(IpAddress,0)=0 or IpAddress=?)",
                           {targetId, address}, access);
    });
}

extern "C" int GetFilterAccess6(DWORD targetId, const UCHAR address[16], DWORD* access)
{
    char text[netaddr::kMaxAddressText] = "";
    netaddr::inet_ntop(STORED_AF_INET6, address, text, sizeof text);
    return StoreCall([&]() -> int {
        // The all-zero address is written as '::', so that text and an empty column both act as
        // the IPv6 wildcard.
        return best_access("select Access from Filters where TargetID=? and IpFamily=30 and "
                           "(ifnull(IpAddress6,'') in ('','::') or (IpAddress6<>'' and IpAddress6=?))",
                           {targetId, text}, access);
    });
}

extern "C" int GetFilterAccessMac(DWORD targetId, const UCHAR mac[8], DWORD* access)
{
    const std::string text = mac_text(mac, kMacAddressBytes);
    return StoreCall([&]() -> int {
        // Stored texts cover all kMacBytes bytes while the client's text has six, so only the
        // first 17 characters are compared. upper() folds the stored side alone; a match therefore
        // needs MacToStr to give upper-case digits.
        return best_access("select Access from Filters where TargetID=? and IpFamily=28 and "
                           "(substr(upper(ifnull(MacAddress,'')),1,17) in ('','00-00-00-00-00-00') or "
                           "substr(upper(MacAddress),1,17)=?)",
                           {targetId, text}, access);
    });
}
