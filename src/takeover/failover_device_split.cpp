// A failover pair's split: both nodes took host writes while apart. It is
// found when the partner answers again, before either queue is copied; it
// is kept in "<queue base>.split" (one digit: 1 found, 2 this node's data
// was chosen, 3 the partner's; then, when the administrator here was
// refused for contradicting the other node, 'k' when that node kept its
// own data, 'y' when it kept this node's) so that a restart finds it again; and it
// ends with one choice both nodes agree on: the side that gives its data up
// says so in its state reply and drops it only once the kept side answered
// that it saw this; the kept side then waits until the other stands by and
// copies its whole image to it. Choices that contradict each other (both
// keep their own, both give theirs up) leave both images as they are.
#include "takeover/failover_device.h"

#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "takeover/failover_queue.h"
#include "takeover/failover_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kDigitFound = '1';
constexpr char kDigitChosen = '2';
constexpr char kDigitYielding = '3';
constexpr char kOpposedKeeps = 'k';
constexpr char kOpposedYields = 'y';
constexpr uint32_t kChoiceBits = PARTNER_SYNC_CHOSEN | PARTNER_SYNC_YIELDS;

// How long the other node's choice stands unopposed before a node without
// a choice of its own follows it: a contradicting choice made on this node
// meanwhile (an administrator on each side) keeps both images.
constexpr uint32_t kFollowMs = 3000;

}  // namespace

uint32_t CTakeover::ReadSplitFile(const std::string& path, uint32_t* opposed)
{
    *opposed = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[2] = {};
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    const char digit = n >= 1 ? text[0] : 0;
    if (n == 2 && digit == kDigitFound)
        *opposed = text[1] == kOpposedKeeps ? PARTNER_SYNC_CHOSEN : text[1] == kOpposedYields ? PARTNER_SYNC_YIELDS : 0;
    // A file that cannot be read whole still says the pair split.
    if (digit == kDigitChosen)
        return kSplitChosen;
    return digit == kDigitYielding ? kSplitYielding : kSplitFound;
}

int CTakeover::WriteSplitFile(uint32_t mode)
{
    if (mode == kSplitNone)
        return ::unlink(m_splitPath.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
    const int fd = OpenLockedFile(m_splitPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600,
                                  LockedPath::Own);
    if (fd < 0)
        return fd;
    const uint32_t opposed = mode == kSplitFound ? m_opposed.load() : 0;
    const char text[2] = {
        mode == kSplitFound ? kDigitFound : mode == kSplitYielding ? kDigitYielding : kDigitChosen,
        opposed == PARTNER_SYNC_CHOSEN ? kOpposedKeeps : opposed == PARTNER_SYNC_YIELDS ? kOpposedYields : '\n'};
    int rc = 0;
    if (write(fd, text, sizeof text) != static_cast<ssize_t>(sizeof text) || fdatasync(fd) != 0)
        rc = errno != 0 ? -errno : -EIO;
    close(fd);
    if (rc != 0)
        SysLog(m_targetName, kLogError, "Application on %s could not keep its split state in %s: %s.", m_targetName,
               m_splitPath.c_str(), std::strerror(-rc));
    return rc;
}

uint32_t CTakeover::PairFlags()
{
    switch (m_splitMode.load()) {
    case kSplitFound: return PARTNER_SYNC_SPLIT;
    case kSplitYielding: return PARTNER_SYNC_SPLIT | PARTNER_SYNC_YIELDS;
    case kSplitChosen: return PARTNER_SYNC_CHOSEN;
    // Also while the copy runs: the other side stands by until it ends.
    case kSplitAgreed:
    case kSplitCopying: return PARTNER_SYNC_CHOSEN | PARTNER_SYNC_AGREED;
    default: return m_queueOpen && m_queue->IsDataDrity() ? PARTNER_SYNC_WRITES_APART : 0;
    }
}

bool CTakeover::PartnerHoldsWritesApart(const _SCSI_SYNC_PR_KEY& head) const
{
    return (head.bSyncPending & PARTNER_SYNC_PAIR_BITS) != 0;
}

void CTakeover::EnterSplit(const char* snapshot)
{
    m_splitLog.Flush(m_targetName);
    m_splitMode = kSplitFound;
    m_partnerSplitBits = 0;
    m_partnerChoiceTick = 0;
    m_opposed = 0;
    WriteSplitFile(kSplitFound);
    SetState(FAILOVER_STATE_SPLIT);
    m_partnerChecked = false;
    SysLog(m_targetName, kLogError, "Application on %s changed to split state: %s", m_targetName,
           ReplicationResultWords(RC_FAILOVER_SPLIT));
    LogStateSnapshot(snapshot, true);
    SendSplitNotify(m_targetName, &m_params);
}

// The queue and the record of writes under way describe data that the
// full copy replaces (or, on the side that was not chosen, that goes).
void CTakeover::DropLocalRecords()
{
    m_queue->DropEntries();
    ULONG lun = 0;
    ULONGLONG offset = 0;
    while (m_unsettled.NextDirty(&lun, &offset)) {
        const ULONG chunkLun = lun;
        const ULONGLONG chunk = offset;
        offset += CDirtyRangeMap::kChunkBytes;
        if (m_unsettled.Claim(chunkLun, chunk))
            m_unsettled.Release(chunkLun, chunk, true);
    }
    m_unsettled.Flush();
}

void CTakeover::YieldToPartner(const char* why)
{
    m_splitLog.Flush(m_targetName);
    m_opposed = 0;
    DropLocalRecords();
    m_splitMode = kSplitNone;
    WriteSplitFile(kSplitNone);
    SetState(FAILOVER_STATE_PENDING);
    SysLog(m_targetName, kLogInfo,
           "Application on %s changed to pending state: %s. Its own writes taken while apart are dropped; it stands "
           "by and takes a full copy of the partner's data.",
           m_targetName, why);
    LogStateSnapshot("split side yielded to the chosen partner", true);
}

void CTakeover::StartChosenCopy()
{
    m_splitLog.Flush(m_targetName);
    m_opposed = 0;
    DropLocalRecords();
    m_splitMode = kSplitCopying;
    m_copyStarted = false;
    SetState(FAILOVER_STATE_WORKING);
    NotePartnerSeen();
    SysLog(m_targetName, kLogInfo,
           "Application on %s: the partner stands by; this node's data was chosen and is copied whole to the "
           "partner. The pair works once the copy ends.",
           m_targetName);
    LogStateSnapshot("split chosen side starts its full copy", true);
    SetEvent(m_wakeEvent);
}

int CTakeover::ChoiceConflict(uint32_t mode, uint32_t partnerBits)
{
    if (mode == kSplitChosen && (partnerBits & PARTNER_SYNC_CHOSEN) != 0)
        return RC_FAILOVER_BOTH_KEEP_OWN;
    if (mode == kSplitYielding && (partnerBits & PARTNER_SYNC_YIELDS) != 0)
        return RC_FAILOVER_BOTH_GIVE_UP;
    return 0;
}

int CTakeover::TakeSplitChoice(uint32_t mode, const char* who)
{
    if (m_splitMode.load() == mode)
        return 0;
    // A choice made here ends any opposition to the other node's.
    const uint32_t opposed = m_opposed.exchange(0);
    const int rc = WriteSplitFile(mode);
    if (rc != 0) {
        m_opposed = opposed;
        return rc;
    }
    m_splitMode = mode;
    if (who != nullptr)
        SysLog(m_targetName, kLogInfo, "Application on %s: %s %s.", m_targetName, who,
               mode == kSplitChosen ? "this node's data; once the partner agrees and stands by it takes a full copy of it"
                                    : "the partner's data; this node gives its own up once the partner agrees");
    SetEvent(m_wakeEvent);
    return 0;
}

// A split no choice was made on here yet (state lock held): the other
// node's choice (its choice bits, changed since its last reply) is followed
// once it stood unopposed for kFollowMs.
void CTakeover::StepSplitFound(uint32_t choice, bool changed, bool partnerKeepsOwn, bool partnerYields, uint32_t now)
{
    if (const uint32_t opposed = m_opposed.load(); opposed != 0) {
        if (choice == opposed) {
            m_splitLog.Write(m_targetName, 1,
                             "Application on %s stays split: the administrator here contradicted the other "
                             "node's choice, so both nodes keep their data until either chooses again.",
                             m_targetName);
            return;
        }
        // The other node chose anew: that choice is followed after the wait.
        m_opposed = 0;
        WriteSplitFile(kSplitFound);
    }
    // The mark is the tick with its low bit set: seen in this very
    // millisecond it lies ahead of now.
    if (m_partnerChoiceTick != 0 && TickElapsed(now, m_partnerChoiceTick) >= kFollowMs) {
        TakeSplitChoice(partnerKeepsOwn ? kSplitYielding : kSplitChosen,
                        "the other node's choice stood unopposed; this node follows it and keeps");
    } else if (changed) {
        // Said once per choice the other node makes, never before one.
        SysLog(m_targetName, kLogWarning, "Application on %s is split and waits for the administrator's choice: %s",
               m_targetName,
               partnerKeepsOwn ? "the other node chose to keep its own data; this node follows that choice in a "
                                 "few seconds unless its administrator chooses"
               : partnerYields ? "the other node chose to keep this node's data; this node follows that choice "
                                 "in a few seconds unless its administrator chooses"
                               : "the other node withdrew its choice; both nodes keep their data");
    }
}

int CTakeover::StepSplit()
{
    // Asked without the state lock: a host's reservation change on a split
    // node takes it, and a frozen partner holds the question 3 x 8 s.
    if (PullPartnerStateUnlocked(
            "Application on %s: split state could not read the partner's state on portal %d, %s.") != 0 ||
        !PartnerReplyValid(m_partnerPr, m_partnerPrLength)) {
        LogStateSnapshot("split state waiting for the partner", false);
        return 0;
    }
    _SCSI_SYNC_PR_KEY head;
    memcpy(&head, m_partnerPr, sizeof head);
    const uint32_t bits = head.bSyncPending & PARTNER_SYNC_PAIR_BITS;
    const uint32_t previous = m_partnerSplitBits.exchange(bits);
    const uint32_t mode = m_splitMode.load();
    const bool partnerKeepsOwn = (bits & PARTNER_SYNC_CHOSEN) != 0;
    const bool partnerYields = (bits & PARTNER_SYNC_YIELDS) != 0;
    // A partner that stands by (pending, holding nothing of its own) gave
    // its data up: it saw this side agree (before a restart of this node).
    // One that failed does not stand by.
    const bool standsBy = (head.bSyncPending & 1) != 0 && bits == 0 && !head.bServiceActive &&
                          (head.bSyncPending & PARTNER_SYNC_NOT_SERVING) == 0;
    const uint32_t now = GetTickCount();
    const uint32_t choice = bits & kChoiceBits;
    const bool changed = choice != (previous & kChoiceBits);
    if (choice == 0)
        m_partnerChoiceTick = 0;
    else if (changed || m_partnerChoiceTick == 0)
        m_partnerChoiceTick = now | 1;

    switch (mode) {
    case kSplitFound:
        StepSplitFound(choice, changed, partnerKeepsOwn, partnerYields, now);
        return 0;
    case kSplitYielding:
        if (partnerKeepsOwn && (bits & PARTNER_SYNC_AGREED) != 0) {
            YieldToPartner("the administrator chose the partner's data and the partner agreed");
            return 0;
        }
        break;
    case kSplitChosen:
        if (standsBy) {
            StartChosenCopy();
            return 0;
        }
        if (partnerYields) {
            // From here the choice stands: the partner may drop its data
            // as soon as it reads this.
            m_splitMode = kSplitAgreed;
            SysLog(m_targetName, kLogInfo,
                   "Application on %s: both nodes agree that this node's data stays; the partner gives its own up "
                   "and takes a full copy of it.",
                   m_targetName);
            SetEvent(m_wakeEvent);
            return 0;
        }
        break;
    case kSplitAgreed:
        if (standsBy) {
            StartChosenCopy();
            return 0;
        }
        if (partnerKeepsOwn) {
            // The partner changed its choice before it read the agreement:
            // it kept its data, so this side may wait for a choice again.
            m_splitMode = kSplitChosen;
            SysLog(m_targetName, kLogError, "Application on %s is split again: %s", m_targetName,
                   ReplicationResultWords(RC_FAILOVER_BOTH_KEEP_OWN));
            return 0;
        }
        m_splitLog.Write(m_targetName, 0, "Application on %s: both nodes agree that this node's data stays; waiting "
                        "for the partner to stand by.", m_targetName);
        return 0;
    default: return 0;
    }
    if (const int conflict = ChoiceConflict(mode, bits); conflict != 0) {
        m_splitLog.Write(m_targetName, 2, "Application on %s stays split: %s", m_targetName,
                         ReplicationResultWords(conflict));
        return 0;
    }
    m_splitLog.Write(m_targetName, 1, "Application on %s is split and waits for the partner to agree: %s",
                     m_targetName,
                     mode == kSplitChosen ? "this node's data was chosen" : "the partner's data was chosen");
    return 0;
}

int CTakeover::ChooseSplitSide(bool keepLocal)
{
    CriticalSectionGuard hold(&m_stateLock);
    const uint32_t mode = m_splitMode.load();
    int rc = 0;
    if (mode == kSplitAgreed || mode == kSplitCopying) {
        rc = keepLocal ? 0 : RC_FAILOVER_CHOICE_AGREED;
    } else if (!HoldsSplitData(mode)) {
        rc = RC_FAILOVER_NOT_SPLIT;
    } else {
        const uint32_t wanted = keepLocal ? kSplitChosen : kSplitYielding;
        // In this node's state reply before it asks the other node's: of
        // two choices made at once, at least one sees the other. The other
        // node is asked without the state lock (a frozen one holds the
        // question 3 x 8 s); its reply counts only if the state and the pair
        // stayed as they were.
        rc = TakeSplitChoice(wanted, nullptr);
        if (rc == 0 &&
            PullPartnerStateUnlocked(
                "Application on %s: the choice could not read the partner's state on portal %d, %s.") == 0 &&
            PartnerReplyValid(m_partnerPr, m_partnerPrLength)) {
            _SCSI_SYNC_PR_KEY head;
            memcpy(&head, m_partnerPr, sizeof head);
            m_partnerSplitBits = head.bSyncPending & PARTNER_SYNC_PAIR_BITS;
        }
        const uint32_t now = m_splitMode.load();
        if (rc == 0 && now != wanted) {
            // The split went on meanwhile (the state step took the agreement,
            // or another choice here replaced this one): answered from where
            // it stands now, as a choice made after it would be.
            return (now == kSplitAgreed || now == kSplitCopying) && !keepLocal ? RC_FAILOVER_CHOICE_AGREED : 0;
        }
        if (rc == 0)
            rc = ChoiceConflict(wanted, m_partnerSplitBits.load());
        if (rc == RC_FAILOVER_BOTH_KEEP_OWN || rc == RC_FAILOVER_BOTH_GIVE_UP) {
            // Refused, so not kept: this node holds the choice it had, and
            // does not follow the one it contradicted.
            m_splitMode = mode;
            m_opposed = mode == kSplitFound ? m_partnerSplitBits.load() & kChoiceBits : 0;
            WriteSplitFile(mode);
            SysLog(m_targetName, kLogError, "Application on %s stays split: %s", m_targetName, ReplicationResultWords(rc));
        } else if (rc == 0 && mode != wanted) {
            const uint32_t other = m_partnerSplitBits.load() & kChoiceBits;
            const bool agrees = other == (wanted == kSplitChosen ? PARTNER_SYNC_YIELDS : PARTNER_SYNC_CHOSEN);
            SysLog(m_targetName, kLogInfo, "Application on %s: the administrator chose %s; %s.", m_targetName,
                   wanted == kSplitChosen ? "this node's data" : "the partner's data",
                   agrees ? "the other node's choice agrees, and the pair goes on once both have seen it"
                          : "waiting for the other node to agree");
        }
    }
    return rc;
}

uint32_t CTakeover::SplitChoices() const
{
    const uint32_t mode = m_splitMode.load();
    if (mode == kSplitNone)
        return 0;
    const uint32_t own = mode == kSplitYielding ? kChoiceOther : mode == kSplitFound ? kChoiceNone : kChoiceOwn;
    const uint32_t bits = m_partnerSplitBits.load();
    const uint32_t other = (bits & PARTNER_SYNC_CHOSEN) != 0   ? kChoiceOwn
                           : (bits & PARTNER_SYNC_YIELDS) != 0 ? kChoiceOther
                                                              : kChoiceNone;
    return own | other << 8;
}

void CTakeover::SetFullCopy(std::function<int()> start, std::function<int()> state)
{
    std::lock_guard<std::mutex> hold(m_copyLock);
    m_copyStart = std::move(start);
    m_copyState = std::move(state);
}

void CTakeover::SetPartnerCopyTaken(std::function<void()> taken)
{
    std::lock_guard<std::mutex> hold(m_copyLock);
    m_partnerCopyTaken = std::move(taken);
}

void CTakeover::AdvanceChosenCopy()
{
    if (m_splitMode.load() != kSplitCopying || m_state.load() != FAILOVER_STATE_WORKING)
        return;
    {
        // Released before the state lock, which is taken before this one elsewhere.
        std::lock_guard<std::mutex> hold(m_copyLock);
        if (!m_copyStart || !m_copyState)
            return;
        if (!m_copyStarted.load()) {
            const int rc = m_copyStart();
            if (rc != 0) {
                m_repeats.Write(m_targetName, 2, "Application on %s could not start the full copy to the partner: %s.",
                                m_targetName, FailOverErrorString(rc).text);
                return;
            }
            m_copyStarted = true;
            return;
        }
        const int state = m_copyState();
        if (state == 1)
            return;
        if (state != 0) {
            // Tried again at the next step (the partner may be away meanwhile).
            SysLog(m_targetName, kLogError, "Application on %s: the full copy to the partner failed: %s; it starts again.",
                   m_targetName, FailOverErrorString(state).text);
            m_copyStarted = false;
            return;
        }
    }
    CriticalSectionGuard hold(&m_stateLock);
    if (m_splitMode.load() == kSplitCopying && WriteSplitFile(kSplitNone) == 0) {
        m_splitMode = kSplitNone;
        SysLog(m_targetName, kLogInfo,
               "Application on %s changed to working state: the partner holds a full copy of this node's data and "
               "the split is over.",
               m_targetName);
    }
}

void CTakeover::SetAloneNotifier(std::function<void(bool alone)> notify)
{
    std::lock_guard<std::mutex> hold(m_aloneLock);
    m_aloneNotify = std::move(notify);
    m_aloneTold = false;
}

void CTakeover::NoteAlone()
{
    const uint32_t state = m_state.load();
    const bool alone = state == FAILOVER_STATE_SPLIT ||
                       (state == FAILOVER_STATE_FAILOVERING && !HasReadySyncPortal()) ||
                       (state == FAILOVER_STATE_WORKING && !m_queue->IsDataDrity());
    std::lock_guard<std::mutex> hold(m_aloneLock);
    if (alone == m_aloneTold || !m_aloneNotify)
        return;
    m_aloneTold = alone;
    m_aloneNotify(alone);
}
