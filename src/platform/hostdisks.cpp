// Host disks and partitions from /sys/class/block and mount points from
// /proc/self/mountinfo. Each call reads the tree anew; nothing is cached.
#include "platform/hostdisks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

struct BlockDevice {
    std::string name;
    std::string majorMinor;  // "8:1"
    // True when sysfs has no "partition" attribute for the device; it decides which of the two
    // lists the device goes into.
    bool whole;
};

std::string Trimmed(std::string text)
{
    // The end goes first: a text of nothing but blanks becomes empty here, and the search for its
    // beginning then finds nothing.
    size_t end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    size_t begin = text.find_first_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

std::string ReadSmallFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text, so callers cannot tell a missing attribute
    // from a blank one. Only the first line is taken.
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return Trimmed(text);
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Media without a size (an unbound loop device, an empty drive) are left out.
bool HasMedium(const std::string& dir)
{
    std::string size = ReadSmallFile(dir + "/size");
    // Tested as text, without parsing: "0" holds nothing but zeros and is refused, "2048" passes.
    // A missing size file counts as no medium too.
    return !size.empty() && size.find_first_not_of('0') != std::string::npos;
}

// In name order, so that the lists come out the same on every call.
std::vector<BlockDevice> ListBlockDevices(const std::string& root)
{
    std::vector<BlockDevice> devices;
    std::string classDir = root + "/sys/class/block";
    DIR* dir = opendir(classDir.c_str());
    // Without the class folder the list is empty, which the callers report as success with 0 bytes
    // needed.
    if (dir == nullptr)
        return devices;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string path = classDir + "/" + name;
        if (!HasMedium(path))
            continue;
        devices.push_back({name, ReadSmallFile(path + "/dev"), !Exists(path + "/partition")});
    }
    closedir(dir);
    std::sort(devices.begin(), devices.end(),
              [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
    return devices;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescaped(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // All three digits must lie inside the field and be octal, otherwise the backslash is kept
        // as it stands. "my\040disk" becomes "my disk": octal 040 is 32, the space.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The first mount point of a device, by device number or by source name.
std::string FirstMountPoint(const std::string& root, const BlockDevice& dev)
{
    std::ifstream in(root + "/proc/self/mountinfo");
    std::string line;
    std::string devPath = "/dev/" + dev.name;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor, fsRoot, mountPoint, field;
        if (!(fields >> id >> parent >> majorMinor >> fsRoot >> mountPoint))
            continue;
        // The mount options and a varying number of optional fields come before a lone "-"; the
        // file system type and the source follow it, so they cannot be found by a fixed position.
        while (fields >> field && field != "-") {
        }
        std::string fsType, source;
        fields >> fsType >> source;
        bool byNumber = !dev.majorMinor.empty() && majorMinor == dev.majorMinor;
        // The source name catches file systems such as btrfs, whose mounts show a device number
        // that is not the partition's own. The first matching line wins.
        if (byNumber || Unescaped(source) == devPath)
            return Unescaped(mountPoint);
    }
    return std::string();
}

// Copies text that fits with its NUL; text that does not fit is left out
// rather than cut into a different path or name.
bool CopyWhole(char* field, size_t capacity, const std::string& text)
{
    // On false the field is untouched. The record fillers ignore the result and rely on FillList
    // having zeroed the buffer, so an overlong mount point reads as empty, the same as not
    // mounted.
    if (text.size() + 1 > capacity)
        return false;
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

void CopyCut(char* field, size_t capacity, const std::string& text)
{
    // For descriptive text, where a shortened value still serves: a field of 128 keeps up to 127
    // characters and the NUL. The capacity must be at least 1, or the subtraction wraps.
    size_t n = std::min(text.size(), capacity - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "/dev/" takes 5 bytes and the NUL 1, so 5 + 254 + 1 fills the 260 bytes of DeviceName exactly.
// Listed drops longer names, so that copy always fits.
constexpr size_t kMaxDeviceName = 254;

std::vector<BlockDevice> Listed(const std::string& root, bool whole)
{
    std::vector<BlockDevice> chosen;
    for (BlockDevice& d : ListBlockDevices(root)) {
        if (d.whole == whole && d.name.size() <= kMaxDeviceName)
            chosen.push_back(std::move(d));
    }
    return chosen;
}

void FillVolume(const std::string& root, const BlockDevice& dev, _ISCSI_VOLUMES* record)
{
    CopyWhole(record->DeviceName, sizeof(record->DeviceName), "/dev/" + dev.name);
    CopyWhole(record->FirstMountPoint, sizeof(record->FirstMountPoint),
              FirstMountPoint(root, dev));
}

void FillDisk(const std::string& root, const BlockDevice& dev, _SPTI_SCSI_DEVICE_DESP* record)
{
    // Virtual disks such as loop devices have no "device" folder; their vendor and description
    // stay empty.
    std::string deviceDir = root + "/sys/class/block/" + dev.name + "/device";
    record->BusType = 1;
    CopyWhole(record->DeviceName, sizeof(record->DeviceName), "/dev/" + dev.name);
    CopyCut(record->Vendor, sizeof(record->Vendor), ReadSmallFile(deviceDir + "/vendor"));
    CopyCut(record->Description, sizeof(record->Description),
            ReadSmallFile(deviceDir + "/model"));
}

template <class Record, class Fill>
int FillList(const std::string& root, bool whole, void* buffer, uint64_t capacity,
             uint64_t* needed, Fill fill)
{
    // A null buffer turns the call into a query for the size.
    if (buffer == nullptr)
        capacity = 0;
    // Fields that the fillers never set, such as Letter and DiskSize, get their zeros here, as
    // does the room after the last record.
    if (capacity > 0)
        memset(buffer, 0, capacity);
    std::vector<BlockDevice> devices = Listed(root, whole);
    auto* records = static_cast<Record*>(buffer);
    for (size_t n = 0; n < devices.size(); n++) {
        // Only whole records are written, and those that fit are filled even when the call reports
        // the list as too small. Three volumes need 3 * 780 = 2340 bytes; with 2000, two are
        // filled and kHostListTooSmall is returned.
        if ((n + 1) * sizeof(Record) <= capacity)
            fill(root, devices[n], &records[n]);
    }
    *needed = devices.size() * sizeof(Record);
    return *needed > capacity ? kHostListTooSmall : 0;
}

std::string RootOf(const char* root)
{
    std::string r = root != nullptr ? root : "";
    // Every path is built as root + "/sys...", so "/" has to become the empty string; a null root
    // ends up the same.
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

}  // namespace

int GetVolumesUnder(const char* root, void* buffer, DWORD size, DWORD* used)
{
    uint64_t needed = 0;
    int result = FillList<_ISCSI_VOLUMES>(RootOf(root), false, buffer, size, &needed, FillVolume);
    if (used != nullptr)
        *used = static_cast<DWORD>(needed);
    return result;
}

int GetScsiDevicesUnder(const char* root, DWORD* size, void* buffer)
{
    // The capacity comes in through size, so unlike the optional used of GetVolumesUnder it cannot
    // be left out.
    if (size == nullptr)
        return -EINVAL;
    uint64_t needed = 0;
    int result =
        FillList<_SPTI_SCSI_DEVICE_DESP>(RootOf(root), true, buffer, *size, &needed, FillDisk);
    *size = static_cast<DWORD>(needed);
    return result;
}

int getvolumes(void* buffer, DWORD size, DWORD* used)
{
    return GetVolumesUnder("/", buffer, size, used);
}

int getscsidevices(DWORD* size, void* buffer)
{
    return GetScsiDevicesUnder("/", size, buffer);
}

int getdisksize(const char* path, uint64_t* size)
{
    if (path == nullptr || size == nullptr)
        return -EINVAL;
    // Write access is asked for, so a device that can only be read fails here.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Does not wait: when another open of the device holds an exclusive flock, the call fails at
    // once. Closing fd drops the shared lock again.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    // Seeking to the end gives the length of block devices as well, for which fstat reports a size
    // of 0.
    off_t end = lseek(fd, 0, SEEK_END);
    // Saved before close, which may change errno.
    int error = end < 0 ? errno : 0;
    close(fd);
    if (error != 0)
        return -error;
    *size = static_cast<uint64_t>(end);
    return 0;
}
