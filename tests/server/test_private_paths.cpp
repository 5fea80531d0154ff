// Names of private disks and virtual-write stores built from outside input.
#include "server/private_paths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

// The record starts zeroed, so only the family and address are set. STORED_AF_INET is the record's
// own family value, while inet_pton takes the platform's AF_INET. The address is stored in network
// byte order.
_CLIENTCONFIG V4(const char* address) {
    _CLIENTCONFIG c{};
    c.AF_Family = STORED_AF_INET;
    inet_pton(AF_INET, address, &c.IPV4.IPAddress);
    return c;
}

_CLIENTCONFIG V6(const char* address) {
    _CLIENTCONFIG c{};
    c.AF_Family = STORED_AF_INET6;
    inet_pton(AF_INET6, address, c.IPV6.IPAddress);
    return c;
}

_ISCSI_TARGET Record(const char* folder) {
    _ISCSI_TARGET r{};
    snprintf(r.FileName, sizeof r.FileName, "%s", folder);
    r.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE;
    return r;
}

}  // namespace

// Bytes are replaced, not removed. In "../../etc/passwd" the leading dot and each slash become
// underscores while later dots stay, giving "_._.._etc_passwd". An empty name becomes "_", so the
// file name still has a user part.
TEST(PrivatePaths, UserNamesAreReducedToOneSafeComponent) {
    struct Case {
        const char* user;
        const char* expected;
    } cases[] = {
        {"alice", "alice"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {"..", "_."},
        {".hidden", "_hidden"},
        {"a/b\\c", "a_b_c"},
        {"", "_"},
        {"bob smith\n", "bob_smith_"},
        {"user@example.com", "user@example.com"},
    };
    for (const Case& c : cases) {
        // The limit counts characters without the terminator, hence the extra byte.
        char out[PRIVATE_USER_PART_MAX + 1];
        SanitizeNameComponent(c.user, PRIVATE_USER_PART_MAX, out);
        EXPECT_STREQ(c.expected, out) << c.user;
        EXPECT_EQ(nullptr, strchr(out, '/'));
    }
}

TEST(PrivatePaths, LongUserNamesAreCut) {
    std::string longName(300, 'x');
    char out[PRIVATE_USER_PART_MAX + 1];
    SanitizeNameComponent(longName.c_str(), PRIVATE_USER_PART_MAX, out);
    EXPECT_EQ(PRIVATE_USER_PART_MAX, strlen(out));
}

// A folder ending in either kind of slash gets no second separator. The user part follows "disk_",
// so a name that itself starts with a replaced dot yields two underscores, as in
// "disk__._.._root_x.img".
TEST(PrivatePaths, DiskNamesStayInTheirFolder) {
    struct Case {
        const char* folder;
        const char* user;
        const char* expected;
    } cases[] = {
        {"/img", "alice", "/img/disk_alice.img"},
        {"/img/", "alice", "/img/disk_alice.img"},
        {"/img\\", "alice", "/img/disk_alice.img"},
        {"/img", "../../root/x", "/img/disk__._.._root_x.img"},
    };
    for (const Case& c : cases) {
        _ISCSI_TARGET r = Record(c.folder);
        _CLIENTCONFIG client = V4("10.0.0.1");
        PrivateDiskName name{};
        ASSERT_EQ(0, BuildPrivateDiskName(&r, c.user, &client, &name));
        EXPECT_STREQ(c.expected, name.path);
        // The record carries the individual-file medium, but the name comes back with the plain
        // file medium.
        EXPECT_EQ(static_cast<ULONG>(ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE), name.mediaType);
    }
}

// With a null user the name comes from the client's address and has no underscore after "disk".
// IPv6 uses all 16 bytes as 32 hex digits, so ::1 and ::2 under one prefix differ only in the last
// digit.
TEST(PrivatePaths, AddressNamesKeepIPv6ClientsApart) {
    _ISCSI_TARGET r = Record("/img");
    PrivateDiskName a{}, b{}, v4{};
    _CLIENTCONFIG c1 = V6("2001:db8::1"), c2 = V6("2001:db8::2"), c4 = V4("127.0.0.1");
    ASSERT_EQ(0, BuildPrivateDiskName(&r, nullptr, &c1, &a));
    ASSERT_EQ(0, BuildPrivateDiskName(&r, nullptr, &c2, &b));
    ASSERT_EQ(0, BuildPrivateDiskName(&r, nullptr, &c4, &v4));
    EXPECT_STRNE(a.path, b.path);
    EXPECT_STREQ("/img/disk20010DB8000000000000000000000001.img", a.path);
    // The IPv4 form keeps the stored 32-bit value in hex.
    char expected[64];
    // Formatting the same stored field keeps the expectation right on either byte order; a
    // little-endian host gives 0100007F for 127.0.0.1.
    snprintf(expected, sizeof expected, "/img/disk%08X.img", c4.IPV4.IPAddress);
    EXPECT_STREQ(expected, v4.path);
}

TEST(PrivatePaths, MediumFollowsTheParameters) {
    _ISCSI_TARGET r = Record("/img");
    _CLIENTCONFIG client = V4("10.0.0.1");
    PrivateDiskName name{};
    // Bit 8 of the 32-bit word at byte 12 of the parameters selects the .vhd name and bit 9
    // selects .vhdx.
    uint32_t word3 = 1u << 8;
    memcpy(r.Params.Raw + 12, &word3, 4);
    ASSERT_EQ(0, BuildPrivateDiskName(&r, "bob", &client, &name));
    EXPECT_STREQ("/img/disk_bob.vhd", name.path);
    word3 = 1u << 9;
    memcpy(r.Params.Raw + 12, &word3, 4);
    ASSERT_EQ(0, BuildPrivateDiskName(&r, "bob", &client, &name));
    EXPECT_STREQ("/img/disk_bob.vhdx", name.path);
    // Bit 9 is still set here, so the .vmg result shows that the volume device type wins over the
    // medium bits.
    r.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_VOLUME;
    ASSERT_EQ(0, BuildPrivateDiskName(&r, "bob", &client, &name));
    EXPECT_STREQ("/img/volume_bob.vmg", name.path);
}

TEST(PrivatePaths, VirtualWritePrefixIsConfined) {
    char out[MAX_PATH];
    _CLIENTCONFIG client = V4("10.0.0.1");
    ASSERT_EQ(0, BuildVirtualWritePrefix("/vw", "../x", &client, out, sizeof out));
    EXPECT_STREQ("/vw/dump__._x", out);
    // This folder leaves 4 bytes of the buffer, too few for "/dump_alice" and its terminator. The
    // builder has to report failure rather than return a cut path.
    std::string longFolder(MAX_PATH - 4, 'f');
    EXPECT_NE(0, BuildVirtualWritePrefix(longFolder.c_str(), "alice", &client, out, sizeof out));
}
