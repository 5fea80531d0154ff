// One listening socket of the console. Its own thread accepts connections
// and waits on all of them that have nothing to serve: TLS handshakes not
// finished (driven without blocking), connections that have not sent a
// request yet, and kept-alive ones between requests. Only a connection with
// a request waiting goes to one of the workers, so idle connections hold no
// worker. Connections that have not completed TLS (or, in plain HTTP, sent
// their first bytes) are capped per address and in total and closed after
// a few seconds.
#pragma once

#include "console/web/AddressShares.h"
#include "platform/connection_admission.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct FrontLimits {
    // Connections not past their TLS handshake: the time they have for it,
    // and their caps per address and in total.
    AdmissionLimits handshake{5000, 16, 256};
    // Workers that serve requests.
    int workers = 32;
    // Open connections of one address past their handshake, and the workers
    // its requests may hold at once (the others wait without one), so one
    // address's slow senders leave workers for every other user.
    size_t openPerAddress = 64;
    size_t workersPerAddress = 8;
    // The time a whole request (head and body) has to arrive, however its
    // parts are spaced.
    int requestTimeMs = 20000;
};

// True while a worker answers a request whose next bytes did not come
// within the read time-out (the HTTP layer calls it malformed).
bool RequestReadTimedOut();

// True while a worker answers a request whose Content-Length is not a whole
// number of bytes (the HTTP layer reads "-1" as a huge length, too large).
bool RequestLengthMalformed();

class HttpFront : public httplib::Server {
public:
    // tls: the context connections are served with (taken over and freed
    // with the front), or null for plain HTTP.
    HttpFront(SSL_CTX* tls, FrontLimits limits = {});
    ~HttpFront() override;
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and listens on the address ("" or "0.0.0.0", "::" for every
    // one) and port (0: the system picks); ipv6Only keeps an IPv6 wildcard
    // from taking IPv4. False with the reason in error.
    bool Bind(const std::string& host, int port, bool ipv6Only, std::string& error);
    int Port() const { return port_; }

    // Serves until Stop; false (errno set) when serving could not go on.
    bool Serve();
    // Ends Serve and the connections it holds; idempotent, also before Serve.
    void Stop();

private:
    struct Connection;
    class Stream;
    enum class Step { Waiting, Dispatched, Closed };

    void AcceptAll(int64_t nowMs);
    void Admit(int fd, const std::string& address, int port, int64_t nowMs);
    // Advances a connection the poll found ready.
    Step Advance(const std::shared_ptr<Connection>& connection, short events, int64_t nowMs);
    // Hands a connection with a request waiting to a worker, or holds it
    // (not polled) while its address has its share of workers busy.
    Step Dispatch(const std::shared_ptr<Connection>& connection);
    // A worker's part: requests for as long as they keep coming at once.
    void ServeRequests(const std::shared_ptr<Connection>& connection);
    void GiveBack(const std::shared_ptr<Connection>& connection);
    void Close(const std::shared_ptr<Connection>& connection);
    void Wake();

    SSL_CTX* tls_;
    CConnectionAdmission handshakes_;
    // Declared before the connections, which give their shares back as they go.
    AddressShares shares_;
    int requestTimeMs_;
    int workerCount_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<httplib::ThreadPool> workers_;
    // Connections the poll thread waits on (that thread only).
    std::vector<std::shared_ptr<Connection>> waiting_;
    // Connections workers gave back, for the poll thread to wait on again,
    // and the sockets of those being served (shut down by a stop).
    std::mutex returnLock_;
    std::vector<std::shared_ptr<Connection>> returned_;
    std::set<int> serving_;
    bool descriptorsShort_ = false;
    int64_t acceptPausedUntilMs_ = 0;
};
