// A VHD or VHDX target whose file is cut short under it, or while targetd
// is stopped, beside a second target that another session keeps reading: every read answers either
// the data that were written there or MEDIUM ERROR, unrecovered read error
// (3/11/00) with no data, never bytes a buffer kept from an earlier
// command (the other target's, or login text); the lost part fails, and
// the log names the file once until a read of the target is whole again.
// Opened after the cut, the part the file still holds reads; cut while
// served, the target may refuse all of it once it has seen the cut (a
// write may have grown the file back since, over what it lost).
#include "replication_services.h"
#include "support/raw_initiator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using replication_test::Count;
using replication_test::Service;
using rpc_test::FreeLoopbackPort;
using test_support::RawInitiator;
using test_support::ScsiAnswer;

constexpr long long kDiskBytes = 64ll << 20;
constexpr long long kOtherBytes = 8ll << 20;
constexpr uint32_t kPiece = 128u << 10;
constexpr uint32_t kBlock = 512;
constexpr uint8_t kOtherByte = 0xA7;
constexpr int kRepeatedLostReads = 200;
constexpr char kImageName[] = "iqn.2026-01.test.cut:image";
constexpr char kOtherName[] = "iqn.2026-01.test.cut:other";
constexpr char kLogWords[] = "could not read";

// What each MiB of the image holds: a byte of its own, none of them the
// other target's.
uint8_t ImageByte(uint64_t offset)
{
    return static_cast<uint8_t>(0x10 + (offset >> 20));
}

std::vector<uint8_t> Cdb16(uint8_t op, uint64_t offset, uint32_t bytes)
{
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = op;
    const uint64_t lba = offset / kBlock;
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    RawInitiator::SetBe32(cdb.data() + 10, bytes / kBlock);
    return cdb;
}

ScsiAnswer Read(RawInitiator& session, uint64_t offset)
{
    return session.Command(Cdb16(0x88, offset, kPiece), kPiece, false);
}

bool Holds(const std::string& data, uint8_t byte)
{
    return data.size() == kPiece && std::all_of(data.begin(), data.end(), [&](char c) { return uint8_t(c) == byte; });
}

bool IsUnrecoveredReadError(const ScsiAnswer& a)
{
    return a.complete && a.status == 0x02 && a.data.empty() && a.sense.size() >= 14 && (a.sense[2] & 0x0F) == 0x3 &&
           uint8_t(a.sense[12]) == 0x11 && a.sense[13] == 0x00;
}

std::string Describe(const ScsiAnswer& a)
{
    char text[128];
    snprintf(text, sizeof text, "complete %d status 0x%02x, %zu data bytes, sense %02x/%02x/%02x", a.complete ? 1 : 0,
             a.status, a.data.size(), a.sense.size() > 2 ? a.sense[2] & 0x0F : 0xFF,
             a.sense.size() > 12 ? uint8_t(a.sense[12]) : 0xFF, a.sense.size() > 13 ? uint8_t(a.sense[13]) : 0xFF);
    return text;
}

// A second session reading the other target over and over while the test
// runs: its buffers are the ones a failed read of the image must not show.
class OtherReader {
public:
    explicit OtherReader(uint16_t port) : m_thread([this, port] { Run(port); }) {}
    ~OtherReader() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int good() const { return m_good; }
    int wrong() const { return m_wrong; }

private:
    void Run(uint16_t port)
    {
        RawInitiator session(port);
        session.SetInitiatorName("iqn.2026-01.test.cut:other-reader");
        if (!session.connected() || !session.Login("Normal", kOtherName)) {
            ++m_wrong;
            return;
        }
        for (uint64_t i = 0; !m_stop; ++i) {
            const ScsiAnswer a = Read(session, (i * kPiece) % kOtherBytes);
            ++(a.status == 0 && Holds(a.data, kOtherByte) ? m_good : m_wrong);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_good{0}, m_wrong{0};
    std::thread m_thread;
};

struct CutCase {
    const char* name;
    ULONG media;
    const char* file;
    bool whileStopped;  // cut while targetd is stopped, then started again
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class CutImage : public testing::TestWithParam<CutCase> {
protected:
    void SetUp() override
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        ASSERT_NO_FATAL_FAILURE(service.Start());
        service.AddFileTarget(kOtherName, kOtherBytes);
        _ISCSI_TARGET record =
            targetd_test::NewImageTargetRecord(kImageName, GetParam().media, Image(), kDiskBytes);
        MHANDLE handle = 0;
        ASSERT_EQ(replication_test::I(service.client.AddTarget(&handle, &record)), 0) << service.process.Log();
        ASSERT_NO_FATAL_FAILURE(Fill(kOtherName, kOtherBytes, [](uint64_t) { return kOtherByte; }));
        ASSERT_NO_FATAL_FAILURE(Fill(kImageName, kDiskBytes, ImageByte));
    }

    std::string Image() const { return service.process.dir.file(GetParam().file); }

    template <class ByteAt>
    void Fill(const char* target, long long bytes, ByteAt byteAt)
    {
        RawInitiator session(service.process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", target)) << target;
        for (uint64_t offset = 0; offset < uint64_t(bytes); offset += kPiece) {
            const ScsiAnswer a =
                session.Command(Cdb16(0x8A, offset, kPiece), kPiece, true, std::string(kPiece, char(byteAt(offset))));
            ASSERT_TRUE(a.complete && a.status == 0) << target << " at " << offset << ": " << Describe(a);
        }
    }

    Service service;
};

TEST_P(CutImage, ReadsAnswerTheWrittenDataOrAnUnrecoveredReadErrorNeverOtherBytes)
{
    const CutCase& c = GetParam();
    struct stat st;
    ASSERT_EQ(::stat(Image().c_str(), &st), 0);
    const off_t cut = st.st_size * 6 / 10;
    if (c.whileStopped) {
        service.process.Kill();
        ASSERT_EQ(::truncate(Image().c_str(), cut), 0);
        ASSERT_NO_FATAL_FAILURE(service.Start());
    }
    OtherReader other(service.process.iscsiPort);
    RawInitiator session(service.process.iscsiPort);
    ASSERT_TRUE(session.connected());
    if (!session.Login("Normal", kImageName)) {
        // Refusing a file cut while the service was stopped is as good: the
        // log says which file.
        ASSERT_TRUE(c.whileStopped) << service.process.Log();
        EXPECT_NE(service.process.Log().find(Image()), std::string::npos) << service.process.Log();
        return;
    }
    if (!c.whileStopped) {
        ASSERT_EQ(::truncate(Image().c_str(), cut), 0);
    }

    // One sweep of the disk: a prefix reads as written, the rest fails.
    int good = 0, lost = 0, goodAfterLost = 0;
    std::vector<std::string> wrong;
    for (uint64_t offset = 0; offset < uint64_t(kDiskBytes); offset += kPiece) {
        const ScsiAnswer a = Read(session, offset);
        if (a.complete && a.status == 0 && Holds(a.data, ImageByte(offset))) {
            ++good;
            goodAfterLost += lost > 0 ? 1 : 0;
        } else if (IsUnrecoveredReadError(a)) {
            ++lost;
        } else {
            const bool others = a.data.find(std::string(64, char(kOtherByte))) != std::string::npos;
            wrong.push_back("at " + std::to_string(offset) + ": " + Describe(a) + (others ? ", the other target's bytes" : ""));
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads answered something else, first " << wrong.front();
    if (c.whileStopped) {
        EXPECT_GT(good, 0) << "the part the file still holds reads";
    }
    EXPECT_GT(lost, 0) << "the part cut off fails";
    EXPECT_EQ(goodAfterLost, 0) << "the image was written in order, so only its end is lost";

    // The lost end read over and over: each time the error, and the log
    // names the file once until a read is whole again.
    // Cut while served, no read is whole again and the one line came with
    // the sweep.
    if (c.whileStopped) {
        ASSERT_TRUE(Read(session, 0).status == 0);
    }
    const size_t logBefore = c.whileStopped ? service.process.Log().size() : 0;
    int failed = 0;
    for (int i = 0; i < kRepeatedLostReads; ++i) failed += IsUnrecoveredReadError(Read(session, kDiskBytes - kPiece));
    EXPECT_EQ(failed, kRepeatedLostReads);
    std::string log;
    EXPECT_TRUE(targetd_test::WaitFor(
        [&] { return (log = service.process.Log().substr(logBefore)).find(kLogWords) != std::string::npos; }, 10000));
    EXPECT_EQ(Count(log, kLogWords), 1u) << log;
    EXPECT_NE(log.find(Image()), std::string::npos) << log;

    other.Stop();
    EXPECT_GT(other.good(), 0);
    EXPECT_EQ(other.wrong(), 0) << "the other target reads as written all along";
}

const CutCase kCases[] = {
    {"VhdxCutWhileServed", ISCSI_TARGET_MEDIA_TYPE_VHDX, "cut.vhdx", false},
    {"VhdxCutWhileStopped", ISCSI_TARGET_MEDIA_TYPE_VHDX, "cut.vhdx", true},
    {"VhdCutTo60PercentWhileServed", ISCSI_TARGET_MEDIA_TYPE_VHD, "cut.vhd", false},
    {"VhdCutTo60PercentWhileStopped", ISCSI_TARGET_MEDIA_TYPE_VHD, "cut.vhd", true},
};

INSTANTIATE_TEST_SUITE_P(Media, CutImage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
