// Replay of a VHDX log: the active sequence is the chain of valid entries
// (same log GUID, checksums, consecutive sequence numbers, each following
// the previous in the circular log) that runs from the tail its newest
// entry names up to that entry; its descriptors are written to the file in
// order, and the file is extended to the size the newest entry records.
#include "plugins/vhdx_format.h"

#include "platform/crc32c.h"
#include "plugins/plugin_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vhdx {

namespace {

// Headers and region tables are never written through the log.
constexpr uint64_t kLowestLoggedOffset = 1 * kMiB;
constexpr uint64_t kHighestFileOffset = uint64_t(1) << 50;

struct Entry {
    uint64_t at = 0;       // offset in the log
    uint64_t length = 0;
    uint64_t tail = 0;
    uint64_t sequence = 0;
    uint64_t flushedFileOffset = 0;
    std::vector<uint8_t> bytes;  // the whole entry, unwrapped
};

// length bytes from a circular log starting at `at`.
std::vector<uint8_t> Unwrap(const uint8_t* log, uint64_t logLength, uint64_t at, uint64_t length)
{
    std::vector<uint8_t> out(length);
    for (uint64_t i = 0; i < length;) {
        uint64_t from = (at + i) % logLength;
        uint64_t n = std::min(length - i, logLength - from);
        memcpy(out.data() + i, log + from, n);
        i += n;
    }
    return out;
}

// Whether a valid entry of this log starts at `at`; its fields in *e.
bool ParseEntry(const uint8_t* log, uint64_t logLength, uint64_t at, const Guid& guid, Entry* e)
{
    std::vector<uint8_t> head = Unwrap(log, logLength, at, kLogHeaderBytes);
    const uint8_t* h = head.data();
    const uint64_t length = Le32(h + 8);
    const uint64_t tail = Le32(h + 12);
    const uint32_t count = Le32(h + 24);
    if (Le32(h) != kSigLoge || length < kLogSector || length % kLogSector != 0 || length > logLength ||
        tail % kLogSector != 0 || tail >= logLength || !(GuidAt(h + 32) == guid))
        return false;
    const uint64_t descriptorSectors = (kLogHeaderBytes + uint64_t(count) * kLogDescriptorBytes + kLogSector - 1) / kLogSector;
    if (descriptorSectors * kLogSector > length)
        return false;
    e->bytes = Unwrap(log, logLength, at, length);
    const uint8_t* b = e->bytes.data();
    if (Le32(b + 4) != Checksum(b, length, 4))
        return false;
    e->at = at;
    e->length = length;
    e->tail = tail;
    e->sequence = Le64(b + 16);
    e->flushedFileOffset = Le64(b + 48);
    // Every descriptor and data sector belongs to this entry and fits in it.
    uint64_t dataSector = descriptorSectors;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = b + kLogHeaderBytes + i * kLogDescriptorBytes;
        if (Le64(d + 24) != e->sequence)
            return false;
        if (Le32(d) == kSigZero)
            continue;
        if (Le32(d) != kSigDesc || (dataSector + 1) * kLogSector > length)
            return false;
        const uint8_t* s = b + dataSector * kLogSector;
        if (Le32(s) != kSigData || Le32(s + 4) != static_cast<uint32_t>(e->sequence >> 32) ||
            Le32(s + kLogSector - 4) != static_cast<uint32_t>(e->sequence))
            return false;
        ++dataSector;
    }
    return true;
}

int Apply(int fd, const Entry& e)
{
    const uint8_t* b = e.bytes.data();
    const uint32_t count = Le32(b + 24);
    uint64_t dataSector = (kLogHeaderBytes + uint64_t(count) * kLogDescriptorBytes + kLogSector - 1) / kLogSector;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = b + kLogHeaderBytes + i * kLogDescriptorBytes;
        const uint64_t fileOffset = Le64(d + 16);
        if (fileOffset % kLogSector != 0 || fileOffset < kLowestLoggedOffset || fileOffset >= kHighestFileOffset)
            return -EINVAL;
        if (Le32(d) == kSigZero) {
            const uint64_t zeroLength = Le64(d + 8);
            if (zeroLength % kLogSector != 0 || zeroLength > kHighestFileOffset - fileOffset)
                return -EINVAL;
            int rc = PluginZeroRange(fd, fileOffset, zeroLength);
            if (rc != 0)
                return rc;
            continue;
        }
        // The sector is its descriptor's 8 leading bytes, the data sector's
        // 4084 middle bytes and the descriptor's 4 trailing bytes.
        uint8_t sector[kLogSector];
        memcpy(sector, d + 8, 8);
        memcpy(sector + 8, b + dataSector * kLogSector + 8, kLogSector - 12);
        memcpy(sector + kLogSector - 4, d + 4, 4);
        ++dataSector;
        int rc = PluginWriteAt(fd, sector, sizeof sector, fileOffset, nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

}  // namespace

int ReplayLog(int fd, const uint8_t* log, uint64_t logLength, const Guid& logGuid)
{
    if (logLength == 0 || logLength % kLogSector != 0)
        return -EINVAL;
    std::vector<Entry> valid;
    for (uint64_t at = 0; at < logLength; at += kLogSector) {
        Entry e;
        if (ParseEntry(log, logLength, at, logGuid, &e))
            valid.push_back(std::move(e));
    }
    auto byOffset = [&](uint64_t at) -> const Entry* {
        for (const Entry& e : valid)
            if (e.at == at) return &e;
        return nullptr;
    };
    // The newest entry whose whole sequence from its tail is present.
    std::vector<const Entry*> active;
    for (const Entry& head : valid) {
        if (!active.empty() && head.sequence <= active.back()->sequence)
            continue;
        std::vector<const Entry*> chain;
        const Entry* at = byOffset(head.tail);
        while (at != nullptr && chain.size() <= valid.size()) {
            if (!chain.empty() && at->sequence != chain.back()->sequence + 1)
                break;
            chain.push_back(at);
            if (at == &head)
                break;
            at = byOffset((at->at + at->length) % logLength);
        }
        if (!chain.empty() && chain.back() == &head)
            active = chain;
    }
    if (active.empty())
        return 0;
    for (const Entry* e : active) {
        int rc = Apply(fd, *e);
        if (rc != 0)
            return rc;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    const uint64_t flushed = active.back()->flushedFileOffset;
    if (flushed > static_cast<uint64_t>(st.st_size) && flushed < kHighestFileOffset &&
        ftruncate(fd, static_cast<off_t>(flushed)) != 0)
        return -errno;
    return fdatasync(fd) == 0 ? 0 : -errno;
}

uint32_t Checksum(const uint8_t* data, size_t length, size_t checksumAt)
{
    static const uint8_t zero[4] = {};
    uint32_t crc = 0;
    crc32c(data, checksumAt, CRC32C_START, &crc);
    crc32c(zero, 4, 0, &crc);
    return crc32c(data + checksumAt + 4, length - checksumAt - 4, 0, &crc);
}

}  // namespace vhdx
