// A port chosen for a server a test starts may be taken by another process
// before the server binds it: the fixtures tell their own listener from
// another process's, and targetd moves to other ports then.
#include "support/free_port.h"
#include "support/port_owner.h"
#include "targetd_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::ListenerOf;
using test_support::PortHolder;

// A listening socket on the loopback port, or -1.
int ListenOn(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Another process that listens on the port until it is killed.
class PortSquatter {
public:
    explicit PortSquatter(uint16_t port)
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ListenOn(port);
            const char answer = fd >= 0 ? 'y' : 'n';
            if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 'n';
        listening_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~PortSquatter()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool Listening() const { return listening_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

TEST(PortFixtures, ItsOwnListenerIsToldFromAnotherProcess)
{
    const uint16_t port = test_support::FreePort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ListenerOf(::getpid(), port), PortHolder::Nobody);
    const int own = ListenOn(port);
    ASSERT_GE(own, 0);
    EXPECT_EQ(ListenerOf(::getpid(), port), PortHolder::Process);
    ::close(own);

    PortSquatter other(port);
    ASSERT_TRUE(other.Listening());
    EXPECT_EQ(ListenerOf(::getpid(), port), PortHolder::Other);
    EXPECT_EQ(ListenerOf(other.Pid(), port), PortHolder::Process);
}

TEST(PortFixtures, TargetdMovesToOtherPortsWhenItsPortWasTaken)
{
    const uint16_t taken = test_support::FreePort();
    PortSquatter other(taken);
    ASSERT_TRUE(other.Listening());

    targetd_test::TargetdProcess process;
    process.Seed(taken, test_support::FreePort());
    process.Start();
    ASSERT_TRUE(process.WaitListening()) << process.Log();
    EXPECT_NE(process.iscsiPort, taken);
    EXPECT_EQ(ListenerOf(process.pid, process.iscsiPort), PortHolder::Process);
    EXPECT_EQ(ListenerOf(process.pid, process.managementPort), PortHolder::Process);
    EXPECT_EQ(ListenerOf(other.Pid(), taken), PortHolder::Process) << "the other process keeps its port";

    // Once it has listened, its ports are known to others: a restart whose
    // port is taken meanwhile fails rather than moving.
    const uint16_t listened = process.iscsiPort;
    process.Kill();
    PortSquatter later(listened);
    ASSERT_TRUE(later.Listening());
    process.Start();
    EXPECT_FALSE(process.WaitListening());
    EXPECT_EQ(process.iscsiPort, listened);
}

}  // namespace
