/*
 * Opens one HttpFront per address, serves each on its own thread and hands back the first report
 * that one has ended. Open has to be finished before serving or stopping starts, because lock_
 * does not cover listeners_. Serving threads queue their end through Report, which wakes
 * ServeUntilFirstEnds. Stop ends the servers and joins the threads, and the destructor calls it,
 * so no serving thread outlives the servers it points to.
 */
#include "console/web/listeners.h"

#include "console/web/front_log.h"
#include "console/web/path_text.h"
#include "console/web/router.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// TLS 1.2 offers only suites with forward secrecy (ephemeral ECDH) and
// authenticated encryption (AES-GCM, ChaCha20-Poly1305); TLS 1.3 keeps the
// library's suites, which are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The server side of TLS with the certificate chain and key; null when
// they cannot be used.
SSL_CTX* NewTlsContext(const TlsFiles& files)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr)
        return nullptr;
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The calls run in this order and stop at the first failure; the last one compares key and
    // certificate, so both must be loaded by then.
    if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, files.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

bool SplitHostPort(const std::string& address, std::string& host, int& port, std::string& error)
{
    std::string portText;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        // The size test comes before the index, so an address that ends at the bracket is refused
        // without reading past it.
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            error = "address " + address + ": missing port or ']' in address";
            return false;
        }
        // In "[::1]:8443" close is 4: the host is the three characters from 1, "::1", and the port
        // text starts at 6.
        host = address.substr(1, close - 1);
        portText = address.substr(close + 2);
    } else {
        size_t colon = address.rfind(':');
        if (colon == std::string::npos) {
            error = "address " + address + ": missing port in address";
            return false;
        }
        host = address.substr(0, colon);
        // An IPv6 address without brackets is ambiguous: "::1:8443" splits into "::1" and "8443",
        // and the colon left in the host gets it refused.
        if (host.find(':') != std::string::npos) {
            error = "address " + address + ": too many colons in address";
            return false;
        }
        portText = address.substr(colon + 1);
    }
    // Five digits at most keep atoi within int; 99999 passes here and fails the range test below.
    // An empty or non-numeric port becomes -1 and fails there too. By then host has already been
    // overwritten.
    bool digits = !portText.empty() && portText.size() <= 5 &&
                  portText.find_first_not_of("0123456789") == std::string::npos;
    port = digits ? std::atoi(portText.c_str()) : -1;
    if (port < 0 || port > 65535) {
        error = "address " + address + ": invalid port";
        return false;
    }
    return true;
}

// The file names are copied, so tls may go away after the call; router is kept by reference and
// has to outlive this object.
Listeners::Listeners(const Router& router, const TlsFiles* tls) : router_(router), https_(tls != nullptr)
{
    if (tls)
        tls_ = *tls;
}

Listeners::~Listeners()
{
    Stop();
}

std::unique_ptr<HttpFront> Listeners::NewServer() const
{
    SSL_CTX* tls = nullptr;
    // Null is returned only when the TLS context fails; for plain HTTP the null context is passed
    // on to HttpFront.
    if (https_ && (tls = NewTlsContext(tls_)) == nullptr)
        return nullptr;
    FrontLimits limits;
    limits.workers = kRequestWorkers;
    auto server = std::make_unique<HttpFront>(tls, limits);
    server->set_payload_max_length(kMaxRequestBody);
    router_.InstallOn(*server);
    return server;
}

bool Listeners::OpenOne(const std::string& address, bool ipv6Only, std::string& error)
{
    std::string host;
    int port = 0;
    if (!SplitHostPort(address, host, port, error))
        return false;
    Listener listener{NewServer(), address, port};
    if (!listener.server) {
        // The certificate and key cannot be used: the listener counts as
        // open and fails as soon as it is served.
        tlsError_ = "tls: cannot load certificate " + tls_.certFile + " and key " + tls_.keyFile;
        // This server is never bound or served: ServeUntilFirstEnds returns tlsError_ before it
        // starts a thread. It is there because Stop calls through server without a null check.
        listener.server = std::make_unique<HttpFront>(nullptr);
        listeners_.push_back(std::move(listener));
        return true;
    }
    std::string reason;
    if (!listener.server->Bind(host, port, ipv6Only, reason)) {
        error = "listen tcp " + address + ": " + reason;
        return false;
    }
    // Only port takes the bound number; address keeps the port as asked for, so with port 0 the
    // report of its end still shows 0.
    listener.port = listener.server->Port();
    listeners_.push_back(std::move(listener));
    return true;
}

int Listeners::Open(const std::string& bindAddr, int64_t port)
{
    std::string portText = std::to_string(port);
    std::string bind = TrimBlanks(bindAddr);
    std::string error;
    if (bind.empty()) {
        if (!OpenOne("[::]:" + portText, true, error))
            FrontLog("tcp6 listen failed: " + error);
        if (!OpenOne("0.0.0.0:" + portText, false, error))
            FrontLog("tcp4 listen failed: " + error);
    } else {
        // An IPv6 bind address needs its brackets in the setting: "::1" would become "::1:8443"
        // and be refused by SplitHostPort.
        std::string address = bind + ":" + portText;
        if (!OpenOne(address, false, error))
            FrontLog("listen on " + LogSafe(address) + " failed: " + LogSafe(error));
    }
    return static_cast<int>(listeners_.size());
}

int Listeners::BoundPort() const
{
    return listeners_.empty() ? -1 : listeners_.front().port;
}

void Listeners::Report(const std::string& error)
{
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back(error);
    reported_.notify_all();
}

std::string Listeners::ServeUntilFirstEnds()
{
    if (!tlsError_.empty())
        return tlsError_;
    // Held while the threads are made, so a concurrent Stop either sets stopped_ first and nothing
    // starts, or waits until threads_ is complete and can join them all.
    std::unique_lock<std::mutex> hold(lock_);
    if (stopped_)
        return "stopped";
    for (Listener& listener : listeners_) {
        HttpFront* server = listener.server.get();
        std::string address = listener.address;
        auto finished = listener.finished;
        threads_.emplace_back([this, server, address, finished] {
            const bool served = server->Serve();
            // errno is read straight after Serve, before another call on this thread can change
            // it.
            const int code = served ? 0 : errno;
            *finished = true;
            Report("serving " + address + " ended" + (code ? std::string(": ") + std::strerror(code) : ""));
        });
    }
    // The predicate also covers a report queued before the wait begins. With no listener open
    // nothing ever reports, so callers must check the count from Open first.
    reported_.wait(hold, [this] { return !reports_.empty(); });
    return reports_.front();
}

void Listeners::Stop()
{
    {
        // Once stopped, no serving thread is added any more.
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
    }
    // A stop before a serving thread runs is kept: Serve then ends at once.
    for (Listener& listener : listeners_)
        listener.server->Stop();
    // Joined without lock_: each serving thread takes it in Report before it ends, so joining
    // under the lock would deadlock.
    for (std::thread& thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}
