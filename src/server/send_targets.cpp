// SendTargets: which targets an initiator learns of, and where.
#include "server/send_targets.h"

#include "eventlog/eventlog.h"
#include "platform/pal.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/textkeys.h"
#include "platform/inetaddr.h"
#include "server/portal_server.h"
#include "server/pdu_build.h"
#include "server/target_access.h"
#include "targets/iscsi_target.h"
#include "targets/super_target.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Answers a SendTargets request with one text PDU. BuildSendTargetsReply fills the reply header,
// has readSelection turn the key's value into a filter, and walks the server's two target lists. A
// target that passes the filters and mayAccess adds its TargetName, and addPortals then adds its
// TargetAddress lines. That order carries meaning, since an address belongs to the name before it.
constexpr int kTextReplyBytes = 0x40000;
constexpr uint16_t kDefaultPort = 3260;
constexpr ULONG kPortalNotAnnounced = 2;

enum class Selection { All, Shared, Private, Named };

// Keywords are matched before names and in either letter case, and an empty value selects like
// "All". The name buffer is written just for Named.
Selection readSelection(const iscsi_pdu_incore* request, char* name, size_t size) {
    char value[ISCSI_NAME_MAX] = {};
    get_key_value("SendTargets", request, value, sizeof value);
    if (strcasecmp(value, "Shared") == 0) return Selection::Shared;
    if (strcasecmp(value, "Private") == 0) return Selection::Private;
    if (value[0] == '\0' || strcasecmp(value, "All") == 0) return Selection::All;
    snprintf(name, size, "%s", value);
    return Selection::Named;
}

// Only targets the connection could log in to are named.
bool mayAccess(CISCSITarget* target, const iscsi_session* session, int socket) {
    // This mode needs no client record, so the session is not examined.
    if (target->GetAuthorizationMode() == ISCSI_AUTH_MODE_NONE) return true;
    _CLIENTCONFIG client;
    FillClientFromConnection(session, socket, &client);
    const char* chapName = nullptr;
    // Results below ISCSI_ACCESS_REFUSE count as granted, so the order of those values matters
    // here. The CHAP name is an output this caller does not use.
    return DecideTargetAccess(target, session, &client, &chapName) < ISCSI_ACCESS_REFUSE;
}

class TextWriter {
public:
    explicit TextWriter(iscsi_pdu_incore* pdu) : m_pdu(pdu) {}
    void add(const char* key, const char* value) { add_key_value(m_pdu, key, value); }

private:
    iscsi_pdu_incore* m_pdu;
};

void addPortal4(TextWriter& text, const _ISCSI_TARGET_PORTAL& portal, int tag) {
    char address[netaddr::kMaxAddressText] = {};
    netaddr::inet_ntop4(reinterpret_cast<const BYTE*>(&portal.ulNatAddress), address, sizeof address);
    char value[96];
    if (portal.ulNatPort == kDefaultPort)
        snprintf(value, sizeof value, "%s,%d", address, tag);
    else
        snprintf(value, sizeof value, "%s:%d,%d", address, portal.ulNatPort, tag);
    text.add("TargetAddress", value);
}

// Brackets keep the colons of the address apart from the one before the port, as in
// "[fd00::1]:3261,2".
void addPortal6(TextWriter& text, const _ISCSI_TARGET_PORTAL6& portal, int tag) {
    char address[netaddr::kMaxAddressText] = {};
    netaddr::inet_ntop6(portal.NatAddress, address, sizeof address);
    char value[96];
    if (portal.ulNatPort == kDefaultPort)
        snprintf(value, sizeof value, "[%s],%d", address, tag);
    else
        snprintf(value, sizeof value, "[%s]:%d,%d", address, portal.ulNatPort, tag);
    text.add("TargetAddress", value);
}

// The portals of one target: the connection's own address first.
unsigned addPortals(CIocpServer* server, CISCSITarget* target, const iscsi_conn* conn, TextWriter& text) {
    unsigned announced = 0;
    // The tag rises only with an announced portal, so skipped entries leave no gaps and no two
    // portals of a target share a tag within one reply.
    int tag = 1;
    // The connection's address family picks the portal list: an IPv6 connection learns of no IPv4
    // portals, and the other way round.
    if (conn->address_family == STORED_AF_INET6) {
        _ISCSI_TARGET_PORTAL6 portals[ISCSI_MAX_PORTALS] = {};
        ULONG count = ISCSI_MAX_PORTALS;
        if (target->IsSuperTargetBase())
            server->GetTargetExPortal6(static_cast<CISCSITargetEx*>(target), portals, &count);
        else
            server->GetTargetPortal6(target, portals, &count);
        // The first pass takes portals on the connection's own address, the second the rest. With
        // portals A, B and C and a connection on B, B gets tag 1, A tag 2 and C tag 3.
        for (int pass = 0; pass < 2; ++pass)
            for (ULONG i = 0; i < count && i < ISCSI_MAX_PORTALS; ++i) {
                const _ISCSI_TARGET_PORTAL6& p = portals[i];
                bool local = memcmp(p.NatAddress, conn->local_address, 16) == 0;
                // The first term drops entries that belong to the other pass. A zero first byte
                // skips unfilled entries, and also addresses such as ::1.
                if (local != (pass == 0) || p.NatAddress[0] == 0 || p.ulNatPort == 0 || p.ulType == kPortalNotAnnounced)
                    continue;
                addPortal6(text, p, tag++);
                ++announced;
            }
        return announced;
    }
    _ISCSI_TARGET_PORTAL portals[ISCSI_MAX_PORTALS] = {};
    ULONG count = ISCSI_MAX_PORTALS;
    if (target->IsSuperTargetBase())
        server->GetTargetExPortal(static_cast<CISCSITargetEx*>(target), portals, &count);
    else
        server->GetTargetPortal(target, portals, &count);
    ULONG localAddress = 0;
    // Copied as raw bytes, so the comparison with ulNatAddress works in stored byte order.
    memcpy(&localAddress, conn->local_address, 4);
    for (int pass = 0; pass < 2; ++pass)
        for (ULONG i = 0; i < count && i < ISCSI_MAX_PORTALS; ++i) {
            const _ISCSI_TARGET_PORTAL& p = portals[i];
            bool local = p.ulNatAddress == localAddress;
            if (local != (pass == 0) || p.ulNatAddress == 0 || p.ulType == kPortalNotAnnounced) continue;
            addPortal4(text, p, tag++);
            ++announced;
        }
    return announced;
}

}  // namespace

// The request is read but not freed here, and stays the caller's, as does the returned reply.
iscsi_pdu_incore* BuildSendTargetsReply(CIocpServer* server, iscsi_pdu_incore* request, iscsi_session* session) {
    const uint32_t itt = bhs::itt(request->bhs);
    iscsi_pdu_incore* reply = alloc_pdu(0, kTextReplyBytes, 1);
    if (reply == nullptr) {
        SysLog("", kLogTrace, "iSER text response allocation failed: itt=0x%x dlen=%u", itt, pdu_data_length(request));
        return nullptr;
    }
    memset(reply->data, 0, kTextReplyBytes);
    char text[128] = {};
    const uint32_t length = pdu_data_length(request);
    // Copies at most 127 of the 128 zeroed bytes, so the text for the log keeps its terminator
    // whatever length the initiator sent.
    if (request->data != nullptr) memcpy(text, request->data, length < 127 ? length : 127);
    char escaped[4 * sizeof text];
    PAL_EscapeText(text, escaped, sizeof escaped);
    SysLog("", kLogTrace, "iSER text request: itt=0x%x cmdsn=%u expstatsn=%u dlen=%u text='%s'", itt,
           bhs::cmd_sn(request->bhs), bhs::exp_stat_sn(request->bhs), length, escaped);
    bhs::set_opcode(reply->bhs, ISCSI_OP_TEXT_RSP);
    bhs::set_flags(reply->bhs, bhs::kFinal);
    bhs::copy_itt(reply->bhs, request->bhs);
    bhs::set_ttt(reply->bhs, 0xFFFFFFFFu);  // no further part
    SetCommandWindow(reply, session, ExpCmdSnAfter(request, session));

    char named[ISCSI_NAME_MAX] = {};
    // Without the key the selection is Named with an empty name, which matches no named target, so
    // the reply goes out without targets.
    const Selection selection = has_key_value("SendTargets", request) ? readSelection(request, named, sizeof named)
                                                                       : Selection::Named;
    TextWriter writer(reply);
    unsigned targets = 0, addresses = 0;
    // Without a connection neither loop below runs, and the -1 is not used.
    const int socket = session->conn != nullptr ? static_cast<int>(session->conn->socket) : -1;
    for (CISCSITarget* t = g_IscsiTargetServer.FindFirstTarget(); t != nullptr && session->conn != nullptr;
         t = g_IscsiTargetServer.FindNextTarget(t)) {
        if (!t->GetEnabled() || (t->GetRuntimeProperties(nullptr) & TARGET_RUNTIME_ATTACHED) != 0) continue;
        if (!server->ServesPool(t->GetTargetConfigPtr()->PoolID)) continue;
        const bool shared = t->GetIsShared() != 0;
        if ((selection == Selection::Shared && !shared) || (selection == Selection::Private && shared)) continue;
        if (selection == Selection::Named && strcasecmp(named, t->GetTargetNamePtr()) != 0) continue;
        // A refused target is left out silently, so asking for it by name gives the same empty
        // list as asking for an unknown one.
        if (!mayAccess(t, session, socket)) continue;
        writer.add("TargetName", t->GetTargetNamePtr());
        addresses += addPortals(server, t, session->conn, writer);
        ++targets;
    }
    for (CISCSITargetEx* t = g_IscsiTargetServer.FindFirstTargetEx(); t != nullptr && session->conn != nullptr;
         t = g_IscsiTargetServer.FindNextTargetEx(t)) {
        if (!t->GetEnabled() || !server->ServesPool(t->GetTargetConfigExPtr()->PoolID)) continue;
        // Targets of this second list count as shared: "Shared", "All" and their own name reach
        // them, "Private" does not.
        if (selection == Selection::Private) continue;
        if (selection == Selection::Named && strcasecmp(named, t->GetTargetNamePtr()) != 0) continue;
        if (!mayAccess(t, session, socket)) continue;
        writer.add("TargetName", t->GetTargetNamePtr());
        addresses += addPortals(server, t, session->conn, writer);
        ++targets;
    }
    SysLog("", kLogTrace, "iSER text response ready: itt=0x%x dlen=%u targets=%u addresses=%u", itt, pdu_data_length(reply),
           targets, addresses);
    return reply;
}
