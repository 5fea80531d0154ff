// The RemoteCall management server: listen sockets on the configured
// management address, an accept loop, one thread per connection serving
// requests from a command table, and the discovery responder on the same
// port number.
#pragma once

#include "common/records.h"
#include "service/rpc_commands.h"
#include "service/rpc_discovery.h"
#include "service/rpc_login_guard.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Most listen sockets the server opens.
constexpr uint32_t kRpcMaxListenSockets = 256;

// Bounds of the management connections.
struct RpcServerLimits {
    // Connections served at once; further ones are accepted and closed.
    uint32_t maxConnections = 64;
    // A connection that has not logged in this long after it was accepted
    // is closed, however many handshake requests it sends.
    uint32_t loginTimeoutMs = 30000;
    // A logged-in connection that sends nothing this long is closed.
    uint32_t idleTimeoutMs = 600000;
    // Each receive inside a request must move within this; a reply must be
    // sent whole within this plus a second for each replyBytesPerSecond
    // bytes, or the connection ends (a client that stops reading).
    uint32_t transferTimeoutMs = 30000;
    uint32_t replyBytesPerSecond = 64 * 1024;
    // Connections that have not logged in, of all addresses together. Over
    // it a new connection displaces the oldest waiting one of the address
    // with the most of them, so crowding never keeps out a new address.
    uint32_t maxPendingConnections = 32;
    // Parameter bytes a request may carry before login (the handshake
    // requests are small).
    uint32_t maxPendingRequestBytes = 4096;
    // Connections of one address beyond its waiting-for-login limit that
    // wait in a queue for a place (a script's logins at once) rather than
    // being closed, and how long they wait before their login is answered
    // with a refusal in words (at most half the login time-out): within the
    // 5 s the console waits for each answer of its login, so it reads why.
    // Their version and service-name requests are answered meanwhile.
    uint32_t queuedPerAddress = 16;
    uint32_t queueWaitMs = 4000;
    RpcLoginLimits login;
};

// Normalises the block in place: a family other than 2 or 30 becomes 2; a
// port of 0 becomes 3261 and then a web port of 0 becomes 3262. True when
// the port was 0.
bool NormalizeRemoteControl(_REMOTE_CONTROL* control);
// The configured address as text; "0.0.0.0" or "::" when it has none.
std::string RemoteControlAddressText(const _REMOTE_CONTROL& control);

// Opens TCP listen sockets on the host's interface addresses that match the
// stored family (2 or 30) and address: with family 2 and 0.0.0.0 every
// interface address of every family. Answers how many were stored in sockets.
uint32_t CreateListenSocket(uint32_t family, const void* address, uint16_t port, int* sockets, uint32_t max);

// Exactly length bytes: 0 when done, -1 when the peer closed, else errno.
int SendBuffer(int socket, const void* data, uint32_t length);
int RecvBuffer(int socket, void* buffer, uint32_t length);

class CRpcServer {
public:
    // The table must outlive the server.
    explicit CRpcServer(const RpcCommandTable& commands, RpcServerLimits limits = {});
    ~CRpcServer();
    CRpcServer(const CRpcServer&) = delete;
    CRpcServer& operator=(const CRpcServer&) = delete;

    // Where command 1 reads the login; by default the configuration's own
    // remote-control block. Set before Start.
    void SetRemoteControlSource(std::function<void(_REMOTE_CONTROL*)> source);

    // Normalises the configuration's remote-control block, starts discovery
    // and opens the listen sockets. 0, -1 for a null configuration, or the
    // errno (non-zero) when no listen socket opened.
    int Start(_ISCSI_SERVER_CONFIG* config);
    // The accept loop; returns after Stop.
    void Run();
    // Ends the accept loop, discovery and every connection, and waits for
    // their threads.
    void Stop();

    uint32_t ActiveConnections() const;
    size_t ListenSocketCount() const { return mListen.size(); }
    const CRpcDiscovery& Discovery() const { return mDiscovery; }

    // State that connection threads share with the server; they keep it
    // alive until they end.
    struct Shared;

private:
    void StartDiscovery(const _REMOTE_CONTROL& control, const std::string& addressText);
    void AcceptOne(int listenSocket);
    void LogSelect(const std::vector<int>& sockets) const;

    std::shared_ptr<Shared> mShared;
    CRpcDiscovery mDiscovery;
    std::vector<int> mListen;
    int mWake[2] = {-1, -1};
    std::mutex mRunLock;                 // guards the two flags below; nothing is taken under it
    std::condition_variable mRunEnded;   // Run returned
    bool mRunning = false;
    bool mStopped = false;
};

// The service's management server over the process's command table: runs
// until the process ends, and returns only when it cannot start (non-zero).
int ControlServer(_ISCSI_SERVER_CONFIG* config);
int StartControlServer(_ISCSI_SERVER_CONFIG* config);
