// The durable record of a full copy under way (format in the header).
#include "replication/full_copy_record.h"

#include "platform/crc32c.h"
#include "platform/fileio.h"
#include "platform/locked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The magic is where the found-only flag lives on disk: StoreLocked picks one of the two from
// m_foundOnly, and Open turns it back into the flag. Both are 8 bytes long, so one copy size
// serves either.
constexpr char kMagic[8] = {'Q', 'V', 'F', 'C', 'O', 'P', 'Y', '1'};
constexpr char kFoundMagic[8] = {'Q', 'V', 'F', 'D', 'I', 'F', 'F', '1'};

#pragma pack(push, 1)
struct RecordBytes {
    char magic[8];
    uint64_t start;
    uint64_t end;
    uint64_t done;
    uint32_t crc;
    uint32_t zero;
};
#pragma pack(pop)
static_assert(sizeof(RecordBytes) == 40);
static_assert(offsetof(RecordBytes, crc) == 32);

// The sum stops before the crc field, so it comes out the same whether or not that field is filled
// in yet.
uint32_t Crc(const RecordBytes& record)
{
    uint32_t crc = 0;
    return crc32c(&record, offsetof(RecordBytes, crc), CRC32C_START, &crc);
}

}  // namespace

void CFullCopyRecord::Open(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_path = path;
    m_unfinished = false;
    m_foundOnly = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Zeroed first, so after a short or failed read the magic is still compared against defined
    // bytes.
    RecordBytes record{};
    const uint64_t at = 0;
    const FileTransfer t = ReadFully(fd, &record, sizeof record, &at);
    ::close(fd);
    const bool found = memcmp(record.magic, kFoundMagic, sizeof kFoundMagic) == 0;
    const bool whole = !t.failed && t.done == sizeof record &&
                       (found || memcmp(record.magic, kMagic, sizeof kMagic) == 0) && Crc(record) == record.crc &&
                       record.start <= record.done && record.done <= record.end;
    m_foundOnly = whole && found;
    m_start = whole ? record.start : 0;
    // The open end is cut to the unit's size by RemainingRange: with a size of 1 GiB, an
    // unreadable record yields [0, 1 GiB).
    m_end = whole ? record.end : kWholeUnit;
    m_done = whole ? record.done : 0;
    m_stored = m_done;
    m_unfinished = true;
}

bool CFullCopyRecord::Get(ULONGLONG* start, ULONGLONG* end, ULONGLONG* done) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_unfinished.load()) return false;
    *start = m_start;
    *end = m_end.load();
    *done = m_done.load();
    return true;
}

ULONGLONG CFullCopyRecord::Remaining(ULONGLONG size) const
{
    ULONGLONG from = 0, to = 0;
    return RemainingRange(size, &from, &to) ? to - from : 0;
}

bool CFullCopyRecord::RemainingRange(ULONGLONG size, ULONGLONG* from, ULONGLONG* to) const
{
    if (!m_unfinished.load()) return false;
    *to = std::min(m_end.load(), size);
    *from = m_done.load();
    // Also false when done lies at or past size, which keeps the subtraction in Remaining from
    // wrapping.
    return *to > *from;
}

// The caller holds m_lock.
int CFullCopyRecord::StoreLocked()
{
    if (m_path.empty()) return -ENOENT;
    RecordBytes record{};
    memcpy(record.magic, m_foundOnly.load() ? kFoundMagic : kMagic, sizeof kMagic);
    record.start = m_start;
    record.end = m_end.load();
    record.done = m_done.load();
    record.crc = Crc(record);
    // Opened without O_TRUNC: the previous record stays in place until the new bytes overwrite it.
    const int fd = OpenLockedFile(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, LockedPath::Own);
    if (fd < 0) return fd;
    const uint64_t at = 0;
    // One sector: it lands whole or fails its CRC, which means "from the start".
    const bool written = !WriteFully(fd, &record, sizeof record, &at).failed && ::fdatasync(fd) == 0;
    // Taken before close, which may change errno.
    const int error = written ? 0 : -errno;
    ::close(fd);
    // Moves only on success, so after a failed store the gap remains and a later Advance tries
    // again.
    if (written) m_stored = record.done;
    return error;
}

int CFullCopyRecord::Begin(ULONGLONG start, ULONGLONG end, ULONGLONG done)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_start = start;
    m_end = end;
    m_done = std::clamp(done, start, end);
    m_unfinished = true;
    m_foundOnly = false;
    return StoreLocked();
}

int CFullCopyRecord::Include(ULONGLONG start, ULONGLONG end)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A copy begun or cut short stays one; found alone, nothing was copied.
    if (m_unfinished.load()) {
        // What lies before done is already on the partner, so the merged range starts at done or
        // earlier. With [0, 100) done to 40, including [60, 120) gives [40, 120); including [10,
        // 20) gives [10, 100), and 20 to 40 is copied again.
        start = std::min(start, m_done.load());
        end = std::max(end, m_end.load());
    } else {
        m_foundOnly = true;
    }
    m_start = start;
    m_end = end;
    m_done = start;
    m_unfinished = true;
    return StoreLocked();
}

void CFullCopyRecord::Advance(ULONGLONG done, bool force)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_unfinished.load() || done <= m_done.load()) {
        // No progress, but a forced call still writes out a position so far held only in memory.
        if (force && m_unfinished.load() && m_stored != m_done.load()) StoreLocked();
        return;
    }
    m_done = std::min(done, m_end.load());
    // With 0 stored and steps of 1 MiB, the first unforced store comes at 8 MiB. A stored position
    // that lags only makes a restart copy some bytes twice.
    if (force || m_done.load() - m_stored >= kStoreStepBytes) StoreLocked();
}

void CFullCopyRecord::Finish()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_unfinished = false;
    m_foundOnly = false;
}

bool CFullCopyRecord::FinishFoundOnly()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Begin clears the flag, so the record of a copy that has begun is kept here.
    if (!m_foundOnly.load()) return false;
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_unfinished = false;
    m_foundOnly = false;
    return true;
}
