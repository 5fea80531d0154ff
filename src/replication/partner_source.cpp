/*
 * Gives a target a stable number as a replication source, reads a partner's address and login from
 * an application record, and tells partners when a target stops copying to them. The number hashes
 * a random server identity, kept on disk, with the target's name. A release runs on a detached
 * thread that logs in, sends the command and tries again while the partner does not answer. These
 * threads share one locked list with their callers: its key names the partner and the source, and
 * its serial tells the latest release of that pair.
 */
#include "replication/partner_source.h"

#include "common/result_codes.h"
#include "configdb/store.h"
#include "eventlog/eventlog.h"
#include "iscsi/initiator.h"
#include "iscsi/session.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "scsi/unit_seams.h"
#include "replication/partner_claim_records.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Folds each byte in by xor and then multiply, modulo 2^64, so the order of bytes counts. The
// closing byte keeps fields apart: "ab" then "c" feeds in other bytes than "a" then "bc".
void Mix(uint64_t* hash, const std::string& text)
{
    for (unsigned char c : text) *hash = (*hash ^ c) * 0x100000001b3ull;
    *hash = (*hash ^ 0xFF) * 0x100000001b3ull;  // ends the field
}

// This server's own random identity, made once and kept in the file
// "SourceIdentity" beside the store: a new host name or a moved folder
// keeps it, so a source is never refused by its own earlier claim.
uint64_t ServerIdentity()
{
    static std::once_flag once;
    static uint64_t identity = 0;
    std::call_once(once, [] {
        const std::string folder = StoreFolder();
        const std::string path = folder + "/" + kSourceIdentityFileName;
        if (FILE* in = folder.empty() ? nullptr : std::fopen(path.c_str(), "r")) {
            char text[32] = {};
            if (std::fgets(text, sizeof text, in) != nullptr) identity = std::strtoull(text, nullptr, 16);
            std::fclose(in);
        }
        // Zero stands for no identity yet. strtoull also returns it for text without hex digits,
        // so such a file leads to a new number.
        if (identity != 0) return;
        // A failed or short getrandom call sets the number back to zero, so a partly filled one is
        // not used.
        while (identity == 0)
            if (::getrandom(&identity, sizeof identity, 0) != static_cast<ssize_t>(sizeof identity)) identity = 0;
        if (folder.empty()) return;  // no store: this run's own
        const std::string fresh = path + ".new";
        FILE* out = std::fopen(fresh.c_str(), "w");
        // Flushed and synced before the rename, so a crash does not leave half a number under the
        // final name.
        const bool kept = out != nullptr && std::fprintf(out, "%016" PRIx64 "\n", identity) > 0 &&
                          std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
        if (out != nullptr) std::fclose(out);
        if (!kept || std::rename(fresh.c_str(), path.c_str()) != 0)
            SysLog("", kLogError, "This server's identity as a replication source could not be kept in %s; after a restart "
                          "its partners may refuse its copies as another source's.", path.c_str());
    });
    return identity;
}

}  // namespace

// Partners keep this number and compare it for equality. A change to the lower-casing, the order
// of the fields or the hash would make this server look like another source, and its existing
// claims would then refuse it.
uint64_t PartnerSourceIdentity(const char* sourceTarget)
{
    std::string name = sourceTarget != nullptr ? sourceTarget : "";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint64_t hash = 0xcbf29ce484222325ull;
    const uint64_t server = ServerIdentity();
    Mix(&hash, std::string(reinterpret_cast<const char*>(&server), sizeof server));
    Mix(&hash, name);
    // PartnerClaimRecords reads source 0 as no holder, so a hash of 0 becomes 1.
    return hash != 0 ? hash : 1;
}

// The endpoint points into the record and owns no text, so it is valid only while the record stays
// unchanged. Without CHAP the user and password are empty, whatever the record's fields hold.
PartnerEndpoint PartnerEndpointOf(const _ISCSI_APPLICATION& record)
{
    PartnerEndpoint endpoint;
    const _ISCSI_APPLICATION_PARAMS& p = record.Params;
    if (record.Type == ISCSI_APPLICATION_TYPE_MIRROR || record.Type == ISCSI_APPLICATION_TYPE_ASYNC_REPLICATION) {
        const _MIRROR_ISCSI_PARTNER& partner = p.MirrorDrive.iSCSI;
        // A mirror whose partner is not iSCSI has no endpoint to give; the release functions below
        // take a null or empty target as nobody to tell.
        if (!p.MirrorDrive.m_bISCSI) return endpoint;
        endpoint = {partner.Host, partner.Port, partner.TargetName, partner.IsChap ? partner.UserName : "",
                    partner.IsChap ? partner.Password : ""};
    } else if (record.Type == ISCSI_APPLICATION_TYPE_CLUSTER) {
        // Only the first portal pair is used, even if the record names others.
        const _FAIL_OVER_PARTNER& partner = p.FailOver.iSCSI;
        endpoint = {partner.PortalPairs[0].Host, partner.PortalPairs[0].Port, partner.TargetName,
                    partner.IsChap ? partner.UserName : "", partner.IsChap ? partner.Password : ""};
    } else {
        const _AUTO_SNAP_PARTNER& partner = p.AutoSnapshot.iSCSI;
        endpoint = {partner.Host, partner.Port, partner.TargetName, partner.IsChap ? partner.UserName : "",
                    partner.IsChap ? partner.Password : ""};
    }
    return endpoint;
}

// Initialises the session, then sets the transport, then logs in, and returns the result of
// iscsi_login, 0 on success. Clean-up stays with the caller: the release thread terminates the
// session after a failed login too.
int LogInToPartner(iscsi_session* session, const PartnerEndpoint& partner, const char* initiator, bool rdma)
{
    iscsi_session_init(session, initiator);
    session->transport = rdma ? "auto" : "tcp";
    return iscsi_login(session, 0, partner.host, static_cast<uint16_t>(partner.port), partner.target,
                       partner.user, partner.password);
}

// Reads the session's login status, so call it after a failed login and before the session is
// terminated. Only an authentication failure counts as refused; other causes share one general
// code, which the release thread takes as worth another try.
int PartnerLoginFailure(const iscsi_session& session)
{
    return session.login_status == ISCSI_LOGIN_AUTHENTICATION_FAILURE ? RC_PARTNER_LOGIN_REFUSED
                                                                      : PELLARIX_ERR_CHECK_APP_LOGIN_ERROR;
}

namespace {

// Releases not yet heard by their partner, by partner target and source;
// a new claim of the same target by the same source ends its retries.
struct PendingRelease {
    std::string key;
    uint64_t serial;
};
struct PendingReleases {
    std::mutex lock;  // guards the fields below; nothing is taken under it
    std::vector<PendingRelease> list;
    // One counter serves all keys, so no two releases carry the same serial.
    uint64_t serial = 0;
};
// Never freed: a release still retrying at exit may read it.
PendingReleases& Releases()
{
    static auto* releases = new PendingReleases;
    return *releases;
}

// KeepPartnerClaim and ReleasePartnerClaimLater must build the same key for the same pair, or a
// new claim would not find the release it replaces. Names are lower-cased as in
// PartnerSourceIdentity, so a different spelling of a target still matches.
std::string ReleaseKey(const PartnerEndpoint& partner, const char* source)
{
    std::string key = std::to_string(partner.host) + ":" + std::to_string(partner.port) + ":" + partner.target +
                      "\n" + (source != nullptr ? source : "");
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// A key has at most one entry, so the first match decides. Another serial means a later release
// took over; no entry means the target was claimed again or that later release has finished.
bool ReleaseStillWanted(const std::string& key, uint64_t serial)
{
    std::lock_guard<std::mutex> hold(Releases().lock);
    for (const PendingRelease& pending : Releases().list)
        if (pending.key == key) return pending.serial == serial;
    return false;
}

// The serial must match too, so a replaced thread leaves its successor's entry alone: when serial
// 5 has replaced 4, the thread holding 4 removes nothing.
void EndRelease(const std::string& key, uint64_t serial)
{
    std::vector<PendingRelease>& list = Releases().list;
    std::lock_guard<std::mutex> hold(Releases().lock);
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->key == key && it->serial == serial) {
            list.erase(it);
            return;
        }
}

// A partner that did not answer is asked again, less and less often, for
// about a day: a frozen or cut-off node still learns it was left once it
// answers. A refused login or a refused command is not tried again.
constexpr DWORD kReleaseFirstRetryMs = 1000;
// The waits run 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, since the doubled 64 is capped.
constexpr DWORD kReleaseLongestRetryMs = 60000;
// 86,400,000 ms, well within a 32-bit tick count, which wraps after about 49.7 days.
constexpr DWORD kReleaseRetryForMs = 24u * 3600u * 1000u;

}  // namespace

// Takes only the list entry away and sends nothing to the partner.
void KeepPartnerClaim(const _ISCSI_APPLICATION& record)
{
    const PartnerEndpoint endpoint = PartnerEndpointOf(record);
    if (endpoint.target == nullptr || endpoint.target[0] == '\0') return;
    const std::string key = ReleaseKey(endpoint, record.TargetName);
    std::vector<PendingRelease>& list = Releases().list;
    std::lock_guard<std::mutex> hold(Releases().lock);
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->key == key) {
            list.erase(it);
            return;
        }
}

// The future becomes ready after the first try, whatever its outcome, or at once when there is no
// partner target; it does not say that the partner heard. A caller may drop it, since the thread
// holds its own share of the promise.
std::shared_future<void> ReleasePartnerClaimLater(const _ISCSI_APPLICATION& record)
{
    auto told = std::make_shared<std::promise<void>>();
    std::shared_future<void> ready = told->get_future().share();
    const PartnerEndpoint endpoint = PartnerEndpointOf(record);
    if (endpoint.target == nullptr || endpoint.target[0] == '\0') {
        told->set_value();
        return ready;
    }
    // The thread can outlive the record, so it works on copies. The destructor wipes the password
    // in each of them, including the temporary that make_shared copies from.
    struct Owned {
        ULONG host, port;
        std::string target, user, password, source, key;
        uint64_t serial;
        ~Owned() { OPENSSL_cleanse(password.data(), password.size()); }
    };
    const std::string source(record.TargetName, strnlen(record.TargetName, sizeof record.TargetName));
    auto owned = std::make_shared<Owned>(Owned{endpoint.host, endpoint.port, endpoint.target, endpoint.user,
                                               endpoint.password, source, ReleaseKey(endpoint, source.c_str()), 0});
    {
        // The latest release of a target replaces an earlier one still retrying.
        PendingReleases& releases = Releases();
        std::lock_guard<std::mutex> hold(releases.lock);
        // Registered before the thread starts: otherwise a failed first try could find no entry
        // and give up.
        owned->serial = ++releases.serial;
        bool found = false;
        for (PendingRelease& pending : releases.list)
            if (pending.key == owned->key) pending.serial = owned->serial, found = true;
        if (!found) releases.list.push_back({owned->key, owned->serial});
    }
    std::thread([owned, told] {
        const PartnerEndpoint partner{owned->host, owned->port, owned->target.c_str(), owned->user.c_str(),
                                      owned->password.c_str()};
        const DWORD began = GetTickCount();
        DWORD retryMs = kReleaseFirstRetryMs;
        bool first = true;
        for (;;) {
            iscsi_session session;
            // As the application's own sessions log in: their access is the
            // one that may release what they claimed.
            int rc = LogInToPartner(&session, partner, SCSI_PARTNER_SYNC_INITIATOR, false);
            bool again = rc != 0 && PartnerLoginFailure(session) != RC_PARTNER_LOGIN_REFUSED;
            if (rc == 0) {
                uint8_t status = 0;
                rc = SendClaimCommand(&session, PartnerClaimAct::Release,
                                      PartnerSourceIdentity(owned->source.c_str()), &status);
                again = rc != 0;
                iscsi_logout(&session);
            }
            iscsi_session_terminate(&session);
            // A promise takes one value only: a second set_value would throw, and an exception
            // leaving this thread ends the process.
            if (first) told->set_value();  // the caller waits for the first try at most
            const bool late = TickElapsed(GetTickCount(), began) >= kReleaseRetryForMs;
            if (rc == 0 || !again || late || !ReleaseStillWanted(owned->key, owned->serial)) {
                // A release that was replaced or withdrawn ends without a line. Success is logged
                // only when an earlier try had failed and left a warning.
                if (rc != 0 && (!again || late))
                    SysLog(owned->source.c_str(), kLogWarning,
                           "The partner target %s could not be told that target %s no longer copies to it (error "
                           "%d); it keeps refusing other sources until this target copies to it again and is "
                           "deleted, or the partner target is deleted.",
                           owned->target.c_str(), owned->source.c_str(), rc);
                else if (rc == 0 && !first)
                    SysLog(owned->source.c_str(), kLogInfo,
                           "The partner target %s, which did not answer before, now knows that target %s no longer "
                           "copies to it.",
                           owned->target.c_str(), owned->source.c_str());
                EndRelease(owned->key, owned->serial);
                return;
            }
            if (first)
                SysLog(owned->source.c_str(), kLogWarning,
                       "The partner target %s does not answer (error %d): it is told that target %s no longer "
                       "copies to it once it does.",
                       owned->target.c_str(), rc, owned->source.c_str());
            first = false;
            Sleep(retryMs);
            retryMs = std::min(retryMs * 2, kReleaseLongestRetryMs);
        }
    }).detach();
    return ready;
}

// Clears both roles of the target: first the claim another source holds on it here, then the
// claims its own applications hold on partners. The futures are dropped, so this does not wait for
// any partner. Each record is wiped once its release has copied what it needs, so the caller's
// vector keeps its size but holds only zeroed records.
void ReleaseClaimsOfDeletedTarget(const std::string& target, std::vector<_ISCSI_APPLICATION>* applications)
{
    PartnerClaimRecords::Service().Forget(target);
    for (_ISCSI_APPLICATION& record : *applications) {
        ReleasePartnerClaimLater(record);
        OPENSSL_cleanse(&record, sizeof record);
    }
}
