// The data-transfer commands through request blocks: reads and writes in
// every form, the range rule, the access rules, VERIFY, COMPARE AND WRITE,
// WRITE SAME and SYNCHRONIZE CACHE.
#include "unit_fixture.h"

#include "scsi/session_view.h"
#include "scsi/unit_seams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// 4 MiB is 8192 blocks of 512 bytes, so the valid LBAs run from 0 to 8191 and kBlocks is the first
// one outside.
constexpr LONGLONG kUnitBytes = 4 << 20;
constexpr ULONG kBlocks = kUnitBytes / 512;

// Gives each test its own memory unit and session. TearDown runs even when an ASSERT ends the body
// early, so hooks installed by one test cannot reach the next.
class DataTransfer : public ::testing::Test {
protected:
    void TearDown() override { SetScsiUnitHooks(nullptr); }
    UCHAR Run(TestSrb& t) { return (*m_unit)->ScsiCommand(&t.srb); }

    // Writes count blocks of a pattern at lba with WRITE(16); returns the data.
    std::vector<UCHAR> WriteBlocks(ULONGLONG lba, ULONG count, ULONG seed)
    {
        TestSrb t(m_session, Cdb16(0x8A, lba, count), SRB_DATA_OUT, count * 512);
        FillPattern(t.data(), count * 512, seed);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t));
        return std::vector<UCHAR>(t.data(), t.data() + count * 512);
    }
    // Also checks the reported length, so a read that succeeds but moves fewer bytes fails here
    // and not in the caller's comparison.
    std::vector<UCHAR> ReadBlocks(ULONGLONG lba, ULONG count)
    {
        TestSrb t(m_session, Cdb16(0x88, lba, count), SRB_DATA_IN, count * 512);
        EXPECT_EQ(SCSI_CMD_DONE, Run(t));
        EXPECT_EQ(count * 512, t.srb.DataTransferLength);
        return std::vector<UCHAR>(t.data(), t.data() + count * 512);
    }

    std::unique_ptr<TestUnit> m_unit = MemoryUnit(kUnitBytes);
    ScopedSession m_session;
};

struct FormCase {
    const char* name;
    UCHAR readOp, writeOp;
    int form;  // 6, 10 or 16
};

class TransferForms : public DataTransfer, public ::testing::WithParamInterface<FormCase> {
protected:
    // Picks the CDB layout for the current parameter, letting one test body cover three forms. The
    // casts narrow the count: the 6-byte form has 8 bits for it, so 256 would turn into 0.
    std::vector<UCHAR> Cdb(UCHAR op, ULONG lba, ULONG count)
    {
        switch (GetParam().form) {
        case 6: return Cdb6(op, lba, static_cast<UCHAR>(count));
        case 10: return Cdb10(op, lba, static_cast<USHORT>(count));
        default: return Cdb16(op, lba, count);
        }
    }
};

TEST_P(TransferForms, WriteThenReadReturnsTheData)
{
    const FormCase& c = GetParam();
    // Eight blocks of 512 bytes match the 4096-byte buffer, so the CDB and the data agree on the
    // length.
    TestSrb write(m_session, Cdb(c.writeOp, 100, 8), SRB_DATA_OUT, 4096);
    FillPattern(write.data(), 4096, 7);
    ASSERT_EQ(SCSI_CMD_DONE, Run(write));
    EXPECT_EQ(4096u, write.srb.DataTransferLength);
    // A write is finished in two steps: ScsiCommand stores the data, then WriteComplete is called
    // on the same block. The status is checked after the second step.
    EXPECT_TRUE((*m_unit)->WriteComplete(&write.srb));
    EXPECT_EQ(SCSISTAT_GOOD, write.status());

    TestSrb read(m_session, Cdb(c.readOp, 100, 8), SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, Run(read));
    EXPECT_EQ(4096u, read.srb.DataTransferLength);
    EXPECT_EQ(0, memcmp(read.data(), write.data(), 4096));
}

TEST_P(TransferForms, RangeEndsExactlyAtTheLastBlock)
{
    const FormCase& c = GetParam();
    ULONG last = c.form == 6 ? 0x1FFFFF : kBlocks;  // READ(6) addresses 21 bits
    if (c.form == 6)
        GTEST_SKIP() << "the unit is larger than READ(6) can address";
    // With 8192 blocks this reads 8190 and 8191, the last two. The next command starts one block
    // later and would need block 8192, so it fails as a whole and reports no bytes, not even for
    // the valid block 8191.
    TestSrb edge(m_session, Cdb(c.readOp, last - 2, 2), SRB_DATA_IN, 1024);
    EXPECT_EQ(SCSI_CMD_DONE, Run(edge));
    TestSrb beyond(m_session, Cdb(c.readOp, last - 1, 2), SRB_DATA_IN, 1024);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(beyond));
    EXPECT_EQ(0x5, beyond.key());
    EXPECT_EQ(0x21, beyond.asc());
    EXPECT_EQ(0u, beyond.srb.DataTransferLength);
}

TEST_P(TransferForms, ZeroBlocksTransferNothingAndSucceed)
{
    TestSrb read(m_session, Cdb(GetParam().readOp, 5, 0), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_DONE, Run(read));
    EXPECT_EQ(SCSISTAT_GOOD, read.status());
    EXPECT_EQ(0u, read.srb.DataTransferLength);
}

INSTANTIATE_TEST_SUITE_P(Forms, TransferForms,
                         ::testing::Values(FormCase{"Six", 0x08, 0x0A, 6},
                                           FormCase{"Ten", 0x28, 0x2A, 10},
                                           FormCase{"Sixteen", 0x88, 0x8A, 16}),
                         [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

TEST_F(DataTransfer, ShortDataWritesOnlyWhatArrived)
{
    std::vector<UCHAR> before = ReadBlocks(10, 4);
    // The CDB names four blocks, but just 1024 bytes arrive. Blocks 10 and 11 take the new data
    // while 12 and 13 keep what was read beforehand.
    TestSrb write(m_session, Cdb16(0x8A, 10, 4), SRB_DATA_OUT, 1024);
    FillPattern(write.data(), 1024, 3);
    ASSERT_EQ(SCSI_CMD_DONE, Run(write));
    EXPECT_EQ(1024u, write.srb.DataTransferLength);
    std::vector<UCHAR> after = ReadBlocks(10, 4);
    EXPECT_EQ(0, memcmp(after.data(), write.data(), 1024));
    EXPECT_EQ(0, memcmp(after.data() + 1024, before.data() + 1024, 1024));
}

// Data that end inside a block (the initiator sent less than the CDB
// names): the block is patched, the rest of it kept, and the session counts
// the bytes that arrived.
TEST_F(DataTransfer, DataEndingInsideABlockPatchThatBlockOnly)
{
    std::vector<UCHAR> before = ReadBlocks(10, 4);
    const ULONGLONG written = SessionBytesWritten(m_session);
    // 1224 bytes are two whole blocks and 200 bytes of a third. Block 12 must keep its last 312
    // bytes, which takes a read of the old block before it is written back.
    TestSrb write(m_session, Cdb16(0x8A, 10, 4), SRB_DATA_OUT, 1224);
    FillPattern(write.data(), 1224, 5);
    ASSERT_EQ(SCSI_CMD_DONE, Run(write));
    EXPECT_EQ(1224u, write.srb.DataTransferLength);
    std::vector<UCHAR> after = ReadBlocks(10, 4);
    EXPECT_EQ(0, memcmp(after.data(), write.data(), 1224));
    EXPECT_EQ(0, memcmp(after.data() + 1224, before.data() + 1224, 2048 - 1224));
    // The counter grows by the 1224 bytes received, not by the 1536 of the touched blocks nor the
    // 2048 the CDB names.
    EXPECT_EQ(written + 1224, SessionBytesWritten(m_session));
}

TEST_F(DataTransfer, FlagsBeyondTheCommandAreRefused)
{
    // The last argument sets flag bits in the CDB. An unsupported flag must be refused as an
    // invalid field, not ignored, or the initiator would believe it was honoured.
    TestSrb read(m_session, Cdb16(0x88, 0, 1, 0x20), SRB_DATA_IN, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(read));
    EXPECT_EQ(0x24, read.asc());
    TestSrb verify(m_session, Cdb10(0x2E, 0, 1, 0x20), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(verify));
    EXPECT_EQ(0x24, verify.asc());
}

struct AccessCase {
    const char* name;
    // A negative value also drops the session's connection. The other values go into the client
    // record as they are.
    int access;        // client record's kind; -1: no client record, no connection
    ULONG options;
    UCHAR status;      // of the write
    UCHAR asc;
    bool lands;        // the data reach the medium
};

class AccessRules : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessRules, DecideWhatAWriteDoes)
{
    const AccessCase& c = GetParam();
    auto unit = MemoryUnit(1 << 20, c.options);
    // The second argument is -1 for the row without a connection and 0 for the others; the access
    // kind itself arrives through the client record.
    ScopedSession session("iqn.2026-01.test:client", c.access < 0 ? -1 : 0);
    _CLIENTCONFIG client{};
    client.bAccess = static_cast<UCHAR>(c.access < 0 ? 0 : c.access);
    // Without this condition the negative row would get a record too and test something else.
    if (c.access >= 0)
        SetTestSessionClient(session, &client);
    TestSrb write(session, Cdb10(0x2A, 4, 1), SRB_DATA_OUT, 512);
    FillPattern(write.data(), 512, 9);
    (*unit)->ScsiCommand(&write.srb);
    EXPECT_EQ(c.status, write.status());
    // The additional sense code means something just after a failure, and the full length just
    // after a success, so each outcome has its own check.
    if (c.status != SCSISTAT_GOOD)
        EXPECT_EQ(c.asc, write.asc());
    else
        EXPECT_EQ(512u, write.srb.DataTransferLength);

    // A second session reads the result, so the check sees the shared medium whatever the writer
    // was allowed to do.
    ScopedSession reader("iqn.2026-01.test:reader", 0);
    TestSrb read(reader, Cdb10(0x28, 4, 1), SRB_DATA_IN, 512);
    ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&read.srb));
    // Checks both directions: an accepted write must be on the medium, and a refused one must have
    // left no trace, whatever its sense said.
    EXPECT_EQ(c.lands, memcmp(read.data(), write.data(), 512) == 0);
}

// Several rows repeat with and without UNIT_OPTION_REPORT_READONLY. The expected answer is the
// same in both, so that option may change what is reported but not whether a write is refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AccessRules,
    ::testing::Values(
        AccessCase{"ReadWrite", ISCSI_ACCESS_READ_WRITE, 0, SCSISTAT_GOOD, 0, true},
        // Refused even when the unit does not report read-only in MODE SENSE.
        AccessCase{"ReadOnlyRefused", ISCSI_ACCESS_READ_ONLY, 0, SCSISTAT_CHECK_CONDITION, 0x27, false},
        AccessCase{"ReadOnlyUnitRefused", ISCSI_ACCESS_READ_WRITE, UNIT_OPTION_READ_ONLY,
                   SCSISTAT_CHECK_CONDITION, 0x27, false},
        AccessCase{"RefuseRefused", ISCSI_ACCESS_REFUSE, 0, SCSISTAT_CHECK_CONDITION, 0x27, false},
        AccessCase{"ReadOnlyReported", ISCSI_ACCESS_READ_ONLY, UNIT_OPTION_REPORT_READONLY,
                   SCSISTAT_CHECK_CONDITION, 0x27, false},
        AccessCase{"ReadOnlyUnitReported", ISCSI_ACCESS_READ_WRITE,
                   UNIT_OPTION_READ_ONLY | UNIT_OPTION_REPORT_READONLY, SCSISTAT_CHECK_CONDITION,
                   0x27, false},
        AccessCase{"RefuseReported", ISCSI_ACCESS_REFUSE, UNIT_OPTION_REPORT_READONLY,
                   SCSISTAT_CHECK_CONDITION, 0x27, false},
        AccessCase{"NoConnection", -1, UNIT_OPTION_REPORT_READONLY, SCSISTAT_CHECK_CONDITION, 0x27,
                   false},
        // No private store exists: a medium error, never the shared medium.
        AccessCase{"VirtualWriteWithoutStore", ISCSI_ACCESS_VIRTUAL_WRITE, 0,
                   SCSISTAT_CHECK_CONDITION, 0x10, false}),
    [](const ::testing::TestParamInfo<AccessCase>& i) { return std::string(i.param.name); });

TEST_F(DataTransfer, VirtualWriteClientsUseOnlyTheirPrivateStore)
{
    // Static, so that the lambdas can use it without a capture. It stands for the client's private
    // copy of the medium, addressed by byte offset.
    static std::vector<UCHAR> store(1 << 20, 0);
    ScsiUnitHooks hooks{};
    hooks.SnapshotRead = [](CSnapshot*, LARGE_INTEGER offset, ULONG length, void* buffer) {
        memcpy(buffer, store.data() + offset.QuadPart, length);
        return 0;
    };
    hooks.SnapshotWrite = [](CSnapshot*, LARGE_INTEGER offset, ULONG length, void* buffer) {
        memcpy(store.data() + offset.QuadPart, buffer, length);
        return 0;
    };
    SetScsiUnitHooks(&hooks);
    ScopedSession client("iqn.2026-01.test:vw", ISCSI_ACCESS_VIRTUAL_WRITE);
    // The value is just a non-null marker for "has a store". The hooks ignore the pointer, and it
    // must not be dereferenced.
    SetTestSessionSnapshot(client, reinterpret_cast<CSnapshot*>(0x10));
    TestSrb write(client, Cdb10(0x2A, 2, 1), SRB_DATA_OUT, 512);
    FillPattern(write.data(), 512, 4);
    ASSERT_EQ(SCSI_CMD_DONE, (*m_unit)->ScsiCommand(&write.srb));
    // LBA 2 times 512 is byte 1024 of the store.
    EXPECT_EQ(0, memcmp(store.data() + 1024, write.data(), 512));
    // This read uses the fixture's ordinary session, so it sees the shared medium, where the
    // client's data must not appear.
    std::vector<UCHAR> shared = ReadBlocks(2, 1);
    EXPECT_NE(0, memcmp(shared.data(), write.data(), 512));
    // The same client must read its own write back, which requires reads to be routed to the store
    // as well as writes.
    TestSrb read(client, Cdb10(0x28, 2, 1), SRB_DATA_IN, 512);
    ASSERT_EQ(SCSI_CMD_DONE, (*m_unit)->ScsiCommand(&read.srb));
    EXPECT_EQ(0, memcmp(read.data(), write.data(), 512));
}

TEST_F(DataTransfer, AFullPrivateStoreIsSpaceAllocationFailed)
{
    static int flushes = 0;
    ScsiUnitHooks hooks{};
    hooks.SnapshotWrite = [](CSnapshot*, LARGE_INTEGER offset, ULONG, void*) {
        // The store is full from byte 4096 on: LBA 8 hits the limit exactly, while LBA 1 at byte
        // 512 still fits.
        return offset.QuadPart >= 4096 ? RC_WIN32_DISK_FULL : 0;
    };
    // The comma expression counts the call and returns 0 for success.
    hooks.SnapshotFlush = [](CSnapshot*) { return ++flushes, 0; };
    SetScsiUnitHooks(&hooks);
    ScopedSession client("iqn.2026-01.test:vw", ISCSI_ACCESS_VIRTUAL_WRITE);
    SetTestSessionSnapshot(client, reinterpret_cast<CSnapshot*>(0x10));
    TestSrb full(client, Cdb10(0x2A, 8, 1), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, (*m_unit)->ScsiCommand(&full.srb));
    // The disk-full result becomes key 7 with 0x27/0x07, so the initiator can tell a lack of space
    // from plain write protection, whose qualifier differs.
    EXPECT_EQ(0x7, full.key());
    EXPECT_EQ(0x27, full.asc());
    EXPECT_EQ(0x07, full.ascq());
    // FUA and SYNCHRONIZE CACHE flush the client's store, where its writes are.
    TestSrb fua(client, Cdb10(0x2A, 1, 1, 0x08), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_DONE, (*m_unit)->ScsiCommand(&fua.srb));
    TestSrb sync(client, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, (*m_unit)->ScsiCommand(&sync.srb));
    // One flush from the FUA write and one from SYNCHRONIZE CACHE; the failed write must not have
    // added another.
    EXPECT_EQ(2, flushes);
}

TEST(CdImage, RefusesWritesAndServesReads)
{
    TempDir dir;
    std::string iso = dir.file("disc.iso");
    // Eight CD blocks of 2048 bytes. LBAs on this unit count in these larger blocks, unlike the
    // 512-byte blocks elsewhere in these tests.
    std::vector<UCHAR> bytes(8 * 2048);
    FillPattern(bytes.data(), bytes.size(), 11);
    int fd = open(iso.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    TestUnit cd(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, ISCSI_TARGET_TYPE_CDROM, iso, 0);
    ASSERT_EQ(0u, cd.initResult);
    ScopedSession session;
    TestSrb write(session, Cdb10(0x2A, 1, 1), SRB_DATA_OUT, 2048);
    EXPECT_EQ(SCSI_CMD_FAILED, cd->ScsiCommand(&write.srb));
    // 0x20 is an invalid operation code: a CD unit does not offer the write at all, where a
    // protected disk would answer 0x27.
    EXPECT_EQ(0x20, write.asc());
    TestSrb read(session, Cdb10(0x28, 1, 2), SRB_DATA_IN, 4096);
    ASSERT_EQ(SCSI_CMD_DONE, cd->ScsiCommand(&read.srb));
    // LBA 1 starts at byte 2048, and two blocks make the 4096 bytes compared.
    EXPECT_EQ(0, memcmp(read.data(), bytes.data() + 2048, 4096));
}

TEST_F(DataTransfer, VerifyWithoutByteCheckReadsTheRange)
{
    TestSrb ok(m_session, Cdb16(0x8F, 0, 4096), SRB_NO_DATA, 0);  // 2 MiB in chunks
    EXPECT_EQ(SCSI_CMD_DONE, Run(ok));
    EXPECT_EQ(SCSISTAT_GOOD, ok.status());
    // The unit reads the blocks itself and nothing goes to the initiator, so the length stays 0
    // even though 2 MiB were checked.
    EXPECT_EQ(0u, ok.srb.DataTransferLength);
    TestSrb outside(m_session, Cdb10(0x2F, kBlocks - 1, 2), SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(outside));
    EXPECT_EQ(0x21, outside.asc());
    // 0x04 sets the upper bit of the byte-check field, giving 10b. The supported values used here
    // are 00b, which just reads, and 01b, which compares.
    TestSrb badCheck(m_session, Cdb16(0x8F, 0, 1, 0x04), SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(badCheck));
    EXPECT_EQ(0x24, badCheck.asc());
}

TEST_F(DataTransfer, VerifyByteCheckReportsTheFirstDifferingBlock)
{
    std::vector<UCHAR> data = WriteBlocks(50, 4, 21);
    // With 0x02 set, the initiator sends the expected data, so VERIFY now has a data-out phase and
    // counts its bytes.
    TestSrb same(m_session, Cdb16(0x8F, 50, 4, 0x02), SRB_DATA_OUT, 2048);
    memcpy(same.data(), data.data(), 2048);
    EXPECT_EQ(SCSI_CMD_DONE, Run(same));
    EXPECT_EQ(SCSISTAT_GOOD, same.status());
    EXPECT_EQ(2048u, same.srb.DataTransferLength);

    TestSrb differs(m_session, Cdb16(0x8F, 50, 4, 0x02), SRB_DATA_OUT, 2048);
    memcpy(differs.data(), data.data(), 2048);
    // Flips one byte in the third of the four blocks, at byte 17 of that block.
    differs.data()[2 * 512 + 17] ^= 0xFF;
    EXPECT_EQ(SCSI_CMD_FAILED, Run(differs));
    EXPECT_EQ(0xE, differs.key());
    EXPECT_EQ(0x1D, differs.asc());
    // Bytes 3 to 6 of the sense data hold the information field. It gives the offset from the
    // start of the range, so block 52 is reported as 2.
    EXPECT_EQ(2u, GetBE32(differs.srb.Sense + 3));
}

TEST_F(DataTransfer, CompareAndWriteWritesOnlyWhenTheBlockMatches)
{
    std::vector<UCHAR> original = WriteBlocks(7, 1, 31);
    // A count of 1 needs two blocks of data: the first 512 bytes are compared with the medium, the
    // second 512 are written if they match.
    TestSrb swap(m_session, Cdb16(0x89, 7, 1), SRB_DATA_OUT, 1024);
    memcpy(swap.data(), original.data(), 512);
    FillPattern(swap.data() + 512, 512, 32);
    ASSERT_EQ(SCSI_CMD_DONE, Run(swap));
    EXPECT_EQ(1024u, swap.srb.DataTransferLength);
    EXPECT_TRUE((*m_unit)->WriteComplete(&swap.srb));
    EXPECT_EQ(SCSISTAT_GOOD, swap.status());
    std::vector<UCHAR> now = ReadBlocks(7, 1);
    EXPECT_EQ(0, memcmp(now.data(), swap.data() + 512, 512));

    // Repeats the comparison with the original contents, which the first command has replaced. It
    // must fail as a miscompare and leave the new block in place.
    TestSrb stale(m_session, Cdb16(0x89, 7, 1), SRB_DATA_OUT, 1024);
    memcpy(stale.data(), original.data(), 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(stale));
    EXPECT_EQ(0xE, stale.key());
    EXPECT_EQ(0x1D, stale.asc());
    EXPECT_EQ(ReadBlocks(7, 1), now);
}

TEST_F(DataTransfer, CompareAndWriteRefusesOtherShapes)
{
    // More than one block is refused as an invalid CDB field even though the buffer of 2048 bytes
    // fits the count.
    TestSrb twoBlocks(m_session, Cdb16(0x89, 0, 2), SRB_DATA_OUT, 2048);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(twoBlocks));
    EXPECT_EQ(0x24, twoBlocks.asc());
    // Here the CDB is valid, but one block needs exactly 1024 bytes of data, not 1536. The sense
    // is therefore key 5 without an additional code.
    TestSrb threeBlocksOfData(m_session, Cdb16(0x89, 0, 1), SRB_DATA_OUT, 1536);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(threeBlocksOfData));
    EXPECT_EQ(0x5, threeBlocksOfData.key());
    EXPECT_EQ(0x00, threeBlocksOfData.asc());
}

TEST_F(DataTransfer, CompareAndWriteIsAtomicAgainstOtherCompareAndWrites)
{
    // Four threads each add one to a counter in block 0 a bounded number of
    // times, retrying on miscompare; lost updates would show in the total.
    constexpr int kThreads = 4;
    constexpr int kIncrements = 50;
    constexpr int kMaxAttempts = 100000;
    // Shared by the threads as a common limit, so that a compare that never matches ends the test
    // with a failure and does not hang it.
    std::atomic<int> attempts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Each thread works through a session of its own, so the exclusion has to come from
            // the unit and not from the session.
            ScopedSession session;
            for (int done = 0; done < kIncrements && attempts.load() < kMaxAttempts;) {
                attempts.fetch_add(1);
                TestSrb read(session, Cdb16(0x88, 0, 1), SRB_DATA_IN, 512);
                if ((*m_unit)->ScsiCommand(&read.srb) != SCSI_CMD_DONE)
                    continue;
                TestSrb cas(session, Cdb16(0x89, 0, 1), SRB_DATA_OUT, 1024);
                // Both halves start from the block just read, and then the counter in the second
                // half is raised by one. The first half is thus the expected old value, the second
                // its successor.
                memcpy(cas.data(), read.data(), 512);
                memcpy(cas.data() + 512, read.data(), 512);
                PutBE32(cas.data() + 512, GetBE32(read.data()) + 1);
                // A miscompare means another thread got in between. The loop then reads again,
                // because a retry with the old value could not succeed.
                if ((*m_unit)->ScsiCommand(&cas.srb) == SCSI_CMD_DONE)
                    ++done;
            }
        });
    // The threads use locals of this function by reference, so they must be joined before the
    // totals are read and before it returns.
    for (auto& thread : threads)
        thread.join();
    ASSERT_LT(attempts.load(), kMaxAttempts);
    // Four threads with 50 increments each give 200, counted from the zero a new memory unit
    // starts with.
    EXPECT_EQ(static_cast<ULONG>(kThreads * kIncrements), GetBE32(ReadBlocks(0, 1).data()));
}

TEST_F(DataTransfer, WriteSameFillsManyBlocksFromOne)
{
    ULONG count = 5000;  // more than one scratch chunk
    TestSrb same(m_session, Cdb16(0x93, 1000, count), SRB_DATA_OUT, 512);
    FillPattern(same.data(), 512, 41);
    ASSERT_EQ(SCSI_CMD_DONE, Run(same));
    // The command moved one block; the target's length check must hold.
    EXPECT_EQ(512u, same.srb.DataTransferLength);
    EXPECT_TRUE((*m_unit)->WriteComplete(&same.srb));
    EXPECT_EQ(SCSISTAT_GOOD, same.status());
    // Samples the first two blocks, one in the middle and the last, 1000 + 5000 - 1 = 5999. Block
    // 6000 is the first that must stay unchanged.
    for (ULONG lba : {1000u, 1001u, 3047u, 5999u}) {
        std::vector<UCHAR> block = ReadBlocks(lba, 1);
        EXPECT_EQ(0, memcmp(block.data(), same.data(), 512)) << lba;
    }
    std::vector<UCHAR> after = ReadBlocks(6000, 1);
    EXPECT_NE(0, memcmp(after.data(), same.data(), 512));

    // The 10-byte form covers blocks 10 to 12; checking 12 shows that it reached the last one.
    TestSrb ten(m_session, Cdb10(0x41, 10, 3), SRB_DATA_OUT, 512);
    FillPattern(ten.data(), 512, 42);
    ASSERT_EQ(SCSI_CMD_DONE, Run(ten));
    EXPECT_EQ(0, memcmp(ReadBlocks(12, 1).data(), ten.data(), 512));
}

TEST_F(DataTransfer, WriteSameWithUnmapZeroesTheRange)
{
    WriteBlocks(200, 16, 51);
    // 0x08 is the UNMAP bit. The data block sent is a pattern and not zeros, so reading zeros
    // shows that the range was unmapped rather than filled from the block.
    TestSrb unmap(m_session, Cdb16(0x93, 200, 16, 0x08), SRB_DATA_OUT, 512);
    FillPattern(unmap.data(), 512, 52);
    ASSERT_EQ(SCSI_CMD_DONE, Run(unmap));
    EXPECT_EQ(std::vector<UCHAR>(16 * 512, 0), ReadBlocks(200, 16));
}

TEST_F(DataTransfer, WriteSameErrors)
{
    // A count of zero is refused and not taken to mean "to the end of the medium", which would
    // overwrite nearly the whole unit.
    TestSrb zero(m_session, Cdb16(0x93, 5, 0), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(zero));
    EXPECT_EQ(0x24, zero.asc());
    // Both the LBA and the count are wrong here. The answer is 0x21, so the start address is
    // checked before the count.
    TestSrb zeroBeyond(m_session, Cdb16(0x93, kBlocks + 5, 0), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(zeroBeyond));
    EXPECT_EQ(0x21, zeroBeyond.asc());
    TestSrb outside(m_session, Cdb16(0x93, kBlocks - 1, 2), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(outside));
    EXPECT_EQ(0x21, outside.asc());
    // The command takes exactly one block of data, however many blocks it fills.
    TestSrb twoBlocks(m_session, Cdb16(0x93, 0, 4), SRB_DATA_OUT, 1024);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(twoBlocks));
    EXPECT_EQ(0x00, twoBlocks.asc());
    // 0x10 is the ANCHOR bit, which is refused here as it is for UNMAP.
    TestSrb flags(m_session, Cdb16(0x93, 0, 4, 0x10), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, Run(flags));
    EXPECT_EQ(0x24, flags.asc());
}

TEST_F(DataTransfer, WriteSameFromAReadOnlyClientNeverZeroes)
{
    // A local unit replaces the fixture's because the test needs the option that reports
    // read-only.
    auto unit = MemoryUnit(1 << 20, UNIT_OPTION_REPORT_READONLY);
    ScopedSession writer;
    TestSrb fill(writer, Cdb16(0x93, 0, 8), SRB_DATA_OUT, 512);
    FillPattern(fill.data(), 512, 61);
    ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&fill.srb));
    ScopedSession reader;
    _CLIENTCONFIG readOnly{};
    readOnly.bAccess = ISCSI_ACCESS_READ_ONLY;
    SetTestSessionClient(reader, &readOnly);
    // Unmapping sends no pattern to the medium, yet it destroys data, so it needs the same access
    // check as an ordinary write.
    TestSrb unmap(reader, Cdb16(0x93, 0, 8, 0x08), SRB_DATA_OUT, 512);
    EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->ScsiCommand(&unmap.srb));
    EXPECT_EQ(0x27, unmap.asc());
    // Reads block 7, the last one of the filled range, through the session that may write.
    TestSrb read(writer, Cdb16(0x88, 7, 1), SRB_DATA_IN, 512);
    ASSERT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&read.srb));
    EXPECT_EQ(0, memcmp(read.data(), fill.data(), 512));
}

TEST_F(DataTransfer, SynchronizeCacheSucceedsOnAMemoryDisk)
{
    // Zero LBA and zero count ask for the whole medium, and there is no data phase.
    TestSrb sync(m_session, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_NO_DATA, 0);
    EXPECT_EQ(SCSI_CMD_DONE, Run(sync));
    EXPECT_EQ(SCSISTAT_GOOD, sync.status());
    EXPECT_EQ(0, sync.srb.SenseInfoLength);
}

TEST_F(DataTransfer, SessionCountersAddUp)
{
    WriteBlocks(0, 4, 1);
    ReadBlocks(0, 2);
    // LBA 8192 is the first block outside the unit. Its 512 bytes must be missing from the totals:
    // two blocks read make 1024, four written make 2048.
    TestSrb outside(m_session, Cdb16(0x88, kBlocks, 1), SRB_DATA_IN, 512);
    Run(outside);  // a failed transfer counts nothing
    EXPECT_EQ(1024u, SessionBytesRead(m_session));
    EXPECT_EQ(2048u, SessionBytesWritten(m_session));
}

// ---- reads the medium cannot fill ----

// A memory unit whose medium answers every read as a case says: success
// with fewer bytes than asked, or a failure with an error number. What it
// moves is 0x5A, so a read answered GOOD would show it.
class ShortMediumUnit : public CSCSIRef {
public:
    // Initialises the base as a normal memory disk, so commands take the usual path and just the
    // medium's reads are replaced. The record is a member and not a local, which keeps it alive as
    // long as the unit.
    ShortMediumUnit(ULONG (*answered)(ULONG), int error) : CSCSIRef(nullptr), m_answered(answered), m_error(error)
    {
        snprintf(m_record.TargetName, sizeof m_record.TargetName, "%s", "iqn.2026-01.test:short");
        m_record.DeviceSize = kUnitBytes;
        m_record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_MEMORY;
        m_record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        LARGE_INTEGER wanted;
        wanted.QuadPart = kUnitBytes;
        // A constructor cannot return a result, so it is kept for the test to assert before it
        // sends commands.
        m_initResult = Initialize(&m_record, 0, 0, nullptr, &wanted, ISCSI_TARGET_TYPE_DISK,
                                  ISCSI_TARGET_MEDIA_TYPE_MEMORY, 0, 0, nullptr);
    }
    UCHAR ReadDevice(LARGE_INTEGER, ULONG length, void* buffer, ULONG* done, HANDLE, ULONG*) override
    {
        // Capped at the requested length, so that no answer function can make the memset run past
        // the buffer.
        const ULONG moved = std::min(length, m_answered(length));
        memset(buffer, 0x5A, moved);
        *done = m_error != 0 ? 0 : moved;
        // Set last, so that nothing in between can change it, and cleared to 0 on success. The
        // caller then finds either the case's error number or none.
        errno = m_error;
        return m_error != 0 ? SCSI_CMD_FAILED : SCSI_CMD_DONE;
    }
    ULONG initResult() const { return m_initResult; }

private:
    _ISCSI_TARGET m_record{};
    ULONG m_initResult = 0;
    ULONG (*m_answered)(ULONG);
    int m_error;
};

struct ShortReadCase {
    const char* name;
    // Given the requested length, returns how many bytes the medium pretends to have; with a
    // non-zero error the reported count is 0 regardless.
    ULONG (*answered)(ULONG);  // bytes the medium gives of a read of so many
    int error;       // or the error it fails with
};

ULONG HalfOf(ULONG length) { return length / 2; }
// For a read of 4096 bytes this answers 3584, still a multiple of the block size, so a check for
// whole blocks alone would not notice. It expects requests of at least 512 bytes.
ULONG OneSectorLess(ULONG length) { return length - 512; }
ULONG Nothing(ULONG) { return 0; }
ULONG Whole(ULONG length) { return length; }

class ShortMediumReads : public ::testing::TestWithParam<ShortReadCase> {};

TEST_P(ShortMediumReads, EndWithUnrecoveredReadErrorAndNoData)
{
    ShortMediumUnit unit(GetParam().answered, GetParam().error);
    ASSERT_EQ(0u, unit.initResult());
    ScopedSession session;
    struct Command {
        const char* name;
        std::vector<UCHAR> cdb;
        UCHAR dataIn;
        ULONG length;
    };
    // The third row asks for 4000 bytes: seven whole blocks take 3584, and 416 bytes of the eighth
    // remain. VERIFY is included because it also reads the medium, though it returns nothing.
    const Command commands[] = {
        {"READ(10)", Cdb10(0x28, 8, 8), SRB_DATA_IN, 4096},
        {"READ(16)", Cdb16(0x88, 8, 8), SRB_DATA_IN, 4096},
        {"READ(16) ending inside a block", Cdb16(0x88, 8, 8), SRB_DATA_IN, 4000},
        {"VERIFY(16)", Cdb16(0x8F, 8, 8), SRB_NO_DATA, 0},
    };
    for (const Command& c : commands) {
        // Adds the command's name to any failure inside the loop, since the checks are the same
        // for the four commands.
        SCOPED_TRACE(c.name);
        TestSrb t(session, c.cdb, c.dataIn, c.length);
        EXPECT_EQ(SCSI_CMD_FAILED, unit.ScsiCommand(&t.srb));
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
        // Key 3 with 0x11/0x00 is an unrecovered read error. A short success must end like a real
        // failure, or the initiator would take leftover buffer contents for disk data.
        EXPECT_EQ(0x3, t.key());
        EXPECT_EQ(0x11, t.asc());
        EXPECT_EQ(0x00, t.ascq());
        EXPECT_EQ(0u, t.srb.DataTransferLength) << "no data goes back with the failure";
    }
    // Checked after the whole loop, so it covers the four commands together: failed reads do not
    // count towards the session's total.
    EXPECT_EQ(0u, SessionBytesRead(session));
}

INSTANTIATE_TEST_SUITE_P(Answers, ShortMediumReads,
                         ::testing::Values(ShortReadCase{"SuccessWithHalfTheBytes", HalfOf, 0},
                                           ShortReadCase{"SuccessWithOneSectorLess", OneSectorLess, 0},
                                           ShortReadCase{"SuccessWithNoBytes", Nothing, 0},
                                           ShortReadCase{"FileEndsBeforeTheData", Nothing, ENODATA},
                                           ShortReadCase{"InputOutputError", Nothing, EIO}),
                         [](const ::testing::TestParamInfo<ShortReadCase>& info) { return info.param.name; });

// The control for the table above: the same unit with a complete answer succeeds, so the failures
// there come from the missing bytes and not from the replaced medium.
TEST(ShortMediumReads, AWholeAnswerIsGood)
{
    ShortMediumUnit unit(Whole, 0);
    ASSERT_EQ(0u, unit.initResult());
    ScopedSession session;
    TestSrb t(session, Cdb16(0x88, 8, 8), SRB_DATA_IN, 4096);
    EXPECT_EQ(SCSI_CMD_DONE, unit.ScsiCommand(&t.srb));
    EXPECT_EQ(SCSISTAT_GOOD, t.status());
    EXPECT_EQ(4096u, t.srb.DataTransferLength);
    EXPECT_EQ(std::vector<UCHAR>(4096, 0x5A), std::vector<UCHAR>(t.data(), t.data() + 4096));
}

}  // namespace
