// The UDP discovery responder on the management port: a console that
// broadcasts the discovery question gets one datagram naming the service.
#pragma once

#include "common/rpc_protocol.h"
#include "platform/wintypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Fills the 128-byte answer to a datagram and answers true, or false when
// the datagram is not the question: its first 26 bytes must be the request
// text and a 27th byte, when sent, zero. The answer is the service name and
// zeros; nothing of the question is sent back.
bool BuildDiscoveryReply(const void* datagram, size_t length, uint8_t* reply);

class CRpcDiscovery {
public:
    CRpcDiscovery() = default;
    ~CRpcDiscovery();
    CRpcDiscovery(const CRpcDiscovery&) = delete;
    CRpcDiscovery& operator=(const CRpcDiscovery&) = delete;

    // Binds a UDP socket with SO_BROADCAST to the IPv4 address (network
    // order, 0 = any) and the port, and starts the responder thread.
    // 0, or the errno of the step that failed.
    int Start(ULONG addressV4, USHORT port);
    // Ends the thread and closes the socket.
    void Stop();

    bool Running() const { return mRunning.load(); }
    // Answers sent and datagrams ignored so far.
    uint64_t Answered() const { return mAnswered.load(); }
    uint64_t Ignored() const { return mIgnored.load(); }

private:
    static DWORD DiscoveryThread(LPVOID self);
    void Serve();
    // One datagram: answered, ignored, or false when the socket failed.
    bool ServeOne();

    int mSocket = -1;
    int mWake[2] = {-1, -1};  // written by Stop to end the wait
    HANDLE mThread = nullptr;
    std::atomic<bool> mRunning{false};
    std::atomic<uint64_t> mAnswered{0};
    std::atomic<uint64_t> mIgnored{0};
};
