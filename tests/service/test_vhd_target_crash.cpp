// An image target after targetd is killed (kill -9) while several
// initiators write to it at once, new blocks and written ones alike: every
// write an initiator saw acknowledged is there, read by a restarted targetd
// over iSCSI and, for the formats qemu reads (VHD, VHDX), by qemu from the
// file. The layered image is written in a snapshot made current before the
// writes, so they land in its layer: 64 KiB blocks copied up at their first
// write while other sessions write beside them. A CDP disk's journal, after
// the restart, still takes every written block back to the time before the
// writes, read through a link at that time.
#include "console/remote_call_client.h"

#include "targetd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace {

using rpc_test::FreeLoopbackPort;
using targetd_test::ReadText;
using targetd_test::TargetdProcess;
using targetd_test::WaitFor;

constexpr int kWriters = 4;
constexpr int kWritesPerWriter = 400;
constexpr long long kRegion = 32ll << 20;  // each writer's own part of the disk
constexpr long long kDiskBytes = kRegion * kWriters;
constexpr long long kBlock = 2ll << 20;
constexpr int kWritesPerBlock = 25;
constexpr const char* kTarget = "iqn.2026-01.test.targetd:vhdcrash";
constexpr const char* kLink = "iqn.2026-01.test.targetd:vhdcrashlink";

struct Write {
    long long offset;
    int pattern;
};

// Writer w fills its blocks one after the other, 25 pieces of 4 KiB each, so
// new blocks are added all along the run; offsets never repeat.
Write PlannedWrite(int w, int i)
{
    const long long block = i / kWritesPerBlock, piece = (i % kWritesPerBlock) * 7 % 512;
    return {w * kRegion + block * kBlock + piece * 4096, 1 + (w * 37 + i) % 254};
}

pid_t StartWriter(const std::string& url, int w, const std::string& output)
{
    std::vector<std::string> argv = {"stdbuf", "-oL", "qemu-io", "-f", "raw"};
    for (int i = 0; i < kWritesPerWriter; ++i) {
        const Write plan = PlannedWrite(w, i);
        argv.push_back("-c");
        argv.push_back("write -P " + std::to_string(plan.pattern) + " " + std::to_string(plan.offset) + " 4k");
    }
    argv.push_back(url);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execvp("stdbuf", raw.data());
        ::_exit(127);
    }
    return pid;
}

// The offsets qemu-io reported written ("wrote 4096/4096 bytes at offset N").
std::vector<long long> Acknowledged(const std::string& output)
{
    std::vector<long long> offsets;
    std::istringstream in(output);
    const std::string key = "wrote 4096/4096 bytes at offset ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) offsets.push_back(std::stoll(line.substr(key.size())));
    return offsets;
}

struct Medium {
    const char* name;
    ULONG media;
    const char* file;
    const char* qemuFormat;  // null: qemu does not read it
    bool snapshot;           // written in a snapshot made current
};

class TargetCrash : public ::testing::TestWithParam<Medium> {};

TEST_P(TargetCrash, KilledDuringConcurrentWritesKeepsEveryAcknowledgedWrite)
{
    const Medium& medium = GetParam();
    for (const char* tool : {"qemu-io", "qemu-img", "stdbuf", "iscsi-inq"})
        if (!HaveProgram(tool)) GTEST_FAIL() << tool << " is not installed";
    TargetdProcess process;
    process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
    process.Start();
    ASSERT_TRUE(process.WaitListening()) << process.Log();
    CRemoteCallClient client;
    ASSERT_EQ(static_cast<int>(client.ConnectTo("127.0.0.1", process.managementPort, "root",
                                                process.password.c_str(), 0)), 0);
    const std::string image = process.dir.file(medium.file);
    _ISCSI_TARGET record = medium.media == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE
                               ? targetd_test::FileTargetRecord(kTarget, image, kDiskBytes)
                               : targetd_test::NewImageTargetRecord(kTarget, medium.media, image, kDiskBytes);
    const bool cdp = medium.media == ISCSI_TARGET_MEDIA_TYPE_CDP;
    if (cdp) record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_ADVANCE;
    MHANDLE handle = 0;
    ASSERT_EQ(static_cast<int>(client.AddTarget(&handle, &record)), 0) << process.Log();
    if (medium.snapshot) {
        char name[] = "before";
        ASSERT_EQ(static_cast<int>(client.CreateSnapshot(handle, 0, name, nullptr, TRUE)), 0) << process.Log();
    }

    // A time before every write, in the CDP journal's unit (microseconds
    // since 1970, UTC).
    ::usleep(5000);
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const long long beforeWrites = now.tv_sec * 1000000ll + now.tv_usec;
    ::usleep(5000);

    // The writers run until the server is killed under them, a quarter of
    // the way through their writes.
    std::vector<pid_t> writers;
    std::vector<std::string> outputs;
    for (int w = 0; w < kWriters; ++w) {
        outputs.push_back(process.dir.file("writer" + std::to_string(w) + ".out"));
        writers.push_back(StartWriter(process.Url(kTarget), w, outputs.back()));
        ASSERT_GT(writers.back(), 0);
    }
    auto acknowledged = [&] {
        size_t n = 0;
        for (const std::string& out : outputs) n += Acknowledged(ReadText(out)).size();
        return n;
    };
    const bool reached = WaitFor([&] { return acknowledged() >= kWriters * kWritesPerWriter / 4; }, 120000);
    process.Kill();
    for (pid_t pid : writers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(reached) << "writes acknowledged: " << acknowledged() << "\n" << ReadText(outputs[0]);

    std::map<long long, int> written;
    for (int w = 0; w < kWriters; ++w) {
        std::map<long long, int> planned;
        for (int i = 0; i < kWritesPerWriter; ++i) planned[PlannedWrite(w, i).offset] = PlannedWrite(w, i).pattern;
        for (long long offset : Acknowledged(ReadText(outputs[w]))) written[offset] = planned.at(offset);
    }
    ASSERT_FALSE(written.empty());

    if (medium.snapshot) {
        struct stat layer {};
        ASSERT_EQ(::stat((image + ".snap1.cdp").c_str(), &layer), 0);
        EXPECT_GT(layer.st_size, 1 << 20) << "the writes landed in the snapshot's layer";
    }
    if (medium.qemuFormat != nullptr) {
        // qemu has no consistency check for VHD; it must still open the
        // image and read all of it.
        const std::string format = medium.qemuFormat;
        RunResult check = RunBounded("qemu-img check -f " + format + " '" + image + "'", 60);
        EXPECT_TRUE(check.status == 0 || (check.status == 63 && check.output.find("does not support checks") !=
                                                                   std::string::npos)) << check.output;
        const std::string raw = process.dir.file("crash.raw");
        RunResult convert = RunBounded("qemu-img convert -f " + format + " -O raw '" + image + "' '" + raw + "'", 120);
        ASSERT_EQ(convert.status, 0) << convert.output;
        int fd = ::open(raw.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int missing = 0;
        for (const auto& [offset, pattern] : written) {
            std::vector<uint8_t> got(4096);
            ASSERT_EQ(::pread(fd, got.data(), got.size(), offset), 4096);
            if (std::count(got.begin(), got.end(), static_cast<uint8_t>(pattern)) != 4096) ++missing;
        }
        ::close(fd);
        EXPECT_EQ(missing, 0) << "of " << written.size() << " acknowledged writes, read by qemu from the file";
    }

    // targetd opens the image again and serves the same data.
    process.Start();
    ASSERT_TRUE(process.WaitListening()) << process.Log();
    std::string reads;
    for (const auto& [offset, pattern] : written)
        reads += " -c 'read -P " + std::to_string(pattern) + " " + std::to_string(offset) + " 4k'";
    RunResult read = RunBounded("qemu-io -f raw" + reads + " " + process.Url(kTarget), 120);
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("Pattern verification failed"), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find("error"), std::string::npos) << read.output;

    if (cdp) {
        // Every block was zeros before the writes: the journal undoes each
        // write it kept, those whose records the kill caught half written
        // left out (their writes never reached the disk).
        CRemoteCallClient again;
        ASSERT_EQ(static_cast<int>(again.ConnectTo("127.0.0.1", process.managementPort, "root",
                                                   process.password.c_str(), 0)), 0);
        _ISCSI_TARGET link = targetd_test::ImageTargetRecord(kLink, ISCSI_TARGET_MEDIA_TYPE_CDP_LINK, kTarget, 0);
        link.Params.CDPLink.Time = beforeWrites;
        MHANDLE linkHandle = 0;
        ASSERT_EQ(static_cast<int>(again.AddTarget(&linkHandle, &link)), 0) << process.Log();
        std::string zeros;
        for (const auto& [offset, pattern] : written)
            zeros += " -c 'read -P 0 " + std::to_string(offset) + " 4k'";
        RunResult past = RunBounded("qemu-io -r -f raw" + zeros + " " + process.Url(kLink), 120);
        EXPECT_EQ(past.status, 0) << past.output;
        EXPECT_EQ(past.output.find("Pattern verification failed"), std::string::npos) << past.output;
        EXPECT_EQ(past.output.find("error"), std::string::npos) << past.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Media, TargetCrash,
                         ::testing::Values(Medium{"Vhd", ISCSI_TARGET_MEDIA_TYPE_VHD, "crash.vhd", "vpc", false},
                                           Medium{"Vhdx", ISCSI_TARGET_MEDIA_TYPE_VHDX, "crash.vhdx", "vhdx", false},
                                           Medium{"LayeredSnapshot", ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, "crash.img",
                                                  nullptr, true},
                                           Medium{"Cdp", ISCSI_TARGET_MEDIA_TYPE_CDP, "crash.cdp", nullptr, false}),
                         [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
