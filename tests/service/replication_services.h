// Two targetd processes as replication partners on loopback: one managed
// service with its RemoteCall client, shared by the replication and the
// failover tests.
#pragma once

#include "common/smtp_records.h"
#include "configdb/chaplinks.h"
#include "configdb/users.h"
#include "console/remote_call_client.h"
#include "targetd_process.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace replication_test {

// The partner account a mirror logs in with: CHAP, linked read-write to
// the partner's target, so the partner serves it the partner commands.
inline constexpr const char* kPartnerUser = "replica";
inline constexpr const char* kPartnerSecret = "replica-secret-16";

using targetd_test::TargetdProcess;

inline int I(DWORD code) { return static_cast<int>(code); }

// A count the environment may set (a positive number), else fallback.
inline int Setting(const char* name, int fallback)
{
    const char* text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
}

// Logged once a new application's own first synchronisation (a quick one
// that logs on to the partner) has ended; a start asked before then may meet
// it holding the copy engine.
constexpr const char* kFirstSyncEnded = "Background application sync start completed";
// Logged when a verification ends, however it ends.
constexpr const char* kVerificationEnded = "Application verification with";

// How often what occurs in text.
inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline bool HaveTools()
{
    return RunBounded("sh -c 'command -v qemu-img && command -v qemu-io && command -v cmp && command -v iscsi-inq'", 10).status == 0;
}

// qemu-io's command for rounds of depth 4 KiB writes in flight at once,
// pauseMs apart, of the pattern, from the first offset on (wrapping before
// diskBytes): qemu-io reports each write's own time (WriteSeconds).
inline std::string QueueDepthRounds(const std::string& url, int pattern, int rounds, int depth, int pauseMs,
                                    long long first, long long diskBytes)
{
    std::string commands;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < depth; ++i) {
            const long long at = (first + (round * depth + i) * 12288ll) % (diskBytes - 4096);
            commands += " -c 'aio_write -P " + std::to_string(pattern) + " " + std::to_string(at / 4096 * 4096) +
                        " 4k'";
        }
        commands += " -c aio_flush -c 'sleep " + std::to_string(pauseMs) + "'";
    }
    return "qemu-io -f raw" + commands + " " + url;
}

// The seconds each write of qemu-io's output took ("1 ops; 00.21 sec", or
// "1 ops; 0:00:04.00" from a second on).
inline std::vector<double> WriteSeconds(const std::string& output)
{
    static const std::regex line("1 ops; (?:([0-9]+):([0-9]+):)?([0-9]+\\.[0-9]+)");
    std::vector<double> seconds;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const double minutes = m[1].matched ? std::stod(m[1].str()) * 60 + std::stod(m[2].str()) : 0;
        seconds.push_back(minutes * 60 + std::stod(m[3].str()));
    }
    return seconds;
}

// Turns one byte of the file into its complement.
inline void FlipByte(const std::string& path, long long at)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(~byte);
    file.seekp(at);
    file.write(&byte, 1);
    ASSERT_TRUE(file.good()) << path;
}

// What one reading of an application said: its state, what it has left to
// copy, and its last run.
struct Reading {
    DWORD status = 0;
    DWORD pendingKiB = 0;
    DWORD sync = 0;
    DWORD param = 0;
};

inline std::string Describe(const std::vector<Reading>& readings)
{
    std::ostringstream text;
    for (const Reading& r : readings)
        text << "[" << r.status << " " << r.pendingKiB << "KiB sync " << r.sync << "/" << r.param << "] ";
    return text.str();
}

// One managed service with its client.
struct Service {
    TargetdProcess process;
    CRemoteCallClient client;

    void Start()
    {
        process.Start();
        ASSERT_TRUE(process.WaitListening()) << process.Log();
        ASSERT_EQ(I(client.ConnectTo("127.0.0.1", process.managementPort, "root", process.password.c_str(), 0)), 0);
    }

    std::string Image(const char* name) const
    {
        return process.dir.file(std::string(name).substr(std::string(name).rfind(':') + 1) + ".img");
    }

    MHANDLE AddFileTarget(const char* name, long long bytes)
    {
        _ISCSI_TARGET record = targetd_test::FileTargetRecord(name, Image(name), bytes);
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0);
        return handle;
    }

    // A disk on a new VHD image, whose snapshots the partner keeps.
    MHANDLE AddVhdTarget(const char* name, long long bytes)
    {
        _ISCSI_TARGET record{};
        snprintf(record.TargetName, sizeof record.TargetName, "%s", name);
        record.bEnable = 1;
        record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
        record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_DISK;
        record.bMultipleInitiator = 1;
        record.DeviceSize = bytes;
        record.InheritTargetPortal = 1;
        record.Params.ImageFile.CreateNew = 1;
        snprintf(record.FileName, sizeof record.FileName, "%s", process.dir.file("partner.vhd").c_str());
        MHANDLE handle = 0;
        EXPECT_EQ(I(client.AddTarget(&handle, &record)), 0) << process.Log();
        return handle;
    }

    // Alert mails on, to an SMTP sink on the loopback port.
    void MailTo(uint16_t smtpPort)
    {
        SMTP_HEADER settings{};
        settings.EnableNotify = 1;
        settings.SmtpPort = smtpPort;
        snprintf(settings.SmtpServer, sizeof settings.SmtpServer, "127.0.0.1");
        snprintf(settings.From, sizeof settings.From, "storage@example.com");
        snprintf(settings.To, sizeof settings.To, "operators@example.com");
        ASSERT_EQ(I(client.SmtpSetHeader(&settings)), 0);
    }

    // Bytes of random data written to the local target through qemu-img.
    void WriteRandom(const char* name, long long bytes)
    {
        const std::string source = process.dir.file("source.raw");
        ASSERT_EQ(RunBounded("head -c " + std::to_string(bytes) + " /dev/urandom > '" + source + "'", 60).status, 0);
        RunResult convert =
            RunBounded("qemu-img convert -n -f raw -O raw '" + source + "' " + process.Url(name), 300);
        ASSERT_EQ(convert.status, 0) << convert.output << process.Log();
    }

    // The account the other node's pair sessions log in to the owners
    // with, linked read-write to each.
    void LinkPartnerAccount(const std::vector<MHANDLE>& owners, const char* user, const char* secret)
    {
        DWORD id = 0;
        ASSERT_EQ(I(client.AddEditUser(kStoreNewRowId, user, secret, 0, "", 0, &id)), 0);
        for (MHANDLE owner : owners)
            ASSERT_EQ(I(client.LinkTargetChapByID(owner, id, kChapLinkUser, ISCSI_ACCESS_READ_WRITE)), 0);
    }

    Reading Read(MHANDLE target, MHANDLE app)
    {
        Reading r;
        // The run's state first: a run that ended before the amount left was
        // read must have left nothing; one that ends between the two calls
        // may still have had its last piece to go.
        client.GetApplicationSyncStatus(target, app, &r.sync, &r.param);
        _ISCSI_APPLICATION record{};
        if (client.GetApplicationConfig(target, app, &record) == 0) {
            r.status = record.Status;
            r.pendingKiB = record.PendingKiB;
        }
        return r;
    }

    // After a restart: the first target and its only application, once
    // loaded (bounded); false when they never were.
    bool WaitOnlyApplication(MHANDLE* target, MHANDLE* app)
    {
        return targetd_test::WaitFor(
            [&] {
                if (client.FindNextTarget(0, target) != 0 || *target == 0) return false;
                const std::vector<MHANDLE> apps = Applications(*target);
                if (apps.size() != 1) return false;
                *app = apps[0];
                return true;
            },
            60000);
    }

    // The sanitizer's report in the service's output (sanitized builds), ""
    // when there is none.
    std::string SanitizerReport() const
    {
        const std::string out = targetd_test::ReadText(process.dir.file("targetd.out"));
        const size_t at = out.find("ERROR: AddressSanitizer");
        return at == std::string::npos ? "" : out.substr(at > 2000 ? at - 2000 : 0, 12000);
    }

    // The handles of the target's applications in list order.
    std::vector<MHANDLE> Applications(MHANDLE target)
    {
        std::vector<MHANDLE> found;
        MHANDLE next = 0;
        for (int i = 0; i < 16; ++i) {
            if (client.FindNextApplication(target, next, &next) != 0 || next == 0) break;
            found.push_back(next);
        }
        return found;
    }
};

// Both sides of a replication started, each on ports of its own.
inline void StartBoth(Service& local, Service& partner)
{
    local.process.Seed(rpc_test::FreeLoopbackPort(), rpc_test::FreeLoopbackPort());
    partner.process.Seed(rpc_test::FreeLoopbackPort(), rpc_test::FreeLoopbackPort());
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    ASSERT_NO_FATAL_FAILURE(local.Start());
}

// A mirror of the local target to the partner's target over iSCSI.
inline _ISCSI_APPLICATION MirrorTo(const Service& partner, const char* partnerTarget)
{
    _ISCSI_APPLICATION app{};
    app.ID = kRpcNoId;
    app.Type = ISCSI_APPLICATION_TYPE_MIRROR;
    MIRROR_DRIVE& mirror = app.Params.MirrorDrive;
    mirror.m_bISCSI = 1;
    mirror.iSCSI.Host = htonl(INADDR_LOOPBACK);
    mirror.iSCSI.Port = partner.process.iscsiPort;
    snprintf(mirror.iSCSI.TargetName, sizeof mirror.iSCSI.TargetName, "%s", partnerTarget);
    return app;
}

// Snapshots every minute of the local target on the partner's target, the
// first run three seconds from now.
inline _ISCSI_APPLICATION SnapshotsEveryMinuteTo(const Service& partner, const char* partnerTarget)
{
    _ISCSI_APPLICATION app{};
    app.ID = kRpcNoId;
    app.Type = ISCSI_APPLICATION_TYPE_AUTO_SNAPSHOT;
    AUTO_SNAP& snap = app.Params.AutoSnapshot;
    snap.iSCSI.Host = htonl(INADDR_LOOPBACK);
    snap.iSCSI.Port = partner.process.iscsiPort;
    snprintf(snap.iSCSI.TargetName, sizeof snap.iSCSI.TargetName, "%s", partnerTarget);
    snap.CreatePlicy = 1u << 16;
    const time_t first = time(nullptr) + 3;
    struct tm local_time;
    gmtime_r(&first, &local_time);  // schedules keep UTC
    snap.CreateTime = {static_cast<DWORD>(local_time.tm_year + 1900), static_cast<DWORD>(local_time.tm_mon + 1), 0,
                       static_cast<DWORD>(local_time.tm_mday), static_cast<DWORD>(local_time.tm_hour),
                       static_cast<DWORD>(local_time.tm_min), static_cast<DWORD>(local_time.tm_sec), 0};
    return app;
}

// Waits (bounded) until the application reports the partner has everything.
inline bool WaitLevel(Service& service, MHANDLE target, MHANDLE app, int ms)
{
    return targetd_test::WaitFor([&] {
        _ISCSI_APPLICATION status{};
        return service.client.GetApplicationConfig(target, app, &status) == 0 && status.Status == 3;
    }, ms);
}

// A failover pair's node whose partner is otherTarget on other, with the
// partner account user and secret.
inline _ISCSI_APPLICATION PairTo(const Service& other, const char* otherTarget, const std::string& work,
                                 long long bytes, const char* user, const char* secret)
{
    _ISCSI_APPLICATION app{};
    app.ID = kRpcNoId;
    app.Type = ISCSI_APPLICATION_TYPE_CLUSTER;
    FAIL_OVER& pair = app.Params.FailOver;
    pair.DeviceSize = bytes;
    snprintf(pair.iSCSI.TargetName, sizeof pair.iSCSI.TargetName, "%s", otherTarget);
    pair.iSCSI.IsChap = 1;
    snprintf(pair.iSCSI.UserName, sizeof pair.iSCSI.UserName, "%s", user);
    snprintf(pair.iSCSI.Password, sizeof pair.iSCSI.Password, "%s", secret);
    pair.iSCSI.PortalPairs[0].Host = htonl(INADDR_LOOPBACK);
    pair.iSCSI.PortalPairs[0].Port = other.process.iscsiPort;
    snprintf(pair.WorkPath, sizeof pair.WorkPath, "%s", work.c_str());
    return app;
}

// Three sessions write the same blocks at once, each with its own pattern:
// 4 KiB writes from the start of the target, 32 in flight each, so each
// block is written by two or three sessions at nearly the same moment.
// The 4 KiB blocks in which two images differ, each with the first byte
// that differs as either side holds it, for a failure message: after
// writers of one pattern each it tells whose data each side kept.
inline std::string DifferingBlocks(const std::string& first, const std::string& second)
{
    constexpr size_t kBlock = 4096, kShown = 16;
    std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
    std::vector<char> x(kBlock), y(kBlock);
    std::string text;
    size_t differ = 0;
    for (size_t block = 0;; ++block) {
        a.read(x.data(), kBlock);
        b.read(y.data(), kBlock);
        if (a.gcount() == 0 && b.gcount() == 0) break;
        if (a.gcount() == b.gcount() && x == y) continue;
        const size_t at = static_cast<size_t>(std::mismatch(x.begin(), x.end(), y.begin()).first - x.begin()) % kBlock;
        if (++differ <= kShown)
            text += "\n  block " + std::to_string(block) + " byte " + std::to_string(at) + ": " +
                    std::to_string(static_cast<unsigned char>(x[at])) + " / " +
                    std::to_string(static_cast<unsigned char>(y[at]));
    }
    return std::to_string(differ) + " blocks of 4 KiB differ (one side's byte / the other's):" + text;
}

// A host that hammers a few 64 KiB chunks: a shell loop of qemu-io
// sessions to url, each 32 writes of 64 KiB in flight at once inside the
// first 256 KiB, each write with a pattern of its own (writer tells the
// hosts apart), until the file stop exists. Written to path; run it with sh.
inline void WriteSmallRegionWriter(const std::string& path, int writer, const std::string& url,
                                   const std::string& stop)
{
    std::ofstream script(path);
    script << "n=0\nwhile [ ! -e '" << stop << "' ]; do\n  set --\n  k=0\n  while [ $k -lt 32 ]; do\n"
           << "    p=$(( ((n * 32 + k) * 4 + " << writer << ") % 251 + 1 ))\n"
           << "    at=$(( ((k * 5 + " << writer << ") % 12) * 16384 ))\n"
           << "    set -- \"$@\" -c \"aio_write -P $p $at 64k\"\n    k=$((k + 1))\n  done\n"
           << "  out=$(qemu-io -f raw \"$@\" -c aio_flush " << url << " 2>&1) || exit 1\n"
           << "  case \"$out\" in *failed*) echo \"$out\"; exit 1;; esac\n"
           << "  n=$((n + 1))\ndone\n";
}

inline RunResult OverlappingWriters(const std::string& url)
{
    std::string script;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        script += "qemu-img bench -f raw -t none -w -d 32 -s 4096 -c 4000 --pattern=" + n + " " + url +
                  " > /dev/null & p" + n + "=$!; ";
    }
    return RunBounded("sh -c '" + script + "wait $p1 && wait $p2 && wait $p3'", 120);
}

}  // namespace replication_test
