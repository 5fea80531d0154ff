// A scripted SMTP peer on a loopback port for one connection: it sends the
// first reply on accept, then one reply per command line (one for the
// whole DATA text), and hangs up when the script runs out.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class FakeSmtpServer {
public:
    explicit FakeSmtpServer(std::vector<std::string> replies);
    ~FakeSmtpServer();
    uint16_t Port() const { return port_; }
    // Waits for the connection to end, then gives what the client sent:
    // command lines, and the DATA text as one entry.
    std::vector<std::string> Transcript();
    std::string Data();

private:
    void Serve();
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<std::string> replies_;
    std::vector<std::string> received_;
    std::string data_;
    std::thread thread_;
};
