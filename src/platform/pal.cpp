// Socket, memory, random and log wrappers of the iSCSI library.
#include "platform/pal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Atomic because one thread may bind or clear the sink while others are logging; null sends lines
// to standard error.
std::atomic<PalLogSink> g_logSink{nullptr};

// Never returns 0: callers read 0 as success, so a failure that left errno clear becomes -1.
int negErrno() { return errno ? -errno : -1; }

int setNonBlocking(int sock, bool on) {
    int value = on ? 1 : 0;
    return ioctl(sock, FIONBIO, &value) == 0 ? 0 : negErrno();
}

void setTimeout(int sock, int option, int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Address and port are stored unswapped, because callers pass both in network byte order
    // already.
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

// Waits for the connect to finish; the pending socket error tells whether it
// succeeded, so a refused connection is never reported as connected.
int awaitConnect(int sock) {
    pollfd pfd{sock, POLLOUT, 0};
    int n;
    do {
        n = poll(&pfd, 1, PAL_CONNECT_TIMEOUT_MS);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return negErrno();
    if (n == 0) return -ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // poll also wakes for a failed connect, so writability alone proves nothing. Reading SO_ERROR
    // clears it on the socket, which is why the value is put back into errno below for
    // PAL_GetLastError.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return negErrno();
    if (err != 0) {
        errno = err;
        return -err;
    }
    return 0;
}

std::mutex g_randomLock;  // guards the engine below; nothing is taken under it
std::mt19937& randomEngine() {
    // Built on the first call, which PAL_Random makes under g_randomLock. Mixing in the process id
    // gives processes started within the same second different seeds.
    static std::mt19937 engine(static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid()));
    return engine;
}

}  // namespace

extern "C" {

// malloc(0) may return null; asking for one byte instead keeps null meaning failure alone.
void* PAL_Alloc(size_t size) { return malloc(size ? size : 1); }

void PAL_Free(void* memory) { free(memory); }

void* PAL_VirtualAlloc(size_t size) {
    void* block = nullptr;
    if (posix_memalign(&block, 4096, size ? size : 1) != 0) return nullptr;
    return block;
}

void PAL_VirtualFree(void* memory) { free(memory); }

int PAL_Create() {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    setTimeout(sock, SO_SNDTIMEO, PAL_IO_TIMEOUT_MS);
    setTimeout(sock, SO_RCVTIMEO, PAL_IO_TIMEOUT_MS);
    return sock;
}

int PAL_Bind(int sock, uint32_t address, uint16_t port) {
    sockaddr_in sa = ipv4Address(address, port);
    return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : negErrno();
}

// The socket is non-blocking only during the connect, so that poll and not the kernel's own longer
// wait sets the limit. A connect that completes at once takes the same path: poll returns
// immediately and finds no pending error.
int PAL_Connect(int sock, uint32_t address, uint16_t port) {
    int rc = setNonBlocking(sock, true);
    if (rc != 0) return rc;
    sockaddr_in sa = ipv4Address(address, port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            rc = negErrno();
            setNonBlocking(sock, false);
            return rc;
        }
    }
    rc = awaitConnect(sock);
    int restore = setNonBlocking(sock, false);
    // The connect's own error outranks a failure to restore blocking mode.
    return rc != 0 ? rc : restore;
}

int PAL_Send(int sock, const void* buffer, int length) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. The count may be less than length; on -1 the reason is in errno.
    return static_cast<int>(send(sock, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int PAL_Recv(int sock, void* buffer, int size) {
    // 0 means the peer closed its side, provided size was not 0; fewer bytes than size is a normal
    // result.
    return static_cast<int>(recv(sock, buffer, static_cast<size_t>(size), 0));
}

int PAL_Close(int sock) {
    setNonBlocking(sock, true);
    return close(sock);
}

void PAL_SetAbortiveLinger(int sock) {
    linger hard{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

uint32_t PAL_Inet_addr(const char* text) {
    in_addr a{};
    if (text == nullptr || inet_aton(text, &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
}

uint32_t PAL_Htonl(uint32_t value) { return htonl(value); }
uint16_t PAL_Htons(uint16_t value) { return htons(value); }

// Reads errno as it stands, so call it straight after the failure, before another call can change
// it.
int PAL_GetLastError() { return -errno; }
int PAL_WSAGetLastError() { return -errno; }

int PAL_Random() {
    std::lock_guard<std::mutex> lock(g_randomLock);
    // Dropping the top bit keeps the result between 0 and 2147483647.
    return static_cast<int>(randomEngine()() & 0x7FFFFFFF);
}

int PAL_SecureRandom(void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
        // filled. After -1 the buffer may be partly written.
        ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int PAL_Log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer lines are cut to 1023 characters plus the terminator.
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    // Loaded once, so a sink cleared by another thread cannot become null between the test and the
    // call.
    PalLogSink sink = g_logSink.load();
    if (sink != nullptr) {
        sink(text);
    } else {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
    return 0;
}

}  // extern "C"

void PAL_SetLogSink(PalLogSink sink) { g_logSink.store(sink); }

void PAL_EscapeText(const char* text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    size_t n = 0;
    for (; text != nullptr && *text != '\0'; ++text) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and count
        // as control characters.
        unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7F) {
            // An escape goes in whole or not at all. With "a" and a newline, size 6 yields a\x0a,
            // but size 5 stops at "a", since 1 + 4 leaves no room for the terminator.
            if (n + 4 >= size) break;
            snprintf(out + n, 5, "\\x%02x", c);
            n += 4;
        } else {
            if (n + 1 >= size) break;
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
}
