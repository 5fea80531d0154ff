// The SQLite wrapper: its one exception type and messages, cursors and
// tables, bound statements, and the binary-to-text codec.
#include "configdb/sqlite_wrapper.h"
#include "configdb_test_util.h"

#include <cstring>

using namespace configdb_test;

namespace {

// A fresh enciphered database in a temporary folder.
class ConfigdbWrapperTest : public testing::Test {
protected:
    // Row 1 is filled and row 2 holds only NULLs, so the tests can read both stored values and
    // defaults. Size 5000000000 is above the 32-bit limit, so a read that narrows it to int would
    // show. Later tests rely on IDs 1 and 2 and on this column order.
    void SetUp() override
    {
        db.open(dir.file("w.db").c_str());
        db.execDML("create table t (ID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT, Flags INTEGER, Size INTEGER)");
        db.execDML("insert into t(Name, Flags, Size) values('a', 1, 5000000000)");
        db.execDML("insert into t(Name, Flags, Size) values(NULL, NULL, NULL)");
    }
    TempDir dir;
    // Declared after dir, so it is destroyed first, while the folder with its file still exists.
    CppSQLite3DB db;
};

// Runs the body and answers the exception it throws.
template <class Body>
CppSQLite3Exception Thrown(Body body)
{
    try {
        body();
    } catch (const CppSQLite3Exception& e) {
        return e;
    }
    // Code 0 and this text match no failure the tests expect, so a body that fails to throw shows
    // up as a mismatch in the caller.
    return CppSQLite3Exception(0, "nothing thrown");
}

}  // namespace

TEST(ConfigdbWrapper, ClosedConnectionThrowsDatabaseNotOpen)
{
    CppSQLite3DB db;
    EXPECT_FALSE(db.Isopen());
    for (auto e : {Thrown([&] { db.execDML("select 1"); }), Thrown([&] { db.execQuery("select 1"); }),
                   Thrown([&] { db.getTable("select 1"); }), Thrown([&] { db.tableExists("x"); })}) {
        EXPECT_EQ(1000, e.errorCode());
        EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", e.errorMessage());
    }
}

TEST(ConfigdbWrapper, ErrorCodeNames)
{
    EXPECT_STREQ("SQLITE_OK", CppSQLite3Exception::errorCodeAsString(0));
    EXPECT_STREQ("SQLITE_CONSTRAINT", CppSQLite3Exception::errorCodeAsString(19));
    EXPECT_STREQ("SQLITE_RANGE", CppSQLite3Exception::errorCodeAsString(25));
    EXPECT_STREQ("SQLITE_ROW", CppSQLite3Exception::errorCodeAsString(100));
    EXPECT_STREQ("SQLITE_DONE", CppSQLite3Exception::errorCodeAsString(101));
    EXPECT_STREQ("CPPSQLITE_ERROR", CppSQLite3Exception::errorCodeAsString(1000));
    // 26 lies just past the highest low code checked here, 25, and must fall through to the
    // unknown name, as must a negative code.
    EXPECT_STREQ("UNKNOWN_ERROR", CppSQLite3Exception::errorCodeAsString(26));
    EXPECT_STREQ("UNKNOWN_ERROR", CppSQLite3Exception::errorCodeAsString(-1));
}

TEST(ConfigdbWrapper, ExceptionCopiesCarryCodeAndMessage)
{
    CppSQLite3Exception original(19, "boom");
    CppSQLite3Exception copy(original);
    CppSQLite3Exception assigned(1, "x");
    // The target starts with another code and text, so the assignment has to replace both. The
    // message already contains the code's name and number, put in front when the original was
    // built.
    assigned = original;
    for (const auto* e : {&original, &copy, &assigned}) {
        EXPECT_EQ(19, e->errorCode());
        EXPECT_STREQ("SQLITE_CONSTRAINT[19]: boom", e->errorMessage());
    }
}

TEST_F(ConfigdbWrapperTest, SyntaxErrorOfACompiledQueryHasAnEmptyText)
{
    auto e = Thrown([&] { db.execQuery("selec nothing"); });
    EXPECT_EQ(1, e.errorCode());
    EXPECT_STREQ("SQLITE_ERROR[1]: ", e.errorMessage());
    // execDML reports SQLite's own text.
    e = Thrown([&] { db.execDML("selec nothing"); });
    EXPECT_EQ(1, e.errorCode());
    EXPECT_NE(nullptr, std::strstr(e.errorMessage(), "syntax error"));
}

TEST_F(ConfigdbWrapperTest, ConstraintFailureCarriesItsCode)
{
    db.execDML("create table u (k INTEGER NOT NULL UNIQUE)");
    db.execDML("insert into u values(1)");
    EXPECT_EQ(19, Thrown([&] { db.execDML("insert into u values(1)"); }).errorCode());
    // The insert fails inside execQuery itself, because the first step runs there and not at the
    // first nextRow. A statement without a result therefore still takes effect through this call.
    EXPECT_EQ(19, Thrown([&] { db.execQuery("insert into u values(1)"); }).errorCode());
    EXPECT_EQ(19, Thrown([&] { db.execDML("insert into u values(?)", {1}); }).errorCode());
}

TEST_F(ConfigdbWrapperTest, ExecDmlCountsChangedRows)
{
    EXPECT_EQ(2, db.execDML("update t set Flags = 7"));
    EXPECT_EQ(0, db.execDML("delete from t where ID = 99"));
    // ID 2 is the row of NULLs; the value reaches the statement as a bound parameter, and the
    // count is reported as for plain text.
    EXPECT_EQ(1, db.execDML("delete from t where ID = ?", {2}));
}

TEST_F(ConfigdbWrapperTest, ScalarQueries)
{
    EXPECT_EQ(2, db.execScalar("select count(*) from t"));
    // A query without rows has no scalar to give, and it throws instead of returning 0, which a
    // caller could take for a real count.
    auto e = Thrown([&] { db.execScalar("select * from t where ID = 99"); });
    EXPECT_EQ(1000, e.errorCode());
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Invalid scalar query", e.errorMessage());
    EXPECT_TRUE(db.tableExists("t"));
    EXPECT_FALSE(db.tableExists("T2"));
}

TEST_F(ConfigdbWrapperTest, CursorFieldsDefaultsAndNames)
{
    // The cursor already stands on the first row when execQuery returns, so eof is checked before
    // nextRow is called. With two rows, the second nextRow reaches the end.
    CppSQLite3Query q = db.execQuery("select * from t order by ID");
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(4, q.numFields());
    EXPECT_STREQ("a", q.getStringField("Name", "dflt"));
    EXPECT_EQ(1, q.getIntField("Flags", 9));
    EXPECT_EQ(5000000000LL, q.getInt64Field("Size", 0));
    q.nextRow();
    ASSERT_FALSE(q.eof());
    // On the second row each getter meets NULL and hands back the caller's default: "dflt", 9 and
    // 3260. On the first row the same defaults were ignored.
    EXPECT_STREQ("dflt", q.getStringField("Name", "dflt"));
    EXPECT_EQ(9, q.getIntField("Flags", 9));
    EXPECT_EQ(3260, q.getInt64Field("Size", 3260));
    // Column indexes start at 0 with ID, so 1 is Name.
    EXPECT_TRUE(q.fieldIsNull(1));
    EXPECT_EQ(SQLITE_NULL, q.fieldDataType(1));

    // The column is called Flags. fieldExists ignores case, while fieldIndex wants the exact
    // spelling and throws, so a true answer here does not promise that a lookup by the same text
    // works.
    EXPECT_TRUE(q.fieldExists("flags"));
    EXPECT_FALSE(q.fieldExists("missing"));
    auto e = Thrown([&] { q.fieldIndex("flags"); });
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Invalid field name requested", e.errorMessage());
    // Four columns give the valid indexes 0 to 3, so 4 is the first one out of range.
    e = Thrown([&] { q.fieldValue(4); });
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Invalid field index requested", e.errorMessage());
    q.nextRow();
    EXPECT_TRUE(q.eof());
}

TEST_F(ConfigdbWrapperTest, EmptyResultStillKnowsItsColumns)
{
    // Column names belong to the statement, not to a row, so they can be asked for at eof.
    CppSQLite3Query q = db.execQuery("select * from t where ID = 99");
    EXPECT_TRUE(q.eof());
    EXPECT_TRUE(q.fieldExists("Size"));
    // A cursor with no statement answers the two yes-or-no questions quietly, but asking for its
    // field count throws.
    CppSQLite3Query none;
    EXPECT_FALSE(none.fieldExists("Size"));
    EXPECT_TRUE(none.eof());
    EXPECT_EQ(1000, Thrown([&] { none.numFields(); }).errorCode());
}

// Assigning a second result finalizes the first statement: the write lock
// it held is gone, so a second connection can write.
TEST_F(ConfigdbWrapperTest, ReassignedCursorReleasesItsStatement)
{
    CppSQLite3Query q;
    q = db.execQuery("select * from t");
    // The first cursor still has an unread row here, so its statement is active at the moment it
    // is replaced.
    q = db.execQuery("select count(*) from t");
    EXPECT_EQ(2, q.getIntField(0));
    q.finalize();
    CppSQLite3DB other;
    other.open(dir.file("w.db").c_str());
    // With no waiting time, a lock still held by the first connection makes the insert fail at
    // once instead of being hidden by a retry.
    other.setBusyTimeout(0);
    EXPECT_EQ(1, other.execDML("insert into t(Name) values('b')"));
}

TEST_F(ConfigdbWrapperTest, TablesFromTextAndFromBoundStatements)
{
    CppSQLite3Table plain = db.getTable("select * from t order by ID");
    // Every ID is at least 1, so this returns the same two rows as the plain query and the loop
    // can check both tables alike.
    CppSQLite3Table bound = db.getTable("select * from t where ID >= ? order by ID", {1});
    for (CppSQLite3Table* table : {&plain, &bound}) {
        ASSERT_EQ(2, table->numRows());
        EXPECT_EQ(4, table->numFields());
        EXPECT_STREQ("Name", table->fieldName(1));
        // The getters read from the row chosen by setRow. Two rows make 0 and 1 valid, and 2
        // throws.
        table->setRow(0);
        EXPECT_STREQ("a", table->fieldValue("Name"));
        EXPECT_EQ(1, table->getIntField("Flags", 5));
        EXPECT_EQ(5000000000LL, table->getInt64Field("Size", 0));
        table->setRow(1);
        EXPECT_TRUE(table->fieldIsNull("Name"));
        EXPECT_EQ(5, table->getIntField("Flags", 5));
        EXPECT_STREQ("none", table->getStringField(1, "none"));
        EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Invalid row index requested",
                     Thrown([&] { table->setRow(2); }).errorMessage());
    }
    CppSQLite3Table empty;
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Results pointer", Thrown([&] { empty.numRows(); }).errorMessage());
}

// Outside text is bound, never pasted into SQL: it is stored and found as is.
TEST_F(ConfigdbWrapperTest, BoundTextCannotChangeTheStatement)
{
    const char* names[] = {"O'Brien'); drop table t;--", "x' or '1'='1", "\"; delete from t; --", "semi;colon"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1, db.execDML("insert into t(Name, Flags) values(?, ?)", {name, 3u}));
        CppSQLite3Query q = db.execQuery("select * from t where Name = ?", {name});
        ASSERT_FALSE(q.eof());
        EXPECT_STREQ(name, q.getStringField("Name"));
    }
    EXPECT_TRUE(db.tableExists("t"));
    // Two rows from SetUp and four inserted names make 6, so none of the texts dropped or deleted
    // anything.
    EXPECT_EQ(6, db.execScalar("select count(*) from t"));
    EXPECT_EQ(0, db.execScalar("select count(*) from t where Name = ?", {"x"}));
}

TEST_F(ConfigdbWrapperTest, StatementBindsAndRunsRepeatedly)
{
    CppSQLite3Statement st = db.compileStatement("insert into t(Name, Flags, Size) values(?, ?, ?)");
    for (int i = 0; i < 3; i++) {
        // Parameters count from 1. Binding again in the next round works only because execDML
        // leaves the statement reset; SQLite refuses to bind to one that is still running.
        st.bind(1, "row");
        st.bind(2, i);
        // The cast comes before the shift because shifting an int by 40 is undefined. The sizes
        // are 0, 1099511627776 and twice that.
        st.bind(3, (long long)i << 40);
        EXPECT_EQ(1, st.execDML());
    }
    st.bindNull(1);
    st.bind(2, 2.5);
    st.bindNull(3);
    EXPECT_EQ(1, st.execDML());
    // Two rows from SetUp, three from the loop and this one give row ID 6.
    EXPECT_EQ(6, (int)db.lastRowId());
    // The statement has three parameters, so 9 is refused with SQLITE_RANGE.
    EXPECT_EQ(25, Thrown([&] { st.bind(9, 1); }).errorCode());

    CppSQLite3Statement q = db.compileStatement("select Size from t where Name = ? order by ID");
    q.bind(1, "row");
    CppSQLite3Query rows = q.execQuery();
    ASSERT_FALSE(rows.eof());
    // The first match is i = 0 with Size 0; one step on is i = 1 with 1 shifted by 40. The row
    // with the NULL name does not match.
    rows.nextRow();
    EXPECT_EQ(1LL << 40, rows.getInt64Field(0));
}

TEST(ConfigdbWrapper, FailedOpenKeepsHandleUntilClose)
{
    TempDir dir;
    CppSQLite3DB db;
    // SQLite creates a database file but not its parent folders, so this open fails. The handle
    // remains after the exception and must still be closed.
    auto e = Thrown([&] { db.open((dir.path() + "/missing/sub/x.db").c_str()); });
    EXPECT_EQ(SQLITE_CANTOPEN, e.errorCode());
    EXPECT_TRUE(db.Isopen());
    db.close();
    EXPECT_FALSE(db.Isopen());
}

TEST(ConfigdbWrapper, BinaryCodecEdgeCases)
{
    unsigned char out[16];
    EXPECT_EQ(1, sqlite3_encode_binary(nullptr, 0, out));
    EXPECT_STREQ("x", (const char*)out);

    const unsigned char zero = 0;
    // One zero byte becomes two non-zero bytes, since the text must be usable as a C string. The
    // returned length leaves out the terminator.
    ASSERT_EQ(2, sqlite3_encode_binary(&zero, 1, out));
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(255, out[1]);
    unsigned char back[4];
    EXPECT_EQ(1, sqlite3_decode_binary(out, back));
    EXPECT_EQ(0, back[0]);

    const unsigned char bad[] = {5, 1, 4, 0};
    EXPECT_EQ(-1, sqlite3_decode_binary(bad, back));
}

TEST(ConfigdbWrapper, BinaryRoundTripHasNoZeroOrQuote)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        auto data = RandomBytes(1000 * seed, seed);
        CppSQLite3Binary blob;
        blob.setBinary(data.data(), (int)data.size());
        const unsigned char* text = blob.getEncoded();
        // The string stops at the first zero byte. A stray zero inside the text would cut the data
        // short, which the length check after decoding would reveal.
        std::string encoded((const char*)text);
        EXPECT_EQ(std::string::npos, encoded.find('\''));

        CppSQLite3Binary again;
        again.setEncoded(text);
        ASSERT_EQ((int)data.size(), again.getBinaryLength());
        EXPECT_EQ(0, std::memcmp(data.data(), again.getBinary(), data.size()));
    }
    CppSQLite3Binary bad;
    const unsigned char badText[] = {5, 1, 4, 0};
    // Setting the text does not throw; it is decoded when the binary is asked for, so that is
    // where the failure appears.
    bad.setEncoded(badText);
    EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Cannot decode binary", Thrown([&] { bad.getBinary(); }).errorMessage());
}

TEST(ConfigdbWrapper, BufferQuotesThroughSqliteFormatter)
{
    CppSQLite3Buffer buf;
    // %Q adds the outer quotes and doubles the inner one. A null pointer becomes the bare word
    // NULL, without quotes.
    EXPECT_STREQ("'O''Brien'", buf.format("%Q", "O'Brien"));
    EXPECT_STREQ("NULL", buf.format("%Q", (const char*)nullptr));
}
