// Server pools: the default pool of a fresh file, save and load of whole
// records, the remote-control block in its stored forms, the portals of
// each pool, the pool list and the all-or-nothing save.
#include "configdb/serverconfig.h"
#include "configdb/targets_table.h"
#include "tables_fixture.h"

#include <functional>

using namespace configdb_test;

namespace {

// Drives the pool functions against a database supplied by the TablesTest base and compares what
// loads back with what was saved or written by raw SQL. The fixture helpers build zeroed records,
// fetch the library's own default remote-control block and load a pool. RandomPool and NotStored
// serve the byte-level round trip: one makes records that loading will not normalise, the other
// names the bytes that need not survive. Tests that need values a normal save would not leave
// behind, such as NULL columns or foreign portal types, write the tables directly and then go
// through Load.
class ServerConfigTest : public TablesTest {
protected:
    // Uses memset on the object so that bytes no field assignment touches start as zero too; the
    // records are later compared over their whole size.
    static _ISCSI_SERVER_CONFIG Zeroed()
    {
        _ISCSI_SERVER_CONFIG config;
        std::memset(&config, 0, sizeof config);
        return config;
    }

    // Takes the expected block from MakeDefaultRemoteControl, so comparisons follow the current
    // default login. The literal values are pinned separately, in the fresh-database and
    // default-login tests.
    static _REMOTE_CONTROL DefaultBlock()
    {
        _ISCSI_SERVER_CONFIG config = Zeroed();
        MakeDefaultRemoteControl(&config);
        return config.RemoteControl;
    }

    // Starts from a zeroed record, so a field the loader leaves alone reads as 0. It checks with
    // EXPECT because gtest's ASSERT macros need a void function; after a failed load the caller
    // still gets the record and carries on.
    _ISCSI_SERVER_CONFIG Load(DWORD poolId)
    {
        _ISCSI_SERVER_CONFIG config = Zeroed();
        EXPECT_EQ(LoadServerConfig(poolId, &config), 0);
        return config;
    }

    // Binds the value as a parameter, so a test can store a string or, with nullptr, a real NULL
    // without going through SaveServerConfig.
    void SetStoredRemoteControl(DWORD poolId, CppSQLite3Value value)
    {
        Exec("update ServerConfig set RemoteControl=? where ID=?", {value, poolId});
    }
};

// A pool record as the service fills it: families 2 or 30, ports set,
// terminated texts, IPv4 portals of the configured types 1 and 2.
_ISCSI_SERVER_CONFIG RandomPool(DWORD poolId, unsigned seed)
{
    std::mt19937 gen(seed);
    _ISCSI_SERVER_CONFIG c;
    // Fills the whole record with noise first; the lines below then replace only fields whose
    // random value would not come back unchanged.
    RandomFill(&c, sizeof c, gen);
    c.PoolID = poolId;
    c.IPFamily = gen() % 2 ? STORED_AF_INET : STORED_AF_INET6;
    // The range is 1 to 65535. A stored port of 0 loads as 3260, so a random 0 would make the
    // round trip fail.
    c.Port = (USHORT)(1 + gen() % 65535);
    RandomText(c.PoolName, sizeof c.PoolName, gen);
    // Both remote-control ports avoid 0 for different reasons: a zero Port makes the entire block
    // load as defaults, while a zero HttpPort alone becomes 3262.
    c.RemoteControl.Port = (USHORT)(1 + gen() % 65535);
    c.RemoteControl.HttpPort = (USHORT)(1 + gen() % 65535);
    RandomText(c.RemoteControl.UserName, sizeof c.RemoteControl.UserName, gen);
    RandomText(c.RemoteControl.Password, sizeof c.RemoteControl.Password, gen);
    // An empty slot writes no row and loading packs the rows from slot 0, so a zero address in the
    // middle would shift the later portals. Types stay at 1 or 2 because IPv4 rows of type 0 or 3
    // are skipped on load.
    for (auto& slot : c.Portal) {
        slot.ulNatAddress = NonZero(gen);
        slot.ulType = 1 + gen() % 2;
    }
    for (auto& slot : c.Portal6) {
        slot.NatAddress[0] |= 0x20;  // never the all-zero address
        // IPv6 portals also load with type 0, unlike IPv4 ones, so the range here is 0 to 2.
        slot.ulType = gen() % 3;
    }
    return c;
}

// Lists the byte ranges the round trip leaves out of its comparison. PortalReserved receives the
// offset of each portal array within the record, because the ranges are counted from the start of
// the whole record and not of a slot.
std::vector<ByteRange> NotStored()
{
    std::vector<ByteRange> ranges = {FIELD_RANGE(_ISCSI_SERVER_CONFIG, CoreID),
                                     FIELD_RANGE(_ISCSI_SERVER_CONFIG, ClusterPort)};
    for (const ByteRange& r : PortalReserved<_ISCSI_TARGET_PORTAL>(offsetof(_ISCSI_SERVER_CONFIG, Portal)))
        ranges.push_back(r);
    for (const ByteRange& r : PortalReserved<_ISCSI_TARGET_PORTAL6>(offsetof(_ISCSI_SERVER_CONFIG, Portal6)))
        ranges.push_back(r);
    return ranges;
}

TEST_F(ServerConfigTest, FreshDatabaseLoadsTheDefaultPool)
{
    // Asks for pool 0 and gets the record of pool 1: the ID 0 stands for the default pool.
    const _ISCSI_SERVER_CONFIG c = Load(0);
    EXPECT_EQ(c.PoolID, 1u);
    EXPECT_STREQ(c.PoolName, "DefaultPool");
    EXPECT_EQ(c.Port, 3260);
    EXPECT_EQ(c.IPFamily, (ULONG)STORED_AF_INET);
    EXPECT_EQ(c.AutoStart, 1u);
    EXPECT_EQ(c.Workers, 1u);
    EXPECT_EQ(c.PoolType, 0u);
    const UCHAR zero[16] = {};
    EXPECT_EQ(std::memcmp(c.AddressV6, zero, 16), 0);

    const _REMOTE_CONTROL& rc = c.RemoteControl;
    EXPECT_EQ(rc.IPFamily, (ULONG)STORED_AF_INET);
    EXPECT_EQ(rc.AddressV4, 0u);
    EXPECT_EQ(rc.HttpPort, 3262);
    EXPECT_EQ(rc.Port, 3261);
    EXPECT_STREQ(rc.UserName, "root");
    EXPECT_STREQ(rc.Password, "quillfen");
    const _REMOTE_CONTROL expected = DefaultBlock();
    // Compares the complete block after the field checks, so stray bytes behind the terminators of
    // the texts are noticed as well.
    EXPECT_TRUE(SameExcept(&expected, &rc, sizeof rc, {}));
}

TEST_F(ServerConfigTest, SaveThenLoadKeepsEveryStoredByte)
{
    DWORD added = 0;
    ASSERT_EQ(dbaddserverpool(&added, "added", 2, 0, "::", 3270, 2), 0);
    // The ID passed to save, the ID loaded and the PoolID inside the record are separate because
    // they can differ: saving under 0 lands in row 1, and the record must then carry PoolID 1 to
    // compare equal.
    struct Case {
        const char* what;
        DWORD saveId;
        DWORD loadId;
        DWORD recordId;
    };
    const Case cases[] = {
        {"default pool", 1, 1, 1},
        {"pool 0 is pool 1", 0, 1, 1},
        {"pool without a row is inserted under its ID", 7, 7, 7},
        {"pool made by dbaddserverpool", added, added, added},
    };
    unsigned seed = 100;
    for (const Case& c : cases) {
        // Repeats matter most for pool 7: the first round inserts its row and the next two update
        // it. The four cases use seeds 100 to 111.
        for (int round = 0; round < 3; round++) {
            const _ISCSI_SERVER_CONFIG saved = RandomPool(c.recordId, seed++);
            ASSERT_EQ(SaveServerConfig(c.saveId, &saved), 0) << c.what;
            const _ISCSI_SERVER_CONFIG loaded = Load(c.loadId);
            // The seed was already advanced when the record was made, so seed - 1 is the one to
            // pass to RandomPool to rebuild the failing record.
            EXPECT_TRUE(SameExcept(&saved, &loaded, sizeof saved, NotStored())) << c.what << " seed " << seed - 1;
        }
    }
}

TEST_F(ServerConfigTest, StoredColumnsLoadWithTheirDefaults)
{
    struct Case {
        const char* assignment;
        std::function<void(const _ISCSI_SERVER_CONFIG&)> check;
    };
    // Each entry is the SET part of an update on row 9. The last one uses SQLite's printf to make
    // 300 letters, of which 63 load, leaving room for the terminator.
    const Case cases[] = {
        {"Family=NULL", [](auto& c) { EXPECT_EQ(c.IPFamily, 2u); }},
        {"Family=0", [](auto& c) { EXPECT_EQ(c.IPFamily, 2u); }},
        {"Family=30", [](auto& c) { EXPECT_EQ(c.IPFamily, 30u); }},
        {"BindPort=0", [](auto& c) { EXPECT_EQ(c.Port, 3260); }},
        {"BindPort=NULL", [](auto& c) { EXPECT_EQ(c.Port, 3260); }},
        {"Workers=NULL", [](auto& c) { EXPECT_EQ(c.Workers, 1u); }},
        {"Started=NULL", [](auto& c) { EXPECT_EQ(c.AutoStart, 1u); }},
        {"BindAddress=16909060, BindAddress6='not an address'",
         [](auto& c) {
             // 16909060 is 0x01020304. The IPv4 address must survive although the IPv6 text beside
             // it cannot be parsed.
             EXPECT_EQ(c.AddressV4, 16909060u);
             EXPECT_EQ(c.AddressV6[4], 0);
         }},
        {"BindAddress6='2001:db8::7'",
         [](auto& c) {
             // The text 2001:db8::7 becomes the bytes 20 01 0d b8, then zeros, then 07, so the
             // first and last byte show that it was parsed in network order.
             EXPECT_EQ(c.AddressV6[0], 0x20);
             EXPECT_EQ(c.AddressV6[15], 7);
         }},
        {"PoolName=NULL", [](auto& c) { EXPECT_STREQ(c.PoolName, ""); }},
        {"PoolName=printf('%.300c', 'n')", [](auto& c) { EXPECT_EQ(std::string(c.PoolName), std::string(63, 'n')); }},
    };
    for (const Case& c : cases) {
        // Rebuilds the row for every case so that one assignment cannot leak into the next. Its
        // port 3300, Started 0 and 4 workers all differ from the defaults, so a default seen later
        // must come from the assignment under test.
        Exec("delete from ServerConfig where ID=9");
        Exec("insert into ServerConfig(ID,BindAddress,BindPort,Started,Family,PoolType,Workers,Flags,PoolName,"
             "BindAddress6) values(9,0,3300,0,2,0,4,0,'nine','::')");
        Exec(std::string("update ServerConfig set ") + c.assignment + " where ID=9");
        // The check lambdas carry no message of their own; the trace adds the assignment to any
        // failure inside them or inside Load.
        SCOPED_TRACE(c.assignment);
        c.check(Load(9));
    }
}

TEST_F(ServerConfigTest, RemoteControlFormsLoadAsTheCurrentBlock)
{
    const _REMOTE_CONTROL defaults = DefaultBlock();

    // The old form has a single address, a port and two texts, with neither a family nor a web
    // port.
    _REMOTE_CONTROL_OLD old;
    std::memset(&old, 0, sizeof old);
    old.Address = 0x0100007f;
    old.Port = 4000;
    std::strcpy(old.UserName, "admin");
    std::strcpy(old.Password, "old-secret");
    // What the loader must build from the old form: address, port and texts carried over, family 2
    // and web port 3262 filled in, the remaining bytes zero.
    _REMOTE_CONTROL converted;
    std::memset(&converted, 0, sizeof converted);
    converted.IPFamily = 2;
    converted.AddressV4 = old.Address;
    converted.Port = 4000;
    converted.HttpPort = 3262;
    std::strcpy(converted.UserName, "admin");
    std::strcpy(converted.Password, "old-secret");
    // A zero port discards the block in the old form too: the expected result is the full default,
    // not the admin login with a repaired port.
    _REMOTE_CONTROL_OLD oldNoPort = old;
    oldNoPort.Port = 0;

    _REMOTE_CONTROL current;
    std::memset(&current, 0, sizeof current);
    current.IPFamily = 30;
    current.AddressV6[0] = 0xfe;
    current.AddressV6[15] = 1;
    current.Port = 5000;
    current.HttpPort = 5001;
    std::strcpy(current.UserName, "operator");
    std::strcpy(current.Password, "p'w");
    // The two variants behave differently. Without Port the whole block falls back to the
    // defaults; without HttpPort only that field is replaced, by 3262, and the login stays.
    _REMOTE_CONTROL noPort = current;
    noPort.Port = 0;
    _REMOTE_CONTROL noHttp = current;
    noHttp.HttpPort = 0;
    _REMOTE_CONTROL noHttpLoaded = current;
    noHttpLoaded.HttpPort = 3262;

    // 3000 bytes of 'A': the first 536 are taken, the texts end in the field.
    _REMOTE_CONTROL oversized;
    std::memset(&oversized, 'A', sizeof oversized);
    oversized.UserName[255] = 0;
    oversized.Password[255] = 0;

    // The null flag is needed because NULL and an empty text are different stored values, and a
    // std::string can express only the second.
    struct Case {
        const char* what;
        std::string stored;
        bool null;
        _REMOTE_CONTROL expected;
    };
    const Case cases[] = {
        {"518-byte old form", Base64Of(&old, sizeof old), false, converted},
        {"old form without a port", Base64Of(&oldNoPort, sizeof oldNoPort), false, defaults},
        {"current form", Base64Of(&current, sizeof current), false, current},
        {"current form without a port", Base64Of(&noPort, sizeof noPort), false, defaults},
        {"current form without a web port", Base64Of(&noHttp, sizeof noHttp), false, noHttpLoaded},
        {"NULL", "", true, defaults},
        {"empty text", "", false, defaults},
        {"not base64", "@@@@ not base64 @@@@", false, defaults},
        {"oversized", Base64Fill('A', 3000), false, oversized},
    };
    for (const Case& c : cases) {
        if (c.null)
            SetStoredRemoteControl(1, nullptr);
        else
            SetStoredRemoteControl(1, c.stored);
        // Every case overwrites the same column of row 1, so nothing has to be cleaned up between
        // them.
        const _ISCSI_SERVER_CONFIG loaded = Load(1);
        EXPECT_TRUE(SameExcept(&c.expected, &loaded.RemoteControl, sizeof c.expected, {})) << c.what;
    }
}

TEST_F(ServerConfigTest, AFileWithoutTheRemoteControlColumnLoadsDefaultsAndGainsItOnSave)
{
    // An installed file of an older release: ServerConfig without RemoteControl.
    Exec("create table ServerConfigOld as select ID,BindAddress,BindPort,Started,Family,PoolType,Workers,Flags,"
         "BindAddress6,PoolName from ServerConfig");
    // SQLite's "create table as select" copies names and values but no primary key, so in the
    // rebuilt table ID is an ordinary column. Load and save must find the pool's row there all the
    // same.
    Exec("drop table ServerConfig");
    Exec("alter table ServerConfigOld rename to ServerConfig");
    _ISCSI_SERVER_CONFIG loaded = Load(1);
    const _REMOTE_CONTROL defaults = DefaultBlock();
    EXPECT_TRUE(SameExcept(&defaults, &loaded.RemoteControl, sizeof defaults, {}));

    // 4444 differs from the default 3261, so reading it back proves that the save added the column
    // and filled it, not that the defaults were applied again.
    loaded.RemoteControl.Port = 4444;
    ASSERT_EQ(SaveServerConfig(1, &loaded), 0);
    EXPECT_EQ(Load(1).RemoteControl.Port, 4444);
}

TEST_F(ServerConfigTest, ServerPortalsComeBackInTheirSlots)
{
    _ISCSI_SERVER_CONFIG c = Load(1);
    const ULONG v4[] = {0x0a000001, 0x0a000002, 0x0a000003};
    // Gives the slots types 1, 2, 1 and ports 3260 to 3262, so a swapped pair would show.
    for (int i = 0; i < 3; i++) c.Portal[i] = {v4[i], (ULONG)(1 + i % 2), (USHORT)(3260 + i), {}};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(netaddr::inet_pton(STORED_AF_INET6, i ? "2001:db8::2" : "2001:db8::1", c.Portal6[i].NatAddress), 1);
        c.Portal6[i].ulType = 1;
        c.Portal6[i].ulNatPort = (USHORT)(3300 + i);
    }
    ASSERT_EQ(SaveServerConfig(1, &c), 0);
    // The default pool's portals are kept under TargetID 0. The counts equal the filled slots, so
    // the empty ones wrote no rows.
    EXPECT_EQ(Count("select count(*) from PortalAddress where TargetID=0"), 3);
    EXPECT_EQ(Count("select count(*) from PortalAddress6 where TargetID=0"), 2);

    const _ISCSI_SERVER_CONFIG loaded = Load(1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(loaded.Portal[i].ulNatAddress, v4[i]);
        EXPECT_EQ(loaded.Portal[i].ulNatPort, 3260 + i);
    }
    // The first slot after the last stored row must stay zero in both families.
    EXPECT_EQ(loaded.Portal[3].ulNatAddress, 0u);
    EXPECT_EQ(loaded.Portal6[1].ulNatPort, 3301);
    EXPECT_EQ(loaded.Portal6[2].ulType, 0u);
    EXPECT_EQ(loaded.Portal6[2].NatAddress[0], 0);
}

TEST_F(ServerConfigTest, PortalRowsOfUnknownTypesAreSkipped)
{
    struct Row {
        const char* table;
        const char* address;
        const char* port;
        int type;
        bool loaded;
    };
    // The accepted types depend on the table: type 0 is skipped for IPv4 but loaded for IPv6, and
    // type 3 is skipped in both. The integer 167772162 is 0x0a000002.
    const Row rows[] = {
        {"PortalAddress", "167772161", "3260", 0, false},  // the host's own address
        {"PortalAddress", "167772162", "NULL", 1, true},
        {"PortalAddress", "167772163", "3262", 3, false},
        {"PortalAddress6", "'2001:db8::10'", "3260", 0, true},
        {"PortalAddress6", "'2001:db8::11'", "3261", 3, false},
        {"PortalAddress6", "'2001:db8::12'", "3262", 2, true},
    };
    for (const Row& r : rows)
        Exec(std::string("insert into ") + r.table + "(Address,Port,Type,TargetID) values(" + r.address + "," +
             r.port + "," + std::to_string(r.type) + ",0)");
    const _ISCSI_SERVER_CONFIG c = Load(1);
    // The skipped row before it leaves no gap: the second IPv4 row lands in slot 0, and the IPv6
    // rows ending in 10 and 12 land in slots 0 and 1.
    EXPECT_EQ(c.Portal[0].ulNatAddress, 167772162u);
    EXPECT_EQ(c.Portal[0].ulNatPort, 3260);  // a NULL port
    EXPECT_EQ(c.Portal[1].ulNatAddress, 0u);
    // Groups in IPv6 text are hexadecimal, so the ending "10" is the byte 0x10.
    EXPECT_EQ(c.Portal6[0].NatAddress[15], 0x10);
    EXPECT_EQ(c.Portal6[1].NatAddress[15], 0x12);
    EXPECT_EQ(c.Portal6[1].ulType, 2u);
    EXPECT_EQ(c.Portal6[2].ulType, 0u);
}

TEST_F(ServerConfigTest, AtMostThirtyTwoPortalsAreLoaded)
{
    // Stores the addresses 1000 to 1039, eight more than the record has slots for.
    for (int i = 0; i < 40; i++)
        Exec("insert into PortalAddress(Address,Port,Type,TargetID) values(?,3260,1,0)", {1000 + i});
    const _ISCSI_SERVER_CONFIG c = Load(1);
    EXPECT_EQ(c.Portal[0].ulNatAddress, 1000u);
    // Slot 31 is the last one and holds 1000 + 31; reading must stop there.
    EXPECT_EQ(c.Portal[31].ulNatAddress, 1031u);

    _ISCSI_SERVER_CONFIG full = c;
    // Saving replaces the pool's stored portals with the slots of the record, so the eight rows
    // that did not fit are gone afterwards and 32 remain.
    ASSERT_EQ(SaveServerConfig(1, &full), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddress where TargetID=0"), 32);
}

TEST_F(ServerConfigTest, EachPoolKeepsItsOwnPortals)
{
    DWORD second = 0;
    ASSERT_EQ(dbaddserverpool(&second, "second", 2, 0x0100007f, "::", 3270, 1), 0);

    _ISCSI_SERVER_CONFIG first = Load(1);
    first.Portal[0] = {0x0a000001, 1, 3260, {}};
    ASSERT_EQ(SaveServerConfig(1, &first), 0);
    _ISCSI_SERVER_CONFIG other = Load(second);
    other.Portal[0] = {0x0a000099, 2, 3270, {}};
    other.Portal6[0].NatAddress[0] = 0xfd;
    other.Portal6[0].ulType = 1;
    ASSERT_EQ(SaveServerConfig(second, &other), 0);

    EXPECT_EQ(Load(1).Portal[0].ulNatAddress, 0x0a000001u);
    // Pool 1 must not pick up the IPv6 portal just saved for the second pool.
    EXPECT_EQ(Load(1).Portal6[0].ulType, 0u);
    EXPECT_EQ(Load(second).Portal[0].ulNatAddress, 0x0a000099u);
    EXPECT_EQ(Load(second).Portal[1].ulNatAddress, 0u);
    EXPECT_EQ(Load(second).Portal6[0].NatAddress[0], 0xfd);

    // Server-level portal reads see the default pool's.
    _ISCSI_TARGET_PORTAL server[ISCSI_MAX_PORTALS] = {};
    ASSERT_EQ(GetTargetPortal(0, server), 0);
    EXPECT_EQ(server[0].ulNatAddress, 0x0a000001u);
    EXPECT_EQ(server[1].ulNatAddress, 0u);

    // Deleting a pool must take its portals along. The counts look for leftovers under negative
    // TargetIDs, and the last load checks that pool 1, under TargetID 0, keeps its portal.
    ASSERT_EQ(dbdeleteserverpool(second), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddress where TargetID<0"), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddress6 where TargetID<0"), 0);
    EXPECT_EQ(Load(1).Portal[0].ulNatAddress, 0x0a000001u);
}

TEST_F(ServerConfigTest, AFailedSaveChangesNothing)
{
    _ISCSI_SERVER_CONFIG before = Load(1);
    before.Portal[0] = {0x0a000001, 1, 3260, {}};
    ASSERT_EQ(SaveServerConfig(1, &before), 0);

    // Changes the pool row, an IPv4 portal and an IPv6 portal together, so a partial save would
    // show in at least one of the places checked below.
    _ISCSI_SERVER_CONFIG changed = before;
    std::strcpy(changed.PoolName, "Renamed");
    changed.Port = 9999;
    changed.Portal[0].ulNatAddress = 0x0a000002;
    changed.Portal6[0].NatAddress[0] = 0xfd;
    changed.Portal6[0].ulType = 1;
    // With the table renamed away, writing the new IPv6 portal fails, and anything the save had
    // already written must be undone.
    Exec("alter table PortalAddress6 rename to PortalAddress6Away");
    EXPECT_NE(SaveServerConfig(1, &changed), 0);
    // Puts the table back before the load, which reads the IPv6 portals from it.
    Exec("alter table PortalAddress6Away rename to PortalAddress6");

    const _ISCSI_SERVER_CONFIG after = Load(1);
    EXPECT_STREQ(after.PoolName, "DefaultPool");
    EXPECT_EQ(after.Port, 3260);
    EXPECT_EQ(after.Portal[0].ulNatAddress, 0x0a000001u);
}

TEST_F(ServerConfigTest, AnUnboundAddressIsStoredAsZeroAndColons)
{
    _ISCSI_SERVER_CONFIG c = Load(1);
    std::memset(c.AddressV6, 0, sizeof c.AddressV6);
    ASSERT_EQ(SaveServerConfig(1, &c), 0);
    // Queries the columns directly, because a load returns only the address bytes and would not
    // show which text was stored.
    EXPECT_EQ(Count("select count(*) from ServerConfig where ID=1 and BindAddress=0 and BindAddress6='::'"), 1);
}

TEST_F(ServerConfigTest, PoolsAreAddedListedAndDeleted)
{
    // Gives dbgetserverpools the shape ReadIdList calls: buffer, capacity, needed size.
    auto pools = [](DWORD* ids, DWORD capacity, DWORD* needed) { return dbgetserverpools(ids, capacity, needed); };
    EXPECT_EQ(ReadIdList(pools), std::vector<DWORD>({1}));

    DWORD a = 0, b = 0, again = 0;
    ASSERT_EQ(dbaddserverpool(&a, "alpha", 2, 0, "::", 3270, 2), 0);
    ASSERT_EQ(dbaddserverpool(&b, "be'ta", 30, 0, "fd00::1", 3271, 0), 0);
    // Pool names are unique. The refused call must add no row, which leaves the default pool and
    // the two new ones.
    EXPECT_EQ(dbaddserverpool(&again, "alpha", 2, 0, "::", 3272, 1), RC_EXISTS);
    EXPECT_EQ(Count("select count(*) from ServerConfig"), 3);

    DWORD needed = 0;
    EXPECT_EQ(dbgetserverpools(nullptr, 0, &needed), RC_BUFFER_TOO_SMALL);
    // The needed size is in bytes: three IDs of four bytes each.
    EXPECT_EQ(needed, 12u);
    EXPECT_EQ(ReadIdList(pools), std::vector<DWORD>({1, a, b}));

    // A new pool loads started, with the default remote-control block.
    const _ISCSI_SERVER_CONFIG loaded = Load(b);
    EXPECT_STREQ(loaded.PoolName, "be'ta");
    EXPECT_EQ(loaded.IPFamily, 30u);
    EXPECT_EQ(loaded.AddressV6[0], 0xfd);
    EXPECT_EQ(loaded.Port, 3271);
    EXPECT_EQ(loaded.AutoStart, 1u);
    EXPECT_EQ(loaded.PoolType, 0u);
    const _REMOTE_CONTROL defaults = DefaultBlock();
    EXPECT_TRUE(SameExcept(&defaults, &loaded.RemoteControl, sizeof defaults, {}));

    // The default pool cannot be deleted and has its own result code, distinct from the one for a
    // pool that is already gone.
    EXPECT_EQ(dbdeleteserverpool(1), STORE_REFUSED_DEFAULT_ENTRY);
    EXPECT_EQ(dbdeleteserverpool(a), 0);
    EXPECT_EQ(dbdeleteserverpool(a), RC_NOT_FOUND);
    EXPECT_EQ(ReadIdList(pools), std::vector<DWORD>({1, b}));
}

TEST_F(ServerConfigTest, APoolWithoutARowLoadsDefaultsAndKeepsTheRest)
{
    _ISCSI_SERVER_CONFIG c = Zeroed();
    c.PoolID = 77;
    c.IPFamily = 30;
    std::strcpy(c.PoolName, "mine");
    c.Flags = 5;
    // A missing row is not an error. The load fills ports, AutoStart, Workers and the
    // remote-control block and leaves the ID, family, name and flags as the caller set them, so
    // callers must initialise the record first.
    ASSERT_EQ(LoadServerConfig(42, &c), 0);
    EXPECT_EQ(c.Port, 3260);
    EXPECT_EQ(c.AutoStart, 1u);
    EXPECT_EQ(c.Workers, 1u);
    EXPECT_EQ(c.PoolID, 77u);
    EXPECT_EQ(c.IPFamily, 30u);
    EXPECT_STREQ(c.PoolName, "mine");
    EXPECT_EQ(c.Flags, 5u);
    EXPECT_EQ(c.RemoteControl.Port, 3261);
}

TEST_F(ServerConfigTest, TheDefaultLoginIsASetting)
{
    SetRemoteControlDefaultLogin("admin", "elsewhere");
    const _REMOTE_CONTROL changed = DefaultBlock();
    // The login is shared state that outlives the test. Two nulls bring back the built-in one, and
    // this happens before the checks so that later tests see it again.
    SetRemoteControlDefaultLogin(nullptr, nullptr);
    EXPECT_STREQ(changed.UserName, "admin");
    EXPECT_STREQ(changed.Password, "elsewhere");
    EXPECT_EQ(changed.Port, 3261);
    EXPECT_STREQ(DefaultBlock().UserName, "root");
    EXPECT_STREQ(DefaultBlock().Password, "quillfen");
}

}  // namespace

// Unlike the other tests this one reads storageservers, not ServerConfig. The expected IDs 1 and 2
// rely on the table being empty before the two inserts.
TEST_F(ServerConfigTest, AStorageServerRowReadsAsAPoolNameAndPort)
{
    Exec("insert into storageservers(ServerName, Port, UserName, Password) values('alpha', 3299, 'u', 'p')");
    Exec("insert into storageservers(ServerName, Port, UserName, Password) values('beta', NULL, 'u', 'p')");
    // nameSize counts the terminator: with 4 bytes, "alpha" is returned as "alp".
    struct Case {
        DWORD id;
        int result;
        const char* name;
        USHORT port;
        DWORD nameSize;
    } cases[] = {
        {1, 0, "alpha", 3299, 64},
        {2, 0, "beta", 0, 64},    // a NULL port reads as 0
        {1, 0, "alp", 3299, 4},   // cut to the caller's buffer
        {7, RC_NOT_FOUND, "", 0, 64},
    };
    for (const Case& c : cases) {
        // Name and port start out empty and 0, which is also what the not-found case expects to
        // see afterwards.
        char name[64] = "";
        USHORT port = 0;
        EXPECT_EQ(getserverpool(c.id, name, c.nameSize, &port), c.result) << c.id;
        EXPECT_STREQ(name, c.name) << c.id;
        EXPECT_EQ(port, c.port) << c.id;
    }
}
