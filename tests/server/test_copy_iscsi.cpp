// EXTENDED COPY between two targets of the server, sent over iSCSI by a raw
// initiator logged in to the source: the bytes land on the other target
// only when a login of that initiator could write it.
#include "server_fixture.h"

#include <fstream>

using namespace server_test;

namespace {

constexpr const char* kSourceName = "iqn.2026-01.test.server:source";
constexpr const char* kDestinationName = "iqn.2026-01.test.server:destination";
constexpr long long kCopyDiskBytes = 4ll * 1024 * 1024;
constexpr uint16_t kCopyBlocks = 64;  // 32 KiB

void PutBe(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

// A LID1 list: the two targets by their serials, one block-to-block segment.
std::string CopyList(const UCHAR* from, const UCHAR* to, uint64_t sourceLba, uint64_t destinationLba) {
    std::string list(16 + 64 + 28, '\0');
    auto* d = reinterpret_cast<uint8_t*>(list.data());
    PutBe(d + 2, 64, 2);
    PutBe(d + 8, 28, 4);
    const UCHAR naa[8] = {0x60, 0x51, 0x5A, 0x24, 0x00, 0x03, 0x60, 0x63};
    const UCHAR* serials[2] = {from, to};
    for (int i = 0; i < 2; ++i) {
        uint8_t* t = d + 16 + 32 * i;
        t[0] = 0xE4;
        memcpy(t + 8, naa, 8);
        memcpy(t + 16, serials[i], 8);
    }
    uint8_t* s = d + 80;
    s[0] = 0x02;
    PutBe(s + 2, 24, 2);
    PutBe(s + 4, 0, 2);
    PutBe(s + 6, 1, 2);
    PutBe(s + 10, kCopyBlocks, 2);
    PutBe(s + 12, sourceLba, 8);
    PutBe(s + 20, destinationLba, 8);
    return list;
}

struct Outcome {
    bool answered = false;
    uint8_t status = 0xFF;
    uint8_t key = 0;
    uint8_t asc = 0;
};

// A command whose parameter list goes as immediate data; the SCSI
// Response's status and sense.
Outcome CommandWithList(RawInitiator& in, const std::vector<uint8_t>& cdb, const std::string& list) {
    uint8_t bhs[ISCSI_BHS_SIZE] = {};
    bhs[0] = 0x01;
    bhs[1] = 0xA1;  // final, write, simple
    const uint32_t itt = in.NextItt();
    pdu_set_be32(bhs + 16, itt);
    pdu_set_be32(bhs + 20, static_cast<uint32_t>(list.size()));
    pdu_set_be32(bhs + 24, in.NextCmdSn());
    pdu_set_be32(bhs + 28, in.ExpStatSn());
    memcpy(bhs + 32, cdb.data(), cdb.size());
    Outcome out;
    if (!in.Send(bhs, list)) return out;
    for (int pdus = 0; pdus < 16; ++pdus) {
        uint8_t rsp[ISCSI_BHS_SIZE];
        std::string data;
        if (!in.Receive(rsp, &data)) return out;
        if (rsp[0] != 0x21 || pdu_get_be32(rsp + 16) != itt) continue;
        out.answered = true;
        out.status = rsp[3];
        if (data.size() >= 2 + 14) {
            out.key = static_cast<uint8_t>(data[2 + 2]) & 0x0F;
            out.asc = static_cast<uint8_t>(data[2 + 12]);
        }
        return out;
    }
    return out;
}

Outcome ExtendedCopy(RawInitiator& in, const std::string& list) {
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = 0x83;
    PutBe(cdb.data() + 10, list.size(), 4);
    return CommandWithList(in, cdb, list);
}

// PERSISTENT RESERVE OUT with a basic 24-byte list.
Outcome ReserveOut(RawInitiator& in, uint8_t action, uint8_t type, uint64_t key) {
    std::vector<uint8_t> cdb = {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
    std::string list(24, '\0');
    PutBe(reinterpret_cast<uint8_t*>(list.data()) + (action == 0 ? 8 : 0), key, 8);
    return CommandWithList(in, cdb, list);
}

class CopyBetweenTargets : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ConfigureServer();
        // The source's first blocks hold a pattern before it is served.
        const std::string file = dir_.path() + "/source.img";
        std::string pattern(kCopyBlocks * 512, '\0');
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131 + i / 512) & 0xFF);
        std::ofstream(file, std::ios::binary) << pattern;
        source_ = AddFileTarget(kSourceName, kCopyDiskBytes);
        ASSERT_NE(nullptr, source_);
    }

    // Copies the pattern to block 100 of the destination; the answer.
    Outcome CopyToDestination(CISCSITarget* destination) {
        RawInitiator in(port_);
        EXPECT_TRUE(in.connected());
        EXPECT_TRUE(in.Login("Normal", kSourceName));
        return ExtendedCopy(in, CopyList(source_->GetTargetConfigPtr()->HardSerial,
                                         destination->GetTargetConfigPtr()->HardSerial, 0, 100));
    }

    // Whether block 100 on of the destination's file holds the source's pattern.
    bool DestinationHoldsThePattern(const std::string& file) {
        g_IscsiTargetServer.StopServer(1);
        const std::string command = "cmp -n " + std::to_string(kCopyBlocks * 512) + " -i 0:" +
                                    std::to_string(100 * 512) + " " + files_[0] + " " + file;
        return RunBounded(command, 30).status == 0;
    }

    CISCSITarget* source_ = nullptr;
};

TEST_F(CopyBetweenTargets, CopiesToATargetTheInitiatorMayWrite) {
    CISCSITarget* destination = AddFileTarget(kDestinationName, kCopyDiskBytes);
    ASSERT_NE(nullptr, destination);
    StartServer();
    Outcome o = CopyToDestination(destination);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ(0, o.status) << "key " << int(o.key) << " asc " << int(o.asc);
    EXPECT_TRUE(DestinationHoldsThePattern(files_[1]));
}

// A destination the initiator may not write refuses with the sense its own
// write would get, and keeps its bytes.
struct RefusedCase {
    const char* name;
    ULONG filterAccess;  // for 127.0.0.1 on the destination
    bool disabled;
    uint8_t key, asc;
};

class CopyRefused : public CopyBetweenTargets, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CopyRefused, LeavesTheDestinationAlone) {
    const RefusedCase& c = GetParam();
    CISCSITarget* destination = AddFileTarget(kDestinationName, kCopyDiskBytes, 2);
    ASSERT_NE(nullptr, destination);
    _CLIENTCONFIG filter{};
    filter.ID = 0xFFFFFFFFu;
    filter.AF_Family = STORED_AF_INET;
    filter.IPV4.IPAddress = htonl(INADDR_LOOPBACK);
    filter.bAccess = static_cast<UCHAR>(c.filterAccess);
    ASSERT_EQ(0, addeditfilter(destination->GetTargetConfigPtr()->ID, &filter));
    if (c.disabled) {
        ASSERT_EQ(0u, destination->DisableTarget(0));
    }
    StartServer();
    Outcome o = CopyToDestination(destination);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ(0x02, o.status);
    EXPECT_EQ(c.key, o.key);
    EXPECT_EQ(c.asc, o.asc);
    EXPECT_FALSE(DestinationHoldsThePattern(files_[1]));
}

// Another initiator's WRITE EXCLUSIVE reservation on the destination refuses
// the copy as it would the copier's own write.
TEST_F(CopyBetweenTargets, DestinationReservedByAnotherInitiatorIsLeftAlone) {
    CISCSITarget* destination = AddFileTarget(kDestinationName, kCopyDiskBytes);
    ASSERT_NE(nullptr, destination);
    StartServer();
    RawInitiator holder(port_);
    holder.SetInitiatorName("iqn.2026-01.test.raw:holder");
    ASSERT_TRUE(holder.Login("Normal", kDestinationName));
    const uint64_t key = 0x1234;
    ASSERT_EQ(0, ReserveOut(holder, 0x00, 0, key).status);  // REGISTER
    ASSERT_EQ(0, ReserveOut(holder, 0x01, 0x01, key).status);  // RESERVE, write exclusive
    Outcome o = CopyToDestination(destination);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ(0x02, o.status);
    EXPECT_EQ(0x0A, o.key) << "copy aborted";
    EXPECT_FALSE(DestinationHoldsThePattern(files_[1]));
}

INSTANTIATE_TEST_SUITE_P(Destinations, CopyRefused,
                         ::testing::Values(RefusedCase{"ReadOnlyAccess", ISCSI_ACCESS_READ_ONLY, false, 0x07, 0x27},
                                           RefusedCase{"NoAccess", ISCSI_ACCESS_REFUSE, false, 0x0A, 0x00},
                                           RefusedCase{"Disabled", ISCSI_ACCESS_READ_WRITE, true, 0x02, 0x04}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
