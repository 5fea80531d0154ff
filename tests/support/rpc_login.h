// A management login as any client sends it on a socket of the test's own
// (from a loopback source address of its choice, say), without the client
// library: command 1 with the user name and password.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace test_support {

inline std::string RpcLoginRequest(const std::string& user, const std::string& password)
{
    std::string params;
    for (const std::string* text : {&user, &password}) {
        const uint16_t length = static_cast<uint16_t>(text->size() + 1);
        params.append(reinterpret_cast<const char*>(&length), sizeof length).append(*text).push_back('\0');
    }
    std::string request(8, '\0');
    const uint32_t command = 1, size = static_cast<uint32_t>(params.size());
    std::memcpy(&request[0], &command, 4);
    std::memcpy(&request[4], &size, 4);
    return request + params;
}

// Sends the login on the connected socket and reads its answer within
// waitMs: false when none came; else the result and whether it was taken.
inline bool RpcLoginOn(int fd, const std::string& user, const std::string& password, int waitMs, int32_t* result,
                       bool* accepted)
{
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = RpcLoginRequest(user, password);
    uint8_t answer[8];
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        ::recv(fd, answer, sizeof answer, MSG_WAITALL) != static_cast<ssize_t>(sizeof answer))
        return false;
    uint32_t flag = 0;
    std::memcpy(result, answer, 4);
    std::memcpy(&flag, answer + 4, 4);
    *accepted = flag == 1;
    return true;
}

}  // namespace test_support
