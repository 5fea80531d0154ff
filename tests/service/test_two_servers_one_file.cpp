// Two targetd with stores of their own, one file: the server that serves it
// first keeps it, the other is refused the file in words (-174, a log line
// naming it and another process) when it adds it and when it starts with it
// stored, and every write the first one acknowledged is there when the
// second serves the file after the first was killed.
#include "common/result_codes.h"
#include "replication_services.h"
#include "support/cdb.h"
#include "support/raw_initiator.h"

#include <sys/stat.h>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;
using test_support::Cdb10Bytes;
using test_support::RawInitiator;

constexpr long long kBytes = 16ll << 20;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kChunk = 64 * 1024;
constexpr int kChunks = 24;
constexpr const char* kName = "iqn.2026-01.test.onefile:disk";

struct Medium {
    const char* name;
    ULONG media;
    const char* file;
};

void PrintTo(const Medium& m, std::ostream* out) { *out << m.name; }

// Chunk i: spread over the disk, its number in every byte.
long long Offset(int i) { return (i * 37ll % 256) * kChunk; }
std::string Pattern(int i) { return std::string(kChunk, static_cast<char>(1 + i)); }

class TwoServersOneFile : public testing::TestWithParam<Medium> {};

TEST_P(TwoServersOneFile, TheSecondIsRefusedInWordsAndNoWriteIsLost)
{
    const Medium& m = GetParam();
    Service first, second;
    const std::string file = first.process.dir.file(m.file);
    first.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    second.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(first.Start());
    ASSERT_NO_FATAL_FAILURE(second.Start());

    _ISCSI_TARGET made = m.media == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE
                             ? targetd_test::FileTargetRecord(kName, file, kBytes)
                             : targetd_test::NewImageTargetRecord(kName, m.media, file, kBytes);
    MHANDLE handle = 0;
    ASSERT_EQ(I(first.client.AddTarget(&handle, &made)), 0) << first.process.Log();
    struct stat served;
    ASSERT_EQ(::stat(file.c_str(), &served), 0);
    // The second adds the file as it is (CreateNew 0), as an administrator
    // would who points it at an existing image; or asks for a new image
    // there, which would set the served file aside.
    _ISCSI_TARGET asked = targetd_test::ImageTargetRecord(kName, m.media, file, kBytes);
    _ISCSI_TARGET anew = asked;
    anew.Params.ImageFile.CreateNew = 1;
    MHANDLE refused = 0;
    EXPECT_EQ(I(second.client.AddTarget(&refused, &anew)), RC_FILE_OF_ANOTHER_TARGET);
    struct stat still;
    ASSERT_EQ(::stat(file.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, served.st_ino) << "the served file stays where it is";
    EXPECT_EQ(I(second.client.AddTarget(&refused, &asked)), RC_FILE_OF_ANOTHER_TARGET);
    // The code's words (what the console shows) say that another server
    // may hold it; the log names the file and another process.
    const std::string words = ResultWords(RC_FILE_OF_ANOTHER_TARGET, ResultContext::Management);
    EXPECT_NE(words.find("another server or program that holds a lock on it"), std::string::npos) << words;
    const std::string refusal = "its file " + file + " is held by another process";
    EXPECT_NE(second.process.Log().find(refusal), std::string::npos) << second.process.Log();

    {
        RawInitiator session(first.process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", kName)) << first.process.Log();
        for (int i = 0; i < kChunks; ++i)
            ASSERT_EQ(session.Command(Cdb10Bytes(0x2A, Offset(i), kChunk), kChunk, true, Pattern(i)).status, 0) << i;
    }
    first.process.Kill();

    // The lock went with the killed server: the second serves the file now,
    // with every write the first acknowledged.
    MHANDLE taken = 0;
    ASSERT_EQ(I(second.client.AddTarget(&taken, &asked)), 0) << second.process.Log();
    {
        RawInitiator session(second.process.iscsiPort);
        ASSERT_TRUE(session.connected());
        ASSERT_TRUE(session.Login("Normal", kName)) << second.process.Log();
        for (int i = 0; i < kChunks; ++i) {
            const test_support::ScsiAnswer read = session.Command(Cdb10Bytes(0x28, Offset(i), kChunk), kChunk, false);
            ASSERT_EQ(read.status, 0) << i;
            EXPECT_TRUE(read.data == Pattern(i)) << "chunk " << i << " lost";
        }
    }

    // The first starts again with the target stored: it does not serve it,
    // and says why.
    first.process.Start();
    ASSERT_TRUE(first.process.WaitListening()) << first.process.Log();
    ASSERT_TRUE(targetd_test::WaitFor([&] { return first.process.Log().find(refusal) != std::string::npos; },
                                      targetd_test::kStartBoundMs))
        << first.process.Log();
    RawInitiator late(first.process.iscsiPort);
    ASSERT_TRUE(late.connected());
    EXPECT_FALSE(late.Login("Normal", kName)) << "a target whose file another server holds is not served";
}

const Medium kMedia[] = {
    {"Image", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, "disk.img"},
    {"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, "disk.vhd"},
    {"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, "disk.vhdx"},
};

INSTANTIATE_TEST_SUITE_P(Media, TwoServersOneFile, testing::ValuesIn(kMedia),
                         [](const testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
