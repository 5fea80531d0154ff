/*
 * Turns a target record into the list of paths its medium uses, and compares two such lists by
 * what the file system says of each path. TargetServedFiles starts from the record's file name and
 * adds companions by medium: a CDP journal by its name, snapshot layers by scanning the folder,
 * parents by asking the VHD or VHDX code. TargetRecordFiles drops the read-only mark, and
 * SharedTargetFile turns both lists into FileIdentity values to find the first match. Nothing is
 * cached, so an answer describes the disk as it was during the call.
 */
#include "targets/target_files.h"

#include "plugins/vhdx_image.h"
#include "vhd/vhd_exports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Media served over another target's files, or over none.
bool NamesNoFileOfItsOwn(ULONG media)
{
    return media == ISCSI_TARGET_MEDIA_TYPE_MEMORY || IsLinkedUnitMedium(media);
}

}  // namespace

FileIdentity IdentityOf(const std::string& path)
{
    FileIdentity identity;
    // stat follows links, so a symbolic link and the file it leads to get the same device and
    // inode.
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    const size_t slash = path.rfind('/');
    // Only the folder is resolved, because realpath fails when the last part of a path does not
    // exist yet. "/a/../img/new.vhd" becomes "/img/new.vhd"; a bare name is taken in the current
    // directory, and an unresolvable folder leaves the path as spelled.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) != nullptr)
        identity.resolved = std::string(resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    else
        identity.resolved = path;
    return identity;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b)
{
    // With both files present the inode decides, so two hard links match although their paths
    // differ. If either is missing, only the resolved paths can be compared.
    if (a.exists && b.exists)
        return a.device == b.device && a.inode == b.inode;
    return a.resolved == b.resolved;
}

namespace {

bool IsFolder(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool StartsWith(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

// Whether a name in the image's folder is one of its snapshot layers or
// their link views: a layered image's or VHDX's "<name>.snap<N>...",
// "<name>.link<ID>.cdp" and "<name>.tree"; a VHD's "<stem><NNN...>.rhd"
// (and their views) and "<stem>.xml".
// The length of the run of digits in text from at.
size_t Digits(const std::string& text, size_t at)
{
    size_t end = at;
    // The cast is needed because isdigit is undefined for negative char values, which bytes of
    // non-ASCII names can be.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    return end - at;
}

bool IsLayerOf(const std::string& entry, const std::string& name, bool vhd)
{
    if (entry == name)
        return false;
    const std::string link = name + ".link";
    // For "disk.img", "disk.img.link12.cdp" passes: after the two digits exactly ".cdp" must
    // remain. Digits stops at the end of the text, so the position given to compare is never out
    // of range.
    if (StartsWith(entry, link))
        return entry.compare(link.size() + Digits(entry, link.size()), std::string::npos, ".cdp") == 0;
    const std::string snap = name + ".snap";
    if (!vhd) {
        if (entry == name + ".tree")
            return true;
        // One character after the number is compared, so both "disk.img.snap3.x" and a link view's
        // longer name pass, while "disk.img.snap3" with nothing behind it does not.
        return StartsWith(entry, snap) && Digits(entry, snap.size()) > 0 &&
               entry.compare(snap.size() + Digits(entry, snap.size()), 1, ".") == 0;
    }
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (entry == stem + ".xml")
        return true;
    if (!StartsWith(entry, stem))
        return false;
    const size_t digits = Digits(entry, stem.size());
    // For "disk.vhd" the stem is "disk": "disk000.rhd" passes and "disk12.rhd" fails on its two
    // digits. Four characters are compared, so "disk000.rhd.link5.cdp" passes as well.
    return digits >= 3 && digits % 3 == 0 && entry.compare(stem.size() + digits, 4, ".rhd") == 0;
}

// The snapshot layers beside the image, as they are on disk now.
void AddLayers(const std::string& path, bool vhd, std::vector<std::string>* files)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A folder that cannot be listed adds no layers and reports no error; the image itself stays
    // in the caller's list.
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return;
    while (const dirent* entry = readdir(listing)) {
        if (IsLayerOf(entry->d_name, name, vhd))
            files->push_back(folder + "/" + entry->d_name);
    }
    closedir(listing);
}

// A differencing image's parents, as far as they can be read.
void AddParents(const std::string& path, bool vhd, std::vector<TargetFile>* files)
{
    // The buffer starts zeroed, so a call that writes nothing leaves an empty string and adds no
    // parent.
    std::vector<char> text(32 * 4096);
    if (vhd)
        Morv_Vhd_ParentPaths(path.c_str(), text.data(), text.size());
    else
        MVhdX_ParentPaths(path.c_str(), text.data(), text.size());
    const std::string lines(text.data());
    // A path counts only when a newline ends it; a last piece without one is left out.
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
        files->push_back({lines.substr(at, end - at), true});
}

}  // namespace

std::vector<TargetFile> TargetServedFiles(const _ISCSI_TARGET& record)
{
    std::vector<TargetFile> files;
    if (NamesNoFileOfItsOwn(record.iScsiTargetMediaType))
        return files;
    // strnlen bounds the copy, as the name may fill its array without a terminating zero.
    const std::string path(record.FileName, strnlen(record.FileName, sizeof record.FileName));
    // A recorder's auto-loader names the folder its discs are made in.
    if (path.empty() || IsFolder(path))
        return files;
    files.push_back({path, false});
    const ULONG media = record.iScsiTargetMediaType;
    // "disk.cdp" gives "disk.cls". The length test keeps the subtraction from wrapping on very
    // short names.
    if (media == ISCSI_TARGET_MEDIA_TYPE_CDP && path.size() > 3)
        files.push_back({path.substr(0, path.size() - 3) + "cls", false});
    if (media == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE || media == ISCSI_TARGET_MEDIA_TYPE_VHD ||
        media == ISCSI_TARGET_MEDIA_TYPE_VHDX) {
        std::vector<std::string> layers;
        AddLayers(path, media == ISCSI_TARGET_MEDIA_TYPE_VHD, &layers);
        for (std::string& layer : layers) files.push_back({std::move(layer), false});
    }
    // Only a regular file is read for its parents: a FIFO would hold the read.
    struct stat info;
    if ((media == ISCSI_TARGET_MEDIA_TYPE_VHD || media == ISCSI_TARGET_MEDIA_TYPE_VHDX) &&
        ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        AddParents(path, media == ISCSI_TARGET_MEDIA_TYPE_VHD, &files);
    return files;
}

std::vector<std::string> TargetRecordFiles(const _ISCSI_TARGET& record)
{
    std::vector<std::string> paths;
    // The read-only mark is dropped here, so a differencing image's parents take part in the
    // sharing check like written files.
    for (TargetFile& file : TargetServedFiles(record)) paths.push_back(std::move(file.path));
    return paths;
}

std::string SharedTargetFile(const _ISCSI_TARGET& record, const _ISCSI_TARGET& other)
{
    const std::vector<std::string> theirs = TargetRecordFiles(other);
    if (theirs.empty())
        return "";
    std::vector<FileIdentity> held;
    // The other record's identities are taken once, before the loop, so its files are not looked
    // up again for each file of this record.
    for (const std::string& file : theirs) held.push_back(IdentityOf(file));
    for (const std::string& file : TargetRecordFiles(record)) {
        const FileIdentity mine = IdentityOf(file);
        for (const FileIdentity& their : held)
            if (SameFile(mine, their))
                return file;
    }
    return "";
}
