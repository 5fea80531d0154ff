// The locked opener between processes: a file one process holds is refused
// to another (and never truncated by it), a shared read lock lets readers in
// and keeps writers out, this process opens its own files again (and forgets
// descriptors closed since, whatever reuses their numbers), and two
// processes creating one path at once leave exactly one owner, whose data
// stays.
#include "platform/locked_open.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using test_support::TempDir;

// A child process that opens the path with the flags when told, answers
// the open's result, and holds the file until it is told to go.
class Holder {
public:
    Holder(const std::string& path, int flags, const std::string& mark = "")
    {
        if (pipe(m_go) != 0 || pipe(m_answer) != 0) return;
        m_pid = fork();
        if (m_pid != 0) return;
        char c;
        if (read(m_go[0], &c, 1) != 1) _exit(2);
        int fd = OpenLockedFile(path.c_str(), flags, 0600);
        if (fd >= 0 && !mark.empty() && pwrite(fd, mark.data(), mark.size(), 0) != ssize_t(mark.size())) fd = -EIO;
        const int answer = fd >= 0 ? 0 : fd;
        if (write(m_answer[1], &answer, sizeof answer) != sizeof answer) _exit(2);
        if (read(m_go[0], &c, 1) != 1) _exit(0);  // held until told to go (or the test ends)
        _exit(0);
    }
    ~Holder() { Stop(); }

    void Go() { ASSERT_EQ(write(m_go[1], "g", 1), 1); }
    int Answer()
    {
        int answer = -1;
        EXPECT_EQ(read(m_answer[0], &answer, sizeof answer), ssize_t(sizeof answer));
        return answer;
    }
    // Opens now and answers.
    int Open()
    {
        Go();
        return Answer();
    }
    void Stop()
    {
        if (m_pid <= 0) return;
        [[maybe_unused]] ssize_t ignored = write(m_go[1], "s", 1);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        for (int fd : {m_go[0], m_go[1], m_answer[0], m_answer[1]}) close(fd);
    }

private:
    pid_t m_pid = -1;
    int m_go[2] = {-1, -1};
    int m_answer[2] = {-1, -1};
};

std::string Contents(const std::string& path)
{
    char buffer[64] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    return std::string(buffer, got > 0 ? size_t(got) : 0);
}

TEST(LockedOpen, AFileHeldByAnotherProcessIsRefusedAndNeverTruncated)
{
    TempDir dir;
    const std::string path = dir.file("disk.img");
    Holder writer(path, O_RDWR | O_CREAT, "theirs");
    ASSERT_EQ(writer.Open(), 0);
    for (int flags : {O_RDWR, O_RDWR | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC, O_RDONLY})
        EXPECT_EQ(OpenLockedFile(path.c_str(), flags, 0600), kFileHeldElsewhere) << flags;
    EXPECT_EQ(OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), kFileHeldElsewhere)
        << "a create over a held file says who has it";
    EXPECT_EQ(Contents(path), "theirs");
    writer.Stop();
    // The lock went with the holder.
    const int fd = OpenLockedFile(path.c_str(), O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(LockedOpen, ReadersShareAFileThatNoOneWrites)
{
    TempDir dir;
    const std::string path = dir.file("parent.vhd");
    close(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    Holder reader(path, O_RDONLY);
    ASSERT_EQ(reader.Open(), 0);
    const int shared = OpenLockedFile(path.c_str(), O_RDONLY, 0);
    EXPECT_GE(shared, 0) << "a parent is read by both";
    EXPECT_EQ(OpenLockedFile(path.c_str(), O_RDWR, 0), kFileHeldElsewhere) << "but written by neither";
    if (shared >= 0) close(shared);
}

TEST(LockedOpen, ThisProcessOpensItsOwnFilesAgain)
{
    TempDir dir;
    const std::string path = dir.file("journal");
    // Forked first: a child forked later would share this process's
    // descriptions, and their locks with them.
    Holder other(path, O_RDWR);
    const int first = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT, 0600, LockedPath::Own);
    ASSERT_GE(first, 0);
    const int second = OpenLockedFile(path.c_str(), O_RDWR, 0600, LockedPath::Own);
    EXPECT_GE(second, 0);
    EXPECT_TRUE(FileLockedHere(first));
    EXPECT_EQ(other.Open(), kFileHeldElsewhere);
    if (second >= 0) close(second);
    close(first);
}

// A file made through one descriptor and opened again for use: the open
// shares the maker's lock, so the file stays locked when the maker closes,
// and is free once the user closes too.
TEST(LockedOpen, AFileHandedOverIsNeverUnlockedBetweenItsMakingAndItsUse)
{
    TempDir dir;
    const std::string path = dir.file("new.vhdx");
    Holder other(path, O_RDWR);
    const int maker = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(maker, 0);
    HandOverOnReopen(maker);
    // Opened as a user opens it: without the maker's O_NOFOLLOW, which only
    // steered the make.
    const int user = OpenLockedFile(path.c_str(), O_RDWR, 0600);
    ASSERT_GE(user, 0);
    close(maker);
    EXPECT_TRUE(FileLockedHere(user));
    other.Go();
    EXPECT_EQ(other.Answer(), kFileHeldElsewhere) << "the file stays locked after its maker closed";
    close(user);
    Holder later(path, O_RDWR);
    EXPECT_EQ(later.Open(), 0) << "and is free once its user closed";
}

// Another process that opens the name it finds and locks it (an add of an
// existing file, or a server checking who serves a path) while a file is
// made there, round after round: it never wins a file made here, because
// the file is already locked when it first has its name. Both kinds of path.
TEST(LockedOpen, AFileMadeHereIsLockedFromItsFirstMomentUnderItsName)
{
    constexpr int kRounds = 3000;
    for (const LockedPath kind : {LockedPath::Client, LockedPath::Own}) {
        TempDir dir;
        const std::string path = dir.file("new.img");
        std::atomic<bool> stop{false};
        std::atomic<int> tries{0};
        // A thread with descriptions of its own: locks between descriptions
        // conflict in one process as between two.
        std::thread other([&] {
            while (!stop.load()) {
                const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                fcntl(fd, F_OFD_SETLK, &lock);
                tries.fetch_add(1);
                close(fd);
            }
        });
        int lost = 0, made = 0;
        for (int round = 0; round < kRounds; ++round) {
            const int fd = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, kind);
            if (fd == kFileHeldElsewhere) ++lost;
            if (fd >= 0) ++made;
            // Its descriptor names it by its path, as /proc and lsof show it.
            if (round == 0 && fd >= 0) {
                char shown[4096] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                EXPECT_GT(readlink(link.c_str(), shown, sizeof shown - 1), 0);
                EXPECT_EQ(std::string(shown), path);
            }
            // Unnamed while still held, so the other finds no unlocked file.
            unlink(path.c_str());
            if (fd >= 0) close(fd);
        }
        stop.store(true);
        other.join();
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file being made was left behind";
        EXPECT_EQ(lost, 0) << "files made here but locked first by the other thread (its " << tries.load()
                           << " opens found the name); a file system without nameless files cannot prevent it";
        EXPECT_EQ(made, kRounds);
    }
}

// A descriptor closed behind the opener's back, its number given to a plain
// open of the same file: that open holds no lock and is not taken for one,
// while other threads make and close descriptors all along.
TEST(LockedOpen, AClosedDescriptorIsForgottenWhenItsNumberIsReused)
{
    TempDir dir;
    const std::string path = dir.file("disk.img");
    std::atomic<bool> stop{false};
    std::thread churn([&stop] {
        while (!stop.load()) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
            close(pair[0]);
            close(pair[1]);
        }
    });
    for (int round = 0; round < 200; ++round) {
        const int locked = OpenLockedFile(path.c_str(), O_RDWR | O_CREAT, 0600, LockedPath::Own);
        ASSERT_GE(locked, 0);
        const int again = OpenLockedFile(path.c_str(), O_RDWR, 0600, LockedPath::Own);
        ASSERT_GE(again, 0) << "this process's own file opens again";
        close(again);
        const int plain = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(plain, 0);
        ASSERT_EQ(dup2(plain, locked), locked);  // the lock goes with the last close of its description
        close(plain);
        EXPECT_FALSE(FileLockedHere(locked)) << "round " << round;
        close(locked);
    }
    stop = true;
    churn.join();
    Holder other(path, O_RDWR);
    EXPECT_EQ(other.Open(), 0) << "no lock is left behind";
}

// Two processes create one new path at the same moment, round after round:
// exactly one holds it, and what it wrote is what the file holds. The other
// creates exclusively too, or opens what it finds (an add of an existing
// file racing a new image), which never wins a file the first made.
TEST(LockedOpen, TwoProcessesCreatingOnePathLeaveExactlyOneOwner)
{
    constexpr int kRounds = 40;
    const int otherFlags[] = {O_RDWR | O_CREAT | O_EXCL, O_RDWR | O_CREAT | O_TRUNC, O_RDWR};
    for (int other : otherFlags) {
        int firstWon = 0, secondWon = 0;
        for (int round = 0; round < kRounds; ++round) {
            TempDir dir;
            const std::string path = dir.file("new.img");
            Holder a(path, O_RDWR | O_CREAT | O_EXCL, "A");
            Holder b(path, other, "B");
            a.Go();
            b.Go();
            const int ra = a.Answer(), rb = b.Answer();
            ASSERT_TRUE((ra == 0) != (rb == 0)) << "round " << round << ": " << ra << " " << rb;
            const int loser = ra == 0 ? rb : ra;
            EXPECT_TRUE(loser == kFileHeldElsewhere || loser == -EEXIST || loser == -ENOENT) << loser;
            EXPECT_EQ(Contents(path), ra == 0 ? "A" : "B") << "round " << round;
            // One that only opens what it finds never takes a file made here.
            if (!(other & O_CREAT)) {
                EXPECT_EQ(ra, 0) << "round " << round;
            }
            (ra == 0 ? firstWon : secondWon)++;
        }
        EXPECT_EQ(firstWon + secondWon, kRounds);
        std::printf("other flags %#x: first won %d, second won %d of %d\n", other, firstWon, secondWon, kRounds);
    }
}

}  // namespace
