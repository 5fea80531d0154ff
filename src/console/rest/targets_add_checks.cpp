// What a target add must pass before anything is sent: a body that says
// what it means (a name, a known medium, a size where one is needed), a
// file that backs no other target, and no image created over a file that
// holds data unless the body confirms the overwrite on its own key.
#include "console/remote_call_client.h"
#include "console/rest/rest_answers.h"
#include "console/rest/rest_convert.h"
#include "console/rest/rest_resource.h"
#include "console/rest/rest_body_fields.h"
#include "console/rest/targets_handler.h"

#include "platform/wstring16.h"

#include "common/result_codes.h"
#include "iscsi/iscsi_names.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kFileNameMax = sizeof(_ISCSI_TARGET::FileName) - 1;
// Room for the server's allowed folders as text.
constexpr size_t kAllowedFoldersText = 4096;

std::vector<WCHAR> WidePath(const std::string& path)
{
    std::vector<WCHAR> wide(path.size() + 2, 0);
    strtoutf16(wide.data(), path.c_str(), static_cast<int>(wide.size()));
    return wide;
}

// Entries of one folder looked through for a file's size, at most.
constexpr int kMaxFolderEntries = 100000;

// The byte size of a file on the server, from the listing of its folder
// (the server lists folders, not single files); -1 when it cannot be told.
int64_t RemoteFileSize(CRemoteCallClient& client, const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    std::vector<WCHAR> wide = WidePath(folder);
    WIN32_FIND_DATAW data{};
    const MHANDLE search = client.FindFirstFileI(wide.data(), &data);
    if (search == 0 || static_cast<int64_t>(search) < 0) return -1;
    int64_t size = -1;
    BOOL more = TRUE;
    for (int looked = 0; more > 0 && looked < kMaxFolderEntries; ++looked) {
        char entry[MAX_PATH + 1] = {};
        char16tostr(entry, data.cFileName, MAX_PATH);
        if (name == entry) {
            size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
            break;
        }
        data = WIN32_FIND_DATAW{};
        more = client.FindNextFileI(search, &data);
    }
    client.FindCloseI(search);
    return size;
}

// A path as text with "." and ".." elements and doubled "/" resolved, so
// that two spellings of one file compare equal (links are the server's).
std::string SamePathText(const std::string& path)
{
    return std::filesystem::path(path).lexically_normal().string();
}

// The name of the target that already uses the file; empty when none.
std::string TargetOfFile(CRemoteCallClient& client, const std::string& path)
{
    const std::string wanted = SamePathText(path);
    MHANDLE previous = 0;
    MHANDLE next = 0;
    while (client.FindNextTarget(previous, &next) == 0 && next != 0) {
        _ISCSI_TARGET record{};
        if (client.GetTargetConfig(next, &record) == 0 && TargetFileMedium(record.iScsiTargetMediaType) &&
            SamePathText(FieldText(record.FileName)) == wanted)
            return FieldText(record.TargetName);
        previous = next;
    }
    return std::string();
}

bool Refuse(shttpd_arg* arg, int status, const char* field, const std::string& message)
{
    RestError(arg, status, message, field);
    return false;
}

}  // namespace

bool CheckTargetNameLength(shttpd_arg* arg, const std::string& name)
{
    if (name.size() <= kIscsiNameMaxBytes) return true;
    return Refuse(arg, 400, "TargetName",
                  "the target name is " + std::to_string(name.size()) + " bytes long; an iSCSI name is at most " +
                      std::to_string(kIscsiNameMaxBytes) + " bytes (a character beyond ASCII takes 2 to 4)");
}

bool CheckNewTargetBody(shttpd_arg* arg, const Json::Value& body)
{
    std::string text;
    if (!BodyText(body, "TargetName", &text)) return Refuse(arg, 400, "TargetName", "the target name must be a text");
    if (text.empty()) return Refuse(arg, 400, "TargetName", "the target name is missing");
    if (!CheckTargetNameLength(arg, text)) return false;
    if (!BodyText(body, "DevicePath", &text)) return Refuse(arg, 400, "DevicePath", "the device path must be a text");
    if (text.size() > kFileNameMax)
        return Refuse(arg, 400, "DevicePath", "the device path is longer than " + std::to_string(kFileNameMax) + " bytes");
    int64_t media = 0;
    if (!BodyInteger(body, "MediaType", &media) || media < 0 || media > 0xFFFFFFFFLL ||
        !IsKnownTargetMedium(static_cast<DWORD>(media)))
        return Refuse(arg, 400, "MediaType", "the media type is not one this console knows");
    if (TargetFileMedium(static_cast<DWORD>(media)) && text.empty())
        return Refuse(arg, 400, "DevicePath", "the file on the server is missing");
    int64_t size = 0;
    if (!BodyInteger(body, "DeviceSize", &size) || size < 0)
        return Refuse(arg, 400, "DeviceSize", "the size must be a whole number of bytes, 0 or more");
    int64_t overwrite = 0;
    if (!BodyInteger(body, "Overwrite", &overwrite) || (overwrite != 0 && overwrite != 1))
        return Refuse(arg, 400, "Overwrite", "the overwrite confirmation must be 0 or 1");
    return true;
}

bool ServerImageFolders(CRemoteCallClient& client, std::string* dataFolder, std::string* allowed)
{
    char absolute[kFileNameMax + 1] = {};
    char folders[kAllowedFoldersText] = {};
    const int code = static_cast<int>(client.ResolveManagementPath(".", absolute, sizeof absolute, folders,
                                                                   sizeof folders));
    if (code != 0 && code != -EACCES) return false;
    *dataFolder = std::filesystem::path(absolute).lexically_normal().string();
    while (dataFolder->size() > 1 && dataFolder->back() == '/') dataFolder->pop_back();
    *allowed = folders;
    return true;
}

bool CheckNewTargetFile(shttpd_arg* arg, CRemoteCallClient& client, const Json::Value& body,
                        _ISCSI_TARGET& record, bool* createsFile)
{
    *createsFile = false;
    const DWORD media = record.iScsiTargetMediaType;
    if ((media == ISCSI_TARGET_MEDIA_TYPE_MEMORY || TargetCreatesFile(record)) && record.DeviceSize <= 0)
        return Refuse(arg, 400, "DeviceSize", "a new medium needs a size above 0 bytes");
    if (!TargetFileMedium(media)) return true;
    // Nothing of a file outside the allowed folders is looked at.
    char absolute[kFileNameMax + 1] = {};
    char folders[kAllowedFoldersText] = {};
    const std::string given = FieldText(record.FileName);
    const int placed = static_cast<int>(client.ResolveManagementPath(given.c_str(), absolute, sizeof absolute,
                                                                     folders, sizeof folders));
    if (placed == -EACCES && !ParentElementWords(given).empty())
        return Refuse(arg, 403, "DevicePath", ParentElementWords(given));
    if (placed == -EACCES)
        return Refuse(arg, 403, "DevicePath",
                      given + " is outside the folders where the storage server may keep images (" +
                          std::string(folders) + "); give a path inside them, or one relative to " +
                          "the server's data folder");
    // The server's own files are refused before anything asks whether to
    // replace what such a file holds.
    if (placed == RC_SERVER_OWN_FILE) {
        RestError(arg, 409, given + ": " + ResultWords(RC_SERVER_OWN_FILE, ResultContext::Management), "DevicePath",
                  RC_SERVER_OWN_FILE);
        return false;
    }
    if (placed == -ENAMETOOLONG || (placed == 0 && absolute[0] == '\0'))
        return Refuse(arg, 400, "DevicePath", "the device path is too long for the storage server");
    if (placed != 0)
        return Refuse(arg, NotAskedStatus(placed), "DevicePath",
                      "the storage server could not check the path: " + ResultWords(placed, ResultContext::Management) +
                          " (code " + std::to_string(placed) + ")");
    std::memcpy(record.FileName, absolute, sizeof record.FileName);
    const std::string path = FieldText(record.FileName);
    const std::string user = TargetOfFile(client, path);
    if (!user.empty())
        return Refuse(arg, 409, "DevicePath", path + " already backs the target " + user + "; one file backs one target");
    // A folder is never an image, new or not: said before anything else is
    // asked (a folder would otherwise be offered for overwriting).
    const std::vector<WCHAR> wide = WidePath(path);
    // Attributes are low flag bits; a failed call answers a (negative) code.
    const DWORD attributes = client.GetFileAttributesI(wide.data());
    const bool readable = attributes < 0x10000u;
    if (readable && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Refuse(arg, 400, "DevicePath",
                      path + " is a folder, not a file: give the name of an image file inside it, such as " + path +
                          (path.back() == '/' ? "" : "/") + "disk1.img");
    if (!TargetCreatesFile(record)) return true;
    const bool exists = client.FileIsExist(path.c_str()) == 0;
    const int64_t size = exists ? RemoteFileSize(client, path) : 0;
    int64_t overwrite = 0;
    BodyInteger(body, "Overwrite", &overwrite);
    // "Overwrite" names the confirmation this refusal asks for.
    if (exists && size != 0 && overwrite != 1) {
        const std::string held = size > 0 ? "holds " + std::to_string(size) + " bytes" : "exists";
        return Refuse(arg, 409, "Overwrite",
                      path + " already " + held + "; creating a new image would erase them. Use the file as it is "
                             "(no new image), or confirm the overwrite separately");
    }
    *createsFile = !exists;
    return true;
}

void RemoveCreatedFile(CRemoteCallClient& client, const _ISCSI_TARGET& record)
{
    const std::string path = FieldText(record.FileName);
    if (client.FileIsExist(path.c_str()) != 0) return;
    std::vector<WCHAR> wide = WidePath(path);
    client.DeleteFileI(wide.data());
}
