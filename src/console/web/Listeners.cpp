/*
 * Turns a bind address and port into one or two listening servers that share one router, and runs
 * each on its own thread. Open parses and binds, ServeUntilFirstEnds starts the threads and sleeps
 * until one of them reports its end, and Stop ends the servers and joins the threads. Open has to
 * come before serving, since the threads use servers that the listener list owns. The lock covers
 * the stop flag, the reports and the adding of threads.
 */
#include "console/web/Listeners.h"

#include "console/web/FrontLog.h"
#include "console/web/PathText.h"
#include "console/web/Router.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Address reuse for quick restarts; an IPv6 wildcard listener takes IPv6
// only, so that the IPv4 wildcard listener can bind the same port.
void ListenSocketOptions(int fd, bool ipv6Only)
{
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int domain = 0;
    socklen_t length = sizeof domain;
    // IPV6_V6ONLY fits an AF_INET6 socket and has to be set before the bind, so the socket itself
    // is asked for its family.
    if (ipv6Only && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

}  // namespace

// Splits "host:port", with an IPv6 host in brackets: "[::]:8080" gives host "::" and port 8080.
// The host may come out empty. On false, host and port may already hold partial results, so
// callers use them only after true.
bool SplitHostPort(const std::string& address, std::string& host, int& port, std::string& error)
{
    std::string portText;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        // The size test comes first, so the character after the bracket is read only when there is
        // one.
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            error = "address " + address + ": missing port or ']' in address";
            return false;
        }
        host = address.substr(1, close - 1);
        portText = address.substr(close + 2);
    } else {
        // The last colon starts the port. A colon left in the host means an IPv6 address without
        // brackets: "::1:80" would give host "::1" and is refused.
        size_t colon = address.rfind(':');
        if (colon == std::string::npos) {
            error = "address " + address + ": missing port in address";
            return false;
        }
        host = address.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            error = "address " + address + ": too many colons in address";
            return false;
        }
        portText = address.substr(colon + 1);
    }
    // Five digits at most keep atoi within int; the range test then refuses 65536 to 99999. Signs
    // and blanks are refused too, while 0 passes and lets the system pick a port.
    bool digits = !portText.empty() && portText.size() <= 5 &&
                  portText.find_first_not_of("0123456789") == std::string::npos;
    port = digits ? std::atoi(portText.c_str()) : -1;
    if (port < 0 || port > 65535) {
        error = "address " + address + ": invalid port";
        return false;
    }
    return true;
}

Listeners::Listeners(const Router& router, const TlsFiles* tls) : router_(router), https_(tls != nullptr)
{
    if (tls)
        tls_ = *tls;
}

// A std::thread destroyed while still joinable ends the process, so the threads are joined first.
Listeners::~Listeners()
{
    Stop();
}

// Builds a server that is fully set up but not yet bound, because the socket options must be in
// place before the bind. Each server gets its own pool, so two listeners have twice
// kRequestWorkers threads.
std::unique_ptr<httplib::Server> Listeners::NewServer(bool ipv6Only) const
{
    std::unique_ptr<httplib::Server> server;
    if (https_)
        server = std::make_unique<httplib::SSLServer>(tls_.certFile.c_str(), tls_.keyFile.c_str());
    else
        server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kRequestWorkers); };
    server->set_payload_max_length(kMaxRequestBody);
    server->set_socket_options([ipv6Only](int fd) { ListenSocketOptions(fd, ipv6Only); });
    router_.InstallOn(*server);
    return server;
}

bool Listeners::OpenOne(const std::string& address, bool ipv6Only, std::string& error)
{
    std::string host;
    int port = 0;
    if (!SplitHostPort(address, host, port, error))
        return false;
    Listener listener{NewServer(ipv6Only), address, port};
    if (!listener.server->is_valid()) {
        // The certificate and key cannot be used: the listener counts as
        // open and fails as soon as it is served.
        tlsError_ = "tls: cannot load certificate " + tls_.certFile + " and key " + tls_.keyFile;
        listeners_.push_back(std::move(listener));
        return true;
    }
    // Cleared so that the message cannot name a left-over error; a failure that sets no errno
    // reads "cannot bind".
    errno = 0;
    if (port == 0) {
        // The picked port replaces the 0, so BoundPort can tell it.
        listener.port = listener.server->bind_to_any_port(host);
        if (listener.port < 0) {
            error = "listen tcp " + address + ": " + (errno ? std::strerror(errno) : "cannot bind");
            return false;
        }
    } else if (!listener.server->bind_to_port(host, port)) {
        error = "listen tcp " + address + ": " + (errno ? std::strerror(errno) : "cannot bind");
        return false;
    }
    listeners_.push_back(std::move(listener));
    return true;
}

// Returns how many listeners are open, not whether all opened: with an empty address, one failed
// family is logged and the other still counts. 0 means nothing is listening.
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
        // An IPv6 address needs its brackets in the setting: "[::1]" becomes "[::1]:8080", while a
        // bare "::1" fails in SplitHostPort.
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

// Blocks until the first listener ends and returns its report; the other threads run on until
// Stop. With a TLS error it returns at once and starts no thread, even for listeners that are
// bound.
std::string Listeners::ServeUntilFirstEnds()
{
    if (!tlsError_.empty())
        return tlsError_;
    // Held until the wait below, so Stop sees either no threads or all of them. A thread that ends
    // early blocks in Report until the wait releases the lock.
    std::unique_lock<std::mutex> hold(lock_);
    if (stopped_)
        return "stopped";
    for (Listener& listener : listeners_) {
        httplib::Server* server = listener.server.get();
        std::string address = listener.address;
        auto finished = listener.finished;
        threads_.emplace_back([this, server, address, finished] {
            server->listen_after_bind();
            // Read at once, before building the text or taking the lock can change errno.
            int code = errno;
            *finished = true;
            Report("serving " + address + " ended" + (code ? std::string(": ") + std::strerror(code) : ""));
        });
    }
    reported_.wait(hold, [this] { return !reports_.empty(); });
    return reports_.front();
}

void Listeners::Stop()
{
    bool serving = false;
    {
        // Once stopped, no serving thread is added any more.
        std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock, so a later ServeUntilFirstEnds returns "stopped" and starts nothing.
        stopped_ = true;
        serving = !threads_.empty();
    }
    // A stop that comes before a serving thread is running would be lost.
    for (Listener& listener : listeners_) {
        // Waits up to 500 times 10 ms, 5 seconds per listener, and ends early once the server runs
        // or its thread has finished.
        for (int wait = 0; serving && wait < 500 && !*listener.finished && !listener.server->is_running(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        listener.server->stop();
    }
    // Joined without the lock, because each thread takes it in Report before it ends; holding it
    // here would deadlock.
    for (std::thread& thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}
