// Which source writes to each of this server's targets, as the sources
// claimed them (scsi/partner_claim.h): one source per target, whatever
// server it is on. Kept in the file "PartnerSources" beside the store, so
// a restart keeps it; a target's entry goes with the target. The file ends
// in a checksum line, so a damaged or cut file is named as such rather
// than read as fewer entries.
#pragma once

#include "scsi/partner_claim.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// The file of the records, in the store's folder.
constexpr const char* kPartnerSourcesFileName = "PartnerSources";

class PartnerClaimRecords {
public:
    // The records of this service, in the store's folder.
    static PartnerClaimRecords& Service();

    // folder empty: kept in memory only.
    explicit PartnerClaimRecords(std::string folder);

    // act by source (seen at address from) on the target named target:
    // false when another source holds the target (a claim or an ask), and
    // then *holder is where that source was seen. A release by a source
    // that does not hold the target changes nothing; *released says
    // whether the holder let the target go; *fresh whether a claim was
    // taken on a target that held no claim of this source (a new
    // replication, or records lost or damaged since its last claim).
    bool Take(const std::string& target, PartnerClaimAct act, uint64_t source, const std::string& from,
              std::string* holder, bool* released = nullptr, bool* fresh = nullptr);
    // The target is gone: so is its entry.
    void Forget(const std::string& target);
    // The source that holds the target named target, 0 when none (or none
    // the file names while it is damaged); *from is where it was seen.
    // Asked at every write to a target: it allocates nothing.
    uint64_t Holder(std::string_view target, std::string* from);
    // The file cannot be read whole: which source holds a target is not
    // known (the file is read again at the next claim).
    bool Unreadable() const { return m_unreadable.load(std::memory_order_acquire); }

private:
    // Target names compare without case, so a lookup needs no lower-case copy.
    struct Caseless {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    struct Entry {
        uint64_t source;
        std::string from;  // the source's address when it claimed
    };
    void LoadLocked();
    bool TakeWhileDamaged(const std::string& target, PartnerClaimAct act, const std::string& from);
    // The entries of text, or why it cannot be read whole ("" when it can).
    std::string ParseLocked(const std::string& text);
    void SaveLocked(const std::string& target);
    // Tells Holder whether any entry is kept, so a server that is no
    // one's partner looks nothing up for its writes.
    // While the file is damaged every write asks, since any target may be held.
    void PublishLocked()
    {
        m_unreadable.store(!m_damage.empty(), std::memory_order_release);
        m_kept.store(m_entries.empty() && m_damage.empty() ? kNone : kSome, std::memory_order_release);
    }

    std::string m_path;
    std::mutex m_lock;  // guards the entries, their file and the fields below; nothing under it
    bool m_loaded = false;
    std::string m_damage;  // why the file cannot be read whole ("" when it can)
    // By lower-case target name; none while the file is damaged.
    std::map<std::string, Entry, Caseless> m_entries;
    std::atomic<bool> m_unreadable{false};
    enum Kept { kNotLoaded, kNone, kSome };
    std::atomic<int> m_kept{kNotLoaded};
};

// Installs the unit hooks that answer claims from this service's records
// and let a held target take changes from its source only.
void InstallPartnerClaimHook();
