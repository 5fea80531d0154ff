// Loading and replacing the portal rows of one owner.
#include "configdb/portal_rows.h"

#include "common/server_records.h"
#include "configdb/store.h"
#include "configdb/stored_fields.h"
#include "platform/inetaddr.h"

#include <string>

// Rows are read in ID order, the order they were written in.
const PortalTable kPortalAddress = {
    "select * from PortalAddress where TargetID=? order by ID",
    "delete from PortalAddress where TargetID=?",
    "insert into PortalAddress(Address,Port,Type,TargetID) values (?,?,?,?)",
    "Address"};
const PortalTable kPortalAddress6 = {
    "select * from PortalAddress6 where TargetID=? order by ID",
    "delete from PortalAddress6 where TargetID=?",
    "insert into PortalAddress6(Address,Port,Type,TargetID) values (?,?,?,?)",
    "Address"};
const PortalTable kPortalAddressEx = {
    "select * from PortalAddressEx where TargetID=? order by ID",
    "delete from PortalAddressEx where TargetID=?",
    "insert into PortalAddressEx(Address,Port,Type,TargetID) values (?,?,?,?)",
    "Address"};
// Older files kept the address in IpAddress6; both columns are written so
// either reader finds it.
const PortalTable kPortalAddressEx6 = {
    "select * from PortalAddressEx6 where TargetID=? order by ID",
    "delete from PortalAddressEx6 where TargetID=?",
    "insert into PortalAddressEx6(Address,IpAddress6,Port,Type,TargetID) values (?1,?1,?2,?3,?4)",
    "IpAddress6"};

// The default filter of both loads. It takes each row whatever its type, including 0, which is
// also what a NULL Type reads as.
bool AnyPortalType(int)
{
    return true;
}

// A slot with type 0 or address 0 counts as unused, so a save with this selection writes no row
// for the address 0.0.0.0.
bool PortalAddressAndType4(const _ISCSI_TARGET_PORTAL& slot)
{
    return slot.ulType != 0 && slot.ulNatAddress != 0;
}

// The IPv6 address is an array of bytes, so netaddr::ipv6valid decides whether it is set, where
// the IPv4 form compares a number with 0.
bool PortalAddressAndType6(const _ISCSI_TARGET_PORTAL6& slot)
{
    return slot.ulType != 0 && netaddr::ipv6valid(slot.NatAddress);
}

namespace {

// IPv4 and IPv6 rows load and save alike; only the address column's form
// differs, which the callers pass in.
template <class Slot, class ReadAddress>
void LoadPortalRows(const PortalTable& table, long long ownerId, Slot* slots,
                    PortalTypeFilter accept, ReadAddress readAddress)
{
    CppSQLite3Query query = g_db.execQuery(table.selectRows, {ownerId});
    size_t filled = 0;
    // The limit counts filled slots, not rows read. With rows of types 1, 2, 1 and a filter that
    // takes only 1, the first and third rows land in slots 0 and 1.
    for (; !query.eof() && filled < ISCSI_MAX_PORTALS; query.nextRow()) {
        StoredRow row(query);
        const int type = row.integer("Type", 0);
        if (!accept(type)) continue;
        // The slot is taken before its address is read, so a row with unreadable address text
        // still uses it up and still sets its port and type.
        Slot& slot = slots[filled++];
        readAddress(row, slot);
        slot.ulNatPort = (USHORT)row.integer("Port", ISCSI_DEFAULT_PORT);
        slot.ulType = (ULONG)type;
    }
}

// No transaction is opened here, so the delete and the inserts take effect as one change only
// inside a transaction that the caller holds.
template <class Slot, class Keep, class AddressValue>
void SavePortalRows(const PortalTable& table, long long ownerId, const Slot* slots, Keep keep,
                    AddressValue addressValue)
{
    // This runs before any slot is looked at, so saving an array in which keep() selects nothing
    // leaves the owner without rows.
    g_db.execDML(table.deleteRows, {ownerId});
    // The array must hold ISCSI_MAX_PORTALS slots, and gaps are allowed. If only slots 0 and 2 are
    // kept, two rows are written, and the next load puts them in slots 0 and 1.
    for (size_t i = 0; i < ISCSI_MAX_PORTALS; i++) {
        const Slot& slot = slots[i];
        if (!keep(slot)) continue;
        // The order of the values is fixed by the insert statements. kPortalAddressEx6 uses its
        // first parameter twice, so four values serve its five columns too.
        g_db.execDML(table.insertRow, {addressValue(slot), (int)slot.ulNatPort, slot.ulType, ownerId});
    }
}

}  // namespace

void LoadPortals4(const PortalTable& table, long long ownerId, _ISCSI_TARGET_PORTAL* slots,
                  PortalTypeFilter accept)
{
    LoadPortalRows(table, ownerId, slots, accept, [](const StoredRow& row, _ISCSI_TARGET_PORTAL& slot) {
        slot.ulNatAddress = (ULONG)row.integer("Address", 0);
    });
}

void LoadPortals6(const PortalTable& table, long long ownerId, _ISCSI_TARGET_PORTAL6* slots,
                  PortalTypeFilter accept)
{
    LoadPortalRows(table, ownerId, slots, accept, [&table](const StoredRow& row, _ISCSI_TARGET_PORTAL6& slot) {
        const char* address = row.text(table.addressColumn, "");
        // For kPortalAddressEx6 this falls back from IpAddress6 to Address. In the other IPv6
        // table both names are the same column, so the second read changes nothing.
        if (!*address) address = row.text("Address", "");
        netaddr::inet_pton(STORED_AF_INET6, address, slot.NatAddress);
    });
}

void SavePortals4(const PortalTable& table, long long ownerId, const _ISCSI_TARGET_PORTAL* slots,
                  KeepPortal4 keep)
{
    SavePortalRows(table, ownerId, slots, keep,
                   [](const _ISCSI_TARGET_PORTAL& slot) { return slot.ulNatAddress; });
}

void SavePortals6(const PortalTable& table, long long ownerId, const _ISCSI_TARGET_PORTAL6* slots,
                  KeepPortal6 keep)
{
    SavePortalRows(table, ownerId, slots, keep, [](const _ISCSI_TARGET_PORTAL6& slot) {
        // The buffer starts as an empty string, so the text has a defined value even if the
        // conversion writes nothing. It is local, hence the std::string copy on return.
        char text[netaddr::kMaxAddressText] = "";
        netaddr::inet_ntop6(slot.NatAddress, text, sizeof text);
        return std::string(text);
    });
}
