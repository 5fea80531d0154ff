// The host probes end to end: the console's client against the management
// server on loopback. Disks, volumes and addresses are compared with what
// the host itself reports; files and folders live in the test's own folder.
#include "rpc_probe_fixture.h"

#include "common/result_codes.h"
#include "platform/hostdisks.h"
#include "service/host_file_searches.h"
#include "service/management_host_probes.h"
#include "service/path_confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace rpc_probe_test;

// What the commands answer the console's usual capacities with.
constexpr DWORD kDeviceCapacity = 34304;  // 64 records
// The room is in bytes: 512 IPv4 addresses of 4 bytes, or 128 IPv6 addresses of 16.
constexpr DWORD kAddressCapacity = 2048;

// The content does not matter to the tests, only its length. Binary mode keeps the size on disk
// equal to the count asked for, and a file already there is replaced. The folder must exist
// beforehand.
void WriteFile(const std::string& path, size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The host's IPv4 interface addresses other than 127.0.0.1, as the
// interface list has them.
std::vector<uint32_t> HostIpv4Addresses()
{
    // Values stay in network byte order and in the order of the interface list. The IPv4 test
    // compares position by position, so sorting or removing duplicates here would break it.
    std::vector<uint32_t> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if (address != htonl(INADDR_LOOPBACK)) found.push_back(address);
    }
    freeifaddrs(list);
    return found;
}

// Keeps the low byte of each unit, which is right for the ASCII names these tests create but not
// for names beyond that. The text must end with a zero unit.
std::string Narrow(const WCHAR* units)
{
    std::string text;
    for (; *units; ++units) text.push_back(static_cast<char>(*units));
    return text;
}

class HostProbes : public ProbeServerTest {};

// ---- disks, volumes, addresses ----

TEST_F(HostProbes, DiskListIsTheHostsWholeDisks)
{
    // The first direct call has no buffer and only learns the size. Its result is kept, because
    // the raw request with capacity 0 further down must give the same one.
    DWORD needed = 0;
    int expected = getscsidevices(&needed, nullptr);
    // One record more than needed, so there is a real buffer to point at even on a host that lists
    // no disks.
    std::vector<_SPTI_SCSI_DEVICE_DESP> direct(needed / sizeof(_SPTI_SCSI_DEVICE_DESP) + 1);
    DWORD directSize = needed;
    ASSERT_EQ(getscsidevices(&directSize, direct.data()), 0);

    std::vector<_SPTI_SCSI_DEVICE_DESP> records(kDeviceCapacity / sizeof(_SPTI_SCSI_DEVICE_DESP));
    // The size goes in as the capacity in bytes and comes back as the bytes filled, so it must be
    // set before each call.
    DWORD size = kDeviceCapacity;
    ASSERT_EQ(I(client.GetScsiDevices(&size, records.data())), 0);
    ASSERT_EQ(size, needed);
    EXPECT_EQ(std::memcmp(records.data(), direct.data(), size), 0);
    for (size_t i = 0; i < size / sizeof records[0]; i++) EXPECT_EQ(records[i].BusType, 1);

    // Capacity 0: the size needed, and that many zero bytes whatever the result.
    auto raw = RawLoggedIn();
    // A raw connection shows the reply as it is sent, before the client has interpreted it. Its
    // parts have to be read in order: result, size, then that many bytes.
    RpcWriter params;
    params.U32(0);
    ASSERT_TRUE(raw->Send(RPC_GET_SCSI_DEVICES, params));
    EXPECT_EQ(raw->ReadResult(), expected);
    ASSERT_EQ(raw->ReadU32(), needed);
    std::vector<uint8_t> bytes = raw->Read(needed);
    EXPECT_EQ(bytes.size(), needed);
    // On a host without disks the list is empty and all_of holds for it, so the check needs no
    // special case.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(HostProbes, VolumesTakeTwoCalls)
{
    DWORD needed = 0;
    // With no buffer and capacity 0 the call only reports the size. The same function called
    // directly gives the expected result, so the test holds whether or not the host has
    // partitions.
    int first = I(client.GetVolumes(nullptr, 0, &needed));
    DWORD directSize = 0;
    EXPECT_EQ(first, getvolumes(nullptr, 0, &directSize));
    EXPECT_EQ(needed, directSize);
    if (needed == 0) return;  // a host without partitions
    EXPECT_EQ(first, RC_BUFFER_TOO_SMALL);

    std::vector<ISCSI_VOLUMES> volumes(needed / sizeof(ISCSI_VOLUMES));
    std::vector<ISCSI_VOLUMES> direct(volumes.size());
    DWORD size = 0;
    // Here the capacity is passed by value and the size is a separate output, unlike the disk
    // list, where one variable serves as both.
    ASSERT_EQ(I(client.GetVolumes(volumes.data(), needed, &size)), 0);
    ASSERT_EQ(getvolumes(direct.data(), needed, &directSize), 0);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::memcmp(volumes.data(), direct.data(), size), 0);
}

// A list that does not fit is no error here: the result stays 0 and as many whole addresses as fit
// are stored. With two addresses on the host, capacity 8 gives both, capacity 7 gives one (4
// bytes), and capacity 0 gives none.
TEST_F(HostProbes, Ipv4AddressesFillTheCapacityExactly)
{
    const std::vector<uint32_t> host = HostIpv4Addresses();
    const DWORD all = static_cast<DWORD>(host.size() * 4);
    // The capacity is in bytes, while the stored figure counts addresses; the size check
    // multiplies it by 4.
    struct Case {
        DWORD capacity;
        size_t stored;
    };
    std::vector<Case> cases = {{kAddressCapacity, host.size()}, {all, host.size()}, {0, 0}};
    // Without this condition a host with no other address would make both subtractions wrap around
    // to huge values.
    if (!host.empty()) cases.push_back({all - 1, host.size() - 1});
    for (const Case& c : cases) {
        std::vector<uint32_t> addresses(kAddressCapacity / 4, 0);
        DWORD size = c.capacity;
        EXPECT_EQ(I(client.GetHostIPAddress(reinterpret_cast<unsigned char*>(addresses.data()), &size)), 0)
            << c.capacity;
        // An assertion that stops the test, so that contents are compared only once the count is
        // known to be right.
        ASSERT_EQ(size, c.stored * 4) << c.capacity;
        EXPECT_TRUE(std::equal(addresses.begin(), addresses.begin() + c.stored, host.begin())) << c.capacity;
    }
}

TEST_F(HostProbes, Ipv6AddressesAreTheHostNamesAndASmallCapacityReportsTheNeed)
{
    // The direct lookup sets the expectation, including its error when the host name cannot be
    // resolved. The client must then return the same error.
    std::vector<uint8_t> direct(kAddressCapacity);
    uint32_t directSize = kAddressCapacity;
    int expected = gethostipaddress6(reinterpret_cast<uint8_t(*)[16]>(direct.data()), &directSize);

    std::vector<uint8_t> addresses(kAddressCapacity);
    DWORD size = kAddressCapacity;
    EXPECT_EQ(I(client.GetHostIPAddress6(addresses.data(), &size)), expected);
    if (expected != 0) return;  // the host name does not resolve here
    ASSERT_EQ(size, directSize);
    EXPECT_EQ(std::memcmp(addresses.data(), direct.data(), size), 0);
    if (size == 0) return;

    // The server answers -1 with the size needed and that many zero bytes;
    // the client turns a list beyond its capacity into -112.
    auto raw = RawLoggedIn();
    // Capacity 0 is certain to be too small, since the list is known not to be empty at this
    // point.
    RpcWriter params;
    params.U32(0);
    ASSERT_TRUE(raw->Send(RPC_GET_HOST_IP_ADDRESS6, params));
    EXPECT_EQ(raw->ReadResult(), -1);
    EXPECT_EQ(raw->ReadU32(), directSize);
    EXPECT_EQ(raw->Read(directSize), std::vector<uint8_t>(directSize, 0));
    // The same shortage through the client: no buffer is given, and the variable that carried
    // capacity 0 in brings the size needed back.
    DWORD small = 0;
    EXPECT_EQ(I(client.GetHostIPAddress6(nullptr, &small)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, directSize);
}

// ---- fixed answers and the host ----

TEST_F(HostProbes, HostDetailsAndFixedAnswers)
{
    // 148 is the size of the ANSI structure: five 4-byte numbers and a text of 128 characters.
    OSVERSIONINFOA version{};
    ASSERT_EQ(I(client.GetOSVersion(&version)), 0);
    EXPECT_EQ(version.dwOSVersionInfoSize, 148u);
    EXPECT_GT(version.dwPlatformId, 15u);  // one tree of paths, no drive letters

    char name[256] = {}, expectedName[256] = {};
    DWORD length = sizeof expectedName;
    GetComputerName(expectedName, &length);
    ASSERT_EQ(I(client.GetRemoteComputerName(name, sizeof name)), 0);
    EXPECT_STREQ(name, expectedName);

    char temp[256] = {};
    EXPECT_EQ(I(client.GetRemoteTempPath(temp, sizeof temp)), 0);
    EXPECT_STREQ(temp, "/tmp");

    LARGE_INTEGER size;
    // The outputs from here on start with a value other than the expected one, so a zero
    // afterwards shows that the call really wrote it.
    size.QuadPart = 77;
    EXPECT_EQ(I(client.GetVolumeSize("/", &size)), 0);
    EXPECT_EQ(size.QuadPart, 0);
    EXPECT_EQ(I(client.GetDriveTypeI("C:")), 0);
    EXPECT_EQ(I(client.GetLogicalDrivesI()), 0);

    INQUIRYDATA inquiry;
    // Filled with 0xAA so that the zero in the vendor field must come from the call and not from
    // an initialised structure.
    std::memset(&inquiry, 0xAA, sizeof inquiry);
    EXPECT_EQ(I(client.Inquiry("\\\\.\\C:", &inquiry)), 0);
    EXPECT_EQ(inquiry.VendorId[0], 0);
    READ_CAPACITY_DATA caps{7, 7};
    EXPECT_EQ(I(client.ReadCaps("/dev/sda", &caps)), 0);
    // One check for both fields: left untouched, they would add up to 14.
    EXPECT_EQ(caps.LogicalBlockAddress + caps.BytesPerBlock, 0u);

    WCHAR volumeName[8] = {u'x', u'x'};
    EXPECT_EQ(I(client.GetVolumeName(u"/dev/sda", volumeName, 8)), 0);
    EXPECT_EQ(volumeName[0], 0);
    char mountPoint[16] = "x";
    char volume[] = "vol";
    EXPECT_EQ(I(client.GetVolumeMountPoint(volume, mountPoint, sizeof mountPoint)), 0);
    EXPECT_STREQ(mountPoint, "");
}

TEST_F(HostProbes, DiskSizeOfAFileAndOfNothing)
{
    // For a regular file the disk size is simply its length in bytes, and a missing one gives the
    // negated errno value.
    WriteFile(store.dir.file("image"), 12345);
    LARGE_INTEGER size{};
    EXPECT_EQ(I(client.GetDiskSize(store.dir.file("image").c_str(), &size)), 0);
    EXPECT_EQ(size.QuadPart, 12345);
    EXPECT_EQ(I(client.GetDiskSize(store.dir.file("missing").c_str(), &size)), -ENOENT);
}

// Drive letters and types do not exist here: the last flat probes answer
// nothing.
TEST_F(HostProbes, FlatDriveProbesAnswerNothing)
{
    EXPECT_EQ(getdrivetypew(), 0);
    EXPECT_EQ(findfirstfileex(), 0);
    errno = 0;
    EXPECT_EQ(getdrivesize(), GetLastError());
}

// The free space shown where an image's path is chosen: that of the file
// system holding the folder, also for a file that does not exist yet.
TEST_F(HostProbes, FreeSpaceIsTheFileSystemsOfTheNearestFolder)
{
    struct statvfs expected {};
    ASSERT_EQ(::statvfs(store.dir.path().c_str(), &expected), 0);
    // The block count is in units of f_frsize. It is widened first because the product can pass 32
    // bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes.
    const uint64_t total = static_cast<uint64_t>(expected.f_blocks) * expected.f_frsize;
    // The folder itself, a missing file in it, and a file below two missing folders must all
    // report the same file system.
    for (const std::string& path : {store.dir.path(), store.dir.file("new-image.img"),
                                    store.dir.file("new-folder/deeper/image.vhd")}) {
        ULARGE_INTEGER available{}, all{}, free{};
        EXPECT_EQ(I(client.GetDiskFreeSpaceExI(path.c_str(), &available, &all, &free)), 0) << path;
        EXPECT_EQ(all.QuadPart, total) << path;
        // Only the total is compared exactly. Free space can change between two calls while other
        // programs write, so just its order against the other figures is checked.
        EXPECT_GT(free.QuadPart, 0u) << path;
        // What is available can be less than what is free, as a file system may hold blocks back
        // for root.
        EXPECT_LE(available.QuadPart, free.QuadPart) << path;
        EXPECT_LE(free.QuadPart, all.QuadPart) << path;
    }
    ULARGE_INTEGER available{}, all{}, free{};
    EXPECT_EQ(I(client.GetDiskFreeSpaceExI("", &available, &all, &free)), -EINVAL);
    // A relative path is taken inside the service's data folder, as an
    // image path is.
    EXPECT_EQ(I(client.GetDiskFreeSpaceExI("relative/name", &available, &all, &free)), 0);
    EXPECT_GT(all.QuadPart, 0u);
}

// ---- files and folders ----

TEST_F(HostProbes, FolderListingWalksEveryEntryOnce)
{
    const std::string folder = store.dir.file("list");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteFile(folder + "/a", 3);
    WriteFile(folder + "/b", 70000);
    ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0700), 0);

    WIN32_FIND_DATAW entry{};
    // Opening the search already delivers the first entry, which is why the loop below handles an
    // entry before it asks for the next.
    MHANDLE search = client.FindFirstFileI(Wide(folder + "/").c_str(), &entry);
    ASSERT_NE(search, ~0ull);
    std::set<std::string> names;
    std::map<std::string, WIN32_FIND_DATAW> found;
    // Limits the walk to 100 entries, so a listing that never ended would fail the test instead of
    // hanging it. Normally the fifth entry is followed by a 0 and the loop stops there.
    int steps = 0;
    do {
        std::string name = Narrow(entry.cFileName);
        // insert reports false for a name already in the set, which catches an entry delivered
        // twice.
        EXPECT_TRUE(names.insert(name).second) << name;
        found[name] = entry;
    } while (++steps < 100 && client.FindNextFileI(search, &entry));
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "sub"}));
    EXPECT_EQ(found["sub"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(found["a"].dwFileAttributes, 0u);
    // 70000 does not fit in 16 bits; a size cut to that width would read 4464.
    EXPECT_EQ(found["b"].nFileSizeLow, 70000u);

    // The search calls answer 1 for success and 0 for failure, the reverse of the calls here that
    // return 0 or a negated errno value.
    EXPECT_EQ(client.FindCloseI(search), 1);
    // A closed or made-up number names nothing.
    for (MHANDLE gone : std::vector<MHANDLE>{search, search + 1000, 0, ~MHANDLE{0}}) {
        EXPECT_EQ(client.FindNextFileI(gone, &entry), 0) << gone;
        EXPECT_EQ(client.FindCloseI(gone), 0) << gone;
    }
    EXPECT_EQ(client.FindFirstFileI(Wide(store.dir.file("missing")).c_str(), &entry), ~0ull);
    // A failed search is an ordinary answer, so the connection stays usable after all of these.
    EXPECT_TRUE(client.GetConnected());
}

// Opens one search more than the limit without closing any. The extra one must succeed by pushing
// out the first, so a client that never closes its searches cannot use up the server.
TEST_F(HostProbes, OpenListingsAreBoundedOldestFirst)
{
    const std::u16string folder = Wide(Dir());
    WIN32_FIND_DATAW entry{};
    std::vector<MHANDLE> searches;
    for (size_t i = 0; i < CHostFileSearches::kMaxOpen + 1; i++) {
        searches.push_back(client.FindFirstFileI(folder.c_str(), &entry));
        ASSERT_NE(searches.back(), ~0ull);
    }
    // The server runs inside this process, so its table of searches can be asked directly.
    EXPECT_LE(HostFileSearches().Count(), CHostFileSearches::kMaxOpen);
    EXPECT_EQ(client.FindCloseI(searches.front()), 0);  // gave way to the newest
    // Every search but the first must still be open, and closing them leaves none of this test's
    // behind.
    for (size_t i = 1; i < searches.size(); i++) EXPECT_EQ(client.FindCloseI(searches[i]), 1) << i;
}

// The steps form one sequence and depend on their order. The second move fails because the first
// took the file away, and the last delete fails because the file was removed two steps earlier.
TEST_F(HostProbes, FoldersAndFilesAreMadeMovedAndRemoved)
{
    const std::string made = store.dir.file("made"), copy = store.dir.file("copy");
    const std::string file = store.dir.file("file"), moved = store.dir.file("moved");
    WriteFile(file, 10);
    // The name of the step is printed on failure, since all the steps share one check.
    struct Step {
        const char* what;
        std::function<DWORD()> run;
        int result;
    } steps[] = {
        {"create", [&] { return client.CreateDirectoryI(Wide(made).c_str(), nullptr); }, 0},
        {"create again", [&] { return client.CreateDirectoryI(Wide(made).c_str(), nullptr); }, -EEXIST},
        {"create by template", [&] { return client.CreateDirectoryExI(u"/nowhere", Wide(copy).c_str(), nullptr); }, 0},
        {"move", [&] { return client.MoveFileI(Wide(file).c_str(), Wide(moved).c_str()); }, 0},
        {"move a missing file", [&] { return client.MoveFileI(Wide(file).c_str(), Wide(moved).c_str()); }, -ENOENT},
        {"file exists", [&] { return client.FileIsExist(moved.c_str()); }, 0},
        {"folder exists", [&] { return client.FileIsExist(made.c_str()); }, 0},
        {"gone", [&] { return client.FileIsExist(file.c_str()); }, -ENOENT},
        {"path exists", [&] { return client.FilePathIsExist(made.c_str()); }, 0},
        {"path gone", [&] { return client.FilePathIsExist(file.c_str()); }, -ENOENT},
        {"attributes of a folder", [&] { return client.GetFileAttributesI(Wide(made).c_str()); }, FILE_ATTRIBUTE_DIRECTORY},
        {"attributes of a file", [&] { return client.GetFileAttributesI(Wide(moved).c_str()); }, 0},
        {"attributes of nothing", [&] { return client.GetFileAttributesI(Wide(file).c_str()); }, -1},
        {"delete a file", [&] { return client.DeleteFileI(Wide(moved).c_str()); }, 0},
        {"delete an empty folder", [&] { return client.DeleteFileI(Wide(copy).c_str()); }, 0},
        {"delete nothing", [&] { return client.DeleteFileI(Wide(moved).c_str()); }, -ENOENT},
    };
    for (const Step& step : steps) EXPECT_EQ(I(step.run()), step.result) << step.what;
    EXPECT_TRUE(Exists(made));
    // The copy and the moved file were deleted by the steps, and the original name was given up by
    // the move.
    EXPECT_FALSE(Exists(copy) || Exists(moved) || Exists(file));

    // An empty folder was deleted above, but one with content is refused: deleting does not
    // descend into it.
    WriteFile(made + "/inside", 1);
    EXPECT_EQ(I(client.DeleteFileI(Wide(made).c_str())), -ENOTEMPTY);
}

// With allowed folders set, the read-only probes answer only inside them:
// outside, an existing file and a missing one get the same refusal, so not
// even a file's existence is told.
TEST_F(HostProbes, ReadOnlyProbesAnswerOnlyInsideTheAllowedFolders)
{
    const std::string allowed = store.dir.file("allowed");
    ASSERT_EQ(::mkdir(allowed.c_str(), 0700), 0);
    WriteFile(allowed + "/inside", 631);
    WriteFile(store.dir.file("outside"), 631);
    SetManagementAllowedPaths(allowed.c_str());
    // Clears the setting on every way out of the test, so that the tests after it run without the
    // restriction.
    struct Reset {
        ~Reset() { SetManagementAllowedPaths(nullptr); }
    } reset;

    // The expected answers of three probes for one path. Attributes have no room for a reason, so
    // a missing file and a refused one both give the invalid value.
    struct ProbeCase {
        std::string path;
        int exists;       // FileIsExist
        int sizeResult;   // GetDiskSize
        int64_t size;
        DWORD attributes;
    };
    // The allowed folder itself counts as inside. The path with ".." begins with the allowed
    // folder's text but leads out of it, so comparing the beginning of the text alone would let it
    // through.
    const ProbeCase cases[] = {
        {allowed + "/inside", 0, 0, 631, 0},
        {allowed, 0, -EISDIR, 0, FILE_ATTRIBUTE_DIRECTORY},
        {allowed + "/missing", -ENOENT, -ENOENT, 0, INVALID_FILE_ATTRIBUTES},
        {store.dir.file("outside"), -EACCES, -EACCES, 0, INVALID_FILE_ATTRIBUTES},
        {store.dir.file("nothing"), -EACCES, -EACCES, 0, INVALID_FILE_ATTRIBUTES},
        {allowed + "/../outside", -EACCES, -EACCES, 0, INVALID_FILE_ATTRIBUTES},
        {"/etc/passwd", -EACCES, -EACCES, 0, INVALID_FILE_ATTRIBUTES},
    };
    for (const ProbeCase& c : cases) {
        EXPECT_EQ(I(client.FileIsExist(c.path.c_str())), c.exists) << c.path;
        // A fresh zero for each path, so the 631 of an earlier case cannot show up in a refused
        // one.
        LARGE_INTEGER size{};
        EXPECT_EQ(I(client.GetDiskSize(c.path.c_str(), &size)), c.sizeResult) << c.path;
        EXPECT_EQ(size.QuadPart, c.size) << c.path;
        EXPECT_EQ(client.GetFileAttributesI(Wide(c.path).c_str()), c.attributes) << c.path;
    }
    EXPECT_TRUE(client.GetConnected());
}

// A path that does not fit its 260-byte field is refused, never cut into
// the (here existing) path of its first 260 characters.
TEST_F(HostProbes, OverlongPathsAreRefusedNotCut)
{
    std::string name = Dir() + "/";
    // Pads the name to the longest that fits. If the folder and slash take 21 characters, 238 are
    // added to reach 259, and the terminator fills the last of the 260 bytes.
    name += std::string(kRpcPathCap - 1 - name.size(), 'p');  // 259 characters: fits
    ASSERT_EQ(name.size(), kRpcPathCap - 1);
    WriteFile(name, 1);
    const std::string cut = name + "q";  // 260: the field holds no terminator
    // This file exists as well, so the refusal below can only come from the length of its path.
    WriteFile(cut, 1);
    // Five characters more, 265 in all. Its first 259 are exactly the existing file's path, so
    // cutting it would make the delete below hit that file.
    const std::string longer = cut + "/../x";

    EXPECT_EQ(I(client.FileIsExist(name.c_str())), 0);
    EXPECT_EQ(I(client.FileIsExist(cut.c_str())), -ENAMETOOLONG);
    EXPECT_EQ(I(client.FilePathIsExist(longer.c_str())), -ENAMETOOLONG);
    LARGE_INTEGER size{};
    EXPECT_EQ(I(client.GetDiskSize(longer.c_str(), &size)), -ENAMETOOLONG);
    EXPECT_EQ(I(client.DeleteFileI(Wide(longer).c_str())), -ENAMETOOLONG);
    // The source fits and the target does not; one overlong path is enough to refuse the whole
    // move.
    EXPECT_EQ(I(client.MoveFileI(Wide(name).c_str(), Wide(longer).c_str())), -ENAMETOOLONG);
    // This call and the search below have no error code to return, so each gives its own failure
    // value.
    EXPECT_EQ(client.GetFileAttributesI(Wide(longer).c_str()), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW entry{};
    EXPECT_EQ(client.FindFirstFileI(Wide(longer).c_str(), &entry), ~0ull);
    EXPECT_TRUE(Exists(name));
    EXPECT_TRUE(Exists(cut));
}

// ---- malformed and oversized requests ----

TEST_F(HostProbes, ShortRequestsEndTheConnection)
{
    // A single complete string, used for the move request, which needs two.
    RpcWriter oneWide;
    oneWide.WideRequestString(u"/tmp");
    RpcWriter brokenWide;
    // Announces 100 bytes of text but only four follow.
    brokenWide.U16(100);
    brokenWide.U32(0);
    // Each request ends before its fields are complete: a number cut short, no parameters at all,
    // or a text shorter than its announced length.
    struct Case {
        uint32_t command;
        std::vector<uint8_t> params;
    } cases[] = {
        {RPC_GET_SCSI_DEVICES, {1, 0}},
        {RPC_GET_HOST_IP_ADDRESS, {}},
        {RPC_FIND_NEXT_FILE, {1, 0, 0, 0}},
        {RPC_FIND_FIRST_FILE, brokenWide.bytes()},
        {RPC_MOVE_FILE, oneWide.bytes()},
        {RPC_FILE_IS_EXIST, {9, 0, 'x'}},
    };
    for (const Case& c : cases) {
        // Every case needs a connection of its own, because the server closes it in answer.
        auto raw = RawLoggedIn();
        ASSERT_TRUE(raw->Send(c.command, c.params)) << c.command;
        EXPECT_TRUE(raw->ClosedByPeer()) << c.command;
    }
    // The fixture's own client was connected all along and must not suffer from the connections
    // that were closed.
    EXPECT_EQ(I(client.GetLogicalDrivesI()), 0);
    EXPECT_TRUE(client.GetConnected());
}

// A capacity of almost 4 GiB is accepted but limited: the call succeeds and the size reported
// stays within the list maximum.
TEST_F(HostProbes, HugeCapacitiesAreCutBeforeAllocating)
{
    auto raw = RawLoggedIn();
    for (uint32_t command : {RPC_GET_SCSI_DEVICES, RPC_GET_HOST_IP_ADDRESS}) {
        RpcWriter params;
        params.U32(0xFFFFFFFFu);
        ASSERT_TRUE(raw->Send(command, params));
        EXPECT_EQ(raw->ReadResult(), 0) << command;
        uint32_t size = raw->ReadU32();
        EXPECT_LE(size, kRpcMaxListBytes);
        // Reading the whole list also clears the way for the second command, which uses the same
        // connection.
        EXPECT_EQ(raw->Read(size).size(), size);
    }
}

// ---- the client's side of replies no service of ours sends ----

TEST_F(HostProbes, ListsBeyondTheCapacityFillTheBufferAndKeepTheConnection)
{
    // 1608 bytes announced with result 0, 536 of room.
    RpcWriter reply;
    // Three records' worth of data, 3 times 536 bytes, with each byte holding its position modulo
    // 256 so that a shift would be noticed.
    reply.I32(0);
    reply.U32(1608);
    for (int i = 0; i < 1608; i++) reply.U8(static_cast<uint8_t>(i));
    StandIn(RPC_GET_SCSI_DEVICES, reply.bytes());
    // The first record is the buffer offered to the client; the second is only a guard behind it.
    _SPTI_SCSI_DEVICE_DESP records[2];
    std::memset(records, 0xEE, sizeof records);
    DWORD size = sizeof records[0];
    EXPECT_EQ(I(client.GetScsiDevices(&size, records)), RC_BUFFER_TOO_SMALL);
    // The size reported is what the server announced, not what was stored, so a caller knows how
    // much room to bring next time.
    EXPECT_EQ(size, 1608u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(records);
    for (size_t i = 0; i < sizeof records[0]; i++) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(bytes[sizeof records[0]], 0xEE);  // nothing past the capacity
    EXPECT_TRUE(client.GetConnected());
    // The 1072 bytes that did not fit must have been read and dropped; otherwise this call would
    // take them for its own reply.
    EXPECT_EQ(I(client.GetLogicalDrivesI()), 0);
}

TEST_F(HostProbes, WideRequestLayouts)
{
    StandIn(RPC_CREATE_DIRECTORY, {0, 0, 0, 0});
    EXPECT_EQ(I(client.CreateDirectoryI(u"/tmp/a", nullptr)), 0);
    // The length counts bytes, not characters: six units of two bytes and one closing zero byte
    // make 13, stored low byte first. The terminator is a single byte although the units are two
    // bytes wide.
    std::vector<uint8_t> expected = {13, 0};
    for (char c : std::string("/tmp/a")) expected.insert(expected.end(), {static_cast<uint8_t>(c), 0});
    expected.push_back(0);
    EXPECT_EQ(LastRequest(), expected);

    StandIn(RPC_MOVE_FILE, {0, 0, 0, 0});
    std::u16string longest(kRpcWideCapUnits, u'm');
    EXPECT_EQ(I(client.MoveFileI(longest.c_str(), longest.c_str())), 0);
    // Two strings, each with a 2-byte length, the longest text allowed at two bytes a unit, and
    // one zero byte.
    EXPECT_EQ(LastRequest().size(), 2 * (2 + 2 * kRpcWideCapUnits + 1));

    // The template path is sent and the security attributes are not.
    StandIn(RPC_CREATE_DIRECTORY_EX, {0, 0, 0, 0});
    int untouched = 42;
    EXPECT_EQ(I(client.CreateDirectoryExI(u"t", u"n", &untouched)), 0);
    // Each one-letter path has length 3, two bytes for the letter and one zero. The request ends
    // after the second path, so nothing of the third argument is in it.
    EXPECT_EQ(LastRequest(), (std::vector<uint8_t>{3, 0, 't', 0, 0, 3, 0, 'n', 0, 0}));
    EXPECT_EQ(untouched, 42);
}

TEST_F(HostProbes, PortalProbeRequestsAndReplies)
{
    // Two targets announced against room for one: -112 and the size, no records.
    RpcWriter tooSmall;
    tooSmall.I32(RC_BUFFER_TOO_SMALL);
    tooSmall.U32(2 * sizeof(DISCOVERED_TARGET));
    StandIn(RPC_ISCSI_DISCOVERY, tooSmall.bytes());
    DISCOVERED_TARGET targets[2] = {};
    // The buffer has space for two targets, but the size admits only one, which is what the client
    // must send as its capacity.
    DWORD size = sizeof(DISCOVERED_TARGET);
    EXPECT_EQ(I(client.Iscsi_Discovery("portal", 3260, "", "", targets, &size, TRUE)), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(DISCOVERED_TARGET));
    // The request expected on the wire: portal, port, two empty strings, the capacity, and the
    // final TRUE as a 4-byte 1.
    RpcWriter layout;
    layout.String("portal");
    layout.U16(3260);
    layout.String("");
    layout.String("");
    layout.U32(sizeof(DISCOVERED_TARGET));
    layout.I32(1);
    EXPECT_EQ(LastRequest(), layout.bytes());

    DISCOVERED_TARGET found{};
    std::strcpy(found.TargetName, "iqn.2006-03.test:t1");
    found.Portals[0] = {htonl(0x0A000005), 3261, 0};
    RpcWriter one;
    one.I32(0);
    one.U32(sizeof found);
    one.Raw(&found, sizeof found);
    StandIn(RPC_ISCSI_DISCOVERY, one.bytes());
    // Set again because the call before used the same variable for its output; now both records
    // count as room.
    size = sizeof targets;
    EXPECT_EQ(I(client.Iscsi_Discovery("portal", 3260, "user", "secret", targets, &size, FALSE)), 0);
    EXPECT_EQ(size, sizeof found);
    EXPECT_STREQ(targets[0].TargetName, "iqn.2006-03.test:t1");
    // The port comes back as the number that was stored, without a change of byte order.
    EXPECT_EQ(targets[0].Portals[0].Port, 3261);

    // Null outputs still consume the 108 bytes after the result.
    RpcWriter info;
    info.I32(0);
    info.Zeros(sizeof(INQUIRYDATA) + sizeof(READ_CAPACITY_DATA_EX));
    StandIn(RPC_ISCSI_QUERY_INFO, info.bytes());
    EXPECT_EQ(I(client.Iscsi_QueryInfo("portal", 3260, "", "", "iqn.t", nullptr, nullptr)), 0);
    EXPECT_EQ(I(client.GetLogicalDrivesI()), 0);
    EXPECT_TRUE(client.GetConnected());
}

}  // namespace
