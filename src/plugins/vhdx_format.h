// Field layouts of the VHDX file shared by the image and its log replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vhdx {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHeader1 = 64 * kKiB;
constexpr uint64_t kHeader2 = 128 * kKiB;
constexpr uint64_t kRegion1 = 192 * kKiB;
constexpr uint64_t kRegion2 = 256 * kKiB;
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kRegionBytes = 64 * kKiB;
constexpr size_t kLogSector = 4096;
constexpr size_t kLogHeaderBytes = 64;
constexpr size_t kLogDescriptorBytes = 32;

constexpr uint32_t kSigHead = 0x64616568;  // "head"
constexpr uint32_t kSigRegi = 0x69676572;  // "regi"
constexpr uint32_t kSigLoge = 0x65676F6C;  // "loge"
constexpr uint32_t kSigZero = 0x6F72657A;  // "zero"
constexpr uint32_t kSigDesc = 0x63736564;  // "desc"
constexpr uint32_t kSigData = 0x61746164;  // "data"

// Header field offsets.
constexpr size_t kHdrChecksum = 4, kHdrSequence = 8, kHdrFileWrite = 16, kHdrDataWrite = 32, kHdrLogGuid = 48,
                 kHdrLogVersion = 64, kHdrVersion = 66, kHdrLogLength = 68, kHdrLogOffset = 72;

// BAT entry states.
constexpr uint64_t kBlockNotPresent = 0, kBlockFullyPresent = 6, kBlockPartiallyPresent = 7;
constexpr uint64_t kStateMask = 7;
constexpr uint64_t kOffsetMask = ~(kMiB - 1);

struct Guid {
    uint8_t b[16];
    bool operator==(const Guid& o) const { return memcmp(b, o.b, 16) == 0; }
    bool IsZero() const
    {
        static const uint8_t zero[16] = {};
        return memcmp(b, zero, 16) == 0;
    }
};

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32); }
inline void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v)
{
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline Guid GuidAt(const uint8_t* p)
{
    Guid g;
    memcpy(g.b, p, 16);
    return g;
}

// The GUIDs of the regions and metadata items, in their stored byte order.
extern const Guid kBatRegion, kMetadataRegion, kFileParameters, kVirtualDiskSize, kPage83, kLogicalSectorSize,
    kPhysicalSectorSize, kParentLocator, kVhdxLocatorType;
// From the text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" into the stored
// byte order.
Guid GuidFromText(const char* text);

// CRC-32C of a structure whose 4-byte checksum field sits at checksumAt,
// taken as zero.
uint32_t Checksum(const uint8_t* data, size_t length, size_t checksumAt);

// Replays the log held in `log` (the whole log region, logLength bytes) onto
// the file when it has an active sequence for logGuid. 0 (also when there
// is nothing to replay), or a negated errno.
int ReplayLog(int fd, const uint8_t* log, uint64_t logLength, const Guid& logGuid);

}  // namespace vhdx
