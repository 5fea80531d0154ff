#include "console/web/HttpFront.h"

#include "console/web/FrontLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long the poll thread sleeps at most, so deadlines are looked at.
constexpr int kPollMs = 250;
// Connections taken from the listening socket in one round.
constexpr int kAcceptsPerRound = 64;
// The pause after accept failed for want of descriptors or memory.
constexpr int64_t kAcceptPauseMs = 100;

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The numeric host and port of an address.
std::string HostText(const sockaddr* address, socklen_t length, int* port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (port != nullptr)
        *port = std::atoi(service);
    return host;
}

// Whether the poll says the descriptor has that event within ms.
bool WaitFor(int fd, short events, int ms)
{
    pollfd wait{fd, events, 0};
    int ready;
    do
        ready = ::poll(&wait, 1, ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Whether this worker's current request stopped coming (see RequestReadTimedOut).
thread_local bool t_readTimedOut = false;
// Whether this worker's current request gave a Content-Length that is not
// digits alone (see RequestLengthMalformed).
thread_local bool t_lengthMalformed = false;

bool DigitsOnly(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool RequestReadTimedOut()
{
    return t_readTimedOut;
}

bool RequestLengthMalformed()
{
    return t_lengthMalformed;
}

struct HttpFront::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string address;
    int port = 0;
    // The place among connections not past their handshake (0: past it).
    uint64_t ticket = 0;
    // When a connection past its handshake is closed unless a request comes.
    int64_t deadlineMs = 0;
    short events = POLLIN;
    size_t served = 0;
    bool closeNow = false;
    // Counted among its address's open connections until it goes.
    AddressShares* shares = nullptr;
    // Has a request waiting while its address's workers are all busy.
    bool held = false;

    ~Connection()
    {
        if (shares != nullptr)
            shares->Closed(address);
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

// A connection as the request parser reads and writes it: plain or TLS on a
// non-blocking socket, each wait bounded by the server's time-outs.
class HttpFront::Stream : public httplib::Stream {
public:
    Stream(Connection& connection, int readMs, int writeMs)
        : connection_(connection), readMs_(readMs), writeMs_(writeMs)
    {
    }

    // A request begins: its whole head and body must arrive by the time.
    void StartRequest(int64_t untilMs) { requestUntilMs_ = untilMs; }

    bool is_readable() const override
    {
        if ((connection_.ssl != nullptr && SSL_pending(connection_.ssl) > 0) || WaitFor(connection_.fd, POLLIN, ReadWaitMs()))
            return true;
        t_readTimedOut = true;
        return false;
    }
    bool is_writable() const override { return WaitFor(connection_.fd, POLLOUT, writeMs_); }

    ssize_t read(char* data, size_t size) override
    {
        return Transfer(POLLIN, [&] { return ::recv(connection_.fd, data, size, 0); },
                        [&] { return SSL_read(connection_.ssl, data, ClampInt(size)); });
    }

    ssize_t write(const char* data, size_t size) override
    {
        return Transfer(POLLOUT, [&] { return ::send(connection_.fd, data, size, MSG_NOSIGNAL); },
                        [&] { return SSL_write(connection_.ssl, data, ClampInt(size)); });
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = connection_.address;
        port = connection_.port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            ip = HostText(reinterpret_cast<sockaddr*>(&local), length, &port);
    }

    socket_t socket() const override { return connection_.fd; }

private:
    static int ClampInt(size_t size) { return static_cast<int>(std::min<size_t>(size, INT32_MAX)); }

    // The wait for the next bytes: the read time-out, within what is left of
    // the request's time.
    int ReadWaitMs() const
    {
        const int64_t left = requestUntilMs_ - NowMs();
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(readMs_, left)));
    }

    // One read or write (direction POLLIN or POLLOUT), plain or TLS, waiting
    // for the socket as often as it would block, each wait bounded.
    template <class Plain, class Tls>
    ssize_t Transfer(short direction, Plain plain, Tls tls)
    {
        for (;;) {
            short wait = direction;
            if (connection_.ssl == nullptr) {
                const ssize_t n = plain();
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
            } else {
                // SSL_get_error reads this thread's error queue: an error left
                // there by an earlier connection would turn a mere "wait for
                // more bytes" into a failure.
                ERR_clear_error();
                const int n = tls();
                if (n > 0)
                    return n;
                const int error = SSL_get_error(connection_.ssl, n);
                if (error == SSL_ERROR_ZERO_RETURN)
                    return 0;
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    return -1;
                // TLS may need to read while writing, or write while reading.
                wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
            if (!WaitFor(connection_.fd, wait, wait == POLLIN ? ReadWaitMs() : writeMs_)) {
                t_readTimedOut = t_readTimedOut || wait == POLLIN;
                return -1;
            }
        }
    }

    Connection& connection_;
    int readMs_;
    int writeMs_;
    int64_t requestUntilMs_ = INT64_MAX;
};

HttpFront::HttpFront(SSL_CTX* tls, FrontLimits limits)
    : tls_(tls), shares_(limits.openPerAddress, limits.workersPerAddress), requestTimeMs_(limits.requestTimeMs),
      workerCount_(limits.workers)
{
    handshakes_.SetLimits(limits.handshake);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (tls_ != nullptr)
        SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

HttpFront::~HttpFront()
{
    Stop();
    waiting_.clear();
    returned_.clear();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    if (tls_ != nullptr)
        SSL_CTX_free(tls_);
}

bool HttpFront::Bind(const std::string& host, int port, bool ipv6Only, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    if (int failed = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &found)) {
        error = gai_strerror(failed);
        return false;
    }
    error = "cannot bind";
    for (addrinfo* it = found; it != nullptr && listenFd_ < 0; it = it->ai_next) {
        const int fd = ::socket(it->ai_family, it->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, it->ai_protocol);
        if (fd < 0)
            continue;
        // Address reuse for quick restarts; an IPv6 wildcard listener takes
        // IPv6 only, so that the IPv4 wildcard listener can bind the same port.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ipv6Only && it->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(fd, it->ai_addr, it->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
    }
    freeaddrinfo(found);
    if (listenFd_ < 0)
        return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        HostText(reinterpret_cast<sockaddr*>(&bound), length, &port_);
    return true;
}

void HttpFront::Wake()
{
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN)
        FrontLog(std::string("console: cannot wake the connection thread: ") + std::strerror(errno));
}

void HttpFront::Stop()
{
    stopping_.store(true);
    Wake();
}

void HttpFront::Close(const std::shared_ptr<Connection>& connection)
{
    handshakes_.Leave(connection->ticket);
    connection->ticket = 0;
    if (connection->ssl != nullptr && SSL_is_init_finished(connection->ssl)) {
        SSL_shutdown(connection->ssl);  // one try: the socket does not wait
        ERR_clear_error();
    }
    ::shutdown(connection->fd, SHUT_RDWR);
}

void HttpFront::Admit(int fd, const std::string& address, int port, int64_t nowMs)
{
    bool first = false;
    if (!shares_.Open(address, &first)) {
        if (first)
            FrontLog("console: connections from " + LogSafe(address) + " reached the cap of " +
                     std::to_string(shares_.OpenPerAddress()) + " open at once; its further ones are closed at once");
        ::close(fd);
        return;
    }
    const Admission admission = handshakes_.Admit(address, nowMs);
    if (admission.firstTime) {
        const AdmissionLimits limits = handshakes_.Limits();
        const std::string stage = tls_ != nullptr ? "that have not completed TLS" : "that have sent nothing yet";
        if (admission.cap == AdmissionCap::Address)
            FrontLog("console: connections from " + LogSafe(address) + " " + stage + " reached the cap of " +
                     std::to_string(limits.perAddress) + "; its further ones are closed at once");
        else
            FrontLog("console: connections " + stage + " reached the cap of " + std::to_string(limits.total) +
                     "; one from an address holding less than its share takes the place of the oldest of the "
                     "address holding the most, others are closed at once");
    }
    if (admission.displaced != 0)
        for (const auto& connection : waiting_)
            if (connection->ticket == admission.displaced)
                connection->closeNow = true;
    if (admission.ticket == 0) {
        shares_.Closed(address);
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->address = address;
    connection->shares = &shares_;
    connection->port = port;
    connection->ticket = admission.ticket;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls_ != nullptr) {
        connection->ssl = SSL_new(tls_);
        if (connection->ssl == nullptr || SSL_set_fd(connection->ssl, fd) != 1) {
            Close(connection);
            return;
        }
    }
    waiting_.push_back(std::move(connection));
}

void HttpFront::AcceptAll(int64_t nowMs)
{
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!descriptorsShort_)
                    FrontLog(std::string("console: accept failed (") + std::strerror(errno) +
                             "); new connections wait until descriptors are free again");
                descriptorsShort_ = true;
                acceptPausedUntilMs_ = nowMs + kAcceptPauseMs;
            }
            return;
        }
        descriptorsShort_ = false;
        int port = 0;
        const std::string address = HostText(reinterpret_cast<sockaddr*>(&peer), length, &port);
        Admit(fd, address, port, nowMs);
    }
}

HttpFront::Step HttpFront::Advance(const std::shared_ptr<Connection>& connection, short events, int64_t nowMs)
{
    if (events & (POLLERR | POLLNVAL))
        return Step::Closed;
    if (connection->ticket != 0) {
        if (connection->ssl != nullptr) {
            ERR_clear_error();
            const int done = SSL_accept(connection->ssl);
            if (done != 1) {
                const int error = SSL_get_error(connection->ssl, done);
                if (error == SSL_ERROR_WANT_READ)
                    connection->events = POLLIN;
                else if (error == SSL_ERROR_WANT_WRITE)
                    connection->events = POLLOUT;
                else
                    return Step::Closed;
                return Step::Waiting;
            }
        }
        // Past the handshake (plain HTTP: the first bytes came): its place
        // is free, and it waits for its request like a kept-alive one.
        handshakes_.Leave(connection->ticket);
        connection->ticket = 0;
        connection->events = POLLIN;
        connection->deadlineMs = nowMs + keep_alive_timeout_sec_ * 1000;
        if (connection->ssl != nullptr && SSL_pending(connection->ssl) == 0 && !WaitFor(connection->fd, POLLIN, 0))
            return Step::Waiting;
    }
    return Dispatch(connection);
}

HttpFront::Step HttpFront::Dispatch(const std::shared_ptr<Connection>& connection)
{
    connection->held = !shares_.TakeWorker(connection->address);
    if (connection->held)
        return Step::Waiting;
    {
        std::lock_guard<std::mutex> hold(returnLock_);
        serving_.insert(connection->fd);
    }
    workers_->enqueue([this, connection] { ServeRequests(connection); });
    return Step::Dispatched;
}

void HttpFront::ServeRequests(const std::shared_ptr<Connection>& connection)
{
    Stream stream(*connection, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                  static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    for (;;) {
        const bool last = stopping_.load() || connection->served + 1 >= keep_alive_max_count_;
        bool closed = false;
        t_readTimedOut = false;
        t_lengthMalformed = false;
        stream.StartRequest(NowMs() + requestTimeMs_);
        const bool answered = process_request(stream, last, closed, [&connection](httplib::Request& request) {
            request.ssl = connection->ssl;
            t_lengthMalformed = request.has_header("Content-Length") &&
                                !DigitsOnly(request.get_header_value("Content-Length"));
            // The HTTP layer reads a DELETE's body only when a length is given:
            // a chunked one was left on the connection, where it cut the answer
            // short or was taken for the next request. A length header makes it
            // read the body; the chunked coding still says where the body ends.
            if (request.method == "DELETE" && !request.has_header("Content-Length") &&
                strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0)
                request.headers.emplace("Content-Length", "0");
        });
        ++connection->served;
        // What comes after a request that stopped midway would be read as a
        // new one, as would a body whose length could not be read.
        if (!answered || closed || last || t_readTimedOut || t_lengthMalformed)
            break;
        // A request already waiting is served at once; otherwise the
        // connection waits without a worker.
        if ((connection->ssl == nullptr || SSL_pending(connection->ssl) == 0) && !WaitFor(connection->fd, POLLIN, 0)) {
            GiveBack(connection);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> hold(returnLock_);
        serving_.erase(connection->fd);
    }
    Close(connection);
    shares_.ReleaseWorker(connection->address);
    Wake();  // a connection of the address may be held for this worker
}

void HttpFront::GiveBack(const std::shared_ptr<Connection>& connection)
{
    connection->deadlineMs = NowMs() + keep_alive_timeout_sec_ * 1000;
    connection->events = POLLIN;
    shares_.ReleaseWorker(connection->address);
    {
        std::lock_guard<std::mutex> hold(returnLock_);
        serving_.erase(connection->fd);
        returned_.push_back(connection);
    }
    Wake();
}

bool HttpFront::Serve()
{
    if (listenFd_ < 0 || wakeFd_ < 0) {
        errno = EBADF;
        return false;
    }
    workers_ = std::make_unique<httplib::ThreadPool>(static_cast<size_t>(workerCount_));
    std::vector<pollfd> waits;
    int savedErrno = 0;
    while (!stopping_.load()) {
        {
            std::lock_guard<std::mutex> hold(returnLock_);
            for (auto& connection : returned_)
                waiting_.push_back(std::move(connection));
            returned_.clear();
        }
        int64_t now = NowMs();
        // Past their time: handshakes too slow, kept-alive connections unused.
        std::vector<std::shared_ptr<Connection>> alive;
        alive.reserve(waiting_.size());
        for (auto& connection : waiting_) {
            const bool late = connection->ticket != 0 ? handshakes_.Expired(connection->ticket, now)
                                                      : now >= connection->deadlineMs;
            if (late || connection->closeNow)
                Close(connection);
            else if (!connection->held || Dispatch(connection) != Step::Dispatched)
                alive.push_back(std::move(connection));
        }
        waiting_.swap(alive);
        alive.clear();  // the closed ones go now

        waits.clear();
        waits.push_back({wakeFd_, POLLIN, 0});
        const bool accepting = now >= acceptPausedUntilMs_;
        waits.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        // A held connection is not polled for its request (it stays
        // readable); only its end is seen.
        for (const auto& connection : waiting_)
            waits.push_back({connection->fd, connection->held ? short(0) : connection->events, 0});
        const int ready = ::poll(waits.data(), waits.size(), accepting ? kPollMs : static_cast<int>(kAcceptPauseMs));
        if (ready < 0 && errno != EINTR) {
            savedErrno = errno;
            break;
        }
        if (ready <= 0)
            continue;
        if (waits[0].revents != 0) {
            uint64_t count = 0;
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
        }
        now = NowMs();
        const size_t polled = waiting_.size();
        if (waits[1].revents != 0)
            AcceptAll(now);
        alive.clear();
        for (size_t i = 0; i < waiting_.size(); ++i) {
            auto& connection = waiting_[i];
            const short events = i < polled ? waits[2 + i].revents : 0;
            Step step = Step::Waiting;
            if (connection->held)
                step = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? Step::Closed : Step::Waiting;
            else if (events != 0 && !connection->closeNow)
                step = Advance(connection, events, now);
            if (step == Step::Waiting)
                alive.push_back(std::move(connection));
            else if (step == Step::Closed)
                Close(connection);
        }
        waiting_.swap(alive);
        alive.clear();
    }
    // Requests being served end at once; the workers then finish.
    {
        std::lock_guard<std::mutex> hold(returnLock_);
        for (int fd : serving_)
            ::shutdown(fd, SHUT_RDWR);
    }
    workers_->shutdown();
    for (auto& connection : waiting_)
        Close(connection);
    waiting_.clear();
    for (auto& connection : returned_)
        Close(connection);
    returned_.clear();
    errno = savedErrno;
    return savedErrno == 0;
}
