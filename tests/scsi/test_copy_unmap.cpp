// UNMAP, EXTENDED COPY and RECEIVE COPY RESULTS through request blocks:
// what they change on the medium, what they refuse, and that a copy reaches
// another target only through the owning layer's access check.
#include "unit_fixture.h"

#include "scsi/unit_seams.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The medium holds 8 MiB, which is 16384 blocks of 512 bytes, so the last valid LBA is 16383. The
// range tests derive their edges from this value.
constexpr LONGLONG kUnitBytes = 8 << 20;
// Copy lists name the unit under test by this serial. The unit has to recognise it as its own,
// because the acquire hook below knows just the other serial.
constexpr UCHAR kSerial[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// Bitwise complement of kSerial, so the two differ in each byte and a comparison cannot match by a
// shared prefix.
constexpr UCHAR kOtherSerial[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Blocks of a unit as bytes, through READ(16).
std::vector<UCHAR> ReadBack(CSCSIRef* unit, iscsi_session* s, ULONGLONG lba, ULONG count)
{
    // Reading through the command path means the session passed in must be allowed to read. The
    // check is an EXPECT because ASSERT macros need a function returning void.
    TestSrb t(s, Cdb16(0x88, lba, count), SRB_DATA_IN, count * 512);
    EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&t.srb));
    return std::vector<UCHAR>(t.data(), t.data() + count * 512);
}

// Writes a seeded pattern with WRITE(16) and returns a copy of it, since the request block and its
// buffer end with this call. Callers compare the copy with what they read later; different seeds
// keep two fills in one test apart.
std::vector<UCHAR> Fill(CSCSIRef* unit, iscsi_session* s, ULONGLONG lba, ULONG count, ULONG seed)
{
    TestSrb t(s, Cdb16(0x8A, lba, count), SRB_DATA_OUT, count * 512);
    FillPattern(t.data(), count * 512, seed);
    EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&t.srb));
    return std::vector<UCHAR>(t.data(), t.data() + count * 512);
}

// An empty vector also counts as zero, so callers must pass a range that really holds bytes.
bool AllZero(const std::vector<UCHAR>& v)
{
    return std::all_of(v.begin(), v.end(), [](UCHAR b) { return b == 0; });
}

struct Range {
    ULONGLONG lba;
    ULONG count;
};

// UNMAP with its parameter list; `parameterLength` overrides the CDB's.
TestSrb Unmap(iscsi_session* s, const std::vector<Range>& ranges, int parameterLength = -1,
              UCHAR cdbFlags = 0)
{
    // The list is an 8-byte header plus 16 bytes per descriptor: two ranges give 8 + 32 = 40
    // bytes.
    ULONG length = 8 + 16 * static_cast<ULONG>(ranges.size());
    std::vector<UCHAR> cdb(10, 0);
    cdb[0] = 0x42;
    cdb[1] = cdbFlags;
    // Bytes 7 and 8 of the CDB carry the list length. The marker for "no override" is negative
    // because 0 is a length the tests want to send.
    PutBE16(cdb.data() + 7, static_cast<USHORT>(parameterLength < 0 ? length : parameterLength));
    TestSrb t(s, cdb, SRB_DATA_OUT, length);
    // The header's first length leaves out its own two bytes, and the second counts the
    // descriptors alone. For two ranges these are 38 and 32.
    PutBE16(t.data(), static_cast<USHORT>(length - 2));
    PutBE16(t.data() + 2, static_cast<USHORT>(16 * ranges.size()));
    // Each descriptor holds an 8-byte LBA followed by a 4-byte count, big-endian. Descriptor 1
    // therefore has its LBA at byte 24 and its count at byte 32.
    for (size_t i = 0; i < ranges.size(); ++i) {
        PutBE64(t.data() + 8 + 16 * i, ranges[i].lba);
        PutBE32(t.data() + 16 + 16 * i, ranges[i].count);
    }
    return t;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own medium and
// session and cannot see blocks another test wrote. The session is declared last and is therefore
// destroyed before the unit.
class UnmapCommand : public ::testing::Test {
protected:
    // The result is the command's outcome; status, sense and the transferred length stay in the
    // request block for the test to inspect.
    UCHAR Run(TestSrb& t) { return (*m_unit)->ScsiCommand(&t.srb); }
    CSCSIRef* unit() { return m_unit->unit.get(); }

    std::unique_ptr<TestUnit> m_unit = MemoryUnit(kUnitBytes);
    ScopedSession m_session;
};

TEST_F(UnmapCommand, TwoRangesReadAsZerosAndNothingElseChanges)
{
    // Filling first matters: on a fresh medium, zeros after the command would prove nothing.
    std::vector<UCHAR> before = Fill(unit(), m_session, 0, 64, 3);
    TestSrb t = Unmap(m_session, {{8, 8}, {40, 16}});
    ASSERT_EQ(SCSI_CMD_DONE, Run(t));
    EXPECT_EQ(SCSISTAT_GOOD, t.status());
    EXPECT_EQ(8u + 32, t.srb.DataTransferLength);  // the list was taken whole
    std::vector<UCHAR> after = ReadBack(unit(), m_session, 0, 64);
    for (ULONG block = 0; block < 64; ++block) {
        // The ranges are half open: {8, 8} covers blocks 8 to 15 and {40, 16} covers 40 to 55.
        // Blocks 7, 16, 39 and 56 are the neighbours where an off-by-one would show.
        bool unmapped = (block >= 8 && block < 16) || (block >= 40 && block < 56);
        std::vector<UCHAR> got(after.begin() + block * 512, after.begin() + (block + 1) * 512);
        std::vector<UCHAR> old(before.begin() + block * 512, before.begin() + (block + 1) * 512);
        // Comparing block by block lets a failure name the block instead of printing 32 KiB.
        EXPECT_EQ(unmapped ? std::vector<UCHAR>(512, 0) : old, got) << "block " << block;
    }
}

TEST(UnmapOnAFile, WritesZerosWhereTheMediumCannotPunchHoles)
{
    TempDir dir;
    std::string file = dir.file("disk.img");
    int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    // The file is extended to 1 MiB, or 2048 blocks, and closed before the unit is given its path.
    ASSERT_EQ(0, ftruncate(fd, 1 << 20));
    close(fd);
    TestUnit disk(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, file, 0);
    ASSERT_EQ(0u, disk.initResult);
    ScopedSession s;
    std::vector<UCHAR> before = Fill(disk.unit.get(), s, 0, 32, 5);
    // Range {4, 20} covers blocks 4 to 23, so bytes 2048 to 12287 must read as zeros while the
    // bytes on both sides keep the pattern.
    TestSrb t = Unmap(s, {{4, 20}});
    ASSERT_EQ(SCSI_CMD_DONE, disk->ScsiCommand(&t.srb));
    std::vector<UCHAR> after = ReadBack(disk.unit.get(), s, 0, 32);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4 * 512, before.begin()));
    EXPECT_TRUE(AllZero(std::vector<UCHAR>(after.begin() + 4 * 512, after.begin() + 24 * 512)));
    EXPECT_TRUE(std::equal(after.begin() + 24 * 512, after.end(), before.begin() + 24 * 512));
}

TEST_F(UnmapCommand, ARangePastTheEndChangesNothing)
{
    ULONG blocks = kUnitBytes / 512;
    std::vector<UCHAR> before = Fill(unit(), m_session, 0, 8, 7);
    // The second range starts at 16380 and would need block 16384, one past the end. The first
    // range is valid on its own, yet must stay untouched: the whole list has to be checked before
    // the first block is unmapped.
    TestSrb t = Unmap(m_session, {{0, 8}, {blocks - 4, 5}});
    EXPECT_EQ(SCSI_CMD_FAILED, Run(t));
    EXPECT_EQ(0x21, t.asc());
    EXPECT_EQ(before, ReadBack(unit(), m_session, 0, 8));
    TestSrb last = Unmap(m_session, {{blocks - 4, 4}});  // ends exactly at the end
    EXPECT_EQ(SCSI_CMD_DONE, Run(last));
}

TEST_F(UnmapCommand, RefusesMalformedListsAndAnchor)
{
    struct Case {
        const char* what;
        TestSrb srb;
        UCHAR asc;
    };
    std::vector<Case> cases;
    // Bit 0 of the second CDB byte is ANCHOR. The list itself is valid, so the refusal comes from
    // the CDB field.
    cases.push_back({"ANCHOR", Unmap(m_session, {{0, 1}}, -1, 0x01), 0x24});
    // A CDB length of 4 cannot hold the 8-byte header, which is a parameter list length error.
    cases.push_back({"header cut short", Unmap(m_session, {}, 4), 0x1A});
    // The header announces 32 bytes of descriptors, but the CDB admits 24 bytes in total, room for
    // one descriptor.
    cases.push_back({"descriptors past the list", Unmap(m_session, {{0, 1}, {2, 1}}, 8 + 16), 0x24});
    // Whole-unit ranges until one more block than one command may unmap.
    std::vector<Range> many(UNMAP_MAX_LBA_COUNT / (kUnitBytes / 512), Range{0, kUnitBytes / 512});
    // The ranges name the same blocks again and again, so the limit applies to the sum of the
    // counts and not to distinct blocks. Each range by itself lies within the unit, which keeps
    // the range check from answering first.
    many.push_back({0, 1});
    cases.push_back({"over the LBA count", Unmap(m_session, many), 0x26});
    {
        TestSrb odd = Unmap(m_session, {{0, 1}});
        // Overwrites the descriptor length of 16 with 12 after the list was built, leaving the CDB
        // length at 24, so this one field is wrong.
        PutBE16(odd.data() + 2, 12);
        cases.push_back({"descriptor length not a multiple of 16", std::move(odd), 0x24});
    }
    for (Case& c : cases) {
        // Moving a case into the vector, or growing the vector, relocates the request block. Both
        // pointers are set again just before the run so that they refer to the buffer the block
        // owns now.
        c.srb.srb.Data = c.srb.data();  // the vector moved with the block
        c.srb.srb.DataBuffer = c.srb.data();
        EXPECT_EQ(SCSI_CMD_FAILED, Run(c.srb)) << c.what;
        EXPECT_EQ(c.asc, c.srb.asc()) << c.what;
        // A refused list reports no bytes taken, unlike a successful one, which reports its full
        // length.
        EXPECT_EQ(0u, c.srb.srb.DataTransferLength) << c.what;
    }
    // Nothing to do is no error.
    TestSrb empty = Unmap(m_session, {}, 0);
    // Three ways to ask for nothing must succeed: a list length of zero, a header without
    // descriptors, and a descriptor with a count of zero.
    EXPECT_EQ(SCSI_CMD_DONE, Run(empty));
    TestSrb noDescriptors = Unmap(m_session, {});
    EXPECT_EQ(SCSI_CMD_DONE, Run(noDescriptors));
    TestSrb zeroBlocks = Unmap(m_session, {{5, 0}});
    EXPECT_EQ(SCSI_CMD_DONE, Run(zeroBlocks));
}

TEST_F(UnmapCommand, AReadOnlyClientCannotUnmap)
{
    std::vector<UCHAR> before = Fill(unit(), m_session, 0, 4, 9);
    ScopedSession reader("iqn.2026-01.test:reader");
    // Access is decided by the session's client record and not by the unit, so the same unit still
    // accepts the fill from m_session.
    _CLIENTCONFIG readOnly{};
    readOnly.bAccess = ISCSI_ACCESS_READ_ONLY;
    SetTestSessionClient(reader, &readOnly);
    TestSrb t = Unmap(reader, {{0, 4}});
    EXPECT_EQ(SCSI_CMD_FAILED, Run(t));
    EXPECT_EQ(0x27, t.asc());
    // The check reads through m_session, whose rights the reader's record does not affect.
    EXPECT_EQ(before, ReadBack(unit(), m_session, 0, 4));
}

// --- EXTENDED COPY --------------------------------------------------------------

struct Segment {
    // Source and destination are indexes into the target descriptors, not addresses. {0, 1, 8, 0,
    // 100} copies 8 blocks from LBA 0 of descriptor 0 to LBA 100 of descriptor 1.
    USHORT source, destination, blocks;
    ULONGLONG sourceLba, destinationLba;
};

// A LID1 parameter list with identification descriptors for the serials
// (null: a NUL descriptor) and at most one block-to-block segment.
std::vector<UCHAR> CopyList(const std::vector<const UCHAR*>& serials, const Segment* segment)
{
    // The 16-byte header is followed by 32 bytes per target and then 28 for the segment. Two
    // serials and a segment make 16 + 64 + 28 = 108 bytes. Bytes left at zero include the list
    // identifier, which tests set through list[0].
    std::vector<UCHAR> list(16, 0);
    PutBE16(list.data() + 2, static_cast<USHORT>(32 * serials.size()));
    PutBE32(list.data() + 8, segment != nullptr ? 28 : 0);
    for (const UCHAR* serial : serials) {
        // 0xE4 is the identification descriptor type; the rest starts as zeros.
        UCHAR d[32] = {0xE4};
        if (serial == nullptr) {
            // The NUL bit marks a descriptor that stands for no device. It still takes up an
            // index, so a segment can point at it.
            d[1] = 0x20;
        } else {
            const UCHAR naa[8] = {0x60, 0x51, 0x5A, 0x24, 0x00, 0x03, 0x60, 0x63};
            // Announces a binary NAA designator of 0x10 = 16 bytes: the 8 fixed bytes and then the
            // 8-byte serial. The explicit length of 4 is needed because the literal contains a
            // zero byte.
            memcpy(d + 4, "\x01\x03\x00\x10", 4);
            memcpy(d + 8, naa, 8);
            memcpy(d + 16, serial, 8);
        }
        list.insert(list.end(), d, d + 32);
    }
    if (segment != nullptr) {
        // Type 0x02 is a block-to-block copy. The length of 24 leaves out the descriptor's first
        // four bytes, hence 28 in all.
        UCHAR s[28] = {0x02, 0x00, 0x00, 24};
        PutBE16(s + 4, segment->source);
        PutBE16(s + 6, segment->destination);
        PutBE16(s + 10, segment->blocks);
        PutBE64(s + 12, segment->sourceLba);
        PutBE64(s + 20, segment->destinationLba);
        list.insert(list.end(), s, s + 28);
    }
    return list;
}

// ISnapshotExImpl over a unit: what the owning layer hands a copy.
class UnitAsTarget : public ISnapshotExImpl, public IDeviceImpl {
public:
    // The pointer is borrowed, so the wrapped unit must outlive this object. The LUN arguments are
    // ignored: whichever LUN is asked for, the same unit answers.
    explicit UnitAsTarget(CSCSIRef* unit) : m_unit(unit) {}
    int VirtualRead(ULONG, LARGE_INTEGER o, ULONG n, void* b, ULONG f) override
    {
        return m_unit->VirtualRead(o, n, b, f);
    }
    int VirtualReadThrough(ULONG, LARGE_INTEGER o, ULONG n, void* b) override
    {
        return m_unit->VirtualReadThrough(o, n, b);
    }
    int VirtualWrite(ULONG, LARGE_INTEGER o, ULONG n, void* b, ULONG f) override
    {
        return m_unit->VirtualWrite(o, n, b, f);
    }
    ISnapshotImpl* GetSnapshotImplByLun(ULONG) override { return m_unit; }
    IDeviceImpl* GetDeviceImplByLun(ULONG) override { return this; }
    ULONG GetLunCount() override { return 1; }
    int CheckStatus() override { return 0; }
    LONGLONG GetCapacity() override { return m_unit->GetDeviceSize(); }
    // Reports the serial that the acquire hook matches, so both ways of identifying this target
    // agree.
    int GetHardSerial(BYTE* serial) override { memcpy(serial, kOtherSerial, 8); return 0; }
    int SetHardSerial(BYTE*) override { return -1; }
    // Direct device access fails on purpose. A copy gets its data across through the Virtual calls
    // above, which go to the wrapped unit.
    int DeviceRead(LARGE_INTEGER, ULONG, void*, ASYNC_CONTEXT*) override { return -1; }
    int DeviceWrite(LARGE_INTEGER, ULONG, void*, ASYNC_CONTEXT*) override { return -1; }

private:
    CSCSIRef* m_unit;
};

// What the copy hooks saw.
struct CopyHookLog {
    UnitAsTarget* other = nullptr;
    bool grantDestination = true;
    ULONG refusal = SENSE_COPY_ABORTED;  // what a refused destination is told
    // Counts granted targets; a refused or unknown one leaves it alone. After a copy it should
    // equal `released`, or a target is still held.
    int acquired = 0;
    int released = 0;
    int destinations = 0;
};
// The hook lambdas capture nothing, so they reach the test's settings and counters through this
// global. SetUp resets it, which keeps counts from carrying over between tests.
CopyHookLog g_copy;

class ExtendedCopyCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_copy = CopyHookLog{};
        g_copy.other = &m_otherTarget;
        ScsiUnitHooks hooks{};
        // Stands in for the owning layer's access check. An unknown serial gives null with the
        // refusal untouched, a denied destination gives null with a reason, and a grant is counted
        // before the target is handed out.
        hooks.AcquireCopyTarget = [](const UCHAR* serial, const iscsi_session*, BOOL destination,
                                     ULONG* refusal) -> ISnapshotExImpl* {
            if (memcmp(serial, kOtherSerial, 8) != 0)
                return nullptr;
            if (destination && !g_copy.grantDestination) {
                *refusal = g_copy.refusal;
                return nullptr;
            }
            ++g_copy.acquired;
            g_copy.destinations += destination ? 1 : 0;
            return g_copy.other;
        };
        hooks.ReleaseCopyTarget = [](ISnapshotExImpl*) { ++g_copy.released; };
        SetScsiUnitHooks(&hooks);
    }
    // Hooks must not stay installed past the test, since the target that g_copy.other points to is
    // destroyed with the fixture.
    void TearDown() override { SetScsiUnitHooks(nullptr); }

    // Sends the list and returns the finished request block. The command's result is dropped
    // because callers judge by status and sense. Service action 0 is the LID1 form.
    TestSrb Copy(const std::vector<UCHAR>& list, iscsi_session* s = nullptr, UCHAR serviceAction = 0)
    {
        std::vector<UCHAR> cdb(16, 0);
        cdb[0] = 0x83;
        cdb[1] = serviceAction;
        PutBE32(cdb.data() + 10, static_cast<ULONG>(list.size()));
        TestSrb t(s != nullptr ? s : m_session.get(), cdb, SRB_DATA_OUT,
                  static_cast<ULONG>(list.size()));
        // An empty list is a valid test input, and its data pointer may be null, which memcpy must
        // not be given.
        if (!list.empty())
            memcpy(t.data(), list.data(), list.size());
        m_unit->ScsiCommand(&t.srb);
        return t;
    }
    CSCSIRef* unit() { return m_unit.unit.get(); }

    TestUnit m_unit{ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK, "", kUnitBytes};
    TestUnit m_other{ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK, "", 1 << 20};
    // Built from m_other, so it has to be declared after it; members are initialised in
    // declaration order.
    UnitAsTarget m_otherTarget{m_other.unit.get()};
    ScopedSession m_session;
};

TEST_F(ExtendedCopyCommand, CopiesWithinTheUnit)
{
    std::vector<UCHAR> data = Fill(unit(), m_session, 0, 8, 11);
    Segment seg{0, 1, 8, 0, 100};
    TestSrb t = Copy(CopyList({kSerial, kSerial}, &seg));
    ASSERT_EQ(SCSISTAT_GOOD, t.status()) << std::hex << int(t.key()) << " " << int(t.asc());
    // Header, two target descriptors and one segment: the parameter list counts as transferred,
    // not the 4096 bytes copied on the medium.
    EXPECT_EQ(16u + 64 + 28, t.srb.DataTransferLength);
    EXPECT_EQ(data, ReadBack(unit(), m_session, 100, 8));
    EXPECT_EQ(0, g_copy.acquired);  // this unit needs no other target
}

TEST_F(ExtendedCopyCommand, OverlappingCopyToHigherBlocksKeepsTheSource)
{
    // 4 MiB moved by 1 MiB: the chunks overlap what is still to be read.
    std::vector<UCHAR> data = Fill(unit(), m_session, 0, 4096, 12);
    // A different seed in the second half makes source blocks from the wrong place visible in the
    // comparison.
    Fill(unit(), m_session, 4096, 4096, 13);
    // Blocks 0 to 8191 go to 2048 to 10239, and index 0 serves as both source and destination.
    // Copying upwards from block 0 would overwrite block 2048 before it was read, so the order of
    // the chunks matters.
    Segment seg{0, 0, 8192, 0, 2048};
    TestSrb t = Copy(CopyList({kSerial}, &seg));
    ASSERT_EQ(SCSISTAT_GOOD, t.status());
    EXPECT_EQ(data, ReadBack(unit(), m_session, 2048, 4096));
}

TEST_F(ExtendedCopyCommand, CopiesToAnotherTargetTheSessionMayWrite)
{
    std::vector<UCHAR> data = Fill(unit(), m_session, 0, 8, 14);
    Segment seg{0, 1, 8, 0, 100};
    TestSrb t = Copy(CopyList({kSerial, kOtherSerial}, &seg));
    ASSERT_EQ(SCSISTAT_GOOD, t.status());
    ScopedSession other;
    EXPECT_EQ(data, ReadBack(m_other.unit.get(), other, 100, 8));
    // One acquisition for two descriptors: the source is this unit and needs no hook, while the
    // destination is acquired, used and released.
    EXPECT_EQ(1, g_copy.acquired);
    EXPECT_EQ(1, g_copy.destinations);
    EXPECT_EQ(1, g_copy.released);

    // Refused by the owning layer: the copy is aborted and nothing moves.
    g_copy.grantDestination = false;
    // A fresh destination LBA keeps the blocks written by the first copy out of the check; LBA 200
    // on the other unit is still zero.
    Segment again{0, 1, 8, 0, 200};
    TestSrb refused = Copy(CopyList({kSerial, kOtherSerial}, &again));
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, refused.status());
    EXPECT_EQ(0x0A, refused.key());
    EXPECT_TRUE(AllZero(ReadBack(m_other.unit.get(), other, 200, 8)));
}

// The owning layer's reason reaches the initiator as the unit's own sense.
struct RefusalCase {
    const char* name;
    // The sense constant the hook stores as its reason; key and asc are what the initiator must
    // then see.
    ULONG row;
    UCHAR key, asc;
};

// Inherits the hooks and both units from the copy fixture and adds the parameter, so the refusal
// rows run against the same setup.
class ExtendedCopyRefusal : public ExtendedCopyCommand,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ExtendedCopyRefusal, TellsWhyTheDestinationRefused)
{
    Fill(unit(), m_session, 0, 8, 16);
    g_copy.grantDestination = false;
    g_copy.refusal = GetParam().row;
    Segment seg{0, 1, 8, 0, 300};
    TestSrb t = Copy(CopyList({kSerial, kOtherSerial}, &seg));
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
    EXPECT_EQ(GetParam().key, t.key());
    EXPECT_EQ(GetParam().asc, t.asc());
    ScopedSession other;
    EXPECT_TRUE(AllZero(ReadBack(m_other.unit.get(), other, 300, 8)));
}

// The last argument names each instance after its row. GoogleTest requires these names to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Rows, ExtendedCopyRefusal,
                         ::testing::Values(RefusalCase{"WriteProtected", SENSE_WRITE_PROTECTED, 0x07, 0x27},
                                           RefusalCase{"NotReady", SENSE_NOT_READY_MANUAL, 0x02, 0x04},
                                           RefusalCase{"OutOfReach", SENSE_COPY_ABORTED, 0x0A, 0x00}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(ExtendedCopyCommand, AReadOnlyUnitRefusesToBeTheDestination)
{
    TestUnit readOnly{ISCSI_TARGET_MEDIA_TYPE_MEMORY, ISCSI_TARGET_TYPE_DISK, "", 1 << 20,
                      UNIT_OPTION_READ_ONLY};
    UnitAsTarget target{readOnly.unit.get()};
    // Here the hook grants access and the refusal comes from the destination unit itself. The
    // pointer refers to a local object, so copies through it must end with this test body.
    g_copy.other = &target;
    Fill(unit(), m_session, 0, 8, 17);
    Segment seg{0, 1, 8, 0, 10};
    TestSrb t = Copy(CopyList({kSerial, kOtherSerial}, &seg));
    EXPECT_EQ(0x07, t.key());
    EXPECT_EQ(0x27, t.asc());
    EXPECT_EQ(1, g_copy.released);  // held and given back
}

// RECEIVE COPY RESULTS, COPY STATUS of a session's list identifier.
TEST_F(ExtendedCopyCommand, CopyStatusReportsFinishedCopiesOfTheSession)
{
    // Builds COPY STATUS: service action 0, the list identifier in byte 2 and room for 64 bytes.
    // The session matters as much as the identifier, because outcomes are kept per session.
    auto status = [&](UCHAR listId, iscsi_session* s) {
        std::vector<UCHAR> cdb(16, 0);
        cdb[0] = 0x84;
        cdb[1] = 0x00;
        cdb[2] = listId;
        PutBE32(cdb.data() + 10, 64);
        TestSrb t(s, cdb, SRB_DATA_IN, 64);
        m_unit->ScsiCommand(&t.srb);
        return t;
    };
    TestSrb none = status(7, m_session);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, none.status());
    EXPECT_EQ(0x24, none.asc());

    Fill(unit(), m_session, 0, 8, 18);
    Segment seg{0, 1, 8, 0, 100};
    std::vector<UCHAR> list = CopyList({kSerial, kSerial}, &seg);
    // Byte 0 of the list is its identifier, the key under which the outcome is looked up later.
    list[0] = 7;
    ASSERT_EQ(SCSISTAT_GOOD, Copy(list).status());
    TestSrb done = status(7, m_session);
    ASSERT_EQ(SCSISTAT_GOOD, done.status());
    ASSERT_EQ(12u, done.srb.DataTransferLength);
    // Eight bytes follow the length field. Status 0x01 means finished without errors, then comes
    // one segment processed, unit code 0 for bytes, and a count of 0x1000 = 4096, which is 8
    // blocks of 512.
    const UCHAR expected[12] = {0, 0, 0, 8, 0x01, 0, 1, 0x00, 0, 0, 0x10, 0x00};
    EXPECT_EQ(0, memcmp(done.data(), expected, sizeof(expected)));

    // A failed copy is reported as finished with errors.
    Segment pastEnd{0, 1, 8, kUnitBytes / 512 - 4, 100};
    std::vector<UCHAR> failing = CopyList({kSerial, kSerial}, &pastEnd);
    failing[0] = 9;
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, Copy(failing).status());
    EXPECT_EQ(0x02, status(9, m_session).data()[4]);

    // Another session does not see them, nor a list that asked for nothing
    // to be held (usage 11b), and a session gone takes its outcomes along.
    ScopedSession other;
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, status(7, other).status());
    std::vector<UCHAR> unheld = CopyList({kSerial, kSerial}, &seg);
    unheld[1] = 0x18;
    ASSERT_EQ(SCSISTAT_GOOD, Copy(unheld).status());
    // The unheld list kept identifier 0, so that is the one asked for. The copy succeeded, yet no
    // outcome may be found.
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, status(0, m_session).status());
    // Identifier 7 was answered earlier in this test, so the refusal that follows shows that
    // clearing the session dropped its outcome.
    unit()->ClearReservationForSession(m_session);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, status(7, m_session).status());
}

TEST_F(ExtendedCopyCommand, AReadOnlyClientCannotCopyOntoTheUnit)
{
    std::vector<UCHAR> data = Fill(unit(), m_session, 0, 8, 15);
    ScopedSession reader("iqn.2026-01.test:reader");
    _CLIENTCONFIG readOnly{};
    readOnly.bAccess = ISCSI_ACCESS_READ_ONLY;
    SetTestSessionClient(reader, &readOnly);
    Segment seg{0, 1, 8, 0, 100};
    TestSrb t = Copy(CopyList({kSerial, kSerial}, &seg), reader);
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status());
    // With both descriptors naming this unit, the write protection surfaces as an aborted copy
    // (0x0A), not as the 0x07 key a plain write gets.
    EXPECT_EQ(0x0A, t.key());
    EXPECT_TRUE(AllZero(ReadBack(unit(), m_session, 100, 8)));
}

TEST_F(ExtendedCopyCommand, NothingToDoIsGood)
{
    // In order: no parameter list at all, a bare 16-byte header, and two targets with no segment
    // to act on.
    TestSrb empty = Copy({});
    EXPECT_EQ(SCSISTAT_GOOD, empty.status());
    TestSrb noTargets = Copy(CopyList({}, nullptr));
    EXPECT_EQ(SCSISTAT_GOOD, noTargets.status());
    TestSrb noSegment = Copy(CopyList({kSerial, kSerial}, nullptr));
    EXPECT_EQ(SCSISTAT_GOOD, noSegment.status());
}

TEST_F(ExtendedCopyCommand, RefusesListsAndSegmentsItCannotServe)
{
    Segment good{0, 1, 8, 0, 100};
    // Takes the list by value, so each case changes one byte of its own copy and the base stays
    // valid for the next one.
    auto with = [&](std::vector<UCHAR> list, size_t at, UCHAR value) {
        list[at] = value;
        return list;
    };
    std::vector<UCHAR> base = CopyList({kSerial, kSerial}, &good);
    Segment none{0, 1, 0, 0, 100};
    // Two descriptors have the indexes 0 and 1, so 2 is the first one out of range.
    Segment badIndex{0, 2, 8, 0, 100};
    Segment pastEnd{0, 1, 8, kUnitBytes / 512 - 4, 100};
    Segment toNul{0, 1, 8, 0, 100};
    std::vector<UCHAR> tooLong = base;
    // One byte above the limit of 1024 that RECEIVE COPY RESULTS reports in the limits test below.
    tooLong.resize(1025);
    struct Case {
        const char* what;
        std::vector<UCHAR> list;
        // Key 0x5 marks a list refused as a request, 0xA a well-formed list whose segment cannot
        // be carried out. Key 0 marks the control row, which must succeed and so shows that the
        // base list is not what fails the others.
        UCHAR key, asc, ascq;
    } cases[] = {
        {"list of 1025 bytes", tooLong, 0x5, 0x1A, 0x00},
        {"shorter than the header", std::vector<UCHAR>(10, 0), 0x5, 0x1A, 0x00},
        {"truncated", std::vector<UCHAR>(base.begin(), base.end() - 1), 0x5, 0x1A, 0x00},
        {"list id usage 1", with(base, 1, 0x08), 0x5, 0x26, 0x00},
        {"inline data", with(base, 15, 4), 0x5, 0x21, 0x00},
        {"three target descriptors", CopyList({kSerial, kSerial, kSerial}, &good), 0x5, 0x26, 0x06},
        {"target descriptor type", with(base, 16, 0xE0), 0x5, 0x26, 0x07},
        {"segment type", with(base, 16 + 64, 0x01), 0x5, 0x26, 0x07},
        {"not this system's designator", with(base, 16 + 8, 0x61), 0x5, 0x24, 0x00},
        {"zero blocks", CopyList({kSerial, kSerial}, &none), 0xA, 0x00, 0x00},
        {"descriptor index", CopyList({kSerial, kSerial}, &badIndex), 0xA, 0x00, 0x00},
        {"past the end", CopyList({kSerial, kSerial}, &pastEnd), 0xA, 0x00, 0x00},
        {"segment onto a NUL descriptor", CopyList({kSerial, nullptr}, &toNul), 0xA, 0x00, 0x00},
        {"a good list (control)", base, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TestSrb t = Copy(c.list);
        if (c.key == 0) {
            EXPECT_EQ(SCSISTAT_GOOD, t.status()) << c.what;
            continue;
        }
        EXPECT_EQ(SCSISTAT_CHECK_CONDITION, t.status()) << c.what;
        EXPECT_EQ(c.key, t.key()) << c.what;
        EXPECT_EQ(c.asc, t.asc()) << c.what;
        EXPECT_EQ(c.ascq, t.ascq()) << c.what;
        EXPECT_EQ(0u, t.srb.DataTransferLength) << c.what;
    }
    const UCHAR stranger[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    TestSrb unknown = Copy(CopyList({kSerial, stranger}, &good));
    // The hook knows no such serial and gives no reason, so the copy ends with the general aborted
    // key.
    EXPECT_EQ(0x0A, unknown.key());
    // Only the LID1 form is offered.
    TestSrb lid4 = Copy(base, nullptr, 0x01);
    EXPECT_EQ(0x24, lid4.asc());
}

TEST_F(ExtendedCopyCommand, LimitsAgreeBetweenReceiveCopyResultsAndTheCopyPage)
{
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = 0x84;
    cdb[1] = 0x03;
    PutBE32(cdb.data() + 10, 64);
    TestSrb params(m_session, cdb, SRB_DATA_IN, 64);
    ASSERT_EQ(SCSI_CMD_DONE, m_unit->ScsiCommand(&params.srb));
    ASSERT_EQ(46u, params.srb.DataTransferLength);
    // The first field is 0x2A = 42, the 46 bytes less its own four. Then come at most 2 targets, 1
    // segment and a list of 0x400 = 1024 bytes. The tail names two descriptor types, 0x02 and
    // 0xE4, the ones CopyList builds.
    const UCHAR expected[46] = {0x00, 0x00, 0x00, 0x2A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02,
                                0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x08, 0x09, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x02, 0x02, 0xE4};
    EXPECT_EQ(0, memcmp(params.data(), expected, sizeof(expected)));

    TestSrb page(m_session, {0x12, 1, 0x8F, 0x01, 0x00, 0}, SRB_DATA_IN, 256);
    ASSERT_EQ(SCSI_CMD_DONE, m_unit->ScsiCommand(&page.srb));
    const UCHAR* d = page.data();
    ASSERT_EQ(page.srb.DataTransferLength, 4u + GetBE16(d + 2));
    bool sawParameters = false, sawGeneral = false, sawCommands = false;
    // Each descriptor has a 2-byte type and a 2-byte length that leaves out these four bytes, so
    // the step is 4 plus the length. The condition makes sure a whole descriptor header is left
    // before it is read.
    for (ULONG at = 4; at + 4 <= page.srb.DataTransferLength; at += 4 + GetBE16(d + at + 2)) {
        switch (GetBE16(d + at)) {
        case 0x0001: {
            sawCommands = true;
            // Each entry is an opcode, a count and that many service actions: 0x83 with action 0,
            // and 0x84 with actions 0 and 3. A command added to the unit must be added here too.
            const UCHAR commands[] = {0x83, 1, 0x00, 0x84, 2, 0x00, 0x03};
            EXPECT_EQ(sizeof(commands), d[at + 4]);
            EXPECT_EQ(0, memcmp(d + at + 5, commands, sizeof(commands)));
            break;
        }
        case 0x0004:
            sawParameters = true;
            // The same limits sit at different places in the two answers. Comparing them directly
            // makes a change to one side alone fail.
            EXPECT_EQ(GetBE16(params.data() + 8), GetBE16(d + at + 8));
            EXPECT_EQ(GetBE16(params.data() + 10), GetBE16(d + at + 10));
            EXPECT_EQ(GetBE32(params.data() + 12), GetBE32(d + at + 12));
            break;
        case 0x8001:
            sawGeneral = true;
            EXPECT_EQ(GetBE32(params.data() + 16), GetBE32(d + at + 12));
            // The granularity is a power of two: 9 stands for 512 bytes.
            EXPECT_EQ(params.data()[37], d[at + 16]);
            break;
        default:
            ADD_FAILURE() << "descriptor " << std::hex << GetBE16(d + at);
        }
    }
    // The comparisons sit inside the loop, so a missing descriptor would skip them silently; the
    // flags catch that.
    EXPECT_TRUE(sawCommands && sawParameters && sawGeneral);

    // RECEIVE DATA is not offered.
    cdb[1] = 0x01;
    TestSrb receiveData(m_session, cdb, SRB_DATA_IN, 64);
    EXPECT_EQ(SCSI_CMD_FAILED, m_unit->ScsiCommand(&receiveData.srb));
    EXPECT_EQ(0x24, receiveData.asc());
}

}  // namespace
