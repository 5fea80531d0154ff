// Commands 205 and 206: the request fields, the flat probe functions and
// the replies.
#include "service/rpc_portal_probe_commands.h"

#include "service/management_portal_probes.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

namespace {

// A str(256) field: host, CHAP name, CHAP secret or target name. One that
// fills the whole field has no room for its terminator and is refused
// rather than cut into another name or secret.
constexpr size_t kNameField = 256;

struct WireName {
    std::string text;
    bool fits = false;
};

WireName ReadName(RpcReader& params)
{
    WireName name;
    name.text = params.String(kNameField + 1);
    // The size must stay below 256: 255 bytes pass, 256 are refused, and so is a text with a zero
    // byte, which c_str() would cut short.
    name.fits = name.text.size() < kNameField && !params.TextHoldsZero();
    return name;
}

struct PortalRequest {
    WireName host;
    uint16_t port = 0;
    WireName user;
    WireName secret;

    // Members are initialised in the order they are declared, not as listed here, and each
    // initialiser consumes request bytes. The declarations must therefore keep the wire order:
    // host, port, user, secret.
    explicit PortalRequest(RpcReader& params)
        : host(ReadName(params)), port(params.U16()), user(ReadName(params)), secret(ReadName(params))
    {
    }
    bool fits() const { return host.fits && user.fits && secret.fits; }
};

RpcVerdict IscsiDiscovery(RpcCall& call)
{
    PortalRequest portal(call.params);
    const uint32_t capacity = RpcCapCapacity(call.params.U32());
    const uint32_t findAll = call.params.U32();
    // One check covers all the reads above, before memory is allocated or a portal contacted.
    if (!call.params.ok()) return RpcVerdict::Close;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(capacity);
    } catch (const std::bad_alloc&) {
        return RpcVerdict::Close;
    }
    DWORD size = capacity;
    // Stays the answer when a name does not fit; the probe is then not called.
    int result = -ENAMETOOLONG;
    if (portal.fits()) {
        result = iscsi_discovery(portal.host.text.c_str(), portal.port, portal.user.text.c_str(),
                                 portal.secret.text.c_str(), capacity ? buffer.data() : nullptr, &size, findAll);
    } else {
        // Size still holds the capacity here; left so, with 4096 asked for, the reply would be
        // told of 4096 bytes that no probe wrote.
        size = 0;
    }
    RpcReplySizedList(call.reply, result, buffer.data(), size, capacity);
    return RpcVerdict::Reply;
}

RpcVerdict IscsiQueryInfo(RpcCall& call)
{
    PortalRequest portal(call.params);
    WireName target = ReadName(call.params);
    if (!call.params.ok()) return RpcVerdict::Close;
    // Both records go into the reply whatever the result, so they start zeroed: a refused request
    // sends zeros rather than stack contents, and the reply keeps its length.
    _INQUIRYDATA inquiry{};
    _READ_CAPACITY_DATA_EX caps{};
    int result = -ENAMETOOLONG;
    if (portal.fits() && target.fits)
        result = iscsi_query_info(portal.host.text.c_str(), portal.port, portal.user.text.c_str(),
                                  portal.secret.text.c_str(), target.text.c_str(), &inquiry, &caps);
    call.reply.I32(result);
    call.reply.Raw(&inquiry, sizeof inquiry);
    call.reply.Raw(&caps, sizeof caps);
    return RpcVerdict::Reply;
}

}  // namespace

void RegisterPortalProbeCommands(RpcCommandTable& table)
{
    table.Register(RPC_ISCSI_DISCOVERY, RpcAccess::LoggedIn, IscsiDiscovery);
    table.Register(RPC_ISCSI_QUERY_INFO, RpcAccess::LoggedIn, IscsiQueryInfo);
}
