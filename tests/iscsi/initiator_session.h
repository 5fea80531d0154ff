// An initiator session for tests: initialised under a test name, ended
// (connection closed, discovered list freed) when it goes out of scope.
#pragma once

#include "iscsi/initiator.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace initiator_test {

inline constexpr const char* kInitiatorName = "iqn.2026-01.test.initiator:probe";
inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class Session {
public:
    Session() { iscsi_session_init(&m_session, kInitiatorName); }
    ~Session() { iscsi_session_terminate(&m_session); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    iscsi_session* get() { return &m_session; }
    iscsi_session* operator->() { return &m_session; }

    std::vector<const iscsi_discovered_target*> Targets() const {
        std::vector<const iscsi_discovered_target*> out;
        for (const iscsi_discovered_target* t = m_session.discovered; t != nullptr; t = t->next) out.push_back(t);
        return out;
    }

private:
    iscsi_session m_session;
};

// A repeatable byte pattern that differs from block to block.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace initiator_test
