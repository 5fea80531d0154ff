#include "replication/partner_claim_records.h"

#include "common/repeated_log.h"
#include "platform/crc32c.h"
#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "iscsi/session.h"
#include "scsi/unit_seams.h"
#include "replication/replication_application.h"
#include "scsi/logical_unit.h"
#include "takeover/failover_device.h"
#include "targets/iscsi_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The first line of the file in its present form.
const std::string kHeader = "# PartnerSources 2\n";

// iSCSI names are ASCII: no locale is asked.
unsigned char Lower(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

std::string Key(const std::string& target)
{
    std::string key = target;
    for (char& c : key) c = static_cast<char>(Lower(c));
    return key;
}

// The session's peer address as text ("" when unknown).
std::string PeerOf(const iscsi_session* session)
{
    if (session == nullptr || session->conn == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = session->conn->address_family != 2;
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, session->conn->remote_address, text, sizeof text) == nullptr) return "";
    return text;
}

// A failover pair of the target hears which node claimed the target, or
// that the node let it go (then, when that node is its partner, it is no
// longer paired).
void TellPair(CISCSITarget* target, PartnerClaimAct act, uint64_t source)
{
    CSCSIRef* unit = target->IsSuperTargetBase() ? nullptr : target->GetSCSIRef();
    if (unit == nullptr) return;
    LinkSyncGuard hold(unit);
    for (CLinkNode* node = unit->GetFirstNode(0); node != nullptr; node = node->GetNextNode())
        if (CTakeover* pair = static_cast<CApplicationLink*>(node)->Broker()->GetFailoverDevice())
            act == PartnerClaimAct::Release ? pair->PartnerLeft(source) : pair->PartnerClaimed(source);
}

int TakeClaim(void* owner, int act, uint64_t source, const iscsi_session* session, std::string* holder)
{
    if (owner == nullptr) return PARTNER_CLAIM_TAKEN;
    auto* target = static_cast<CISCSITarget*>(owner);
    bool released = false, fresh = false;
    const bool taken = PartnerClaimRecords::Service().Take(target->GetTargetNamePtr(),
                                                           static_cast<PartnerClaimAct>(act), source,
                                                           PeerOf(session), holder, &released, &fresh);
    if (released || (taken && static_cast<PartnerClaimAct>(act) == PartnerClaimAct::Claim))
        TellPair(target, released ? PartnerClaimAct::Release : PartnerClaimAct::Claim, source);
    // The session that carried the claim writes for its source from now on.
    if (taken && session != nullptr && act == static_cast<int>(PartnerClaimAct::Claim))
        __atomic_store_n(&const_cast<iscsi_session*>(session)->partner_source, source, __ATOMIC_RELEASE);
    if (!taken) return PARTNER_CLAIM_REFUSED;
    return fresh ? PARTNER_CLAIM_TAKEN_NEW : PARTNER_CLAIM_TAKEN;
}

// A held target's data are its source's copy: a change by anyone else
// would leave it differing while the source reads it as equal. Both nodes
// of a failover pair claim each other's target and take their own hosts'
// writes by design, so a pair's node is not bound.
BOOL AllowPartnerWriter(const CSCSIRef* unit, const iscsi_session* session)
{
    if (unit == nullptr || unit->GetOwner() == nullptr) return TRUE;
    auto* target = static_cast<CISCSITarget*>(unit->GetOwner());
    PartnerClaimRecords& records = PartnerClaimRecords::Service();
    const uint64_t holder = records.Holder(target->GetTargetNamePtr(), nullptr);
    // Records that cannot be read may have named this target: none but a
    // source that claims it since may change it.
    if (holder == 0 && !records.Unreadable()) return TRUE;
    if (holder != 0 && session != nullptr && __atomic_load_n(&session->partner_source, __ATOMIC_ACQUIRE) == holder)
        return TRUE;
    if (unit->IsPairNode()) return TRUE;
    // A refused initiator usually retries: the same line within a minute is
    // only counted.
    static CRepeatedLog refusals;
    const std::string peer = PeerOf(session);
    // Where the holder was seen is asked only for the refusal's words.
    std::string from;
    if (records.Holder(target->GetTargetNamePtr(), &from) == 0) {
        if (!records.Unreadable()) return TRUE;
        refusals.Write(target->GetTargetNamePtr(), 1,
                       "Target %s refused a change from initiator %s at %s: the file %s, which says which replication "
                       "source copies to it, cannot be read whole, so only a source that claims the target writes "
                       "to it until the file is mended or moved aside.",
                       target->GetTargetNamePtr(), session != nullptr ? session->initiator_name : "",
                       peer.empty() ? "an unknown address" : peer.c_str(), kPartnerSourcesFileName);
        return FALSE;
    }
    refusals.Write(target->GetTargetNamePtr(), 1,
                   "Target %s refused a change from initiator %s at %s: it holds the copy of the source at %s, "
                   "which alone writes to it while that replication lasts.",
                   target->GetTargetNamePtr(), session != nullptr ? session->initiator_name : "",
                   peer.empty() ? "an unknown address" : peer.c_str(), from.c_str());
    return FALSE;
}

}  // namespace

PartnerClaimRecords& PartnerClaimRecords::Service()
{
    static PartnerClaimRecords records(StoreFolder());
    return records;
}

PartnerClaimRecords::PartnerClaimRecords(std::string folder)
    : m_path(folder.empty() ? std::string() : folder + "/" + kPartnerSourcesFileName)
{
}

bool PartnerClaimRecords::Take(const std::string& target, PartnerClaimAct act, uint64_t source,
                               const std::string& from, std::string* holder, bool* released, bool* fresh)
{
    if (released != nullptr) *released = false;
    if (fresh != nullptr) *fresh = false;
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    if (!m_damage.empty()) return TakeWhileDamaged(target, act, from);
    const std::string key = Key(target);
    auto found = m_entries.find(key);
    if (act == PartnerClaimAct::Release) {
        if (found == m_entries.end() || found->second.source != source) return true;
        m_entries.erase(found);
        PublishLocked();
        SysLog(target.c_str(), kLogInfo, "The source at %s no longer copies to target %s; another source may claim it.",
               from.c_str(), target.c_str());
        SaveLocked(target);
        if (released != nullptr) *released = true;
        return true;
    }
    if (found != m_entries.end() && found->second.source != source) {
        if (holder != nullptr) *holder = found->second.from;
        SysLog(target.c_str(), kLogError,
               "Target %s refused a replication from %s: it receives the copy of another source (from %s); each "
               "replication needs a partner target of its own.",
               target.c_str(), from.c_str(), found->second.from.c_str());
        return false;
    }
    if (act == PartnerClaimAct::Ask || found != m_entries.end()) return true;
    m_entries[key] = Entry{source, from};
    PublishLocked();
    SysLog(target.c_str(), kLogInfo, "Target %s receives the copy of the source at %s from now on.", target.c_str(),
           from.c_str());
    SaveLocked(target);
    if (fresh != nullptr) *fresh = true;
    return true;
}

// The file cannot say which source holds a target: every source is
// refused there (and, by AllowPartnerWriter, every other writer), and
// nothing is written over the file, until the administrator mends it or
// moves it aside; the first claim then is told to its source as a new one.
bool PartnerClaimRecords::TakeWhileDamaged(const std::string& target, PartnerClaimAct act, const std::string& from)
{
    if (act == PartnerClaimAct::Release) return true;
    SysLog(target.c_str(), kLogError,
           "Target %s refused a replication from %s: %s, so the source that copies to it is not known; mend the "
           "file or move it aside, then the target takes claims again.",
           target.c_str(), from.c_str(), m_damage.c_str());
    return false;
}

void PartnerClaimRecords::Forget(const std::string& target)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    if (!m_damage.empty()) return;
    if (m_entries.erase(Key(target)) == 0) return;
    PublishLocked();
    SaveLocked(target);
}

bool PartnerClaimRecords::Caseless::operator()(std::string_view a, std::string_view b) const
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

uint64_t PartnerClaimRecords::Holder(std::string_view target, std::string* from)
{
    if (m_kept.load(std::memory_order_acquire) == kNone) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    // A damaged file is read again at the next claim, not at every write.
    if (!m_loaded) LoadLocked();
    const auto found = m_entries.find(target);
    if (found == m_entries.end()) return 0;
    if (from != nullptr) *from = found->second.from;
    return found->second.source;
}

namespace {

// One whole line: 16 hex digits, a tab, an address, a tab, a target name.
bool ParseLine(const std::string& line, uint64_t* source, std::string* from, std::string* target)
{
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (first != 16 || second == std::string::npos || second + 1 >= line.size()) return false;
    for (size_t i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    *source = std::strtoull(line.substr(0, 16).c_str(), nullptr, 16);
    *from = line.substr(first + 1, second - first - 1);
    *target = line.substr(second + 1);
    for (unsigned char c : *from + *target)
        if (c < 0x20 || c == 0x7f) return false;
    return *source != 0;
}

}  // namespace

// "# PartnerSources 2", then lines of "source (hex) <tab> address <tab>
// target name", then "# end <entries> <CRC-32C of every byte before this
// line, hex>". A file of the earlier form (the lines alone) is read when
// every line is whole. A file that cannot be read whole is damaged; while
// it is, it is read again at each claim so a mended or removed file takes
// effect without a restart.
std::string PartnerClaimRecords::ParseLocked(const std::string& text)
{
    std::string body = text;
    int lineBefore = 0;  // the header's
    if (text.compare(0, kHeader.size(), kHeader) == 0) {
        lineBefore = 1;
        const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        if (text.empty() || text.back() != '\n' || last == std::string::npos)
            return m_path + " is cut short: its closing line is missing";
        unsigned long count = 0;
        unsigned int sum = 0;
        char tail = 0;
        const std::string closing = text.substr(last + 1);
        if (std::sscanf(closing.c_str(), "# end %lu %8x%c", &count, &sum, &tail) != 3 || tail != '\n')
            return m_path + " is cut short: its closing line is missing";
        if (sum != crc32c(text.data(), last + 1, CRC32C_START, nullptr))
            return m_path + " is damaged: its checksum does not match its entries";
        body = text.substr(kHeader.size(), last + 1 - kHeader.size());
        if (std::count(body.begin(), body.end(), '\n') != static_cast<long>(count))
            return m_path + " is damaged: it holds another number of entries than its closing line says";
    } else if (text.empty()) {
        return m_path + " is empty: it lacks even its first line";
    }
    size_t at = 0;
    for (int number = 1; at < body.size(); ++number) {
        const size_t end = body.find('\n', at);
        uint64_t source = 0;
        std::string from, target;
        if (end == std::string::npos || !ParseLine(body.substr(at, end - at), &source, &from, &target))
            return m_path + " is damaged at line " + std::to_string(number + lineBefore);
        m_entries[Key(target)] = Entry{source, from};
        at = end + 1;
    }
    return "";
}

void PartnerClaimRecords::LoadLocked()
{
    if (m_loaded && m_damage.empty()) return;
    m_loaded = true;
    if (m_path.empty()) {
        PublishLocked();
        return;
    }
    const std::string before = m_damage;
    m_entries.clear();
    m_damage.clear();
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
        if (::access(m_path.c_str(), F_OK) == 0) m_damage = m_path + " cannot be read";
    } else {
        std::stringstream whole;
        whole << in.rdbuf();
        m_damage = ParseLocked(whole.str());
    }
    if (!m_damage.empty()) m_entries.clear();
    if (!m_damage.empty() && m_damage != before)
        SysLog("", kLogError,
               "%s: until it is mended or moved aside, every replication source is refused, and so is every other "
               "initiator's change to any target.",
               m_damage.c_str());
    if (m_damage.empty() && !before.empty()) SysLog("", kLogInfo, "%s is read whole again.", m_path.c_str());
    PublishLocked();
}

// Written whole to a new file that then takes the old one's place, so a
// crash leaves one or the other.
void PartnerClaimRecords::SaveLocked(const std::string& target)
{
    if (m_path.empty() || !m_damage.empty()) return;
    std::string text(kHeader);
    for (const auto& [key, entry] : m_entries) {
        char source[17];
        snprintf(source, sizeof source, "%016" PRIx64, entry.source);
        text += std::string(source) + "\t" + entry.from + "\t" + key + "\n";
    }
    char closing[48];
    snprintf(closing, sizeof closing, "# end %zu %08x\n", m_entries.size(),
             crc32c(text.data(), text.size(), CRC32C_START, nullptr));
    text += closing;
    const std::string fresh = m_path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    written = written && ::rename(fresh.c_str(), m_path.c_str()) == 0;
    if (!written)
        SysLog(target.c_str(), kLogError,
               "The record of which source copies to target %s could not be written to %s; it holds until this "
               "service stops.",
               target.c_str(), m_path.c_str());
}

void InstallPartnerClaimHook()
{
    ScsiUnitHooks hooks = GetScsiUnitHooks();
    hooks.PartnerClaim = TakeClaim;
    hooks.PartnerWriterAllowed = AllowPartnerWriter;
    SetScsiUnitHooks(&hooks);
}
