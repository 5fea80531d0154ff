// A scripted iSCSI target on loopback for the initiator's protocol cases: it
// accepts one connection, hands every PDU it reads to the script and sends
// back whatever bytes the script answers, well-formed or not. Every wait is
// bounded; the connection ends when the script says so or the peer closes.
#pragma once

#include "iscsi/pdu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace initiator_test {

constexpr int kFakeWaitSeconds = 10;

// One PDU the fake target read.
struct Received {
    uint8_t bhs[ISCSI_BHS_SIZE] = {};
    std::string data;
    uint8_t opcode() const { return bhs[0] & ISCSI_OP_MASK; }
    uint32_t itt() const { return pdu_get_be32(bhs + 16); }
    uint32_t ttt() const { return pdu_get_be32(bhs + 20); }
    int stage() const { return (bhs[1] >> 2) & 3; }
};

struct Answer {
    std::string bytes;
    bool close = false;
};

// name=value pairs, each ended by a zero byte.
inline std::string Keys(std::initializer_list<std::string> pairs) {
    std::string out;
    for (const std::string& p : pairs) {
        out += p;
        out.push_back('\0');
    }
    return out;
}

// A whole PDU: the header with the data length, as fill leaves it, then the
// data and its padding.
inline std::string MakePdu(uint8_t opcode, uint8_t flags, uint32_t itt, const std::string& data,
                           const std::function<void(uint8_t*)>& fill = {}) {
    uint8_t bhs[ISCSI_BHS_SIZE] = {};
    bhs[0] = opcode;
    bhs[1] = flags;
    pdu_set_be32(bhs + 16, itt);
    pdu_set_be32(bhs + 28, 1);  // ExpCmdSN
    pdu_set_be32(bhs + 32, 1);  // MaxCmdSN
    bhs[5] = static_cast<uint8_t>(data.size() >> 16);
    bhs[6] = static_cast<uint8_t>(data.size() >> 8);
    bhs[7] = static_cast<uint8_t>(data.size());
    if (fill) fill(bhs);  // may claim another length: a malformed PDU
    std::string out(reinterpret_cast<char*>(bhs), sizeof bhs);
    out += data;
    out.append((4 - data.size() % 4) % 4, '\0');
    return out;
}

// The answer of a plain target to a Login Request: security stage without
// authentication, then the operational stage, each moving on at once.
inline std::string LoginAnswer(const Received& request) {
    const bool security = request.stage() == 0;
    return MakePdu(ISCSI_OP_LOGIN_RSP, security ? 0x81 : 0x87, request.itt(),
                   security ? Keys({"AuthMethod=None", "TargetPortalGroupTag=1"})
                            : Keys({"MaxRecvDataSegmentLength=8192", "FirstBurstLength=512", "ImmediateData=Yes"}),
                   [](uint8_t* bhs) { pdu_set_be32(bhs + 24, 1); });
}

inline std::string TextAnswer(uint32_t itt, uint32_t ttt, const std::string& text) {
    return MakePdu(ISCSI_OP_TEXT_RSP, ttt == 0xFFFFFFFFu ? 0x80 : 0x40, itt, text,
                   [ttt](uint8_t* bhs) { pdu_set_be32(bhs + 20, ttt); });
}

inline std::string LogoutAnswer(const Received& request) {
    return MakePdu(ISCSI_OP_LOGOUT_RSP, 0x80, request.itt(), "");
}

class FakeTarget {
public:
    using Script = std::function<Answer(const Received&)>;

    explicit FakeTarget(Script script) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 1);
        socklen_t length = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeTarget() {
        m_thread.join();
        ::close(m_listen);
    }

    uint16_t port = 0;

    // What the initiator sent, in order.
    std::vector<Received> Requests() {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    void serve() {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, kFakeWaitSeconds * 1000) != 1) return;
        int sock = ::accept(m_listen, nullptr, nullptr);
        if (sock < 0) return;
        timeval tv{kFakeWaitSeconds, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Received request;
        while (receive(sock, &request)) {
            {
                std::lock_guard lock(m_lock);
                m_requests.push_back(request);
            }
            Answer answer = m_script(request);
            if (!answer.bytes.empty() &&
                ::send(sock, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0)
                break;
            if (answer.close) break;
        }
        ::close(sock);
    }

    static bool readAll(int sock, void* buffer, size_t length) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (length > 0) {
            ssize_t n = ::recv(sock, p, length, 0);
            if (n <= 0) return false;
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    static bool receive(int sock, Received* out) {
        if (!readAll(sock, out->bhs, sizeof out->bhs)) return false;
        const uint32_t length = pdu_get_be32(out->bhs + 4) & 0xFFFFFF;
        std::vector<char> data((length + 3) & ~3u);
        if (!data.empty() && !readAll(sock, data.data(), data.size())) return false;
        out->data.assign(data.data(), length);
        return true;
    }

    Script m_script;
    int m_listen = -1;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Received> m_requests;
};

}  // namespace initiator_test
