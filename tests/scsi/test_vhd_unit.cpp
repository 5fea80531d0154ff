// Logical units on VHD images: set-up (new fixed and dynamic images, existing
// ones, bad files), data through request blocks that survives a reopen,
// growth, and the unit's snapshot operations over the image's snapshot tree
// next to media that have none.
#include "unit_fixture.h"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace {

// Offsets and sizes go to the unit as LARGE_INTEGER; setting QuadPart fills both halves at once.
LARGE_INTEGER Bytes(LONGLONG value)
{
    LARGE_INTEGER v;
    v.QuadPart = value;
    return v;
}

// A file that can't be opened gives an empty vector rather than an error, so callers must check
// the size before they index into the result.
std::vector<UCHAR> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
}

// Size and options go straight to Initialize. The tests pass size 0 without UNIT_OPTION_CREATE to
// reopen an image, so the size they then read back has to come from the image itself.
std::unique_ptr<TestUnit> VhdUnit(const std::string& path, LONGLONG size, ULONG options)
{
    return std::make_unique<TestUnit>(ISCSI_TARGET_MEDIA_TYPE_VHD, ISCSI_TARGET_TYPE_DISK, path,
                                      size, options);
}

// WRITE(16) of `blocks` patterned blocks at lba; the pattern's seed returned
// data for the comparison.
std::vector<UCHAR> WriteBlocks(CSCSIRef* unit, iscsi_session* session, ULONGLONG lba,
                               ULONG blocks, ULONG seed)
{
    // Every image here is addressed in 512-byte sectors. The byte count is kept because the
    // request's buffer has a minimum size and is often larger than the transfer; only this much of
    // it is returned.
    ULONG bytes = blocks * 512;
    TestSrb write(session, Cdb16(0x8A, lba, blocks), SRB_DATA_OUT, bytes);
    // Two seeds differ at every byte unless seed * 7 matches modulo 256: byte 0 is 7 for seed 1
    // and 14 for seed 2. Stale data from another write therefore can't pass for the new data.
    FillPattern(write.data(), bytes, seed);
    // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and can't be
    // used in a function that returns one.
    EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&write.srb));
    EXPECT_EQ(0, write.status());
    return std::vector<UCHAR>(write.data(), write.data() + bytes);
}

std::vector<UCHAR> ReadBlocks(CSCSIRef* unit, iscsi_session* session, ULONGLONG lba, ULONG blocks)
{
    ULONG bytes = blocks * 512;
    // The request's buffer starts zeroed, so a read that moved nothing shows up as zeros and fails
    // a comparison with patterned data.
    TestSrb read(session, Cdb16(0x88, lba, blocks), SRB_DATA_IN, bytes);
    EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&read.srb));
    EXPECT_EQ(0, read.status());
    return std::vector<UCHAR>(read.data(), read.data() + bytes);
}

// READ CAPACITY(16): the number of blocks.
ULONGLONG CapacityBlocks(CSCSIRef* unit, iscsi_session* session)
{
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = 0x9E;
    cdb[1] = 0x10;
    // The allocation length, big-endian in bytes 10 to 13: room for the 32 bytes of the answer.
    PutBE32(cdb.data() + 10, 32);
    TestSrb caps(session, cdb, SRB_DATA_IN, 32);
    EXPECT_EQ(SCSI_CMD_DONE, unit->ScsiCommand(&caps.srb));
    // The answer starts with the address of the last block, not with a count, hence the added one:
    // a 4 MiB disk reports 8191 and has 8192 blocks.
    return GetBE64(caps.data()) + 1;
}

TEST(VhdUnit, NewImagesOfBothKindsHoldDataAcrossAReopen)
{
    struct Case {
        const char* name;
        ULONG options;
        ULONG diskType;  // the type field of the image's footer
    } cases[] = {
        {"dynamic.vhd", UNIT_OPTION_CREATE, 3},
        {"fixed.vhd", UNIT_OPTION_CREATE | UNIT_OPTION_VHD_FIXED, 2},
    };
    // 4 MiB is 8192 sectors, or two 2 MiB blocks of a dynamic image. The second write starts at
    // 8192 - 4104 = 4088 and covers sectors 4088 to 4103, eight on each side of the boundary at
    // 4096.
    const LONGLONG size = 4 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file(c.name);
        ScopedSession session;
        std::vector<UCHAR> first, last;
        {
            // The inner scope destroys the unit before the file is read and opened again, so the
            // later checks see what reached the image and not the state of a live unit.
            auto unit = VhdUnit(path, size, c.options);
            ASSERT_EQ(0u, unit->initResult);
            EXPECT_EQ(size, (*unit)->GetDeviceSize());
            EXPECT_NE(nullptr, (*unit)->GetSafeHandle());
            EXPECT_EQ(static_cast<ULONGLONG>(size / 512), CapacityBlocks(unit->unit.get(), session));
            first = WriteBlocks(unit->unit.get(), session, 0, 16, 1);
            // Across the first 2 MiB block boundary of a dynamic image.
            last = WriteBlocks(unit->unit.get(), session, size / 512 - 4104, 16, 2);
            EXPECT_EQ(first, ReadBlocks(unit->unit.get(), session, 0, 16));
        }
        std::vector<UCHAR> file = ReadFileBytes(path);
        ASSERT_GE(file.size(), 512u);
        // A VHD ends in a 512-byte footer, for fixed and dynamic images alike. The size check
        // above keeps this pointer inside the buffer.
        const UCHAR* footer = file.data() + file.size() - 512;
        EXPECT_EQ(0, memcmp(footer, "conectix", 8));
        // The disk type is a big-endian field at offset 60 of the footer. It proves that the
        // option chose the kind of image, which the data checks alone would not show.
        EXPECT_EQ(c.diskType, GetBE32(footer + 60));

        auto reopened = VhdUnit(path, 0, 0);
        ASSERT_EQ(0u, reopened->initResult);
        EXPECT_EQ(size, (*reopened)->GetDeviceSize());
        EXPECT_EQ(first, ReadBlocks(reopened->unit.get(), session, 0, 16));
        EXPECT_EQ(last, ReadBlocks(reopened->unit.get(), session, size / 512 - 4104, 16));
        // Never written: zeros.
        EXPECT_EQ(std::vector<UCHAR>(512 * 8, 0),
                  ReadBlocks(reopened->unit.get(), session, 1024, 8));
    }
}

TEST(VhdUnit, BlockIoAndTheISnapshotImplPathAgree)
{
    TempDir dir;
    auto unit = VhdUnit(dir.file("io.vhd"), 1 << 20, UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit->initResult);
    std::vector<UCHAR> data(8192);
    FillPattern(data.data(), data.size(), 9);
    // Offsets on this path are bytes, not sectors: 65536 is sector 128, and 8192 bytes are 16
    // sectors. Writing through one interface and reading through the other shows that both address
    // the same place.
    ASSERT_EQ(0, (*unit)->VirtualWrite(Bytes(65536), 8192, data.data(), 0));
    std::vector<UCHAR> back(8192);
    ULONG done = 0;
    ASSERT_NE(SCSI_CMD_FAILED, (*unit)->ReadDevice(Bytes(65536), 8192, back.data(), &done, nullptr,
                                                  nullptr));
    EXPECT_EQ(8192u, done);
    EXPECT_EQ(data, back);
    // The library moves whole sectors only: a failure moves nothing.
    done = 1;
    EXPECT_EQ(SCSI_CMD_FAILED, (*unit)->WriteDevice(Bytes(100), 512, data.data(), &done, nullptr,
                                                    nullptr));
    EXPECT_EQ(0u, done);
}

// An initiator that expects less than the blocks it names (a length cut
// inside a sector): the read hands on the cut part of the sector, the write
// replaces only the bytes that came and keeps the rest of the sector.
TEST(VhdUnit, TransfersCutInsideASectorMoveTheCutPartOnly)
{
    TempDir dir;
    auto unit = VhdUnit(dir.file("cut.vhd"), 1 << 20, UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit->initResult);
    ScopedSession session;
    // Three sectors, 1536 bytes, serve as the reference for both the cut reads and the sectors the
    // cut write must preserve.
    const std::vector<UCHAR> before = WriteBlocks(unit->unit.get(), session, 40, 3, 5);

    const struct {
        const char* name;
        std::vector<UCHAR> cdb;
        // The bytes the initiator expects, set apart from the block count in the CDB. 200 ends
        // inside the first sector; 1100 is two whole sectors and 76 bytes of the third.
        ULONG length;
    } reads[] = {{"READ(10) of 1 block, 200 bytes", Cdb10(0x28, 40, 1), 200},
                 {"READ(16) of 3 blocks, 1100 bytes", Cdb16(0x88, 40, 3), 1100}};
    for (const auto& r : reads) {
        TestSrb read(session, r.cdb, SRB_DATA_IN, r.length);
        EXPECT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&read.srb)) << r.name;
        EXPECT_EQ(0, read.status()) << r.name;
        EXPECT_EQ(r.length, read.srb.DataTransferLength) << r.name;
        EXPECT_EQ(0, memcmp(read.data(), before.data(), r.length)) << r.name;
    }

    // The CDB names 1024 bytes but only 700 come: the whole of sector 40 and 188 bytes of sector
    // 41. The other 324 bytes of sector 41 must survive.
    TestSrb write(session, Cdb10(0x2A, 40, 2), SRB_DATA_OUT, 700);
    FillPattern(write.data(), 700, 11);
    EXPECT_EQ(SCSI_CMD_DONE, (*unit)->ScsiCommand(&write.srb));
    EXPECT_EQ(0, write.status());
    EXPECT_EQ(700u, write.srb.DataTransferLength);
    // Start from the old contents and lay the 700 new bytes over them. Reading all three sectors
    // back also shows that sector 42, outside the command, was not touched.
    std::vector<UCHAR> expected = before;
    memcpy(expected.data(), write.data(), 700);
    EXPECT_EQ(expected, ReadBlocks(unit->unit.get(), session, 40, 3));
}

TEST(VhdUnit, BadImagesAreNotOpened)
{
    TempDir dir;
    std::string plain = dir.file("plain.vhd");
    // 64 KiB of one letter is large enough to hold a footer but has none. The temporary stream
    // closes at the end of the statement, so the file is complete before a unit opens it.
    std::ofstream(plain, std::ios::binary) << std::string(1 << 16, 'x');
    struct Case {
        std::string path;
    } cases[] = {{dir.file("missing.vhd")}, {plain}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto unit = VhdUnit(c.path, 1 << 20, 0);
        EXPECT_NE(0u, unit->initResult);
        EXPECT_EQ(nullptr, (*unit)->GetSafeHandle());
        // A unit whose set-up failed still answers snapshot calls, with the same code as media
        // that have no snapshots.
        EXPECT_EQ(RC_NO_SNAPSHOTS, (*unit)->RevertToSnapshot());
    }
    auto missing = VhdUnit(dir.file("missing.vhd"), 1 << 20, 0);
    // The result carries a negative errno in an unsigned type, so the expected value needs the
    // cast. Getting ENOENT again also shows that the failed open in the loop did not create the
    // file.
    EXPECT_EQ(static_cast<ULONG>(-ENOENT), missing->initResult);
}

TEST(VhdUnit, GrowsButNeverShrinks)
{
    TempDir dir;
    std::string path = dir.file("grow.vhd");
    ScopedSession session;
    std::vector<UCHAR> data;
    {
        auto unit = VhdUnit(path, 2 << 20, UNIT_OPTION_CREATE);
        ASSERT_EQ(0u, unit->initResult);
        data = WriteBlocks(unit->unit.get(), session, 8, 8, 4);
        // A refused shrink must leave the unit as it was; the next line checks that the size is
        // still 2 MiB.
        EXPECT_EQ(static_cast<ULONG>(RC_SIZE_SMALLER), (*unit)->ExpandDeviceSize(Bytes(1 << 20)));
        EXPECT_EQ(2 << 20, (*unit)->GetDeviceSize());
        ASSERT_EQ(0u, (*unit)->ExpandDeviceSize(Bytes(6 << 20)));
        EXPECT_EQ(6 << 20, (*unit)->GetDeviceSize());
        // 6 MiB is 12288 sectors. Initiators learn the size from this command, so it must follow
        // the growth without a reopen. The write below fills the last eight, 12280 to 12287.
        EXPECT_EQ(static_cast<ULONGLONG>((6 << 20) / 512), CapacityBlocks(unit->unit.get(), session));
        // The grown part takes data.
        WriteBlocks(unit->unit.get(), session, (6 << 20) / 512 - 8, 8, 5);
    }
    // Opened with size 0, so 6 MiB can only come from the image: the growth was stored in the
    // file, and the data written before it stayed in place.
    auto reopened = VhdUnit(path, 0, 0);
    ASSERT_EQ(0u, reopened->initResult);
    EXPECT_EQ(6 << 20, (*reopened)->GetDeviceSize());
    EXPECT_EQ(data, ReadBlocks(reopened->unit.get(), session, 8, 8));
}

TEST(VhdUnit, SnapshotOperationsWorkOnTheImageTree)
{
    TempDir dir;
    auto unit = VhdUnit(dir.file("snap.vhd"), 2 << 20, UNIT_OPTION_CREATE);
    ASSERT_EQ(0u, unit->initResult);
    CSCSIRef* vhd = unit->unit.get();
    ScopedSession session;
    EXPECT_EQ(1, vhd->GetSnapshotEnabled());
    EXPECT_EQ(0, vhd->GetSnapshotCount());

    std::vector<UCHAR> base = WriteBlocks(vhd, session, 0, 8, 1);
    ASSERT_EQ(0, vhd->CreateSnapshot(0, "first", "before the change", 1));
    // Names are unique within the image; a second snapshot of the same name is refused and, as the
    // list below shows, adds no entry.
    EXPECT_EQ(RC_SNAPSHOT_NAME_EXISTS, vhd->CreateSnapshot(0, "first", "", 0));

    ULONG size = 0;
    // The size argument works both ways: room in bytes on entry, bytes needed or used on return. A
    // call without a buffer thus asks for the size to allocate.
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, vhd->GetSnapshots(0, nullptr, &size));
    ASSERT_EQ(sizeof(_SNAPSHOT_INFO), size);
    _SNAPSHOT_INFO list[2] = {};
    // Room for two entries is offered and one is used, so the size must come back as that of a
    // single entry.
    size = sizeof(list);
    ASSERT_EQ(0, vhd->GetSnapshots(0, list, &size));
    ASSERT_EQ(sizeof(_SNAPSHOT_INFO), size);
    EXPECT_STREQ("first", list[0].Name);
    MHANDLE snapshot = list[0].Handle;

    MHANDLE current = 0;
    EXPECT_EQ(0, vhd->GetCurrentSnapshot(&current));
    // Creating a snapshot also makes it the current one, which is what the revert below goes back
    // to.
    EXPECT_EQ(snapshot, current);
    _SNAPSHOT_INFO info = {};
    ASSERT_EQ(0, vhd->GetSnapshot(snapshot, &info));
    EXPECT_STREQ("before the change", info.Desp);
    // The record just read is edited and handed back whole, so only the name differs from what the
    // image already holds.
    snprintf(info.Name, sizeof(info.Name), "renamed");
    EXPECT_EQ(0, vhd->SetSnapshotInfo(snapshot, &info));
    ASSERT_EQ(0, vhd->GetSnapshot(snapshot, &info));
    EXPECT_STREQ("renamed", info.Name);

    // Changes after the snapshot are discarded by a revert.
    WriteBlocks(vhd, session, 0, 8, 2);
    ASSERT_EQ(0, vhd->RevertToSnapshot());
    EXPECT_EQ(base, ReadBlocks(vhd, session, 0, 8));

    // Merging down is not something VHD snapshots do.
    ULONG flag = 1;
    EXPECT_EQ(RC_NO_SNAPSHOTS, vhd->CommitSnapshot(snapshot));
    // The query itself succeeds and gives its answer in the flag. The flag starts at 1 here and is
    // 0 before the next query, so each answer has to change it.
    EXPECT_EQ(0, vhd->SnapshotCanBeCommited(snapshot, &flag));
    EXPECT_EQ(0u, flag);
    ASSERT_EQ(0, vhd->SnapshotCanBeDeleted(snapshot, &flag));
    EXPECT_EQ(1u, flag);

    // Handles that are not in the tree are refused, not followed.
    EXPECT_NE(0, vhd->GetSnapshot(0x1234, &info));
    EXPECT_NE(0, vhd->SetCurrentSnapshot(0x1234));
    EXPECT_NE(0, vhd->DeleteSnapshot(0x1234));
    // Full room is offered again, so a refusal is due to the unknown handle and not to a short
    // buffer.
    size = sizeof(list);
    EXPECT_NE(0, vhd->GetSnapshots(0x1234, list, &size));

    ASSERT_EQ(0, vhd->DeleteSnapshot(snapshot));
    // With the only snapshot gone an empty list needs no room, so a size of 0 succeeds here where
    // it was too small before.
    size = 0;
    EXPECT_EQ(0, vhd->GetSnapshots(0, list, &size));
    EXPECT_EQ(0u, size);
    // Deleting the snapshot drops only the saved state; the disk keeps the data the revert brought
    // back.
    EXPECT_EQ(base, ReadBlocks(vhd, session, 0, 8));
}

TEST(VhdUnit, MediaWithoutSnapshotsAnswerNoSnapshots)
{
    TempDir dir;
    std::string raw = dir.file("raw.img");
    // 64 KiB of zeros, the same size the unit is given below.
    std::ofstream(raw, std::ios::binary) << std::string(1 << 16, '\0');
    struct Case {
        const char* name;
        ULONG media;
        std::string path;
    } cases[] = {
        {"memory", ISCSI_TARGET_MEDIA_TYPE_MEMORY, ""},
        {"raw file", ISCSI_TARGET_MEDIA_TYPE_DISK, raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestUnit unit(c.media, ISCSI_TARGET_TYPE_DISK, c.path, 1 << 16);
        ASSERT_EQ(0u, unit.initResult);
        CSCSIRef* u = unit.unit.get();
        _SNAPSHOT_INFO info = {};
        MHANDLE handle = 0;
        ULONG size = sizeof(info);
        ULONG flag = 7;
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->CreateSnapshot(0, "s", "", 0));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->GetSnapshot(1, &info));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->SetSnapshotInfo(1, &info));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->GetSnapshots(0, &info, &size));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->GetCurrentSnapshot(&handle));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->SetCurrentSnapshot(1));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->CommitSnapshot(1));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->RevertToSnapshot());
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->DeleteSnapshot(1));
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->SnapshotCanBeDeleted(1, &flag));
        // The code comes back in place of a count, so a caller must tell it apart from a real
        // number of snapshots. GetSnapshotEnabled answers with a plain 0 instead.
        EXPECT_EQ(RC_NO_SNAPSHOTS, u->GetSnapshotCount());
        EXPECT_EQ(0, u->GetSnapshotEnabled());
    }
}

}  // namespace
