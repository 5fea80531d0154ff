// SendTargets discovery: asks a portal for its targets and keeps them on
// the session's list.
#include "iscsi/initiator.h"
#include "iscsi/bhs_fields.h"
#include "iscsi/initiator_internal.h"

#include "iscsi/negotiate.h"
#include "platform/pal.h"
#include "iscsi/textkeys.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <string_view>

using namespace initiator_detail;

namespace {

// Asks a portal for its targets and appends them to the session's discovered list.
// iscsi_discover_get_targets connects, logs in, calls sendtargets, logs out and closes.
// sendtargets sends one Text Request, and receiveText gathers the complete answer, requesting
// continuations as needed, before parseTargets feeds it to a TargetList. The order matters because
// names and addresses may be split between responses, and an address belongs to the name before
// it.
constexpr uint32_t kTextRequestCapacity = 48;
constexpr uint8_t kFinal = 0x80;
// Continuations of one answer; the text cap ends a long answer well before.
constexpr int kMaxTextResponses = 1024;

constexpr std::string_view kTargetNameKey = "TargetName=";
constexpr std::string_view kTargetAddressKey = "TargetAddress=";

// Returns the result it is given, so a caller can log, reset the state and return in one
// statement. The connection stays open; closing it is left to the caller.
int failDiscovery(iscsi_conn* conn, const char* message, int result) {
    PAL_Log("%s", message);
    conn->state = ISCSI_CONN_IDLE;
    return result;
}

// A Text Request: the first carries the key, a continuation is empty and
// names the target's transfer tag (RFC 7143 10.10.4).
iscsi_pdu_incore* textRequest(iscsi_session* session, uint32_t taskTag, uint32_t transferTag) {
    const bool first = transferTag == kReservedTag;
    // "SendTargets=All" with its terminating zero takes 16 bytes and fits the 48 reserved; a
    // continuation gets no data buffer.
    PduPtr request(NewRequest(session, ISCSI_OP_TEXT, kFinal, taskTag, session->cmd_sn,
                              first ? kTextRequestCapacity : 0));
    if (request == nullptr) return nullptr;
    bhs::set_ttt(request->bhs, transferTag);
    if (first && add_key_value(request.get(), "SendTargets", "All") != 0) return nullptr;
    return request.release();
}

// Reads the Text Responses of one request and gathers their text, which a
// target may split anywhere across them.
int receiveText(iscsi_session* session, uint32_t taskTag, std::string* text) {
    iscsi_conn* conn = session->conn;
    // NOP-Ins use up this count too, so a target that only sends pings cannot hold the loop
    // forever.
    for (int received = 0; received < kMaxTextResponses; ++received) {
        int error = 0;
        PduPtr response = ReceivePdu(conn, &error);
        if (response == nullptr)
            return failDiscovery(conn, "Problem receiving the sendTargetsPDU while logging in", error);
        if (bhs::opcode(response->bhs) == ISCSI_OP_NOP_IN) {
            TakeSequenceNumbers(session, response.get());
            AnswerNopIn(session, response.get());
            continue;
        }
        // Compares the full opcode byte and the task tag, so a response to another task ends the
        // discovery instead of mixing into its text.
        if (bhs::opcode_byte(response->bhs) != ISCSI_OP_TEXT_RSP || bhs::itt(response->bhs) != taskTag)
            return failDiscovery(conn, "Did not get a text response after  sending the SendTargets pdu", -1);
        // Done before a continuation is built, because that request carries the session's CmdSN
        // and the connection's ExpStatSN.
        TakeSequenceNumbers(session, response.get());
        const uint32_t length = pdu_data_length(response.get());
        // Checked before appending, so the gathered text does not grow past the limit.
        if (text->size() + length > ISCSI_DISCOVERY_MAX_TEXT)
            return failDiscovery(conn, "SendTargets answer longer than the initiator accepts", -1);
        if (length != 0) text->append(reinterpret_cast<const char*>(response->data), length);
        const uint32_t transferTag = bhs::ttt(response->bhs);
        if (transferTag == kReservedTag) return 0;
        // The continuation keeps the task tag and returns the target's transfer tag, which ties it
        // to the same answer.
        PduPtr more(textRequest(session, taskTag, transferTag));
        if (more == nullptr) return failDiscovery(conn, "Problem sending the sendTargets PDU", -1);
        int rc = send_pdu(conn, more.get());
        if (rc != 0) return failDiscovery(conn, "Problem sending the sendTargets PDU", rc);
    }
    return failDiscovery(conn, "SendTargets answer did not end", -1);
}

// "a.b.c.d[:port][,tag]"; false for anything else (IPv6 and host names are
// not kept: the list holds IPv4 portals only).
bool parsePortal(std::string_view text, iscsi_discovered_portal* portal) {
    // Cuts the group tag first, then splits at the first colon: "a.b.c.d:3260,1" becomes address
    // a.b.c.d and port 3260. A bracketed IPv6 address also splits at a colon and is then refused
    // by inet_pton.
    text = text.substr(0, text.find(','));
    std::string_view address = text, port;
    if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char addressText[INET_ADDRSTRLEN] = {};
    // The strict bound leaves room for the terminating zero that inet_pton needs, since a
    // string_view has none.
    if (address.empty() || address.size() >= sizeof addressText) return false;
    memcpy(addressText, address.data(), address.size());
    in_addr parsed{};
    if (inet_pton(AF_INET, addressText, &parsed) != 1) return false;
    unsigned long number = ISCSI_DEFAULT_PORT;
    if (!port.empty()) {
        // Digits only and at most five of them, so stoul cannot throw. 99999 passes here and fails
        // the range test below. An empty port, as in "a.b.c.d:", keeps the default.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        number = std::stoul(std::string(port));
        if (number == 0 || number > 0xFFFF) return false;
    }
    // Written only after both parts have passed, so a refused text leaves the portal unchanged.
    // The address is in network order, the port in host order.
    portal->address = parsed.s_addr;
    portal->port = static_cast<uint16_t>(number);
    return true;
}

// Appends targets to the session's list in the order announced. m_tail is the address of the link
// to fill next, so an empty list needs no special case. Entries from earlier discoveries are kept,
// count towards the limit and are not checked for duplicates. The session must outlive this
// object, whose destructor completes the last target.
class TargetList {
public:
    explicit TargetList(iscsi_session* session) : m_session(session) {
        m_tail = &session->discovered;
        while (*m_tail != nullptr) {
            m_tail = &(*m_tail)->next;
            ++m_count;
        }
    }
    ~TargetList() { finishCurrent(); }

    void addTarget(std::string_view name) {
        // Runs before the limit check, so when a target is left out, m_current is null and its
        // addresses are not added to the previous target.
        finishCurrent();
        if (m_count >= ISCSI_DISCOVERY_MAX_TARGETS) {
            // The count moves past the limit here, so the message is logged once however many
            // targets follow.
            if (m_count++ == ISCSI_DISCOVERY_MAX_TARGETS)
                PAL_Log("SendTargets: more than %u targets announced; the rest are left out",
                        ISCSI_DISCOVERY_MAX_TARGETS);
            return;
        }
        auto* node = static_cast<iscsi_discovered_target*>(PAL_Alloc(sizeof(iscsi_discovered_target)));
        // m_current is already null, so the addresses of a target that could not be stored are
        // skipped too.
        if (node == nullptr) return;
        // Zeroing ends the list at this node, terminates a name cut to fit, and leaves unused
        // portal entries zero.
        memset(node, 0, sizeof *node);
        size_t length = name.size() < ISCSI_NAME_MAX - 1 ? name.size() : ISCSI_NAME_MAX - 1;
        memcpy(node->name, name.data(), length);
        *m_tail = node;
        m_tail = &node->next;
        m_current = node;
        m_portals = 0;
        ++m_count;
    }

    void addPortal(std::string_view text) {
        if (m_current == nullptr || m_portals >= ISCSI_DISCOVERY_MAX_PORTALS) return;
        // The index moves only on success, so the next address reuses the slot of one that could
        // not be parsed.
        if (parsePortal(text, &m_current->portals[m_portals])) ++m_portals;
    }

private:
    // A target announced without an address is reached where it was found.
    void finishCurrent() {
        // Also applies when addresses were announced but none could be parsed, for example IPv6
        // ones only.
        if (m_current != nullptr && m_portals == 0) {
            m_current->portals[0].address = m_session->target_address;
            m_current->portals[0].port = static_cast<uint16_t>(m_session->target_port);
        }
        m_current = nullptr;
    }

    iscsi_session* m_session;
    iscsi_discovered_target** m_tail;
    iscsi_discovered_target* m_current = nullptr;
    int m_portals = 0;
    uint32_t m_count = 0;
};

// Walks the zero-ended strings of the answer; an empty string ends it.
void parseTargets(iscsi_session* session, std::string_view text) {
    TargetList list(session);
    while (!text.empty()) {
        size_t end = text.find('\0');
        // Without a final zero, end is npos and the item takes the rest of the text; the test at
        // the bottom then ends the loop. Strings with other keys are passed over.
        std::string_view item = text.substr(0, end);
        if (item.empty()) break;
        if (item.substr(0, kTargetNameKey.size()) == kTargetNameKey)
            list.addTarget(item.substr(kTargetNameKey.size()));
        else if (item.substr(0, kTargetAddressKey.size()) == kTargetAddressKey)
            list.addPortal(item.substr(kTargetAddressKey.size()));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// Needs a connection that is already logged in. On failure the list is unchanged, because parsing
// starts only after the answer is complete.
int sendtargets(iscsi_session* session) {
    if (session == nullptr || session->conn == nullptr) return -1;
    iscsi_conn* conn = session->conn;
    const uint32_t taskTag = NextTaskTag(session);
    PduPtr request(textRequest(session, taskTag, kReservedTag));
    if (request == nullptr) return failDiscovery(conn, "Problem sending the sendTargets PDU", -1);
    int rc = send_pdu(conn, request.get());
    if (rc != 0) return failDiscovery(conn, "Problem sending the sendTargets PDU", rc);
    std::string text;
    rc = receiveText(session, taskTag, &text);
    if (rc != 0) return rc;
    parseTargets(session, text);
    return 0;
}

int iscsi_discover_get_targets(iscsi_session* session, uint32_t targetAddress, uint16_t port) {
    if (session == nullptr) return -1;
    init_login_params(session, targetAddress, port, 1, 0);
    // Asks for a new record, which closes a connection the session still has. A failure here needs
    // no close_connection, since create_connection releases what it opened.
    int rc = create_connection(session, 0, 1);
    if (rc != 0) {
        PAL_Log("Problem connecting to the network, error code %x", static_cast<unsigned>(rc));
        return rc;
    }
    rc = iscsi_cmd_login(session, nullptr, nullptr, nullptr);
    if (rc != 0) {
        PAL_Log("Problem logging into network entity");
        close_connection(session);
        return rc;
    }
    rc = sendtargets(session);
    if (rc != 0) {
        PAL_Log("Problem will sending the SendTargets command");
        close_connection(session);
        return rc;
    }
    // A failed logout is only logged: the targets are already on the list, and the connection is
    // closed either way.
    if (iscsi_cmd_logout(session) == -1) PAL_Log("Problem logging out of network entity");
    close_connection(session);
    return 0;
}
