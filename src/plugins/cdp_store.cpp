// The CDP store: the disk now in the data file, the replaced data with
// their times in a ring journal in the class file (format in cdp_store.h).
#include "plugins/cdp_store.h"

#include "platform/crc32c.h"
#include "platform/take_soon.h"
#include "platform/winfile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include <system_error>
#include <sys/time.h>
#include <thread>

namespace {

constexpr char kMagic[8] = {'Q', 'C', 'D', 'P', 'J', 'R', 'N', '1'};
constexpr uint64_t kHeaderBytes = 4096;
constexpr uint32_t kRecordMagic = 0x52504443;  // "CDPR"
constexpr uint64_t kRecordHeader = 48;
constexpr uint64_t kMinCapacity = 1 << 20;
constexpr uint64_t kDefaultCapacity = 256ull << 20;
// Turns a writer waiting for the records before its own gives the
// processor away before it sleeps.
constexpr int kWaitSpins = 64;

// Gives the processor away until `done` holds or the turns run out;
// whether still waiting.
template <typename Done>
bool WaitBriefly(Done done)
{
    for (int i = 0; i < kWaitSpins; ++i) {
        if (done())
            return false;
        std::this_thread::yield();
    }
    return !done();
}

// Records up to this size are built in a buffer each thread keeps.
constexpr uint64_t kKeptRecordBytes = 256 * 1024;

std::atomic<uint64_t> g_capacity{0};

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32); }

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(offset);
    return v;
}

// Any failure as a negative number.
int Negative(int rc) { return rc > 0 ? -rc : rc; }

// Whole-range read; past the file's end reads as zeros. `beforeWrite`: of
// data a write is about to replace (read without reading ahead).
int ReadFully(IFileImpl* file, uint64_t offset, uint32_t length, void* buffer, bool beforeWrite = false)
{
    DWORD done = 0;
    int rc = beforeWrite ? file->ReadBeforeWrite(At(offset), length, buffer, &done)
                         : file->VirtualRead(At(offset), length, buffer, &done);
    if (rc != 0)
        return Negative(rc);
    if (done < length)
        memset(static_cast<uint8_t*>(buffer) + done, 0, length - done);
    return 0;
}

int WriteFully(IFileImpl* file, uint64_t offset, uint32_t length, const void* buffer)
{
    DWORD done = 0;
    int rc = file->VirtualWrite(At(offset), length, buffer, &done);
    if (rc != 0)
        return Negative(rc);
    return done == length ? 0 : -EIO;
}

uint32_t RecordCrc(uint8_t* record, size_t length)
{
    uint8_t saved[4];
    memcpy(saved, record + 4, 4);
    memset(record + 4, 0, 4);
    uint32_t crc = crc32c(record, length, CRC32C_START, nullptr);
    memcpy(record + 4, saved, 4);
    return crc;
}

}  // namespace

void CdpSetJournalCapacity(ULONGLONG bytes)
{
    g_capacity.store(bytes == 0 ? 0 : std::max<uint64_t>(bytes, kMinCapacity));
}

ULONGLONG CdpJournalCapacity()
{
    uint64_t set = g_capacity.load();
    if (set != 0)
        return set;
    const char* env = getenv("QUARVELL_CDP_JOURNAL_MB");
    uint64_t mb = env != nullptr ? strtoull(env, nullptr, 10) : 0;
    return mb != 0 ? std::max<uint64_t>(mb << 20, kMinCapacity) : kDefaultCapacity;
}

CCDP::CCDP(IFileImpl*, IFileImpl* classFile, IFileImpl* dataFile) : m_class(classFile), m_data(dataFile) {}

CCDP::~CCDP()
{
    {
        std::lock_guard<std::mutex> lock(m_syncLock);
        m_flusherStopping = true;
    }
    m_flushAsked.notify_all();
    if (m_flusher.joinable())
        m_flusher.join();
}

ULONGLONG CCDP::Now()
{
    // Never earlier than a time already handed out, so journal times do
    // not go back when the clock is set back.
    static std::atomic<uint64_t> last{0};
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t now = uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
    uint64_t seen = last.load();
    while (true) {
        uint64_t next = std::max(now, seen);
        if (last.compare_exchange_weak(seen, next))
            return next;
    }
}

int CCDP::Initialize(LARGE_INTEGER deviceSize)
{
    if (m_class == nullptr || m_data == nullptr || deviceSize.QuadPart <= 0)
        return -EINVAL;
    m_deviceSize = static_cast<uint64_t>(deviceSize.QuadPart);
    DWORD created = 0;
    int rc = m_data->CreateFile(OPEN_ALWAYS, 0, &created);
    if (rc == 0)
        rc = m_class->CreateFile(OPEN_ALWAYS, 0, &created);
    if (rc != 0)
        return Negative(rc);
    LARGE_INTEGER size{};
    if ((rc = m_class->GetSize(&size)) != 0)
        return Negative(rc);
    if (size.QuadPart == 0) {
        m_capacity = CdpJournalCapacity();
        m_head = 0;
        m_nextSequence = 1;
        m_writtenThrough.store(0);
        // A new journal holds nothing from before it was made.
        m_historyStart = Now();
        // The ring is given its whole size now (sparse), so a journal cut
        // short later is refused at open rather than read as less history.
        const uint8_t zero = 0;
        rc = WriteFully(m_class, kHeaderBytes + m_capacity - 1, 1, &zero);
        return rc != 0 ? rc : WriteHeader();
    }
    if (static_cast<uint64_t>(size.QuadPart) < kHeaderBytes)
        return -ENODATA;
    uint8_t header[kHeaderBytes];
    if ((rc = ReadFully(m_class, 0, sizeof header, header)) != 0)
        return rc;
    if (memcmp(header, kMagic, 8) != 0 || GetLE32(header + 40) != crc32c(header, 40, CRC32C_START, nullptr))
        return -EINVAL;
    m_capacity = GetLE64(header + 8);
    m_head = GetLE64(header + 16);
    m_nextSequence = GetLE64(header + 24);
    m_historyStart = GetLE64(header + 32);
    memcpy(m_headerImage, header, sizeof m_headerImage);
    if (m_capacity < kMinCapacity || m_capacity > (1ull << 40) || m_head >= m_capacity || m_head % 8 != 0)
        return -EINVAL;
    if (static_cast<uint64_t>(size.QuadPart) < kHeaderBytes + m_capacity)
        return -ENODATA;
    rc = LoadRecords();
    m_writtenThrough.store(m_nextSequence - 1);
    return rc;
}

// The oldest record's place; the records follow it.
int CCDP::WriteHeader(bool flush, uint64_t* written)
{
    static_assert(sizeof m_headerImage >= 44 && sizeof m_headerImage <= kHeaderBytes);
    uint8_t header[kHeaderBytes] = {};
    memcpy(header, kMagic, 8);
    PutLE64(header + 8, m_capacity);
    PutLE64(header + 16, m_records.empty() ? m_head : m_records.front().at);
    PutLE64(header + 24, m_records.empty() ? m_nextSequence : m_records.front().sequence);
    PutLE64(header + 32, m_historyStart);
    PutLE32(header + 40, crc32c(header, 40, CRC32C_START, nullptr));
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_headerLock);
        if (int rc = WriteFully(m_class, 0, sizeof header, header); rc != 0)
            return rc;
        memcpy(m_headerImage, header, sizeof m_headerImage);
        generation = m_headerGeneration + 1;
        m_headerGeneration = generation;
    }
    if (written != nullptr)
        *written = generation;
    return flush ? SyncHeader(generation) : 0;
}

// Runs while other headers are written: the copy is the newest when taken,
// and a write that went in after it holds a newer one, rewritten last here.
int CCDP::WriteHeaderThrough(uint64_t* generation)
{
    uint8_t header[kHeaderBytes] = {};
    {
        std::lock_guard<std::mutex> lock(m_headerLock);
        memcpy(header, m_headerImage, sizeof m_headerImage);
        *generation = m_headerGeneration;
    }
    int rc = Negative(m_class->WriteThrough(At(0), sizeof header, header));
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> lock(m_headerLock);
    if (m_headerGeneration == *generation)
        return 0;
    memcpy(header, m_headerImage, sizeof m_headerImage);
    return WriteFully(m_class, 0, sizeof header, header);
}

int CCDP::LoadRecords()
{
    std::vector<uint8_t> buffer;
    // The record with the next sequence number at `place`. One whose header
    // is there but whose whole does not check was still being written: its
    // write never changed the data file (a write changes it only once its
    // own record is whole), so it is passed over, and the records after it
    // (whose headers went in only after its own) still count.
    auto take = [&](uint64_t place, uint64_t* next) {
        uint8_t head[kRecordHeader];
        if (place + kRecordHeader > m_capacity || ReadFully(m_class, kHeaderBytes + place, kRecordHeader, head) != 0)
            return false;
        const uint32_t length = GetLE32(head + 32);
        const uint64_t bytes = RecordBytes(length);
        if (GetLE32(head) != kRecordMagic || GetLE64(head + 8) != m_nextSequence || place + bytes > m_capacity)
            return false;
        buffer.resize(bytes);
        if (ReadFully(m_class, kHeaderBytes + place, static_cast<uint32_t>(bytes), buffer.data()) != 0)
            return false;
        if (GetLE32(buffer.data() + 4) == RecordCrc(buffer.data(), bytes))
            m_records.push_back({m_nextSequence, GetLE64(head + 16), GetLE64(head + 24), place, length});
        ++m_nextSequence;
        *next = place + bytes;
        return true;
    };
    uint64_t at = m_head;  // the oldest record's place, from the header
    for (uint64_t count = 0; count <= m_capacity / kRecordHeader; ++count) {
        // A record that did not fit before the ring's end starts at 0.
        if (!take(at, &at) && (at == 0 || !take(0, &at)))
            break;
    }
    m_head = at >= m_capacity ? 0 : at;
    return 0;
}

int CCDP::DropAhead(uint64_t place, uint64_t bytes, bool wraps, uint64_t* unwritten, uint64_t* header)
{
    *unwritten = 0;
    *header = 0;
    // On a wrap the records from the head to the ring's end are the oldest
    // of all: they go first, then those the new one overlaps.
    auto inWay = [&](const Record& r, uint64_t reach) {
        return (wraps && r.at >= m_head) || (r.at < reach && place < r.at + RecordBytes(r.length));
    };
    const uint64_t slice = m_capacity / 64;
    if (m_records.empty() || !inWay(m_records.front(), place + bytes + slice))
        return 0;
    const uint64_t historyStart = m_historyStart;
    std::vector<Record> dropped;
    while (!m_records.empty() && inWay(m_records.front(), place + bytes + 2 * slice)) {
        if (m_records.front().sequence > m_writtenThrough.load()) {
            if (inWay(m_records.front(), place + bytes))
                *unwritten = m_records.front().sequence;
            break;
        }
        m_historyStart = std::max(m_historyStart, m_records.front().time);
        dropped.push_back(m_records.front());
        m_records.pop_front();
    }
    if (dropped.empty())
        return 0;
    uint64_t generation = 0;
    int rc = WriteHeader(false, &generation);
    if (rc != 0) {
        // The file still names them: they are kept.
        m_records.insert(m_records.begin(), dropped.begin(), dropped.end());
        m_historyStart = historyStart;
        return rc;
    }
    *header = generation;
    // Kept as runs of ring space, so an append checks a few, not every record.
    for (const Record& r : dropped) {
        const uint64_t end = r.at + RecordBytes(r.length);
        if (!m_dropping.empty() && m_dropping.back().generation == generation && m_dropping.back().to == r.at)
            m_dropping.back().to = end;
        else
            m_dropping.push_back({r.at, end, generation});
    }
    return 0;
}

bool CCDP::WaitsForDrop(uint64_t place, uint64_t bytes, uint64_t* generation)
{
    const uint64_t synced = m_syncedGeneration.load();
    while (!m_dropping.empty() && m_dropping.front().generation <= synced)
        m_dropping.pop_front();
    *generation = 0;
    for (const DroppedSpace& d : m_dropping)
        if (d.from < place + bytes && place < d.to)
            *generation = std::max(*generation, d.generation);
    return *generation != 0;
}

int CCDP::SyncHeader(uint64_t generation)
{
    std::unique_lock<std::mutex> lock(m_syncLock);
    while (m_syncedGeneration.load() < generation) {
        if (m_syncing) {
            m_synced.wait(lock);
            continue;
        }
        m_syncing = true;
        lock.unlock();
        uint64_t target = 0;
        const int rc = WriteHeaderThrough(&target);
        lock.lock();
        m_syncing = false;
        if (rc == 0)
            m_syncedGeneration.store(std::max(m_syncedGeneration.load(), target));
        m_synced.notify_all();
        if (rc != 0)
            return rc;
    }
    return 0;
}

int CCDP::FlushAhead(uint64_t generation)
{
    bool flusher = true;
    {
        std::lock_guard<std::mutex> lock(m_syncLock);
        m_flushWanted = std::max(m_flushWanted, generation);
        if (!m_flusher.joinable()) {
            try {
                m_flusher = std::thread(&CCDP::FlusherMain, this);
            } catch (const std::system_error&) {
                flusher = false;
            }
        }
    }
    if (!flusher)
        return SyncHeader(generation);
    m_flushAsked.notify_one();
    return 0;
}

// A flush that fails is not tried again for the same generation: the append
// that reaches the dropped space flushes itself, and its write fails if the
// flush still does.
void CCDP::FlusherMain()
{
    std::unique_lock<std::mutex> lock(m_syncLock);
    for (;;) {
        m_flushAsked.wait(lock, [&] { return m_flusherStopping || m_flushWanted > m_flushTried; });
        if (m_flusherStopping)
            return;
        m_flushTried = m_flushWanted;
        const uint64_t generation = m_flushTried;
        lock.unlock();
        SyncHeader(generation);
        lock.lock();
    }
}

int CCDP::Reserve(uint64_t offset, uint32_t length, uint8_t* record, std::unique_lock<std::shared_mutex>& hold,
                  uint64_t* sync, Record* reserved)
{
    *reserved = Record{};
    const uint64_t bytes = RecordBytes(length);
    if (bytes > m_capacity) {
        // Too large to keep: history restarts now.
        m_records.clear();
        m_historyStart = Now();
        return WriteHeader();
    }
    *sync = 0;
    uint64_t place = 0;
    for (;;) {
        const bool wraps = m_head + bytes > m_capacity;
        place = wraps ? 0 : m_head;
        uint64_t unwritten = 0, generation = 0, header = 0;
        int rc = DropAhead(place, bytes, wraps, &unwritten, &header);
        if (rc != 0)
            return rc;
        *sync = std::max(*sync, header);
        if (unwritten != 0) {
            hold.unlock();
            WaitWritten(unwritten);
            hold.lock();
            continue;
        }
        if (!WaitsForDrop(place, bytes, &generation))
            break;
        hold.unlock();
        rc = SyncHeader(generation);
        hold.lock();
        if (rc != 0)
            return rc;
    }
    // Taken in sequence order, so a later record never holds an earlier time.
    const Record taken{m_nextSequence, Now(), offset, place, length};
    memset(record, 0, kRecordHeader);
    PutLE32(record, kRecordMagic);
    PutLE64(record + 8, taken.sequence);
    PutLE64(record + 16, taken.time);
    PutLE64(record + 24, offset);
    PutLE32(record + 32, length);
    // The record's header goes in now, in sequence order: a reopen then
    // finds each record after one still being written (its header names
    // its length), so writers need not wait for the records before theirs.
    if (int rc = WriteFully(m_class, kHeaderBytes + place, kRecordHeader, record); rc != 0)
        return rc;
    m_records.push_back(taken);
    ++m_nextSequence;
    m_head = place + bytes;
    if (m_records.size() > 1) {
        *reserved = taken;
        return 0;
    }
    // The header must name the first record after the journal was empty, so
    // a reopen finds it. Should it fail, the record stays behind as one never
    // written (its place and number used up), which a reopen passes over.
    int rc = WriteHeader();
    if (rc != 0) {
        m_records.pop_back();
        MarkWritten(taken.sequence);
        return rc;
    }
    *reserved = taken;
    return 0;
}

int CCDP::WriteRecord(const Record& reserved, uint8_t* record)
{
    const uint64_t bytes = RecordBytes(reserved.length);
    PutLE32(record + 4, RecordCrc(record, bytes));
    const int rc = WriteFully(m_class, kHeaderBytes + reserved.at, static_cast<uint32_t>(bytes), record);
    if (rc != 0)
        Forget(reserved.sequence);
    MarkWritten(reserved.sequence);
    return rc;
}

void CCDP::MarkWritten(uint64_t sequence)
{
    std::lock_guard<std::mutex> lock(m_writtenLock);
    uint64_t through = m_writtenThrough.load();
    if (sequence != through + 1) {
        m_writtenAhead.insert(std::upper_bound(m_writtenAhead.begin(), m_writtenAhead.end(), sequence), sequence);
        return;
    }
    // Those written ahead of it that now follow on.
    ++through;
    size_t following = 0;
    while (following < m_writtenAhead.size() && m_writtenAhead[following] == through + 1) {
        ++through;
        ++following;
    }
    m_writtenAhead.erase(m_writtenAhead.begin(), m_writtenAhead.begin() + static_cast<std::ptrdiff_t>(following));
    m_writtenThrough.store(through);
    if (m_writtenWaiters != 0)
        m_written.notify_all();
}

// Reads of the past must not take its bytes; a reopen follows the records
// only up to it (its write fails, so nothing changes).
void CCDP::Forget(uint64_t sequence)
{
    std::unique_lock<std::shared_mutex> hold(m_lock);
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
        if (it->sequence == sequence) {
            m_records.erase(std::next(it).base());
            break;
        }
    }
}

void CCDP::WaitWritten(uint64_t sequence)
{
    if (!WaitBriefly([&] { return m_writtenThrough.load() >= sequence; }))
        return;
    std::unique_lock<std::mutex> lock(m_writtenLock);
    ++m_writtenWaiters;
    m_written.wait(lock, [&] { return m_writtenThrough.load() >= sequence; });
    --m_writtenWaiters;
}

namespace {

// The stripes a range's granules are held through, as bits, 64 to a word.
template <size_t Stripes>
std::array<uint64_t, Stripes / 64> StripesOf(uint64_t offset, uint64_t length, uint64_t granule)
{
    static_assert(Stripes >= 64 && (Stripes & (Stripes - 1)) == 0);
    constexpr int kShift = 64 - std::countr_zero(Stripes);
    std::array<uint64_t, Stripes / 64> stripes{};
    const uint64_t from = offset / granule, to = (offset + std::max<uint64_t>(length, 1) - 1) / granule;
    if (to - from >= Stripes) {
        stripes.fill(~0ull);
        return stripes;
    }
    for (uint64_t n = from; n <= to; ++n) {
        const size_t stripe = static_cast<size_t>((n * 0x9E3779B97F4A7C15ull) >> kShift);
        stripes[stripe / 64] |= 1ull << (stripe % 64);
    }
    return stripes;
}

// Calls `take` for every stripe of the set, in ascending order.
template <size_t Words, typename Take>
void EachStripe(const std::array<uint64_t, Words>& stripes, Take take)
{
    for (size_t w = 0; w < Words; ++w)
        for (uint64_t bits = stripes[w]; bits != 0; bits &= bits - 1)
            take(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
}

}  // namespace

// Stripes are taken in ascending order, so two writes never each hold one
// the other waits for.
void CCDP::HoldRange(uint64_t offset, uint64_t length)
{
    EachStripe(StripesOf<kStripes>(offset, length, kGranule), [this](size_t i) { m_stripes[i].lock.lock(); });
}

void CCDP::ReleaseRange(uint64_t offset, uint64_t length)
{
    EachStripe(StripesOf<kStripes>(offset, length, kGranule), [this](size_t i) { m_stripes[i].lock.unlock(); });
}

int CCDP::VirtualWrite(LARGE_INTEGER offset, ULONG length, const void* buffer)
{
    if (offset.QuadPart < 0 || uint64_t(offset.QuadPart) > m_deviceSize || length > m_deviceSize - offset.QuadPart)
        return -ERANGE;
    const uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    // The record is built around the replaced data, read in place, its
    // padding zero; the buffer is the thread's own, kept between writes up
    // to a size, since the record is written before the write returns.
    const uint64_t bytes = RecordBytes(length);
    thread_local std::vector<uint8_t> kept;
    std::vector<uint8_t> large;
    std::vector<uint8_t>& storage = bytes <= kKeptRecordBytes ? kept : large;
    try {
        if (storage.size() < bytes)
            storage.resize(bytes);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    uint8_t* record = storage.data();
    memset(record + kRecordHeader + length, 0, bytes - kRecordHeader - length);
    HoldRange(start, length);
    int rc = ReadFully(m_data, start, length, record + kRecordHeader, true);
    uint64_t sync = 0;
    Record reserved{};
    if (rc == 0) {
        std::unique_lock<std::shared_mutex> hold(m_lock, std::defer_lock);
        platform::TakeSoon(hold);
        rc = Reserve(start, length, record, hold, &sync, &reserved);
    }
    if (rc == 0 && reserved.sequence != 0)
        rc = WriteRecord(reserved, record);
    // The drop this append made ahead is flushed away from the writes, while
    // appends go on into space dropped before; this one lies in such space.
    if (rc == 0 && sync != 0)
        rc = FlushAhead(sync);
    if (rc == 0)
        rc = WriteFully(m_data, start, length, buffer);
    ReleaseRange(start, length);
    return rc;
}

int CCDP::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONGLONG time)
{
    if (offset.QuadPart < 0 || uint64_t(offset.QuadPart) > m_deviceSize || length > m_deviceSize - offset.QuadPart)
        return -ERANGE;
    const uint64_t start = static_cast<uint64_t>(offset.QuadPart);
    // The disk now is the data file alone: its reads leave the journal (and
    // its lock, which every write takes) alone.
    if (time == CDP_TIME_NOW)
        return ReadFully(m_data, start, length, buffer);
    std::shared_lock<std::shared_mutex> hold(m_lock);
    if (time < OldestKept())
        return -ENODATA;
    int rc = ReadFully(m_data, start, length, buffer);
    if (rc != 0)
        return rc;
    // Undo the writes after `time`, newest first, so the data each of them
    // replaced is what remains. A record not yet written when the data had
    // been read belongs to a write that had not changed the data then (a
    // write changes the data only once its own record is written).
    uint64_t written = 0;
    std::vector<uint64_t> writtenAhead;
    {
        std::lock_guard<std::mutex> lock(m_writtenLock);
        written = m_writtenThrough.load();
        writtenAhead = m_writtenAhead;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (auto it = m_records.rbegin(); it != m_records.rend() && it->time > time; ++it) {
        if (it->sequence > written && !std::binary_search(writtenAhead.begin(), writtenAhead.end(), it->sequence))
            continue;
        const uint64_t from = std::max(start, it->offset);
        const uint64_t to = std::min(start + length, it->offset + it->length);
        if (from >= to)
            continue;
        rc = ReadFully(m_class, kHeaderBytes + it->at + kRecordHeader + (from - it->offset),
                       static_cast<uint32_t>(to - from), out + (from - start));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Takes no lock: a flush covers the writes done before it, and writes of
// other initiators need not wait the length of a flush.
int CCDP::Flush()
{
    int rc = Negative(m_class->Flush());
    return rc != 0 ? rc : Negative(m_data->Flush());
}

ULONGLONG CCDP::HistoryStart()
{
    std::shared_lock<std::shared_mutex> hold(m_lock);
    return OldestKept();
}

ULONGLONG CCDP::NewestWrite()
{
    std::shared_lock<std::shared_mutex> hold(m_lock);
    return m_records.empty() ? 0 : m_records.back().time;
}

uint64_t CCDP::OldestKept() const
{
    // A journal of an older build that never dropped a record names no
    // start: its oldest record is the oldest time it knows.
    if (m_historyStart != 0 || m_records.empty()) return m_historyStart;
    return m_records.front().time;
}
