// The host lists, the folder browser, the discovery of another portal and
// the event log of a managed storage server through the REST tree, against
// targetd's management server in-process on loopback. The lists are
// compared with what this machine has; probes that mean nothing on this
// host (drive types, INQUIRY of a drive, portal discovery) are answered by
// stand-ins in the server's command table.
#include "common/probe_records.h"
#include "console/rest/host_lists_handler.h"
#include "console/rest/logs_handler.h"
#include "eventlog/eventlog.h"
#include "platform/hostdisks.h"
#include "rest_host_fixture.h"
#include "service/management_host_probes.h"
#include "service/path_confinement.h"
#include "support/free_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using rest_host_test::Call;
using rest_host_test::Direct;
using rest_host_test::ErrorBody;
using rest_host_test::kForbidden;
using rest_host_test::ManagedServerTest;
using rest_host_test::Reply;
using rest_host_test::Send;

// The values of one key over the elements of a list answer.
std::vector<std::string> Column(const Json::Value& list, const char* key)
{
    std::vector<std::string> values;
    // A const Json::Value answers an absent key with null, and null as a string is empty, so an
    // element without the key adds "" to the column. An absent list is null too and gives no
    // values, so a comparison with an empty local list holds whether the server sent an empty list
    // or left it out.
    for (const Json::Value& item : list) values.push_back(item[key].asString());
    return values;
}

// Asks the same probe the expected values come from, with room for 64 records. The size goes in as
// the bytes available and comes back as the bytes filled, so the vector is cut to the number of
// devices. EXPECT is used because ASSERT needs a function that returns void.
std::vector<_SPTI_SCSI_DEVICE_DESP> LocalScsiDevices()
{
    std::vector<_SPTI_SCSI_DEVICE_DESP> devices(64);
    DWORD size = static_cast<DWORD>(devices.size() * sizeof devices[0]);
    EXPECT_EQ(getscsidevices(&size, devices.data()), 0);
    devices.resize(size / sizeof devices[0]);
    return devices;
}

// Asks twice: first with no buffer, to learn how many bytes the list takes, then with a buffer of
// that size. The first result code is not checked, since that call serves only to fill in the
// size. With no volumes the second call is left out.
std::vector<std::string> LocalVolumeNames()
{
    DWORD used = 0;
    getvolumes(nullptr, 0, &used);
    std::vector<ISCSI_VOLUMES> volumes(used / sizeof(ISCSI_VOLUMES));
    if (!volumes.empty()) {
        EXPECT_EQ(getvolumes(volumes.data(), used, &used), 0);
    }
    std::vector<std::string> names;
    // A record without a device name is skipped. ProbeAnswersBecomeNamedElements expects the same
    // of the server's list.
    for (const ISCSI_VOLUMES& volume : volumes)
        if (volume.DeviceName[0] != '\0') names.push_back(volume.DeviceName);
    return names;
}

// The IPv4 interface addresses of this machine but 127.0.0.1, as text.
std::vector<std::string> LocalIPv4s()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs also lists interfaces that carry no address, with a null ifa_addr, so the
        // pointer is tested before its family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text) != "127.0.0.1") addresses.push_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

// The size is counted in bytes both ways: 2048 go in as the room for 128 addresses, and 48 coming
// back would mean three, at 16 bytes each. If the probe fails the expected list is empty.
std::vector<std::string> LocalIPv6s()
{
    uint8_t addresses[128][16] = {};
    uint32_t size = sizeof addresses;
    std::vector<std::string> texts;
    if (gethostipaddress6(addresses, &size) != 0) return texts;
    for (uint32_t i = 0; i < size / 16; ++i) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, addresses[i], text, sizeof text);
        texts.push_back(text);
    }
    return texts;
}

std::string LocalHostName()
{
    char name[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if the name is cut.
    gethostname(name, sizeof name - 1);
    // Keeps the part before the first dot: "node7.lan" becomes "node7". Without a dot find gives
    // npos and substr keeps the whole name.
    return std::string(name).substr(0, std::string(name).find('.'));
}

// Adds two ways round the normal request path to the managed server fixture: StandIn swaps what
// the server answers to a command, while Logs runs the log handler itself with the handle of the
// managed server.
class RestHostTest : public ManagedServerTest {
protected:
    // A stand-in for a command of the server: reads the request with its
    // own reader and writes the reply.
    void StandIn(uint32_t command, std::function<void(RpcReader&, RpcWriter&)> serve)
    {
        // The table keeps its own copy of serve, but what serve captures by reference stays with
        // the test, so those locals must live as long as requests for the command can arrive. A
        // later registration for the same command is expected to take the place of the earlier
        // one, which the volume loop relies on.
        server.table.Register(command, RpcAccess::LoggedIn, [serve](RpcCall& call) {
            serve(call.params, call.reply);
            return RpcVerdict::Reply;
        });
    }

    Reply Logs(const char* path, const char* method = "GET", const char* query = nullptr)
    {
        // The copy lets the lambda carry the number itself rather than a pointer to the fixture.
        // Path and method are passed on untouched, null included, and LogRoutesThatDoNotExist
        // makes use of that.
        const uint64_t managed = handle;
        return Direct([managed](shttpd_arg* a, const char* p, const char* m) { logs_handler(a, p, m, managed); },
                      method, path, "", query);
    }
};

// The expected values are probed again here, after or beside each request, and compared in order.
// The test therefore needs the machine's devices, volumes and addresses to stay as they are while
// it runs.
TEST_F(RestHostTest, HostListsShowThisMachine)
{
    const Reply scsis = Call("GET", Path("/scsis"));
    ASSERT_EQ(scsis.status, 200);
    const std::vector<_SPTI_SCSI_DEVICE_DESP> devices = LocalScsiDevices();
    ASSERT_EQ(scsis.json["ResultCount"].asUInt(), devices.size());
    std::vector<std::string> diskNames;
    for (size_t i = 0; i < devices.size(); ++i) {
        const Json::Value& item = scsis.json["SCSIs"][static_cast<int>(i)];
        EXPECT_EQ(item["DeviceName"].asString(), devices[i].DeviceName);
        EXPECT_EQ(item["Description"].asString(), devices[i].Description);
        EXPECT_EQ(item["BusType"].asInt(), devices[i].BusType);
        EXPECT_EQ(item["BusTypeName"].asString(), BusTypeName(devices[i].BusType));
        EXPECT_EQ(item["DeviceTypeName"].asString(), DeviceTypeName(devices[i].DeviceType));
        // The result code of the size probe is not looked at. The size starts at 0, so a device
        // for which the probe writes nothing is expected in the list with size 0.
        uint64_t size = 0;
        getdisksize(devices[i].DeviceName, &size);
        EXPECT_EQ(item["Size"].asUInt64(), size) << devices[i].DeviceName;
        // Fixes the number of members: the six compared above and one more. A member added to the
        // answer has to be counted here.
        EXPECT_EQ(item.size(), 7u);
        // Device type 0 is a disk. The names are gathered in the order of the full list, which is
        // the order /disks must keep.
        if (devices[i].DeviceType == 0) diskNames.push_back(devices[i].DeviceName);
    }

    const Reply disks = Call("GET", Path("/disks/"));
    EXPECT_EQ(Column(disks.json["Disks"], "DeviceName"), diskNames);
    // IDs count the disks from 0, not the devices: a disk that is fifth among the SCSI devices but
    // second among the disks has ID 1.
    for (Json::ArrayIndex i = 0; i < disks.json["Disks"].size(); ++i)
        EXPECT_EQ(disks.json["Disks"][i]["ID"].asUInt(), i);

    EXPECT_EQ(Column(Call("GET", Path("/volumes")).json["Volumes"], "DeviceName"), LocalVolumeNames());
    EXPECT_EQ(Column(Call("GET", Path("/ipv4s")).json["IPV4s"], "Address"), LocalIPv4s());
    EXPECT_EQ(Column(Call("GET", Path("/ipv6s")).json["IPV6s"], "Address"), LocalIPv6s());
    // The whole body is compared, so an empty list must come without a "CDROMs" element, and the
    // layout of the written JSON is fixed as well.
    EXPECT_EQ(Call("GET", Path("/cdroms")).body, "{\n   \"ResultCount\" : 0\n}\n") << "no drive letters here";

    const Reply info = Call("GET", Path("/info/"));
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.json["Version"].asString(), kRpcProtocolVersion);
    EXPECT_EQ(info.json["HostName"].asString(), LocalHostName());
    EXPECT_EQ(info.json["TempPath"].asString(), kRpcRemoteTempPath);
    OSVERSIONINFOA os{};
    getosversion(&os);
    EXPECT_EQ(info.json["Platform"].asUInt(), os.dwPlatformId);
}

// What the probes answer becomes named elements: bus and device type
// texts, disks only, sizes asked only when the record has none, CD/DVD
// drive descriptions, and volumes asked twice only when there are some.
TEST_F(RestHostTest, ProbeAnswersBecomeNamedElements)
{
    // The first three members go into the probe's record; the two names are what the REST answer
    // must make of the bus and type numbers.
    struct Device {
        int bus, type;
        uint64_t size;
        const char *busName, *typeName;
    };
    // Bus numbers 0 and 16 and device type 10 have no name of their own and must become "Unknown".
    // The second and fifth rows are the disks, and just the fifth brings a size, so that both ways
    // of finding a disk's size are used below.
    const Device table[] = {
        {0, 5, 0, "Unknown", "cdrom"}, {15, 0, 0, "File Virtual", "Disk"}, {9, 1, 0, "iSCSI", "Tape"},
        {16, 10, 0, "Unknown", "Unknown"}, {11, 0, 4096, "SATA", "Disk"},
    };
    std::vector<_SPTI_SCSI_DEVICE_DESP> records(std::size(table));
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].BusType = table[i].bus;
        records[i].DeviceType = table[i].type;
        records[i].DiskSize = table[i].size;
        std::snprintf(records[i].DeviceName, sizeof records[i].DeviceName, "/dev/fake%zu", i);
    }
    // The reply is laid out as the result code, the length of the list in bytes, then the raw
    // records. The length must match the bytes that follow.
    StandIn(RPC_GET_SCSI_DEVICES, [&records](RpcReader&, RpcWriter& out) {
        out.I32(0);
        out.U32(static_cast<uint32_t>(records.size() * sizeof records[0]));
        out.Raw(records.data(), records.size() * sizeof records[0]);
    });
    // One size for any device name, and different from the 4096 in the table, so that the answer
    // shows whether a size was asked for or taken from the record.
    StandIn(RPC_GET_DISK_SIZE, [](RpcReader&, RpcWriter& out) {
        out.I32(0);
        out.U64(777);
    });

    const Json::Value scsis = Call("GET", Path("/scsis")).json["SCSIs"];
    ASSERT_EQ(scsis.size(), std::size(table));
    for (size_t i = 0; i < std::size(table); ++i) {
        const Json::Value& item = scsis[static_cast<int>(i)];
        EXPECT_EQ(item["BusTypeName"].asString(), table[i].busName) << i;
        EXPECT_EQ(item["DeviceTypeName"].asString(), table[i].typeName) << i;
        // The full list takes the asked size even for the last row, whose record says 4096; /disks
        // below prefers the record.
        EXPECT_EQ(item["Size"].asInt64(), 777) << "always asked by name";
    }
    const Json::Value disks = Call("GET", Path("/disks")).json["Disks"];
    EXPECT_EQ(Column(disks, "DeviceName"), (std::vector<std::string>{"/dev/fake1", "/dev/fake4"}));
    EXPECT_EQ(disks[0]["Size"].asInt64(), 777) << "no size in the record: asked";
    EXPECT_EQ(disks[1]["Size"].asInt64(), 4096) << "the record's size";
    // The device is /dev/fake4, yet its ID is 1, its place among the disks.
    EXPECT_EQ(disks[1]["ID"].asInt(), 1);

    // Drives E: and F: are CD/DVD drives; F:'s INQUIRY fails.
    StandIn(RPC_GET_DRIVE_TYPE, [](RpcReader& in, RpcWriter& out) {
        const std::string drive = in.String(16);
        // Drive type 5 marks a CD/DVD drive. The other letters get 3 and must not show up in the
        // list.
        out.I32(drive == "E:" || drive == "F:" ? 5 : 3);
    });
    StandIn(RPC_INQUIRY, [](RpcReader& in, RpcWriter& out) {
        const std::string device = in.String(16);
        _INQUIRYDATA data{};
        std::memcpy(data.VendorId, "QEMU    ", 8);
        // A product of blanks only leaves nothing between vendor and revision once trimmed, which
        // is why the description expected below has two spaces: "QEMU  2.5".
        std::memset(data.ProductId, ' ', sizeof data.ProductId);
        std::memcpy(data.ProductRevisionLevel, "2.5 ", 4);
        // The same record follows the failing code for F:, so the reply keeps its layout.
        // "Unknown" must then come from the result code, as the record itself holds a usable
        // vendor.
        out.I32(device == "\\\\.\\E:" ? 0 : -1);
        out.Raw(&data, sizeof data);
    });
    const Json::Value drives = Call("GET", Path("/cdroms")).json["CDROMs"];
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0]["Drive"].asString(), "E:");
    EXPECT_EQ(drives[0]["Description"].asString(), "QEMU  2.5");
    EXPECT_EQ(drives[0]["Size"].asInt64(), 777);
    EXPECT_EQ(drives[1]["Drive"].asString(), "F:");
    EXPECT_EQ(drives[1]["Description"].asString(), "Unknown");
    _INQUIRYDATA blank{};
    std::memset(blank.VendorId, ' ', 28);
    // A drive that answers INQUIRY with blanks gets this general name, as opposed to "Unknown" for
    // one whose INQUIRY failed.
    EXPECT_EQ(DriveDescription(blank), "CD/DVD Drive");

    // Volumes: the list is asked for again only after "too small".
    for (const int count : {0, 3}) {
        std::atomic<int> calls{0};
        StandIn(RPC_GET_VOLUMES, [count, &calls](RpcReader& in, RpcWriter& out) {
            ++calls;
            const uint32_t capacity = in.U32();
            const uint32_t size = static_cast<uint32_t>(count * sizeof(ISCSI_VOLUMES));
            // With three volumes a first request whose room is too small gets the "too small" code
            // and the size needed, and the second, with enough room, gets the records: two calls.
            // With none the first reply is already a success of size 0: one call.
            if (count == 0 || capacity < size) {
                out.I32(count == 0 ? 0 : kHostListTooSmall);
                out.U32(size);
                return;
            }
            // The middle record stays zeroed. It has no device name and must be left out, so three
            // records give two names.
            std::vector<ISCSI_VOLUMES> volumes(count);
            std::strcpy(volumes[0].DeviceName, "/dev/fake1p1");
            std::strcpy(volumes[0].FirstMountPoint, "/mnt/one");
            std::strcpy(volumes[2].DeviceName, "/dev/fake1p3");
            out.I32(0);
            out.U32(size);
            out.Raw(volumes.data(), size);
        });
        const Reply volumes = Call("GET", Path("/volumes"));
        EXPECT_EQ(calls.load(), count == 0 ? 1 : 2) << count;
        const std::vector<std::string> expected =
            count == 0 ? std::vector<std::string>{} : std::vector<std::string>{"/dev/fake1p1", "/dev/fake1p3"};
        EXPECT_EQ(Column(volumes.json["Volumes"], "DeviceName"), expected);
        if (count) {
            EXPECT_EQ(volumes.json["Volumes"][0]["FirstMountPoint"].asString(), "/mnt/one");
        }
    }
}

// Works on a temporary folder holding one file and one subfolder. The subfolder has a blank in its
// name so that an escaped path is tried too.
TEST_F(RestHostTest, FilesListTheServersFolders)
{
    test_support::TempDir folder("console-rest-files");
    std::ofstream(folder.file("a.txt")) << "abc";
    std::filesystem::create_directory(folder.file("sub dir"));
    std::ofstream(folder.file("sub dir/inner.txt")) << "x";

    for (const char* roots : {"/files", "/files/"}) {
        const Reply reply = Call("GET", Path(roots));
        ASSERT_EQ(reply.status, 200) << roots;
        EXPECT_EQ(reply.json["ResultCount"].asInt(), 1) << "one tree of paths on this server";
        // A host without drive letters shows its single tree as "R:". A path is that letter
        // followed by the absolute path, for example "R:/tmp".
        EXPECT_EQ(reply.json["Letters"][0]["Name"].asString(), "R:");
        EXPECT_EQ(reply.json["Letters"][0]["Label"].asString(), "Local Disk");
        EXPECT_EQ(reply.json["Letters"][0]["Type"].asInt(), 0);
    }

    // The rows fix how a path is given back: a trailing slash is dropped, while "%20" stays
    // escaped in CurrentPath although the folder with the blank is the one opened. A folder that
    // does not exist is answered with 200 and no names rather than with an error.
    struct Case {
        std::string below;  // after /files/
        std::string current;
        std::set<std::string> names;  // without "." and ".."
    } cases[] = {
        {"R:" + folder.path(), folder.path(), {"a.txt", "sub dir"}},
        {"R:" + folder.path() + "/", folder.path(), {"a.txt", "sub dir"}},
        {"R:" + folder.path() + "/sub%20dir/", folder.path() + "/sub%20dir", {"inner.txt"}},
        {"R:" + folder.path() + "/missing", folder.path() + "/missing", {}},
    };
    for (const Case& c : cases) {
        const Reply reply = Call("GET", Path("/files/" + c.below));
        ASSERT_EQ(reply.status, 200) << c.below;
        EXPECT_EQ(reply.json["CurrentPath"].asString(), c.current) << c.below;
        EXPECT_EQ(reply.json["Slash"].asString(), "/");
        std::set<std::string> names;
        for (const Json::Value& entry : reply.json["files"]) {
            const std::string name = entry["Name"].asString();
            // The two dot entries are passed over only for the comparison of names. They still
            // count in ResultCount, which is compared below with the whole list.
            if (name == "." || name == "..") continue;
            names.insert(name);
            const bool folderEntry = (entry["Attribute"].asUInt() & FILE_ATTRIBUTE_DIRECTORY) != 0;
            EXPECT_EQ(folderEntry, name == "sub dir") << name;
        }
        EXPECT_EQ(names, c.names) << c.below;
        EXPECT_EQ(reply.json["ResultCount"].asUInt(), reply.json["files"].size());
    }

    // With the slash in front the path is MAX_PATH + 1 characters long, past the limit without
    // counting a terminator.
    const Reply tooLong = Call("GET", Path("/files/R:/" + std::string(MAX_PATH, 'a')));
    EXPECT_EQ(tooLong.status, 400) << "a path longer than a host path is refused, not cut";
}

// With allowed folders set on the server, the browser starts at them, and
// a folder or free-space path outside is refused with an error status, the
// words and the server's -13.
TEST_F(RestHostTest, FilesAndFreeSpaceStayInsideTheAllowedFolders)
{
    test_support::TempDir folder("console-rest-allowed");
    std::ofstream(folder.file("a.txt")) << "abc";
    SetManagementAllowedPaths(folder.path().c_str());
    // The allowed folders are set for the whole process, so they must be lifted even when an
    // ASSERT leaves the test early; otherwise later tests would be confined as well. Being
    // declared after the folder, this object is destroyed first.
    struct Restore {
        ~Restore() { SetManagementAllowedPaths(nullptr); }
    } restore;

    const Reply roots = Call("GET", Path("/files"));
    ASSERT_EQ(roots.status, 200);
    // The allowed folder itself becomes the root entry, in place of the bare "R:".
    EXPECT_EQ(Column(roots.json["Letters"], "Name"), std::vector<std::string>{"R:" + folder.path()});
    const Reply inside = Call("GET", Path("/files/R:" + folder.path()));
    EXPECT_EQ(inside.status, 200);
    EXPECT_GE(inside.json["ResultCount"].asInt(), 1);

    // Tried are a folder elsewhere, the root above the allowed folder, a way out through "..", and
    // a free-space request, whose path travels in the query. The ".." row begins with the allowed
    // path, so comparing the beginning of the text would not be enough to refuse it.
    const std::pair<std::string, std::string> outside[] = {{"/files/R:/etc", ""}, {"/files/R:/", ""},
        {"/files/R:" + folder.path() + "/..", ""}, {"/freespace", "Path=/etc"}};
    for (const auto& [below, query] : outside) {
        const Reply refused = Call("GET", Path(below), query.empty() ? nullptr : query.c_str());
        EXPECT_EQ(refused.status, 403) << below;
        EXPECT_EQ(refused.json["ReturnCode"].asInt(), -EACCES) << below;
        EXPECT_NE(refused.json["Message"].asString().find(folder.path()), std::string::npos)
            << below << ": the words name where paths may lead";
        // A refusal must not carry a listing beside the error.
        EXPECT_FALSE(refused.json.isMember("files")) << below;
    }
    // The file does not exist: free space can be asked for a file still to be created, as long as
    // it lies in an allowed folder.
    const std::string within = "Path=" + folder.file("new.img");
    const Reply space = Call("GET", Path("/freespace"), within.c_str());
    EXPECT_EQ(space.status, 200);
    EXPECT_EQ(space.json["ReturnCode"].asInt(), 0);
}

TEST_F(RestHostTest, DiscoveryOfAnotherPortal)
{
    // Not served by the storage server: the command fails, answered as a
    // portal that could not be reached. The portal is a port of this test's
    // own that nobody serves (a service on 3260 would answer).
    const uint16_t port = test_support::FreePort();
    ASSERT_NE(port, 0);
    Json::Value portal(Json::objectValue);
    portal["HostName"] = "127.0.0.1";
    portal["Port"] = port;
    portal["UserName"] = "chapuser";
    portal["Password"] = "chapsecret12";
    const Reply unserved = Send("PUT", Path("/discovery"), portal);
    EXPECT_EQ(unserved.status, 502);
    EXPECT_NE(unserved.json["Message"].asString().find("the portal 127.0.0.1:" + std::to_string(port) +
                                                         " could not be asked for its targets"),
              std::string::npos)
        << unserved.body;

    // The first target has a gap between its portals and the second has no portal at all, along
    // with numbers of all ones, to try the limits of the conversion to JSON.
    std::vector<_DISCOVERED_TARGET> found(2);
    std::strcpy(found[0].TargetName, "iqn.2026-01.test.portal:one");
    found[0].BlockSize = 512;
    found[0].LogicalAddress = 2047;
    // The address is stored in network byte order and the port in host order.
    found[0].Portals[0] = {htonl(INADDR_LOOPBACK), 3260, 0};
    // 0x0a000002 is 10.0.0.2. Slot 1 is left empty on purpose: a reader that stopped at the first
    // empty slot would lose this portal.
    found[0].Portals[2] = {htonl(0x0a000002), 3261, 0};
    std::strcpy(found[1].TargetName, "iqn.2026-01.test.portal:two");
    found[1].DeviceType = 0xFFFFFFFFu;
    found[1].LogicalAddress = ~0ull;
    std::mutex lock;
    std::vector<std::string> asked;
    int calls = 0;
    StandIn(RPC_ISCSI_DISCOVERY, [&](RpcReader& in, RpcWriter& out) {
        std::lock_guard guard(lock);
        ++calls;
        // Elements of a braced list are evaluated from left to right, so the reads follow the
        // order of the fields in the request. As arguments of an ordinary function call they could
        // be read in another order.
        asked = {in.String(256), std::to_string(in.U16()), in.String(256), in.String(256),
                 std::to_string(in.U32()), std::to_string(in.I32())};
        out.I32(0);
        out.U32(static_cast<uint32_t>(found.size() * sizeof found[0]));
        out.Raw(found.data(), found.size() * sizeof found[0]);
    });
    // The client reconnects on its own after the closed connection.
    for (int i = 0; i < 200 && !Client().GetConnected(); ++i) usleep(50 * 1000);
    ASSERT_TRUE(Client().GetConnected());

    const Reply reply = Send("PUT", Path("/discovery/"), portal);
    ASSERT_EQ(reply.status, 200) << reply.body;
    {
        // The lock is held just for this block, because the test takes the same mutex again at its
        // end and a std::mutex cannot be locked twice by one thread.
        std::lock_guard guard(lock);
        // The login data must arrive unchanged, and the room offered for the answer is that of 128
        // targets.
        EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", std::to_string(port), "chapuser", "chapsecret12",
                                                   std::to_string(128 * sizeof(_DISCOVERED_TARGET)), "1"}));
    }
    EXPECT_EQ(reply.json["ResultCount"].asInt(), 2);
    const Json::Value& one = reply.json["Targets"][0];
    EXPECT_EQ(one["TargetName"].asString(), "iqn.2026-01.test.portal:one");
    EXPECT_EQ(one["DeviceType"].asUInt(), 0u);
    EXPECT_EQ(one["BlockSize"].asUInt(), 512u);
    EXPECT_EQ(one["LogicalAddress"].asInt64(), 2047);
    ASSERT_EQ(one["Portals"].size(), 2u) << "empty slots are left out";
    EXPECT_EQ(one["Portals"][0]["IPFamily"].asInt(), 2);
    EXPECT_EQ(one["Portals"][0]["Address"].asString(), "127.0.0.1");
    EXPECT_EQ(one["Portals"][0]["Port"].asInt(), 3260);
    EXPECT_EQ(one["Portals"][1]["Address"].asString(), "10.0.0.2");
    const Json::Value& two = reply.json["Targets"][1];
    EXPECT_EQ(two["DeviceType"].asUInt(), 0xFFFFFFFFu);
    // The 64-bit value with all bits set is read as a signed number and gives -1, whereas the
    // 32-bit device type above stays unsigned.
    EXPECT_EQ(two["LogicalAddress"].asInt64(), -1);
    EXPECT_EQ(two["Portals"].size(), 0u);
    // The password sent in the request must not come back in the answer.
    EXPECT_EQ(reply.body.find("chapsecret12"), std::string::npos);

    // Bodies it cannot use are refused in words and send nothing.
    Json::Value textPort = portal;
    // A port given as text is refused, not converted, even when the text is a number.
    textPort["Port"] = "3260";
    Json::Value objectHost = portal;
    objectHost["HostName"] = Json::Value(Json::objectValue);
    for (const std::string& body : {std::string("not json {"), textPort.toStyledString(), objectHost.toStyledString()}) {
        const Reply bad = Send("PUT", Path("/discovery"), body);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_FALSE(bad.json["Message"].asString().empty()) << bad.body;
    }
    std::lock_guard guard(lock);
    // Still the one call of the good request: none of the three bad bodies reached the storage
    // server.
    EXPECT_EQ(calls, 1);
}

// An ID of no managed server is 404 at the root; an operation reached with
// a handle of no managed server answers 408 itself.
TEST_F(RestHostTest, ServerThatIsNotManagedAnswers404Or408)
{
    const std::string unknown = "/storageservers/999";
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/scsis"}, {"GET", "/disks"}, {"GET", "/volumes"}, {"GET", "/cdroms"},       {"GET", "/ipv4s"},
        {"GET", "/ipv6s"}, {"GET", "/info"},  {"GET", "/files"},   {"GET", "/files/R:/tmp"}, {"PUT", "/discovery"},
    };
    for (const auto& [method, below] : routes) {
        // The same empty object goes with each route, so that the PUT has a valid JSON body and
        // its 404 is due to the ID alone.
        const Reply reply = Send(method, unknown + below, std::string("{}"));
        EXPECT_EQ(reply.status, 404) << method << " " << below;
    }
    for (const auto& [method, path] : {std::pair{"GET", "/logs"}, {"PUT", "/logs/clear"}, {"GET", "/logs/export"}}) {
        // Calling the handler directly passes by the lookup of the ID in the path, which would
        // have answered 404 before the handle was used.
        const Reply reply = Direct([](shttpd_arg* a, const char* p, const char* m) { logs_handler(a, p, m, 12345); },
                                   method, path);
        EXPECT_EQ(reply.status, 408) << method << " " << path;
    }
}

TEST_F(RestHostTest, LogReadRangesClearAndExport)
{
    ASSERT_EQ(Send("PUT", Path("/logs/clear"), std::string()).json["ReturnCode"].asInt(), 0);
    // Levels go round 0, 1, 2, which gives five lines of level 0, five of level 1 and four of
    // level 2 (2, 5, 8 and 11). With the error line below there are five of level 2, and the
    // filtered counts further down build on these numbers.
    for (int i = 0; i < 14; ++i) SysLog("", i % 3, "plain line %d with blanks", i);
    SysLog("iqn.2026-01.test.console:src", kLogError, "sourced %s", "message text");
    // The counts below are exact, so the test stops here if another line got into the log.
    ASSERT_EQ(GetLogLines(), 15) << "nothing else writes to the log meanwhile";

    const Reply all = Call("GET", Path("/logs"));
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.json["ResultCount"].asUInt(), 15u);
    EXPECT_EQ(all.json["TotalCount"].asUInt(), 15u);
    const Json::Value& first = all.json["Logs"][0];
    EXPECT_EQ(first["TargetName"].asString(), "");
    EXPECT_EQ(first["LogLevel"].asInt(), 0);
    EXPECT_EQ(first["Message"].asString(), "plain line 0 with blanks");
    EXPECT_EQ(first["Date"].asString().size(), 10u) << first["Date"].asString();
    EXPECT_EQ(first["Time"].asString().size(), 8u) << first["Time"].asString();
    const Json::Value& last = all.json["Logs"][14];
    EXPECT_EQ(last["TargetName"].asString(), "iqn.2026-01.test.console:src");
    EXPECT_EQ(last["LogLevel"].asInt(), 2);
    EXPECT_EQ(last["Message"].asString(), "sourced message text");

    // Start is included and End is not: 10 to 20 of 15 entries gives entries 10 to 14, five in
    // all. If a bound is absent or empty the whole log is returned. An End of -1 means up to the
    // end, so from 3 there are 12, but a negative Start gives nothing, as does a range that is
    // empty or reversed.
    struct Range {
        const char* query;
        unsigned count;
        const char* firstMessage;  // null: no "Logs"
    } ranges[] = {
        {"Start=10&End=20", 5, "plain line 10 with blanks"},
        {"start=10&end=20", 5, "plain line 10 with blanks"},
        {"Start=10", 15, "plain line 0 with blanks"},
        {"Start=&End=4", 15, "plain line 0 with blanks"},
        {"Start=20&End=10", 0, nullptr},
        {"Start=0&End=0", 0, nullptr},
        {"Start=-1&End=5", 0, nullptr},
        {"Start=3&End=-1", 12, "plain line 3 with blanks"},
    };
    for (const Range& r : ranges) {
        const Reply reply = Call("GET", Path("/logs/"), r.query);
        EXPECT_EQ(reply.json["ResultCount"].asUInt(), r.count) << r.query;
        EXPECT_EQ(reply.json["TotalCount"].asUInt(), 15u) << r.query;
        if (r.firstMessage) {
            EXPECT_EQ(reply.json["Logs"][0]["Message"].asString(), r.firstMessage) << r.query;
        } else {
            // An empty result has no "Logs" element at all, while TotalCount still tells the size
            // of the log.
            EXPECT_FALSE(reply.json.isMember("Logs")) << r.query;
        }
    }

    // The reader's view: newest first, filtered by level before paging, so
    // that the counts are those of the entries that passed.
    struct View {
        const char* query;
        unsigned count;
        unsigned total;
        const char* firstMessage;
        int minimum;
    } views[] = {
        {"Order=newest&Start=0&End=3", 3, 15, "sourced message text", 0},
        {"Order=newest&Start=3&End=6", 3, 15, "plain line 11 with blanks", 0},
        {"Order=newest&MinLevel=2&Start=0&End=50", 5, 5, "sourced message text", 2},
        {"Order=newest&MinLevel=2&Start=1&End=2", 1, 5, "plain line 11 with blanks", 2},
        {"Order=newest&MinLevel=1&Start=0&End=50", 10, 10, "sourced message text", 1},
        {"MinLevel=2&Start=0&End=1", 1, 5, "plain line 2 with blanks", 2},
        {"Order=newest&MinLevel=3", 0, 0, nullptr, 3},
    };
    for (const View& v : views) {
        const Reply reply = Call("GET", Path("/logs"), v.query);
        EXPECT_EQ(reply.json["ResultCount"].asUInt(), v.count) << v.query;
        EXPECT_EQ(reply.json["TotalCount"].asUInt(), v.total) << v.query;
        if (v.firstMessage) {
            EXPECT_EQ(reply.json["Logs"][0]["Message"].asString(), v.firstMessage) << v.query;
        }
        for (const Json::Value& entry : reply.json["Logs"]) EXPECT_GE(entry["LogLevel"].asInt(), v.minimum) << v.query;
    }

    // The export is the log file itself, as a download.
    std::vector<char> file(1 << 20);
    DWORD read = 0;
    // Reads the log from its beginning into a buffer of 1 MiB; the number of bytes read is the
    // length of the text to compare.
    ASSERT_EQ(readlogbuffer(0, static_cast<DWORD>(file.size()), file.data(), &read), 0);
    const Reply exported = Logs("/logs/export");
    ASSERT_EQ(exported.status, 200);
    EXPECT_NE(exported.head.find("Content-Disposition: attachment;filename=filename.log\r\n"), std::string::npos);
    EXPECT_EQ(exported.head.find("Content-Type"), std::string::npos);
    // The in-process management server may log a line of its own between
    // two reads: a later read holds the earlier one whole, then more.
    const std::string before(file.data(), read);
    EXPECT_EQ(exported.body.substr(0, before.size()), before);
    // This request goes through the server with the name in capitals, whereas the one above called
    // the handler directly.
    const std::string again = Call("GET", Path("/logs/EXPORT")).body;
    EXPECT_EQ(again.substr(0, exported.body.size()), exported.body) << "names compared without letter case";

    // A log longer than one read goes in pieces, none lost or doubled.
    ASSERT_EQ(Logs("/logs/clear", "PUT").json["ReturnCode"].asInt(), 0);
    EXPECT_EQ(Call("GET", Path("/logs")).body, "{\n   \"ResultCount\" : 0,\n   \"TotalCount\" : 0\n}\n");
    constexpr int kLines = 1300;
    for (int i = 0; i < kLines; ++i) SysLog("", kLogInfo, "line %d", i);
    const Reply many = Call("GET", Path("/logs"));
    ASSERT_EQ(many.json["ResultCount"].asInt(), kLines);
    // Comparing each message with its index finds a lost, repeated or misplaced line where pieces
    // meet. ASSERT stops at the first difference, as a shift would make the remaining lines fail
    // too.
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(many.json["Logs"][i]["Message"].asString(), "line " + std::to_string(i));
}

// The reader's default view leaves out the trace level, developer lines of
// level 0 and warnings tagged as traces (the latency measures); errors and
// warnings in words stay. Asked for, traces come marked as traces. A line
// without a source is the server's.
TEST_F(RestHostTest, TheLogViewKeepsTracesApartAndNamesTheServersLines)
{
    ASSERT_EQ(Send("PUT", Path("/logs/clear"), std::string()).json["ReturnCode"].asInt(), 0);
    SysLog("", kLogInfo, "The service started.");
    SysLog("iqn.2026-01.test.console:src", kLogTrace, "Create target begin. target id: %d.", -1);
    SysLog("iqn.2026-01.test.console:src", kLogInfo, "LoginReq: csg=%d", 1);
    SysLog("iqn.2026-01.test.console:src", kLogWarning, "The partner is not reachable.");
    SysLog("", kLogWarning, "[LATENCY] CloseClientThread: CloseClientInternal took %ldms", 60L);
    // Holds a name=value pair much like the LoginReq line, but is a warning in words, so it must
    // stay when traces are left out.
    SysLog("iqn.2026-01.test.console:src", kLogWarning, "The partner initiator=%s may not write.", "iqn.x");
    SysLog("iqn.2026-01.test.console:src", kLogError, "[FailOver] The writes could not be read back.");
    struct View {
        const char* name;
        const char* query;
        std::vector<std::string> messages;  // oldest first
    } views[] = {
        {"events", "Traces=0&MinLevel=0",
         {"The service started.", "The partner is not reachable.", "The partner initiator=iqn.x may not write.",
          "[FailOver] The writes could not be read back."}},
        {"everything", "MinLevel=0",
         {"The service started.", "Create target begin. target id: -1.", "LoginReq: csg=1",
          "The partner is not reachable.", "[LATENCY] CloseClientThread: CloseClientInternal took 60ms",
          "The partner initiator=iqn.x may not write.", "[FailOver] The writes could not be read back."}},
        {"warnings", "MinLevel=1&Traces=0",
         {"The partner is not reachable.", "The partner initiator=iqn.x may not write.",
          "[FailOver] The writes could not be read back."}},
    };
    // The in-process management server may log a trace line of its own
    // ("Quarvell X control ...") at any moment; only the lines above count.
    const auto own = [](const Json::Value& logs) {
        Json::Value kept(Json::arrayValue);
        for (const Json::Value& entry : logs)
            if (entry["Message"].asString().rfind("Quarvell X control", 0) != 0) kept.append(entry);
        return kept;
    };
    for (const View& v : views) {
        const Json::Value logs = own(Call("GET", Path("/logs"), v.query).json["Logs"]);
        EXPECT_EQ(Column(logs, "Message"), v.messages) << v.name;
        for (const Json::Value& entry : logs) {
            // In these views a blank source is replaced by a name. LogReadRangesClearAndExport
            // expects it to stay blank in a request without a query.
            EXPECT_FALSE(entry["TargetName"].asString().empty()) << v.name;
            const std::string message = entry["Message"].asString();
            // Works for the lines logged above because those that are not traces start with "The "
            // or "[FailOver]". A new line in this test has to keep to that or this condition must
            // change.
            const bool trace = message.find("The ") != 0 && message.find("[FailOver]") != 0;
            // An entry without "IsTrace" counts as not being a trace.
            EXPECT_EQ(entry.get("IsTrace", false).asBool(), trace) << v.name << ": " << entry;
        }
    }
    EXPECT_EQ(Call("GET", Path("/logs"), "Traces=0").json["Logs"][0]["TargetName"].asString(), "server");
}

// Calls the handler directly, so the paths arrive exactly as written. A known path with the wrong
// method, a slash after clear or export, and an unknown name all get the same 403 and body.
TEST_F(RestHostTest, LogRoutesThatDoNotExist)
{
    const std::pair<const char*, const char*> routes[] = {
        {"PUT", "/logs"},          {"GET", "/logs/clear"},  {"PUT", "/logs/clear/"}, {"GET", "/logs/export/"},
        {"GET", "/logs/anything"}, {"DELETE", "/logs"},     {"POST", "/logs/clear"},
    };
    for (const auto& [method, path] : routes) {
        const Reply reply = Logs(path, method);
        EXPECT_EQ(reply.status, 403) << method << " " << path;
        EXPECT_EQ(reply.body, kForbidden) << method << " " << path;
    }
    // A null method or path is answered with 500, apart from the 403 for a route that is merely
    // unknown.
    EXPECT_EQ(Logs("/logs", nullptr).status, 500) << "no method";
    EXPECT_EQ(Logs(nullptr).status, 500) << "no path";
}

TEST(ParseLog, TakesWholeLinesWithEnoughFields)
{
    // A line holds a number, the level, date, time, a source if the first number is not 0, and the
    // message, whose inner blanks are kept. It must end in CR LF. The blank after the time decides
    // whether there is a message: "0 1 d t " has an empty one and counts, "0 1 d t" does not. A
    // date of 40 characters is cut to 31.
    struct Case {
        const char* text;
        int count;
        const char *source, *date, *message;
        int level;
    } cases[] = {
        {"0 1 2026-01-05 10:00:00 three word message\r\n", 1, "", "2026-01-05", "three word message", 1},
        {"1 2 2026-01-05 10:00:00 iqn.x:t failed  twice\r\n", 1, "iqn.x:t", "2026-01-05", "failed  twice", 2},
        {"7 0 d t src message\r\n", 1, "src", "d", "message", 0},
        {"0 1 d t \r\n", 1, "", "d", "", 1},
        {"0 1 d t\r\n", 0, nullptr, nullptr, nullptr, 0},
        {"1 1 d t src\r\n", 0, nullptr, nullptr, nullptr, 0},
        {"0 1 d t no line end", 0, nullptr, nullptr, nullptr, 0},
        {"0 1 d t only a line feed\n", 0, nullptr, nullptr, nullptr, 0},
        {"0 1 0123456789012345678901234567890123456789 t long date\r\n", 1, "",
         "0123456789012345678901234567890", "long date", 1},
    };
    for (const Case& c : cases) {
        Json::Value logs;
        EXPECT_EQ(ParseLog(logs, c.text, std::strlen(c.text)), c.count) << c.text;
        // The expected texts are null for a line that is refused, so the field comparisons must be
        // skipped.
        if (c.count == 0) {
            EXPECT_TRUE(logs.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(logs[0]["TargetName"].asString(), c.source) << c.text;
        EXPECT_EQ(logs[0]["Date"].asString(), c.date) << c.text;
        EXPECT_EQ(logs[0]["Message"].asString(), c.message) << c.text;
        EXPECT_EQ(logs[0]["LogLevel"].asInt(), c.level) << c.text;
    }
    // A broken line in the middle is passed over without ending the parse, and it does not count
    // in the result.
    const std::string two = "0 0 d t one\r\nbroken\r\n1 1 d t s two\r\n";
    Json::Value logs;
    EXPECT_EQ(ParseLog(logs, two.c_str(), two.size()), 2);
    EXPECT_EQ(Column(logs, "Message"), (std::vector<std::string>{"one", "two"}));
}

TEST(ReplaceStr, ReplacesAgainFromTheStart)
{
    // Four backslashes with two replaced by one go 4, 3, 2, 1, since the result of a replacement
    // is searched again; a single pass would leave two. A replacement that contains the pattern
    // must still come to an end: "aa" becomes "aaaa", each original letter being replaced once.
    // The code is -1, with the text unchanged, if the pattern does not occur.
    struct Case {
        std::string text, pattern, replacement, result;
        int code;
    } cases[] = {
        {"C:/Program%20Files\\*", "%20", " ", "C:/Program Files\\*", 0},
        {"a\\\\\\\\b", "\\\\", "\\", "a\\b", 0},
        {"nothing here", "%20", " ", "nothing here", -1},
        {"aa", "a", "aa", "aaaa", 0},
    };
    // The case is taken by value because ReplaceStr changes the text in place.
    for (Case c : cases) {
        EXPECT_EQ(ReplaceStr(c.text, c.pattern, c.replacement), c.code) << c.result;
        EXPECT_EQ(c.text, c.result);
    }
}

}  // namespace
