/*
 * Keeps, for each target, the one source that may copy to it, in a map backed by a small text
 * file. The hook set by InstallPartnerClaimHook leads to TakeClaim, which passes the target's
 * name, the source and the session's peer address to the one shared instance, where Take decides.
 * Take and Forget work under one lock, read the file before their first use of the map, and
 * rewrite it after a change. The map decides, so a claim holds in memory even when the file cannot
 * be written.
 */
#include "target/partner_claim_records.h"

#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "iscsi/session.h"
#include "scsi/unit_seams.h"
#include "target/ISCSITarget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr char kFileName[] = "PartnerSources";

// Names differing only in letter case share one claim. The cast matters because tolower is
// undefined for negative char values.
std::string Key(const std::string& target)
{
    std::string key = target;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The session's peer address as text ("" when unknown).
std::string PeerOf(const iscsi_session* session)
{
    if (session == nullptr || session->conn == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = {};
    // Family 2 is read as IPv4 and every other value as IPv6.
    const bool v6 = session->conn->address_family != 2;
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, session->conn->remote_address, text, sizeof text) == nullptr) return "";
    return text;
}

// A unit without an owner has no target to guard, so its claim is granted. The holder's address is
// not passed back to the caller; Take logs it on a refusal.
BOOL TakeClaim(void* owner, int act, uint64_t source, const iscsi_session* session)
{
    if (owner == nullptr) return TRUE;
    auto* target = static_cast<CISCSITarget*>(owner);
    std::string holder;
    return PartnerClaimRecords::Service().Take(target->GetTargetNamePtr(), static_cast<PartnerClaimAct>(act), source,
                                               PeerOf(session), &holder)
               ? TRUE
               : FALSE;
}

}  // namespace

PartnerClaimRecords& PartnerClaimRecords::Service()
{
    static PartnerClaimRecords records(StoreFolder());
    return records;
}

// An empty folder leaves the path empty, which turns loading and saving off: claims then last only
// as long as this object.
PartnerClaimRecords::PartnerClaimRecords(std::string folder)
    : m_path(folder.empty() ? std::string() : folder + "/" + kFileName)
{
}

// Returns whether the source may copy to the target; holder is filled only on a refusal. Ask tests
// without recording, so two sources may both be told yes while the target is free, and the first
// to claim gets it.
bool PartnerClaimRecords::Take(const std::string& target, PartnerClaimAct act, uint64_t source,
                               const std::string& from, std::string* holder)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    const std::string key = Key(target);
    auto found = m_entries.find(key);
    if (act == PartnerClaimAct::Release) {
        // A release from a source that does not hold the claim succeeds but changes nothing, so it
        // cannot free another source's target.
        if (found == m_entries.end() || found->second.source != source) return true;
        m_entries.erase(found);
        SysLog(target.c_str(), 0, "The source at %s no longer copies to target %s; another source may claim it.",
               from.c_str(), target.c_str());
        SaveLocked(target);
        return true;
    }
    if (found != m_entries.end() && found->second.source != source) {
        if (holder != nullptr) *holder = found->second.from;
        SysLog(target.c_str(), 2,
               "Target %s refused a replication from %s: it receives the copy of another source (from %s); each "
               "replication needs a partner target of its own.",
               target.c_str(), from.c_str(), found->second.from.c_str());
        return false;
    }
    // A repeated claim by the holder is granted without a new save, so the address stays the one
    // first recorded.
    if (act == PartnerClaimAct::Ask || found != m_entries.end()) return true;
    m_entries[key] = Entry{source, from};
    SysLog(target.c_str(), 0, "Target %s receives the copy of the source at %s from now on.", target.c_str(),
           from.c_str());
    SaveLocked(target);
    return true;
}

// Drops the claim whichever source holds it, and rewrites the file only if there was one.
void PartnerClaimRecords::Forget(const std::string& target)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    if (m_entries.erase(Key(target)) != 0) SaveLocked(target);
}

// Lines of "source (hex) <tab> address <tab> target name".
void PartnerClaimRecords::LoadLocked()
{
    if (m_loaded) return;
    // Set before reading, so a missing file is not tried again and a later call cannot put old
    // lines over newer claims.
    m_loaded = true;
    if (m_path.empty()) return;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sourceText, from, target;
        if (!std::getline(fields, sourceText, '\t') || !std::getline(fields, from, '\t') ||
            !std::getline(fields, target))
            continue;
        // Text that is no hex number parses as 0, and the line is then dropped, like one with
        // fewer than three fields.
        const uint64_t source = std::strtoull(sourceText.c_str(), nullptr, 16);
        if (source != 0 && !target.empty()) m_entries[Key(target)] = Entry{source, from};
    }
}

// Written whole to a new file that then takes the old one's place, so a
// crash leaves one or the other.
void PartnerClaimRecords::SaveLocked(const std::string& target)
{
    if (m_path.empty()) return;
    std::string text;
    for (const auto& [key, entry] : m_entries) {
        // Sixteen hex digits and the terminating zero.
        char source[17];
        snprintf(source, sizeof source, "%016" PRIx64, entry.source);
        text += std::string(source) + "\t" + entry.from + "\t" + key + "\n";
    }
    const std::string fresh = m_path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. A short write counts as failure, and the old file then stays in place.
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    written = written && ::rename(fresh.c_str(), m_path.c_str()) == 0;
    if (!written)
        SysLog(target.c_str(), 2,
               "The record of which source copies to target %s could not be written to %s; it holds until this "
               "service stops.",
               target.c_str(), m_path.c_str());
}

void InstallPartnerClaimHook()
{
    // The current hooks are read, one is changed and the set is put back, so those installed by
    // others are kept.
    ScsiUnitHooks hooks = GetScsiUnitHooks();
    hooks.PartnerClaim = TakeClaim;
    SetScsiUnitHooks(&hooks);
}
