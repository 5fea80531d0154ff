// Where a snapshot link's writes are kept: beside the snapshot's own file,
// one layer per link, "<file>.link<ID>.cdp" with the link target's stored
// ID (kept across a restart and a rename, never given to another target).
// The ".cdp" is the layer store's own. A layer is made at the first write
// through its link and goes with the link or with the snapshot.
// Stores made before links had layers of their own keep one shared layer,
// "<file>.link.cdp": the first link that opens its view takes it over, and
// the snapshot's own reads (no link, ID 0) read it.
#pragma once

#include <dirent.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

// The store's prefix, as the layer store is opened with.
inline std::string SnapshotViewPrefix(const std::string& snapshotFile, uint32_t link = 0)
{
    return snapshotFile + ".link" + (link != 0 ? std::to_string(link) : std::string());
}
inline std::string SnapshotViewFile(const std::string& snapshotFile, uint32_t link = 0)
{
    return SnapshotViewPrefix(snapshotFile, link) + ".cdp";
}

// Every view layer of the snapshot on disk: the shared one of older stores
// and each link's.
inline std::vector<std::string> SnapshotViewFiles(const std::string& snapshotFile)
{
    std::vector<std::string> found;
    const size_t slash = snapshotFile.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : snapshotFile.substr(0, slash + 1);
    const std::string head = (slash == std::string::npos ? snapshotFile : snapshotFile.substr(slash + 1)) + ".link";
    const std::string tail = ".cdp";
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return found;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() < head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string id = name.substr(head.size(), name.size() - head.size() - tail.size());
        bool digits = id.empty() || id[0] != '0';
        for (char c : id) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits)
            found.push_back(slash == std::string::npos ? name : folder + name);
    }
    closedir(listing);
    return found;
}
