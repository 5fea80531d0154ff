// Single-LUN targets: save and load of whole records, the hard serial text,
// oversized stored values, the portal rows and the list rule.
#include "configdb/serverconfig.h"
#include "configdb/targets_table.h"
#include "tables_fixture.h"

#include <memory>

using namespace configdb_test;

namespace {

// InsertNamed keeps only the new ID, for tests that need a row but not its content; Load reads it
// back through LoadTarget.
class TargetsTableTest : public TablesTest {
protected:
    static std::unique_ptr<_ISCSI_TARGET> Zeroed(DWORD id) { return ZeroedRecord<_ISCSI_TARGET>(id); }
    std::unique_ptr<_ISCSI_TARGET> Load(DWORD id) { return LoadedRecord(id, LoadTarget); }
    DWORD InsertNamed(const char* name) { return InsertedRecord(name, addedittarget)->ID; }
};

// A target as the service fills it: terminated texts, every portal slot in
// use, raw random bytes in the blocks it keeps as base64.
std::unique_ptr<_ISCSI_TARGET> RandomTarget(unsigned seed)
{
    std::mt19937 gen(seed);
    auto t = std::make_unique<_ISCSI_TARGET>();
    RandomFill(t.get(), sizeof *t, gen);
    t->ID = kStoreNewRowId;
    RandomText(t->TargetName, sizeof t->TargetName, gen);
    std::snprintf(t->TargetName, 16, "iqn.%u", seed);  // unique
    // snprintf ends the prefix with a zero byte that would cut off the random text behind it.
    // strlen finds that byte, at index 5 for "iqn.1", and the dot joins both parts into one long
    // name.
    t->TargetName[std::strlen(t->TargetName)] = '.';
    RandomText(t->FileName, sizeof t->FileName, gen);
    RandomText(t->VirtualWrite.VirtualWritePath, sizeof t->VirtualWrite.VirtualWritePath, gen);
    RandomText(t->SSDCache.Perfix, sizeof t->SSDCache.Perfix, gen);
    // With the flag set, an update leaves the portal rows alone and the slots would never be
    // stored.
    t->InheritTargetPortal = 0;
    for (auto& slot : t->Portal) {
        slot.ulNatAddress = NonZero(gen);
        slot.ulType = NonZero(gen);
    }
    // Setting a bit in the first byte rules out the all-zero address, which is not stored, and a
    // type of 0 is avoided for the same reason.
    for (auto& slot : t->Portal6) {
        slot.NatAddress[0] |= 0x20;
        slot.ulType = NonZero(gen);
    }
    return t;
}

// Ranges left out of the comparison because a save does not keep them: the reserved and padding
// bytes of the record and the reserved part of each portal slot.
std::vector<ByteRange> NotStored()
{
    std::vector<ByteRange> ranges = {FIELD_RANGE(_ISCSI_TARGET, Reserved), FIELD_RANGE(_ISCSI_TARGET, Padding)};
    for (const ByteRange& r : PortalReserved<_ISCSI_TARGET_PORTAL>(offsetof(_ISCSI_TARGET, Portal)))
        ranges.push_back(r);
    for (const ByteRange& r : PortalReserved<_ISCSI_TARGET_PORTAL6>(offsetof(_ISCSI_TARGET, Portal6)))
        ranges.push_back(r);
    return ranges;
}

TEST_F(TargetsTableTest, SaveThenLoadKeepsEveryStoredByteAcrossARestart)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        auto saved = RandomTarget(seed);
        ASSERT_EQ(addedittarget(saved.get()), 0);
        // The insert writes the new row's ID into the record, which makes the next save an update.
        ASSERT_NE(saved->ID, kStoreNewRowId);
        ASSERT_EQ(addedittarget(saved.get()), 0);  // portals are written by updates
        // The pool is set by a call of its own, using the PoolID the record already carries, so
        // that the comparison below covers that field as well.
        ASSERT_EQ(dbattachtargettopool(saved->ID, saved->PoolID), 0);
        StoreClose();

        auto loaded = Load(saved->ID);
        ASSERT_EQ(GetTargetPortal6(saved->ID, loaded->Portal6), 0);
        EXPECT_TRUE(SameExcept(saved.get(), loaded.get(), sizeof *saved, NotStored())) << "seed " << seed;
    }
}

TEST_F(TargetsTableTest, HardSerialIsSixteenHexDigits)
{
    auto t = Zeroed(kStoreNewRowId);
    std::strcpy(t->TargetName, "serial");
    const UCHAR serial[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::memcpy(t->HardSerial, serial, 8);
    ASSERT_EQ(addedittarget(t.get()), 0);
    EXPECT_EQ(Count("select count(*) from Targets where HardSerial='0123456789abcdef'"), 1);

    struct Case {
        const char* stored;  // SQL literal
        UCHAR expected[8];
    };
    // Digits are read in pairs. A single last digit becomes a byte of its own, so '012345678' ends
    // in 0x08; a pair that is not hex gives 0 without stopping the rest; digits beyond sixteen are
    // ignored; missing bytes are 0.
    const Case cases[] = {
        {"'0123456789abcdef'", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"'0123456789ABCDEF'", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"'0123456789'", {0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0}},
        {"'012345678'", {0x01, 0x23, 0x45, 0x67, 0x08, 0, 0, 0}},
        {"'zz23456789abcdef'", {0, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"'0123456789abcdef' || printf('%.500c', 'f')", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"''", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"NULL", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The value is joined in as SQL because some cases are an expression or NULL, which a
        // bound text could not express.
        Exec(std::string("update Targets set HardSerial=") + c.stored + " where ID=?", {t->ID});
        auto loaded = Zeroed(t->ID);
        // The field starts as 0x5a so that the empty and NULL cases prove it is cleared, not just
        // left at zero.
        std::memset(loaded->HardSerial, 0x5a, 8);
        ASSERT_EQ(LoadTarget(loaded.get()), 0);
        EXPECT_EQ(Hex(loaded->HardSerial, 8), Hex(c.expected, 8)) << c.stored;
    }
}

TEST_F(TargetsTableTest, OversizedStoredValuesStayInsideTheirFields)
{
    // The row is written directly, since a save could not produce values larger than the record's
    // own fields.
    const DWORD id = InsertRow(
        "insert into Targets(TargetName, Source, Params, Cache, SSDCache, VirtualWrite) values(?,?,?,?,?,?)",
        {std::string(1000, 'n'), std::string(1000, 's'), Base64Fill(0xab, 1000), Base64Fill(0xcd, 5000),
         Base64Fill(0x41, 400), Base64Fill(0x42, 10000)});
    auto t = Load(id);
    // Texts keep one byte for the terminator, 255 of 1000 characters here and 259 for the file
    // name. Paths inside decoded blocks are also terminated, which is why 400 bytes of 'A' give a
    // prefix of 127.
    EXPECT_EQ(std::string(t->TargetName), std::string(255, 'n'));
    EXPECT_EQ(std::string(t->FileName), std::string(259, 's'));
    for (BYTE b : t->Params.Raw) EXPECT_EQ(b, 0xab);
    EXPECT_EQ(t->Cache.EnableCache, (BOOL)0xcdcdcdcd);
    EXPECT_EQ(t->Cache.CacheSize, (LONGLONG)0xcdcdcdcdcdcdcdcdull);
    EXPECT_EQ(t->SSDCache.Flags, 0x41414141u);
    EXPECT_EQ(std::string(t->SSDCache.Perfix), std::string(127, 'A'));
    EXPECT_EQ(t->VirtualWrite.VirtualWriteMode, 0x42424242u);
    EXPECT_EQ(std::string(t->VirtualWrite.VirtualWritePath), std::string(259, 'B'));
    EXPECT_EQ(t->VirtualWrite.Padding, 0x42424242u);  // the block's own last bytes
}

TEST_F(TargetsTableTest, ShortOrMissingBlocksKeepTheCallersBytes)
{
    const DWORD id = InsertRow("insert into Targets(TargetName, Cache, Params) values('short', ?, '@@@')",
                               {Base64Fill(0x11, 4)});
    auto t = Zeroed(id);
    std::memset(&t->Cache, 0x77, sizeof t->Cache);
    std::memset(&t->Params, 0x66, sizeof t->Params);
    ASSERT_EQ(LoadTarget(t.get()), 0);
    // Four decoded bytes cover just EnableCache. The copy stops there, so Granularity keeps the
    // caller's 0x77 bytes; callers should clear the record before loading.
    EXPECT_EQ(t->Cache.EnableCache, 0x11111111);
    EXPECT_EQ(t->Cache.Granularity, 0x77777777u);
    EXPECT_EQ(t->Params.Raw[0], 0x66);  // not base64: left alone
    const _ISCSI_SSD_CACHE zeroSsd = {};
    EXPECT_EQ(std::memcmp(&t->SSDCache, &zeroSsd, sizeof zeroSsd), 0);  // NULL
    EXPECT_EQ(t->VirtualWrite.VirtualWriteMode, 0u);
}

TEST_F(TargetsTableTest, InsertRefusesATakenNameAndUpdatesKeepTheMediumButStoreParams)
{
    auto t = Zeroed(kStoreNewRowId);
    std::strcpy(t->TargetName, "iqn.o'brien:disk");
    t->iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    t->Params.ImageFile.CreateFlags = 7;
    ASSERT_EQ(addedittarget(t.get()), 0);
    const DWORD id = t->ID;

    auto again = Zeroed(kStoreNewRowId);
    std::strcpy(again->TargetName, "iqn.o'brien:disk");
    // A name that is already stored is refused on insert, and the record keeps kStoreNewRowId, so
    // it can be saved again under another name.
    EXPECT_EQ(addedittarget(again.get()), RC_NAME_EXISTS);
    EXPECT_EQ(again->ID, kStoreNewRowId);

    // The update changes three fields, but the medium type is fixed at insert: the load below
    // still finds the image file type, while the new flags and size are stored.
    t->iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_DISK;
    t->Params.ImageFile.CreateFlags = 9;
    // A size above 32 bits shows that the column and the load keep the full 64-bit value.
    t->DeviceSize = 1ll << 40;
    ASSERT_EQ(addedittarget(t.get()), 0);
    auto loaded = Load(id);
    EXPECT_EQ(loaded->iScsiTargetMediaType, (ULONG)ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE);
    EXPECT_EQ(loaded->Params.ImageFile.CreateFlags, 9u);
    EXPECT_EQ(loaded->DeviceSize, 1ll << 40);
    EXPECT_STREQ(loaded->TargetName, "iqn.o'brien:disk");
}

TEST_F(TargetsTableTest, AClearedCreateRequestStaysCleared)
{
    auto t = Zeroed(kStoreNewRowId);
    std::strcpy(t->TargetName, "iqn.2026-01.test:created");
    t->iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    t->Params.ImageFile.CreateNew = 1;
    ASSERT_EQ(addedittarget(t.get()), 0);
    // The request flag lives in the Params block, so this depends on updates storing Params even
    // though they keep the medium type.
    EXPECT_EQ(Load(t->ID)->Params.ImageFile.CreateNew, 1u);
    t->Params.ImageFile.CreateNew = 0;  // the medium now exists
    ASSERT_EQ(addedittarget(t.get()), 0);
    EXPECT_EQ(Load(t->ID)->Params.ImageFile.CreateNew, 0u);
}

TEST_F(TargetsTableTest, PortalRowsFollowTheInheritRule)
{
    auto t = Zeroed(kStoreNewRowId);
    std::strcpy(t->TargetName, "portals");
    t->Portal[0] = {0x0a000001, 1, 3260, {}};
    t->Portal[1] = {0x0a000002, 0, 3261, {}};  // no type: not stored
    t->Portal[2] = {0, 1, 3262, {}};           // no address: not stored
    t->Portal[5] = {0x0a000006, 2, 3266, {}};
    ASSERT_EQ(netaddr::inet_pton(STORED_AF_INET6, "fd00::6", t->Portal6[3].NatAddress), 1);
    t->Portal6[3].ulType = 1;
    t->Portal6[3].ulNatPort = 3270;
    t->Portal6[4].ulType = 1;  // the all-zero address: not stored
    ASSERT_EQ(addedittarget(t.get()), 0);
    // The insert stores no portal rows, even for valid slots; the second save, an update, writes
    // them.
    EXPECT_EQ(Count("select count(*) from PortalAddress where TargetID=?", {t->ID}), 0);

    ASSERT_EQ(addedittarget(t.get()), 0);
    _ISCSI_TARGET_PORTAL v4[ISCSI_MAX_PORTALS] = {};
    ASSERT_EQ(GetTargetPortal(t->ID, v4), 0);
    EXPECT_EQ(v4[0].ulNatAddress, 0x0a000001u);
    // Rows load into consecutive slots, so the portal saved from slot 5 returns in slot 1, and
    // slot 2 stays empty because only two of the four were stored.
    EXPECT_EQ(v4[1].ulNatAddress, 0x0a000006u);
    EXPECT_EQ(v4[1].ulNatPort, 3266);
    EXPECT_EQ(v4[2].ulNatAddress, 0u);
    _ISCSI_TARGET_PORTAL6 v6[ISCSI_MAX_PORTALS] = {};
    ASSERT_EQ(GetTargetPortal6(t->ID, v6), 0);
    EXPECT_EQ(v6[0].NatAddress[15], 6);
    EXPECT_EQ(v6[0].ulNatPort, 3270);
    EXPECT_EQ(v6[1].ulType, 0u);

    // With the flag set, an update must not touch the rows. Empty slots would otherwise delete
    // them, yet two IPv4 rows and one IPv6 row remain.
    t->InheritTargetPortal = 1;
    std::memset(t->Portal, 0, sizeof t->Portal);
    std::memset(t->Portal6, 0, sizeof t->Portal6);
    ASSERT_EQ(addedittarget(t.get()), 0);
    EXPECT_EQ(Count("select count(*) from PortalAddress where TargetID=?", {t->ID}), 2);
    EXPECT_EQ(Count("select count(*) from PortalAddress6 where TargetID=?", {t->ID}), 1);
}

TEST_F(TargetsTableTest, AnUpdateWithoutARowWritesNoPortals)
{
    _ISCSI_SERVER_CONFIG server;
    std::memset(&server, 0, sizeof server);
    ASSERT_EQ(LoadServerConfig(1, &server), 0);
    // The server's own portals share the PortalAddress table under TargetID 0. This row is the one
    // that an update with ID 0 could overwrite.
    server.Portal[0] = {0x0a0000fe, 1, 3260, {}};
    ASSERT_EQ(SaveServerConfig(1, &server), 0);

    // Neither ID has a row in Targets. Both saves answer 0, but they must neither create a target
    // nor replace portals, above all those kept under 0.
    for (DWORD id : {DWORD(0), DWORD(4242)}) {
        auto t = Zeroed(id);
        std::strcpy(t->TargetName, "ghost");
        t->Portal[0] = {0x0a000001, 1, 3260, {}};
        EXPECT_EQ(addedittarget(t.get()), 0);
        EXPECT_EQ(Count("select count(*) from Targets where TargetName='ghost'"), 0);
    }
    EXPECT_EQ(Count("select count(*) from PortalAddress where TargetID=4242"), 0);
    _ISCSI_TARGET_PORTAL kept[ISCSI_MAX_PORTALS] = {};
    ASSERT_EQ(GetTargetPortal(0, kept), 0);
    EXPECT_EQ(kept[0].ulNatAddress, 0x0a0000feu);
    EXPECT_EQ(kept[1].ulNatAddress, 0u);
}

TEST_F(TargetsTableTest, PortalReadsFillAtMostThirtyTwoSlots)
{
    const DWORD id = InsertNamed("many");
    for (int i = 0; i < 40; i++)
        Exec("insert into PortalAddress(Address,Port,Type,TargetID) values(?,NULL,1,?)", {100 + i, id});
    // One slot more than the limit, holding a marker. Forty rows are stored, so a read without a
    // limit would overwrite it.
    _ISCSI_TARGET_PORTAL slots[ISCSI_MAX_PORTALS + 1] = {};
    slots[ISCSI_MAX_PORTALS].ulNatAddress = 0xdeadbeef;
    ASSERT_EQ(GetTargetPortal(id, slots), 0);
    EXPECT_EQ(slots[0].ulNatPort, 3260);  // a NULL port
    // Addresses start at 100, so the last slot, 31, holds 131; the remaining eight rows are
    // dropped without an error.
    EXPECT_EQ(slots[31].ulNatAddress, 131u);
    EXPECT_EQ(slots[ISCSI_MAX_PORTALS].ulNatAddress, 0xdeadbeefu);
    EXPECT_EQ(Load(id)->Portal[31].ulNatAddress, 131u);
}

TEST_F(TargetsTableTest, ListDeleteAndAttach)
{
    auto targets = [](DWORD* ids, DWORD capacity, DWORD* needed) { return GetTargets(ids, capacity, needed); };
    EXPECT_TRUE(ReadIdList(targets).empty());
    const DWORD a = InsertNamed("a"), b = InsertNamed("b"), c = InsertNamed("c");
    DWORD needed = 0;
    EXPECT_EQ(GetTargets(nullptr, 0, &needed), RC_BUFFER_TOO_SMALL);
    // Three IDs of four bytes each. The size is reported even without an array, so a caller can
    // ask first and allocate afterwards.
    EXPECT_EQ(needed, 12u);
    EXPECT_EQ(ReadIdList(targets), std::vector<DWORD>({a, b, c}));

    EXPECT_EQ(dbattachtargettopool(b, 3), 0);
    EXPECT_EQ(Load(b)->PoolID, 3u);
    // Attaching an ID that does not exist changes no row and still answers 0, unlike the second
    // delete below.
    EXPECT_EQ(dbattachtargettopool(999, 3), 0);

    EXPECT_EQ(DeleteTarget(b), 0);
    EXPECT_EQ(DeleteTarget(b), RC_NOT_FOUND);
    EXPECT_EQ(ReadIdList(targets), std::vector<DWORD>({a, c}));
    // A new target never takes a deleted target's ID.
    EXPECT_GT(InsertNamed("d"), c);

    auto missing = Zeroed(b);
    EXPECT_EQ(LoadTarget(missing.get()), RC_NOT_FOUND);
}

}  // namespace
