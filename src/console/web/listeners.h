// The console's listening sockets: one HTTP or HTTPS front each, every one
// serving the router on a thread of its own.
#pragma once

#include "console/web/http_front.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Router;

// Requests are served by this many workers per listener; a request may wait
// long for the managed servers, so the pool is larger than the library's.
constexpr int kRequestWorkers = 32;
// Bodies are small JSON texts; larger ones are refused before they are read.
constexpr size_t kMaxRequestBody = 4 * 1024 * 1024;

// Splits "host:port" ("[v6]:port" for IPv6). The host may be empty; the
// port is decimal, 0 to 65535. False with the reason in error.
bool SplitHostPort(const std::string& address, std::string& host, int& port, std::string& error);

struct TlsFiles {
    std::string certFile;
    std::string keyFile;
};

class Listeners {
public:
    // tls null: plain HTTP.
    Listeners(const Router& router, const TlsFiles* tls);
    ~Listeners();

    // Opens the listeners for a bind address and port: both wildcard
    // families when bindAddr is blank, else the one address. Failures are
    // logged; answers the number opened.
    int Open(const std::string& bindAddr, int64_t port);

    // The port the first listener is bound to (the system's choice for 0).
    int BoundPort() const;

    // Serves every listener on its own thread and waits until the first one
    // ends; answers the error that ended it.
    std::string ServeUntilFirstEnds();

    // Stops every listener and waits for the serving threads.
    void Stop();

private:
    struct Listener {
        std::unique_ptr<HttpFront> server;
        std::string address;
        int port = 0;
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };
    bool OpenOne(const std::string& address, bool ipv6Only, std::string& error);
    // Null when the certificate and key cannot be used.
    std::unique_ptr<HttpFront> NewServer() const;
    void Report(const std::string& error);

    const Router& router_;
    bool https_;
    TlsFiles tls_;
    std::string tlsError_;
    std::vector<Listener> listeners_;
    std::mutex lock_;  // guards threads_ while they are made, stopped_ and reports_
    std::vector<std::thread> threads_;
    bool stopped_ = false;
    std::condition_variable reported_;  // a report was queued
    std::deque<std::string> reports_;
};
