/*
 * Probes another iSCSI portal as an initiator, either listing its targets or reading one target's
 * INQUIRY data and capacity. Both entry points first resolve the host to one IPv4 address and then
 * work through ProbeSession objects, whose destructor ends the session on every return path.
 * Discovery uses one session for the target list and, when asked, a further one for each target
 * found. ReadCapacity serves both paths and leaves its record untouched when it fails, so its
 * callers prepare the fields beforehand.
 */
#include "service/management_portal_probes.h"

#include "common/result_codes.h"
#include "iscsi/initiator.h"
#include "scsi/unit_seams.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace {

constexpr uint8_t kDeviceTypeMask = 0x1F;
// Outside the range 0 to 31 that kDeviceTypeMask lets through, so a failed probe cannot be
// mistaken for a device type.
constexpr ULONG kProbeFailed = 0xFFFFFFFFu;

// The first IPv4 address of a host name or dotted address, network order.
int ResolveIPv4(const char* host, uint32_t* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &results);
    if (rc != 0 || results == nullptr) {
        if (results != nullptr) freeaddrinfo(results);
        // errno means something only with EAI_SYSTEM. The resolver's other codes are not errno
        // values, so they become -EHOSTUNREACH.
        return rc == EAI_SYSTEM && errno != 0 ? -errno : -EHOSTUNREACH;
    }
    *address = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(results);
    return 0;
}

uint16_t PortalPort(USHORT port)
{
    return port != 0 ? port : ISCSI_DEFAULT_PORT;
}

// One initiator session under the service's name, ended whatever happens.
class ProbeSession {
public:
    ProbeSession() { iscsi_session_init(&m_session, SCSI_SERVICE_INITIATOR); }
    ~ProbeSession() { iscsi_session_terminate(&m_session); }
    // A copy would terminate the same session state a second time in its own destructor.
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;
    iscsi_session* get() { return &m_session; }

private:
    iscsi_session m_session;
};

// READ CAPACITY (16), else (10) with only the low 32 bits of the address.
int ReadCapacity(iscsi_session* session, _READ_CAPACITY_DATA_EX* caps)
{
    uint64_t lastLba = 0;
    uint32_t blockLength = 0;
    // Any failure here, not just an unsupported command, leads to the (10) form. The address is
    // that of the last block, not a count: 2097152 blocks give 2097151.
    int rc = iscsi_scsi_read_caps16(session, 0, &lastLba, &blockLength);
    if (rc == 0) {
        caps->LogicalBlockAddress = static_cast<int64_t>(lastLba);
        caps->BytesPerBlock = blockLength;
        return 0;
    }
    uint32_t lastLba32 = 0;
    // The result of this second command is the one answered when both fail; the first one's is
    // dropped.
    rc = iscsi_scsi_read_caps(session, 0, &lastLba32, &blockLength);
    if (rc == 0) {
        caps->LogicalBlockAddress = lastLba32;
        caps->BytesPerBlock = blockLength;
    }
    return rc;
}

// Logs in to one target, reads what query info answers and logs out; the
// result of the first failing step.
int QueryTarget(uint32_t address, uint16_t port, const char* user, const char* secret, const char* target,
                _INQUIRYDATA* inquiry, _READ_CAPACITY_DATA_EX* caps)
{
    ProbeSession probe;
    int rc = iscsi_login(probe.get(), 0, address, port, target, user, secret);
    if (rc != 0) return rc;
    rc = iscsi_scsi_inquiry(probe.get(), 0, inquiry);
    if (rc == 0) {
        // Cleared because ReadCapacity writes nothing when both commands fail; BytesPerBlock then
        // keeps what the caller had in it.
        caps->LogicalBlockAddress = 0;
        rc = ReadCapacity(probe.get(), caps);
    }
    // Once logged in, the logout is sent even after a failed command. Its own result counts only
    // when everything before it succeeded.
    int logout = iscsi_logout(probe.get());
    return rc != 0 ? rc : logout;
}

// The device type and capacity of one discovered target; all ones where
// the login or INQUIRY failed.
void ProbeDiscovered(uint32_t address, uint16_t port, const char* user, const char* secret,
                     _DISCOVERED_TARGET* record)
{
    // Each target gets its own session, so the discovery session and its target list are not
    // disturbed.
    ProbeSession probe;
    if (iscsi_login(probe.get(), 0, address, port, record->TargetName, user, secret) != 0) {
        record->DeviceType = kProbeFailed;
        record->LogicalAddress = ~0ull;
        return;
    }
    _INQUIRYDATA inquiry{};
    if (iscsi_scsi_inquiry(probe.get(), 0, &inquiry) != 0) {
        iscsi_logout(probe.get());
        record->DeviceType = kProbeFailed;
        record->LogicalAddress = ~0ull;
        return;
    }
    record->DeviceType = inquiry.DeviceType & kDeviceTypeMask;
    _READ_CAPACITY_DATA_EX caps{};
    // A failed capacity read is not marked with all ones: the device type stays valid, and address
    // and block size keep the zeros from FillRecord.
    if (ReadCapacity(probe.get(), &caps) == 0) {
        record->LogicalAddress = static_cast<uint64_t>(caps.LogicalBlockAddress);
        record->BlockSize = caps.BytesPerBlock;
    }
    iscsi_logout(probe.get());
}

void FillRecord(const iscsi_discovered_target& node, _DISCOVERED_TARGET* record)
{
    // Clears the whole record, since it is later copied out as raw bytes and the fields only a
    // probe fills must read as 0.
    memset(record, 0, sizeof *record);
    static_assert(sizeof record->TargetName == sizeof node.name);
    memcpy(record->TargetName, node.name, sizeof record->TargetName);
    // The name is passed to iscsi_login as a C string, so it must end inside the field.
    record->TargetName[sizeof record->TargetName - 1] = '\0';
    for (int i = 0; i < ISCSI_DISCOVERY_MAX_PORTALS; ++i) {
        record->Portals[i].Address = node.portals[i].address;
        record->Portals[i].Port = node.portals[i].port;
    }
}

}  // namespace

extern "C" {

int iscsi_discovery(const char* host, USHORT port, const char* user, const char* secret, void* buffer,
                    DWORD* size, DWORD findAll)
{
    if (host == nullptr || size == nullptr) return -EINVAL;
    uint32_t address = 0;
    int rc = ResolveIPv4(host, &address);
    if (rc != 0) return rc;
    // The target list is read from this session until the last record is written, so it has to
    // live through the loop below.
    ProbeSession discovery;
    rc = iscsi_discover_get_targets(discovery.get(), address, PortalPort(port));
    if (rc != 0) return rc;

    uint64_t count = 0;
    for (const iscsi_discovered_target* node = discovery.get()->discovered; node != nullptr; node = node->next)
        ++count;
    // Saved before *size is overwritten with the need. With room for two records and three targets
    // found, the caller gets the size of three, RC_BUFFER_TOO_SMALL and no records; no target is
    // logged in to.
    const DWORD capacity = *size;
    *size = static_cast<DWORD>(count * sizeof(_DISCOVERED_TARGET));
    // Finding no target is a success even with a null buffer, so this test stands before the
    // buffer check.
    if (count == 0) return 0;
    if (buffer == nullptr || capacity < *size) return RC_BUFFER_TOO_SMALL;

    auto* out = static_cast<_DISCOVERED_TARGET*>(buffer);
    for (const iscsi_discovered_target* node = discovery.get()->discovered; node != nullptr; node = node->next) {
        _DISCOVERED_TARGET record;
        FillRecord(*node, &record);
        // The login goes to the address and port that were asked, not to the portals listed in the
        // record. A failed probe marks its record and the loop goes on.
        if (findAll) ProbeDiscovered(address, PortalPort(port), user, secret, &record);
        memcpy(out++, &record, sizeof record);
    }
    return 0;
}

int iscsi_query_info(const char* host, USHORT port, const char* user, const char* secret, const char* target,
                     _INQUIRYDATA* inquiry, _READ_CAPACITY_DATA_EX* caps)
{
    if (host == nullptr || target == nullptr) return -EINVAL;
    // Stand in for a null inquiry or caps, so QueryTarget can write through both pointers without
    // checking.
    _INQUIRYDATA inquiryScratch{};
    _READ_CAPACITY_DATA_EX capsScratch{};
    uint32_t address = 0;
    int rc = ResolveIPv4(host, &address);
    if (rc != 0) return rc;
    return QueryTarget(address, PortalPort(port), user, secret, target, inquiry ? inquiry : &inquiryScratch,
                       caps ? caps : &capsScratch);
}

}  // extern "C"
