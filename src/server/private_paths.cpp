// Names of private disks and virtual-write stores.
#include "server/private_paths.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

// Turns a folder plus a user name or client address into a file path, and checks what such a path
// names. Both builders fix the folder with FolderWithSeparator, take the client part from
// SanitizeNameComponent or, without a user, from ClientAddressSuffix, and join the parts with
// snprintf. A path that does not fit gives PRIVATE_NAME_TOO_LONG. No state is kept and no file is
// created here.
constexpr uint32_t kParamsVhdBit = 1u << 8;
constexpr uint32_t kParamsVhdxBit = 1u << 9;

// Takes unsigned char because isalnum is undefined for most negative values. Both slashes fall
// outside the set, so a name cannot add a path component.
bool safeChar(unsigned char c) { return isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@'; }

}  // namespace

void SanitizeNameComponent(const char* text, size_t maxChars, char* out) {
    size_t n = 0;
    for (; text != nullptr && text[n] != '\0' && n < maxChars; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = safeChar(c) ? static_cast<char>(c) : '_';
    }
    out[n] = '\0';
    if (n == 0) {
        out[0] = '_';
        out[1] = '\0';
    } else if (out[0] == '.') {
        // Here ".." becomes "_." and no longer names the parent folder.
        out[0] = '_';
    }
}

void ClientAddressSuffix(const _CLIENTCONFIG* client, char* out, size_t size) {
    if (client->AF_Family == STORED_AF_INET6) {
        size_t used = 0;
        // Goes on while two digits and the terminator fit, so a short buffer ends the text at a
        // whole byte.
        for (int i = 0; i < 16 && used + 2 < size; ++i)
            used += static_cast<size_t>(snprintf(out + used, size - used, "%02X", client->IPV6.IPAddress[i]));
        return;
    }
    snprintf(out, size, "%08X", client->IPV4.IPAddress);
}

bool FolderWithSeparator(const char* folder, char* out, size_t size) {
    size_t length = strnlen(folder, MAX_PATH);
    if (length + 2 > size) return false;
    memcpy(out, folder, length);
    if (length == 0 || (out[length - 1] != '/' && out[length - 1] != '\\'))
        out[length++] = '/';
    else if (out[length - 1] == '\\')
        out[length - 1] = '/';
    out[length] = '\0';
    return true;
}

int BuildPrivateDiskName(const _ISCSI_TARGET* record, const char* user, const _CLIENTCONFIG* client,
                         PrivateDiskName* out) {
    char folder[MAX_PATH];
    if (!FolderWithSeparator(record->FileName, folder, sizeof folder)) return PRIVATE_NAME_TOO_LONG;
    // Holds '_', 62 characters and the terminator. A user name goes in after the '_', while an
    // address overwrites it: user "0A000001" gives "disk_0A000001.img", the address with those
    // digits "disk0A000001.img", so the two stay apart.
    char suffix[PRIVATE_USER_PART_MAX + 2] = "_";
    if (user != nullptr)
        SanitizeNameComponent(user, PRIVATE_USER_PART_MAX, suffix + 1);
    else
        ClientAddressSuffix(client, suffix, sizeof suffix);
    uint32_t word3;
    memcpy(&word3, record->Params.Raw + 12, 4);
    const char* base = "disk";
    const char* extension = ".img";
    out->deviceType = record->iScsiTargetDeviceType;
    out->mediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    // The volume type wins over both format bits, and the VHD bit over the VHDX bit.
    if (record->iScsiTargetDeviceType == ISCSI_TARGET_TYPE_VOLUME) {
        base = "volume";
        extension = ".vmg";
    } else if (word3 & kParamsVhdBit) {
        extension = ".vhd";
        out->mediaType = ISCSI_TARGET_MEDIA_TYPE_VHD;
    } else if (word3 & kParamsVhdxBit) {
        extension = ".vhdx";
        out->mediaType = ISCSI_TARGET_MEDIA_TYPE_VHDX;
    }
    int n = snprintf(out->path, sizeof out->path, "%s%s%s%s", folder, base, suffix, extension);
    // snprintf returns the length the whole path needs, so a result equal to the buffer size
    // already means a cut name.
    return n < 0 || static_cast<size_t>(n) >= sizeof out->path ? PRIVATE_NAME_TOO_LONG : 0;
}

int BuildVirtualWritePrefix(const char* folder, const char* user, const _CLIENTCONFIG* client, char* out,
                            size_t size) {
    char base[MAX_PATH];
    if (!FolderWithSeparator(folder, base, sizeof base)) return PRIVATE_NAME_TOO_LONG;
    char part[PRIVATE_USER_PART_MAX + 2];
    if (user != nullptr)
        SanitizeNameComponent(user, PRIVATE_USER_PART_MAX, part);
    else
        ClientAddressSuffix(client, part, sizeof part);
    int n = snprintf(out, size, "%sdump_%s", base, part);
    return n < 0 || static_cast<size_t>(n) >= size ? PRIVATE_NAME_TOO_LONG : 0;
}

int CheckPrivateDiskFile(const char* path) {
    struct stat st {};
    // lstat looks at a link itself and not at its target, so a link fails S_ISREG.
    if (lstat(path, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 0 : PRIVATE_FILE_REFUSED;
}

bool PrivateDiskExists(const char* path) {
    struct stat st {};
    // A link counts as existing even when its target is gone.
    return lstat(path, &st) == 0;
}
