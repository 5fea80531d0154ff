// The management login's guard against guessing and crowding: the shared
// login guard with the management server's words and log.
#pragma once

#include "common/login_guard.h"

#include <string>

using RpcLoginLimits = LoginGuardLimits;

class RpcLoginGuard : public LoginGuard {
public:
    explicit RpcLoginGuard(RpcLoginLimits limits);

    using LoginGuard::Failed;
    // A wrong user name or password from the address: counted for its
    // pacing; the login's check writes the security record's line itself,
    // naming the user.
    void Failed(const std::string& address) { LoginGuard::Failed(address, nullptr); }
};

// The address text of a socket's peer ("192.0.2.7", "2001:db8::1"), an IPv4
// address mapped into IPv6 written as IPv4; "?" when it has none.
std::string RpcPeerAddress(int socket, bool* loopback);
