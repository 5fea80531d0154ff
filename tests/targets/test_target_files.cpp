// Which files a target's record names, and when two records name one file:
// by device and inode where the file exists, by its resolved path where it
// is yet to be made; snapshot layers, link views and a CDP journal count as
// the target's files, look-alike names and links' records do not.
#include "targets/target_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

using test_support::TempDir;

// One target's record in brief: Record turns it into a full one, with the path placed under the
// test's temporary folder.
struct Side {
    ULONG media;
    const char* file;  // below the case's folder
};

struct SharedCase {
    const char* name;
    // Made in the order listed, so a hard link's source must come before the link.
    std::vector<const char*> onDisk;  // files made first ("sub/" is a folder, "hard:<a>=<b>" a hard link)
    Side served;
    Side asked;
    bool shared;
};

// Found by GoogleTest through argument-dependent lookup; failures then print the case's name
// instead of the struct's bytes.
void PrintTo(const SharedCase& c, std::ostream* out) { *out << c.name; }

_ISCSI_TARGET Record(const TempDir& dir, const Side& side)
{
    _ISCSI_TARGET record{};
    record.iScsiTargetMediaType = side.media;
    std::snprintf(record.FileName, sizeof record.FileName, "%s", dir.file(side.file).c_str());
    return record;
}

class SharedTargetFiles : public testing::TestWithParam<SharedCase> {};

// Makes the case's files, then asks in both directions, since the answer must not depend on which
// record is the served one. SharedTargetFile gives an empty result when nothing is shared.
TEST_P(SharedTargetFiles, AreFoundWhateverThePathsSpelling)
{
    const SharedCase& c = GetParam();
    TempDir dir;
    // Made for every case, so that "sub/../new.img" passes through a real folder even when new.img
    // itself does not exist.
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    for (const std::string made : c.onDisk) {
        if (made.rfind("hard:", 0) == 0) {
            // For "hard:a.img=b.img" the equals sign is at index 10: the five characters after the
            // prefix give the existing file "a.img", and the rest gives the new name "b.img".
            const size_t equals = made.find('=');
            ASSERT_EQ(::link(dir.file(made.substr(5, equals - 5)).c_str(), dir.file(made.substr(equals + 1)).c_str()), 0);
            continue;
        }
        if (made.back() == '/') {
            ASSERT_EQ(::mkdir(dir.file(made).c_str(), 0700), 0);
            continue;
        }
        const int fd = ::open(dir.file(made).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << made;
        ::close(fd);
    }
    const _ISCSI_TARGET served = Record(dir, c.served);
    const _ISCSI_TARGET asked = Record(dir, c.asked);
    EXPECT_EQ(!SharedTargetFile(asked, served).empty(), c.shared);
    EXPECT_EQ(!SharedTargetFile(served, asked).empty(), c.shared) << "either way round";
}

constexpr ULONG kImage = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
constexpr ULONG kVhd = ISCSI_TARGET_MEDIA_TYPE_VHD;
constexpr ULONG kVhdx = ISCSI_TARGET_MEDIA_TYPE_VHDX;
constexpr ULONG kCdp = ISCSI_TARGET_MEDIA_TYPE_CDP;

// Cases come in near pairs that mark where a match ends. A VHD's snapshot "d000.rhd" has three
// digits after the stem and "d001002.rhd" two such groups, while "d12.rhd" belongs to no one. A
// CDP journal is the data file's name with .cls in place of .cdp. Where onDisk is empty there is
// no inode to compare, so only the resolved path can match.
const SharedCase kCases[] = {
    {"SamePathMadeYet", {"a.img"}, {kImage, "a.img"}, {kVhd, "a.img"}, true},
    {"NotYetMadeThroughDotDot", {}, {kImage, "new.img"}, {kImage, "sub/../new.img"}, true},
    {"HardLink", {"a.img", "hard:a.img=b.img"}, {kImage, "a.img"}, {kImage, "b.img"}, true},
    {"OtherFiles", {"a.img", "b.img"}, {kImage, "a.img"}, {kImage, "b.img"}, false},
    {"CdpJournal", {"vol.cdp", "vol.cls"}, {kCdp, "vol.cdp"}, {kImage, "vol.cls"}, true},
    {"CdpJournalYetToBeMade", {}, {kCdp, "vol.cdp"}, {kImage, "sub/../vol.cls"}, true},
    {"ImageSnapshotLayer", {"d.img", "d.img.snap2.cdp"}, {kImage, "d.img"}, {kImage, "d.img.snap2.cdp"}, true},
    {"VhdxSnapshotLayerView", {"d.vhdx", "d.vhdx.snap1.link7.cdp"}, {kVhdx, "d.vhdx"},
     {kImage, "d.vhdx.snap1.link7.cdp"}, true},
    {"ImageLinkView", {"d.img", "d.img.link12.cdp"}, {kImage, "d.img"}, {kImage, "d.img.link12.cdp"}, true},
    {"ImageLookAlikeIsNoLayer", {"d.img", "d.img.snapshot.img"}, {kImage, "d.img"}, {kImage, "d.img.snapshot.img"},
     false},
    {"VhdSnapshot", {"d.vhd", "d000.rhd"}, {kVhd, "d.vhd"}, {kVhdx, "d000.rhd"}, true},
    {"VhdSnapshotOfASnapshotView", {"d.vhd", "d001002.rhd.link3.cdp"}, {kVhd, "d.vhd"},
     {kImage, "d001002.rhd.link3.cdp"}, true},
    {"VhdMetadata", {"d.vhd", "d.xml"}, {kVhd, "d.vhd"}, {kImage, "d.xml"}, true},
    {"VhdLookAlikeIsNoLayer", {"d.vhd", "d12.rhd"}, {kVhd, "d.vhd"}, {kImage, "d12.rhd"}, false},
    {"SnapshotLinkNamesNoFile", {"d.vhd"}, {kVhd, "d.vhd"}, {ISCSI_TARGET_MEDIA_TYPE_SNAPSHOT_LINK, "d.vhd"}, false},
    {"CdpLinkNamesNoFile", {"vol.cdp"}, {kCdp, "vol.cdp"}, {ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, "vol.cdp"}, false},
    {"MemoryNamesNoFile", {"a.img"}, {kImage, "a.img"}, {ISCSI_TARGET_MEDIA_TYPE_MEMORY, "a.img"}, false},
    {"AutoLoaderFolder", {"discs/"}, {ISCSI_TARGET_MEDIA_TYPE_CDRW, "discs"}, {ISCSI_TARGET_MEDIA_TYPE_DVDRW, "discs"},
     false},
};

// The case names become test names, so they must be unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, SharedTargetFiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SharedCase>& info) { return info.param.name; });

}  // namespace
