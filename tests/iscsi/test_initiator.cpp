// The initiator library against this project's own server on loopback
// (discovery, login with and without CHAP, INQUIRY, capacity, writes that
// need R2Ts read back), and against a scripted fake target for what a
// real target would not send: failures, garbage and short PDUs, answers
// that point outside the initiator's buffers.
#include "fake_target.h"
#include "initiator_session.h"
#include "server_fixture.h"

#include "iscsi/initiator.h"
#include "iscsi/negotiate.h"

#include <algorithm>
#include <cstring>

using namespace initiator_test;
using server_test::ServerFixture;

namespace {

// Two groups of tests drive the same initiator calls. The first starts a server through the
// fixture, which has to be configured and given its targets before StartServer, and checks results
// against the configuration and the backing file. The second gives FakeTarget a script that runs
// on the target's own thread for each PDU; the test then looks at return codes, buffers and the
// recorded requests. A Session in an inner block closes its connection before those requests are
// read and before the target's destructor joins the thread.
constexpr long long kDiskBytes = 16ll << 20;
constexpr const char* kSecondTarget = "iqn.2026-01.test.server:disk1";

// Follows the order of the discovered list and copies the names, so the result does not depend on
// the session's lifetime.
std::vector<std::string> NamesOf(const Session& session) {
    std::vector<std::string> names;
    for (const iscsi_discovered_target* t : session.Targets()) names.emplace_back(t->name);
    return names;
}

class InitiatorServerTest : public ServerFixture {
protected:
    // A failed ASSERT returns only from this helper, not from the test that called it; the server
    // is then not started and the login that follows fails.
    void StartWith() {
        ConfigureServer();
        ASSERT_NE(nullptr, AddFileTarget(server_test::kTargetName, kDiskBytes));
        StartServer();
    }

    // The defaults log in without CHAP. A null targetSecret means that the target is not asked to
    // prove itself; any other value makes the login mutual.
    int Login(Session& s, const char* user = "", const char* secret = "", const char* targetSecret = nullptr) {
        return iscsi_login_mutual(s.get(), 0, kLoopback, port_, server_test::kTargetName, user, secret,
                                  targetSecret);
    }
};

TEST_F(InitiatorServerTest, DiscoveryListsTheConfiguredTargets) {
    ConfigureServer();
    ASSERT_NE(nullptr, AddFileTarget(server_test::kTargetName, kDiskBytes));
    ASSERT_NE(nullptr, AddFileTarget(kSecondTarget, 8ll << 20));
    StartServer();

    Session s;
    ASSERT_EQ(0, iscsi_discover_get_targets(s.get(), kLoopback, port_));
    EXPECT_EQ(nullptr, s->conn) << "the discovery connection is closed";
    std::vector<std::string> names = NamesOf(s);
    // Sorting removes any dependence on the order in which the server lists its targets; the
    // expected names are written in sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{server_test::kTargetName, kSecondTarget}), names);
    for (const iscsi_discovered_target* t : s.Targets()) {
        // Addresses are kept in network byte order, as kLoopback is, and ports in host order.
        EXPECT_EQ(kLoopback, t->portals[0].address) << t->name;
        EXPECT_EQ(port_, t->portals[0].port) << t->name;
    }
}

TEST_F(InitiatorServerTest, InquiryCapacityAndPingMatchTheTarget) {
    StartWith();
    Session s;
    ASSERT_EQ(0, Login(s));
    EXPECT_EQ(1, s->logged_in);

    _INQUIRYDATA inquiry{};
    ASSERT_EQ(0, iscsi_scsi_inquiry(s.get(), 0, &inquiry));
    // The low five bits of the first INQUIRY byte are the device type, and 0 is a direct-access
    // block device.
    EXPECT_EQ(0, inquiry.DeviceType & 0x1F);
    // The vendor field is eight characters with no terminator, so its length has to be given.
    EXPECT_EQ("Morvanto", std::string(inquiry.VendorId, 8));

    uint64_t last64 = 0;
    uint32_t block = 0;
    ASSERT_EQ(0, iscsi_scsi_read_caps16(s.get(), 0, &last64, &block));
    // The command returns the address of the last block, not the number of blocks: with 512-byte
    // blocks, 16 MiB end at block 32767, and (32767 + 1) * 512 is the disk size again.
    EXPECT_EQ(kDiskBytes, static_cast<long long>((last64 + 1) * block));
    uint32_t last32 = 0, block10 = 0;
    ASSERT_EQ(0, iscsi_scsi_read_caps(s.get(), 0, &last32, &block10));
    // The 10-byte command has only 32 bits for the last block, which is ample for this disk, so
    // both commands must agree.
    EXPECT_EQ(last64, last32);
    EXPECT_EQ(block, block10);

    uint8_t luns[16] = {};
    ASSERT_EQ(0, iscsi_scsi_reportlun(s.get(), luns));
    // The first four bytes hold the length of the LUN list in bytes, and each entry takes 8. The
    // 16-byte buffer is the 8-byte header plus that one entry.
    EXPECT_EQ(8u, pdu_get_be32(luns)) << "one LUN listed";

    EXPECT_EQ(0, iscsi_nop_ping(s.get()));
    // Logout must also close the connection and clear the flag, so the session's destructor then
    // runs without a connection.
    EXPECT_EQ(0, iscsi_logout(s.get()));
    EXPECT_EQ(nullptr, s->conn);
    EXPECT_EQ(0, s->logged_in);
}

// A write far beyond the first burst goes out partly in answer to R2Ts; reads,
// the backing file and READ(10) in several passes all see the same bytes.
TEST_F(InitiatorServerTest, WriteAcrossR2TsReadsBack) {
    StartWith();
    Session s;
    ASSERT_EQ(0, Login(s));
    constexpr uint64_t kLba = 100;
    // 2 MiB - 4 KiB (the target moves at most 2 MiB a command): immediate
    // data, unsolicited Data-Out and data asked for by R2T.
    constexpr uint32_t kBlocks = 4088;
    const std::vector<uint8_t> pattern = Pattern(kBlocks * 512, 7);
    // Guards the premise of the test: were the whole write to fit in the first burst, no R2T would
    // be needed and the rest would pass without testing one.
    ASSERT_LT(s->first_burst_length, pattern.size()) << "the write must need R2Ts";
    uint32_t done = 0;
    ASSERT_EQ(0, iscsi_scsi_write16(s.get(), 0, pattern.data(), kLba, kBlocks, &done));
    // The count is in bytes, 4088 * 512 = 2093056, not in blocks.
    EXPECT_EQ(pattern.size(), done);

    std::vector<uint8_t> back(pattern.size());
    ASSERT_EQ(0, iscsi_scsi_read16(s.get(), 0, back.data(), kLba, kBlocks, &done));
    EXPECT_EQ(pattern.size(), done);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two vectors of about two
    // million bytes.
    EXPECT_TRUE(back == pattern);

    std::vector<uint8_t> again(pattern.size());
    ASSERT_EQ(0, iscsi_scsi_read10_ex(s.get(), 0, again.data(), kLba, kBlocks));
    EXPECT_TRUE(again == pattern);

    std::vector<uint8_t> onDisk(pattern.size());
    // Reads the backing file of the first target directly, which shows that the data went to the
    // right place: block 100 starts at byte 51200. A wrong offset applied to both writes and reads
    // would pass the checks above.
    int fd = ::open(files_[0].c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(onDisk.size()), ::pread(fd, onDisk.data(), onDisk.size(), kLba * 512));
    ::close(fd);
    EXPECT_TRUE(onDisk == pattern);

    // One block through the 10-byte commands.
    const std::vector<uint8_t> one = Pattern(512, 9);
    // Block 3 lies outside the range written before, and the other seed gives other bytes, so old
    // data cannot pass for this write.
    ASSERT_EQ(0, iscsi_scsi_write10(s.get(), 0, one.data(), 3, 1, &done));
    std::vector<uint8_t> oneBack(512);
    ASSERT_EQ(0, iscsi_scsi_read10(s.get(), 0, oneBack.data(), 3, 1, &done));
    EXPECT_EQ(512u, done);
    EXPECT_TRUE(oneBack == one);
}

// One login attempt: empty user and secret offer no CHAP, and a null targetSecret asks for no
// proof from the target.
struct ChapCase {
    const char* label;
    const char* user;
    const char* secret;
    const char* targetSecret;
    bool admitted;
};

TEST_F(InitiatorServerTest, ChapOneWayAndMutual) {
    ConfigureServer();
    CISCSITarget* target = AddFileTarget(server_test::kTargetName, kDiskBytes, 1);
    ASSERT_NE(nullptr, target);
    // The user has to be stored before the target can be linked to it by name, and both are done
    // before the server starts. The last argument is the secret with which the target proves
    // itself.
    ASSERT_EQ(0, addedituser(kStoreNewRowId, "alice", "alicesecret12", 1, "targetsecret34"));
    ASSERT_EQ(0, linktargetchap(target->GetTargetConfigPtr()->ID, "alice", kChapLinkUser, 0));
    StartServer();
    const ChapCase cases[] = {
        {"one-way, right secret", "alice", "alicesecret12", nullptr, true},
        {"one-way, wrong secret", "alice", "wrongsecret99", nullptr, false},
        {"no CHAP offered", "", "", nullptr, false},
        {"mutual, right secrets", "alice", "alicesecret12", "targetsecret34", true},
        {"mutual, target proves another secret", "alice", "alicesecret12", "notthesecret", false},
    };
    // Every case has its own session, so a refused login cannot influence the next one. In the
    // last case the user's secret is right and it is the initiator that must refuse, because the
    // target's proof does not match.
    for (const ChapCase& c : cases) {
        Session s;
        int rc = Login(s, c.user, c.secret, c.targetSecret);
        if (!c.admitted) {
            EXPECT_NE(0, rc) << c.label;
            EXPECT_EQ(nullptr, s->conn) << c.label << ": a failed login closes the connection";
            continue;
        }
        ASSERT_EQ(0, rc) << c.label;
        // A return code of 0 from the login is not taken as enough: a command has to work on the
        // session too.
        _INQUIRYDATA inquiry{};
        EXPECT_EQ(0, iscsi_scsi_inquiry(s.get(), 0, &inquiry)) << c.label;
        EXPECT_EQ(0, iscsi_logout(s.get())) << c.label;
    }
}

// ---- a scripted target ----

// A plain fake target's login and logout; every other request is answered
// by other.
Answer Scripted(const Received& r, const std::function<Answer(const Received&)>& other) {
    if (r.opcode() == ISCSI_OP_LOGIN) return {LoginAnswer(r)};
    // The answer to a logout also ends the connection, so the fake target's thread leaves its loop
    // and can be joined.
    if (r.opcode() == ISCSI_OP_LOGOUT) return {LogoutAnswer(r), true};
    return other(r);
}

// The answer function is called for each request of the login, so a case can react to what was
// sent. With close set, the target hangs up after its first answer.
struct LoginCase {
    const char* label;
    const char* user;
    std::function<std::string(const Received&)> answer;
    bool close;
};

TEST(InitiatorFakeTarget, LoginFailsOnBadAnswers) {
    // Makes an answer without data whose header is altered by fill. Everything is captured by
    // copy, because the returned function outlives this call; the task tag comes from each
    // request, so the altered field is what is wrong and not the tag.
    auto header = [](uint8_t op, uint8_t flags, const std::function<void(uint8_t*)>& fill) {
        return [=](const Received& r) { return MakePdu(op, flags, r.itt(), "", fill); };
    };
    // The first case claims 0xFFFFFF = 16777215 data bytes and sends none. The second sends 20
    // bytes of a 48-byte header and then closes, without which the initiator would be left waiting
    // for the other 28.
    const LoginCase cases[] = {
        {"data segment longer than any target may send", "",
         header(ISCSI_OP_LOGIN_RSP, 0x81, [](uint8_t* b) { b[5] = b[6] = b[7] = 0xFF; }), true},
        {"short PDU, then the connection ends", "", [](const Received&) { return std::string(20, '\x23'); }, true},
        {"status class 2", "", header(ISCSI_OP_LOGIN_RSP, 0x81, [](uint8_t* b) { b[36] = 2; b[37] = 1; }), false},
        {"reject instead of a login answer", "", header(ISCSI_OP_REJECT, 0x80, {}), false},
        {"AuthMethod None to an offer of CHAP", "alice",
         [](const Received& r) { return MakePdu(ISCSI_OP_LOGIN_RSP, 0x81, r.itt(), Keys({"AuthMethod=None"})); },
         false},
        {"CHAP challenge with an unknown encoding", "alice",
         [](const Received& r) {
             // The first request only offers CHAP, so it is answered with the method; the bad
             // challenge has to wait until the initiator has sent its algorithms. Flags 0x01 leave
             // the transit bit clear and keep the login in the security stage.
             if (r.data.find("CHAP_A=") == std::string::npos)
                 return MakePdu(ISCSI_OP_LOGIN_RSP, 0x01, r.itt(), Keys({"AuthMethod=CHAP"}));
             return MakePdu(ISCSI_OP_LOGIN_RSP, 0x01, r.itt(), Keys({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0z1234"}));
         },
         false},
        {"a target that never lets the login move on", "",
         [](const Received& r) { return MakePdu(ISCSI_OP_LOGIN_RSP, 0x00, r.itt(), Keys({"AuthMethod=None"})); },
         false},
    };
    for (const LoginCase& c : cases) {
        FakeTarget target([&](const Received& r) { return Answer{c.answer(r), c.close}; });
        {
            Session s;
            EXPECT_NE(0, iscsi_login(s.get(), 0, kLoopback, target.port, "iqn.t", c.user, "secret")) << c.label;
            // Each failure must leave the session without a connection and not logged in,
            // whichever side ended the exchange.
            EXPECT_EQ(nullptr, s->conn) << c.label;
            EXPECT_EQ(0, s->logged_in) << c.label;
        }
        // Matters for the target that never sets the transit bit: the initiator has to stop after
        // a bounded number of requests instead of repeating them endlessly.
        EXPECT_LE(target.Requests().size(), 16u) << c.label << ": the login gives up";
    }
}

TEST(InitiatorFakeTarget, LoginSendsTheSecurityThenTheOperationalKeys) {
    FakeTarget target([](const Received& r) { return Scripted(r, [](const Received&) { return Answer{}; }); });
    {
        Session s;
        ASSERT_EQ(0, iscsi_login(s.get(), 0, kLoopback, target.port, "iqn.t", "", ""));
        // LoginAnswer declares 8192, and this is what the session must keep for its sending,
        // distinct from the 262144 it declares for itself below.
        EXPECT_EQ(8192u, s->max_recv_data_segment_length) << "the target's declared limit";
    }
    std::vector<Received> requests = target.Requests();
    ASSERT_GE(requests.size(), 2u);
    // The login opcode 0x03 with the immediate bit 0x40.
    EXPECT_EQ(0x43, requests[0].bhs[0]);
    // 0x80 asks to move on, the current stage in bits 2 and 3 is 0 (security), and the next stage
    // in the low bits is 1 (operational).
    EXPECT_EQ(0x81, requests[0].bhs[1]);
    // The whole data segment is compared, so the order of the keys and their terminating zeros
    // count as well.
    EXPECT_EQ(Keys({std::string("InitiatorName=") + kInitiatorName, "SessionType=Normal", "AuthMethod=None",
                    "TargetName=iqn.t"}),
              requests[0].data);
    // Again the transit bit, now from stage 1 to stage 3, the full feature phase: 0x80 + (1 << 2)
    // + 3 = 0x87.
    EXPECT_EQ(0x87, requests[1].bhs[1]);
    EXPECT_NE(std::string::npos, requests[1].data.find("MaxRecvDataSegmentLength=262144"));
    // Both requests belong to one login and carry the same task tag. As immediate requests they do
    // not advance CmdSN either, which is checked next.
    EXPECT_EQ(requests[0].itt(), requests[1].itt());
    EXPECT_EQ(1u, pdu_get_be32(requests[1].bhs + 24)) << "CmdSN";
}

// Discovery against a scripted SendTargets answer.
std::vector<const iscsi_discovered_target*> DiscoverFrom(Session& s, const std::function<Answer(const Received&)>& text,
                                                         uint16_t* port = nullptr) {
    // The target lives only as long as this call, and its destructor waits for the thread, so
    // anything the script recorded may be read without a lock afterwards. The returned pointers
    // lead into the session's list and stay valid while that list does.
    FakeTarget target([&](const Received& r) { return Scripted(r, text); });
    // The system picks the port, so a test that expects it in a portal has to get it from here.
    if (port) *port = target.port;
    EXPECT_EQ(0, iscsi_discover_get_targets(s.get(), kLoopback, target.port));
    return s.Targets();
}

TEST(InitiatorFakeTarget, DiscoveryReadsNamesAndPortals) {
    Session s;
    uint16_t port = 0;
    auto targets = DiscoverFrom(
        s,
        [](const Received& r) {
            return Answer{TextAnswer(r.itt(), 0xFFFFFFFFu,
                                     Keys({"TargetName=t1", "TargetAddress=10.0.0.5:3261,1", "TargetAddress=10.0.0.6,1",
                                           "TargetAddress=[fe80::1]:3260,1", "TargetName=t2"}))};
        },
        &port);
    ASSERT_EQ(2u, targets.size());
    EXPECT_STREQ("t1", targets[0]->name);
    EXPECT_EQ(inet_addr("10.0.0.5"), targets[0]->portals[0].address);
    EXPECT_EQ(3261, targets[0]->portals[0].port);
    // An address without a port gets 3260, the standard iSCSI port; the group tag after the comma
    // is not part of the address.
    EXPECT_EQ(inet_addr("10.0.0.6"), targets[0]->portals[1].address);
    EXPECT_EQ(3260, targets[0]->portals[1].port);
    EXPECT_EQ(0u, targets[0]->portals[2].address) << "an IPv6 portal is not stored as an IPv4 one";
    EXPECT_STREQ("t2", targets[1]->name);
    // The second target came without an address, so it takes the address and port of the discovery
    // itself.
    EXPECT_EQ(kLoopback, targets[1]->portals[0].address) << "no address: the portal it was found at";
    EXPECT_EQ(port, targets[1]->portals[0].port);
}

TEST(InitiatorFakeTarget, DiscoveryKeepsThirtyTwoPortals) {
    std::string text = Keys({"TargetName=many"});
    for (int i = 1; i <= 40; ++i) text += Keys({"TargetAddress=10.1.0." + std::to_string(i) + ",1"});
    Session s;
    auto targets = DiscoverFrom(s, [&](const Received& r) { return Answer{TextAnswer(r.itt(), 0xFFFFFFFFu, text)}; });
    ASSERT_EQ(1u, targets.size());
    // Addresses 1 to 32 fill slots 0 to 31 and the last eight are dropped. Had they overwritten
    // the last slot, it would end in 40.
    EXPECT_EQ(inet_addr("10.1.0.32"), targets[0]->portals[31].address);
}

// A long answer split across Text Responses, in the middle of a name: the
// initiator asks for the rest with the target's transfer tag and joins it.
TEST(InitiatorFakeTarget, DiscoveryFollowsContinuedAnswers) {
    const std::string whole = Keys({"TargetName=iqn.2026-01.split:first", "TargetName=iqn.2026-01.split:second"});
    // The last ten bytes are "it:second" and its zero, so the first part stops inside the name, at
    // "spl".
    const size_t cut = whole.size() - 10;
    std::vector<uint32_t> continuationTags;
    Session s;
    auto targets = DiscoverFrom(s, [&](const Received& r) {
        // A request without text is the one asking for the rest; the first request carries the
        // SendTargets key and gets the first part with tag 0x1234, which TextAnswer marks as
        // continued.
        if (r.data.empty()) {
            continuationTags.push_back(r.ttt());
            return Answer{TextAnswer(r.itt(), 0xFFFFFFFFu, whole.substr(cut))};
        }
        return Answer{TextAnswer(r.itt(), 0x1234, whole.substr(0, cut))};
    });
    // Exactly one further request, and it returns the target's tag unchanged.
    EXPECT_EQ(std::vector<uint32_t>{0x1234}, continuationTags);
    ASSERT_EQ(2u, targets.size());
    EXPECT_STREQ("iqn.2026-01.split:second", targets[1]->name);
}

// ---- SCSI commands against a scripted target ----

constexpr uint32_t kReadLength = 4096;
constexpr uint8_t kGuard = 0xA5;

// Flag 0x80 marks the last PDU of a sequence and 0x01 says that the status byte counts, so a
// status given without 0x01 has no meaning. The offset places the data within the command's
// buffer.
std::string DataIn(uint32_t itt, uint8_t flags, uint32_t offset, const std::string& data, uint8_t status = 0) {
    return MakePdu(ISCSI_OP_DATA_IN, flags, itt, data, [=](uint8_t* b) {
        b[3] = status;
        pdu_set_be32(b + 40, offset);
    });
}

// An answer may hold several PDUs in one string, which the initiator has to separate by their
// headers. The byte count is checked only for cases that succeed.
struct CommandCase {
    const char* label;
    std::function<std::string(const Received&)> answer;
    int expected;  // 0, or non-zero for any failure
    uint32_t bytes;
};

TEST(InitiatorFakeTarget, ReadsTakeOnlyWhatFitsTheBuffer) {
    const std::string half(2048, 'x'), other(2048, 'y');
    // The Data-In beyond the buffer ends at 4096 + 600 = 4696, inside the 1024 guard bytes, so an
    // overrun would be seen by the test. The last case sets the top length byte to 0x10, claiming
    // 1048576 bytes where the initiator declared 262144.
    const CommandCase cases[] = {
        {"two Data-In, the second with the status", [&](const Received& r) {
             return DataIn(r.itt(), 0x00, 0, half) + DataIn(r.itt(), 0x81, 2048, other);
         }, 0, 4096},
        {"Data-In then a SCSI Response", [&](const Received& r) {
             return DataIn(r.itt(), 0x80, 0, half) + MakePdu(ISCSI_OP_SCSI_RSP, 0x80, r.itt(), "");
         }, 0, 2048},
        {"Data-In ending beyond the buffer", [](const Received& r) {
             return DataIn(r.itt(), 0x81, 4096, std::string(600, 'z'));
         }, -1, 0},
        {"check condition", [](const Received& r) {
             return MakePdu(ISCSI_OP_SCSI_RSP, 0x80, r.itt(), "", [](uint8_t* b) { b[3] = 2; });
         }, -1, 0},
        {"target failure response code", [](const Received& r) {
             return MakePdu(ISCSI_OP_SCSI_RSP, 0x80, r.itt(), "", [](uint8_t* b) { b[2] = 1; });
         }, -1, 0},
        {"Data-In announcing more than any segment may hold", [](const Received& r) {
             return MakePdu(ISCSI_OP_DATA_IN, 0x81, r.itt(), "", [](uint8_t* b) { b[5] = 0x10; });
         }, -1, 0},
    };
    for (const CommandCase& c : cases) {
        FakeTarget target([&](const Received& r) {
            // Failing cases hang up after the answer, so the initiator is not left waiting for
            // bytes that were announced but never come.
            return Scripted(r, [&](const Received& cmd) { return Answer{c.answer(cmd), c.expected != 0}; });
        });
        Session s;
        ASSERT_EQ(0, iscsi_login(s.get(), 0, kLoopback, target.port, "iqn.t", "", "")) << c.label;
        std::vector<uint8_t> buffer(kReadLength + 1024, kGuard);
        // 0x28 is READ(10). The other bytes may stay zero, because the script answers without
        // looking at the command block.
        uint8_t cdb[16] = {0x28};
        // The length goes in as the room in the buffer and comes back as the number of bytes
        // received, so the short read turns 4096 into 2048.
        uint32_t length = kReadLength, done = 0;
        int rc = iscsi_scsi_command(s.get(), 0, cdb, nullptr, 0, buffer.data(), &length, &done);
        if (c.expected == 0) {
            EXPECT_EQ(0, rc) << c.label;
            EXPECT_EQ(c.bytes, done) << c.label;
            EXPECT_EQ(c.bytes, length) << c.label;
            EXPECT_EQ(0, memcmp(buffer.data(), half.data(), 2048)) << c.label;
        } else {
            EXPECT_NE(0, rc) << c.label;
        }
        // Checked after success and failure alike, since a refused PDU must not have been copied
        // first.
        EXPECT_TRUE(std::all_of(buffer.begin() + kReadLength, buffer.end(), [](uint8_t b) { return b == kGuard; }))
            << c.label << ": nothing written past the buffer";
    }
}

// An R2T must name bytes of the write; one that does not ends the command
// before anything is sent for it.
TEST(InitiatorFakeTarget, WritesAnswerOnlyR2TsInsideTheData) {
    // The write has 8192 bytes. The first R2T ends exactly there, 512 + 7680; the second would end
    // at 12288.
    struct Case {
        const char* label;
        uint32_t offset, length;
        bool ok;
    } cases[] = {{"the rest of the write", 512, 7680, true}, {"beyond the write", 4096, 8192, false}};
    for (const Case& c : cases) {
        FakeTarget target([&](const Received& r) {
            return Scripted(r, [&](const Received& pdu) {
                // The command is met with an R2T carrying tag 0x77 and the case's offset and
                // length, where a plain target would also send one for the data it still lacks.
                if (pdu.opcode() == ISCSI_OP_SCSI_CMD)
                    return Answer{MakePdu(ISCSI_OP_R2T, 0x80, pdu.itt(), "", [&](uint8_t* b) {
                        pdu_set_be32(b + 20, 0x77);
                        pdu_set_be32(b + 40, c.offset);
                        pdu_set_be32(b + 44, c.length);
                    })};
                // A Data-Out without the final bit gets no answer, so the status is sent only once
                // the whole sequence has arrived.
                if (!(pdu.bhs[1] & 0x80)) return Answer{};
                return Answer{MakePdu(ISCSI_OP_SCSI_RSP, 0x80, pdu.itt(), "")};
            });
        });
        {
            Session s;
            ASSERT_EQ(0, iscsi_login(s.get(), 0, kLoopback, target.port, "iqn.t", "", "")) << c.label;
            // The fake target declares 8192 bytes a segment; immediate data stop there.
            const std::vector<uint8_t> data = Pattern(8192, 3);
            uint32_t done = 0;
            // 16 blocks of 512 bytes make up the 8192 bytes of data.
            int rc = iscsi_scsi_write10(s.get(), 0, data.data(), 0, 16, &done);
            if (c.ok) {
                EXPECT_EQ(0, rc) << c.label;
                EXPECT_EQ(8192u, done) << c.label;
            } else {
                EXPECT_NE(0, rc) << c.label;
            }
        }
        const std::vector<Received> sent = target.Requests();
        auto command = std::find_if(sent.begin(), sent.end(),
                                    [](const Received& r) { return r.opcode() == ISCSI_OP_SCSI_CMD; });
        ASSERT_NE(sent.end(), command) << c.label;
        std::vector<Received> dataOuts;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(dataOuts),
                     [](const Received& r) { return r.opcode() == ISCSI_OP_DATA_OUT; });
        // 512 is the FirstBurstLength in LoginAnswer, smaller than the 8192-byte segment limit, so
        // it decides how much goes out with the command.
        EXPECT_EQ(512u, command->data.size()) << c.label << ": immediate data up to the first burst";
        if (c.ok) {
            // 7680 bytes fit into one 8192-byte segment, so the R2T is answered by a single
            // Data-Out.
            ASSERT_EQ(1u, dataOuts.size()) << c.label;
            // The tag must be the one from the R2T, by which a target matches data to its request;
            // the offset counts from the start of the write, not from the R2T.
            EXPECT_EQ(0x77u, dataOuts[0].ttt());
            EXPECT_EQ(512u, pdu_get_be32(dataOuts[0].bhs + 40));
            // Pattern gives the same bytes for the same seed, so the data can be rebuilt here
            // although the written vector is gone.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(Pattern(8192, 3).data()) + 512, 7680), dataOuts[0].data);
        } else {
            EXPECT_TRUE(dataOuts.empty()) << c.label;
        }
    }
}

TEST(InitiatorFakeTarget, RefusedArgumentsSendNothing) {
    FakeTarget target([](const Received& r) { return Scripted(r, [](const Received&) { return Answer{}; }); });
    {
        Session s;
        ASSERT_EQ(0, iscsi_login(s.get(), 0, kLoopback, target.port, "iqn.t", "", ""));
        uint8_t buffer[8];
        // A length of zero leaves no room for an answer, so the call is refused with a valid
        // buffer as well as with a null one.
        uint32_t length = 0;
        EXPECT_EQ(-1, iscsi_scsi_sync_pr_key_request(s.get(), 0, buffer, &length));
        EXPECT_EQ(-1, iscsi_scsi_sync_pr_key_request(s.get(), 0, nullptr, &length));
    }
    // Only login requests may have arrived: neither the refused calls nor the end of the session
    // adds a PDU.
    for (const Received& r : target.Requests()) EXPECT_EQ(ISCSI_OP_LOGIN, r.opcode());

    // This session never logs in. The unsupported transport has to be refused when the connection
    // is created, leaving conn null for the destructor.
    Session rdma;
    rdma->transport = "iser";
    init_login_params(rdma.get(), kLoopback, 1, 0, 0);
    EXPECT_EQ(-1, create_connection(rdma.get(), 0, 1));
    EXPECT_EQ(nullptr, rdma->conn);
}

}  // namespace
