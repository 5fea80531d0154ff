// The request frame of CRemoteCallClient, the reading of reply fields, and
// the handshake operations on an established connection.
#include "console/remote_call_client.h"

#include "common/result_codes.h"
#include "common/rpc_socket.h"
#include "platform/winbase.h"
#include "platform/winthread.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

// A list longer than the caller's capacity is read to its end and
// dropped; more than this is no answer of any command.
constexpr size_t kMaxDroppedListBytes = 64u << 20;

// See LastRequestFailedOnTheWay: the REST answers read it on the thread
// that ran the request.
thread_local bool t_failedOnTheWay = false;

// A transfer's outcome as the client's code. The error is read only once
// the transfer has run (never as an argument beside the call that sets it).
int IoCode(RpcIo io, int error)
{
    if (io == RpcIo::Done) return 0;
    if (io == RpcIo::Closed) return RC_CLIENT_NOT_CONNECTED;
    return error != 0 ? -error : -EIO;
}

// Commands that only read: sent again on a fresh connection when the first
// one was lost after the request went out, since a second run changes
// nothing. Every other command is sent again only when it had not gone out.
bool ChangesNothing(uint32_t command)
{
    switch (command) {
    case RPC_GET_VERSION: case RPC_GET_HOST_NAME: case RPC_GET_SERVICE_NAME:
    case RPC_GET_SERVER_CONFIG: case RPC_SERVER_IS_STARTED: case RPC_GET_SERVER_FEATURE_SET:
    case RPC_FIND_NEXT_SERVER_POOL: case RPC_FIND_NEXT_TARGET: case RPC_GET_TARGET_CONFIG:
    case RPC_GET_TARGET_PERFORMANCE: case RPC_GET_TARGET_PROPERTIES: case RPC_GET_CDP_HISTORY:
    case RPC_GET_TARGET_SERVING:
    case RPC_FIND_NEXT_TARGET_EX:
    case RPC_GET_TARGET_CONFIG_EX: case RPC_GET_IS_TARGET_EX: case RPC_GET_TARGET_EX_LUN_STATUS:
    case RPC_FIND_NEXT_STATIC_CLIENT: case RPC_GET_STATIC_CLIENT_CONFIG: case RPC_FIND_NEXT_CLIENT:
    case RPC_GET_CLIENT_CONFIG: case RPC_GET_USERS: case RPC_GET_USER_NAME_FROM_ID: case RPC_GET_GROUPS:
    case RPC_GET_GROUP_NAME: case RPC_GET_GROUP_ACCESS: case RPC_GET_TARGET_GROUPS: case RPC_GET_TARGET_USERS:
    case RPC_GET_TARGET_CHAP_ACCESS: case RPC_GET_CHAP_ACCESS: case RPC_GET_TARGET_EX_GROUPS:
    case RPC_GET_TARGET_EX_USERS: case RPC_GET_TARGET_EX_CHAP_ACCESS: case RPC_GET_SNAPSHOT_COUNT:
    case RPC_GET_SNAPSHOT: case RPC_GET_SNAPSHOTS: case RPC_GET_SNAPSHOT_BY_NAME: case RPC_GET_CURRENT_SNAPSHOT:
    case RPC_GET_SNAPSHOT_STAT: case RPC_GET_SNAPSHOT_ENABLED: case RPC_GET_SCSI_DEVICES:
    case RPC_FILE_IS_EXIST: case RPC_FILE_PATH_IS_EXIST: case RPC_GET_OS_VERSION: case RPC_GET_DRIVE_TYPE:
    case RPC_GET_DISK_SIZE: case RPC_GET_VOLUME_SIZE: case RPC_GET_LOGICAL_DRIVES:
    case RPC_GET_REMOTE_COMPUTER_NAME: case RPC_GET_HOST_IP_ADDRESS: case RPC_GET_FILE_ATTRIBUTES:
    case RPC_GET_DISK_FREE_SPACE_EX: case RPC_GET_REMOTE_TEMP_PATH: case RPC_GET_HOST_IP_ADDRESS6:
    case RPC_RESOLVE_MANAGEMENT_PATH: case RPC_INQUIRY: case RPC_READ_CAPS: case RPC_GET_VOLUME_NAME:
    case RPC_GET_VOLUMES: case RPC_GET_VOLUME_MOUNT_POINT: case RPC_READ_LOG_BUFFER: case RPC_GET_LOG_LINES:
    case RPC_READ_LOG_LINES: case RPC_GET_APPLICATION_SYNC_STATUS: case RPC_GET_APPLICATION_DIFFER_DATA:
    case RPC_FIND_NEXT_APPLICATION: case RPC_GET_APPLICATION_CONFIG: case RPC_SMTP_GET_HEADER:
    case RPC_GET_MID_BY_ID: case RPC_NO_OPERATION:
        return true;
    default:
        return false;
    }
}

// Whether an idle connection is still open: between requests nothing is
// due from the server, so a readable socket means it closed its end
// (idle time-out, restart) or broke the protocol.
bool IdleConnectionOpen(int socket)
{
    if (socket < 0) return false;
    pollfd idle{socket, POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&idle, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

}  // namespace

// ---- reply fields ----

int RpcClientSend(int socket, const void* data, size_t length)
{
    int error = 0;
    const RpcIo io = RpcSendAll(socket, data, length, &error);
    return IoCode(io, error);
}

int RpcClientRecv(int socket, void* buffer, size_t length)
{
    int error = 0;
    const RpcIo io = RpcRecvAll(socket, buffer, length, &error);
    return IoCode(io, error);
}

int RpcReplyStream::Fixed(void* out, size_t length)
{
    return RpcClientRecv(mSocket, out, length);
}

int RpcReplyStream::Skip(size_t length)
{
    char scratch[4096];
    while (length) {
        size_t part = length < sizeof scratch ? length : sizeof scratch;
        int code = Fixed(scratch, part);
        if (code) return code;
        length -= part;
    }
    return 0;
}

int RpcReplyStream::String(char* buffer, size_t capacity)
{
    uint16_t length = 0;
    int code = Fixed(&length, sizeof length);
    if (code) return code;
    std::vector<char> text(length);
    code = Fixed(text.data(), text.size());
    if (code || capacity == 0 || buffer == nullptr) return code;

    size_t copied = length < capacity ? length : capacity;
    std::memcpy(buffer, text.data(), copied);
    char* zero = static_cast<char*>(std::memchr(buffer, 0, copied));
    if (zero)
        std::memset(zero, 0, copied - static_cast<size_t>(zero - buffer));
    else
        buffer[copied < capacity ? copied : capacity - 1] = 0;  // a text always ends inside the buffer
    return 0;
}

int RpcReplyStream::SizedList(void* buffer, DWORD* size, int* result)
{
    DWORD capacity = *size;
    int code = U32(size);
    if (code || *result != 0) return code;
    if (*size <= capacity) return Fixed(buffer, *size);
    if (*size - capacity > kMaxDroppedListBytes) return -EPROTO;
    if (capacity) {
        code = Fixed(buffer, capacity);
        if (code) return code;
    }
    *result = RC_BUFFER_TOO_SMALL;
    return Skip(*size - capacity);
}

// ---- the frame ----

// The turn stays held after the call: ReleaseTurn lets go of it.
void CRemoteCallClient::TakeTurn()
{
    WaitForSingleObject(m_hEvent, INFINITE);
    EnterCriticalSection(&m_CriticalSection);
}

// As TakeTurn, when the turn came in time.
bool CRemoteCallClient::TakeTurnWithin(uint32_t waitMs)
{
    if (WaitForSingleObject(m_hEvent, waitMs) != WAIT_OBJECT_0) return false;
    EnterCriticalSection(&m_CriticalSection);
    return true;
}

void CRemoteCallClient::MarkNotAnswering()
{
    if (!m_bNotAnswering.exchange(true)) m_bStateChanged = 1;
}

void CRemoteCallClient::ReleaseTurn()
{
    SetEvent(m_hEvent);
    LeaveCriticalSection(&m_CriticalSection);
}

void CRemoteCallClient::DropConnection()
{
    if (m_bConnected) m_bStateChanged = 1;
    int socket = m_hSocket.exchange(-1);
    if (socket >= 0) ::close(socket);
    m_bConnected = 0;
}

int CRemoteCallClient::Exchange(int socket, const RpcWriter& request, const ReadReply& read, int* result, bool* sent,
                                const std::function<bool(int)>& answerBegins)
{
    if (sent) *sent = false;
    if (socket < 0) return RC_CLIENT_NOT_CONNECTED;
    int code = RpcClientSend(socket, request.data(), request.size());
    if (code) return code;
    if (sent) *sent = true;
    if (answerBegins && !answerBegins(socket)) return -EAGAIN;
    int32_t answer = 0;
    code = RpcClientRecv(socket, &answer, sizeof answer);
    if (code) return code;
    *result = answer;
    if (!read) return 0;
    RpcReplyStream stream(socket);
    return read(stream, result);
}

bool CRemoteCallClient::LastRequestFailedOnTheWay()
{
    return t_failedOnTheWay;
}

void CRemoteCallClient::ForgetLastRequest()
{
    t_failedOnTheWay = false;
}

DWORD CRemoteCallClient::Request(uint32_t command, const BuildRequest& build, const ReadReply& read)
{
    t_failedOnTheWay = false;
    RpcWriter request(sizeof(RPC_COMMAND) + kRpcMaxParameterBytes);
    request.U32(command);
    request.U32(0);
    if (build) build(request);
    request.PatchU32(4, static_cast<uint32_t>(request.size() - sizeof(RPC_COMMAND)));
    if (!request.ok()) return static_cast<DWORD>(RC_CLIENT_NO_MEMORY);

    t_failedOnTheWay = true;
    // A server that stopped answering is not asked again until the
    // reconnect thread's handshake works: nothing waits on it meanwhile.
    if (m_bNotAnswering) return static_cast<DWORD>(RC_CLIENT_NOT_ANSWERING);
    const bool reads = ChangesNothing(command);
    m_bWaitState = 1;
    const bool triedConnect = ReopenIfClosed();
    if (m_bNotAnswering) return static_cast<DWORD>(RC_CLIENT_NOT_ANSWERING);
    // A read waits for an earlier request no longer than for an answer.
    if (!TakeTurnWithin(reads ? kRpcClientAnswerTimeoutMs : INFINITE))
        return static_cast<DWORD>(m_bNotAnswering ? RC_CLIENT_NOT_ANSWERING : RC_CLIENT_BUSY);
    int result = 0;
    bool sent = false;
    int code = ExchangeTimed(request, read, reads, &result, &sent);
    ReleaseTurn();
    // Once more on a fresh connection, when that cannot run the command
    // twice; a server that did not answer is not asked twice.
    if (code != 0 && code != RC_CLIENT_NOT_ANSWERING && (!sent || reads) && !triedConnect && m_bEverConnected &&
        Connect() == 0) {
        TakeTurn();
        result = 0;
        code = ExchangeTimed(request, read, reads, &result, nullptr);
        ReleaseTurn();
    }
    if (code != 0) return static_cast<DWORD>(code);
    t_failedOnTheWay = false;
    m_bWaitState = 0;
    // Only failures count: positive results are values (counts, masks).
    if (result < 0) m_lLastServerResult = result;
    return static_cast<DWORD>(result);
}

int CRemoteCallClient::ExchangeTimed(const RpcWriter& request, const ReadReply& read, bool reads, int* result,
                                     bool* sent)
{
    const int socket = m_hSocket.load();
    if (socket >= 0)
        RpcSetSocketTimeouts(socket, kRpcClientSocketTimeoutMs, reads ? kRpcClientAnswerTimeoutMs : kRpcClientSocketTimeoutMs);
    int code = reads ? Exchange(socket, request, read, result, sent,
                                [this](int fd) { return AnswerBeginsOrServerAnswers(fd); })
                     : Exchange(socket, request, read, result, sent);
    if (code == -EAGAIN || code == -EWOULDBLOCK) {
        // A late answer would be read as the next request's: the connection goes.
        code = RC_CLIENT_NOT_ANSWERING;
        MarkNotAnswering();
    }
    if (code != 0) DropConnection();
    return code;
}

bool CRemoteCallClient::ReopenIfClosed()
{
    TakeTurn();
    const bool open = IdleConnectionOpen(m_hSocket.load());
    if (!open) DropConnection();
    ReleaseTurn();
    // Only a server this client has logged in to before: a refused login is
    // not tried again at every request.
    if (open || !m_bEverConnected) return false;
    Connect();
    return true;
}

// ---- handshake operations ----

DWORD CRemoteCallClient::RemoteCallGetVersion(char* Version, DWORD BufferLen)
{
    return Request(RPC_GET_VERSION, nullptr,
        [&](RpcReplyStream& in, int*) { return in.String(Version, BufferLen); });
}

DWORD CRemoteCallClient::RemoteCallCheckPassword()
{
    DWORD accepted = 0;
    bool completed = false;
    Request(
        RPC_CHECK_PASSWORD,
        [&](RpcWriter& out) {
            std::lock_guard lock(mSettingsLock);
            out.String(m_strUser);
            out.String(m_strPassword);
        },
        [&](RpcReplyStream& in, int*) {
            int code = in.U32(&accepted);
            completed = code == 0;
            return code;
        });
    // A transport failure is a refusal.
    return completed ? accepted : 0;
}

DWORD CRemoteCallClient::GetServiceName(char* lpServiceName, DWORD ServiceNameLen)
{
    return Request(RPC_GET_SERVICE_NAME, nullptr,
        [&](RpcReplyStream& in, int*) { return in.String(lpServiceName, ServiceNameLen); });
}

DWORD CRemoteCallClient::CheckValid()
{
    char name[256] = {};
    DWORD result = GetServiceName(name, sizeof name);
    if (result == 0 && std::strcmp(name, kRpcServiceName) != 0) return static_cast<DWORD>(RC_CLIENT_NOT_OUR_SERVICE);
    return result;
}
