// Commands 205 (Iscsi_Discovery) and 206 (Iscsi_QueryInfo) end to end: the
// console's client asks a management server in this process, whose handlers
// log in as an initiator to this project's own iSCSI server on loopback.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "rpc_test_server.h"
#include "server_fixture.h"
#include "service/rpc_portal_probe_commands.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using server_test::kTargetName;

// 16 MiB are 16777216 bytes, or 32768 blocks of 512. The second disk has another size, so results
// swapped between the two targets would be noticed.
constexpr long long kFirstBytes = 16ll << 20;
constexpr long long kSecondBytes = 8ll << 20;
constexpr const char* kSecondTarget = "iqn.2026-01.test.server:disk1";
constexpr const char* kLoopbackText = "127.0.0.1";

// The client returns its codes as DWORD; as an int, 4294967184 reads as -112 and can be compared
// with the negative result codes.
int I(DWORD code) { return static_cast<int>(code); }

// Runs two servers in one process: the client asks the management server, whose handlers then
// connect to the iSCSI server at port_. A test adds its targets first, calls Start, and only then
// sends commands.
class PortalProbes : public server_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ConfigureServer();
    }

    // The iSCSI server with its targets, then the management server and a
    // client logged in to it.
    void Start() {
        StartServer();
        // The handlers are put in the table before the management server starts, so no request can
        // arrive without them.
        RegisterPortalProbeCommands(management_.table);
        ASSERT_TRUE(management_.Start());
        ASSERT_EQ(0, I(client_.ConnectTo(kLoopbackText, management_.port, management_.User().c_str(),
                                         management_.Password().c_str(), 0)));
    }

    void TearDown() override {
        // The management server goes first, because its handlers are initiators of the iSCSI
        // server that the base class takes down.
        management_.Stop();
        ServerFixture::TearDown();
    }

    // Runs a discovery with room for capacityRecords records and hands back those received. The
    // result code goes to *result; on failure the list is empty.
    std::vector<DISCOVERED_TARGET> Discover(BOOL findAll, int* result, DWORD capacityRecords = 4) {
        std::vector<DISCOVERED_TARGET> records(capacityRecords);
        DWORD size = capacityRecords * sizeof(DISCOVERED_TARGET);
        *result = I(client_.Iscsi_Discovery(kLoopbackText, port_, "", "", records.data(), &size, findAll));
        // The size counts bytes. On success it is what was filled, so it gives the number of
        // records; on failure it may be the size needed and must not be used as a count.
        records.resize(*result == 0 ? size / sizeof(DISCOVERED_TARGET) : 0);
        return records;
    }

    // The pointer leads into the caller's vector and is good only as long as that vector is
    // unchanged; nullptr means the name is not listed.
    const DISCOVERED_TARGET* Find(const std::vector<DISCOVERED_TARGET>& records, const char* name) {
        for (const DISCOVERED_TARGET& r : records)
            if (strcmp(r.TargetName, name) == 0) return &r;
        return nullptr;
    }

    rpc_test::TestServer management_;
    CRemoteCallClient client_;
};

TEST_F(PortalProbes, DiscoveryListsTheTargetsAndProbesThemWhenAsked) {
    AddFileTarget(kTargetName, kFirstBytes);
    AddFileTarget(kSecondTarget, kSecondBytes);
    Start();

    int result = -1;
    std::vector<DISCOVERED_TARGET> listed = Discover(FALSE, &result);
    ASSERT_EQ(0, result);
    ASSERT_EQ(2u, listed.size());
    // Targets are looked up by name, so the test does not rely on the order of the records.
    for (const char* name : {kTargetName, kSecondTarget}) {
        const DISCOVERED_TARGET* r = Find(listed, name);
        ASSERT_NE(nullptr, r) << name;
        // The address is kept in network byte order, the port as a plain number.
        EXPECT_EQ(htonl(INADDR_LOOPBACK), r->Portals[0].Address) << name;
        EXPECT_EQ(port_, r->Portals[0].Port) << name;
        EXPECT_EQ(0u, r->DeviceType) << name << ": no probe was asked";
        EXPECT_EQ(0u, r->BlockSize) << name;
    }

    std::vector<DISCOVERED_TARGET> probed = Discover(TRUE, &result);
    ASSERT_EQ(0, result);
    ASSERT_EQ(2u, probed.size());
    for (auto [name, bytes] : {std::pair{kTargetName, kFirstBytes}, std::pair{kSecondTarget, kSecondBytes}}) {
        const DISCOVERED_TARGET* r = Find(probed, name);
        ASSERT_NE(nullptr, r) << name;
        EXPECT_EQ(0u, r->DeviceType) << name << ": a disk";
        // Type 0 stands for a disk but is also what an unprobed record holds; the block size is
        // what tells the two apart.
        EXPECT_EQ(512u, r->BlockSize) << name;
        // LogicalAddress is the last block, not the count: for the first disk 32767 + 1 = 32768
        // blocks, times 512 gives 16777216 bytes.
        EXPECT_EQ(bytes, static_cast<long long>((r->LogicalAddress + 1) * r->BlockSize)) << name;
    }
}

TEST_F(PortalProbes, DiscoveryAnswersTheSizeItNeeds) {
    AddFileTarget(kTargetName, kFirstBytes);
    AddFileTarget(kSecondTarget, kSecondBytes);
    Start();
    // Room for one record while two targets exist. The zeros make it visible if a record were
    // written all the same.
    DISCOVERED_TARGET one[1] = {};
    DWORD size = sizeof one;
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, I(client_.Iscsi_Discovery(kLoopbackText, port_, "", "", one, &size, TRUE)));
    // The size now holds the bytes needed for both records, so a caller can allocate and ask
    // again.
    EXPECT_EQ(2 * sizeof(DISCOVERED_TARGET), size);
    EXPECT_EQ('\0', one[0].TargetName[0]) << "no records with -112";
}

TEST_F(PortalProbes, QueryInfoReadsInquiryAndCapacity) {
    AddFileTarget(kTargetName, kFirstBytes);
    Start();
    INQUIRYDATA inquiry{};
    READ_CAPACITY_DATA_EX caps{};
    ASSERT_EQ(0, I(client_.Iscsi_QueryInfo(kLoopbackText, port_, "", "", kTargetName, &inquiry, &caps)));
    // The low five bits of this byte are the SCSI device type, where 0 is a disk; the upper three
    // are a qualifier.
    EXPECT_EQ(0, inquiry.DeviceType & 0x1F);
    // The vendor field is eight characters without a terminator, so the length has to be given.
    EXPECT_EQ("Morvanto", std::string(inquiry.VendorId, 8));
    EXPECT_EQ(512u, caps.BytesPerBlock);
    EXPECT_EQ(kFirstBytes, (caps.LogicalBlockAddress + 1) * caps.BytesPerBlock);
}

TEST_F(PortalProbes, QueryInfoFailures) {
    CISCSITarget* chap = AddFileTarget(kTargetName, kFirstBytes, 1);
    ASSERT_NE(nullptr, chap);
    ASSERT_EQ(0, addedituser(kStoreNewRowId, "alice", "alicesecret12", 0, ""));
    // The link joins the target's ID with the user's name, so it is made after both exist.
    ASSERT_EQ(0, linktargetchap(chap->GetTargetConfigPtr()->ID, "alice", kChapLinkUser, 0));
    Start();
    const std::string longHost(300, 'h');
    struct Case {
        const char* label;
        std::string host;
        uint16_t port;
        const char* user;
        const char* secret;
        const char* target;
        int expected;  // 0, 1 for any failure
    } cases[] = {
        {"CHAP, right secret", kLoopbackText, port_, "alice", "alicesecret12", kTargetName, 0},
        {"CHAP, wrong secret", kLoopbackText, port_, "alice", "wrongsecret99", kTargetName, 1},
        {"no CHAP to a CHAP target", kLoopbackText, port_, "", "", kTargetName, 1},
        {"unknown target", kLoopbackText, port_, "alice", "alicesecret12", "iqn.2026-01.test.server:none", 1},
        {"nobody listens", kLoopbackText, server_test::FreePort(), "", "", kTargetName, 1},
        {"host name longer than its field", longHost, port_, "", "", kTargetName, -ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        INQUIRYDATA inquiry{};
        READ_CAPACITY_DATA_EX caps{};
        int rc = I(client_.Iscsi_QueryInfo(c.host.c_str(), c.port, c.user, c.secret, c.target, &inquiry, &caps));
        // An expected value of 1 is a marker, not a code: any result but 0 passes, because these
        // cases do not fix which failure is reported.
        if (c.expected == 1)
            EXPECT_NE(0, rc) << c.label;
        else
            EXPECT_EQ(c.expected, rc) << c.label;
        EXPECT_TRUE(client_.GetConnected()) << c.label << ": a failed probe keeps the management connection";
    }
}

}  // namespace
