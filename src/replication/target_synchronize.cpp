// Synchronisation engine: full copies and comparisons of one LUN against a
// partner target or a file.
//
// The chunks of a run cover exactly the requested range, the last one cut
// at its end; four workers take them in turn under the engine's lock and
// combine their results there (the first error stands). Partner block
// numbers use the partner's own block size from its READ CAPACITY.
#include "replication/target_synchronize.h"

#include "common/partner_records.h"
#include "common/result_codes.h"
#include "eventlog/eventlog.h"
#include "platform/fileio.h"
#include "platform/locked_open.h"
#include "scsi/logical_unit.h"
#include "scsi/unit_seams.h"
#include "replication/full_copy_record.h"
#include "partner/partner_initiator.h"
#include "replication/range_guard.h"
#include "targets/iscsi_target.h"
#include "replication/partner_snapshots.h"
#include "replication/partner_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

// Tries of the 32-bit capacity read before the 16-byte command is used instead. A SCSI unit may
// answer the first command of a new session with a unit attention, which a repeat gets past.
constexpr int kCapacityAttempts = 3;
// The low five bits of the INQUIRY's first byte hold the device type; the bits above them are not
// part of it.
constexpr uint8_t kDeviceTypeMask = 0x1F;
// aligned_alloc is asked for SYNC_CHUNK_BYTES at this alignment, so the chunk size has to stay a
// multiple of it.
constexpr size_t kBufferAlignment = 4096;
// The length of a SHA-1 digest. Both the local hash and the partner's answer are written into
// arrays of this size.
constexpr int kDigestBytes = 20;
constexpr int kSyncCancelled = -121;
constexpr int kVerifyCancelled = -122;
// Answered when there is no local unit, and also when a logon of the engine's own fails:
// PreparePartner does not pass on the logon's error code.
constexpr int kNoUnit = -107;
// Tries of a partner read that failed without an answer.
constexpr int kPartnerAttempts = 3;

bool Sha1(const unsigned char* data, size_t length, unsigned char digest[kDigestBytes])
{
    return EVP_Digest(data, length, digest, nullptr, EVP_sha1(), nullptr) == 1;
}

// Reads the range; past the end of the file it reads as zeros.
int PreadAll(int fd, unsigned char* buffer, size_t length, ULONGLONG offset)
{
    const uint64_t at = offset;
    const FileTransfer t = ReadFully(fd, buffer, length, &at);
    if (t.failed) return -errno;
    memset(buffer + t.done, 0, length - t.done);
    return 0;
}

int PwriteAll(int fd, const unsigned char* buffer, size_t length, ULONGLONG offset)
{
    const uint64_t at = offset;
    return WriteFully(fd, buffer, length, &at).failed ? -errno : 0;
}

}  // namespace

// A null target leaves the unit null too, and Claim then refuses the run. Code that runs after a
// successful Claim can therefore rely on both.
CTargetSynchronize::CTargetSynchronize(CISCSITarget* target, ULONG lun, void (*callback)(void*))
    : m_target(target), m_unit(target != nullptr ? target->GetSCSIRef() : nullptr), m_lun(lun), m_callback(callback)
{
}

CTargetSynchronize::~CTargetSynchronize()
{
    // The workers use the session and the file, so they are stopped and joined before either is
    // given up. Destroying a std::thread that is still joinable would also end the process.
    CancelSynchronize(1);
    DropPartner();
    CloseOwnFile();
}

void CTargetSynchronize::DropPartner()
{
    // Only a session made here is logged out and deleted. A borrowed one belongs to the caller and
    // its pointer is just forgotten, so a second call finds nothing to do.
    if (m_ownInitiator && m_initiator != nullptr) {
        m_initiator->Logout();
        delete m_initiator;
    }
    m_initiator = nullptr;
    m_ownInitiator = false;
}

void CTargetSynchronize::CloseOwnFile()
{
    // A descriptor handed in by the caller stays open; only one opened by PrepareFile is closed.
    if (m_ownFile && m_file >= 0) ::close(m_file);
    m_file = -1;
    m_ownFile = false;
}

void CTargetSynchronize::WaitSynchronize()
{
    // The lock keeps two waiters from joining the same thread, and keeps a waiter from looking at
    // the threads while Launch is starting them. A worker must not come here, since it would wait
    // for itself; that includes the callback, which runs on the last worker.
    std::lock_guard<std::mutex> hold(m_workersLock);
    for (std::thread& worker : m_workers)
        if (worker.joinable()) worker.join();
}

void CTargetSynchronize::CancelSynchronize(ULONG wait)
{
    // Set before any waiting. Workers see it between two chunks, so a chunk already under way is
    // finished first.
    m_cancel = 1;
    if (!wait) return;
    {
        // A preparation on another thread may still be sending commands on a borrowed session, and
        // no worker exists yet to be joined. Waiting for it first means that the lender can
        // replace the session once this call returns.
        std::unique_lock<std::mutex> hold(m_borrowLock);
        m_borrowEnded.wait(hold, [&] { return !m_borrowing; });
    }
    WaitSynchronize();
}

void CTargetSynchronize::SetBorrowing(bool borrowing)
{
    {
        std::lock_guard<std::mutex> hold(m_borrowLock);
        m_borrowing = borrowing;
    }
    if (!borrowing) m_borrowEnded.notify_all();
}

void CTargetSynchronize::SetResult(int result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A partner's full disk is the run's reason even when another piece
    // failed first: the others' sessions are cut once it refuses, and the
    // copy then waits for room rather than retrying at once.
    if (m_result == 0 || result == RC_PARTNER_DISK_FULL) m_result = result;
}

int CTargetSynchronize::GetSynchronizeResult()
{
    // 1 stands for a run that has not ended. Afterwards the stored result is given: 0 for success,
    // -2 for no run to report, else the error.
    if (IsRunning()) return 1;
    std::lock_guard<std::mutex> guard(m_lock);
    return m_result;
}

ULONG CTargetSynchronize::GetSyncStatus(ULONG* param)
{
    // The parameter's meaning follows the state returned: a percentage while a run is going, the
    // error code after a failure, and 0 otherwise.
    if (param != nullptr) *param = 0;
    if (m_synchronising.load() || m_verifying.load()) {
        if (param != nullptr) *param = m_progress.load();
        return m_synchronising.load() ? SYNC_STATE_SYNCHRONISING : SYNC_STATE_VERIFYING;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // -2 is the mark SetSyncStatus leaves for "nothing to report"; it is tested before the failure
    // case, which would otherwise take it for an error.
    if (m_result == -2) return SYNC_STATE_NONE;
    if (m_result == 0) return m_lastWasSync ? SYNC_STATE_SYNC_DONE : SYNC_STATE_VERIFY_DONE;
    if (param != nullptr) *param = static_cast<ULONG>(m_result);
    return m_lastWasSync ? SYNC_STATE_SYNC_FAILED : SYNC_STATE_VERIFY_FAILED;
}

void CTargetSynchronize::SetSyncStatus(ULONG)
{
    if (IsRunning()) return;  // a run's own end decides its state
    std::lock_guard<std::mutex> guard(m_lock);
    // The argument is ignored: whatever state is passed in, the outcome of the last run is
    // forgotten.
    m_result = -2;
}

void CTargetSynchronize::TakePartnerSynchronisation()
{
    if (IsRunning()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    // The state reads as if a copy had ended well here. Neither the count of copies done nor the
    // copy record is touched.
    m_result = 0;
    m_lastWasSync = 1;
}

void CTargetSynchronize::GetDifference(LARGE_INTEGER* start, LARGE_INTEGER* length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (start != nullptr) start->QuadPart = static_cast<LONGLONG>(m_diffStart);
    // A length of 0 means no difference. Otherwise the range spans from the lowest differing chunk
    // to the end of the highest, and equal chunks between them are included.
    if (length != nullptr) length->QuadPart = static_cast<LONGLONG>(m_diffEnd - m_diffStart);
}

// --- preparation -----------------------------------------------------------------------

int CTargetSynchronize::PreparePartner(CISCSIInitiator* initiator, ULONG localPortal, ULONG host, USHORT port,
                                       const char* targetName, const char* user, const char* password)
{
    // A session left from an earlier preparation goes first, because the pointer and its ownership
    // flag are about to be overwritten.
    DropPartner();
    if (initiator != nullptr) {
        m_initiator = initiator;
    } else {
        m_initiator = new CISCSIInitiator(nullptr, nullptr);
        m_ownInitiator = true;
        m_initiator->SetRdmaEnabled(m_target != nullptr ? m_target->IsRdmaEnabled() : 1);
        // Set before the logon, as are the RDMA choice above and the rest of what the session is
        // to log on with.
        if (m_target != nullptr) m_initiator->SetClaimSource(PartnerSourceIdentity(m_target->GetTargetNamePtr()));
        const int rc = m_initiator->Logon(localPortal, host, port, targetName, user != nullptr ? user : "",
                                          password != nullptr ? password : "", 1);
        if (rc != 0) {
            DropPartner();
            return kNoUnit;
        }
    }
    snprintf(m_name, sizeof m_name, "%s", targetName != nullptr ? targetName : "");
    _INQUIRYDATA inquiry{};
    int rc = m_initiator->iscsi_scsi_inquiry(m_lun, &inquiry);
    // Device type 0 is a direct-access block device. A partner LUN of another type, such as a tape
    // or a CD drive, is refused before anything is written to it.
    if (rc == 0 && (inquiry.DeviceType & kDeviceTypeMask) != 0) rc = PELLARIX_ERR_UNKNOW;
    ULONG block = 0;
    ULONGLONG last = 0;
    if (rc == 0) {
        ULONG last32 = 0;
        int caps = -1;
        for (int i = 0; i < kCapacityAttempts && caps != 0; ++i) caps = m_initiator->iscsi_scsi_read_caps(m_lun, &last32, &block);
        last = last32;
        // The 32-bit command cannot give a last block above 0xFFFFFFFE; it answers 0xFFFFFFFF for
        // a larger unit. With 512-byte blocks that happens from 2 TiB on. The 64-bit command is
        // then asked, as it is when the short one failed on every try.
        if (caps != 0 || last32 == 0xFFFFFFFFu) rc = m_initiator->iscsi_scsi_read_caps16(m_lun, &last, &block);
    }
    // The chunk reads and writes divide by the block size, so 0 must not get past this point.
    if (rc == 0 && block == 0) rc = PELLARIX_ERR_UNKNOW;
    // The capacity answer names the last block, not the number of blocks: last 2097151 with
    // 512-byte blocks is 2097152 * 512 = 1 GiB. A larger partner is accepted, a smaller one is
    // not. The local size was set by Claim, which therefore has to come first.
    if (rc == 0 && static_cast<LONGLONG>((last + 1) * block) < m_localSize) rc = PELLARIX_ERR_SYNC_SIZE_NOT_SAME;
    if (rc != 0) {
        DropPartner();
        return rc;
    }
    m_partnerBlock = block;
    // Set only once the partner has passed all the checks. Abandon and Finish choose by it whether
    // a session or a file is to be given back.
    m_mode = Mode::Partner;
    return 0;
}

int CTargetSynchronize::PrepareFile(const char* path, int file, bool create)
{
    CloseOwnFile();
    snprintf(m_name, sizeof m_name, "%s", path != nullptr ? path : "");
    // A descriptor handed in is used as it is and stays the caller's; the path then only serves as
    // the name in log lines.
    if (file >= 0) {
        m_file = file;
    } else {
        if (path == nullptr || path[0] == '\0') return RC_WIN32_INVALID_PARAMETER;
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and a
        // file created here is readable and writable by its owner alone. Without create, a file
        // that does not exist is an error.
        m_file = OpenLockedFile(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600, LockedPath::Own);
        // The code for a file in use by another holder is told apart before the general error test
        // below. In both cases m_file goes back to -1, so no error code is later taken for a
        // descriptor.
        if (m_file == kFileHeldElsewhere) {
            m_file = -1;
            return RC_FILE_OF_ANOTHER_TARGET;
        }
        if (m_file < 0) {
            const int error = m_file;
            m_file = -1;
            return error;
        }
        m_ownFile = true;
    }
    // The file gets exactly the local unit's size: a longer one loses its tail, and what is added
    // to a shorter one reads as zeros.
    if (::ftruncate(m_file, m_localSize) != 0) {
        // Saved before the close, which may set errno itself.
        const int error = -errno;
        CloseOwnFile();
        return error;
    }
    m_mode = Mode::File;
    return 0;
}

// --- runs ---------------------------------------------------------------------------------

int CTargetSynchronize::Claim(ULONGLONG offset, ULONGLONG length, bool borrowsSession)
{
    if (m_unit == nullptr) return kNoUnit;
    bool idle = false;
    // One run at a time: the exchange lets a single caller through, and the claim is held until
    // Release or the end of Finish. A second caller gets its answer at once and does not wait for
    // the first run.
    if (!m_claimed.compare_exchange_strong(idle, true)) return RC_RUN_UNDER_WAY;
    // Finish gives up the claim while its worker thread is still returning. That thread is joined
    // here, because Start assigns new threads to the same slots and assigning over a joinable
    // std::thread ends the process.
    WaitSynchronize();
    // A cancel before this claim was for an earlier run.
    m_cancel = 0;
    // From here a waiting cancel holds until the preparation is done with the caller's session.
    if (borrowsSession) SetBorrowing(true);
    m_localSize = m_unit->GetDeviceSize();
    // A length of 0 asks for the whole unit, and the offset is then ignored.
    m_rangeStart = length != 0 ? offset : 0;
    m_rangeEnd = length != 0 ? offset + length : static_cast<ULONGLONG>(m_localSize);
    // The second test catches a sum that wrapped round: offset 2^64 - 4096 with length 8192 ends
    // at 4096, which is within the unit but lies before the start.
    if (m_rangeEnd > static_cast<ULONGLONG>(m_localSize) || m_rangeStart > m_rangeEnd)
        return Release(RC_WIN32_INVALID_PARAMETER);
    return 0;
}

int CTargetSynchronize::Release(int rc)
{
    // The claim is given up last. Once it is free another caller may set the borrowing flag and a
    // resume point of its own, and clearing them after that would undo them.
    SetBorrowing(false);
    m_resumeAt = 0;
    m_claimed = false;
    return rc;
}

int CTargetSynchronize::PrepareIscsi(CISCSIInitiator* initiator, ULONG localPortal, ULONG host, USHORT port,
                                     const char* targetName, const char* user, const char* password, ULONG flags)
{
    m_flags = flags;
    const int rc = PreparePartner(initiator, localPortal, host, port, targetName, user, password);
    // Done with a borrowed session until the run starts: whoever replaces it
    // cancels first, and Launch then answers that cancel.
    SetBorrowing(false);
    return rc == 0 ? 0 : Release(rc);
}

int CTargetSynchronize::PrepareFileRun(const char* path, int file, bool create)
{
    // A file has nowhere to take device parameters. The assignment also drops any flag left by an
    // earlier partner run, such as the one asking for a snapshot.
    m_flags = SYNC_FLAG_NO_DEVICE_PARAMS;
    const int rc = PrepareFile(path, file, create);
    return rc == 0 ? 0 : Release(rc);
}

int CTargetSynchronize::Abandon(int rc)
{
    // For a run that was prepared but gets no workers: what Finish would have given back is given
    // back here, before the claim is freed.
    if (m_mode == Mode::Partner) DropPartner();
    else CloseOwnFile();
    return Release(rc);
}

int CTargetSynchronize::Launch(Run run)
{
    const bool synchronise = run != Run::Verify;
    const int cancelled = synchronise ? kSyncCancelled : kVerifyCancelled;
    if (run == Run::QuickCopy) {
        // A quick run starts no workers, so this is its one look at the cancel flag.
        if (m_cancel.load()) return Abandon(cancelled);
        // Only the device parameters go (their result is not used); nothing
        // is copied, so the state of the last real run stands.
        if (m_mode == Mode::Partner && !(m_flags & SYNC_FLAG_NO_DEVICE_PARAMS)) PushDeviceParams();
        m_progress = 100;
        return Abandon(0);
    }
    {
        // The cancel flag is read and the workers are started under one hold of the lock. A
        // waiting cancel sets the flag before it takes this lock, so either the flag is seen here
        // and nothing starts, or the threads exist by the time the cancel joins them.
        std::lock_guard<std::mutex> hold(m_workersLock);
        if (!m_cancel.load()) {
            // Each comparison tries the checksum command afresh; a refusal in an earlier run does
            // not count for this one.
            if (run == Run::Verify) m_compareByReading = false;
            Start(synchronise);
            return 0;
        }
    }
    return Abandon(cancelled);
}

// The engine's entry points share one path: Claim, preparation, Launch. Each step that fails
// undoes what the claim took, so the error can be returned as it is. For a full copy 0 only says
// that the workers were started; how it ended comes from GetSynchronizeResult or the callback.
int CTargetSynchronize::DoIscsiSynchronize(CISCSIInitiator* initiator, ULONG quick, ULONGLONG offset,
                                           ULONGLONG length, ULONG localPortal, ULONG host, USHORT port,
                                           const char* targetName, const char* user, const char* password,
                                           ULONG flags)
{
    int rc = Claim(offset, length, initiator != nullptr);
    if (rc == 0) rc = PrepareIscsi(initiator, localPortal, host, port, targetName, user, password, flags);
    return rc != 0 ? rc : Launch(quick ? Run::QuickCopy : Run::Copy);
}

int CTargetSynchronize::DoFileSynchronize(const char* path, ULONG quick, ULONGLONG offset, ULONGLONG length, int file)
{
    int rc = Claim(offset, length, false);
    // A copy may create its destination file; DoFileVerify passes false, as there is nothing to
    // compare with in a file that does not exist.
    if (rc == 0) rc = PrepareFileRun(path, file, true);
    return rc != 0 ? rc : Launch(quick ? Run::QuickCopy : Run::Copy);
}

int CTargetSynchronize::DoIscsiVerify(CISCSIInitiator* initiator, ULONG localPortal, ULONG host, USHORT port,
                                      const char* targetName, const char* user, const char* password)
{
    // Offset and length 0 select the whole unit, which lets Finish close the copy record when both
    // sides prove equal.
    int rc = Claim(0, 0, initiator != nullptr);
    if (rc == 0) rc = PrepareIscsi(initiator, localPortal, host, port, targetName, user, password, 0);
    return rc != 0 ? rc : Launch(Run::Verify);
}

int CTargetSynchronize::DoFileVerify(const char* path, int file)
{
    int rc = Claim(0, 0, false);
    if (rc == 0) rc = PrepareFileRun(path, file, false);
    return rc != 0 ? rc : Launch(Run::Verify);
}

void CTargetSynchronize::Start(bool synchronise)
{
    ULONGLONG from = m_rangeStart;
    // A resume point counts only for a copy and only strictly inside the range; otherwise the run
    // begins at the range's start. It is used up here, so the next run does not inherit it.
    if (synchronise && m_resumeAt > m_rangeStart && m_resumeAt < m_rangeEnd) from = m_resumeAt;
    m_resumeAt = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_next = from;
        // The part skipped by a resume counts as done: a range of 100 GiB resumed at 40 GiB
        // reports about 40 percent as soon as its first chunk ends.
        m_done = from - m_rangeStart;
        m_inFlight.clear();
        m_result = 0;
        m_diffStart = m_diffEnd = 0;
    }
    // Until the copy ends the partner lacks data, also across a restart.
    if (synchronise && m_copyRecord != nullptr) {
        // Written before the first worker starts, so the record already names the copy as due when
        // the partner's first block changes. A record that cannot be written is logged, and the
        // copy goes on.
        if (const int rc = m_copyRecord->Begin(m_rangeStart, m_rangeEnd, from); rc != 0)
            SysLog(m_target != nullptr ? m_target->GetTargetNamePtr() : "", kLogError,
                   "The record of the full copy's progress %s cannot be written (error %d): a restart before the "
                   "copy ends will not know of it.",
                   m_copyRecord->Path().c_str(), rc);
    }
    // Writes that landed before this point are read by the copy.
    m_forwardResult = 0;
    // Host writes are forwarded only for a copy to a partner that ends in a snapshot. This has to
    // be on before the workers read: a write landing behind a chunk already copied would otherwise
    // be absent from the snapshot.
    m_forwarding = synchronise && m_mode == Mode::Partner && (m_flags & SYNC_FLAG_SNAPSHOT_AFTER) != 0;
    m_progress = 0;
    m_lastWasSync = synchronise ? 1 : 0;
    m_startTick = GetTickCount() | 1;
    (synchronise ? m_synchronising : m_verifying) = 1;
    // The full number is set before any thread exists. Counting up as each one starts would let a
    // quick worker bring the count to 0 and finish the run while others are still to come. The
    // state flags are set earlier for the same reason, since Finish clears them.
    m_running = SYNC_WORKERS;
    for (int i = 0; i < SYNC_WORKERS; ++i) m_workers[i] = std::thread(&CTargetSynchronize::Worker, this, i, synchronise);
}

bool CTargetSynchronize::TakeChunk(ULONGLONG* offset, ULONG* length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The first error ends the handing out of chunks for all workers; each one stops after the
    // chunk it has in hand.
    if (m_next >= m_rangeEnd || m_result != 0) return false;
    *offset = m_next;
    // Entered under the same lock that moves m_next on, so the copied-up-to point cannot pass a
    // chunk that was taken but not yet written.
    m_inFlight.insert(m_next);
    const ULONGLONG left = m_rangeEnd - m_next;
    *length = static_cast<ULONG>(left < SYNC_CHUNK_BYTES ? left : SYNC_CHUNK_BYTES);
    m_next += *length;
    return true;
}

ULONGLONG CTargetSynchronize::CopiedUpToLocked() const
{
    // Everything below this point is on the other side; the caller holds m_lock. Suppose chunks of
    // 1 MiB were taken at 0, 1, 2 and 3 MiB and the last three are done: the answer stays 0 until
    // the first one ends, then jumps to 4 MiB. A chunk that failed is never removed from the set,
    // so the point stays at or below it.
    return m_inFlight.empty() ? m_next : *m_inFlight.begin();
}

void CTargetSynchronize::ChunkCopied(ULONGLONG offset)
{
    ULONGLONG upTo;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_inFlight.erase(offset);
        upTo = CopiedUpToLocked();
    }
    // Called without m_lock, so the record's work does not hold up the other workers. Two workers
    // may therefore hand over their points in either order.
    if (m_copyRecord != nullptr) m_copyRecord->Advance(upTo);
}

int CTargetSynchronize::CopyChunk(ULONGLONG offset, ULONG length, unsigned char* buffer)
{
    // A guard set from outside is preferred, because the host writes to be ordered against take
    // their ranges on it. The engine's own guard serves when only forwarding is on.
    CRangeGuard* guard = m_writeGuard != nullptr ? m_writeGuard : m_forwarding.load() ? &m_forwardGuard : nullptr;
    std::optional<CRangeGuard::Range> hold;
    // Held alone from the local read until the partner has answered. Without it, a host write
    // could land and reach the partner between the two, and the older data read before it would
    // then go over it.
    if (guard != nullptr && m_mode == Mode::Partner) hold.emplace(*guard, offset, length, true);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    ULONG read = 0;
    // A short read counts as a failure too: the rest of the buffer still holds an earlier chunk's
    // data.
    if (m_unit->ReadDevice(at, length, buffer, &read, nullptr, nullptr) != SCSI_CMD_DONE || read != length)
        return PELLARIX_ERR_READ_ERROR;
    if (m_mode == Mode::File) return PwriteAll(m_file, buffer, length, offset);
    return WritePartner(offset, length, buffer);
}

int CTargetSynchronize::WritePartner(ULONGLONG offset, ULONG length, const unsigned char* data)
{
    const ULONG block = m_partnerBlock;
    // The partner is addressed in its own blocks. A range that does not fall on them, for instance
    // 512 bytes for a partner with 4096-byte blocks, is refused rather than rounded.
    if (offset % block != 0 || length % block != 0) return PELLARIX_ERR_WRITE_ERROR;
    // Pieces are no larger than the session's first burst, rounded down to whole blocks. With
    // 4096-byte blocks a burst of 10000 gives pieces of 8192, and one of 2048 rounds to 0 and
    // becomes a single block. A burst of 0 puts no limit below the chunk size.
    ULONG burst = m_initiator->GetSession()->first_burst_length;
    if (burst == 0) burst = SYNC_CHUNK_BYTES;
    burst -= burst % block;
    if (burst == 0) burst = block;
    for (ULONG sent = 0; sent < length;) {
        const ULONG piece = length - sent < burst ? length - sent : burst;
        ULONG written = 0;
        const int rc = m_initiator->iscsi_scsi_write16(m_lun, const_cast<unsigned char*>(data) + sent,
                                                       (offset + sent) / block, piece / block, &written);
        if (rc != 0) return rc == PELLARIX_ERR_UNKNOW ? PELLARIX_ERR_WRITE_ERROR : rc;
        // A write that moved nothing would never end the range.
        if (written == 0 || written > piece) return PELLARIX_ERR_WRITE_ERROR;
        sent += written;
    }
    return 0;
}

void CTargetSynchronize::ForwardHostWrite(ULONGLONG offset, ULONG length, const void* data)
{
    if (length == 0) return;
    // Counted before the forwarding flag is read. StopForwarding clears the flag and then waits
    // for the count, so a write either sees the flag cleared or is waited for; it cannot go on
    // using the session after Finish has dropped it.
    m_forwardsInFlight.fetch_add(1);
    // Leaves the count on every way out, and wakes StopForwarding when the last write goes.
    struct Leave {
        std::atomic<int>& count;
        ~Leave()
        {
            if (count.fetch_sub(1) == 1) count.notify_all();
        }
    } leave{m_forwardsInFlight};
    int rc = 0;
    // When nothing is to be sent, the code below still runs, so the write is also taken off the
    // list of writes under way.
    if (m_forwarding.load() && data != nullptr) {
        // Held shared: a chunk being copied is read and sent whole first, and
        // this write then goes over it.
        CRangeGuard::Range hold(m_writeGuard != nullptr ? *m_writeGuard : m_forwardGuard, offset, length, false);
        rc = WritePartner(offset, length, static_cast<const unsigned char*>(data));
    }
    // Writes of the same blocks at once may have reached the two sides in
    // different orders: the range goes again as it now stands locally.
    const int again = m_underWay.Finish(0, offset, length, [&] {
        return rc == 0 && m_forwarding.load() ? ResendFromLocal(offset, length) : 0;
    });
    if (rc == 0) rc = again;
    if (rc == 0) return;
    // Only the first failure is kept and logged. The host write itself does not fail for it: the
    // code reaches Finish through StopForwarding and becomes the result of a copy that had none.
    int none = 0;
    if (m_forwardResult.compare_exchange_strong(none, rc))
        SysLog(m_target != nullptr ? m_target->GetTargetNamePtr() : "", kLogError,
               "A host write during the copy to partner target %s could not reach it (error %d); the run will take "
               "no snapshot.",
               m_name, rc);
}

int CTargetSynchronize::ResendFromLocal(ULONGLONG offset, ULONG length)
{
    // The caller's buffer holds just one of the overlapping writes, so the range is read back from
    // the local unit into a buffer of its own. Running out of memory becomes an error code here
    // instead of an exception on the host write's path.
    std::vector<unsigned char> data;
    try {
        data.resize(length);
    } catch (const std::bad_alloc&) {
        return PELLARIX_ERR_READ_ERROR;
    }
    // Taken before the read, so no chunk copy runs on this range between reading it and sending
    // it.
    CRangeGuard::Range hold(m_writeGuard != nullptr ? *m_writeGuard : m_forwardGuard, offset, length, false);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    ULONG read = 0;
    if (m_unit->ReadDevice(at, length, data.data(), &read, nullptr, nullptr) != SCSI_CMD_DONE || read != length)
        return PELLARIX_ERR_READ_ERROR;
    return WritePartner(offset, length, data.data());
}

int CTargetSynchronize::StopForwarding()
{
    // The order matters: with the flag cleared first, no later write starts forwarding, and the
    // count can only be held up by those already in. The loop reads the count again after each
    // wake, as it may have changed without reaching 0. A run that never forwarded passes straight
    // through and returns 0.
    m_forwarding.store(false);
    for (int inFlight = m_forwardsInFlight.load(); inFlight != 0; inFlight = m_forwardsInFlight.load())
        m_forwardsInFlight.wait(inFlight);
    return m_forwardResult.load();
}

int CTargetSynchronize::ReadPartner(ULONGLONG offset, ULONG length, unsigned char* data)
{
    const ULONG block = m_partnerBlock;
    if (offset % block != 0 || length % block != 0) return PELLARIX_ERR_READ_ERROR;
    int rc = PARTNER_FAILED;
    ULONG moved = 0;
    // A negative code means no answer came, and the read is tried again while the session is still
    // logged on. Zero or a positive SCSI status ends the loop at once.
    for (int attempt = 0; attempt < kPartnerAttempts && m_initiator->GetLoggedOn(); ++attempt) {
        rc = m_initiator->iScsiRead16(m_lun, data, offset / block, length / block, &moved);
        // A SCSI status is the partner's answer: asking again changes nothing.
        if (rc >= 0) break;
    }
    // A read that succeeded but brought fewer bytes than asked cannot be compared, so it counts as
    // a lost partner.
    if (rc == 0 && moved != length) return RC_VERIFY_PARTNER_LOST;
    if (rc == 0) return 0;
    return rc > 0 ? RC_VERIFY_PARTNER_REFUSED : RC_VERIFY_PARTNER_LOST;
}

int CTargetSynchronize::ComparePartnerChunk(ULONGLONG offset, ULONG length, const unsigned char* buffer,
                                            unsigned char* partnerBuffer, bool* equal)
{
    const ULONG block = m_partnerBlock;
    if (offset % block != 0 || length % block != 0) return PELLARIX_ERR_READ_ERROR;
    // Shared by the workers: once one of them has met a refusal, the others go straight to
    // reading.
    if (!m_compareByReading.load()) {
        unsigned char local[kDigestBytes], partner[kDigestBytes];
        // The partner hashes its own blocks and returns the digest, so 20 bytes cross the network
        // instead of the chunk.
        if (!Sha1(buffer, length, local)) return PELLARIX_ERR_READ_ERROR;
        ULONG moved = 0;
        // One try, and the connection is kept: a refusal is an answer, and
        // the connection may be a mirror's, carrying host writes.
        const int rc = m_initiator->iScsiVerify16(m_lun, partner, offset / block, length / block, &moved);
        if (rc == 0) {
            *equal = memcmp(local, partner, kDigestBytes) == 0;
            return 0;
        }
        // Negative means that no answer came, which says nothing about the command being
        // supported; the run fails instead of changing over to reading.
        if (rc < 0) return RC_VERIFY_PARTNER_LOST;
        // Several workers may be refused at the same moment; the exchange lets one of them write
        // the log line. All of them go on below and compare the chunk they hold by reading it, so
        // no chunk is skipped in the change-over.
        if (!m_compareByReading.exchange(true))
            SysLog(m_target != nullptr ? m_target->GetTargetNamePtr() : "", kLogWarning,
                   "Verification with partner target %s compares by reading the partner's blocks: the partner "
                   "refused the checksum command (status %d). A CHAP account with read-write access on the partner "
                   "target gives the faster checksum path.",
                   m_name, rc);
    }
    const int rc = ReadPartner(offset, length, partnerBuffer);
    if (rc != 0) return rc;
    *equal = memcmp(buffer, partnerBuffer, length) == 0;
    return 0;
}

int CTargetSynchronize::CompareChunk(ULONGLONG offset, ULONG length, unsigned char* buffer,
                                     unsigned char* partnerBuffer)
{
    // Held alone from the local read to the partner's answer, as a copy's
    // chunk is: a host write landing between the two is no difference.
    std::optional<CRangeGuard::Range> hold;
    // Forwarding is off during a comparison, so only a guard set from outside can apply here.
    if (m_writeGuard != nullptr && m_mode == Mode::Partner) hold.emplace(*m_writeGuard, offset, length, true);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    ULONG read = 0;
    if (m_unit->ReadDevice(at, length, buffer, &read, nullptr, nullptr) != SCSI_CMD_DONE || read != length)
        return PELLARIX_ERR_READ_ERROR;
    bool equal = true;
    if (m_mode == Mode::Partner) {
        const int rc = ComparePartnerChunk(offset, length, buffer, partnerBuffer, &equal);
        if (rc != 0) return rc;
    } else {
        const int rc = PreadAll(m_file, partnerBuffer, length, offset);
        if (rc != 0) return rc;
        equal = memcmp(buffer, partnerBuffer, length) == 0;
    }
    // A difference is not an error at this point: the run goes on, so that the whole extent is
    // known, and Finish turns it into the result.
    if (!equal) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Equal ends mean that nothing was found yet. Workers may report out of order: with 1 MiB
        // chunks, a difference at 5 MiB gives 5 to 6, and a later one at 2 MiB widens it to 2 to
        // 6.
        if (m_diffEnd == m_diffStart || offset < m_diffStart) m_diffStart = offset;
        if (offset + length > m_diffEnd) m_diffEnd = offset + length;
    }
    return 0;
}

void CTargetSynchronize::Worker(int, bool synchronise)
{
    using Buffer = std::unique_ptr<unsigned char, decltype(&free)>;
    Buffer buffer(static_cast<unsigned char*>(aligned_alloc(kBufferAlignment, SYNC_CHUNK_BYTES)), &free);
    // A comparison holds the other side's chunk beside the local one.
    Buffer other(synchronise ? nullptr : static_cast<unsigned char*>(aligned_alloc(kBufferAlignment, SYNC_CHUNK_BYTES)),
                 &free);
    const ULONGLONG total = m_rangeEnd > m_rangeStart ? m_rangeEnd - m_rangeStart : 0;
    // A comparison needs both buffers. If either is missing the worker skips the loop, but it
    // still goes through the count at the end; otherwise the run would never finish.
    if (!synchronise && other == nullptr) buffer.reset();
    if (buffer == nullptr) SetResult(-ENOMEM);
    ULONGLONG offset = 0;
    ULONG length = 0;
    while (buffer != nullptr) {
        if (m_cancel.load()) {
            // Kept only when no error came first, so cancelling a run that has already failed does
            // not hide why it failed.
            SetResult(synchronise ? kSyncCancelled : kVerifyCancelled);
            break;
        }
        if (!TakeChunk(&offset, &length)) break;
        const int rc = synchronise ? CopyChunk(offset, length, buffer.get())
                                 : CompareChunk(offset, length, buffer.get(), other.get());
        if (rc != 0) {
            SetResult(rc);
            break;
        }
        if (synchronise) ChunkCopied(offset);
        std::lock_guard<std::mutex> guard(m_lock);
        m_done += length;
        // 100 is kept for the end of the run.
        const ULONG percent = total != 0 ? static_cast<ULONG>(m_done * 100 / total) : 0;
        m_progress = percent < 100 ? percent : 99;
    }
    // The last worker to end finishes the run.
    if (m_running.fetch_sub(1) == 1) Finish(synchronise);
}

int CTargetSynchronize::PushDeviceParams()
{
    // The block carries the local target's serial under the signature. The target is not null
    // here: the unit comes from it, and Claim refuses a run without a unit.
    _SCSI_CDB_SYNC_DEVICE_PARAM block{};
    memcpy(block.SyncSignature, SCSI_SYNC_SIGNATURE, sizeof block.SyncSignature);
    memcpy(block.HardSerial, m_target->GetTargetConfigPtr()->HardSerial, sizeof block.HardSerial);
    return m_initiator->iscsi_scsi_sync_device_param(m_lun, &block);
}

// Runs once, on the last worker's thread, when no other worker touches the session or the file.
// The steps build on each other: forwarding stops, the result is settled, the partner gets its
// parameters and then its snapshot, the record is closed, the session or file is given back, and
// only then does the engine count as free.
void CTargetSynchronize::Finish(bool synchronise)
{
    const char* source = m_target != nullptr ? m_target->GetTargetNamePtr() : "";
    // The partner now holds every write that ended before this point.
    const int forwarded = StopForwarding();
    int result;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A comparison that found differences failed; the range says where.
        if (!synchronise && m_result == 0 && m_diffEnd > m_diffStart) m_result = RC_VERIFY_FOUND_DIFFERENCES;
        // A failed forward counts only when the copy itself had no error; the partner then lacks a
        // host write although every chunk was copied.
        if (m_result == 0 && forwarded != 0) m_result = forwarded;
        result = m_result;
    }
    if (synchronise && m_mode == Mode::Partner && m_initiator != nullptr) {
        // Sent before the snapshot, and a failure here makes the run a failed one, so no snapshot
        // is taken after it.
        if (result == 0 && !(m_flags & SYNC_FLAG_NO_DEVICE_PARAMS)) {
            const int rc = PushDeviceParams();
            if (rc != 0) result = rc;
        }
        if (m_flags & SYNC_FLAG_SNAPSHOT_AFTER) {
            if (result != 0) {
                SysLog(source, kLogError,
                       "Synchronization failed before snapshot creation on partner target %s, so no snapshot was "
                       "taken: %s.",
                       m_name, ResultWords(result, ResultContext::Replication).c_str());
            } else {
                const std::string name = ScheduledSnapshotName(time(nullptr));
                const int rc = m_initiator->CreateSnapshot(0, name.c_str(), SCHEDULED_SNAPSHOT_DESCRIPTION, 1);
                if (rc != 0) {
                    SysLog(source, kLogError,
                           "Synchronization completed but snapshot creation failed on partner target %s, "
                           "snapshot \"%s\": the partner refused it (its log says why, for instance too little "
                           "free space for another snapshot).",
                           m_name, name.c_str());
                    result = rc;
                } else {
                    // The run took its snapshot: a prune that could not
                    // delete the oldest is logged as the error it is, and
                    // the run is not reported failed for it.
                    PruneScheduledSnapshots(m_initiator, m_snapshotsKept.load(), source, m_name);
                }
            }
        }
    }
    ULONGLONG copiedUpTo;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Stored again, because sending the parameters or taking the snapshot may have failed
        // since the result was read.
        m_result = result;
        if (synchronise && result == 0) m_diffStart = m_diffEnd = 0;
        copiedUpTo = CopiedUpToLocked();
    }
    if (synchronise && result == 0) ++m_copiesDone;
    // A copy cut short keeps its record where it got to, to go on from there;
    // a difference found is a copy due.
    if (synchronise && m_copyRecord != nullptr) {
        if (result == 0)
            m_copyRecord->Finish();
        else
            m_copyRecord->Advance(copiedUpTo, true);
    } else if (m_copyRecord != nullptr && result == 0 && m_rangeStart == 0 &&
               m_rangeEnd == static_cast<ULONGLONG>(m_localSize)) {
        // The whole unit compared equal: no copy is due.
        m_copyRecord->Finish();
    } else if (m_copyRecord != nullptr && result == RC_VERIFY_FOUND_DIFFERENCES) {
        LARGE_INTEGER start, length;
        GetDifference(&start, &length);
        // The second argument is the end of the range, not its length. It covers the span of
        // differing chunks, so a copy of it also rewrites equal chunks in between.
        m_copyRecord->Include(static_cast<ULONGLONG>(start.QuadPart),
                              static_cast<ULONGLONG>(start.QuadPart + length.QuadPart));
    }
    // Given back before the callback and before the claim is freed, so the next run's preparation
    // does not meet this run's session or descriptor.
    if (m_mode == Mode::Partner) DropPartner();
    else CloseOwnFile();
    LogEnd(synchronise, result);
    m_progress = 100;
    // The run still holds its claim here, so a new run started from inside the callback is
    // answered as already under way. The callback must not wait for the run either, as it would
    // join its own thread.
    if (m_callback != nullptr) m_callback(this);
    m_synchronising = 0;
    m_verifying = 0;
    // Last of all, as another thread may claim the engine from here on. Its Claim first joins this
    // worker, so the two runs do not overlap.
    m_claimed = false;
}

void CTargetSynchronize::LogEnd(bool synchronise, int result)
{
    const char* source = m_target != nullptr ? m_target->GetTargetNamePtr() : "";
    const char* kind = m_mode == Mode::File ? "file" : "target";
    const int seconds = static_cast<int>((GetTickCount() - m_startTick) / 1000);
    if (synchronise) {
        if (result == kSyncCancelled)
            SysLog(source, kLogInfo, "Fully synchronizing application to %s %s was canceled.", kind, m_name);
        else if (result != 0)
            SysLog(source, kLogInfo, "Fully synchronizing application to %s %s failed with error code:%x.", kind, m_name,
                   static_cast<unsigned>(result));
        else
            SysLog(source, kLogInfo, "Fully synchronizing application to %s %s completed successfully, took %d seconds.",
                   kind, m_name, seconds);
    } else {
        if (result == kVerifyCancelled)
            SysLog(source, kLogInfo, "Application verification with %s %s was canceled.", kind, m_name);
        else if (result != 0)
            SysLog(source, kLogInfo, "Application verification with %s %s failed with error code:%x.", kind, m_name,
                   static_cast<unsigned>(result));
        else
            SysLog(source, kLogInfo, "Application verification with %s %s completed successfully, took %d seconds.", kind,
                   m_name, seconds);
    }
    // What the code means and what to do, for whoever reads the log.
    if (const char* words = ReplicationResultWords(result)) SysLog(source, kLogError, "%s %s: %s.", kind, m_name, words);
}
