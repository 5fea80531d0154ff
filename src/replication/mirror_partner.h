// The partner a mirror or an asynchronous replication writes to, as its
// MIRROR_DRIVE parameters name it: a target on another server reached
// through a partner initiator, or a plain image file on this host.
#pragma once

#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "common/partner_records.h"
#include "platform/winbase.h"
#include "platform/wintypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

// Runtime states the mirror and the asynchronous replication answer (the
// failover device's numbering, and DEGRADED of their own).
enum : ULONG {
    MIRROR_STATE_FAIL = 1,      // writes cannot be recorded: refused
    MIRROR_STATE_PENDING = 2,   // the partner answers; recorded chunks are being copied
    MIRROR_STATE_WORKING = 3,   // the partner holds everything
    MIRROR_STATE_DEGRADED = 5,  // the partner is away; writes are recorded for it
};

class CDirtyRangeMap;
class CISCSIInitiator;
class CRangeGuard;

class CMirrorPartner {
public:
    CMirrorPartner() = default;
    ~CMirrorPartner() { Close(); }
    CMirrorPartner(const CMirrorPartner&) = delete;
    CMirrorPartner& operator=(const CMirrorPartner&) = delete;

    // Opens the partner. An iSCSI partner that does not answer is an error
    // (-401, or RC_PARTNER_LOGIN_REFUSED for a refused CHAP login) when mustAnswer, else it is logged on later by the initiator's
    // own reconnects. A file partner is created 0600 and sized to size.
    int Open(const MIRROR_DRIVE& params, ISnapshotExImpl* target, const char* logSource, bool mustAnswer);
    // Why the last Open's first session could not log on (what Open would
    // answer when mustAnswer); 0 when it did.
    int OpenError() const { return m_openError; }
    void Close();
    // Writes the range at the same offset on the partner: 0, or the failure.
    int Write(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer);
    // Writes ranges that do not overlap one another side by side on one
    // session: 0 when the partner holds them all, else the first
    // failure. A range whose write failed is written once more with Write.
    struct Piece {
        ULONG lun;
        ULONGLONG offset;
        ULONG length;
        const void* data;
    };
    int WriteSideBySide(const Piece* pieces, size_t count);
    // One try with a short wait, for a host write that must not hang on a
    // stalled partner; a failure drops the session (it logs on again by
    // itself) so nothing more waits on it.
    int WriteOnce(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer);
    // The same without waiting, for an iSCSI partner: PARTNER_PENDING when
    // done(context, result) will be called once, with 0 or the failure, on
    // the partner's receive thread or on the thread that cuts the session
    // (a unit attention is answered once more first); any other answer is
    // the failure and done is not called. The buffer and the write's
    // record stay the caller's until done (the record is not touched once
    // done is called). No time-out of its own: CutIfSilent ends it.
    using WriteEnded = void (*)(void* context, int result);
    struct AsyncWrite;
    int WriteAsync(ULONG lun, ULONGLONG offset, ULONG length, const void* buffer, WriteEnded done, void* context,
                   AsyncWrite* record);
    // Waits for the partner writes out to end, at most until the partner
    // has been silent for kAnswerMs; then cuts those left (they end failed).
    void EndWrites();
    // Cuts every session while writes wait and the partner has answered
    // none for kAnswerMs: what is out on them ends failed. True when cut.
    bool CutIfSilent();
    // Copies the chunks the map holds from the local image, each under its
    // write guard held alone: 0 when none is left, kCopyBusy when some
    // were under a host write (try again), else the first failure (that
    // chunk stays recorded). *copied adds the bytes sent.
    static constexpr int kCopyBusy = 1;
    int CopyRecorded(CDirtyRangeMap& map, CRangeGuard& guard, ISnapshotExImpl* target, const std::atomic<bool>& stop,
                     ULONGLONG* copied);
    bool Ready() const;
    // False while a partner write has waited this long and the partner
    // answered none since: a partner that stopped answering (frozen, or
    // its link cut) before any time-out said so.
    bool Answering(DWORD ms) const;
    static constexpr DWORD kAnswerMs = PARTNER_ANSWER_WAIT_MS;
    // How long a new partner command may wait before the partner is taken
    // as not answering (kAnswerMs less what the writes in flight waited
    // unanswered already); 0 when it is so already.
    ULONG AnswerWaitLeft() const;
    // Nothing waits on the partner and it answered no command within the
    // last ms: whether it still answers is asked with Probe.
    bool Quiet(DWORD ms) const;
    // One short command (an inquiry) on the first session, waiting at most
    // kAnswerMs: 0 when the partner answers, else the failure; a partner
    // that does not answer loses that session (it logs on again by itself).
    int Probe();

    // Counts a partner write in from its start to its end (also a host
    // write waiting for a chunk a copy sends to the partner).
    class Sending {
    public:
        explicit Sending(CMirrorPartner& partner);
        ~Sending();
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;
        void Answered() { m_answered = true; }

    private:
        CMirrorPartner& m_partner;
        bool m_answered = false;
    };

    ULONG IsIscsi() const { return m_params.m_bISCSI ? 1 : 0; }
    const MIRROR_DRIVE& Params() const { return m_params; }
    // The first session: full copies and comparisons use it.
    CISCSIInitiator* Initiator() const { return m_initiators[0]; }
    int File() const { return m_file; }

private:
    ULONG BlockSize();
    CISCSIInitiator* NextSession();
    // How a write to the partner starts: a file partner is written at once
    // and an empty write is done (done, with the result); an iSCSI partner
    // needs a logged-on session and whole partner blocks.
    struct WriteStart {
        bool done;
        int result;
        CISCSIInitiator* initiator;
        ULONG block;
    };
    WriteStart StartWrite(ULONGLONG offset, ULONG length, const void* buffer);
    // Ends every command out on the sessions, failed.
    void Cut();
    // How long the partner has answered nothing while writes wait: since
    // the writes in flight went from none to one, or since its last answer
    // when that came later (a partner that never answered counts from the
    // first).
    DWORD SilentMs(DWORD now) const;

    // Host writes are spread over several sessions: the partner runs one
    // connection's commands in order, one after the other. Two keep up
    // with eight host sessions; more only make the partner's writes meet
    // on its image's lock and its answers leave in smaller sends.
    static constexpr int kSessions = 2;

    // The partner writes a connection's receive thread sends while it holds
    // more commands read ahead leave together, on one session, before it
    // waits for more (idle_work). The gate is shut before the sessions go.
    struct SendGate {
        std::shared_mutex lock;  // held shared by the senders, alone by the close
        CMirrorPartner* partner = nullptr;
    };
    class HeldSends;
    std::shared_ptr<SendGate> m_sendGate;
    // The session for a write, and whether it may wait in the session's queue.
    CISCSIInitiator* SessionForWrite(bool* hold);

    void BeginSending();
    void EndSending(bool answered);
    static void AsyncWriteEnded(void* context, int result, ULONG transferred);
    struct SideBySide;

    MIRROR_DRIVE m_params{};
    std::atomic<int> m_sending{0};
    std::atomic<DWORD> m_waitingSince{0};  // when the writes in flight went from none to one
    std::atomic<DWORD> m_lastAnswer{0};  // 0: none yet; a tick of 0 is stored as 1
    CISCSIInitiator* m_initiators[kSessions] = {};
    std::atomic<ULONG> m_nextSession{0};
    int m_file = -1;
    std::atomic<ULONG> m_blockSize{0};
    int m_openError = 0;
};

// One partner write sent with CMirrorPartner::WriteAsync, kept by its
// caller (inside the caller's own record of the write, so that a mirrored
// host write costs no allocation of its own here).
struct CMirrorPartner::AsyncWrite {
    CMirrorPartner* partner;
    CISCSIInitiator* session;
    ULONG lun;
    ULONGLONG lba;
    ULONG blocks;
    ULONG length;
    const void* buffer;
    WriteEnded done;
    void* context;
    bool again;  // sent once more after a unit attention
};
