// Initiator filters: the access matrix over IPv4, IPv6, MAC and wildcard
// rows, save and load per family, the stored texts, duplicates and lookups
// from several threads at once.
#include "configdb/filters.h"
#include "tables_fixture.h"

#include <functional>
#include <thread>

using namespace configdb_test;

namespace {

class FiltersTest : public TablesTest {
protected:
    // Every byte is zeroed, so a record read into it shows zeros wherever the load wrote nothing.
    static _CLIENTCONFIG Blank()
    {
        _CLIENTCONFIG c;
        std::memset(&c, 0, sizeof c);
        return c;
    }

    // Works on a copy, so the caller's record keeps its ID and can be used again. The special ID
    // asks for a new row, and the store writes the real one back into the record.
    DWORD Add(DWORD targetId, _CLIENTCONFIG filter)
    {
        filter.ID = kStoreNewRowId;
        EXPECT_EQ(addeditfilter(targetId, &filter), 0);
        return filter.ID;
    }

    DWORD Access(DWORD targetId, const _CLIENTCONFIG& client)
    {
        // Not one of the access values 0 to 3, so a lookup that succeeds without writing its
        // answer is noticed.
        DWORD access = 0xbad;
        EXPECT_EQ(GetFilterAccess(targetId, &client, &access), 0);
        return access;
    }

    // LoadFilter finds its row by the ID in the record; the other fields start as zero.
    _CLIENTCONFIG Load(DWORD id)
    {
        _CLIENTCONFIG c = Blank();
        c.ID = id;
        EXPECT_EQ(LoadFilter(&c), 0);
        return c;
    }
};

// An address record of a family; for filters, with an access kind.
_CLIENTCONFIG Address(ULONG family, const char* text, UCHAR access = 0)
{
    _CLIENTCONFIG c;
    std::memset(&c, 0, sizeof c);
    c.AF_Family = family;
    c.bAccess = access;
    // Family 0 is parsed as IPv4 but stays 0 in the record, which lets tests check how the store
    // treats it. Any family other than 0 and the two IP ones, such as 18, is parsed as a MAC.
    if (family == 0 || family == STORED_AF_INET)
        EXPECT_EQ(netaddr::inet_pton(STORED_AF_INET, text, &c.IPV4.IPAddress), 1) << text;
    else if (family == STORED_AF_INET6)
        EXPECT_EQ(netaddr::inet_pton(STORED_AF_INET6, text, c.IPV6.IPAddress), 1) << text;
    else
        EXPECT_EQ(netaddr::StrToMac(text, (BYTE*)c.MacAddress), 1) << text;
    return c;
}

// The access argument matters for filters only; as a client the record keeps the default 0, which
// the probes never rely on.
_CLIENTCONFIG V4(const char* text, UCHAR access = 0)
{
    return Address(STORED_AF_INET, text, access);
}
_CLIENTCONFIG V6(const char* text, UCHAR access = 0)
{
    return Address(STORED_AF_INET6, text, access);
}
_CLIENTCONFIG Mac(const char* text, UCHAR access = 0)
{
    return Address(FILTER_FAMILY_MAC, text, access);
}

// A client asking for access and the answer it should get; 3 is the answer when no filter matches.
struct Probe {
    _CLIENTCONFIG client;
    DWORD expected;
    const char* what;
};

// The filters are stored together under one target, then all the probes are run against that
// target.
struct Scenario {
    const char* name;
    std::vector<_CLIENTCONFIG> filters;
    std::vector<Probe> probes;
};

TEST_F(FiltersTest, AccessMatrix)
{
    const Scenario scenarios[] = {
        {"specific addresses",
         {V4("192.0.2.7", 2), V6("2001:db8::7", 1), Mac("00-1B-21-0A-0B-0C", 0)},
         {{V4("192.0.2.7"), 2, "the IPv4 filter"},
          {Address(0, "192.0.2.7"), 2, "family 0 is IPv4"},
          {V4("192.0.2.8"), 3, "another IPv4 address"},
          {V6("2001:db8::7"), 1, "the IPv6 filter"},
          {V6("2001:db8::8"), 3, "another IPv6 address"},
          {V6("c000:207::1"), 3, "IPv6 whose first bytes are the IPv4 filter's"},
          {Mac("00-1B-21-0A-0B-0C"), 0, "the MAC filter"},
          {Mac("00-1B-21-0A-0B-0D"), 3, "another MAC"}}},
        {"wildcards of each family",
         {V4("0.0.0.0", 1), V6("::", 2), Mac("00-00-00-00-00-00", 0), V4("192.0.2.7", 0)},
         {{V4("192.0.2.9"), 1, "IPv4 wildcard"},
          {V4("192.0.2.7"), 0, "a better specific row wins"},
          {V6("2001:db8::9"), 2, "IPv6 wildcard"},
          {Mac("02-00-00-00-00-01"), 0, "MAC wildcard"}}},
        {"an IPv4 wildcard admits only IPv4",
         {V4("0.0.0.0", 0)},
         {{V4("198.51.100.1"), 0, "IPv4"}, {V6("2001:db8::1"), 3, "IPv6"}, {Mac("02-00-00-00-00-01"), 3, "MAC"}}},
        {"a MAC filter with a zero address union",
         {Mac("00-1B-21-0A-0B-0C", 0)},
         {{V4("198.51.100.1"), 3, "IPv4"}, {V6("2001:db8::1"), 3, "IPv6"}, {Mac("00-1B-21-0A-0B-0C"), 0, "its MAC"}}},
        {"::1 is an address, not a wildcard",
         {V6("::1", 0)},
         {{V6("::1"), 0, "::1"}, {V6("2001:db8::1"), 3, "another IPv6"}, {V4("10.0.0.1"), 3, "IPv4"}}},
        {"MAC filters of another family are not found",
         {Address(18, "00-1B-21-0A-0B-0C", 0)},
         {{Mac("00-1B-21-0A-0B-0C"), 3, "MAC"}}},
        {"no filters", {}, {{V4("192.0.2.7"), 3, "IPv4"}, {V6("::1"), 3, "IPv6"}, {Mac("00-1B-21-0A-0B-0C"), 3, "MAC"}}},
    };
    // The scenarios use targets 101 to 107, and the extra rows 1101 to 1107, so no two sets of
    // filters meet.
    DWORD target = 100;
    for (const Scenario& s : scenarios) {
        target++;
        for (const _CLIENTCONFIG& f : s.filters) Add(target, f);
        // This wildcard gives access 0. If the lookup ignored the target, IPv4 probes that expect
        // 3 would get 0.
        Add(target + 1000, V4("0.0.0.0", 0));  // another target's filters never count
        for (const Probe& p : s.probes) EXPECT_EQ(Access(target, p.client), p.expected) << s.name << ": " << p.what;
    }
}

TEST_F(FiltersTest, AFilterWithoutAccessRefuses)
{
    DWORD address = 0;
    // Gives the address in network byte order, the form in which the IpAddress column is compared.
    netaddr::inet_pton(STORED_AF_INET, "192.0.2.7", &address);
    // Needs SQL because bAccess in the record is a plain number and cannot express NULL.
    const DWORD id = InsertRow("insert into Filters(IpFamily,IpAddress,Access,TargetID) values(2,?,NULL,7)", {address});
    EXPECT_EQ(Access(7, V4("192.0.2.7")), 3u);
    // Loading agrees with the lookup: a NULL access reads as 3 and not as 0.
    EXPECT_EQ(Load(id).bAccess, 3);
    // A NULL family counts as IPv4 and address 0 as its wildcard. The client now gets this row's
    // 2, although the specific row for its address is still there.
    InsertRow("insert into Filters(IpFamily,IpAddress,Access,TargetID) values(NULL,0,2,7)");
    EXPECT_EQ(Access(7, V4("192.0.2.7")), 2u);
}

TEST_F(FiltersTest, AFailedLookupRefuses)
{
    // With the table renamed, the lookup's statement has nothing to read and must fail.
    Exec("alter table Filters rename to FiltersAway");
    // Starts at 0, so the 3 checked below has to be written by the failing call. A caller that
    // ignores the return code then still refuses the client.
    DWORD access = 0;
    EXPECT_NE(GetFilterAccess4(1, 0x0100007f, &access), 0);
    EXPECT_EQ(access, 3u);
    Exec("alter table FiltersAway rename to Filters");
}

TEST_F(FiltersTest, SaveThenLoadKeepsTheStoredFieldsOfEachFamily)
{
    // Saving does not store these fields. The saved record has random bytes in them and the loaded
    // one does not, so the comparison must skip them.
    const std::vector<ByteRange> notStored = {
        FIELD_RANGE(_CLIENTCONFIG, bStatus),   FIELD_RANGE(_CLIENTCONFIG, Reserved2),
        FIELD_RANGE(_CLIENTCONFIG, socket),    FIELD_RANGE(_CLIENTCONFIG, DataIn),
        FIELD_RANGE(_CLIENTCONFIG, DataOut),   FIELD_RANGE(_CLIENTCONFIG, InitiatorName),
        FIELD_RANGE(_CLIENTCONFIG, ChapName),
    };
    struct Case {
        ULONG family;
        std::vector<ByteRange> alsoNotLoaded;  // the other families' address fields
    };
    // An IPv4 filter brings back only the first 4 bytes of the 16-byte address, so the 12 from
    // IPMask on are skipped too. A MAC filter brings back none of the 16.
    const Case cases[] = {
        {STORED_AF_INET, {ByteRange(offsetof(_CLIENTCONFIG, IPV4.IPMask), 12), FIELD_RANGE(_CLIENTCONFIG, MacAddress)}},
        {STORED_AF_INET6, {FIELD_RANGE(_CLIENTCONFIG, MacAddress)}},
        {FILTER_FAMILY_MAC, {FIELD_RANGE(_CLIENTCONFIG, IPV6.IPAddress)}},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        // The seed runs on across the families, 1 to 12, so no record repeats. The failure message
        // prints it, which is enough to build the same record again.
        for (int round = 0; round < 4; round++, seed++) {
            std::mt19937 gen(seed);
            _CLIENTCONFIG saved;
            // Fills the whole record with random bytes first; the lines below then replace the
            // fields that must hold valid values. New fields that are stored are therefore covered
            // without a change here.
            RandomFill(&saved, sizeof saved, gen);
            saved.ID = kStoreNewRowId;
            saved.AF_Family = c.family;
            saved.bAccess = (UCHAR)(gen() % 4);
            // The name is loaded only when this flag is set; with a random 0 the name would come
            // back empty and the comparison would fail.
            saved.bHasName = 1;
            RandomText(saved.pcName, sizeof saved.pcName, gen);
            // Keeps the first byte from being zero, so the random bytes cannot form the wildcard
            // address.
            if (c.family == STORED_AF_INET6) saved.IPV6.IPAddress[0] |= 0x20;
            saved.MacAddress[6] = saved.MacAddress[7] = 0;  // a MAC is six bytes
            // All twelve records go to target 9, where a repeated address would be refused.
            ASSERT_EQ(addeditfilter(9, &saved), 0);
            std::vector<ByteRange> ignored = notStored;
            ignored.insert(ignored.end(), c.alsoNotLoaded.begin(), c.alsoNotLoaded.end());
            const _CLIENTCONFIG loaded = Load(saved.ID);
            EXPECT_TRUE(SameExcept(&saved, &loaded, sizeof saved, ignored)) << "family " << c.family << " seed " << seed;
        }
    }
}

// The conditions stand in the where clause together with the ID, so a count of 1 means that each
// column holds exactly the expected value and 0 that at least one differs.
TEST_F(FiltersTest, StoredTextsOfEachFamily)
{
    _CLIENTCONFIG v4 = V4("192.0.2.7", 1);
    v4.bHasName = 1;
    // The quote must reach the table as part of the name; the query below doubles it only because
    // SQL literals need that.
    std::strcpy(v4.pcName, "host's name");
    const DWORD a = Add(3, v4);
    const DWORD b = Add(3, V6("2001:db8::7"));
    _CLIENTCONFIG mac = Mac("00-1B-21-0A-0B-0C");
    const DWORD c = Add(3, mac);
    EXPECT_EQ(Count("select count(*) from Filters where ID=? and IpAddress6='192.0.2.7' and IpFamily=2 and "
                    "HostName='host''s name' and HasName=1 and Access=1",
                    {a}),
              1);
    // The IPv6 filter's first four bytes, 20 01 0d b8, as a signed 32-bit value.
    EXPECT_EQ(Count("select count(*) from Filters where ID=? and IpAddress6='2001:db8::7' and IpAddress=?",
                    {b, (int)0xb80d0120u}),
              1);
    // The MAC text has eight pairs, the six real bytes and two zero ones, and the IPv6 text stays
    // empty for this family.
    EXPECT_EQ(Count("select count(*) from Filters where ID=? and IpAddress6='' and "
                    "MacAddress='00-1B-21-0A-0B-0C-00-00' and IpFamily=28",
                    {c}),
              1);
}

TEST_F(FiltersTest, StoredRowsLoadByTheirFamily)
{
    struct Case {
        // The columns to fill and their SQL values; check then looks only at the fields these
        // columns lead to.
        const char* columns;
        const char* values;
        std::function<void(const _CLIENTCONFIG&)> check;
    };
    // Missing or odd values load as something defined: family NULL or 0 becomes 2, a bad IPv6 text
    // or a NULL MAC becomes zeros. Of a MAC text with eight pairs only six are taken, so byte 5 is
    // 0xff and byte 6 is 0. A name of 500 characters is cut to 127, and a name whose flag is 0 is
    // left out.
    const Case cases[] = {
        {"IpFamily,IpAddress", "NULL,16909060",
         [](auto& f) {
             EXPECT_EQ(f.AF_Family, 2u);
             EXPECT_EQ(f.IPV4.IPAddress, 16909060u);
         }},
        {"IpFamily,IpAddress", "0,16909060", [](auto& f) { EXPECT_EQ(f.AF_Family, 2u); }},
        {"IpFamily,IpAddress6", "30,'not an address'", [](auto& f) { EXPECT_EQ(f.IPV6.IPAddress[0], 0); }},
        {"IpFamily,MacAddress", "28,NULL", [](auto& f) { EXPECT_EQ(f.MacAddress[0], 0); }},
        {"IpFamily,MacAddress", "28,'AA-BB-CC-DD-EE-FF-11-22'",
         [](auto& f) {
             EXPECT_EQ((UCHAR)f.MacAddress[5], 0xff);
             EXPECT_EQ(f.MacAddress[6], 0);
         }},
        {"HasName,HostName", "0,'ignored'", [](auto& f) { EXPECT_STREQ(f.pcName, ""); }},
        {"HasName,HostName", "1,printf('%.500c','h')",
         [](auto& f) { EXPECT_EQ(std::string(f.pcName), std::string(127, 'h')); }},
        {"HasName,HostName", "1,NULL", [](auto& f) { EXPECT_STREQ(f.pcName, ""); }},
    };
    for (const Case& c : cases) {
        const DWORD id = InsertRow(std::string("insert into Filters(TargetID,") + c.columns + ") values(4," + c.values + ")");
        SCOPED_TRACE(std::string(c.columns) + " = " + c.values);
        _CLIENTCONFIG f = Blank();
        // The field is full of "x", so the cases that expect an empty name pass only if the load
        // itself clears it.
        std::memset(f.pcName, 'x', sizeof f.pcName);
        f.ID = id;
        ASSERT_EQ(LoadFilter(&f), 0);
        c.check(f);
    }
}

TEST_F(FiltersTest, DuplicatesAreRefusedPerTargetAndFamily)
{
    struct Step {
        DWORD target;
        _CLIENTCONFIG filter;
        int expected;
        const char* what;
    };
    const Step steps[] = {
        {1, V4("192.0.2.7"), 0, "first IPv4"},
        {1, V4("192.0.2.7"), RC_ADDRESS_EXISTS, "same IPv4, same target"},
        {2, V4("192.0.2.7"), 0, "same IPv4, another target"},
        {1, Address(0, "192.0.2.7"), RC_ADDRESS_EXISTS, "family 0 is the same IPv4 address"},
        {1, Address(0, "192.0.2.8"), 0, "family 0, another IPv4 address"},
        {1, Address(0, "192.0.2.9"), 0, "family 0 filters are not told apart by their MAC"},
        {1, V6("2001:db8::7"), 0, "first IPv6"},
        {1, V6("2001:db8::7"), RC_ADDRESS_EXISTS, "same IPv6"},
        {1, V6("c000:207::1"), 0, "IPv6 sharing the IPv4 filter's first bytes"},
        {1, Mac("00-1B-21-0A-0B-0C"), 0, "first MAC"},
        {1, Mac("00-1B-21-0A-0B-0C"), RC_ADDRESS_EXISTS, "same MAC"},
        {1, Mac("00-00-00-00-00-00"), 0, "MAC wildcard beside IPv4 rows with a zero MAC text"},
    };
    for (const Step& s : steps) {
        // A copy, because the steps are const and a successful save writes the new ID into the
        // record.
        _CLIENTCONFIG f = s.filter;
        f.ID = kStoreNewRowId;
        EXPECT_EQ(addeditfilter(s.target, &f), s.expected) << s.what;
        if (s.expected != 0) {
            // A refused filter keeps the new-row ID, so the caller cannot mistake it for a stored
            // one.
            EXPECT_EQ(f.ID, kStoreNewRowId) << s.what;
        }
    }
}

TEST_F(FiltersTest, UpdatesListsAndDeletes)
{
    // Target 0 has a list of its own: its filter does not show up under target 8, nor the other
    // way round.
    const DWORD server = Add(0, V4("192.0.2.1"));
    const DWORD own = Add(8, V4("192.0.2.2"));
    auto list = [](DWORD target) {
        return ReadIdList([target](DWORD* ids, DWORD capacity, DWORD* needed) {
            return GetFilters(target, ids, capacity, needed);
        });
    };
    EXPECT_EQ(list(0), std::vector<DWORD>({server}));
    EXPECT_EQ(list(8), std::vector<DWORD>({own}));
    EXPECT_TRUE(list(9).empty());

    _CLIENTCONFIG changed = V6("2001:db8::2", 2);
    // An existing ID turns the save into an update. It changes family, address and access
    // together, while the target passed in, 0, is ignored for a row that belongs to 8.
    changed.ID = own;
    ASSERT_EQ(addeditfilter(0, &changed), 0);  // a filter keeps its target
    EXPECT_EQ(list(8), std::vector<DWORD>({own}));
    EXPECT_EQ(Load(own).AF_Family, 30u);
    EXPECT_EQ(Access(8, V6("2001:db8::2")), 2u);

    _CLIENTCONFIG ghost = V4("192.0.2.3");
    // No row has this ID. The update still returns 0 and adds nothing: the count stays at the two
    // filters from the start.
    ghost.ID = 9999;
    EXPECT_EQ(addeditfilter(8, &ghost), 0);
    EXPECT_EQ(Count("select count(*) from Filters"), 2);

    EXPECT_EQ(DeleteFilter(own), 0);
    EXPECT_EQ(DeleteFilter(own), RC_NOT_FOUND);
    _CLIENTCONFIG missing = Blank();
    missing.ID = own;
    EXPECT_EQ(LoadFilter(&missing), RC_NOT_FOUND);
}

TEST_F(FiltersTest, LookupsFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    // One counter per thread. Each thread writes only its own element and the values are read
    // after the joins, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it; failures by reference,
        // which is sound because every thread is joined before the vector goes away.
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; round++) {
                _CLIENTCONFIG f;
                std::memset(&f, 0, sizeof f);
                f.ID = kStoreNewRowId;
                f.AF_Family = STORED_AF_INET;
                // Each thread has its own target and a new address each round, so no save can be
                // refused as a duplicate.
                f.IPV4.IPAddress = (ULONG)(round + 1);
                // Gives 0, 1, 2 and 0 for the four threads, never 3, so a lookup that finds
                // nothing cannot look like a success.
                f.bAccess = (UCHAR)(t % 3);
                if (addeditfilter(500 + t, &f) != 0) failures[t]++;
                DWORD access = 0xbad;
                // The thread must see the row it has just saved, whatever the others are writing
                // meanwhile.
                if (GetFilterAccess4(500 + t, (ULONG)(round + 1), &access) != 0 || access != (DWORD)(t % 3))
                    failures[t]++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // 4 threads times 20 rounds make 80 rows, which shows that no save was lost.
    EXPECT_EQ(Count("select count(*) from Filters"), kThreads * kRounds);
}

}  // namespace
