#include "console/web/http_front.h"

#include "console/web/front_log.h"
#include "console/web/request_framing.h"
#include "eventlog/eventlog.h"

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
// What a worker answers: a request that came whole, or a refusal of one
// that did not.
enum class Verdict { Whole, TimedOut, TooLarge, Malformed };

// Whether this worker's current request stopped coming (see RequestReadTimedOut).
thread_local bool t_readTimedOut = false;
// Whether this worker's current request's body grew too large (see RequestBodyTooLarge).
thread_local bool t_bodyTooLarge = false;
// Whether this worker's current request gave a Content-Length that is not
// digits alone (see RequestLengthMalformed).
thread_local bool t_lengthMalformed = false;

bool DigitsOnly(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Bytes read from one connection in one round of the poll, so one fast
// sender never keeps the others waiting.
constexpr size_t kReadPerRound = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

bool RequestReadTimedOut()
{
    return t_readTimedOut;
}

bool RequestBodyTooLarge()
{
    return t_bodyTooLarge;
}

bool RequestLengthMalformed()
{
    return t_lengthMalformed;
}

struct HttpFront::Connection {
    explicit Connection(size_t maxBody) : framing(maxBody) {}

    int fd = -1;
    SSL* ssl = nullptr;
    std::string address;
    int port = 0;
    // The place among connections not past their handshake (0: past it).
    uint64_t ticket = 0;
    // The place among connections without a whole request (0: none held).
    uint64_t waitTicket = 0;
    // When a connection with no request begun is closed unless one begins.
    int64_t deadlineMs = 0;
    // When the request being read began and when its last bytes came (0: none yet).
    int64_t requestStartMs = 0;
    int64_t lastBytesMs = 0;
    short events = POLLIN;
    size_t served = 0;
    bool closeNow = false;
    // Counted among its address's open connections until it goes.
    AddressShares* shares = nullptr;
    // Has a request (or a refusal) waiting while its address's workers are all busy.
    bool held = false;
    // Not read while its address holds as many request bytes as it may.
    bool paused = false;
    // The bytes read and not yet answered (a pipelined next request too),
    // and how many of them its address's share counts.
    std::string in;
    size_t accounted = 0;
    RequestFraming framing;
    RequestFrame frame;
    Verdict verdict = Verdict::Whole;
    bool continueSent = false;
    // Bytes of a body too large still to come: read and dropped, so the
    // client, which sends it before it reads, gets its refusal.
    unsigned long long discard = 0;
    bool drained = false;

    ~Connection()
    {
        if (shares != nullptr) {
            shares->Buffered(address, -static_cast<long long>(accounted));
            shares->Closed(address);
        }
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }

    // The bytes of the request the worker answers: the whole request, or
    // all that came of one refused.
    size_t RequestBytes() const { return verdict == Verdict::Whole ? std::min(frame.length, in.size()) : in.size(); }

    // The next request starts from what is left after `used` bytes.
    void Consume(size_t used)
    {
        used = std::min(used, in.size());
        in.erase(0, used);
        const size_t released = std::min(used, accounted);
        accounted -= released;
        if (shares != nullptr)
            shares->Buffered(address, -static_cast<long long>(released));
        framing.Reset();
        frame = RequestFrame{};
        verdict = Verdict::Whole;
        continueSent = false;
        discard = 0;
        drained = false;
        requestStartMs = lastBytesMs = 0;
    }
};

// A request as the request parser reads it: from the bytes the poll thread
// read, never from the socket; the answer is written to the socket (plain
// or TLS, non-blocking), each wait bounded by the write time-out.
class HttpFront::Stream : public httplib::Stream {
public:
    Stream(Connection& connection, size_t readable, int writeMs)
        : connection_(connection), readable_(std::min(readable, connection.in.size())), writeMs_(writeMs)
    {
    }

    bool is_readable() const override { return read_ < readable_; }
    bool is_writable() const override { return WaitFor(connection_.fd, POLLOUT, writeMs_); }

    ssize_t read(char* data, size_t size) override
    {
        const size_t n = std::min(size, readable_ - read_);
        std::memcpy(data, connection_.in.data() + read_, n);
        read_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* data, size_t size) override
    {
        for (;;) {
            short wait = POLLOUT;
            if (connection_.ssl == nullptr) {
                const ssize_t n = ::send(connection_.fd, data, size, MSG_NOSIGNAL);
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
            } else {
                // SSL_get_error reads this thread's error queue: an error left
                // there by an earlier connection would turn a mere "wait" into
                // a failure.
                ERR_clear_error();
                const int n = SSL_write(connection_.ssl, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
                if (n > 0)
                    return n;
                const int error = SSL_get_error(connection_.ssl, n);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    return -1;
                wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
            if (!WaitFor(connection_.fd, wait, writeMs_))
                return -1;
        }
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
    Connection& connection_;
    const size_t readable_;
    size_t read_ = 0;
    int writeMs_;
};

HttpFront::HttpFront(SSL_CTX* tls, FrontLimits limits)
    : tls_(tls), shares_(limits.openPerAddress, limits.workersPerAddress), requestTimeMs_(limits.requestTimeMs),
      workerCount_(limits.workers)
{
    handshakes_.SetLimits(limits.handshake);
    waits_.SetLimits(limits.waiting);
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
    waits_.Leave(connection->waitTicket);
    connection->waitTicket = 0;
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
    auto connection = std::make_shared<Connection>(payload_max_length_);
    connection->fd = fd;
    connection->address = address;
    connection->shares = &shares_;
    connection->port = port;
    // A place among connections without a whole request first: one refused
    // there is closed before it costs a handshake.
    if (!EnterWaiting(connection, nowMs))
        return Close(connection);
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
        for (const auto& other : waiting_)
            if (other->ticket == admission.displaced)
                other->closeNow = true;
    connection->ticket = admission.ticket;
    if (admission.ticket == 0)
        return Close(connection);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls_ != nullptr) {
        connection->ssl = SSL_new(tls_);
        if (connection->ssl == nullptr || SSL_set_fd(connection->ssl, fd) != 1)
            return Close(connection);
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

bool HttpFront::EnterWaiting(const std::shared_ptr<Connection>& connection, int64_t nowMs)
{
    // With descriptors short, a newcomer gets in only in another's place.
    const Admission admission = waits_.Admit(connection->address, nowMs, descriptorsShort_);
    if (admission.firstTime) {
        const AdmissionLimits limits = waits_.Limits();
        if (admission.cap == AdmissionCap::Address)
            FrontLog("console: connections from " + LogSafe(connection->address) + " without a whole request "
                     "reached the cap of " + std::to_string(limits.perAddress) +
                     "; its further ones are closed at once");
        else
            FrontLog("console: connections without a whole request reached the cap of " +
                     std::to_string(limits.total) + "; one from an address holding less than its share takes the "
                     "place of the oldest of the address holding the most, others are closed at once");
    }
    // Found and closed in the next sweep (Expire): the list is being walked.
    if (admission.displaced != 0)
        displacedWaits_.insert(admission.displaced);
    connection->waitTicket = admission.ticket;
    connection->deadlineMs = nowMs + keep_alive_timeout_sec_ * 1000;
    connection->events = POLLIN;
    return admission.ticket != 0;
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
        // Past the handshake (plain HTTP: the first bytes came): it waits
        // for its request, its place among connections without one kept.
        handshakes_.Leave(connection->ticket);
        connection->ticket = 0;
        connection->deadlineMs = nowMs + keep_alive_timeout_sec_ * 1000;
    }
    return ReadRequest(connection, nowMs);
}

HttpFront::Step HttpFront::ReadRequest(const std::shared_ptr<Connection>& connection, int64_t nowMs)
{
    connection->events = POLLIN;
    char buffer[kReadChunk];
    // A TLS record already decrypted is read too: the socket would not say so.
    for (size_t round = 0;
         round < kReadPerRound || (connection->ssl != nullptr && SSL_pending(connection->ssl) > 0);) {
        if (!shares_.MayBuffer(connection->address)) {
            // Read again once its address holds less; the request's time runs on.
            connection->paused = true;
            break;
        }
        ssize_t got = 0;
        if (connection->ssl == nullptr) {
            got = ::recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got <= 0)
                return Step::Closed;
        } else {
            ERR_clear_error();
            const int n = SSL_read(connection->ssl, buffer, static_cast<int>(sizeof buffer));
            if (n <= 0) {
                const int error = SSL_get_error(connection->ssl, n);
                if (error == SSL_ERROR_WANT_READ)
                    break;
                if (error == SSL_ERROR_WANT_WRITE) {
                    connection->events = POLLOUT;
                    break;
                }
                return Step::Closed;
            }
            got = n;
        }
        if (connection->requestStartMs == 0)
            connection->requestStartMs = nowMs;
        connection->lastBytesMs = nowMs;
        round += static_cast<size_t>(got);
        if (connection->discard != 0) {
            const size_t dropped = static_cast<size_t>(std::min<unsigned long long>(connection->discard, got));
            connection->discard -= dropped;
            if (connection->discard == 0)
                break;
            continue;
        }
        connection->in.append(buffer, static_cast<size_t>(got));
        connection->accounted += static_cast<size_t>(got);
        shares_.Buffered(connection->address, got);
        // A whole request is enough; what TLS has decrypted already is taken
        // too, or nothing would say it is there.
        const RequestFrame frame = connection->framing.Scan(connection->in);
        if (frame.state != RequestFrame::State::NeedMore &&
            (connection->ssl == nullptr || SSL_pending(connection->ssl) == 0))
            break;
    }
    return ScanRequest(connection, nowMs);
}

HttpFront::Step HttpFront::ScanRequest(const std::shared_ptr<Connection>& connection, int64_t nowMs)
{
    if (connection->in.empty())
        return Step::Waiting;
    if (connection->requestStartMs == 0)
        connection->requestStartMs = connection->lastBytesMs = nowMs;
    if (connection->discard != 0)
        return Step::Waiting;
    const RequestFrame frame = connection->framing.Scan(connection->in);
    connection->frame = frame;
    if (frame.bodyOverLimit && !frame.continueAsked && !connection->drained) {
        // A client sends the body before it reads the answer: the body the
        // head announced is read and dropped (within the request's time)
        // before its refusal is answered. One that waits for "100 Continue"
        // sends none and is answered at once.
        connection->drained = true;
        const size_t came = connection->in.size() - frame.length;
        const size_t dropped = static_cast<size_t>(std::min<unsigned long long>(frame.announced, came));
        connection->in.erase(frame.length, dropped);
        const size_t released = std::min(dropped, connection->accounted);
        connection->accounted -= released;
        shares_.Buffered(connection->address, -static_cast<long long>(released));
        connection->discard = frame.announced - dropped;
        if (connection->discard != 0)
            return Step::Waiting;
    }
    switch (frame.state) {
    case RequestFrame::State::NeedMore:
        if (frame.expectsContinue && !connection->continueSent) {
            // The head waits for leave to send its body: given at once, and
            // the body is read here like any other.
            connection->continueSent = true;
            const int length = static_cast<int>(sizeof kContinue - 1);
            ERR_clear_error();
            const ssize_t sent = connection->ssl != nullptr
                                     ? SSL_write(connection->ssl, kContinue, length)
                                     : ::send(connection->fd, kContinue, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent != length)
                return Step::Closed;
        }
        return Step::Waiting;
    case RequestFrame::State::Whole:
        connection->verdict = Verdict::Whole;
        break;
    case RequestFrame::State::TooLarge:
        connection->verdict = Verdict::TooLarge;
        break;
    case RequestFrame::State::Malformed:
        connection->verdict = Verdict::Malformed;
        break;
    }
    return Dispatch(connection);
}

bool HttpFront::Expire(const std::shared_ptr<Connection>& connection, int64_t nowMs, Step* step)
{
    *step = Step::Waiting;
    if (connection->waitTicket != 0 && displacedWaits_.erase(connection->waitTicket) != 0)
        connection->closeNow = true;
    if (connection->ticket != 0) {
        if (handshakes_.Expired(connection->ticket, nowMs))
            *step = Step::Closed;
    } else if (connection->held) {
        // A whole request waits for its address's workers.
    } else if (connection->requestStartMs == 0) {
        if (nowMs >= connection->deadlineMs)
            *step = Step::Closed;
    } else {
        const int64_t partMs = static_cast<int64_t>(read_timeout_sec_) * 1000 + read_timeout_usec_ / 1000;
        if (nowMs >= connection->requestStartMs + requestTimeMs_ || nowMs >= connection->lastBytesMs + partMs) {
            // Answered 408 by a worker, which ends the connection.
            connection->verdict = Verdict::TimedOut;
            *step = Dispatch(connection);
        }
    }
    if (connection->closeNow && *step == Step::Waiting)
        *step = Step::Closed;
    return *step != Step::Waiting;
}

HttpFront::Step HttpFront::Dispatch(const std::shared_ptr<Connection>& connection)
{
    connection->held = !shares_.TakeWorker(connection->address);
    if (connection->held)
        return Step::Waiting;
    // On a worker, it no longer waits for a request.
    waits_.Leave(connection->waitTicket);
    connection->waitTicket = 0;
    {
        std::lock_guard<std::mutex> hold(returnLock_);
        serving_.insert(connection->fd);
    }
    workers_->enqueue([this, connection] { ServeRequest(connection); });
    return Step::Dispatched;
}

void HttpFront::ServeRequest(const std::shared_ptr<Connection>& connection)
{
    const size_t bytes = connection->RequestBytes();
    Stream stream(*connection, bytes, static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    const Verdict verdict = connection->verdict;
    // Once refused, what follows on the connection cannot be read as a
    // request of its own: the connection ends after the answer.
    const bool last = stopping_.load() || connection->served + 1 >= keep_alive_max_count_ ||
                      verdict != Verdict::Whole || connection->frame.bodyOverLimit;
    bool closed = false;
    // A stranger's until the router takes its login.
    StrangerLines stranger(true);
    t_readTimedOut = verdict == Verdict::TimedOut;
    t_bodyTooLarge = verdict == Verdict::TooLarge;
    t_lengthMalformed = false;
    const bool answered = process_request(stream, last, closed, [&connection](httplib::Request& request) {
        request.ssl = connection->ssl;
        t_lengthMalformed = request.has_header("Content-Length") &&
                            !DigitsOnly(request.get_header_value("Content-Length"));
        // The front answered "100 Continue" itself when the head asked for it.
        request.headers.erase("Expect");
        // The HTTP layer reads a DELETE's body only when a length is given:
        // a chunked one would be left behind, where it cut the answer short
        // or was taken for the next request. A length header makes it read
        // the body; the chunked coding still says where the body ends.
        if (request.method == "DELETE" && !request.has_header("Content-Length") &&
            strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0)
            request.headers.emplace("Content-Length", "0");
    });
    ++connection->served;
    connection->Consume(bytes);
    if (!answered || closed || last || t_lengthMalformed) {
        {
            std::lock_guard<std::mutex> hold(returnLock_);
            serving_.erase(connection->fd);
        }
        Close(connection);
        shares_.ReleaseWorker(connection->address);
        Wake();  // a connection of the address may be held for this worker
        return;
    }
    GiveBack(connection);
}

void HttpFront::GiveBack(const std::shared_ptr<Connection>& connection)
{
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
    // Whatever this thread writes is set off by connections that have not
    // logged in: it passes the strangers' gate.
    StrangerLines stranger(true);
    std::vector<pollfd> waits;
    int savedErrno = 0;
    while (!stopping_.load()) {
        int64_t now = NowMs();
        std::vector<std::shared_ptr<Connection>> alive;
        {
            std::lock_guard<std::mutex> hold(returnLock_);
            alive.swap(returned_);
        }
        // Given back after an answer: it waits for its next request, which
        // may have come already (pipelined).
        for (auto& connection : alive) {
            Step step = EnterWaiting(connection, now) ? ScanRequest(connection, now) : Step::Closed;
            if (step == Step::Waiting)
                waiting_.push_back(std::move(connection));
            else if (step == Step::Closed)
                Close(connection);
        }
        alive.clear();
        // Past their time: handshakes too slow, kept-alive connections
        // unused, requests not whole in time; held ones whose worker is free.
        alive.reserve(waiting_.size());
        for (auto& connection : waiting_) {
            Step step = Step::Waiting;
            if (!Expire(connection, now, &step) && connection->held)
                step = Dispatch(connection);
            if (step == Step::Waiting)
                alive.push_back(std::move(connection));
            else if (step == Step::Closed)
                Close(connection);
        }
        waiting_.swap(alive);
        alive.clear();  // the closed ones go now

        waits.clear();
        waits.push_back({wakeFd_, POLLIN, 0});
        const bool accepting = now >= acceptPausedUntilMs_;
        waits.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        // A held connection is not polled for more (its request is whole),
        // nor a paused one until its address may hold more; only their end
        // is seen.
        for (const auto& connection : waiting_) {
            if (connection->paused && shares_.MayBuffer(connection->address))
                connection->paused = false;
            const bool quiet = connection->held || connection->paused;
            waits.push_back({connection->fd, quiet ? short(0) : connection->events, 0});
        }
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
        for (size_t i = 0; i < waiting_.size(); ++i) {
            auto& connection = waiting_[i];
            const short events = i < polled ? waits[2 + i].revents : 0;
            Step step = Step::Waiting;
            if (connection->held || connection->paused)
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
