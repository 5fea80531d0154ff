// Protocol cases of the server, driven by a raw initiator on loopback.
#include "server_fixture.h"

#include "eventlog/trace_budget.h"
#include "iscsi/portal.h"
#include "scsi/unit_seams.h"
#include "server/host_addresses.h"
#include "server/pdu_build.h"

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace server_test;

namespace {

class Protocol : public ServerFixture {
protected:
    void StartWithTarget() {
        ConfigureServer();
        ASSERT_NE(nullptr, AddFileTarget(kTargetName, 8ll * 1024 * 1024));
        StartServer();
    }

    static void Command(RawInitiator& ini, uint8_t* bhs, uint8_t opcode, uint32_t cmdSn) {
        memset(bhs, 0, ISCSI_BHS_SIZE);
        bhs[0] = opcode;
        bhs[1] = 0x80;
        pdu_set_be32(bhs + 16, ini.NextItt());
        pdu_set_be32(bhs + 24, cmdSn);
        pdu_set_be32(bhs + 28, ini.ExpStatSn());
    }
};

}  // namespace

TEST_F(Protocol, OnlyLoginIsServedBeforeLogin) {
    StartWithTarget();
    const uint8_t opcodes[] = {ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE, ISCSI_OP_SCSI_CMD, ISCSI_OP_TEXT,
                               ISCSI_OP_LOGOUT | ISCSI_OP_IMMEDIATE};
    for (uint8_t op : opcodes) {
        RawInitiator ini(port_);
        ASSERT_TRUE(ini.connected());
        uint8_t bhs[ISCSI_BHS_SIZE];
        Command(ini, bhs, op, 1);
        ASSERT_TRUE(ini.Send(bhs));
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        ASSERT_TRUE(ini.Receive(rsp, &data)) << "opcode " << int(op);
        EXPECT_EQ(ISCSI_OP_REJECT, rsp[0] & 0x3F) << "opcode " << int(op);
        EXPECT_TRUE(ini.ClosedByPeer()) << "opcode " << int(op);
    }
}

TEST_F(Protocol, OversizedDataSegmentClosesTheConnection) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.connected());
    uint8_t bhs[ISCSI_BHS_SIZE] = {};
    bhs[0] = 0x43;
    const uint32_t length = SERVER_MAX_DATA_SEGMENT + 1;
    bhs[5] = static_cast<uint8_t>(length >> 16);
    bhs[6] = static_cast<uint8_t>(length >> 8);
    bhs[7] = static_cast<uint8_t>(length);
    ASSERT_EQ(ISCSI_BHS_SIZE, ::send(ini.fd(), bhs, sizeof bhs, MSG_NOSIGNAL));
    EXPECT_TRUE(ini.ClosedByPeer());
}

TEST_F(Protocol, LoginAnswersOneConnectionAndANonZeroTsih) {
    StartWithTarget();
    RawInitiator ini(port_);
    uint8_t final[ISCSI_BHS_SIZE];
    ASSERT_TRUE(ini.Login("Normal", kTargetName, RawInitiator::Keys({"MaxConnections=8"}), final));
    EXPECT_NE(0, (final[14] << 8) | final[15]);
    EXPECT_EQ(0x87, final[1]);
}

TEST_F(Protocol, UnknownTargetIsRefusedAndClosed) {
    StartWithTarget();
    RawInitiator ini(port_);
    EXPECT_FALSE(ini.Login("Normal", "iqn.2026-01.test.server:missing"));
    EXPECT_TRUE(ini.ClosedByPeer());
}

TEST_F(Protocol, NopOutIsEchoed) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName));
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE, 1);
    pdu_set_be32(bhs + 16, 0x10);
    pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
    ASSERT_TRUE(ini.Send(bhs, "pingdata"));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string data;
    ASSERT_TRUE(ini.Receive(rsp, &data));
    EXPECT_EQ(ISCSI_OP_NOP_IN, rsp[0] & 0x3F);
    EXPECT_EQ(0x10u, pdu_get_be32(rsp + 16));
    EXPECT_EQ("pingdata", data);
}

TEST_F(Protocol, OutOfRangeLunCarriesLogicalUnitNotSupported) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName));
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_SCSI_CMD, ini.NextCmdSn());
    bhs[9] = 1;  // LUN 1; CDB all zero: TEST UNIT READY
    ASSERT_TRUE(ini.Send(bhs));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string data;
    ASSERT_TRUE(ini.Receive(rsp, &data));
    EXPECT_EQ(ISCSI_OP_SCSI_RSP, rsp[0] & 0x3F);
    EXPECT_EQ(0x02, rsp[3]);
    ASSERT_GE(data.size(), 2u + 14u);
    EXPECT_EQ(0x05, data[2 + 2] & 0x0F);
    EXPECT_EQ(0x25, static_cast<uint8_t>(data[2 + 12]));
    EXPECT_EQ(0x00, static_cast<uint8_t>(data[2 + 13]));
}

// A target whose medium builds no unit (the tape medium itself) has no
// LUN: it lists none and INQUIRY answers that no device is there, so an
// initiator walking the portal's targets goes on; other commands are refused.
TEST_F(Protocol, ATargetWithoutAUnitListsNoLunAndAnswersInquiryWithNoDevice) {
    ConfigureServer();
    _ISCSI_TARGET record = TargetRecord(kTargetName, ISCSI_TARGET_MEDIA_TYPE_TAPE, ISCSI_TARGET_TYPE_DISK,
                                        dir_.path() + "/none.tape", 8ll * 1024 * 1024);
    ASSERT_NE(nullptr, g_IscsiTargetServer.AddTarget(&record, 0));
    StartServer();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName));

    ScsiAnswer luns = ini.Command({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, false);
    ASSERT_TRUE(luns.complete);
    EXPECT_EQ(0, luns.status);
    EXPECT_EQ(std::string(8, '\0'), luns.data) << "a list of no LUN";

    ScsiAnswer inquiry = ini.Command({0x12, 0, 0, 0, 36, 0}, 36, false);
    ASSERT_TRUE(inquiry.complete);
    EXPECT_EQ(0, inquiry.status);
    ASSERT_EQ(36u, inquiry.data.size());
    EXPECT_EQ(0x7F, static_cast<uint8_t>(inquiry.data[0])) << "qualifier 3, no device type";

    ScsiAnswer ready = ini.Command({0x00, 0, 0, 0, 0, 0}, 0, false);
    ASSERT_TRUE(ready.complete);
    EXPECT_EQ(0x02, ready.status);
    ASSERT_GE(ready.sense.size(), 14u);
    EXPECT_EQ(0x25, static_cast<uint8_t>(ready.sense[12]));
}

TEST_F(Protocol, CommandsOutsideTheWindowAreDropped) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName));
    const uint32_t cmdSn = ini.NextCmdSn();
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_SCSI_CMD, cmdSn + 100000);  // far above MaxCmdSN
    ASSERT_TRUE(ini.Send(bhs));
    Command(ini, bhs, ISCSI_OP_SCSI_CMD, cmdSn - 1);  // below ExpCmdSN
    ASSERT_TRUE(ini.Send(bhs));
    Command(ini, bhs, ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE, cmdSn);
    pdu_set_be32(bhs + 16, 0x77);
    pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
    ASSERT_TRUE(ini.Send(bhs));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string data;
    ASSERT_TRUE(ini.Receive(rsp, &data));
    EXPECT_EQ(ISCSI_OP_NOP_IN, rsp[0] & 0x3F) << "a dropped command was answered";
    EXPECT_EQ(0x77u, pdu_get_be32(rsp + 16));
}

TEST_F(Protocol, UnsupportedOpcodeIsRejected) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName));
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_SNACK, 0);
    ASSERT_TRUE(ini.Send(bhs));
    uint8_t rsp[ISCSI_BHS_SIZE];
    ASSERT_TRUE(ini.Receive(rsp, nullptr));
    EXPECT_EQ(ISCSI_OP_REJECT, rsp[0] & 0x3F);
}

// After login, a PDU whose opcode byte is a target's opcode or has the
// reserved bit set is rejected as a protocol error, never run as the request
// it resembles (0x21 with a READ(10) would read); so is a Login PDU in the
// full feature phase. The session goes on.
TEST_F(Protocol, TargetOpcodesReservedBitsAndLateLoginsAreRejected) {
    StartWithTarget();
    const struct {
        const char* what;
        uint8_t opcodeByte;
    } cases[] = {
        {"a target opcode (0x21) with a READ(10)", ISCSI_OP_SCSI_RSP},
        {"a SCSI command with the reserved bit set", 0x80 | ISCSI_OP_SCSI_CMD},
        {"a Login PDU in the full feature phase", 0x40 | ISCSI_OP_LOGIN},
    };
    for (const auto& c : cases) {
        RawInitiator ini(port_);
        ASSERT_TRUE(ini.Login("Normal", kTargetName)) << c.what;
        uint8_t bhs[ISCSI_BHS_SIZE];
        Command(ini, bhs, c.opcodeByte, ini.NextCmdSn());
        bhs[1] = 0x80 | 0x40;  // final, read
        pdu_set_be32(bhs + 20, 512);
        bhs[32] = 0x28;  // READ(10) of one block
        bhs[38] = 1;
        ASSERT_TRUE(ini.Send(bhs)) << c.what;
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        ASSERT_TRUE(ini.Receive(rsp, &data)) << c.what;
        EXPECT_EQ(ISCSI_OP_REJECT, rsp[0] & 0x3F) << c.what;
        EXPECT_EQ(ISCSI_REJECT_PROTOCOL_ERROR, rsp[2]) << c.what;
        // The session is still served.
        const ScsiAnswer inquiry = ini.Command({0x12, 0, 0, 0, 36, 0}, 36, false);
        EXPECT_TRUE(inquiry.complete) << c.what;
        EXPECT_EQ(0, inquiry.status) << c.what;
    }
}

TEST_F(Protocol, SendTargetsIsSplitAtTheInitiatorsLimit) {
    ConfigureServer();
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back("iqn.2026-01.test.server.with.a.rather.long.name.for.splitting:disk" + std::to_string(i));
        ASSERT_NE(nullptr, AddFileTarget(names.back(), 1024 * 1024));
    }
    StartServer();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Discovery", "", RawInitiator::Keys({"MaxRecvDataSegmentLength=512"})));
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_TEXT | ISCSI_OP_IMMEDIATE, 1);
    pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
    ASSERT_TRUE(ini.Send(bhs, RawInitiator::Keys({"SendTargets=All"})));
    std::string text;
    int parts = 0;
    for (; parts < 64; ++parts) {
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        ASSERT_TRUE(ini.Receive(rsp, &data));
        ASSERT_EQ(ISCSI_OP_TEXT_RSP, rsp[0] & 0x3F);
        EXPECT_LE(data.size(), 512u);
        text += data;
        if (rsp[1] & 0x80) {
            EXPECT_EQ(0, rsp[1] & 0x40);
            break;
        }
        EXPECT_EQ(0x40, rsp[1] & 0xC0);
        const uint32_t ttt = pdu_get_be32(rsp + 20);
        Command(ini, bhs, ISCSI_OP_TEXT | ISCSI_OP_IMMEDIATE, 1);
        pdu_set_be32(bhs + 20, ttt);
        ASSERT_TRUE(ini.Send(bhs));
    }
    EXPECT_GT(parts, 1);
    for (const std::string& n : names) EXPECT_NE(std::string::npos, text.find("TargetName=" + n)) << n;
    EXPECT_NE(std::string::npos, text.find("TargetAddress=127.0.0.1:" + std::to_string(port_) + ",1"));
}

TEST_F(Protocol, SendTargetsListsOnlyAccessibleTargets) {
    ConfigureServer();
    ASSERT_NE(nullptr, AddFileTarget("iqn.2026-01.test.server:open", 1024 * 1024, 0));
    CISCSITarget* closed = AddFileTarget("iqn.2026-01.test.server:closed", 1024 * 1024, 2);
    ASSERT_NE(nullptr, closed);
    ASSERT_NE(nullptr, AddFileTarget("iqn.2026-01.test.server:chap", 1024 * 1024, 1));
    StartServer();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Discovery", ""));
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_TEXT | ISCSI_OP_IMMEDIATE, 1);
    pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
    ASSERT_TRUE(ini.Send(bhs, RawInitiator::Keys({"SendTargets=All"})));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string text;
    ASSERT_TRUE(ini.Receive(rsp, &text));
    EXPECT_NE(std::string::npos, text.find("TargetName=iqn.2026-01.test.server:open"));
    EXPECT_EQ(std::string::npos, text.find("TargetName=iqn.2026-01.test.server:closed"));
    EXPECT_EQ(std::string::npos, text.find("TargetName=iqn.2026-01.test.server:chap"));
}

// The host's addresses as the portal rebuilding sees them: loopback and one
// the server, bound to loopback, does not listen on.
int LoopbackAndAnotherHost4(uint32_t* addresses, uint32_t* size) {
    if (*size < 8) return -1;
    addresses[0] = htonl(INADDR_LOOPBACK);
    addresses[1] = htonl(0xC6336407);  // 198.51.100.7
    *size = 8;
    return 0;
}
int NoHost6(uint8_t (*)[16], uint32_t* size) {
    *size = 0;
    return 0;
}

TEST_F(Protocol, SendTargetsAnnouncesOnlyTheBoundAddressAndConfiguredPortals) {
    InstallPortalHostQueries();  // marks them installed, so the start keeps ours
    portal_set_host_queries(LoopbackAndAnotherHost4, NoHost6);
    ConfigureServer();
    _ISCSI_SERVER_CONFIG config;
    g_IscsiTargetServer.GetServerConfig(&config);
    config.Portal[1] = {htonl(0xC6336407), 0, port_, {0, 0, 0}};    // a host address, type 0
    config.Portal[2] = {htonl(0xCB007109), 1, 3260, {0, 0, 0}};     // configured: 203.0.113.9
    g_IscsiTargetServer.SetServerConfig(&config);
    ASSERT_NE(nullptr, AddFileTarget("iqn.2026-01.test.server:portals", 1024 * 1024));
    StartServer();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Discovery", ""));
    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(ini, bhs, ISCSI_OP_TEXT | ISCSI_OP_IMMEDIATE, 1);
    pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
    ASSERT_TRUE(ini.Send(bhs, RawInitiator::Keys({"SendTargets=All"})));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string text;
    ASSERT_TRUE(ini.Receive(rsp, &text));
    InstallPortalHostQueries();
    EXPECT_NE(std::string::npos, text.find("TargetAddress=127.0.0.1:" + std::to_string(port_))) << text;
    EXPECT_EQ(std::string::npos, text.find("198.51.100.7")) << text;
    EXPECT_NE(std::string::npos, text.find("TargetAddress=203.0.113.9")) << text;
}

TEST_F(Protocol, StaticClientsRefuseDuplicateAddresses) {
    _CLIENTCONFIG c{};
    c.AF_Family = STORED_AF_INET;
    c.IPV4.IPAddress = htonl(0x0A000001);
    c.bAccess = ISCSI_ACCESS_READ_ONLY;
    ASSERT_EQ(0, g_IscsiTargetServer.AddStaticClient(&c, 0, nullptr));
    EXPECT_EQ(RC_ADDRESS_EXISTS, g_IscsiTargetServer.AddStaticClient(&c, 0, nullptr));
    DWORD needed = 0;
    EXPECT_EQ(0, GetFilters(0, nullptr, 0, &needed));
    EXPECT_EQ(0u, needed) << "save 0 wrote to the store";
}

TEST_F(Protocol, ErrorMessageNeedsRoomForItsTerminator) {
    g_IscsiTargetServer.SetErrorMessage("abc");
    char buf[4];
    EXPECT_EQ(-1, g_IscsiTargetServer.GetErrorMessage(buf, 3));
    EXPECT_EQ(0, g_IscsiTargetServer.GetErrorMessage(buf, 4));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(-1, g_IscsiTargetServer.GetErrorMessage(nullptr, 4));
}

TEST_F(Protocol, PoolsServeTheirOwnTargets) {
    struct Case {
        ULONG server, target;
        bool served;
    } cases[] = {{0, 0, true}, {0, 1, true}, {1, 0, true}, {0, 2, false}, {2, 2, true}, {2, 0, false}, {3, 2, false}};
    for (const Case& c : cases) {
        CIocpServer s(nullptr, c.server);
        EXPECT_EQ(c.served, s.ServesPool(c.target) != 0) << c.server << "/" << c.target;
    }
}

TEST_F(Protocol, HardSerialCharacters) {
    struct Case {
        UCHAR c;
        BOOL valid;
    } cases[] = {{'A', 1}, {'z', 1}, {'1', 1}, {'9', 1}, {'0', 0}, {'-', 0}, {' ', 0}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(c.valid, CIocpServer::IsHardSerialValid(c.c)) << int(c.c);
    UCHAR zero[8] = {}, one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(CIocpServer::SerialIsZero(zero));
    EXPECT_FALSE(CIocpServer::SerialIsZero(one));
}

namespace {

// An ABORT TASK request for a task of this connection.
void AbortTask(RawInitiator& ini, uint8_t* bhs, uint32_t refItt, uint32_t refCmdSn, uint32_t cmdSn) {
    memset(bhs, 0, ISCSI_BHS_SIZE);
    bhs[0] = ISCSI_OP_TASK_MGMT | ISCSI_OP_IMMEDIATE;
    bhs[1] = 0x80 | 0x01;  // ABORT TASK
    pdu_set_be32(bhs + 16, ini.NextItt());
    pdu_set_be32(bhs + 20, refItt);
    pdu_set_be32(bhs + 24, cmdSn);
    pdu_set_be32(bhs + 28, ini.ExpStatSn());
    pdu_set_be32(bhs + 32, refCmdSn);
}

}  // namespace

// The server reads ahead whatever has arrived and holds its answers for one
// send: every command of a burst is answered in order with its own StatSN,
// and the answers already due go out while the server waits for the rest of
// a PDU that has only partly arrived. A partner server's replication session
// gets its answers in several runs within the burst: they keep that order.
class PipelinedBurst : public Protocol, public ::testing::WithParamInterface<const char*> {};

TEST_P(PipelinedBurst, CommandsAreAnsweredInOrderWithoutWaitingForTheNext) {
    StartWithTarget();
    RawInitiator ini(port_);
    ini.SetInitiatorName(GetParam());
    ASSERT_TRUE(ini.Login("Normal", kTargetName));
    constexpr uint32_t kBurst = 40;
    std::vector<uint8_t> wire;
    std::vector<uint32_t> itts;
    uint8_t bhs[ISCSI_BHS_SIZE];
    for (uint32_t i = 0; i < kBurst + 1; ++i) {
        Command(ini, bhs, ISCSI_OP_SCSI_CMD, ini.NextCmdSn());  // TEST UNIT READY
        itts.push_back(pdu_get_be32(bhs + 16));
        RawInitiator::Frame(wire, bhs);
    }
    // The burst and the first 20 bytes of one more command, in one write.
    const size_t cut = kBurst * ISCSI_BHS_SIZE + 20;
    ASSERT_TRUE(ini.SendFramed(std::vector<uint8_t>(wire.begin(), wire.begin() + cut)));
    uint32_t statSn = ini.ExpStatSn();
    auto expectAnswer = [&](uint32_t i) {
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        ASSERT_TRUE(ini.Receive(rsp, &data)) << "no answer to command " << i;
        EXPECT_EQ(ISCSI_OP_SCSI_RSP, rsp[0] & 0x3F);
        EXPECT_EQ(itts[i], pdu_get_be32(rsp + 16)) << "answer " << i << " out of order";
        EXPECT_EQ(statSn++, pdu_get_be32(rsp + 24)) << "answer " << i;
        EXPECT_EQ(SCSISTAT_GOOD, rsp[3]);
    };
    for (uint32_t i = 0; i < kBurst; ++i) expectAnswer(i);
    ASSERT_TRUE(ini.SendFramed(std::vector<uint8_t>(wire.begin() + cut, wire.end())));
    expectAnswer(kBurst);
}

INSTANTIATE_TEST_SUITE_P(Initiators, PipelinedBurst,
                         ::testing::Values("iqn.2026-01.test.raw:init", SCSI_PARTNER_SYNC_INITIATOR),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Host" : "PartnerServer");
                         });

TEST_F(Protocol, AbortOfACompletedTaskFindsNoTask) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName));
    uint8_t bhs[ISCSI_BHS_SIZE];
    const uint32_t cmdSn = ini.NextCmdSn();
    Command(ini, bhs, ISCSI_OP_SCSI_CMD, cmdSn);  // TEST UNIT READY
    const uint32_t itt = pdu_get_be32(bhs + 16);
    ASSERT_TRUE(ini.Send(bhs));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string data;
    ASSERT_TRUE(ini.Receive(rsp, &data));
    ASSERT_EQ(ISCSI_OP_SCSI_RSP, rsp[0] & 0x3F);
    // The task has completed; so has a tag that was never used.
    const uint32_t refItts[] = {itt, 0x5555};
    for (uint32_t refItt : refItts) {
        AbortTask(ini, bhs, refItt, cmdSn, cmdSn + 1);
        ASSERT_TRUE(ini.Send(bhs));
        ASSERT_TRUE(ini.Receive(rsp, &data));
        EXPECT_EQ(ISCSI_OP_TASK_MGMT_RSP, rsp[0] & 0x3F);
        EXPECT_EQ(1, rsp[2]) << "Task does not exist, for tag " << refItt;
    }
}

TEST_F(Protocol, AbortOfAWriteWaitingForDataDropsItsData) {
    StartWithTarget();
    RawInitiator ini(port_);
    ASSERT_TRUE(ini.Login("Normal", kTargetName, RawInitiator::Keys({"InitialR2T=Yes"})));
    uint8_t bhs[ISCSI_BHS_SIZE];
    const uint32_t cmdSn = ini.NextCmdSn();
    Command(ini, bhs, ISCSI_OP_SCSI_CMD, cmdSn);
    bhs[1] = 0x80 | 0x20;  // write
    pdu_set_be32(bhs + 20, 512);
    bhs[32] = 0x2A;  // WRITE(10) of block 0
    bhs[40] = 1;
    const uint32_t itt = pdu_get_be32(bhs + 16);
    ASSERT_TRUE(ini.Send(bhs));
    uint8_t rsp[ISCSI_BHS_SIZE];
    std::string data;
    ASSERT_TRUE(ini.Receive(rsp, &data));
    ASSERT_EQ(ISCSI_OP_R2T, rsp[0] & 0x3F);
    const uint32_t ttt = pdu_get_be32(rsp + 20);

    AbortTask(ini, bhs, itt, cmdSn, cmdSn + 1);
    ASSERT_TRUE(ini.Send(bhs));
    ASSERT_TRUE(ini.Receive(rsp, &data));
    EXPECT_EQ(ISCSI_OP_TASK_MGMT_RSP, rsp[0] & 0x3F);
    EXPECT_EQ(0, rsp[2]) << "Function complete";

    // The data that still come are dropped: the next answer is the NOP-In.
    memset(bhs, 0, sizeof bhs);
    bhs[0] = ISCSI_OP_DATA_OUT;
    bhs[1] = 0x80;
    pdu_set_be32(bhs + 16, itt);
    pdu_set_be32(bhs + 20, ttt);
    ASSERT_TRUE(ini.Send(bhs, std::string(512, 'x')));
    Command(ini, bhs, ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE, cmdSn + 1);
    pdu_set_be32(bhs + 20, 0xFFFFFFFFu);
    ASSERT_TRUE(ini.Send(bhs));
    ASSERT_TRUE(ini.Receive(rsp, &data));
    EXPECT_EQ(ISCSI_OP_NOP_IN, rsp[0] & 0x3F);
    g_IscsiTargetServer.StopServer(1);
    std::ifstream image(files_[0], std::ios::binary);
    std::string block(512, '\0');
    image.read(block.data(), 512);
    EXPECT_EQ(std::string(512, '\0'), block) << "aborted data reached the disk";
}

TEST_F(Protocol, LogoutReleasesTheReservationBeforeItsAnswer) {
    StartWithTarget();
    auto reserve = [this](RawInitiator& ini, uint8_t* status) {
        uint8_t bhs[ISCSI_BHS_SIZE];
        Command(ini, bhs, ISCSI_OP_SCSI_CMD, ini.NextCmdSn());
        bhs[32] = 0x16;  // RESERVE(6)
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        ASSERT_TRUE(ini.Send(bhs));
        ASSERT_TRUE(ini.Receive(rsp, &data));
        ASSERT_EQ(ISCSI_OP_SCSI_RSP, rsp[0] & 0x3F);
        *status = rsp[3];
    };
    RawInitiator first(port_);
    ASSERT_TRUE(first.Login("Normal", kTargetName));
    uint8_t status = 0xFF;
    reserve(first, &status);
    ASSERT_EQ(SCSISTAT_GOOD, status);
    RawInitiator second(port_);
    ASSERT_TRUE(second.Login("Normal", kTargetName));
    reserve(second, &status);
    ASSERT_EQ(SCSISTAT_RESERVATION_CONFLICT, status);

    uint8_t bhs[ISCSI_BHS_SIZE];
    Command(first, bhs, ISCSI_OP_LOGOUT | ISCSI_OP_IMMEDIATE, first.NextCmdSn());
    ASSERT_TRUE(first.Send(bhs));
    uint8_t rsp[ISCSI_BHS_SIZE];
    ASSERT_TRUE(first.Receive(rsp, nullptr));
    ASSERT_EQ(ISCSI_OP_LOGOUT_RSP, rsp[0] & 0x3F);
    // The answer came: the reservation is gone already.
    reserve(second, &status);
    EXPECT_EQ(SCSISTAT_GOOD, status);
}

namespace {

// How far a connection gets before its initiator drops it.
enum class Reached { SecurityStage, FullFeature, LoggedOut };

// Connects as `initiator`, goes as far as `reached` and drops the connection.
// The security stage is the first login request alone: it names the target
// and is answered, but no login completes.
void ConnectAndDrop(uint16_t port, const std::string& initiator, Reached reached) {
    RawInitiator ini(port);
    ASSERT_TRUE(ini.connected()) << initiator;
    ini.SetInitiatorName(initiator);
    if (reached == Reached::SecurityStage) {
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_LOGIN | ISCSI_OP_IMMEDIATE;
        bhs[1] = 0x81;  // transit, security to operational
        bhs[8] = 0x40;  // ISID
        bhs[13] = 0x01;
        pdu_set_be32(bhs + 16, ini.NextItt());
        ASSERT_TRUE(ini.Send(bhs, RawInitiator::Keys({"InitiatorName=" + initiator, "SessionType=Normal",
                                                      "AuthMethod=None", std::string("TargetName=") + kTargetName})));
        uint8_t rsp[ISCSI_BHS_SIZE];
        ASSERT_TRUE(ini.Receive(rsp, nullptr)) << initiator;
        ASSERT_EQ(0, rsp[36]) << initiator << ": login refused";
        return;
    }
    ASSERT_TRUE(ini.Login("Normal", kTargetName)) << initiator;
    if (reached == Reached::LoggedOut) {
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_LOGOUT | ISCSI_OP_IMMEDIATE;
        bhs[1] = 0x80;
        pdu_set_be32(bhs + 16, ini.NextItt());
        pdu_set_be32(bhs + 24, ini.NextCmdSn());
        pdu_set_be32(bhs + 28, ini.ExpStatSn());
        ASSERT_TRUE(ini.Send(bhs));
        uint8_t rsp[ISCSI_BHS_SIZE];
        ASSERT_TRUE(ini.Receive(rsp, nullptr)) << initiator;
        ASSERT_EQ(ISCSI_OP_LOGOUT_RSP, rsp[0] & 0x3F) << initiator;
    }
}

std::string CloseLine(const std::string& initiator) {
    return "Connection cleanup before session terminate: initiator=" + initiator + " ";
}

}  // namespace

// Anyone may open connections and drop them before logging in: the line
// each close leaves is held to the budget of such lines, so a flood of them
// cannot push real records out of the log. A connection that logged in
// (and out again, which leaves its state idle) always leaves its line.
TEST_F(Protocol, CloseLinesOfConnectionsThatNeverLoggedInAreHeldToTheBudget) {
    StartWithTarget();
    const auto log = [this] {
        std::ifstream in(dir_.path() + "/Quarvell.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Within the budget, a connection that never logged in leaves its line:
    // the line is there to be held back.
    const std::string early = "iqn.2026-01.test.close:early";
    ConnectAndDrop(port_, early, Reached::SecurityStage);
    ASSERT_TRUE(WaitFor([&] { return log().find(CloseLine(early)) != std::string::npos; }, 10000))
        << "no close line of a connection that never logged in";

    // The budget spent, then connections of each kind dropped.
    for (uint32_t i = 0; i <= kTraceLinesPerMinute; ++i) SysLogChurn(nullptr, kLogTrace, "budget filler %u", i);
    struct Case {
        const char* initiator;
        Reached reached;
        bool lineWritten;
    };
    const Case cases[] = {
        {"iqn.2026-01.test.close:security", Reached::SecurityStage, false},
        {"iqn.2026-01.test.close:loggedin", Reached::FullFeature, true},
        {"iqn.2026-01.test.close:loggedout", Reached::LoggedOut, true},
    };
    for (const Case& c : cases) ConnectAndDrop(port_, c.initiator, c.reached);
    // The stop ends every connection still open and waits for all closes.
    g_IscsiTargetServer.StopServer(1);
    // Written only when the budget's minute began anew meanwhile, which
    // would have let the line through whoever set it off.
    SysLogChurn(nullptr, kLogTrace, "budget probe");
    const std::string text = log();
    ASSERT_EQ(std::string::npos, text.find("budget probe"))
        << "the log's minute began anew during the case (it took over a minute): its outcome says nothing";
    for (const Case& c : cases)
        EXPECT_EQ(c.lineWritten, text.find(CloseLine(c.initiator)) != std::string::npos) << c.initiator;
}

namespace {

// A WRITE(10) of `blocks` 512-byte blocks at `lba`, its data to be asked for
// by R2T.
void WriteBlocks(RawInitiator& ini, uint8_t* bhs, uint32_t lba, uint8_t blocks) {
    memset(bhs, 0, ISCSI_BHS_SIZE);
    bhs[0] = ISCSI_OP_SCSI_CMD;
    bhs[1] = 0x80 | 0x20;  // final, write
    pdu_set_be32(bhs + 16, ini.NextItt());
    pdu_set_be32(bhs + 20, 512u * blocks);
    pdu_set_be32(bhs + 24, ini.NextCmdSn());
    pdu_set_be32(bhs + 28, ini.ExpStatSn());
    bhs[32] = 0x2A;
    pdu_set_be32(bhs + 34, lba);
    bhs[40] = blocks;
}

// The Data-Out that answers an R2T with the whole burst it asks for.
void AnswerR2T(const uint8_t* r2t, uint32_t expStatSn, std::vector<uint8_t>& wire) {
    uint8_t bhs[ISCSI_BHS_SIZE] = {};
    bhs[0] = ISCSI_OP_DATA_OUT;
    bhs[1] = 0x80;
    memcpy(bhs + 16, r2t + 16, 8);  // ITT and target transfer tag
    pdu_set_be32(bhs + 28, expStatSn);
    memcpy(bhs + 40, r2t + 40, 4);  // buffer offset
    RawInitiator::Frame(wire, bhs, std::string(pdu_get_be32(r2t + 44), 'd'));
}

}  // namespace

// Many two-burst writes arrive at once, so the target's own threads take
// their data and ask for each second burst: every R2T names the next StatSN
// without using it up, and each status takes the next one, in the order
// they reach the initiator.
TEST_F(Protocol, TargetThreadsGiveR2TsTheNextStatSnWithoutUsingItUp) {
    StartWithTarget();
    RawInitiator ini(port_);
    uint8_t login[ISCSI_BHS_SIZE];
    ASSERT_TRUE(ini.Login("Normal", kTargetName,
                          RawInitiator::Keys({"InitialR2T=Yes", "ImmediateData=No", "MaxBurstLength=512",
                                              "FirstBurstLength=512"}),
                          login));
    uint32_t nextStatSn = ini.ExpStatSn();
    const uint32_t window = pdu_get_be32(login + 32) - pdu_get_be32(login + 28) + 1;
    const uint32_t count = std::min<uint32_t>(16, window);
    ASSERT_GE(count, 4u);

    std::vector<uint8_t> wire;
    uint8_t bhs[ISCSI_BHS_SIZE];
    for (uint32_t i = 0; i < count; ++i) {
        WriteBlocks(ini, bhs, 2 * i, 2);
        RawInitiator::Frame(wire, bhs);
    }
    uint32_t r2ts = 0, statuses = 0;
    // Each round answers every command once: first bursts, second bursts,
    // statuses.
    for (int round = 0; round < 4 && statuses < count; ++round) {
        ASSERT_TRUE(ini.SendFramed(wire));
        wire.clear();
        const uint32_t open = count - statuses;
        for (uint32_t answered = 0; answered < open; ++answered) {
            uint8_t rsp[ISCSI_BHS_SIZE];
            std::string data;
            ASSERT_TRUE(ini.Receive(rsp, &data)) << "round " << round;
            const uint8_t opcode = rsp[0] & 0x3F;
            ASSERT_TRUE(opcode == ISCSI_OP_R2T || opcode == ISCSI_OP_SCSI_RSP) << int(opcode);
            EXPECT_EQ(nextStatSn, pdu_get_be32(rsp + 24))
                << (opcode == ISCSI_OP_R2T ? "R2T" : "status") << " of ITT " << pdu_get_be32(rsp + 16) << ", round "
                << round;
            if (opcode == ISCSI_OP_R2T) {
                AnswerR2T(rsp, nextStatSn, wire);
                ++r2ts;
            } else {
                EXPECT_EQ(SCSISTAT_GOOD, rsp[3]);
                ++nextStatSn;
                ++statuses;
            }
        }
    }
    EXPECT_EQ(count, statuses);
    EXPECT_EQ(2 * count, r2ts) << "one R2T per 512-byte burst";
}

// The send path of the target's threads, on a connection of its own: a PDU
// gets the next StatSN only when it carries status and has none yet.
TEST(TargetThreadSendPath, StampsOnlyStatusWithoutStatSn) {
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    _PER_SOCKET_CONTEXT* ctx = g_IscsiTargetServer.CtxtAllocate(pair[0], 1);
    ASSERT_NE(nullptr, ctx);
    auto* session = static_cast<iscsi_session*>(malloc(sizeof(iscsi_session)));
    ASSERT_NE(nullptr, session);
    iscsi_session_init(session, "");
    iscsi_session_mark_heap_allocated(session);
    ctx->Session = session;
    session->conn = &ctx->Conn;
    ctx->Conn.socket = pair[0];
    ctx->Conn.state = ISCSI_CONN_LOGGED_IN;
    iscsi_conn_set_stat_sn(&ctx->Conn, 100);

    struct Case {
        const char* what;
        uint8_t opcode;
        uint32_t given;     // StatSN field as the caller hands it over
        uint32_t sent;      // on the wire
        uint32_t statSnAfter;
    };
    const Case cases[] = {
        {"status without StatSN", ISCSI_OP_SCSI_RSP, 0, 101, 101},
        {"R2T", ISCSI_OP_R2T, 0, 102, 101},
        {"R2T with a stale StatSN", ISCSI_OP_R2T, 77, 102, 101},
        {"PDU with its StatSN set", ISCSI_OP_NOP_IN, 555, 555, 101},
        {"next status", ISCSI_OP_SCSI_RSP, 0, 102, 102},
    };
    for (const Case& c : cases) {
        iscsi_pdu_incore* pdu = alloc_pdu(0, 0, 0);
        ASSERT_NE(nullptr, pdu);
        memset(pdu->bhs, 0, ISCSI_BHS_SIZE);
        pdu->bhs[0] = c.opcode;
        pdu->bhs[1] = 0x80;
        pdu_set_be32(pdu->bhs + 24, c.given);
        ASSERT_EQ(1, g_IscsiTargetServer.SendPdu2(pdu, ctx, ctx->IoContext)) << c.what;
        uint8_t wire[ISCSI_BHS_SIZE];
        ASSERT_EQ(static_cast<ssize_t>(sizeof wire), ::recv(pair[1], wire, sizeof wire, MSG_WAITALL)) << c.what;
        EXPECT_EQ(c.opcode, wire[0] & 0x3F) << c.what;
        EXPECT_EQ(c.sent, pdu_get_be32(wire + 24)) << c.what;
        EXPECT_EQ(c.statSnAfter, iscsi_conn_stat_sn(&ctx->Conn)) << c.what;
    }
    // The session's own reference goes first, as a logout's would: the
    // context then frees the idle session with itself.
    session->conn = nullptr;
    iscsi_session_release(session);
    CIocpServer::ContextRelease(ctx);  // closes pair[0], frees the session
    ::close(pair[1]);
}
