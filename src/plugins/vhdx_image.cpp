// VHDX images: open (checked field by field before use), create, sector
// reads and writes through the BAT, growth and flush (layout in
// vhdx_image.h).
#include "plugins/vhdx_image.h"

#include "plugins/layered_image.h"
#include "plugins/plugin_io.h"
#include "plugins/vhdx_format.h"
#include "platform/mapped_file.h"
#include "platform/locked_open.h"
#include "platform/path_guard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace vhdx {

// From the text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": the first
// three fields are stored little-endian, the rest as written.
Guid GuidFromText(const char* text)
{
    uint8_t raw[16];
    int n = 0;
    for (const char* p = text; *p != '\0' && n < 32; ++p) {
        if (*p == '-') continue;
        int v = (*p >= '0' && *p <= '9') ? *p - '0' : (*p | 0x20) - 'a' + 10;
        if (n % 2 == 0) raw[n / 2] = static_cast<uint8_t>(v << 4);
        else raw[n / 2] |= static_cast<uint8_t>(v);
        ++n;
    }
    Guid g;
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) g.b[i] = raw[order[i]];
    return g;
}

const Guid kBatRegion = GuidFromText("2DC27766-F623-4200-9D64-115E9BFD4A08");
const Guid kMetadataRegion = GuidFromText("8B7CA206-4790-4B9A-B8FE-575F050F886E");
const Guid kFileParameters = GuidFromText("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const Guid kVirtualDiskSize = GuidFromText("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const Guid kPage83 = GuidFromText("BECA12AB-B2E6-4523-93EF-C309E000C746");
const Guid kLogicalSectorSize = GuidFromText("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
const Guid kPhysicalSectorSize = GuidFromText("CDA348C7-445D-4471-9CC9-E9885251C556");
const Guid kParentLocator = GuidFromText("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
const Guid kVhdxLocatorType = GuidFromText("B04AEFB7-D19E-4A81-B789-25B8E9445913");

}  // namespace vhdx

using namespace vhdx;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kDefaultBlockSize = 32 * kMiB;
constexpr uint64_t kMaxRegionLength = 256 * kMiB;
constexpr uint64_t kBlockZero = 2;          // a payload block that reads as zeros
constexpr uint64_t kBitmapPresent = 6;      // a sector bitmap block in the file
constexpr uint64_t kBitmapBytes = kMiB;     // one bit per sector of a chunk
constexpr int kMaxParentDepth = 16;         // a chain deeper is taken for a loop
// The layout of images made here: log, metadata, BAT, then data.
constexpr uint64_t kLogOffset = 1 * kMiB, kLogLength = 1 * kMiB;
constexpr uint64_t kMetadataOffset = 2 * kMiB, kMetadataLength = 1 * kMiB;
constexpr uint64_t kBatOffset = 3 * kMiB;
constexpr uint32_t kMetadataItemsAt = 64 * kKiB;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

Guid RandomGuid()
{
    Guid g{};
    while (getrandom(g.b, sizeof g.b, 0) != static_cast<ssize_t>(sizeof g.b)) {
    }
    g.b[7] = static_cast<uint8_t>((g.b[7] & 0x0F) | 0x40);  // version 4
    g.b[8] = static_cast<uint8_t>((g.b[8] & 0x3F) | 0x80);
    return g;
}

}  // namespace

class CVhdxImage {
public:
    ~CVhdxImage()
    {
        m_tree.reset();  // its base reads this image
        if (m_fd >= 0) close(m_fd);
    }
    // readOnly: a parent of a differencing image, never changed (no log
    // replay, no new header).
    int Open(const char* path, int extraFlags, bool readOnly = false, int depth = 0);
    int Read(void* buffer, uint64_t offset, uint32_t length);
    int Write(const void* buffer, uint64_t offset, uint32_t length);
    int SetSize(uint64_t size);
    int Flush() { return fdatasync(m_fd) == 0 ? 0 : -errno; }
    // The snapshot tree over this image's data; every outside read and
    // write goes through it to the current snapshot.
    int OpenTree(const char* path, bool fresh);
    // The path of the file's parent ("" when it has none), from its headers
    // and metadata alone, the file opened read only.
    int ReadParentPath(const char* path, std::string* parent);
    CXImage* Tree() { return m_tree.get(); }
    uint64_t Size()
    {
        std::shared_lock<StripedSharedMutex> hold(m_lock);
        return m_diskSize;
    }

private:
    int LoadHeader();
    int LoadRegions();
    int LoadMetadata();
    int LoadBat();
    // newDataWrite: the disk's data are about to change (a new data write
    // GUID tells differencing children their parent moved on).
    int WriteNewHeader(bool newDataWrite);
    // Before the first change of the disk's data since open; the caller
    // holds the lock alone.
    int StampDataWrite();
    int LoadParentLocator(const uint8_t* item, uint64_t length);
    int OpenParent(const char* childPath, int depth);
    // Bytes within one block, the caller holding the lock: this file's data,
    // zeros, or the parent's where this file holds none.
    int ReadInBlock(uint8_t* out, uint64_t at, uint64_t n);
    // n bytes of this file at fileAt, all of them: a file that ends before
    // them (cut short, or an entry past its end) is -ENODATA, never a short
    // read that leaves the rest of the caller's buffer as it was.
    int ReadFileData(uint8_t* out, uint64_t n, uint64_t fileAt);
    // Whether each sector of [at, at + n) is present in this file by the
    // chunk's sector bitmap.
    int SectorsPresent(uint64_t at, uint64_t n, std::vector<bool>* present);
    // A differencing image's write into a block it holds not whole: the
    // block's current view with the data over it lands in this file whole.
    int CopyUpAndWrite(uint64_t block, const uint8_t* data, uint64_t within, uint64_t n);
    uint64_t BatIndex(uint64_t block) const { return block + block / m_chunkRatio; }
    uint64_t EntriesFor(uint64_t diskSize) const
    {
        uint64_t blocks = (diskSize + m_blockSize - 1) / m_blockSize;
        return blocks == 0 ? 0 : blocks + (blocks - 1) / m_chunkRatio;
    }
    int AllocateBlock(uint64_t* fileOffset);
    // A cut that came while the file grew, which grew it back over the cut.
    int CutWhileGrowing();
    int SetBatEntry(uint64_t index, uint64_t value);

    int m_fd = -1;
    // Whole blocks' data are read through it, with room for every block
    // the disk may add at the file's end.
    CMappedFile m_mapped;
    // BAT changes and size exclusive, I/O shared; each transfer takes the
    // lock twice (size check, then the image), so its shared part is the
    // thread's own and sessions on different processors do not meet there.
    StripedSharedMutex m_lock;
    uint8_t m_header[kHeaderBytes] = {};
    uint64_t m_headerAt = 0;
    uint64_t m_batOffset = 0, m_batLength = 0, m_metadataOffset = 0, m_metadataLength = 0;
    uint64_t m_sizeItemAt = 0;  // file offset of the virtual disk size
    uint32_t m_blockSize = 0;
    uint32_t m_chunkRatio = 0;
    bool m_fixed = false;  // file parameters: leave blocks allocated
    uint64_t m_diskSize = 0;
    uint64_t m_fileEnd = 0;  // where the next block goes (1 MiB aligned)
    // The bytes the file held when opened or last grown by a block: one
    // that no longer reaches them was cut short while served.
    uint64_t m_heldBytes = 0;
    // The end of the last thing the file must hold (the BAT, the metadata,
    // a block or a bitmap): a file that ends before it is not opened.
    uint64_t m_structEnd = 0;
    // Set when a cut came while the file grew by a block: what it lost is
    // not known, so nothing of it is read or written until it is opened
    // again.
    std::atomic<bool> m_cutWhileGrowing{false};
    std::vector<uint64_t> m_bat;
    std::atomic<bool> m_dataWriteStamped{false};
    // A differencing image's parent (read only) and what names it.
    bool m_hasParent = false;
    std::string m_parentRelative;
    Guid m_parentLinkage{};
    std::unique_ptr<CVhdxImage> m_parent;
    std::unique_ptr<CXImage> m_tree;
};

namespace {

// Negated errno values of the image as the tree's positive ones; the size
// codes pass as they are.
int AsTreeError(int rc)
{
    return rc == VHDX_RC_SIZE_SMALLER || rc == VHDX_RC_NOT_ADDRESSABLE ? rc : -rc;
}

// The tree's results back in this library's form (negated errno values).
int FromTreeError(ULONG rc)
{
    const int value = static_cast<int>(rc);
    return value > 0 ? -value : value;
}

// The VHDX image's own data as the base node of its snapshot tree.
class VhdxBase : public XImageBase {
public:
    explicit VhdxBase(CVhdxImage* image) : m_image(image) {}
    int Read(uint64_t offset, ULONG length, void* buffer) override
    {
        return AsTreeError(m_image->Read(buffer, offset, length));
    }
    int Write(uint64_t offset, ULONG length, const void* buffer) override
    {
        return AsTreeError(m_image->Write(buffer, offset, length));
    }
    int Zero(uint64_t offset, uint64_t length) override
    {
        static const std::vector<uint8_t> zeros(kMiB, 0);
        for (uint64_t done = 0; done < length;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(zeros.size(), length - done));
            const int rc = m_image->Write(zeros.data(), offset + done, n);
            if (rc != 0)
                return AsTreeError(rc);
            done += n;
        }
        return 0;
    }
    int Flush() override { return AsTreeError(m_image->Flush()); }
    int Grow(uint64_t size) override { return AsTreeError(m_image->SetSize(size)); }

private:
    CVhdxImage* m_image;
};

}  // namespace

int CVhdxImage::OpenTree(const char* path, bool fresh)
{
    auto tree = std::make_unique<CXImage>(nullptr, nullptr, nullptr);
    const int rc = tree->InitializeOver(path, std::make_unique<VhdxBase>(this), Size(),
                                        fresh ? XIMAGE_OPTION_CREATE : 0);
    if (rc != 0)
        return -rc;
    m_tree = std::move(tree);
    return 0;
}

CXImage* VhdxSnapshotTree(CVhdxImage* image)
{
    return image != nullptr ? image->Tree() : nullptr;
}

int CVhdxImage::Open(const char* path, int extraFlags, bool readOnly, int depth)
{
    // A written image holds its lock; a parent only read takes none here (a
    // served image's parents are read-locked with the target's files).
    m_fd = readOnly ? PAL_OpenGuardedFile(path, O_RDONLY | O_CLOEXEC | extraFlags, 0600)
                    : OpenLockedFile(path, O_RDWR | O_CLOEXEC | extraFlags, 0600);
    if (m_fd < 0)
        return m_fd;
    uint8_t id[8];
    size_t got = 0;
    int rc = PluginReadAt(m_fd, id, sizeof id, 0, &got);
    if (rc != 0)
        return rc;
    if (got != sizeof id || memcmp(id, "vhdxfile", 8) != 0)
        return -EINVAL;
    if ((rc = LoadHeader()) != 0 || (rc = LoadRegions()) != 0 || (rc = LoadMetadata()) != 0)
        return rc;
    const Guid logGuid = GuidAt(m_header + kHdrLogGuid);
    if (!logGuid.IsZero()) {
        // A parent is never written, so a log left in it cannot be replayed.
        if (readOnly)
            return -EINVAL;
        const uint64_t logOffset = Le64(m_header + kHdrLogOffset);
        const uint64_t logLength = Le32(m_header + kHdrLogLength);
        if (logOffset % kMiB != 0 || logOffset < kMiB || logLength == 0 || logLength % kMiB != 0 ||
            logLength > kMaxRegionLength)
            return -EINVAL;
        std::vector<uint8_t> log(logLength);
        got = 0;
        if ((rc = PluginReadAt(m_fd, log.data(), log.size(), logOffset, &got)) != 0)
            return rc;
        if (got != log.size())
            return -EINVAL;
        if ((rc = ReplayLog(m_fd, log.data(), logLength, logGuid)) != 0)
            return rc;
        // What the log changed may be the metadata itself.
        if ((rc = LoadMetadata()) != 0)
            return rc;
    }
    if ((rc = LoadBat()) != 0)
        return rc;
    uint64_t fileSize = 0;
    if (PluginDescriptorSize(m_fd, &fileSize) == 0) {
        m_heldBytes = fileSize;
        // Writable where the image is: data written in place through it
        // can never grow a file cut short back.
        m_mapped.Map(m_fd, fileSize + (m_diskSize / m_blockSize + 1) * m_blockSize, true);
    }
    if (m_hasParent && (rc = OpenParent(path, depth)) != 0)
        return rc;
    // Opening for writing renews only the file write GUID: the data write GUID
    // changes with the first write, so serving a parent that is never written
    // leaves its children valid.
    return readOnly ? 0 : WriteNewHeader(false);
}

// The locator's keys and values (UTF-16LE): the parent's data write GUID
// and its path relative to this file.
int CVhdxImage::LoadParentLocator(const uint8_t* item, uint64_t length)
{
    if (length < 20 || !(GuidAt(item) == kVhdxLocatorType))
        return -EINVAL;
    const uint32_t count = Le16(item + 18);
    if (20 + uint64_t(count) * 12 > length)
        return -EINVAL;
    auto text = [&](uint32_t offset, uint32_t bytes, std::string* out) {
        if (bytes % 2 != 0 || uint64_t(offset) + bytes > length)
            return false;
        out->clear();
        for (uint32_t i = 0; i < bytes; i += 2) {
            const uint16_t c = Le16(item + offset + i);
            if (c == 0 || c > 0x7E)
                return false;  // paths and GUIDs here are plain ASCII
            out->push_back(static_cast<char>(c));
        }
        return true;
    };
    bool haveLinkage = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = item + 20 + i * 12;
        std::string key, value;
        if (!text(Le32(e), Le16(e + 8), &key) || !text(Le32(e + 4), Le16(e + 10), &value))
            return -EINVAL;
        if (key == "parent_linkage") {
            if (value.size() != 38 || value.front() != '{' || value.back() != '}')
                return -EINVAL;
            m_parentLinkage = GuidFromText(value.substr(1, 36).c_str());
            haveLinkage = true;
        } else if (key == "relative_path") {
            for (char& c : value)
                if (c == '\\')
                    c = '/';
            m_parentRelative = value;
        }
    }
    // Only a relative path is followed: absolute ones name another host's disks.
    if (!haveLinkage || m_parentRelative.empty() || m_parentRelative.front() == '/')
        return -EINVAL;
    return 0;
}

// The parent beside this file, read only, checked to be the image this one
// was made on (its data write GUID) and of the same size.
int CVhdxImage::OpenParent(const char* childPath, int depth)
{
    if (depth >= kMaxParentDepth)
        return -ELOOP;
    const std::string child(childPath);
    const size_t slash = child.rfind('/');
    const std::string parentPath =
        (slash == std::string::npos ? std::string() : child.substr(0, slash + 1)) + m_parentRelative;
    // The relative path is the file's own text: followed only where the
    // service may open a file, refused alike whether it exists or not.
    if (int refused = PAL_GuardPath(parentPath.c_str(), "differencing VHDX parent"))
        return refused;
    auto parent = std::make_unique<CVhdxImage>();
    int rc = parent->Open(parentPath.c_str(), O_NOFOLLOW, true, depth + 1);
    if (rc != 0)
        return rc;
    if (!(GuidAt(parent->m_header + kHdrDataWrite) == m_parentLinkage) || parent->m_diskSize != m_diskSize)
        return -EINVAL;
    m_parent = std::move(parent);
    return 0;
}

int CVhdxImage::ReadParentPath(const char* path, std::string* parent)
{
    parent->clear();
    m_fd = PAL_OpenGuardedFile(path, O_RDONLY | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return m_fd;
    int rc = 0;
    if ((rc = LoadHeader()) != 0 || (rc = LoadRegions()) != 0 || (rc = LoadMetadata()) != 0)
        return rc;
    if (!m_hasParent)
        return 0;
    const std::string child(path);
    const size_t slash = child.rfind('/');
    *parent = (slash == std::string::npos ? std::string() : child.substr(0, slash + 1)) + m_parentRelative;
    return 0;
}

// The valid header with the higher sequence number.
int CVhdxImage::LoadHeader()
{
    uint64_t best = 0;
    bool found = false;
    for (uint64_t at : {kHeader1, kHeader2}) {
        uint8_t h[kHeaderBytes];
        size_t got = 0;
        int rc = PluginReadAt(m_fd, h, sizeof h, at, &got);
        if (rc != 0)
            return rc;
        if (got != sizeof h || Le32(h) != kSigHead || Le32(h + kHdrChecksum) != Checksum(h, sizeof h, kHdrChecksum) ||
            Le16(h + kHdrVersion) != 1)
            continue;
        if (!found || Le64(h + kHdrSequence) > best) {
            best = Le64(h + kHdrSequence);
            memcpy(m_header, h, sizeof h);
            m_headerAt = at;
            found = true;
        }
    }
    return found ? 0 : -EINVAL;
}

int CVhdxImage::LoadRegions()
{
    std::vector<uint8_t> table(kRegionBytes);
    for (uint64_t at : {kRegion1, kRegion2}) {
        size_t got = 0;
        int rc = PluginReadAt(m_fd, table.data(), table.size(), at, &got);
        if (rc != 0)
            return rc;
        const uint8_t* t = table.data();
        const uint32_t count = Le32(t + 8);
        if (got != table.size() || Le32(t) != kSigRegi || Le32(t + 4) != Checksum(t, table.size(), 4) ||
            count > 2047)
            continue;
        m_batOffset = m_metadataOffset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = t + 16 + i * 32;
            const Guid guid = GuidAt(e);
            const uint64_t offset = Le64(e + 16);
            const uint64_t length = Le32(e + 24);
            if (offset % kMiB != 0 || offset < kMiB || length == 0 || length % kMiB != 0 || length > kMaxRegionLength)
                return -EINVAL;
            if (guid == kBatRegion) {
                m_batOffset = offset;
                m_batLength = length;
            } else if (guid == kMetadataRegion) {
                m_metadataOffset = offset;
                m_metadataLength = length;
            } else if (Le32(e + 28) & 1) {
                return -EINVAL;  // a region this reader does not know but must
            }
        }
        return m_batOffset != 0 && m_metadataOffset != 0 ? 0 : -EINVAL;
    }
    return -EINVAL;
}

int CVhdxImage::LoadMetadata()
{
    std::vector<uint8_t> region(m_metadataLength);
    size_t got = 0;
    int rc = PluginReadAt(m_fd, region.data(), region.size(), m_metadataOffset, &got);
    if (rc != 0)
        return rc;
    const uint8_t* r = region.data();
    const uint32_t count = Le16(r + 10);
    if (got != region.size())
        return -ENODATA;  // the metadata run past the end of the file
    if (memcmp(r, "metadata", 8) != 0 || count > 2047)
        return -EINVAL;
    uint32_t flags = 0, logicalSector = 0;
    bool haveParameters = false, haveSize = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = r + 32 + i * 32;
        const Guid guid = GuidAt(e);
        const uint64_t offset = Le32(e + 16);
        const uint64_t length = Le32(e + 20);
        if (length == 0)
            continue;
        if (offset < kMetadataItemsAt || offset + length > m_metadataLength)
            return -EINVAL;
        const uint8_t* item = r + offset;
        if (guid == kFileParameters && length >= 8) {
            m_blockSize = Le32(item);
            flags = Le32(item + 4);
            haveParameters = true;
        } else if (guid == kVirtualDiskSize && length >= 8) {
            m_diskSize = Le64(item);
            m_sizeItemAt = m_metadataOffset + offset;
            haveSize = true;
        } else if (guid == kLogicalSectorSize && length >= 4) {
            logicalSector = Le32(item);
        } else if (guid == kParentLocator) {
            if ((rc = LoadParentLocator(item, length)) != 0)
                return rc;
            m_hasParent = true;
        } else if ((Le32(e + 8) & 4) && !(guid == kPage83 || guid == kPhysicalSectorSize)) {
            return -EINVAL;  // a required item this reader does not know
        }
    }
    const bool powerOfTwo = m_blockSize != 0 && (m_blockSize & (m_blockSize - 1)) == 0;
    if (!haveParameters || !haveSize || ((flags & 2) != 0) != m_hasParent || !powerOfTwo || m_blockSize < kMiB ||
        m_blockSize > 256 * kMiB || logicalSector != kSector || m_diskSize == 0 || m_diskSize % kSector != 0 ||
        m_diskSize > VHDX_MAX_DISK_SIZE)
        return -EINVAL;
    m_fixed = (flags & 1) != 0;
    m_chunkRatio = static_cast<uint32_t>((uint64_t(1) << 23) * logicalSector / m_blockSize);
    return 0;
}

int CVhdxImage::LoadBat()
{
    const uint64_t entries = EntriesFor(m_diskSize);
    if (entries * 8 > m_batLength)
        return -EINVAL;
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return -errno;
    m_bat.assign(m_batLength / 8, 0);
    size_t got = 0;
    int rc = PluginReadAt(m_fd, m_bat.data(), m_batLength, m_batOffset, &got);
    if (rc != 0)
        return rc;
    if (got != m_batLength)
        return -ENODATA;  // the table runs past the end of the file
    for (uint64_t& e : m_bat) e = Le64(reinterpret_cast<const uint8_t*>(&e));
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t structEnd = std::max(m_batOffset + m_batLength, m_metadataOffset + m_metadataLength);
    uint64_t end = std::max({fileSize, structEnd, Le64(m_header + kHdrLogOffset) + Le32(m_header + kHdrLogLength)});
    // A block or bitmap the table places past the end of a regular file:
    // the file was cut short (ENODATA), and reads there would fail.
    const bool regular = S_ISREG(st.st_mode);
    for (uint64_t block = 0; block * m_blockSize < m_diskSize; ++block) {
        const uint64_t e = m_bat[BatIndex(block)];
        const uint64_t state = e & kStateMask;
        if (state == kBlockPartiallyPresent && !m_hasParent)
            return -EINVAL;
        if (state == kBlockFullyPresent || state == kBlockPartiallyPresent) {
            const uint64_t at = e & kOffsetMask;
            // A block that overlaps the file's own structures is a damaged image.
            if (at < kMiB || at + m_blockSize > (uint64_t(1) << 50))
                return -EINVAL;
            if (regular && at + m_blockSize > fileSize)
                return -ENODATA;
            structEnd = std::max(structEnd, at + m_blockSize);
        }
    }
    // New blocks go past the sector bitmaps of a differencing image too.
    for (uint64_t index = m_chunkRatio; index < m_bat.size(); index += uint64_t(m_chunkRatio) + 1) {
        const uint64_t e = m_bat[index];
        if ((e & kStateMask) != kBitmapPresent)
            continue;
        if ((e & kOffsetMask) < kMiB || (e & kOffsetMask) > (uint64_t(1) << 50))
            return -EINVAL;
        if (regular && (e & kOffsetMask) + kBitmapBytes > fileSize)
            return -ENODATA;
        structEnd = std::max(structEnd, (e & kOffsetMask) + kBitmapBytes);
    }
    m_structEnd = structEnd;
    m_fileEnd = RoundUp(std::max(end, structEnd), kMiB);
    m_heldBytes = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Written over the older header slot, so the current one survives a cut
// write; the log is empty from now on.
int CVhdxImage::WriteNewHeader(bool newDataWrite)
{
    uint8_t h[kHeaderBytes];
    memcpy(h, m_header, sizeof h);
    PutLe64(h + kHdrSequence, Le64(m_header + kHdrSequence) + 1);
    Guid g = RandomGuid();
    memcpy(h + kHdrFileWrite, g.b, 16);
    if (newDataWrite) {
        g = RandomGuid();
        memcpy(h + kHdrDataWrite, g.b, 16);
    }
    memset(h + kHdrLogGuid, 0, 16);
    PutLe32(h + kHdrChecksum, Checksum(h, sizeof h, kHdrChecksum));
    const uint64_t other = m_headerAt == kHeader1 ? kHeader2 : kHeader1;
    int rc = PluginWriteAt(m_fd, h, sizeof h, other, nullptr);
    if (rc != 0)
        return rc;
    if (fdatasync(m_fd) != 0)
        return -errno;
    memcpy(m_header, h, sizeof h);
    m_headerAt = other;
    return 0;
}

int CVhdxImage::StampDataWrite()
{
    if (m_dataWriteStamped.load(std::memory_order_acquire))
        return 0;
    const int rc = WriteNewHeader(true);
    if (rc == 0)
        m_dataWriteStamped.store(true, std::memory_order_release);
    return rc;
}

int CVhdxImage::Read(void* buffer, uint64_t offset, uint32_t length)
{
    std::shared_lock<StripedSharedMutex> hold(m_lock);
    if (offset % kSector != 0 || length % kSector != 0)
        return VHDX_RC_UNALIGNED;
    if (offset > m_diskSize || length > m_diskSize - offset)
        return -ERANGE;
    if (m_cutWhileGrowing.load(std::memory_order_relaxed))
        return -kMediumFileCut;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint64_t at = offset; at < offset + length;) {
        const uint64_t n = std::min<uint64_t>(m_blockSize - at % m_blockSize, offset + length - at);
        int rc = ReadInBlock(out + (at - offset), at, n);
        if (rc != 0)
            return rc;
        at += n;
    }
    return 0;
}

int CVhdxImage::ReadInBlock(uint8_t* out, uint64_t at, uint64_t n)
{
    const uint64_t e = m_bat[BatIndex(at / m_blockSize)];
    const uint64_t state = e & kStateMask;
    const uint64_t fileAt = (e & kOffsetMask) + at % m_blockSize;
    if (state == kBlockFullyPresent)
        return ReadFileData(out, n, fileAt);
    if (m_parent == nullptr || state == kBlockZero) {
        memset(out, 0, n);  // no data in this image: zeros
        return 0;
    }
    if (state != kBlockPartiallyPresent)
        return m_parent->Read(out, at, static_cast<uint32_t>(n));
    std::vector<bool> present;
    int rc = SectorsPresent(at, n, &present);
    // Runs of sectors from the same source, read at once.
    for (size_t first = 0; rc == 0 && first < present.size();) {
        size_t last = first;
        while (last < present.size() && present[last] == present[first]) ++last;
        const uint64_t skip = first * kSector, bytes = (last - first) * kSector;
        rc = present[first] ? ReadFileData(out + skip, bytes, fileAt + skip)
                            : m_parent->Read(out + skip, at + skip, static_cast<uint32_t>(bytes));
        first = last;
    }
    return rc;
}

int CVhdxImage::ReadFileData(uint8_t* out, uint64_t n, uint64_t fileAt)
{
    // The size first: past the file's end a mapped page within its last
    // page reads as zeros instead of faulting.
    uint64_t fileSize = 0;
    int rc = PluginDescriptorSize(m_fd, &fileSize);
    if (rc != 0)
        return rc;
    if (fileAt > fileSize || n > fileSize - fileAt) {
        // A cut seen here is kept, so that no write grows the file back over it.
        if (fileSize < m_heldBytes && m_mapped.Holds(m_heldBytes, m_heldBytes))
            return -EIO;
        return -ENODATA;
    }
    size_t got = n;
    if (!m_mapped.Copy(fileAt, n, out) && (rc = PluginReadAt(m_fd, out, n, fileAt, &got)) != 0)
        return rc;
    if (got != n)
        return -ENODATA;
    // Asked again after the copy: a cut that raced it may have left zeros.
    return m_mapped.Holds(fileAt + n, std::max(m_heldBytes, fileAt + n)) ? 0 : -kMediumFileCut;
}

int CVhdxImage::SectorsPresent(uint64_t at, uint64_t n, std::vector<bool>* present)
{
    const uint64_t chunkBytes = uint64_t(m_chunkRatio) * m_blockSize;
    const uint64_t chunk = at / chunkBytes;
    const uint64_t e = m_bat[chunk * (uint64_t(m_chunkRatio) + 1) + m_chunkRatio];
    present->assign(n / kSector, false);
    if ((e & kStateMask) != kBitmapPresent)
        return 0;  // no bitmap: nothing of the chunk is here
    const uint64_t firstSector = (at - chunk * chunkBytes) / kSector;
    const uint64_t firstByte = firstSector / 8;
    std::vector<uint8_t> bits((firstSector + present->size() + 7) / 8 - firstByte);
    int rc = ReadFileData(bits.data(), bits.size(), (e & kOffsetMask) + firstByte);
    if (rc != 0)
        return rc;
    for (uint64_t i = 0; i < present->size(); ++i) {
        const uint64_t sector = firstSector + i;
        (*present)[i] = (bits[sector / 8 - firstByte] >> (sector % 8)) & 1;
    }
    return 0;
}

int CVhdxImage::CopyUpAndWrite(uint64_t block, const uint8_t* data, uint64_t within, uint64_t n)
{
    const uint64_t start = block * m_blockSize;
    const uint64_t bytes = std::min<uint64_t>(m_blockSize, m_diskSize - start);
    std::vector<uint8_t> view(bytes);
    int rc = ReadInBlock(view.data(), start, bytes);
    if (rc != 0)
        return rc;
    memcpy(view.data() + within, data, n);
    const uint64_t e = m_bat[BatIndex(block)];
    // A partly held block keeps its place: its sectors are all valid once
    // the entry says the block is whole, and not read as whole before.
    uint64_t fileOffset = e & kOffsetMask;
    if ((e & kStateMask) != kBlockPartiallyPresent && (rc = AllocateBlock(&fileOffset)) != 0)
        return rc;
    // Never growing the file again: a cut since its growth took the blocks
    // before this one.
    rc = m_mapped.StoreWithin(fileOffset, view.size(), view.data(), m_heldBytes,
                              [&] { return PluginWriteAt(m_fd, view.data(), view.size(), fileOffset, nullptr); });
    if (rc == 0 && fdatasync(m_fd) != 0)
        rc = -errno;
    if (rc == 0)
        rc = SetBatEntry(BatIndex(block), fileOffset | kBlockFullyPresent);
    return rc == 0 && !m_mapped.Holds(m_heldBytes, m_heldBytes) ? -kMediumFileCut : rc;
}

int CVhdxImage::SetBatEntry(uint64_t index, uint64_t value)
{
    uint8_t raw[8];
    PutLe64(raw, value);
    int rc = PluginWriteAt(m_fd, raw, sizeof raw, m_batOffset + index * 8, nullptr);
    if (rc != 0)
        return rc;
    m_bat[index] = value;
    return 0;
}

namespace {

// What a growth appends where the file ends and looks for again once the
// file has its new size: not zero, which a cut leaves behind.
constexpr uint8_t kGrowthMark = 0xA5;

// One byte appended where the file ends at that moment, whatever the
// offset: the file's size after it tells where that was. 0 or a negated
// errno; -EOPNOTSUPP where the kernel cannot append one write alone.
int AppendByte(int fd, uint8_t byte)
{
    iovec piece{&byte, 1};
    for (;;) {
        // Not -1, which would move the descriptor's own offset.
        const ssize_t n = pwritev2(fd, &piece, 1, 0, RWF_APPEND);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
            return -EOPNOTSUPP;
        return n < 0 ? -errno : -EIO;
    }
}

// Cuts the file to `size` where it is longer now; a file shorter is left
// as it is, never grown.
void ShrinkTo(int fd, uint64_t size)
{
    uint64_t now = 0;
    if (PluginDescriptorSize(fd, &now) == 0 && now > size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Nothing more to do: a file that cannot be cut is not served.
    }
}

}  // namespace

// A zeroed block at the end of the file; its entry is set by the caller
// once its data are durable. A file cut below its blocks is not grown
// again: the lost blocks would come back as holes and read as zeros the
// disk never held. A cut that races the growth is seen too: the growth
// starts with a byte appended where the file ends at that moment, which
// must land at the size just checked and still be there once ftruncate
// has grown the file (a cut in between took it, and ftruncate grew the
// file back over the cut).
int CVhdxImage::AllocateBlock(uint64_t* fileOffset)
{
    uint64_t fileSize = 0;
    if (const int rc = PluginDescriptorSize(m_fd, &fileSize); rc != 0)
        return rc;
    if (fileSize < m_heldBytes)
        return -ENODATA;
    // Past whatever the file holds, should it have grown meanwhile.
    const uint64_t at = std::max(m_fileEnd, RoundUp(fileSize, kMiB));
    const uint64_t markAt = fileSize;
    int rc = AppendByte(m_fd, kGrowthMark);
    // Without the append the size checked above is all that tells a cut
    // made before this write.
    if (rc == -EOPNOTSUPP)
        rc = PluginWriteAt(m_fd, &kGrowthMark, 1, markAt, nullptr);
    if (rc != 0)
        return rc;
    uint64_t marked = 0;
    if ((rc = PluginDescriptorSize(m_fd, &marked)) != 0)
        return rc;
    if (marked < markAt + 1) {
        // Appended where a cut had left the file's end: the cut stays as made.
        if (marked > 0)
            ShrinkTo(m_fd, marked - 1);
        return -kMediumFileCut;
    }
    if (marked != markAt + 1)
        return -EIO;  // grown by someone else meanwhile
    if (ftruncate(m_fd, static_cast<off_t>(at + m_blockSize)) != 0)
        return errno == ENOSPC ? -ENOSPC : -errno;
    uint8_t mark = 0;
    size_t got = 0;
    if ((rc = PluginReadAt(m_fd, &mark, 1, markAt, &got)) != 0)
        return rc;
    if (got != 1 || mark != kGrowthMark)
        return CutWhileGrowing();
    // The mark may be the new block's first byte, which reads as zero.
    if ((rc = PluginZeroRange(m_fd, markAt, 1)) != 0)
        return rc;
    m_fileEnd = at + m_blockSize;
    m_heldBytes = m_fileEnd;
    m_structEnd = m_fileEnd;
    *fileOffset = at;
    return 0;
}

// What the file lost is not known: nothing of it is served until it is
// opened again, and it is cut back to end just before the last thing it
// must hold, so that no open takes it for a whole image.
int CVhdxImage::CutWhileGrowing()
{
    m_cutWhileGrowing.store(true, std::memory_order_relaxed);
    if (m_structEnd > 0)
        ShrinkTo(m_fd, m_structEnd - 1);
    return -kMediumFileCut;
}

int CVhdxImage::Write(const void* buffer, uint64_t offset, uint32_t length)
{
    if (offset % kSector != 0 || length % kSector != 0)
        return VHDX_RC_UNALIGNED;
    if (m_cutWhileGrowing.load(std::memory_order_relaxed))
        return -kMediumFileCut;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    if (length != 0 && !m_dataWriteStamped.load(std::memory_order_acquire)) {
        std::unique_lock<StripedSharedMutex> exclusive(m_lock);
        if (int rc = StampDataWrite(); rc != 0)
            return rc;
    }
    for (uint64_t at = offset; at < offset + length;) {
        std::shared_lock<StripedSharedMutex> shared(m_lock);
        if (offset > m_diskSize || length > m_diskSize - offset)
            return -ERANGE;
        const uint64_t block = at / m_blockSize;
        const uint64_t within = at % m_blockSize;
        const uint64_t n = std::min<uint64_t>(m_blockSize - within, offset + length - at);
        uint64_t e = m_bat[BatIndex(block)];
        if ((e & kStateMask) != kBlockFullyPresent) {
            shared.unlock();
            std::unique_lock<StripedSharedMutex> exclusive(m_lock);
            e = m_bat[BatIndex(block)];
            // Grown past the end of a file cut short, it would come back
            // with holes where its lost data then read as zeros. A new block
            // is synced anyway: its size is asked.
            uint64_t fileBytes = 0;
            if ((e & kStateMask) != kBlockFullyPresent && PluginDescriptorSize(m_fd, &fileBytes) == 0 &&
                fileBytes < m_heldBytes)
                return -kMediumFileCut;
            if ((e & kStateMask) != kBlockFullyPresent && m_parent != nullptr) {
                int rc = CopyUpAndWrite(block, in + (at - offset), within, n);
                if (rc != 0)
                    return rc;
                at += n;
                continue;
            }
            if ((e & kStateMask) != kBlockFullyPresent) {
                uint64_t fileOffset = 0;
                int rc = AllocateBlock(&fileOffset);
                // Into the block the file was just grown by, never growing it
                // again: a cut that came meanwhile took the blocks before it.
                const uint64_t fileAt = fileOffset + within;
                if (rc == 0)
                    rc = m_mapped.StoreWithin(fileAt, n, in + (at - offset), m_heldBytes, [&] {
                        return PluginWriteAt(m_fd, in + (at - offset), n, fileAt, nullptr);
                    });
                if (rc == 0 && fdatasync(m_fd) != 0)
                    rc = -errno;
                if (rc == 0)
                    rc = SetBatEntry(BatIndex(block), fileOffset | kBlockFullyPresent);
                // Not acknowledged unless the file still holds the block.
                if (rc == 0 && !m_mapped.Holds(m_heldBytes, m_heldBytes))
                    rc = -kMediumFileCut;
                if (rc != 0)
                    return rc;
                at += n;
                continue;
            }
            exclusive.unlock();
            shared.lock();
            e = m_bat[BatIndex(block)];
        }
        // Likewise written in place: the file's last page stays in the
        // page cache, so while the file is whole this costs one load.
        const uint64_t fileAt = (e & kOffsetMask) + within;
        int rc = m_mapped.StoreWithin(fileAt, n, in + (at - offset), m_heldBytes, [&] {
            return PluginWriteAt(m_fd, in + (at - offset), n, fileAt, nullptr);
        });
        if (rc != 0)
            return rc;
        at += n;
    }
    return 0;
}

int CVhdxImage::SetSize(uint64_t size)
{
    std::unique_lock<StripedSharedMutex> hold(m_lock);
    if (size < m_diskSize)
        return VHDX_RC_SIZE_SMALLER;
    // A differencing image keeps its parent's size.
    if (m_parent != nullptr && size != m_diskSize)
        return -EINVAL;
    if (size > VHDX_MAX_DISK_SIZE)
        return -ERANGE;
    if (size % kSector != 0)
        return -EINVAL;
    if (EntriesFor(size) * 8 > m_batLength)
        return VHDX_RC_NOT_ADDRESSABLE;
    if (int rc = StampDataWrite(); rc != 0)
        return rc;
    // A fixed image keeps every block allocated.
    const uint64_t oldBlocks = (m_diskSize + m_blockSize - 1) / m_blockSize;
    const uint64_t newBlocks = (size + m_blockSize - 1) / m_blockSize;
    for (uint64_t b = oldBlocks; m_fixed && b < newBlocks; ++b) {
        uint64_t at = 0;
        int rc = AllocateBlock(&at);
        if (rc == 0 && fdatasync(m_fd) != 0)
            rc = -errno;
        if (rc == 0)
            rc = SetBatEntry(BatIndex(b), at | kBlockFullyPresent);
        if (rc != 0)
            return rc;
    }
    uint8_t raw[8];
    PutLe64(raw, size);
    int rc = PluginWriteAt(m_fd, raw, sizeof raw, m_sizeItemAt, nullptr);
    if (rc != 0)
        return rc;
    if (fdatasync(m_fd) != 0)
        return -errno;
    m_diskSize = size;
    return 0;
}

namespace {

// The regions of a new image, both tables alike.
void BuildRegionTable(uint8_t* t, uint64_t batLength)
{
    PutLe32(t, kSigRegi);
    PutLe32(t + 8, 2);
    uint8_t* e = t + 16;
    memcpy(e, kBatRegion.b, 16);
    PutLe64(e + 16, kBatOffset);
    PutLe32(e + 24, static_cast<uint32_t>(batLength));
    PutLe32(e + 28, 1);
    e += 32;
    memcpy(e, kMetadataRegion.b, 16);
    PutLe64(e + 16, kMetadataOffset);
    PutLe32(e + 24, static_cast<uint32_t>(kMetadataLength));
    PutLe32(e + 28, 1);
    PutLe32(t + 4, Checksum(t, kRegionBytes, 4));
}

void BuildMetadata(uint8_t* m, uint64_t size, uint32_t blockSize, bool fixed)
{
    memcpy(m, "metadata", 8);
    struct Item {
        const Guid* guid;
        uint32_t length;
        uint32_t flags;  // bit 1 virtual disk, bit 2 required
    } items[] = {{&kFileParameters, 8, 4}, {&kVirtualDiskSize, 8, 6}, {&kPage83, 16, 6},
                 {&kLogicalSectorSize, 4, 6}, {&kPhysicalSectorSize, 4, 6}};
    PutLe16(m + 10, 5);
    uint32_t at = kMetadataItemsAt;
    for (int i = 0; i < 5; ++i) {
        uint8_t* e = m + 32 + i * 32;
        memcpy(e, items[i].guid->b, 16);
        PutLe32(e + 16, at);
        PutLe32(e + 20, items[i].length);
        PutLe32(e + 24, items[i].flags);
        at += 4096;
    }
    uint8_t* item = m + kMetadataItemsAt;
    PutLe32(item, blockSize);
    PutLe32(item + 4, fixed ? 1 : 0);
    PutLe64(item + 4096, size);
    Guid page83 = RandomGuid();
    memcpy(item + 2 * 4096, page83.b, 16);
    PutLe32(item + 3 * 4096, kSector);
    PutLe32(item + 4 * 4096, 4096);
}

// Makes and writes a new image: its locked descriptor, or -errno.
int CreateImageFile(const char* path, uint64_t size, bool fixed, bool exclusive)
{
    // Beyond the format's limit is out of range, told apart from a value
    // that is not valid at all.
    if (size > VHDX_MAX_DISK_SIZE)
        return -ERANGE;
    if (size == 0 || size % kSector != 0)
        return -EINVAL;
    const uint32_t blockSize = kDefaultBlockSize;
    const uint64_t chunkRatio = (uint64_t(1) << 23) * kSector / blockSize;
    const uint64_t blocks = (size + blockSize - 1) / blockSize;
    const uint64_t entries = blocks + (blocks - 1) / chunkRatio;
    const uint64_t batLength = RoundUp(entries * 8, kMiB);
    int fd = OpenLockedFile(path, O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC, 0600);
    if (fd < 0)
        return fd;
    std::vector<uint8_t> buffer(kMiB, 0);
    // File identifier.
    memcpy(buffer.data(), "vhdxfile", 8);
    const char creator[] = "targetd";
    for (size_t i = 0; i < sizeof creator - 1; ++i) buffer[8 + 2 * i] = static_cast<uint8_t>(creator[i]);
    // Two headers (sequence 0 and 1), two region tables.
    const Guid fileWrite = RandomGuid(), dataWrite = RandomGuid();
    for (int i = 0; i < 2; ++i) {
        uint8_t* h = buffer.data() + (i == 0 ? kHeader1 : kHeader2);
        PutLe32(h, kSigHead);
        PutLe64(h + kHdrSequence, static_cast<uint64_t>(i));
        memcpy(h + kHdrFileWrite, fileWrite.b, 16);
        memcpy(h + kHdrDataWrite, dataWrite.b, 16);
        PutLe16(h + kHdrVersion, 1);
        PutLe32(h + kHdrLogLength, static_cast<uint32_t>(kLogLength));
        PutLe64(h + kHdrLogOffset, kLogOffset);
        PutLe32(h + kHdrChecksum, Checksum(h, kHeaderBytes, kHdrChecksum));
    }
    BuildRegionTable(buffer.data() + kRegion1, batLength);
    BuildRegionTable(buffer.data() + kRegion2, batLength);
    int rc = PluginWriteAt(fd, buffer.data(), buffer.size(), 0, nullptr);
    // The log stays zero; the metadata region.
    if (rc == 0) {
        std::fill(buffer.begin(), buffer.end(), 0);
        BuildMetadata(buffer.data(), size, blockSize, fixed);
        rc = PluginWriteAt(fd, buffer.data(), buffer.size(), kMetadataOffset, nullptr);
    }
    // The BAT: a fixed image has every block allocated after it.
    const uint64_t dataStart = kBatOffset + batLength;
    std::vector<uint8_t> bat(batLength, 0);
    if (fixed)
        for (uint64_t b = 0; b < blocks; ++b)
            PutLe64(bat.data() + (b + b / chunkRatio) * 8, (dataStart + b * blockSize) | kBlockFullyPresent);
    if (rc == 0)
        rc = PluginWriteAt(fd, bat.data(), bat.size(), kBatOffset, nullptr);
    const uint64_t end = fixed ? dataStart + blocks * blockSize : dataStart;
    if (rc == 0 && ftruncate(fd, static_cast<off_t>(end)) != 0)
        rc = -errno;
    if (rc == 0 && fsync(fd) != 0)
        rc = -errno;
    if (rc != 0) {
        close(fd);
        return rc;
    }
    return fd;
}

int OpenImage(CVhdxImage** out, const char* path, int extraFlags, bool fresh)
{
    auto* image = new CVhdxImage();
    int rc = image->Open(path, extraFlags);
    if (rc == 0)
        rc = image->OpenTree(path, fresh);
    if (rc != 0) {
        delete image;
        return rc;
    }
    *out = image;
    return 0;
}

}  // namespace

int MVhdX_Create(CVhdxImage** out, const char* path, uint64_t size, int type, int flags)
{
    if (out == nullptr || path == nullptr || (type != 2 && type != 3))
        return -EINVAL;
    const int made = CreateImageFile(path, size, type == 2, (flags & VHDX_CREATE_EXCLUSIVE) != 0);
    if (made < 0)
        return made;
    // The open shares the made file's lock, so it is never unlocked between.
    HandOverOnReopen(made);
    const int rc = OpenImage(out, path, O_NOFOLLOW, true);
    close(made);
    return rc;
}

int MVhdX_ParentPaths(const char* path, char* out, size_t size)
{
    if (path == nullptr || out == nullptr || size == 0)
        return -EINVAL;
    out[0] = 0;
    std::string found;
    std::string at = path;
    int rc = 0;
    for (int depth = 0; depth < 32 && rc == 0; ++depth) {
        CVhdxImage image;
        std::string parent;
        if ((rc = image.ReadParentPath(at.c_str(), &parent)) != 0 || parent.empty())
            break;
        found += parent + "\n";
        at = parent;
    }
    if (found.size() >= size)
        return -ENAMETOOLONG;
    memcpy(out, found.c_str(), found.size() + 1);
    return rc;
}

int MVhdX_Open(CVhdxImage** out, const char* path)
{
    if (out == nullptr || path == nullptr)
        return -EINVAL;
    return OpenImage(out, path, 0, false);
}

namespace {

// 0 when the transfer names whole sectors within the image; *done starts at 0.
int CheckTransfer(CVhdxImage* image, const void* buffer, uint64_t offset, uint32_t length, uint32_t* done)
{
    if (image == nullptr || buffer == nullptr || done == nullptr)
        return -EINVAL;
    *done = 0;
    if (offset % kSector != 0 || length % kSector != 0)
        return VHDX_RC_UNALIGNED;
    const uint64_t size = image->Size();
    if (offset > size || length > size - offset)
        return -ERANGE;
    return 0;
}

LARGE_INTEGER At(uint64_t offset)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return at;
}

}  // namespace

int MVhdX_Read(CVhdxImage* image, void* buffer, uint64_t offset, uint32_t length, uint32_t* done)
{
    if (const int rc = CheckTransfer(image, buffer, offset, length, done))
        return rc;
    ULONG moved = 0;
    const int rc = FromTreeError(image->Tree()->Read(At(offset), length, buffer, &moved, nullptr, 0, nullptr));
    *done = rc == 0 ? length : 0;
    return rc;
}

int MVhdX_Write(CVhdxImage* image, const void* buffer, uint64_t offset, uint32_t length, uint32_t* done)
{
    if (const int rc = CheckTransfer(image, buffer, offset, length, done))
        return rc;
    ULONG moved = 0;
    const int rc = FromTreeError(image->Tree()->Write(At(offset), length, buffer, &moved, nullptr, 0, nullptr));
    *done = rc == 0 ? length : 0;
    return rc;
}

int MVhdX_Close(CVhdxImage* image)
{
    if (image == nullptr)
        return -EINVAL;
    int rc = FromTreeError(image->Tree()->Flush());
    delete image;
    return rc;
}

int MVhdX_GetSize(CVhdxImage* image, LARGE_INTEGER* out)
{
    if (image == nullptr || out == nullptr)
        return -EINVAL;
    out->QuadPart = static_cast<LONGLONG>(image->Size());
    return 0;
}

int MVhdX_SetSize(CVhdxImage* image, uint64_t size)
{
    if (image == nullptr)
        return -EINVAL;
    LARGE_INTEGER wanted;
    wanted.QuadPart = static_cast<LONGLONG>(size);
    if (wanted.QuadPart < 0)
        return -EINVAL;
    return FromTreeError(image->Tree()->ExpandSize(wanted));
}

int MVhdX_Flush(CVhdxImage* image)
{
    return image == nullptr ? -EINVAL : FromTreeError(image->Tree()->Flush());
}
