/*
 * Answers discovery datagrams on a UDP socket from one background thread. Start opens the socket
 * and a wake pipe, then launches the thread, which polls both descriptors and handles one datagram
 * per wake-up. Stop writes to the pipe, joins the thread and only then closes the descriptors, so
 * the loop never polls a closed or reused one.
 */
#include "service/rpc_discovery.h"

#include "eventlog/eventlog.h"
#include "platform/winthread.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool BuildDiscoveryReply(const void* datagram, size_t length, uint8_t* reply)
{
    const auto* bytes = static_cast<const uint8_t*>(datagram);
    if (bytes == nullptr || length < kRpcDiscoveryRequestLength) return false;
    if (std::memcmp(bytes, kRpcDiscoveryRequest, kRpcDiscoveryRequestLength) != 0) return false;
    // A 26-byte request passes without this test; from 27 bytes on, the byte at index 26 must be
    // zero and whatever follows it is not looked at.
    if (length > kRpcDiscoveryRequestLength && bytes[kRpcDiscoveryRequestLength] != 0) return false;
    // The caller's buffer arrives uninitialised and is sent whole, so clearing it keeps stale
    // stack bytes off the wire.
    std::memset(reply, 0, kRpcDiscoveryDatagramSize);
    std::memcpy(reply, kRpcServiceName, std::strlen(kRpcServiceName) + 1);
    return true;
}

CRpcDiscovery::~CRpcDiscovery()
{
    Stop();
}

int CRpcDiscovery::Start(ULONG addressV4, USHORT port)
{
    // A loop that ended by itself leaves the handle set, so Stop must come before another Start.
    if (mThread) return EALREADY;
    mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (mSocket < 0) return errno;
    int on = 1;
    ::setsockopt(mSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = addressV4;
    int error = 0;
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::pipe2(mWake, O_CLOEXEC) != 0) {
        error = errno;
    } else {
        // Set before the thread exists, so that a loop ending at once has its false stay.
        mRunning = true;
        mThread = CreateThread(nullptr, 0, DiscoveryThread, this, 0, nullptr);
        if (!mThread) error = errno ? errno : ENOMEM;
    }
    if (error) {
        mRunning = false;
        // Also cleans up a partial start: without a thread it just closes what was opened. The
        // error was saved earlier because these calls may change errno.
        Stop();
    }
    return error;
}

void CRpcDiscovery::Stop()
{
    if (mThread) {
        char byte = 1;
        while (::write(mWake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        WaitForSingleObject(mThread, INFINITE);
        CloseHandle(mThread);
        mThread = nullptr;
    }
    for (int* fd : {&mSocket, &mWake[0], &mWake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    mRunning = false;
}

DWORD CRpcDiscovery::DiscoveryThread(LPVOID self)
{
    static_cast<CRpcDiscovery*>(self)->Serve();
    return 0;
}

void CRpcDiscovery::Serve()
{
    pollfd waits[2] = {{mSocket, POLLIN, 0}, {mWake[0], POLLIN, 0}};
    for (;;) {
        int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The pipe is checked first, so a stop request wins over waiting datagrams.
        if (ready < 0 || waits[1].revents) break;
        if (waits[0].revents && !ServeOne()) break;
    }
    mRunning = false;
}

bool CRpcDiscovery::ServeOne()
{
    uint8_t datagram[kRpcDiscoveryDatagramSize] = {};
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // Poll can report a datagram that is then dropped; a blocking receive would hang here and keep
    // Stop waiting.
    ssize_t n = ::recvfrom(mSocket, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
        &senderLength);
    if (n < 0) {
        // Transient conditions (an ICMP error of an earlier answer, a
        // signal) leave the responder running; anything else is the socket.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED || errno == ENOMEM) return true;
        SysLog(nullptr, kLogWarning, "Quarvell X remote discovery UDP receive failed, error %u; discovery stopped.",
            (unsigned)errno);
        return false;
    }
    uint8_t reply[kRpcDiscoveryDatagramSize];
    // An empty, short or foreign datagram is ignored; the responder goes on.
    if (senderLength != sizeof sender || !BuildDiscoveryReply(datagram, static_cast<size_t>(n), reply)) {
        mIgnored++;
        return true;
    }
    if (::sendto(mSocket, reply, sizeof reply, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sender), senderLength) ==
        static_cast<ssize_t>(sizeof reply))
        mAnswered++;
    return true;
}
