// A tape target served on loopback: libiscsi's iscsi-inq sees a
// sequential-access device, and records and a file mark written over
// iSCSI read back with the tape's sense (file mark, incorrect length).
// Every outside command and every receive is bounded.
#include "server_fixture.h"

#include "scsi/tape_image.h"

#include <fstream>

using namespace server_test;

namespace {

constexpr const char* kTapeName = "iqn.2026-01.test.server:tape0";
constexpr long long kTapeBytes = 16ll * 1024 * 1024;
class TapeOverIscsi : public ServerFixture {
protected:
    void StartWithTape() {
        ConfigureServer();
        tapeFile_ = dir_.path() + "/tape0.img";
        int fd = ::open(tapeFile_.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", kTapeName);
        record.ID = 0xFFFFFFFFu;
        record.bEnable = 1;
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_TAPE;
        record.bMultipleInitiator = 1;
        record.DeviceSize = kTapeBytes;
        record.InheritTargetPortal = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", tapeFile_.c_str());
        CISCSITarget* t = g_IscsiTargetServer.AddTarget(&record, 0);
        ASSERT_NE(nullptr, t) << "AddTarget error " << static_cast<int>(g_IscsiTargetServer.GetLastError());
        StartServer();
    }

    static std::vector<uint8_t> Cdb6(uint8_t op, uint8_t flags, uint32_t count) {
        return {op, flags, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0};
    }

    std::string tapeFile_;
};

std::string Record(size_t length, char seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    return bytes;
}

}  // namespace

TEST_F(TapeOverIscsi, InquiryShowsASequentialAccessDrive) {
    if (!HaveProgram("iscsi-inq")) GTEST_FAIL() << "libiscsi-bin is not installed";
    StartWithTape();
    RunResult inq = RunBounded("iscsi-inq " + Url(kTapeName), 60);
    ASSERT_EQ(0, inq.status) << inq.output;
    EXPECT_NE(std::string::npos, inq.output.find("Peripheral Device Type:SEQUENTIAL_ACCESS")) << inq.output;
    EXPECT_NE(std::string::npos, inq.output.find("QUANTUM")) << inq.output;
    EXPECT_NE(std::string::npos, inq.output.find("DLT7000")) << inq.output;
}

TEST_F(TapeOverIscsi, RecordsAndAFileMarkRoundTrip) {
    StartWithTape();
    RawInitiator ini(port_);
    // Data beyond the immediate part only on the target's R2T.
    ASSERT_TRUE(ini.Login("Normal", kTapeName, RawInitiator::Keys({"InitialR2T=Yes"})));

    const std::string small = Record(1000, 'a');
    const std::string large = Record(20000, 'k');  // more than one segment: R2T and Data-Out
    ScsiAnswer w = ini.Command(Cdb6(0x0A, 0, small.size()), small.size(), true, small);
    ASSERT_TRUE(w.complete);
    ASSERT_EQ(0, w.status);
    w = ini.Command(Cdb6(0x0A, 0, large.size()), large.size(), true, large);
    ASSERT_TRUE(w.complete);
    ASSERT_EQ(0, w.status);
    ASSERT_EQ(0, ini.Command(Cdb6(0x10, 0, 1), 0, false).status);
    ASSERT_EQ(0, ini.Command(Cdb6(0x01, 0, 0), 0, false).status);

    // A larger read of the short record: its 1000 bytes, then incorrect length.
    ScsiAnswer r = ini.Command(Cdb6(0x08, 0, 4096), 4096, false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(0x02, r.status);
    EXPECT_EQ(small, r.data);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(0x20, r.sense[2] & 0x20) << "ILI";
    EXPECT_EQ(3096u, pdu_get_be32(reinterpret_cast<const uint8_t*>(r.sense.data()) + 3));

    r = ini.Command(Cdb6(0x08, 0, large.size()), large.size(), false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.data == large) << "the second record differs";

    r = ini.Command(Cdb6(0x08, 0, 4096), 4096, false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(0x02, r.status);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(0x80, uint8_t(r.sense[2]) & 0x80) << "FILEMARK";
    EXPECT_EQ(0x01, r.sense[13]);
    EXPECT_TRUE(r.data.empty());

    ScsiAnswer position = ini.Command({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, false);
    ASSERT_EQ(0, position.status);
    ASSERT_EQ(20u, position.data.size());
    // 1000 bytes take two blocks, 20000 forty, the mark one.
    EXPECT_EQ(43u, pdu_get_be32(reinterpret_cast<const uint8_t*>(position.data.data()) + 4));

    g_IscsiTargetServer.StopServer(1);
    ASSERT_NE(nullptr, g_IscsiTargetServer.FindFirstTarget());
    ASSERT_EQ(0u, g_IscsiTargetServer.DeleteTarget(g_IscsiTargetServer.FindFirstTarget()));
    // The unit wrote its header when it went: the records are in the image.
    TAPE_HEADER header{};
    std::ifstream image(tapeFile_, std::ios::binary);
    image.read(reinterpret_cast<char*>(&header), sizeof header);
    ASSERT_TRUE(TapeHeaderCrcMatches(header));
    EXPECT_EQ(43u * 512, header.EndOfData);
    std::string stored(small.size(), '\0');
    image.seekg(header.DataOffset);
    image.read(stored.data(), stored.size());
    EXPECT_EQ(small, stored);
}
