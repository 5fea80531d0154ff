// Host disk and volume lists from a fixture tree of /sys/class/block and
// /proc/self/mountinfo; the device size of files.
#include "platform/hostdisks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test its own new directory under TEST_BINARY_DIR to act as the root of a host. Write
// and Device fill it with the sysfs and mountinfo files a test needs, and the listing functions
// receive root_ as the tree to read, so the expected lists do not depend on the machine's real
// disks.
class HostDisksTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing X's in place, so the template must be a writable string,
        // not a literal.
        std::string tmpl = std::string(TEST_BINARY_DIR) + "/plat-hostdisks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // Both directories exist even when a test writes nothing; EmptyOrMissingTree relies on
        // this for a tree that is present but empty.
        fs::create_directories(root_ + "/proc/self");
        fs::create_directories(root_ + "/sys/class/block");
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void Write(const std::string& rel, const std::string& text)
    {
        fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the code under test reads it.
        std::ofstream(root_ + "/" + rel) << text;
    }
    // The partition file decides which list a device belongs to: sda1 and sda2 come back as
    // volumes, sda and nvme0n1 as whole disks. The dev text is the major:minor pair that mountinfo
    // lines are matched on.
    void Device(const std::string& name, const std::string& dev, const std::string& size,
                bool partition)
    {
        std::string dir = "sys/class/block/" + name;
        Write(dir + "/dev", dev + "\n");
        Write(dir + "/size", size + "\n");
        if (partition)
            Write(dir + "/partition", "1\n");
    }
    // One disk of two partitions (one mounted by number, with a space in
    // its path), a second disk, and media to leave out.
    void StandardHost()
    {
        Device("sda", "8:0", "2000", false);
        // Vendor and model carry trailing blanks and a newline, which WholeDisks expects to be
        // trimmed.
        Write("sys/class/block/sda/device/vendor", "ATA     \n");
        Write("sys/class/block/sda/device/model", "Spindle 2000   \n");
        Device("sda1", "8:1", "1000", true);
        Device("sda2", "8:2", "900", true);
        Device("nvme0n1", "259:0", "4000", false);
        Write("sys/class/block/nvme0n1/device/model", std::string(200, 'M') + "\n");
        Device("loop0", "7:0", "0", false);  // no medium
        // mountinfo writes a space as the octal escape \040, so /mnt/my\040data must come back as
        // "/mnt/my data". 8:1 is mounted twice and the first line wins; 8:2 has no line, so sda2
        // gets an empty mount point.
        Write("proc/self/mountinfo",
              "22 1 0:21 / /proc rw - proc proc rw\n"
              "30 1 8:1 / /mnt/my\\040data rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
              "31 1 8:1 / /second rw - ext4 /dev/sda1 rw\n");
    }
    std::string root_;
};

TEST(HostDiskRecords, Layouts)
{
    // The capacities in the tests below are multiples of these sizes, for example 1560 for two
    // volumes.
    EXPECT_EQ(sizeof(_ISCSI_VOLUMES), 780u);
    EXPECT_EQ(sizeof(_SPTI_SCSI_DEVICE_DESP), 536u);
}

TEST_F(HostDisksTest, VolumesWithMountPoints)
{
    StandardHost();
    std::vector<_ISCSI_VOLUMES> v(3);
    DWORD used = 0;
    // The nonzero fill makes the check on v[2] meaningful: its zero can only come from the call.
    memset(v.data(), 0x5a, sizeof(v[0]) * v.size());
    ASSERT_EQ(GetVolumesUnder(root_.c_str(), v.data(), sizeof(v[0]) * 3, &used), 0);
    EXPECT_EQ(used, 2 * 780u);
    EXPECT_STREQ(v[0].DeviceName, "/dev/sda1");
    EXPECT_STREQ(v[0].FirstMountPoint, "/mnt/my data");
    EXPECT_EQ(v[0].Letter[0], 0);
    EXPECT_STREQ(v[1].DeviceName, "/dev/sda2");
    EXPECT_STREQ(v[1].FirstMountPoint, "");
    EXPECT_EQ(v[2].DeviceName[0], 0);  // the buffer is zeroed whole
}

TEST_F(HostDisksTest, CapacityCases)
{
    StandardHost();
    struct {
        const char* what;
        DWORD capacity;
        int result;
        bool firstFilled;
        bool secondFilled;
    } cases[] = {
        {"no room", 0, kHostListTooSmall, false, false},
        {"room for one", 780, kHostListTooSmall, true, false},
        {"one byte short", 1559, kHostListTooSmall, true, false},
        {"exact", 1560, 0, true, true},
    };
    // The needed size is reported as 1560 whatever the capacity, and only whole records are
    // written: 1559 bytes hold one record of 780, and the remaining 779 are not used for part of a
    // second.
    for (const auto& c : cases) {
        std::vector<_ISCSI_VOLUMES> v(2);
        DWORD used = 0;
        EXPECT_EQ(GetVolumesUnder(root_.c_str(), v.data(), c.capacity, &used), c.result)
            << c.what;
        EXPECT_EQ(used, 1560u) << c.what;
        EXPECT_EQ(v[0].DeviceName[0] != 0, c.firstFilled) << c.what;
        EXPECT_EQ(v[1].DeviceName[0] != 0, c.secondFilled) << c.what;
    }
}

TEST_F(HostDisksTest, WholeDisks)
{
    StandardHost();
    DWORD size = 0;
    // With a null buffer the call only reports the bytes needed; size is then passed back in as
    // the capacity of the real buffer.
    EXPECT_EQ(GetScsiDevicesUnder(root_.c_str(), &size, nullptr), kHostListTooSmall);
    EXPECT_EQ(size, 2 * 536u);
    std::vector<_SPTI_SCSI_DEVICE_DESP> d(2);
    size = sizeof(d[0]) * 2;
    ASSERT_EQ(GetScsiDevicesUnder(root_.c_str(), &size, d.data()), 0);
    // sda was created first, yet nvme0n1 is expected first, in name order.
    EXPECT_STREQ(d[0].DeviceName, "/dev/nvme0n1");
    EXPECT_EQ(d[0].BusType, 1);
    // The size stays 0 in the record although the fixture's size file says 4000.
    EXPECT_EQ(d[0].DiskSize, 0u);
    EXPECT_STREQ(d[0].Vendor, "");
    // The model of 200 letters is cut to 127.
    EXPECT_EQ(strlen(d[0].Description), 127u);
    EXPECT_STREQ(d[1].DeviceName, "/dev/sda");
    EXPECT_STREQ(d[1].Vendor, "ATA");
    EXPECT_STREQ(d[1].Description, "Spindle 2000");
    EXPECT_EQ(d[1].Padding, 0u);
}

TEST_F(HostDisksTest, EmptyOrMissingTree)
{
    DWORD size = 536;
    _SPTI_SCSI_DEVICE_DESP d;
    // A missing tree counts as an empty list, not an error, and size drops from 536 to 0.
    EXPECT_EQ(GetScsiDevicesUnder((root_ + "/nothing").c_str(), &size, &d), 0);
    EXPECT_EQ(size, 0u);
    DWORD used = 1;
    // A null buffer with a nonzero capacity is accepted here because there is no record to write.
    EXPECT_EQ(GetVolumesUnder(root_.c_str(), nullptr, 100, &used), 0);
    EXPECT_EQ(used, 0u);
}

TEST_F(HostDisksTest, DiskSize)
{
    std::string file = root_ + "/image";
    std::ofstream(file) << std::string(12345, 'x');
    uint64_t size = 0;
    EXPECT_EQ(getdisksize(file.c_str(), &size), 0);
    EXPECT_EQ(size, 12345u);
    // Failure is a negative errno value, not -1 with errno set.
    EXPECT_EQ(getdisksize((root_ + "/missing").c_str(), &size), -ENOENT);
}

// The live host: whatever it has, the calls agree on sizes and succeed.
TEST(HostDisksLive, ListsAreConsistent)
{
    DWORD size = 0;
    int r = getscsidevices(&size, nullptr);
    // With a null buffer, 0 means the host has no disks to list and kHostListTooSmall means it has
    // some.
    EXPECT_TRUE(r == 0 || r == kHostListTooSmall);
    EXPECT_EQ(size % 536, 0u);
    DWORD used = 0;
    r = getvolumes(nullptr, 0, &used);
    EXPECT_EQ(used % 780, 0u);
}

}  // namespace
