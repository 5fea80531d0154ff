// Persistent reservations, UNMAP and EXTENDED COPY of the server's units
// against real initiators on loopback: libiscsi's conformance suites, and a
// reservation that outlives its initiator's connection while qemu-io, another
// initiator, is kept out. Every outside command is bounded by `timeout`.
#include "server_fixture.h"

#include "scsi/scsi_bytes.h"

#include <iterator>

using namespace server_test;

namespace {

class ReservationsOverIscsi : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HaveProgram("iscsi-test-cu")) GTEST_FAIL() << "libiscsi-bin is not installed";
        ConfigureServer();
        target_ = AddFileTarget(kTargetName, 64ll * 1024 * 1024);
        ASSERT_NE(nullptr, target_);
        StartServer();
    }

    // One SCSI command on a raw session: the response's status, and the
    // Data-In bytes (read) or the immediate data sent (write).
    uint8_t Scsi(RawInitiator& ini, const std::vector<uint8_t>& cdb, bool write, uint32_t length,
                 std::string* data) {
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_SCSI_CMD;
        bhs[1] = 0x80 | (write ? 0x20 : (length > 0 ? 0x40 : 0x00));
        pdu_set_be32(bhs + 16, ini.NextItt());
        pdu_set_be32(bhs + 20, length);
        pdu_set_be32(bhs + 24, ini.NextCmdSn());
        pdu_set_be32(bhs + 28, ini.ExpStatSn());
        memcpy(bhs + 32, cdb.data(), cdb.size());
        EXPECT_TRUE(ini.Send(bhs, write ? *data : std::string()));
        std::string in;
        if (!write) data->clear();
        for (int pdus = 0; pdus < 64; ++pdus) {
            uint8_t rsp[ISCSI_BHS_SIZE];
            if (!ini.Receive(rsp, &in)) return 0xFF;
            const uint8_t op = rsp[0] & 0x3F;
            if (op == ISCSI_OP_DATA_IN) {
                data->append(in);
                if (rsp[1] & 0x01) return rsp[3];  // status carried with the data
            } else if (op == ISCSI_OP_SCSI_RSP) {
                return rsp[3];
            }
        }
        return 0xFF;
    }

    uint8_t ReserveOut(RawInitiator& ini, uint8_t action, uint8_t type, uint64_t key, uint64_t actionKey) {
        std::vector<uint8_t> cdb = {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
        std::string list(24, '\0');
        PutBE64(reinterpret_cast<uint8_t*>(list.data()), key);
        PutBE64(reinterpret_cast<uint8_t*>(list.data()) + 8, actionKey);
        return Scsi(ini, cdb, true, 24, &list);
    }

    bool LoginRaw(RawInitiator& ini) {
        return ini.Login("Normal", kTargetName, RawInitiator::Keys({"ImmediateData=Yes", "InitialR2T=Yes"}));
    }

    CISCSITarget* target_ = nullptr;
};

}  // namespace

TEST_F(ReservationsOverIscsi, IscsiTestCuSuites) {
    // ReceiveCopyResults.CopyStatus is left out: a copy runs to its end inside
    // EXTENDED COPY and list identifiers are not kept, so COPY STATUS is not
    // offered (the third-party copy page lists only OPERATING PARAMETERS).
    const char* suites[] = {"ALL.PrinReadKeys",         "ALL.PrinServiceactionRange", "ALL.PrinReportCapabilities",
                            "ALL.ProutRegister",        "ALL.ProutReserve",           "ALL.ProutClear",
                            "ALL.ProutPreempt",         "ALL.Unmap",                  "ALL.ExtendedCopy",
                            "ALL.ReceiveCopyResults.OpParams"};
    ExpectCuSuitesPass(Url(kTargetName), {std::begin(suites), std::end(suites)}, 240);
}

TEST_F(ReservationsOverIscsi, ReservationOutlivesTheConnectionThatMadeIt) {
    if (!HaveProgram("qemu-io")) GTEST_FAIL() << "qemu-io is not installed";
    constexpr uint64_t kKey = 0x1234ABCD;
    {
        RawInitiator holder(port_);
        ASSERT_TRUE(LoginRaw(holder));
        ASSERT_EQ(SCSISTAT_GOOD, ReserveOut(holder, 0 /* REGISTER */, 0, 0, kKey));
        ASSERT_EQ(SCSISTAT_GOOD, ReserveOut(holder, 1 /* RESERVE */, 1 /* write exclusive */, kKey, 0));
    }  // the connection drops without a logout
    ASSERT_TRUE(WaitFor([&] { return target_->GetClientCount() == 0; }, 15000));

    // Another initiator may read but not write.
    RunResult read = RunBounded("qemu-io -f raw -c 'read 0 4k' " + Url(kTargetName), 60);
    EXPECT_EQ(std::string::npos, read.output.find("failed")) << read.output;
    RunResult write = RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 4k' " + Url(kTargetName), 60);
    EXPECT_NE(std::string::npos, write.output.find("failed")) << write.output;

    // The same initiator comes back and finds its key and reservation.
    RawInitiator again(port_);
    ASSERT_TRUE(LoginRaw(again));
    std::string answer;
    ASSERT_EQ(SCSISTAT_GOOD, Scsi(again, {0x5E, 0x01, 0, 0, 0, 0, 0, 0, 64, 0}, false, 64, &answer));
    ASSERT_EQ(24u, answer.size()) << "one reservation";
    const auto* d = reinterpret_cast<const uint8_t*>(answer.data());
    EXPECT_EQ(kKey, GetBE64(d + 8));
    EXPECT_EQ(1, d[21] & 0x0F);
    ASSERT_EQ(SCSISTAT_GOOD, ReserveOut(again, 3 /* CLEAR */, 0, kKey, 0));
    RunResult after = RunBounded("qemu-io -f raw -c 'write -P 0x5a 0 4k' " + Url(kTargetName), 60);
    EXPECT_EQ(std::string::npos, after.output.find("failed")) << after.output;
}
