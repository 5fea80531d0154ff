// Transports and socket wrappers on loopback.
#include "platform/pal.h"
#include "iscsi/session.h"
#include "iscsi/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A listening loopback socket on a kernel-chosen port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;  // network order
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd, 4);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = sa.sin_port;
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// A transport connection to the listener, and the listener's end of it.
void Connect(const Listener& listener, iscsi_conn* conn, int* sock, int* peer) {
    iscsi_conn_init(conn);
    *sock = PAL_Create();
    ASSERT_GE(*sock, 0);
    ASSERT_EQ(PAL_Connect(*sock, htonl(INADDR_LOOPBACK), listener.port), 0);
    conn->socket = *sock;
    *peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(*peer, 0);
}

TEST(Transport, SendAndReceiveOnLoopback) {
    Listener listener;
    iscsi_conn conn;
    int sock = -1, peer = -1;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, &conn, &sock, &peer));
    EXPECT_EQ(iscsi_transport_send(&conn, "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_EQ(send(peer, "pong", 4, 0), 4);
    EXPECT_EQ(iscsi_transport_recv(&conn, buf, sizeof buf), 4);
    EXPECT_EQ(memcmp(buf, "pong", 4), 0);
    // A disconnect wakes a receiver blocked on the connection. The receiver
    // reads through its own descriptor of the same socket, so the close
    // cannot hand its number to something else under it.
    iscsi_conn reader = conn;
    reader.socket = dup(sock);
    std::thread receiver([&] {
        char rbuf[8];
        EXPECT_EQ(iscsi_transport_recv(&reader, rbuf, sizeof rbuf), 0);
    });
    usleep(50000);
    EXPECT_EQ(iscsi_transport_request_disconnect(&conn), 0);
    receiver.join();
    close(static_cast<int>(reader.socket));
    EXPECT_EQ(conn.socket, ISCSI_NO_SOCKET);
    EXPECT_EQ(iscsi_transport_request_disconnect(&conn), 0);
    close(peer);
}

// A connection cut on purpose (a partner that stopped answering) is reset
// when its owner closes it: what the kernel still queued for the peer, which
// reads nothing meanwhile, never reaches it later. An orderly close would
// send all of it, then the end of the stream, once the peer reads again.
TEST(Transport, ACutConnectionIsResetAndWhatItQueuedNeverArrives) {
    constexpr int kSmallBuffer = 4096;
    constexpr int kMaxSends = 10000;
    Listener listener;
    // The peer's window closes after a few KiB: the rest waits at the sender.
    setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    iscsi_conn conn;
    int sock = -1, peer = -1;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, &conn, &sock, &peer));
    std::string chunk(1024, 'w');
    size_t sent = 0;
    int sends = 0;
    for (; sends < kMaxSends; ++sends) {
        const ssize_t n = send(sock, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ASSERT_LT(sends, kMaxSends) << "the sender's queue never filled: the cut cannot leave anything queued";
    EXPECT_EQ(iscsi_transport_interrupt(&conn), 0);
    EXPECT_EQ(iscsi_transport_request_disconnect(&conn), 0);
    // The peer reads what reached it (bounded: 2 s without a byte ends it).
    size_t received = 0;
    ssize_t last = 0;
    int lastError = 0;
    char buf[4096];
    for (int reads = 0; reads < kMaxSends; ++reads) {
        pollfd ready{peer, POLLIN, 0};
        if (poll(&ready, 1, 2000) != 1) {
            ADD_FAILURE() << "the peer heard neither data, an end nor a reset for 2 s";
            break;
        }
        last = recv(peer, buf, sizeof buf, 0);
        lastError = errno;
        if (last <= 0) break;
        received += static_cast<size_t>(last);
    }
    EXPECT_EQ(last, -1) << "an orderly end after " << received << " of " << sent << " bytes";
    EXPECT_EQ(lastError, ECONNRESET);
    EXPECT_LT(received, sent) << "everything queued reached the peer after the cut";
    close(peer);
}

TEST(Transport, RefusedArgumentsAndRefusedConnections) {
    iscsi_conn conn;
    iscsi_conn_init(&conn);
    conn.socket = 0;  // descriptor 0 is a real socket number, not "none"
    EXPECT_EQ(iscsi_transport_send(&conn, "x", 0), -1);
    EXPECT_EQ(iscsi_transport_send(nullptr, "x", 1), -1);
    EXPECT_EQ(iscsi_transport_recv(&conn, nullptr, 1), -1);
    uint16_t closedPort;
    {
        Listener gone;
        closedPort = gone.port;
    }
    int sock = PAL_Create();
    int rc = PAL_Connect(sock, htonl(INADDR_LOOPBACK), closedPort);
    EXPECT_EQ(rc, -ECONNREFUSED);
    PAL_Close(sock);
}

TEST(Transport, RdmaStubFailsCleanly) {
    char text[100];
    iscsi_rdma_describe_last_failure(nullptr, text, 10);
    EXPECT_STREQ(text, "RDMA tran");
    iscsi_rdma_describe_last_failure(nullptr, text, sizeof text);
    EXPECT_STREQ(text, "RDMA transport unavailable");
    EXPECT_EQ(iscsi_rdma_connect(nullptr), -1);
    EXPECT_EQ(iscsi_rdma_read_zerocopy(nullptr, nullptr, 0), 0);
    iscsi_conn conn;
    iscsi_conn_init(&conn);
    EXPECT_EQ(iscsi_transport_send_datain_direct(&conn, text, text, 4), 1);
    EXPECT_EQ(iscsi_transport_send_datain_direct(&conn, text, text, 0), -1);
    iscsi_rdma_cmd_desc desc{1, 2, 3};
    EXPECT_EQ(iscsi_transport_prepare_command_mr(&conn, nullptr, 0, nullptr, 0, 0, &desc), 0);
    EXPECT_EQ(desc.length, 0u);
    EXPECT_EQ(iscsi_transport_prepare_command_mr(&conn, nullptr, 0, nullptr, 0, 0, nullptr), -1);
}

TEST(Pal, MemoryAndText) {
    void* page = PAL_VirtualAlloc(1);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    PAL_VirtualFree(page);
    EXPECT_EQ(PAL_Inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(PAL_Inet_addr("nonsense"), 0xFFFFFFFFu);
    char out[32];
    PAL_EscapeText("a\nb\x01", out, sizeof out);
    EXPECT_STREQ(out, "a\\x0ab\\x01");
    uint8_t a[16] = {}, b[16] = {};
    EXPECT_EQ(PAL_SecureRandom(a, sizeof a), 0);
    EXPECT_EQ(PAL_SecureRandom(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, 16), 0);
}

std::string g_logged;
void captureLog(const char* text) { g_logged = text; }

TEST(Pal, LogLinesAreCutAt1023) {
    PAL_SetLogSink(captureLog);
    std::string longLine(2000, 'L');
    PAL_Log("%s", longLine.c_str());
    EXPECT_EQ(g_logged.size(), 1023u);
    PAL_SetLogSink(nullptr);
}

}  // namespace
