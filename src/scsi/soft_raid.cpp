// Software RAID set: construction, set-up by type, metadata and status.
#include "scsi/soft_raid.h"

#include "common/result_codes.h"
#include "platform/pal.h"
#include "platform/platform.h"
#include "scsi/raid_failover_helper.h"
#include "scsi/raid_member_requests.h"
#include "scsi/raid_write_intent.h"
#include "eventlog/eventlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kJournalBlockBytes = 4096;
constexpr size_t kJournalNameCapacity = 259;

// Journal names carry the target's name; anything but letters, digits, '.'
// and '_' becomes '_', so a name never leaves the journal folder.
std::string FileSafe(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!plain)
            c = '_';
    }
    if (out.find_first_not_of('.') == std::string::npos)
        out.assign(out.size(), '_');
    return out;
}

// Target names come from outside: logged with control characters escaped.
std::string Escaped(const std::string& text)
{
    char out[4 * 256 + 1];
    PAL_EscapeText(text.c_str(), out, sizeof(out));
    return out;
}

std::string ExecutableFolder()
{
    char path[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    ExtractFolder(path);
    return path;
}

}  // namespace

CSoftRaid::CSoftRaid(char* name, IDeviceImpl** members, ULONG count)
    : m_name(name != nullptr ? name : ""), m_logName(Escaped(m_name)), m_count(count)
{
    InitializeCriticalSection(&m_ioLock);
    if (members != nullptr)
        m_members.assign(members, members + count);
    else
        m_members.assign(count, nullptr);
    for (IDeviceImpl* member : m_members)
        m_journals.push_back(std::make_unique<CRaidFailoverHelper>(this, member, &m_ioLock));
}

CSoftRaid::~CSoftRaid()
{
    m_stop.store(1);
    // Every journal thread ends before any journal goes: a replay of one
    // may still reach the others through the set. They end before the
    // rebuild thread is joined, since a member coming back may start one.
    for (auto& journal : m_journals)
        journal->Stop();
    if (m_rebuildThread != nullptr) {
        WaitForSingleObject(m_rebuildThread, -1);
        CloseHandle(m_rebuildThread);
    }
    m_journals.clear();
    DeleteCriticalSection(&m_ioLock);
}

void CSoftRaid::Publish()
{
    m_capacity.store(m_header.Capacity);
    m_storedCount.store(m_header.MemberCount);
    m_ready.store(true);
}

void CSoftRaid::SetJournalFolder(const char* folder)
{
    m_journalFolder = folder != nullptr ? folder : "";
}

CRaidFailoverHelper* CSoftRaid::GetJournal(ULONG position) const
{
    return position < m_journals.size() ? m_journals[position].get() : nullptr;
}

IDeviceImpl* CSoftRaid::Member(ULONG position) const
{
    return position < m_count ? m_members[position] : nullptr;
}

int CSoftRaid::PositionOf(const void* member) const
{
    if (member == nullptr)
        return -1;
    for (ULONG i = 0; i < m_count; ++i)
        if (m_members[i] == member)
            return static_cast<int>(i);
    return -1;
}

bool CSoftRaid::HasDuplicateMembers() const
{
    for (ULONG i = 0; i < m_count; ++i)
        for (ULONG j = i + 1; j < m_count; ++j)
            if (m_members[i] != nullptr && m_members[i] == m_members[j])
                return true;
    return false;
}

LONGLONG CSoftRaid::SmallestCapacity(bool skipFailed) const
{
    LONGLONG smallest = -1;
    for (ULONG i = 0; i < m_count; ++i) {
        if (m_members[i] == nullptr)
            continue;
        if (skipFailed && (static_cast<int>(i) == m_failed.load() ||
                           static_cast<int>(i) == m_secondFailed.load()))
            continue;
        const LONGLONG capacity = m_members[i]->GetCapacity();
        if (smallest < 0 || capacity < smallest)
            smallest = capacity;
    }
    return smallest;
}

// --- set-up ---------------------------------------------------------------------

int CSoftRaid::Initialize(ULONG stripeSize, UCHAR type, UCHAR param, UCHAR create)
{
    if (m_count == 0)
        return -1;
    // Two positions on one device would overwrite each other's chunks.
    if (m_initialized || m_count > RAID_MAX_MEMBERS || HasDuplicateMembers())
        return -2;
    m_initialized = true;
    if (m_journalFolder.empty())
        m_journalFolder = ExecutableFolder();
    CriticalSectionGuard hold(&m_ioLock);
    int rc;
    if (type == RAID_TYPE_STRIPE)
        rc = InitializeStripe(stripeSize);
    else if (type == RAID_TYPE_MIRROR)
        rc = InitializeMirror(stripeSize);
    else if (create)
        rc = CreateParity(stripeSize, type, param);
    else
        rc = OpenParity(type);
    // Until the set is settled nothing is served: a journal replay would
    // otherwise address the members with metadata nobody agreed on.
    if (rc == 0)
        Publish();
    return rc;
}

int CSoftRaid::InitializeStripe(ULONG stripeSize)
{
    m_header.RaidType = RAID_TYPE_STRIPE;
    m_header.StripeSize = stripeSize;
    m_header.MemberCount = static_cast<USHORT>(m_count);
    if (m_count < 2 || !IsUsableStripeSize(stripeSize) ||
        std::count(m_members.begin(), m_members.end(), nullptr) != 0)
        return -2;
    // Every member holds the same number of whole chunks, so no row runs
    // past the end of a smaller member.
    const LONGLONG perMember = SmallestCapacity(false) / stripeSize * stripeSize;
    m_header.Capacity = perMember * static_cast<LONGLONG>(m_count);
    m_members[0]->GetHardSerial(m_header.Signature);
    return 0;
}

int CSoftRaid::InitializeMirror(ULONG stripeSize)
{
    m_header.RaidType = RAID_TYPE_MIRROR;
    m_header.StripeSize = stripeSize;
    m_header.MemberCount = static_cast<USHORT>(m_count);
    // Whole journal blocks, so a replayed block never reaches past the end.
    const LONGLONG smallest = SmallestCapacity(false);
    m_header.Capacity = smallest > 0 ? smallest / kJournalBlockBytes * kJournalBlockBytes : 0;
    if (m_members[0] != nullptr) {
        m_members[0]->GetHardSerial(m_header.Signature);
        for (ULONG i = 1; i < m_count; ++i)
            if (m_members[i] == nullptr || m_members[i]->SetHardSerial(m_header.Signature) != 0)
                break;
    }
    int rc = OpenJournals(false);
    if (rc != 0)
        return rc;
    for (ULONG i = 0; i < m_count; ++i)
        if (m_members[i] == nullptr)
            NoteAway(i);
    return m_count >= 2 ? 0 : -2;
}

int CSoftRaid::CreateParity(ULONG stripeSize, UCHAR type, UCHAR param)
{
    if (type != RAID_TYPE_PARITY && type != RAID_TYPE_PARITY_TOLERANT)
        return -2;
    if (std::count(m_members.begin(), m_members.end(), nullptr) != 0)
        return -2;
    m_header = RAID_HEADER{};
    m_header.Version = RAID_HEADER_VERSION;
    m_header.RaidType = type;
    m_header.RaidParam = param;
    m_header.StripeSize = stripeSize;
    memcpy(m_header.Signature, RAID_SIGNATURE, sizeof(RAID_SIGNATURE));
    m_header.MemberCount = static_cast<USHORT>(m_count);
    LARGE_INTEGER perMember{};
    if (UpdateRaidSizes(&perMember) < 0)
        return -2;
    int rc = WriteMbr(-1);
    if (rc != 0)
        return rc;
    rc = WriteDeviceArray(-1);
    if (rc != 0)
        return rc;
    // Journals left by an earlier set under the same names describe data
    // that no longer exists.
    rc = OpenJournals(true);
    return rc != 0 ? rc : OpenWriteIntent(true);
}

int CSoftRaid::OpenParity(UCHAR type)
{
    std::vector<std::vector<UCHAR>> slots;
    int rc = ReadSlots(&slots);
    if (rc != 0)
        return rc;
    rc = OpenJournals(false);
    if (rc != 0)
        return rc;
    size_t taken = 0;
    rc = VoteOnSlots(slots, type, &taken);
    if (rc != 0)
        return rc;
    const std::vector<UCHAR>& slot = slots[taken];
    if (strncmp(reinterpret_cast<const char*>(slot.data()) + offsetof(RAID_HEADER, Signature),
                RAID_SIGNATURE, sizeof(RAID_SIGNATURE)) != 0)
        return -3;
    memcpy(&m_header, slot.data(), sizeof(m_header));
    if (!IsTrustedRaidHeader(m_header, SmallestCapacity(true)))
        return -2;
    rc = SettleOpenedStatus();
    if (rc == 0)
        rc = OpenWriteIntent(false);
    return rc != 0 ? rc : RepairInterruptedWrite();
}

int CSoftRaid::ReadSlots(std::vector<std::vector<UCHAR>>* slots)
{
    slots->assign(m_count, std::vector<UCHAR>(RAID_METADATA_BYTES, 0));
    for (ULONG i = 0; i < m_count; ++i) {
        std::vector<UCHAR>& slot = (*slots)[i];
        // A member whose metadata cannot be read votes with zeros.
        if (m_members[i] != nullptr &&
            CRaidMemberRequests::ReadNow(m_members[i], 0, RAID_METADATA_BYTES, slot.data()) != 0)
            std::fill(slot.begin(), slot.end(), 0);
        memset(slot.data() + RAID_MEMBER_SERIAL_OFFSET, 0, 8);
    }
    return 0;
}

int CSoftRaid::VoteOnSlots(const std::vector<std::vector<UCHAR>>& slots, UCHAR type,
                           size_t* taken)
{
    std::vector<ULONG> agree(m_count, 0);
    bool allEqual = false;
    for (ULONG j = 0; j < m_count && !allEqual; ++j) {
        for (ULONG k = 0; k < m_count; ++k)
            if (slots[k] == slots[j])
                ++agree[j];
        allEqual = agree[j] == m_count;
    }
    *taken = 0;
    if (allEqual)
        return 0;
    ULONG tolerance = 0;
    if (type == RAID_TYPE_PARITY)
        tolerance = 1;
    else if (type == RAID_TYPE_PARITY_TOLERANT)
        tolerance = 2;
    ULONG good = 0;
    for (ULONG j = 0; j < m_count; ++j) {
        if (tolerance != 0 && agree[j] + tolerance >= m_count) {
            ++good;
            *taken = j;
        } else if (m_failed.load() < 0) {
            m_failed.store(static_cast<int>(j));
        } else {
            m_secondFailed.store(static_cast<int>(j));
        }
    }
    if (good + 1 == m_count || (type == RAID_TYPE_PARITY_TOLERANT && good + 2 == m_count)) {
        m_status.store(RAID_STATUS_DEGRADED);
        return 0;
    }
    m_status.store(RAID_STATUS_FAILED);
    return -2;
}

// Members that disagreed with the vote hold nothing the set can use until
// they are rebuilt; members whose journal still has records are away until
// it is replayed. Either way they are left out before the first request.
int CSoftRaid::SettleOpenedStatus()
{
    const ULONG stored = m_header.MemberCount;
    for (int position : {m_failed.load(), m_secondFailed.load()})
        if (position >= 0)
            SetStale(static_cast<ULONG>(position));
    if (m_count + 1 == stored) {
        if (m_failed.load() >= 0) {
            m_status.store(RAID_STATUS_FAILED);
            return -2;
        }
        m_failed.store(static_cast<int>(m_count));
        SetStale(m_count);
    } else if (m_count < stored) {
        m_status.store(RAID_STATUS_FAILED);
        return -2;
    }
    const LONGLONG needed = RaidDataStart(m_header) +
                            (stored > 1 ? m_header.Capacity / (stored - 1) : 0);
    for (ULONG i = 0; i < m_count; ++i) {
        if (m_members[i] == nullptr)
            continue;
        // Not answering now: its journal takes it away at once, so that its
        // return is seen however soon it comes.
        if (m_members[i]->CheckStatus() != 0 && m_journals[i]->IsOpen())
            m_journals[i]->SetNodeStatus(RAID_NODE_AWAY);
        if (m_members[i]->GetCapacity() < needed && !IsStale(i)) {
            SetStale(i);
            NoteAway(i);
        } else if (m_journals[i]->IsDataDrity()) {
            NoteAway(i);
        }
    }
    if (m_status.load() == RAID_STATUS_FAILED)
        return -2;
    if (m_failed.load() >= 0 || m_count > stored)
        m_status.store(RAID_STATUS_DEGRADED);
    else
        m_status.store(RAID_STATUS_NORMAL);
    return 0;
}

// A file in the journal folder named after the set; empty when the path
// would not fit.
std::string CSoftRaid::JournalFolderFile(const char* tail) const
{
    std::string folder = m_journalFolder.empty() ? std::string(".") : m_journalFolder;
    std::string name = FileSafe(m_name.empty() ? std::string("raid") : m_name);
    const size_t fixed = folder.size() + 1 + strlen(tail);
    if (fixed >= kJournalNameCapacity)
        return std::string();
    name.resize(std::min(name.size(), kJournalNameCapacity - fixed));
    return folder + "/" + name + tail;
}

std::u16string CSoftRaid::JournalName(ULONG position) const
{
    BYTE serial[8] = {};
    if (m_members[position] != nullptr)
        m_members[position]->GetHardSerial(serial);
    char tail[40];
    snprintf(tail, sizeof(tail), "_%u_%02x%02x%02x%02x%02x%02x%02x%02x", position, serial[0],
             serial[1], serial[2], serial[3], serial[4], serial[5], serial[6], serial[7]);
    const std::string path = JournalFolderFile(tail);
    return std::u16string(path.begin(), path.end());
}

int CSoftRaid::OpenWriteIntent(bool fresh)
{
    const std::string path = JournalFolderFile("_inflight.wip");
    if (path.empty())
        return -ENAMETOOLONG;
    m_intent = std::make_unique<CRaidWriteIntent>();
    int rc = m_intent->Open(path);
    if (rc == 0 && fresh)
        rc = m_intent->Clear();
    return rc;
}

// A stripe update cut short by a crash left some members with new chunks
// and others with old ones, and a parity that may match neither. With the
// data recorded the rows are written again; without it every member was in
// service, so the parity is made again from the data chunks (each old or
// new, both allowed for a write that was never answered).
int CSoftRaid::RepairInterruptedWrite()
{
    LONGLONG offset = 0;
    ULONG length = 0;
    std::vector<UCHAR> data;
    if (m_intent == nullptr || !m_intent->ReadPending(&offset, &length, &data))
        return 0;
    SysLog("", kLogWarning, "Raid on target %s: repairing a write interrupted at offset %ld, length %u.",
           m_logName.c_str(), offset, length);
    const ULONG row = RowBytes();
    if (row == 0 || offset % row != 0 || length % row != 0 || !IsInCapacity(offset, length)) {
        SysLog("", kLogError, "Raid on target %s: the interrupted write lies outside the set; nothing repaired.",
               m_logName.c_str());
        return m_intent->Clear();
    }
    int rc = 0;
    if (!data.empty()) {
        rc = WriteRows(offset, length, data.data(), false);
    } else if (UnusableMask(m_header.MemberCount) != 0) {
        rc = RC_WIN32_WRITE_FAULT;
    } else {
        std::vector<UCHAR> rowData(row);
        for (ULONG done = 0; done < length && rc == 0; done += row) {
            rc = ReadRow(offset + done, rowData.data());
            if (rc == 0)
                rc = WriteRow(offset + done, rowData.data(), false);
        }
    }
    if (rc != 0) {
        // Without the data and with a member away the torn row cannot be
        // made whole; it is served as the members hold it. The record stays
        // until the next write takes its place (a later start may find every
        // member back).
        SysLog("", kLogError, "Raid on target %s: the interrupted write could not be repaired, error %x.",
               m_logName.c_str(), rc);
        return 0;
    }
    return m_intent->Clear();
}

int CSoftRaid::OpenJournals(bool fresh)
{
    for (ULONG i = 0; i < m_count; ++i) {
        if (m_members[i] == nullptr)
            continue;
        const std::u16string name = JournalName(i);
        if (name.empty())
            return -ENAMETOOLONG;
        LARGE_INTEGER capacity;
        capacity.QuadPart = m_members[i]->GetCapacity();
        int rc = m_journals[i]->Initialize(capacity, name.c_str(), kJournalBlockBytes);
        if (rc == 0 && fresh)
            rc = m_journals[i]->Discard();
        if (rc != 0)
            return rc;
    }
    return 0;
}

// --- metadata -------------------------------------------------------------------

LONGLONG CSoftRaid::UpdateRaidSizes(LARGE_INTEGER* memberSize)
{
    RaidGeometry geometry;
    if (!ComputeRaidGeometry(SmallestCapacity(false), m_header.StripeSize, m_header.MemberCount,
                             &geometry))
        return -1;
    m_header.DeviceArrayOffset = RAID_DEVICE_ARRAY_OFFSET;
    m_header.DeviceArraySize = RAID_DEVICE_ARRAY_BYTES;
    m_header.MapSize = geometry.mapSize;
    m_header.Capacity = geometry.capacity;
    if (memberSize != nullptr)
        memberSize->QuadPart = geometry.memberDataSize;
    return m_header.Capacity;
}

int CSoftRaid::WriteMbr(int member)
{
    if (member >= 0) {
        IDeviceImpl* device = Member(static_cast<ULONG>(member));
        if (device == nullptr)
            return RC_WIN32_WRITE_FAULT;
        std::vector<UCHAR> block(RAID_HEADER_BLOCK_BYTES, 0);
        memcpy(block.data(), &m_header, sizeof(m_header));
        device->GetHardSerial(block.data() + RAID_MEMBER_SERIAL_OFFSET);
        block[RAID_BOOT_MARK_OFFSET] = 0x55;
        block[RAID_BOOT_MARK_OFFSET + 1] = 0xAA;
        return CRaidMemberRequests::WriteNow(device, 0, RAID_HEADER_BLOCK_BYTES, block.data());
    }
    int result = 0;
    for (ULONG i = 0; i < m_count; ++i)
        result |= WriteMbr(static_cast<int>(i));
    return result;
}

int CSoftRaid::WriteDeviceArray(int member)
{
    std::vector<UCHAR> block(RAID_DEVICE_ARRAY_BYTES, 0);
    for (ULONG i = 0; i < m_count; ++i)
        if (m_members[i] != nullptr)
            m_members[i]->GetHardSerial(block.data() + 8 * i);
    int result = 0;
    for (ULONG i = 0; i < m_count; ++i) {
        if (member >= 0 && static_cast<ULONG>(member) != i)
            continue;
        result |= m_members[i] == nullptr
                      ? RC_WIN32_WRITE_FAULT
                      : CRaidMemberRequests::WriteNow(m_members[i], RAID_DEVICE_ARRAY_OFFSET,
                                                      RAID_DEVICE_ARRAY_BYTES, block.data());
    }
    return result;
}
