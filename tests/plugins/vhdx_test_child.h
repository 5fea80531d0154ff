// Differencing VHDX images made by hand for tests: a plain image turned
// into the child of a parent named by a relative path and the parent's data
// write GUID, the parent locator and the has-parent flag written in by the
// layout's rules (qemu-img makes no differencing VHDX).
#pragma once

#include "plugins/vhdx_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vhdx_test {

using namespace vhdx;

constexpr uint64_t kLocatorAt = 256 * 1024;  // within the metadata region, past the items made here

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> At(int fd, uint64_t offset, size_t length)
{
    std::vector<uint8_t> out(length);
    EXPECT_EQ(static_cast<ssize_t>(length), pread(fd, out.data(), length, static_cast<off_t>(offset)));
    return out;
}

inline void Put(int fd, uint64_t offset, const std::vector<uint8_t>& data)
{
    ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)));
}

// The GUID's text form from its stored bytes.
inline std::string GuidText(const Guid& g)
{
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        snprintf(hex, sizeof hex, "%02X", g.b[order[i]]);
        out += hex;
    }
    return out;
}

// The current header's data write GUID.
inline Guid DataWriteGuid(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    Guid best{};
    uint64_t sequence = 0;
    for (uint64_t at : {kHeader1, kHeader2}) {
        std::vector<uint8_t> h = At(fd, at, kHeaderBytes);
        if (Le32(h.data()) != kSigHead || Le32(h.data() + kHdrChecksum) != Checksum(h.data(), h.size(), kHdrChecksum))
            continue;
        if (Le64(h.data() + kHdrSequence) >= sequence) {
            sequence = Le64(h.data() + kHdrSequence);
            best = GuidAt(h.data() + kHdrDataWrite);
        }
    }
    close(fd);
    return best;
}

inline std::vector<uint8_t> Utf16(const std::string& text)
{
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// Where a region of the file starts (from the first region table).
inline uint64_t RegionAt(int fd, const Guid& region)
{
    std::vector<uint8_t> t = At(fd, kRegion1, kRegionBytes);
    for (uint32_t i = 0; i < Le32(t.data() + 8); ++i)
        if (GuidAt(t.data() + 16 + i * 32) == region) return Le64(t.data() + 16 + i * 32 + 16);
    ADD_FAILURE() << "no such region";
    return 0;
}

// Turns the plain image at child into a differencing image of the parent
// at relative (from the child's folder) with that data write GUID.
inline void MakeChild(const std::string& child, const std::string& relative, const Guid& linkage)
{
    const int fd = open(child.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t metadata = RegionAt(fd, kMetadataRegion);
    std::vector<uint8_t> table = At(fd, metadata, 64 * 1024);
    const uint16_t count = Le16(table.data() + 10);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t* e = table.data() + 32 + i * 32;
        if (GuidAt(e) == kFileParameters) {
            std::vector<uint8_t> flags = At(fd, metadata + Le32(e + 16) + 4, 4);
            PutLe32(flags.data(), Le32(flags.data()) | 2);
            Put(fd, metadata + Le32(e + 16) + 4, flags);
        }
    }
    // The locator: type, reserved, count, then (key offset, value offset,
    // key length, value length) per entry and the UTF-16 texts.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"parent_linkage", "{" + GuidText(linkage) + "}"}, {"relative_path", relative}};
    std::vector<uint8_t> locator(20 + entries.size() * 12);
    memcpy(locator.data(), kVhdxLocatorType.b, 16);
    PutLe16(locator.data() + 18, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::vector<uint8_t> key = Utf16(entries[i].first), value = Utf16(entries[i].second);
        uint8_t* e = locator.data() + 20 + i * 12;
        PutLe32(e, static_cast<uint32_t>(locator.size()));
        PutLe16(e + 8, static_cast<uint16_t>(key.size()));
        locator.insert(locator.end(), key.begin(), key.end());
        e = locator.data() + 20 + i * 12;
        PutLe32(e + 4, static_cast<uint32_t>(locator.size()));
        PutLe16(e + 10, static_cast<uint16_t>(value.size()));
        locator.insert(locator.end(), value.begin(), value.end());
    }
    Put(fd, metadata + kLocatorAt, locator);
    uint8_t* e = table.data() + 32 + count * 32;
    memcpy(e, kParentLocator.b, 16);
    PutLe32(e + 16, static_cast<uint32_t>(kLocatorAt));
    PutLe32(e + 20, static_cast<uint32_t>(locator.size()));
    PutLe32(e + 24, 4);  // required
    PutLe16(table.data() + 10, static_cast<uint16_t>(count + 1));
    Put(fd, metadata, table);
    close(fd);
}

}  // namespace vhdx_test
