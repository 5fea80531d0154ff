// Which source writes to each of this server's targets, as the sources
// claimed them (scsi/partner_claim.h): one source per target, whatever
// server it is on. Kept in the file "PartnerSources" beside the store, so
// a restart keeps it; a target's entry goes with the target.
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
    // whether the holder let the target go.
    bool Take(const std::string& target, PartnerClaimAct act, uint64_t source, const std::string& from,
              std::string* holder, bool* released = nullptr);
    // The target is gone: so is its entry.
    void Forget(const std::string& target);
    // The source that holds the target named target, 0 when none (or none
    // the file names while it is damaged); *from is where it was seen.
    // Asked at every write to a target: it allocates nothing.
    uint64_t Holder(std::string_view target, std::string* from);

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
    bool TakeWhileDamaged(const std::string& target, PartnerClaimAct act, uint64_t source, const std::string& from,
                          bool holds);
    void SaveLocked(const std::string& target);
    // Tells Holder whether any entry is kept, so a server that is no
    // one's partner looks nothing up for its writes.
    void PublishLocked() { m_kept.store(m_entries.empty() ? kNone : kSome, std::memory_order_release); }

    std::string m_path;
    std::mutex m_lock;
    bool m_loaded = false;
    std::string m_damage;  // why the file cannot be read whole ("" when it can)
    std::map<std::string, Entry, Caseless> m_entries;  // by lower-case target name
    enum Kept { kNotLoaded, kNone, kSome };
    std::atomic<int> m_kept{kNotLoaded};
};

// Installs the unit hooks that answer claims from this service's records
// and let a held target take changes from its source only.
void InstallPartnerClaimHook();
