// One listening socket of the console. Its own thread accepts connections
// and does all the waiting on them without blocking: TLS handshakes, the
// head and body of each request as they come (request_framing.h says where
// a request ends), kept-alive connections between requests. Only a request
// that has arrived whole goes to one of the workers, so slow or crowding
// clients of any number of addresses hold sockets, never the workers that
// answer. Connections that have not completed TLS (or, in plain HTTP, sent
// their first bytes) are capped per address and in total and closed after
// a few seconds; so are those without a whole request (the oldest of the
// address holding the most gives way), and a request has a time for its
// whole and for each of its parts.
#pragma once

#include "console/web/address_shares.h"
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
    // Connections past it without a whole request to serve (idle between
    // requests, or a request still coming): their caps per address and in
    // total (their times are the keep-alive time, the request's time and
    // each part's).
    AdmissionLimits waiting{20000, 64, 256};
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
// within the read time-out, or that was not whole within its time (the HTTP
// layer calls it malformed).
bool RequestReadTimedOut();

// True while a worker answers a request whose chunked body grew larger than
// the console takes (the HTTP layer calls it malformed).
bool RequestBodyTooLarge();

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
    // A place among connections without a whole request; false when the
    // caps refuse one (the connection is to be closed).
    bool EnterWaiting(const std::shared_ptr<Connection>& connection, int64_t nowMs);
    // Advances a connection the poll found ready.
    Step Advance(const std::shared_ptr<Connection>& connection, short events, int64_t nowMs);
    // Reads what has come of the request, as far as the address may hold.
    Step ReadRequest(const std::shared_ptr<Connection>& connection, int64_t nowMs);
    // Whether the request read so far is whole (or refused): then it goes to
    // a worker; a head that asks for it gets "100 Continue" first.
    Step ScanRequest(const std::shared_ptr<Connection>& connection, int64_t nowMs);
    // A request past its time goes to a worker to be answered 408; an idle
    // connection past its time is closed. True when it left the waiting list.
    bool Expire(const std::shared_ptr<Connection>& connection, int64_t nowMs, Step* step);
    // Hands a connection with a request (or a refusal) to a worker, or holds
    // it (not polled) while its address has its share of workers busy.
    Step Dispatch(const std::shared_ptr<Connection>& connection);
    // A worker's part: the one request, answered from the bytes read.
    void ServeRequest(const std::shared_ptr<Connection>& connection);
    void GiveBack(const std::shared_ptr<Connection>& connection);
    void Close(const std::shared_ptr<Connection>& connection);
    void Wake();

    SSL_CTX* tls_;
    CConnectionAdmission handshakes_;
    CConnectionAdmission waits_;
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
    // and the sockets of those being served (shut down by a stop). Nothing
    // is taken under it.
    std::mutex returnLock_;
    std::vector<std::shared_ptr<Connection>> returned_;
    std::set<int> serving_;
    bool descriptorsShort_ = false;
    int64_t acceptPausedUntilMs_ = 0;
    // Places among connections without a whole request taken back for
    // newcomers: their connections close in the next sweep (poll thread only).
    std::set<uint64_t> displacedWaits_;
};
