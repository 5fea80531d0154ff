// The page cipher: its on-disk form (checked with openssl and the sqlite3
// command line), the read-modify-write of partial blocks, short reads, and
// the file-system layer through which SQLite keeps every file enciphered.
#include "configdb/sqlite_wrapper.h"
#include "configdb/aes.h"
#include "configdb/encfile.h"
#include "configdb/pagecipher.h"
#include "configdb/pagecipher_vfs.h"
#include "configdb_test_util.h"
#include "platform/winfile.h"
#include "platform/winthread.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace configdb_test;

namespace {

// Gives each test an empty file and its raw descriptor, so the tests can compare what the cipher
// functions return with what lies on disk.
class ConfigdbCipherFile : public testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("blocks.bin");
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }
    // Measures by moving the descriptor's position to the end; the cipher functions are given an
    // explicit offset on each call.
    off_t Size() const { return ::lseek(fd, 0, SEEK_END); }

    TempDir dir;
    std::string path;
    int fd = -1;
};

// Opens a file through the cipher layer directly, below SQLite's pager.
struct VfsFile {
    explicit VfsFile(const std::string& path)
    {
        EXPECT_EQ(SQLITE_OK, PageCipherVfsRegister());
        vfs = sqlite3_vfs_find(kPageCipherVfsName);
        // SQLite's file object lives in memory supplied by the caller. The size is in bytes but
        // counts 8-byte elements here, so the buffer is larger than required. The file pointer
        // aims into it, so the vector must not be resized afterwards.
        storage.resize((size_t)vfs->szOsFile);
        file = reinterpret_cast<sqlite3_file*>(storage.data());
        int out = 0;
        rc = vfs->xOpen(vfs, path.c_str(), file,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out);
    }
    ~VfsFile()
    {
        // Only a file that opened successfully is closed; after a failed open the method table may
        // not be set.
        if (rc == SQLITE_OK) file->pMethods->xClose(file);
    }
    sqlite3_int64 Size()
    {
        // Starts at -1, so a failed size call cannot pass for an empty file.
        sqlite3_int64 size = -1;
        file->pMethods->xFileSize(file, &size);
        return size;
    }
    sqlite3_vfs* vfs;
    std::vector<uint64_t> storage;  // 8-byte aligned
    sqlite3_file* file;
    int rc;
};

}  // namespace

TEST_F(ConfigdbCipherFile, HundredBytesRoundTripInWholeBlocks)
{
    auto data = RandomBytes(100, 1);
    // 100 bytes fill six blocks and part of a seventh, so 7 * 16 = 112 bytes reach the disk, while
    // the return value still counts the caller's 100.
    ASSERT_EQ(100, encSeekAndWrite(fd, 0, data.data(), 100));
    EXPECT_EQ(112, Size());
    std::vector<unsigned char> back(100);
    ASSERT_EQ(100, encSeekAndRead(fd, 0, back.data(), 100));
    EXPECT_EQ(data, back);

    // The file is exactly the blocks enciphered one by one (openssl ECB).
    std::vector<unsigned char> plain(data);
    // The unused 12 bytes of the last block are zeros before enciphering, so the reference input
    // is padded the same way to match byte for byte.
    plain.resize(112, 0);
    WriteBytes(dir.file("plain"), plain);
    ASSERT_EQ(0, OpensslEcb("-e", dir.file("plain"), dir.file("expected")));
    EXPECT_EQ(ReadBytes(dir.file("expected")), ReadBytes(path));
}

TEST_F(ConfigdbCipherFile, PartialBlockWriteKeepsItsNeighbours)
{
    auto data = RandomBytes(528, 2);
    ASSERT_EQ(528, encSeekAndWrite(fd, 0, data.data(), 528));
    const unsigned char patch[4] = {1, 2, 3, 4};
    // Offset 516 lies 4 bytes into the last block, which starts at 512. That block has to be read,
    // deciphered, patched and enciphered again, or bytes 512 to 515 and 520 to 527 would be lost.
    // The file must not grow.
    ASSERT_EQ(4, encSeekAndWrite(fd, 516, patch, 4));
    std::memcpy(&data[516], patch, 4);
    std::vector<unsigned char> back(528);
    ASSERT_EQ(528, encSeekAndRead(fd, 0, back.data(), 528));
    EXPECT_EQ(data, back);
    EXPECT_EQ(528, Size());
}

// A span that crosses two blocks with a ragged start and end, beyond 4 GiB.
TEST_F(ConfigdbCipherFile, SpansUseSixtyFourBitOffsets)
{
    // The offset needs more than 32 bits and lies 7 bytes into a block. The span therefore starts
    // at the block boundary, and 7 + 40 = 47 bytes round up to 48, three blocks.
    const int64_t far = (5LL << 30) + 7;
    auto data = RandomBytes(40, 3);
    ASSERT_EQ(40, encSeekAndWrite(fd, far, data.data(), 40));
    EXPECT_EQ((far & ~15LL) + 48, Size());
    std::vector<unsigned char> back(40);
    ASSERT_EQ(40, encSeekAndRead(fd, far, back.data(), 40));
    EXPECT_EQ(data, back);
    CipherSpan span = CipherSpanOf((uint64_t)far, 40);
    EXPECT_EQ((uint64_t)(far & ~15LL), span.start);
    EXPECT_EQ(7u, span.lead);
    EXPECT_EQ(48u, span.length);
}

TEST_F(ConfigdbCipherFile, ShortReadsCountOnlyWhatTheFileHolds)
{
    auto data = RandomBytes(64, 4);
    ASSERT_EQ(64, encSeekAndWrite(fd, 0, data.data(), 64));
    // The expected count is what lies between the offset and the end of the 64 bytes: from 40 that
    // is 24, from 63 it is 1, and at or past the end it is 0, not an error.
    struct Case {
        int64_t offset;
        int count;
        int present;
    } cases[] = {{0, 64, 64}, {40, 64, 24}, {64, 16, 0}, {1000, 10, 0}, {63, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The filler 0xCC makes the last loop meaningful: the zeros after the present bytes must
        // have been written by the read itself.
        std::vector<unsigned char> back((size_t)c.count, 0xCC);
        EXPECT_EQ(c.present, encSeekAndRead(fd, c.offset, back.data(), c.count));
        for (int i = 0; i < c.present; i++) EXPECT_EQ(data[(size_t)c.offset + (size_t)i], back[(size_t)i]);
        for (int i = c.present; i < c.count; i++) EXPECT_EQ(0, back[(size_t)i]) << i;
    }
}

TEST_F(ConfigdbCipherFile, ZeroBlockOnDiskIsNotZeroPlaintext)
{
    const unsigned char zeros[16] = {0};
    // Written past the cipher, straight to the file. Reading it back must give the AES decryption
    // of a zero block, so a hole or a raw zero fill in a file does not read as zeros.
    ASSERT_EQ(16, ::pwrite(fd, zeros, 16, 0));
    unsigned char back[16];
    ASSERT_EQ(16, encSeekAndRead(fd, 0, back, 16));
    aes_context ctx;
    // This must equal the key in force, otherwise the expected block differs from the one read.
    const unsigned char key[32] = {0x5e, 0x17, 0xa0, 0xc3, 0x9b, 0x2d, 0x48, 0xf6, 0xe1, 0x07, 0x3c,
                                   0xa9, 0x5d, 0xb8, 0x26, 0x4f, 0x0c, 0x9e, 0x3a, 0x71, 0xb5, 0xd2,
                                   0x84, 0x6f, 0xa0, 0x3e, 0x9c, 0x17, 0x85, 0xb2, 0x6d, 0x4e};
    aes_set_key(&ctx, key, 256);
    unsigned char expected[16];
    aes_decrypt(&ctx, zeros, expected);
    EXPECT_EQ(0, std::memcmp(expected, back, 16));
}

TEST_F(ConfigdbCipherFile, HostHandleFunctionsShareTheForm)
{
    HANDLE h = CreateFile(dir.file("host.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    auto data = RandomBytes(70, 5);
    DWORD done = 0;
    // Offset 3 plus 70 bytes makes 73, rounded up to 80. This call reports the enciphered bytes
    // written, unlike encSeekAndWrite, which returns the caller's count.
    ASSERT_TRUE(EncWriteFile(h, 3, data.data(), 70, &done));
    EXPECT_EQ(80u, done);
    std::vector<unsigned char> back(70);
    ASSERT_TRUE(EncReadFile(h, 3, back.data(), 70, &done));
    EXPECT_EQ(data, back);
    CloseHandle(h);

    // The same file is read through a plain descriptor, which shows that the handle functions and
    // the descriptor functions use one layout and one key.
    int other = ::open(dir.file("host.bin").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    std::vector<unsigned char> viaFd(70);
    EXPECT_EQ(70, encSeekAndRead(other, 3, viaFd.data(), 70));
    EXPECT_EQ(data, viaFd);
    ::close(other);
}

TEST(ConfigdbCipherKey, KeyIsASetting)
{
    unsigned char key[32];
    PageCipherGetKey(key);
    EXPECT_EQ(kDefaultKeyHex, Hex(key, 32));
    // A key is 64 hex digits; a wrong length and a character outside hex are both refused.
    EXPECT_FALSE(PageCipherSetKeyHex("abc"));
    EXPECT_FALSE(PageCipherSetKeyHex(std::string(64, 'g').c_str()));
    const std::string other(64, '7');
    ASSERT_TRUE(PageCipherSetKeyHex(other.c_str()));
    PageCipherGetKey(key);
    EXPECT_EQ(other, Hex(key, 32));

    TempDir dir;
    int fd = ::open(dir.file("k.bin").c_str(), O_RDWR | O_CREAT, 0600);
    // Two whole blocks need no padding, so the deciphered file can be compared with the data
    // directly.
    auto data = RandomBytes(32, 6);
    ASSERT_EQ(32, encSeekAndWrite(fd, 0, data.data(), 32));
    ::close(fd);
    ASSERT_EQ(0, OpensslEcb("-d", dir.file("k.bin"), dir.file("k.plain"), other.c_str()));
    EXPECT_EQ(data, ReadBytes(dir.file("k.plain")));
    // The key is a setting of the whole process, so it is put back for the tests that run later.
    PageCipherResetKey();
    PageCipherGetKey(key);
    EXPECT_EQ(kDefaultKeyHex, Hex(key, 32));
}

TEST(ConfigdbCipherVfs, ShortReadZeroFillsAndTruncateKeepsWholeBlocks)
{
    TempDir dir;
    VfsFile f(dir.file("v.bin"));
    ASSERT_EQ(SQLITE_OK, f.rc);
    auto data = RandomBytes(100, 7);
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xWrite(f.file, data.data(), 100, 0));
    EXPECT_EQ(112, f.Size());

    std::vector<unsigned char> back(200, 0xCC);
    // SQLite expects a read past the end to return this code with the rest of the buffer zeroed;
    // the pager relies on those zeros. A read that starts wholly past the end, as at 500 below,
    // gets the same code.
    EXPECT_EQ(SQLITE_IOERR_SHORT_READ, f.file->pMethods->xRead(f.file, back.data(), 200, 0));
    EXPECT_EQ(0, std::memcmp(data.data(), back.data(), 100));
    for (size_t i = 100; i < 200; i++) ASSERT_EQ(0, back[i]) << i;
    EXPECT_EQ(SQLITE_IOERR_SHORT_READ, f.file->pMethods->xRead(f.file, back.data(), 10, 500));

    // Cutting at 50 would leave a fragment of the fourth block that cannot be deciphered, so the
    // size is rounded up to 64 and the first 50 bytes stay readable.
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xTruncate(f.file, 50));
    EXPECT_EQ(64, f.Size());
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xRead(f.file, back.data(), 50, 0));
    EXPECT_EQ(0, std::memcmp(data.data(), back.data(), 50));
}

TEST(ConfigdbCipherVfs, SizeHintExtendsWithEncipheredZeros)
{
    TempDir dir;
    VfsFile f(dir.file("h.bin"));
    ASSERT_EQ(SQLITE_OK, f.rc);
    auto data = RandomBytes(1000, 8);
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xWrite(f.file, data.data(), 1000, 0));
    int chunk = 4096;
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xFileControl(f.file, SQLITE_FCNTL_CHUNK_SIZE, &chunk));
    // The hint is rounded up to whole chunks: 10000 becomes 3 * 4096 = 12288. The added part has
    // to be written as enciphered zeros, since raw zeros on disk would decipher to something else.
    // The check starts at 1008, the end of the 63 blocks that hold the first 1000 bytes.
    sqlite3_int64 hint = 10000;
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xFileControl(f.file, SQLITE_FCNTL_SIZE_HINT, &hint));
    EXPECT_EQ(12288, f.Size());
    std::vector<unsigned char> back(12288, 0xCC);
    ASSERT_EQ(SQLITE_OK, f.file->pMethods->xRead(f.file, back.data(), 12288, 0));
    EXPECT_EQ(0, std::memcmp(data.data(), back.data(), 1000));
    for (size_t i = 1008; i < back.size(); i++) ASSERT_EQ(0, back[i]) << i;
}

// A database made through the wrapper is, deciphered by openssl, a sound
// SQLite file; on disk it shows none of its names.
TEST(ConfigdbCipherVfs, DatabaseDeciphersToAValidSqliteFile)
{
    TempDir dir;
    const std::string dbPath = dir.file("c.db");
    {
        CppSQLite3DB db;
        db.open(dbPath.c_str());
        db.execDML("create table SecretTableName (ID INTEGER PRIMARY KEY AUTOINCREMENT, Word TEXT)");
        for (int i = 0; i < 300; i++)
            db.execDML("insert into SecretTableName(Word) values(?)", {"VisibleWord" + std::to_string(i)});
        db.execDML("create index SecretIndexName on SecretTableName(Word)");
        // Memory mapping has to stay off, because mapped pages would reach the engine without
        // passing through the cipher's read.
        EXPECT_EQ(0, db.execScalar("PRAGMA mmap_size"));
        CppSQLite3Query mode = db.execQuery("PRAGMA journal_mode=WAL");
        EXPECT_STRNE("wal", mode.getStringField(0));
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(dbPath.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, st.st_size % 16);

    // Prints runs of at least six printable characters; the three texts searched for are longer,
    // so they would appear if a page were stored in the clear.
    std::string strings = RunCommand("strings -n 6 '" + dbPath + "'");
    EXPECT_EQ(std::string::npos, strings.find("SecretTableName"));
    EXPECT_EQ(std::string::npos, strings.find("VisibleWord"));
    EXPECT_EQ(std::string::npos, strings.find("SQLite format"));

    const std::string plain = dir.file("plain.db");
    ASSERT_EQ(0, OpensslEcb("-d", dbPath, plain));
    EXPECT_EQ("ok\n", RunCommand("sqlite3 '" + plain + "' 'PRAGMA integrity_check'"));
    std::string schema = RunCommand("sqlite3 '" + plain + "' .schema");
    EXPECT_NE(std::string::npos, schema.find("SecretTableName"));
    EXPECT_NE(std::string::npos, schema.find("SecretIndexName"));
    EXPECT_EQ("300\n", RunCommand("sqlite3 '" + plain + "' 'select count(*) from SecretTableName'"));
}

TEST(ConfigdbCipherVfs, FixtureFromSqliteAndOpensslOpens)
{
    TempDir dir;
    const std::string plain = dir.file("fixture.db");
    // Starts as a failure, so the fixture counts as made only if the command reports success.
    int status = -1;
    RunCommand("sqlite3 '" + plain +
                   "' \"create table Users(ID INTEGER PRIMARY KEY, UserName TEXT); "
                   "insert into Users(UserName) values('alice'),('bob');\"",
               &status);
    ASSERT_EQ(0, status);
    // Page sizes are multiples of 16, so the plain file needs no padding.
    ASSERT_EQ(0u, ReadBytes(plain).size() % 16);
    const std::string enc = dir.file("enc.db");
    ASSERT_EQ(0, OpensslEcb("-e", plain, enc));

    CppSQLite3DB db;
    db.open(enc.c_str());
    CppSQLite3Table t = db.getTable("select UserName from Users order by ID");
    ASSERT_EQ(2, t.numRows());
    t.setRow(1);
    EXPECT_STREQ("bob", t.fieldValue(0));
    db.execDML("insert into Users(UserName) values('carol')");
    // The file is closed before openssl reads it, so the row added through the cipher is part of
    // what is deciphered.
    db.close();

    ASSERT_EQ(0, OpensslEcb("-d", enc, dir.file("back.db")));
    EXPECT_EQ("alice\nbob\ncarol\n", RunCommand("sqlite3 '" + dir.file("back.db") + "' 'select UserName from Users'"));
}

// Sorting beyond the cache spills to temporary files, which go through the
// cipher as well; the result must still be right.
TEST(ConfigdbCipherVfs, TemporaryFilesWorkThroughTheCipher)
{
    TempDir dir;
    CppSQLite3DB db;
    db.open(dir.file("tmp.db").c_str());
    // Temporary data goes to files, and the cache holds only ten pages, while 3000 rows with 200
    // bytes of padding each take some 600000 bytes. The sort below cannot stay within that cache.
    db.execDML("PRAGMA temp_store=FILE");
    db.execDML("PRAGMA cache_size=10");
    db.execDML("create table n (v INTEGER, pad TEXT)");
    db.execDML("BEGIN");
    // 3001 is prime and does not divide 7919, so the 3000 values are all different and in
    // scattered order.
    for (int i = 0; i < 3000; i++) db.execDML("insert into n values(?, ?)", {(i * 7919) % 3001, std::string(200, 'p')});
    db.execDML("COMMIT");
    // The padding is the same in each row, so v alone decides the order. With distinct values the
    // sequence must fall strictly, and a lost or doubled row shows up there or in the count.
    CppSQLite3Query q = db.execQuery("select v from n order by pad, v desc");
    int previous = 1 << 30, rows = 0;
    for (; !q.eof(); q.nextRow(), rows++) {
        int v = q.getIntField(0);
        ASSERT_LT(v, previous);
        previous = v;
    }
    EXPECT_EQ(3000, rows);
    db.execDML("VACUUM");
    EXPECT_STREQ("ok", db.execQuery("PRAGMA integrity_check").getStringField(0));
}

// A transaction over two files commits through a super journal, which the
// engine creates exclusively; both files must hold the rows afterwards.
TEST(ConfigdbCipherVfs, AttachedDatabasesCommitTogether)
{
    TempDir dir;
    CppSQLite3DB db;
    db.open(dir.file("main.db").c_str());
    db.execDML("create table a (v INTEGER)");
    db.execDML("attach database ? as other", {dir.file("other.db")});
    db.execDML("create table other.b (v INTEGER)");
    // The explicit transaction joins both inserts; without it each would commit by itself and
    // touch only one file.
    db.execDML("BEGIN");
    db.execDML("insert into a values(1)");
    db.execDML("insert into other.b values(2)");
    db.execDML("COMMIT");
    db.close();

    CppSQLite3DB check;
    check.open(dir.file("other.db").c_str());
    EXPECT_EQ(2, check.execScalar("select v from b"));
    // One file is checked through the wrapper and the other through openssl and the command line,
    // so the commit is confirmed both through the cipher layer and outside it.
    ASSERT_EQ(0, OpensslEcb("-d", dir.file("main.db"), dir.file("main.plain")));
    EXPECT_EQ("1\n", RunCommand("sqlite3 '" + dir.file("main.plain") + "' 'select v from a'"));
}
