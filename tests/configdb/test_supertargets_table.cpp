// Super targets: save and load of whole records, the tables' own creation
// and upgrade, the device count, portal rows, oversized values and a table
// that cannot be read.
#include "configdb/supertargets_table.h"
#include "tables_fixture.h"

#include <memory>

using namespace configdb_test;

namespace {

// Load and Insert pass LoadTargetEx and addedittargetex to the shared record helpers, so tests
// reach the tables through the functions under test and use Exec and Count to set up or inspect
// rows behind them.
class SuperTargetsTableTest : public TablesTest {
protected:
    static std::unique_ptr<_ISCSI_TARGET_EX> Zeroed(DWORD id) { return ZeroedRecord<_ISCSI_TARGET_EX>(id); }
    std::unique_ptr<_ISCSI_TARGET_EX> Load(DWORD id) { return LoadedRecord(id, LoadTargetEx); }
    std::unique_ptr<_ISCSI_TARGET_EX> Insert(const char* name) { return InsertedRecord(name, addedittargetex); }

    // Looks in sqlite_master without calling a super target function, so asking does not itself
    // create the tables.
    bool TableExists(const char* name)
    {
        return Count("select count(*) from sqlite_master where type='table' and name=?", {name}) == 1;
    }
};

// Fills the whole record with random bytes, then repairs only the fields that could not come back
// unchanged, so a byte lost in any other stored field shows up in the comparison.
std::unique_ptr<_ISCSI_TARGET_EX> RandomTargetEx(unsigned seed)
{
    std::mt19937 gen(seed);
    auto t = std::make_unique<_ISCSI_TARGET_EX>();
    RandomFill(t.get(), sizeof *t, gen);
    t->ID = kStoreNewRowId;
    std::memset(t->TargetName, 0, sizeof t->TargetName);
    // The seed keeps names apart, since a taken name is refused, and the quote checks that the
    // name is bound and not joined into the SQL.
    std::snprintf(t->TargetName, sizeof t->TargetName, "iqn.super.%u'%u", seed, (unsigned)gen());
    // Stays within 0 to 16; a larger count would be cut on saving.
    t->DeviceCount = gen() % 17;
    // With the inherit flag set, a save stores no portal rows and the slots would come back empty.
    t->InheritTargetPortal = 0;
    RandomText(t->VirtualWrite.VirtualWritePath, sizeof t->VirtualWrite.VirtualWritePath, gen);
    // Every slot needs an address and a type. A skipped slot would move the later ones forward on
    // loading and break the comparison.
    for (auto& slot : t->Portal) {
        slot.ulNatAddress = NonZero(gen);
        slot.ulType = NonZero(gen);
    }
    for (auto& slot : t->Portal6) {
        slot.NatAddress[0] |= 0x20;
        slot.ulType = NonZero(gen);
    }
    return t;
}

// Byte ranges a save does not keep: LunCount, the reserved block and the reserved part of each
// portal slot. A new field that is not stored has to be added here.
std::vector<ByteRange> NotStored()
{
    std::vector<ByteRange> ranges = {FIELD_RANGE(_ISCSI_TARGET_EX, LunCount),
                                     FIELD_RANGE(_ISCSI_TARGET_EX, Reserved)};
    for (const ByteRange& r : PortalReserved<_ISCSI_TARGET_PORTAL>(offsetof(_ISCSI_TARGET_EX, Portal)))
        ranges.push_back(r);
    for (const ByteRange& r : PortalReserved<_ISCSI_TARGET_PORTAL6>(offsetof(_ISCSI_TARGET_EX, Portal6)))
        ranges.push_back(r);
    return ranges;
}

TEST_F(SuperTargetsTableTest, SaveThenLoadKeepsEveryStoredByte)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        auto saved = RandomTargetEx(seed);
        ASSERT_EQ(addedittargetex(saved.get()), 0);
        if (seed % 2 == 0) {  // an update rewrites every stored column
            auto changed = RandomTargetEx(seed + 100);
            // Taking over the saved ID turns the second save into an update of the same row, with
            // all other content different.
            changed->ID = saved->ID;
            saved = std::move(changed);
            ASSERT_EQ(addedittargetex(saved.get()), 0);
        }
        // Closing the store makes the load below open the file again, so the values come from
        // disk.
        StoreClose();
        auto loaded = Load(saved->ID);
        // The IPv6 portals are fetched by a separate call into the same record; only then can the
        // whole record be compared.
        ASSERT_EQ(GetTargetExPortal6(saved->ID, loaded->Portal6), 0);
        EXPECT_TRUE(SameExcept(saved.get(), loaded.get(), sizeof *saved, NotStored())) << "seed " << seed;
    }
}

TEST_F(SuperTargetsTableTest, TheFirstCallCreatesTheTables)
{
    EXPECT_FALSE(TableExists("TargetExs"));
    DWORD needed = 7;
    EXPECT_EQ(GetTargetExs(nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0u);
    EXPECT_TRUE(TableExists("TargetExs"));
    EXPECT_TRUE(TableExists("PortalAddressEx"));
    EXPECT_TRUE(TableExists("PortalAddressEx6"));
}

TEST_F(SuperTargetsTableTest, OlderIpv6PortalTablesGainBothAddressColumns)
{
    // This older layout has IpAddress6 but no Address column. Reading the portals must add the
    // column and copy the text across, so that both hold 'fd00::1' afterwards.
    Exec("create table PortalAddressEx6 (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, IpAddress6 varchar(128), "
         "Port INTEGER, TargetID INTEGER, Type INTEGER)");
    Exec("insert into PortalAddressEx6(IpAddress6,Port,TargetID,Type) values('fd00::1',3260,5,1)");
    _ISCSI_TARGET_PORTAL6 slots[ISCSI_MAX_PORTALS] = {};
    ASSERT_EQ(GetTargetExPortal6(5, slots), 0);
    EXPECT_EQ(slots[0].NatAddress[0], 0xfd);
    EXPECT_EQ(slots[0].NatAddress[15], 1);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx6 where Address='fd00::1' and IpAddress6='fd00::1'"), 1);

    // A row with only Address gets IpAddress6 at the next call.
    Exec("insert into PortalAddressEx6(Address,Port,TargetID,Type) values('fd00::2',3260,5,1)");
    ASSERT_EQ(GetTargetExPortal6(5, slots), 0);
    EXPECT_EQ(slots[1].NatAddress[15], 2);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx6 where IpAddress6='fd00::2'"), 1);
}

TEST_F(SuperTargetsTableTest, DeviceCountIsLimitedToSixteen)
{
    auto t = Zeroed(kStoreNewRowId);
    std::strcpy(t->TargetName, "wide");
    t->DeviceCount = 40;
    ASSERT_EQ(addedittargetex(t.get()), 0);
    // The limit is also written back into the caller's record, not just into the row.
    EXPECT_EQ(t->DeviceCount, 16u);
    EXPECT_EQ(Count("select DeviceCount from TargetExs where ID=?", {t->ID}), 16);

    struct Case {
        int stored;
        ULONG loaded;
    };
    // These values are put into the row directly, past the limit applied on saving, so loading
    // needs its own: -3 gives 0 and 17 gives 16.
    for (const Case& c : {Case{-3, 0}, Case{17, 16}, Case{16, 16}, Case{5, 5}}) {
        Exec("update TargetExs set DeviceCount=? where ID=?", {c.stored, t->ID});
        EXPECT_EQ(Load(t->ID)->DeviceCount, c.loaded) << c.stored;
    }
}

TEST_F(SuperTargetsTableTest, PortalRowsAreReplacedOnEverySave)
{
    auto t = Zeroed(kStoreNewRowId);
    std::strcpy(t->TargetName, "portals");
    t->Portal[0] = {0x0a000001, 1, 3260, {}};
    t->Portal[1] = {0x0a000002, 0, 3261, {}};  // type 0: not stored
    t->Portal[2] = {0x0a000003, 2, 3262, {}};
    t->Portal6[0].NatAddress[0] = 0xfd;
    t->Portal6[0].ulType = 1;
    ASSERT_EQ(addedittargetex(t.get()), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx where TargetID=?", {t->ID}), 2);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx6 where TargetID=?", {t->ID}), 1);
    // Rows are loaded into consecutive slots. The skipped slot 1 leaves no gap, so the portal
    // saved from slot 2 returns in slot 1.
    EXPECT_EQ(Load(t->ID)->Portal[1].ulNatAddress, 0x0a000003u);

    // Switching to inherited portals deletes the stored rows, although the slots in the record are
    // still filled.
    t->InheritTargetPortal = 1;
    ASSERT_EQ(addedittargetex(t.get()), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx where TargetID=?", {t->ID}), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx6 where TargetID=?", {t->ID}), 0);

    // An update of an ID without a row leaves no rows behind.
    auto ghost = Zeroed(777);
    std::strcpy(ghost->TargetName, "ghost");
    ghost->Portal[0] = {0x0a000001, 1, 3260, {}};
    EXPECT_EQ(addedittargetex(ghost.get()), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddressEx where TargetID=777"), 0);
}

TEST_F(SuperTargetsTableTest, LoadClearsWhatTheRowDoesNotGive)
{
    auto saved = Insert("clear");
    auto t = Zeroed(saved->ID);
    // Every byte but the ID starts as 0x5a. The empty range list below means that reserved bytes
    // and LunCount must be cleared by the load too.
    std::memset(t.get(), 0x5a, sizeof *t);
    t->ID = saved->ID;
    ASSERT_EQ(LoadTargetEx(t.get()), 0);
    auto expected = Zeroed(saved->ID);
    std::strcpy(expected->TargetName, "clear");
    EXPECT_TRUE(SameExcept(expected.get(), t.get(), sizeof *t, {}));
}

TEST_F(SuperTargetsTableTest, DuplicateNamesAndMissingRows)
{
    auto first = Insert("twin");
    auto second = Zeroed(kStoreNewRowId);
    std::strcpy(second->TargetName, "twin");
    EXPECT_EQ(addedittargetex(second.get()), RC_NAME_EXISTS);
    EXPECT_EQ(dbdeletetargetex(first->ID), 0);
    // Deleting a missing row is reported, while attaching one to a pool, below, answers 0.
    EXPECT_EQ(dbdeletetargetex(first->ID), RC_NOT_FOUND);
    auto missing = Zeroed(first->ID);
    EXPECT_EQ(LoadTargetEx(missing.get()), RC_NOT_FOUND);
    EXPECT_EQ(dbattachtargetextopool(first->ID, 2), 0);
}

TEST_F(SuperTargetsTableTest, OlderTablesGainPoolIdOnWrite)
{
    Exec("create table TargetExs (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, TargetName VARCHAR(256) NOT NULL)");
    const DWORD id = InsertRow("insert into TargetExs(TargetName) values('old')");
    auto loaded = Load(id);  // columns but PoolID are added by every call
    EXPECT_STREQ(loaded->TargetName, "old");
    // While the PoolID column is missing, loading reads it as 0; the attach call then adds the
    // column and stores 4.
    EXPECT_EQ(loaded->PoolID, 0u);
    EXPECT_EQ(dbattachtargetextopool(id, 4), 0);
    EXPECT_EQ(Load(id)->PoolID, 4u);
}

TEST_F(SuperTargetsTableTest, OversizedStoredValuesStayInsideTheirFields)
{
    auto saved = Insert("big");
    // The values are far larger than their fields. Texts are cut to leave room for a terminator,
    // 255 of 900 characters for the name, and decoded blocks stop at the end of their structure.
    // 0x44 is the letter D, hence the path of 259 of them.
    Exec("update TargetExs set TargetName=?, Params=?, VirtualWrite=? where ID=?",
         {std::string(900, 'n'), Base64Fill(0x33, 20000), Base64Fill(0x44, 1000), saved->ID});
    auto t = Load(saved->ID);
    EXPECT_EQ(std::string(t->TargetName), std::string(255, 'n'));
    EXPECT_EQ(t->Params.Datacenter.Targets[15].Portals[3].Padding, 0x3333);
    EXPECT_EQ(t->VirtualWrite.VirtualWriteQuota, (LONGLONG)0x4444444444444444ull);
    EXPECT_EQ(std::string(t->VirtualWrite.VirtualWritePath), std::string(259, 'D'));
}

TEST_F(SuperTargetsTableTest, AnUnreadableTableIsReportedNotListedEmpty)
{
    Insert("one");
    Exec("drop table TargetExs");
    // The view takes the table's name but selects from a table that does not exist, so the query
    // fails rather than finding no rows.
    Exec("create view TargetExs as select * from NoSuchTable");
    DWORD needed = 123;
    const int rc = GetTargetExs(nullptr, 0, &needed);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, RC_BUFFER_TOO_SMALL);
    // On failure the size is left as it was, so a caller must check the result before using it.
    EXPECT_EQ(needed, 123u);
}

}  // namespace
