#include "service/rpc_handshake.h"

#include "configdb/server_config_fields.h"
#include "eventlog/eventlog.h"

#include <cstring>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kLoginField = sizeof(_REMOTE_CONTROL::UserName);

// The text as a zero-padded field of the block's width: a stored field may
// fill all 256 bytes without a terminator, a received text is cut there.
void ToField(const char* text, size_t length, unsigned char* field)
{
    std::memset(field, 0, kLoginField);
    size_t n = strnlen(text, length < kLoginField ? length : kLoginField);
    std::memcpy(field, text, n);
}

unsigned char FieldDifference(const unsigned char* a, const unsigned char* b)
{
    unsigned char difference = 0;
    for (size_t i = 0; i < kLoginField; i++) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference;
}

RpcVerdict GetVersion(RpcCall& call)
{
    call.reply.I32(0);
    call.reply.String(kRpcProtocolVersion);
    return RpcVerdict::Reply;
}

RpcVerdict CheckPassword(RpcCall& call)
{
    std::string user = call.params.String(kRpcNameCap);
    std::string password = call.params.String(kRpcNameCap);
    if (!call.params.ok()) return RpcVerdict::Close;

    _REMOTE_CONTROL live{};
    const RpcServerView* server = call.connection.server;
    if (server && server->readRemoteControl) server->readRemoteControl(&live);
    // Without a login block nobody logs in.
    // A name or password with more text after a zero byte is never the
    // stored one, whatever its part before the zero.
    bool matches = server && server->readRemoteControl && !call.params.TextHoldsZero() &&
        RpcLoginMatches(live, user, password);
    const char* reason = "wrong user name or password";
    if (matches && !RpcLoginAllowedFrom(live, call.connection.peerLoopback)) {
        matches = false;
        reason = "the default password is accepted only from this host until it is changed";
    }
    // Every refusal reaches the security record; the same one again within
    // a minute is counted there.
    if (!matches)
        SysLogSecurity(nullptr, kLogWarning, "Quarvell X control login refused from %s for the user \"%s\": %s.",
            call.connection.peer.c_str(), user.c_str(), reason);
    explicit_bzero(&live, sizeof live);
    explicit_bzero(password.data(), password.size());

    // The latest attempt decides: a wrong login also ends an earlier one.
    call.connection.loggedIn = matches;
    call.reply.I32(0);
    call.reply.U32(matches ? 1 : 0);
    return RpcVerdict::Reply;
}

RpcVerdict GetHostName(RpcCall& call)
{
    char name[256] = {};
    int result = gethostname(name, sizeof name - 1);
    call.reply.I32(result);
    call.reply.String(name);
    return RpcVerdict::Reply;
}

RpcVerdict GetServiceName(RpcCall& call)
{
    call.reply.I32(0);
    call.reply.String(kRpcServiceName);
    return RpcVerdict::Reply;
}

RpcVerdict NoOperation(RpcCall& call)
{
    call.reply.I32(0);
    return RpcVerdict::Reply;
}

}  // namespace

bool RpcLoginMatches(const _REMOTE_CONTROL& stored, const std::string& user, const std::string& password)
{
    unsigned char want[kLoginField], got[kLoginField];
    unsigned char difference = 0;

    ToField(stored.UserName, kLoginField, want);
    ToField(user.c_str(), user.size(), got);
    difference |= FieldDifference(want, got);

    ToField(stored.Password, kLoginField, want);
    ToField(password.c_str(), password.size(), got);
    difference |= FieldDifference(want, got);
    difference |= static_cast<unsigned char>(user.size() > kLoginField || password.size() > kLoginField);
    // An empty stored login would let anybody in: it admits nobody.
    difference |= static_cast<unsigned char>(stored.UserName[0] == 0 || stored.Password[0] == 0);

    explicit_bzero(want, sizeof want);
    explicit_bzero(got, sizeof got);
    return difference == 0;
}

bool RpcLoginAllowedFrom(const _REMOTE_CONTROL& stored, bool loopback)
{
    if (loopback) return true;
    return strncmp(stored.Password, kRemoteControlDefaultPassword, sizeof stored.Password) != 0;
}

void RegisterHandshakeCommands(RpcCommandTable& table)
{
    table.Register(RPC_GET_VERSION, RpcAccess::Handshake, GetVersion);
    table.Register(RPC_CHECK_PASSWORD, RpcAccess::Handshake, CheckPassword);
    table.Register(RPC_GET_SERVICE_NAME, RpcAccess::Handshake, GetServiceName);
    table.Register(RPC_GET_HOST_NAME, RpcAccess::LoggedIn, GetHostName);
    table.Register(RPC_NO_OPERATION, RpcAccess::LoggedIn, NoOperation);
}
