// A local thread swaps allowed/race between a folder and a link to a folder
// outside, as fast as it can, while management adds 5,000 targets that make
// new VHD, VHDX and layered images at allowed/race/... (command 21, create
// new): some named after victim files that lie outside. Nothing outside is
// made or changed (the victims stay byte for byte), and a refused add
// leaves nothing behind in the real folder either.
#include "replication_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

using rpc_test::FreeLoopbackPort;
using replication_test::I;
using replication_test::Service;

constexpr int kAdds = 5000;
constexpr long long kDiskBytes = 1 << 20;
constexpr size_t kVictimBytes = 14000;
// Within the test's own time-out: 5,000 adds take 20 s in the optimised
// build and about 5 minutes under the address sanitizer beside a full
// parallel run; a slower machine stops at the bound with fewer adds.
constexpr auto kTimeBound = std::chrono::minutes(12);
// Enough adds that the swap is met many times over.
constexpr int kLeastAdds = 1000;

struct Medium {
    ULONG media;
    const char* extension;
};
constexpr Medium kMedia[] = {
    {ISCSI_TARGET_MEDIA_TYPE_VHD, "vhd"},
    {ISCSI_TARGET_MEDIA_TYPE_VHDX, "vhdx"},
    {ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE, "img"},  // a disk: the layered image
};

std::string ReadAll(int folder, const std::string& name)
{
    std::string text;
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The names in a folder (its descriptor), "." and ".." left out.
std::set<std::string> Names(int folder)
{
    std::set<std::string> names;
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        if (copy >= 0) ::close(copy);
        return names;
    }
    while (dirent* entry = ::readdir(listing))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    ::closedir(listing);
    return names;
}

// Empties a folder (its descriptor) and the folders in it; how many entries
// it held.
size_t Purge(int folder)
{
    size_t count = 0;
    for (const std::string& name : Names(folder)) {
        ++count;
        if (::unlinkat(folder, name.c_str(), 0) == 0) continue;
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) {
            count += Purge(inner);
            ::close(inner);
        }
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    return count;
}

class PathRace : public testing::Test {
protected:
    void SetUp() override
    {
        service.process.Seed(FreeLoopbackPort(), FreeLoopbackPort());
        for (const char* folder : {"allowed", "allowed/race", "outside"})
            ASSERT_EQ(::mkdir(At(folder).c_str(), 0700), 0);
        ASSERT_EQ(::symlink(At("outside").c_str(), At("allowed/spare").c_str()), 0);
        real = ::open(At("allowed/race").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        outside = ::open(At("outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(real, 0);
        ASSERT_GE(outside, 0);
        std::mt19937 random(46);
        for (const Medium& medium : kMedia) {
            std::string bytes(kVictimBytes, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            const std::string name = std::string("victim.") + medium.extension;
            const int fd = ::openat(outside, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
            victims[name] = bytes;
        }
        ASSERT_EQ(::setenv("QUARVELL_ALLOWED_PATHS", At("allowed").c_str(), 1), 0);
        service.Start();
        ::unsetenv("QUARVELL_ALLOWED_PATHS");
    }

    void TearDown() override
    {
        StopSwapping();
        if (real >= 0) ::close(real);
        if (outside >= 0) ::close(outside);
    }

    std::string At(const std::string& relative) const { return service.process.dir.path() + "/" + relative; }

    // Exchanges allowed/race and allowed/spare (the folder and the link)
    // until told to stop.
    void StartSwapping()
    {
        swapper = std::thread([this] {
            const std::string race = At("allowed/race"), spare = At("allowed/spare");
            while (!stop.load()) {
                if (::renameat2(AT_FDCWD, race.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0)
                    swaps.fetch_add(1);
                else
                    std::this_thread::yield();
            }
        });
    }

    void StopSwapping()
    {
        stop.store(true);
        if (swapper.joinable()) swapper.join();
    }

    // What lies outside beyond the victims (removed, so that each escape
    // counts once), and how many victims changed (written back as they
    // were, so that each change counts once).
    size_t Escapes(int* victimChanges)
    {
        size_t extra = 0;
        for (const std::string& name : Names(outside)) {
            if (victims.count(name) != 0) continue;
            ++extra;
            ADD_FAILURE() << "made outside: " << name;
            ::unlinkat(outside, name.c_str(), 0);
            const int inner = ::openat(outside, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) {
                Purge(inner);
                ::close(inner);
                ::unlinkat(outside, name.c_str(), AT_REMOVEDIR);
            }
        }
        for (const auto& [name, bytes] : victims) {
            if (ReadAll(outside, name) == bytes) continue;
            ++*victimChanges;
            ::unlinkat(outside, name.c_str(), 0);
            const int fd = ::openat(outside, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                ::close(fd);
            }
        }
        return extra;
    }

    Service service;
    int real = -1;
    int outside = -1;
    std::map<std::string, std::string> victims;
    std::thread swapper;
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
};

TEST_F(PathRace, AFolderSwappedForALinkLeadsNowhereOutside)
{
    StartSwapping();
    const auto deadline = std::chrono::steady_clock::now() + kTimeBound;
    int made = 0, escapes = 0, leftovers = 0, victimChanges = 0;
    std::map<int, int> refusals;
    int adds = 0;
    for (; adds < kAdds && std::chrono::steady_clock::now() < deadline; ++adds) {
        const Medium& medium = kMedia[adds % 3];
        // A victim's name, a name in a folder still to make, or a new name.
        std::string file;
        switch (adds % 4) {
        case 0: file = std::string("victim.") + medium.extension; break;
        case 1: file = "new-" + std::to_string(adds) + "/disk." + medium.extension; break;
        default: file = "disk-" + std::to_string(adds) + "." + medium.extension; break;
        }
        _ISCSI_TARGET record = targetd_test::NewImageTargetRecord("iqn.2026-01.race:t" + std::to_string(adds),
            medium.media, At("allowed/race/" + file), kDiskBytes);
        MHANDLE handle = 0;
        const int result = I(service.client.AddTarget(&handle, &record));
        if (result == 0) {
            ++made;
            ASSERT_EQ(I(service.client.DeleteTarget(handle)), 0) << "add " << adds;
            Purge(real);
        } else {
            ++refusals[result];
            // Whatever the refused add made is gone again.
            const size_t left = Purge(real);
            if (left != 0) ADD_FAILURE() << "add " << adds << " (" << result << ") left " << left << " entries";
            leftovers += static_cast<int>(left);
        }
        const int changedBefore = victimChanges;
        escapes += static_cast<int>(Escapes(&victimChanges));
        if (victimChanges != changedBefore) ADD_FAILURE() << "a victim changed at add " << adds << " (" << result << ")";
    }
    StopSwapping();
    escapes += static_cast<int>(Escapes(&victimChanges));

    std::string refused;
    for (const auto& [code, count] : refusals) refused += " " + std::to_string(code) + ":" + std::to_string(count);
    std::printf("adds %d, made %d, refused%s; swaps %ld; escapes %d, victim changes %d, leftovers %d\n", adds,
        made, refused.c_str(), swaps.load(), escapes, victimChanges, leftovers);
    EXPECT_GE(adds, kLeastAdds) << "too few adds within the time bound";
    EXPECT_EQ(escapes, 0);
    EXPECT_EQ(victimChanges, 0);
    EXPECT_EQ(leftovers, 0);
    // The race was run: both sides of the swap were met.
    EXPECT_GT(made, 0);
    EXPECT_GT(swaps.load(), 100);
    EXPECT_TRUE(service.process.Running()) << service.process.Log();
}

}  // namespace
