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
// What the RawInitiator declares it receives, and what the target takes.
constexpr size_t kSegmentBytes = 8192;

struct ScsiAnswer {
    bool complete = false;
    uint8_t status = 0xFF;
    std::string data;
    std::string sense;
};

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

    // One SCSI command: its data out as immediate data and Data-Out PDUs
    // for each R2T, its data in gathered until the status arrives.
    static ScsiAnswer Exchange(RawInitiator& ini, const std::vector<uint8_t>& cdb, uint32_t expected,
                               bool write, const std::string& out = "") {
        ScsiAnswer answer;
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_SCSI_CMD;
        bhs[1] = 0x80 | 0x01 | (write ? 0x20 : (expected != 0 ? 0x40 : 0));
        const uint32_t itt = ini.NextItt();
        pdu_set_be32(bhs + 16, itt);
        pdu_set_be32(bhs + 20, expected);
        pdu_set_be32(bhs + 24, ini.NextCmdSn());
        pdu_set_be32(bhs + 28, ini.ExpStatSn());
        memcpy(bhs + 32, cdb.data(), std::min<size_t>(cdb.size(), 16));
        if (!ini.Send(bhs, out.substr(0, std::min(out.size(), kSegmentBytes)))) return answer;
        for (int pdus = 0; pdus < 1024; ++pdus) {
            uint8_t rsp[ISCSI_BHS_SIZE];
            std::string data;
            if (!ini.Receive(rsp, &data)) return answer;
            switch (rsp[0] & ISCSI_OP_MASK) {
            case ISCSI_OP_R2T:
                if (!SendDataOut(ini, rsp, itt, out)) return answer;
                break;
            case ISCSI_OP_DATA_IN:
                answer.data += data;
                if (rsp[1] & 0x01) {
                    answer.status = rsp[3];
                    answer.complete = true;
                    return answer;
                }
                break;
            case ISCSI_OP_SCSI_RSP:
                answer.status = rsp[3];
                if (data.size() >= 2) answer.sense = data.substr(2, (uint8_t(data[0]) << 8) | uint8_t(data[1]));
                answer.complete = true;
                return answer;
            default:
                return answer;
            }
        }
        return answer;
    }

    static bool SendDataOut(RawInitiator& ini, const uint8_t* r2t, uint32_t itt, const std::string& out) {
        const uint32_t offset = pdu_get_be32(r2t + 40);
        const uint32_t length = pdu_get_be32(r2t + 44);
        if (offset > out.size() || length > out.size() - offset) return false;
        uint32_t sent = 0, dataSn = 0;
        while (sent < length) {
            const uint32_t piece = std::min<uint32_t>(kSegmentBytes, length - sent);
            uint8_t bhs[ISCSI_BHS_SIZE] = {};
            bhs[0] = ISCSI_OP_DATA_OUT;
            bhs[1] = sent + piece == length ? 0x80 : 0x00;
            pdu_set_be32(bhs + 16, itt);
            memcpy(bhs + 20, r2t + 20, 4);  // target transfer tag
            pdu_set_be32(bhs + 28, ini.ExpStatSn());
            pdu_set_be32(bhs + 36, dataSn++);
            pdu_set_be32(bhs + 40, offset + sent);
            if (!ini.Send(bhs, out.substr(offset + sent, piece))) return false;
            sent += piece;
        }
        return true;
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
    if (!HaveProgram("iscsi-inq")) GTEST_SKIP() << "libiscsi-bin is not installed";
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
    ScsiAnswer w = Exchange(ini, Cdb6(0x0A, 0, small.size()), small.size(), true, small);
    ASSERT_TRUE(w.complete);
    ASSERT_EQ(0, w.status);
    w = Exchange(ini, Cdb6(0x0A, 0, large.size()), large.size(), true, large);
    ASSERT_TRUE(w.complete);
    ASSERT_EQ(0, w.status);
    ASSERT_EQ(0, Exchange(ini, Cdb6(0x10, 0, 1), 0, false).status);
    ASSERT_EQ(0, Exchange(ini, Cdb6(0x01, 0, 0), 0, false).status);

    // A larger read of the short record: its 1000 bytes, then incorrect length.
    ScsiAnswer r = Exchange(ini, Cdb6(0x08, 0, 4096), 4096, false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(0x02, r.status);
    EXPECT_EQ(small, r.data);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(0x20, r.sense[2] & 0x20) << "ILI";
    EXPECT_EQ(3096u, pdu_get_be32(reinterpret_cast<const uint8_t*>(r.sense.data()) + 3));

    r = Exchange(ini, Cdb6(0x08, 0, large.size()), large.size(), false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.data == large) << "the second record differs";

    r = Exchange(ini, Cdb6(0x08, 0, 4096), 4096, false);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(0x02, r.status);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(0x80, uint8_t(r.sense[2]) & 0x80) << "FILEMARK";
    EXPECT_EQ(0x01, r.sense[13]);
    EXPECT_TRUE(r.data.empty());

    ScsiAnswer position = Exchange(ini, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, false);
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
