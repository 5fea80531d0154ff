// Applications of targets and super targets: save and load of whole records
// of every type, the older failover layout, oversized values, owners and the
// list rule.
#include "configdb/applications_table.h"
#include "configdb/supertargets_table.h"
#include "configdb/targets_table.h"
#include "tables_fixture.h"

#include <memory>

using namespace configdb_test;

namespace {

// Both tables behave alike apart from their owners and the conversion.
struct Table {
    const char* name;
    // These pointers let one test body run against both tables; the two sets of functions must
    // keep the same signatures.
    int (*addEdit)(_ISCSI_APPLICATION*);
    // Takes the owner's ID, the buffer, its capacity in bytes, and where to put the needed bytes.
    int (*list)(DWORD, DWORD*, DWORD, DWORD*);
    int (*load)(_ISCSI_APPLICATION*);
    int (*remove)(DWORD);
    const char* rawTable;
    // True for the table whose load turns the older failover layout into the current one. Owner
    // also uses it to choose between a plain target and a super target.
    bool converts;
};

const Table kTables[] = {
    {"Applications", addeditapplication, GetApplications, LoadApplication, DeleteApplication, "Applications", true},
    {"ApplicationExs", addeditapplicationex, GetApplicationExs, LoadApplicationEx, DeleteApplicationEx,
     "ApplicationExs", false},
};

// Helpers that take the table under test as a parameter. Owner must come before Add, because a
// record is saved under its owner's name and refused if no such owner exists. Load and List then
// read back through the same table's functions.
class ApplicationsTableTest : public TablesTest {
protected:
    static std::unique_ptr<_ISCSI_APPLICATION> Zeroed(DWORD id) { return ZeroedRecord<_ISCSI_APPLICATION>(id); }

    // An owner of the table's kind, by name; the table exists afterwards.
    DWORD Owner(const Table& table, const char* name)
    {
        DWORD needed = 0;
        // Called for its side effect: the first use of the super target functions creates their
        // table, which tests that insert by SQL need. No application belongs to owner 0, so the
        // answer is an empty list.
        EXPECT_EQ(table.list(0, nullptr, 0, &needed), 0);
        if (table.converts) return InsertedRecord(name, addedittarget)->ID;
        return InsertedRecord(name, addedittargetex)->ID;
    }

    DWORD Add(const Table& table, const char* owner, ULONG type, const void* params, size_t size)
    {
        auto a = Zeroed(kStoreNewRowId);
        std::strcpy(a->TargetName, owner);
        a->Type = type;
        // Fills just the start of the parameters; the rest stays zero from Zeroed. The size must
        // not exceed that of Params.
        std::memcpy(&a->Params, params, size);
        EXPECT_EQ(table.addEdit(a.get()), 0);
        // The save replaces kStoreNewRowId in the record with the ID of the new row.
        return a->ID;
    }

    std::unique_ptr<_ISCSI_APPLICATION> Load(const Table& table, DWORD id)
    {
        auto a = Zeroed(id);
        EXPECT_EQ(table.load(a.get()), 0);
        return a;
    }

    std::vector<DWORD> List(const Table& table, DWORD owner)
    {
        return ReadIdList([&](DWORD* ids, DWORD capacity, DWORD* needed) {
            return table.list(owner, ids, capacity, needed);
        });
    }
};

TEST_F(ApplicationsTableTest, SaveThenLoadKeepsEveryStoredByte)
{
    // The seed moves on with each type and is not reset for the second table, so the eight records
    // differ from one another but are the same on every run.
    unsigned seed = 1;
    for (const Table& table : kTables) {
        Owner(table, "iqn.owner'1");
        // Type 1 on the converting table also shows that a failover value of full size is kept as
        // it is and not mistaken for the older layout.
        for (ULONG type = 0; type <= 3; type++, seed++) {
            std::mt19937 gen(seed);
            auto saved = std::make_unique<_ISCSI_APPLICATION>();
            // The random bytes come first and the fields that steer the save are set over them:
            // ID, type and owner name.
            RandomFill(saved.get(), sizeof *saved, gen);
            saved->ID = kStoreNewRowId;
            saved->Type = type;
            // The comparison covers the whole name field, so random bytes behind the terminator
            // would count as a difference. The field is cleared before the name is copied in.
            std::memset(saved->TargetName, 0, sizeof saved->TargetName);
            std::strcpy(saved->TargetName, "iqn.owner'1");
            ASSERT_EQ(table.addEdit(saved.get()), 0) << table.name;
            // Closing the store between save and load means the record has to come back from a
            // store opened anew.
            StoreClose();
            auto loaded = Load(table, saved->ID);
            // Status, SplitChoices and PendingKiB are left out of the comparison, so a saved value
            // in them need not come back.
            EXPECT_TRUE(SameExcept(saved.get(), loaded.get(), sizeof *saved,
                                   {FIELD_RANGE(_ISCSI_APPLICATION, Status), FIELD_RANGE(_ISCSI_APPLICATION, SplitChoices),
                                    FIELD_RANGE(_ISCSI_APPLICATION, PendingKiB)}))
                << table.name << " type " << type;
        }
    }
}

TEST_F(ApplicationsTableTest, OwnersAreFoundByName)
{
    for (const Table& table : kTables) {
        SCOPED_TRACE(table.name);
        auto a = Zeroed(kStoreNewRowId);
        std::strcpy(a->TargetName, "iqn.nobody");
        EXPECT_EQ(table.addEdit(a.get()), RC_TARGET_UNAVAILABLE);
        // A refused save must leave the marker for a new row in place, so the caller does not take
        // the record for a stored one.
        EXPECT_EQ(a->ID, kStoreNewRowId);

        const DWORD owner = Owner(table, "iqn.somebody");
        const DWORD first = Add(table, "iqn.somebody", ISCSI_APPLICATION_TYPE_MIRROR, "x", 1);
        const DWORD second = Add(table, "iqn.somebody", ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT, "y", 1);
        EXPECT_EQ(List(table, owner), std::vector<DWORD>({first, second}));
        EXPECT_TRUE(List(table, owner + 1).empty());
        DWORD needed = 0;
        EXPECT_EQ(table.list(owner, nullptr, 0, &needed), RC_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, 8u);
        // The caller gives just the owner's name; the row must hold the ID that this name was
        // resolved to.
        EXPECT_EQ(Count(std::string("select TargetID from ") + table.rawTable + " where ID=?", {first}), (int)owner);
    }
}

TEST_F(ApplicationsTableTest, AnUpdateRewritesOnlyTheParameters)
{
    for (const Table& table : kTables) {
        SCOPED_TRACE(table.name);
        Owner(table, "iqn.edit");
        const DWORD id = Add(table, "iqn.edit", ISCSI_APPLICATION_TYPE_MIRROR, "old", 3);
        auto a = Load(table, id);
        // Type, owner name and parameters are all changed, but an update writes the parameters
        // alone. The load below must still show the mirror type and the first owner.
        a->Type = ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT;
        std::strcpy(a->TargetName, "iqn.other");
        std::memcpy(&a->Params, "new", 3);
        ASSERT_EQ(table.addEdit(a.get()), 0);
        auto loaded = Load(table, id);
        EXPECT_EQ(loaded->Type, (ULONG)ISCSI_APPLICATION_TYPE_MIRROR);
        EXPECT_STREQ(loaded->TargetName, "iqn.edit");
        EXPECT_EQ(std::memcmp(&loaded->Params, "new", 3), 0);

        auto ghost = Zeroed(9999);
        // Updating an ID without a row returns 0, whereas deleting or loading one gives
        // RC_NOT_FOUND. Callers cannot learn from an update whether the row exists.
        EXPECT_EQ(table.addEdit(ghost.get()), 0);
        EXPECT_EQ(table.remove(id), 0);
        EXPECT_EQ(table.remove(id), RC_NOT_FOUND);
        auto missing = Zeroed(id);
        EXPECT_EQ(table.load(missing.get()), RC_NOT_FOUND);
    }
}

FAIL_OVER_OLD OldFailover()
{
    FAIL_OVER_OLD old;
    // Clearing the whole struct also sets its padding and unused text to zero, which matters
    // because these records are encoded and compared byte by byte.
    std::memset(&old, 0, sizeof old);
    old.DeviceSize = 1ll << 33;
    // Reserved and CreateNew get non-zero values although Converted does not carry them over, so a
    // conversion that copied the old bytes straight across would be noticed.
    old.Reserved = 9;
    old.CreateNew = 1;
    old.iSCSI.Host = 0x0200000a;
    old.iSCSI.Port = 3260;
    std::strcpy(old.iSCSI.TargetName, "iqn.partner");
    old.iSCSI.IsChap = 1;
    std::strcpy(old.iSCSI.UserName, "chap-user");
    std::strcpy(old.iSCSI.Password, "chap-secret");
    old.iSCSI.LocalPortal = 0x0100000a;
    old.iSCSI.LocalPort = 3261;
    std::strcpy(old.WorkPath, "/var/work");
    return old;
}

FAIL_OVER Converted(const FAIL_OVER_OLD& old)
{
    FAIL_OVER f;
    std::memset(&f, 0, sizeof f);
    f.DeviceSize = old.DeviceSize;
    std::memcpy(f.iSCSI.TargetName, old.iSCSI.TargetName, sizeof f.iSCSI.TargetName);
    f.iSCSI.IsChap = old.iSCSI.IsChap;
    std::memcpy(f.iSCSI.UserName, old.iSCSI.UserName, sizeof f.iSCSI.UserName);
    std::memcpy(f.iSCSI.Password, old.iSCSI.Password, sizeof f.iSCSI.Password);
    // The old layout has one host and one local portal. They become the first portal pair, and the
    // remaining pairs stay zero.
    f.iSCSI.PortalPairs[0] = {old.iSCSI.Host, old.iSCSI.Port, old.iSCSI.LocalPortal, old.iSCSI.LocalPort, 1, 0};
    std::memcpy(f.WorkPath, old.WorkPath, sizeof f.WorkPath);
    return f;
}

TEST_F(ApplicationsTableTest, StoredParametersLoadByType)
{
    const FAIL_OVER_OLD old = OldFailover();
    const FAIL_OVER converted = Converted(old);
    FAIL_OVER_OLD shortOld = old;  // a value shorter than the old layout: the rest counts as zero
    std::memset(shortOld.WorkPath, 0, sizeof shortOld.WorkPath);
    const FAIL_OVER convertedShort = Converted(shortOld);
    MIRROR_DRIVE mirror;
    std::memset(&mirror, 0x5c, sizeof mirror);
    // Longer than the parameter field, so the load must cut it. The expected value is the field
    // filled with the same byte up to its own size.
    std::vector<unsigned char> big(3000, 0x77);
    _ISCSI_APPLICATION_PARAMS bigExpected;
    std::memset(&bigExpected, 0x77, sizeof bigExpected);
    _ISCSI_APPLICATION_PARAMS allZero;
    std::memset(&allZero, 0, sizeof allZero);
    FAIL_OVER emptyConverted;
    std::memset(&emptyConverted, 0, sizeof emptyConverted);
    // An empty value counts as an old layout full of zeros. Converting it still sets the type of
    // the first pair, so the result is not entirely zero.
    emptyConverted.iSCSI.PortalPairs[0].Type = 1;

    struct Case {
        const char* what;
        ULONG type;
        std::string stored;
        bool applicationsOnly;  // the conversion is only on the Applications table
        const void* expected;
        size_t expectedSize;
    };
    const Case cases[] = {
        {"old failover layout", 1, Base64Of(&old, sizeof old), true, &converted, sizeof converted},
        {"old failover layout in ApplicationExs is not converted", 1, Base64Of(&old, sizeof old), false, &old,
         sizeof old},
        {"a shorter old failover value", 1, Base64Of(&old, offsetof(FAIL_OVER_OLD, WorkPath)), true,
         &convertedShort, sizeof convertedShort},
        {"an empty failover value", 1, "", true, &emptyConverted, sizeof emptyConverted},
        {"a mirror of 1072 bytes is loaded unchanged", 0, Base64Of(&mirror, sizeof mirror), true, &mirror,
         sizeof mirror},
        {"an oversized value is cut to the field", 0, Base64Of(big.data(), big.size()), true, &bigExpected,
         sizeof bigExpected},
        {"an oversized failover value is the current layout", 1, Base64Of(big.data(), big.size()), true,
         &bigExpected, sizeof bigExpected},
        {"not base64", 0, "@@@@", true, &allZero, sizeof allZero},
    };
    for (const Table& table : kTables) {
        const DWORD owner = Owner(table, "iqn.params");
        for (const Case& c : cases) {
            // A case therefore runs on exactly one table: those marked true on Applications, the
            // one marked false on ApplicationExs.
            if (c.applicationsOnly != table.converts) continue;
            // Inserted by SQL because the save function would not produce values that are short,
            // oversized or not base64.
            const DWORD id = InsertRow(std::string("insert into ") + table.rawTable +
                                           "(TargetID,TargetName,ApplicationType,Params) values(?,'iqn.params',?,?)",
                                       {owner, c.type, c.stored});
            auto loaded = Load(table, id);
            // Compares as many bytes as the expected layout has; what follows in the parameter
            // field is not checked.
            EXPECT_EQ(std::memcmp(&loaded->Params, c.expected, c.expectedSize), 0) << table.name << ": " << c.what;
        }
    }
}

TEST_F(ApplicationsTableTest, OversizedNamesAreCut)
{
    for (const Table& table : kTables) {
        const DWORD owner = Owner(table, "iqn.long");
        const DWORD id = InsertRow(std::string("insert into ") + table.rawTable +
                                       "(TargetID,TargetName,ApplicationType,Params) values(?,?,0,'')",
                                   {owner, std::string(2000, 'L')});
        // The field holds 259 characters and a terminator, so a stored name of 2000 characters
        // loses the rest and still ends properly.
        EXPECT_EQ(std::string(Load(table, id)->TargetName), std::string(259, 'L')) << table.name;
    }
}

TEST_F(ApplicationsTableTest, TheSuperTargetTableComesToExistOnFirstUse)
{
    EXPECT_EQ(Count("select count(*) from sqlite_master where name='ApplicationExs'"), 0);
    DWORD needed = 5;
    // Listing is enough to create the table, and a table just created answers with an empty list
    // instead of an error.
    EXPECT_EQ(GetApplicationExs(1, nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(Count("select count(*) from sqlite_master where name='ApplicationExs'"), 1);
}

}  // namespace
