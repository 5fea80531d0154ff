// The layered image and its snapshot tree (files and rules in layered_image.h).
#include "plugins/layered_image.h"

#include "common/device_interfaces.h"
#include "common/result_codes.h"
#include "platform/mapped_file.h"
#include "platform/locked_open.h"
#include "common/snapshot_view_file.h"
#include "plugins/snapshot_store.h"
#include "plugins/snapshot_view_layer.h"
#include "plugins/plugin_io.h"
#include "platform/path_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// OpenLayer passes this to CSnapshot as the block size. FoldLayerIntoParent asks the layer for its
// own block size and does not use this constant.
constexpr ULONG kLayerBlock = 64 * 1024;
// The highest number NextLayerNumber will try. With all of them taken, CreateSnapshot fails with
// ENOSPC.
constexpr int kMaxLayerNumber = 9999;
// 1 MiB, the most zeros ZeroOwn hands to a layer in one write. It also bounds the shared zero
// buffer there.
constexpr uint64_t kZeroChunk = 1 << 20;

// A layer's write, its result as a positive errno.
int WriteLayer(CSnapshot* layer, uint64_t offset, ULONG length, const void* buffer)
{
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    const int rc = layer->VirtualWrite(at, length, buffer);
    // Only a full disk keeps its own meaning. Each other failure of the store becomes EIO, since
    // its codes need not be errno values.
    return rc == 0 ? 0 : rc == RC_WIN32_DISK_FULL ? ENOSPC : EIO;
}

// Fills the two optional results of Read and Write and passes rc through. The count is all or
// nothing: a failed 4096-byte request reports 0 bytes done, even if part of it was moved.
ULONG Report(ULONG rc, ULONG length, ULONG* done, ULONG* status)
{
    if (done != nullptr)
        *done = rc == 0 ? length : 0;
    if (status != nullptr)
        *status = rc;
    return rc;
}

// Encodes a name or description for the tree file, whose fields are split at white space: "A b"
// becomes "412062", one field whatever it holds. Stops at the terminator or after max bytes, so a
// field that is full to its last byte is not read past.
std::string Hex(const char* text, size_t max)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
        out.push_back(digits[static_cast<unsigned char>(text[i]) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(text[i]) & 15]);
    }
    // An empty text still needs a field of its own, or the fields after it would shift when
    // LoadTree reads the line. A "-" cannot be mistaken for hex digits.
    return out.empty() ? "-" : out;
}

// Hex text back into a bounded, terminated field; false when malformed.
bool Unhex(const std::string& hex, char* out, size_t size)
{
    // Zeroing the whole field first supplies the terminator, as the loop writes only the decoded
    // bytes.
    memset(out, 0, size);
    if (hex == "-")
        return true;
    // Two digits make one byte, and one byte must stay free for the terminator: with size 4,
    // "414243" (3 bytes) fits and "41424344" (4 bytes) is refused.
    if (hex.size() % 2 != 0 || hex.size() / 2 >= size)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1)
            return false;
        out[i / 2] = static_cast<char>(value);
    }
    return true;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing, and its name
// is not taken for a free one.
bool FileExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A raw file as the base image.
class FileBase : public XImageBase {
public:
    // Takes ownership of fd: the destructor closes it. The sparse flag matters only in Grow, where
    // it decides whether new space is reserved.
    FileBase(int fd, bool sparse) : m_fd(fd), m_sparse(sparse) { MapFile(); }
    ~FileBase() override
    {
        m_mapped.Unmap();
        close(m_fd);
    }
    int Read(uint64_t offset, ULONG length, void* buffer) override
    {
        // The mapping is tried first and the descriptor is read only when the copy fails. After a
        // successful copy moved still equals length, so just the Holds test below can turn the
        // result into an error.
        size_t moved = length;
        int rc = m_mapped.Copy(offset, length, buffer) ? 0 : PluginReadAt(m_fd, buffer, length, offset, &moved);
        // The file holds the whole image: one that ends before the range
        // was cut short (also while it was copied), and what it lost is
        // not zeros.
        if (rc == 0 && (moved < length || !m_mapped.Holds(offset + length)))
            return kMediumFileCut;
        // The plugin helpers return a negative errno, while an XImageBase method here returns a
        // positive one, hence the sign change.
        return -rc;
    }
    int Write(uint64_t offset, ULONG length, const void* buffer) override
    {
        // Never grown: written past the end of a file cut short, it would
        // come back with holes where its lost data read as zeros.
        return -m_mapped.StoreWithin(offset, length, buffer,
                                     [&] { return PluginWriteAt(m_fd, buffer, length, offset, nullptr); });
    }
    int Zero(uint64_t offset, uint64_t length) override
    {
        // Zeros are written where a hole cannot be punched: no more a cut
        // file's than data are.
        if (!m_mapped.Holds(offset + length))
            return kMediumFileCut;
        // The size is tested again after zeroing, because the file may have been cut short while
        // the call ran.
        const int rc = PluginZeroRange(m_fd, offset, length);
        return rc == 0 && !m_mapped.Holds(offset + length) ? kMediumFileCut : -rc;
    }
    int Flush() override { return fdatasync(m_fd) == 0 ? 0 : errno; }
    int Grow(uint64_t size) override
    {
        // The old size is needed twice: as the start of the range to reserve and as the size to go
        // back to when reserving fails.
        uint64_t oldSize = 0;
        int rc = PluginDescriptorSize(m_fd, &oldSize);
        if (rc != 0)
            return -rc;
        // Readers are held off (the tree lock is held alone) while the
        // mapping follows the file's new size.
        m_mapped.Unmap();
        // The error is saved before MapFile, whose own calls could overwrite errno. The file is
        // mapped again on failure too, since the old mapping is already gone.
        if (ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
            const int error = errno;
            MapFile();
            return error;
        }
        if (!m_sparse && size > oldSize) {
            // Only the added part is reserved: growing from 1 GiB to 3 GiB asks for 2 GiB at
            // offset 1 GiB. posix_fallocate returns its error number directly and does not set
            // errno.
            rc = posix_fallocate(m_fd, static_cast<off_t>(oldSize), static_cast<off_t>(size - oldSize));
            if (rc != 0) {
                // Without room for the whole image it keeps its old size.
                int undone = ftruncate(m_fd, static_cast<off_t>(oldSize));
                (void)undone;
                MapFile();
                return rc;
            }
        }
        MapFile();
        return 0;
    }

private:
    // Maps the file at its present size. If the size cannot be read, no mapping is made, and that
    // is not reported as an error.
    void MapFile()
    {
        uint64_t bytes = 0;
        if (PluginDescriptorSize(m_fd, &bytes) == 0)
            m_mapped.Map(m_fd, bytes, true);
    }

    int m_fd;
    bool m_sparse;
    CMappedFile m_mapped;
};

}  // namespace

// What a layer reads where it holds nothing: its parent node's data.
struct CXImage::ParentView : ISnapshotImpl {
    // The parent pointer is not owned. DeleteChainNode redirects it when a node moves up, so the
    // layer above keeps the same view object and need not be opened again.
    explicit ParentView(CXImage* parent) : parent(parent) {}
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG) override
    {
        // Goes to ReadOwn and not to the parent's VirtualRead, because the calling method already
        // holds the tree lock. If the parent is a layer too, its own misses go one node further up
        // in the same way, down to the base file.
        return parent->ReadOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer);
    }
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override
    {
        return VirtualRead(offset, length, buffer, 0);
    }
    // A layer cannot change its parent through this view. Data reach a parent only when
    // FoldLayerIntoParent calls its WriteOwn.
    int VirtualWrite(LARGE_INTEGER, ULONG, void*, ULONG) override { return EROFS; }
    CXImage* parent;
};

CXImage::CXImage(CXImage* parent, const char* name, const char* description) : m_parent(parent)
{
    if (name != nullptr)
        snprintf(m_name, sizeof(m_name), "%s", name);
    if (description != nullptr)
        snprintf(m_description, sizeof(m_description), "%s", description);
}

// A node owns its children, so deleting one deletes everything below it. Children that are to
// survive must be taken out of m_children first, as DeleteChainNode does. The parent's list is not
// touched here; the caller unlinks the node.
CXImage::~CXImage()
{
    for (CXImage* child : m_children) delete child;
}

// Opens the image file under its lock and hands it to InitializeOver. Errors come back as a
// negative errno cast to ULONG, unlike the positive ones of Read, Write and ExpandSize. It works
// only on a root that has no base yet.
ULONG CXImage::Initialize(const char* path, ULONGLONG size, ULONG zero, ULONG options, UCHAR* extra)
{
    if (path == nullptr || path[0] == 0 || m_base != nullptr || m_parent != nullptr)
        return static_cast<ULONG>(-EINVAL);
    const bool readOnly = (options & XIMAGE_OPTION_READ_ONLY) != 0;
    int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if ((options & XIMAGE_OPTION_CREATE) && !readOnly)
        flags |= O_CREAT | O_TRUNC;  // an image there is emptied only once its lock is won
    const int fd = OpenLockedFile(path, flags, 0600);
    if (fd < 0)
        return static_cast<ULONG>(fd);
    // From here the base owns the descriptor, so the returns below close it without further code.
    auto base = std::make_unique<FileBase>(fd, (options & XIMAGE_OPTION_SPARSE) != 0);
    uint64_t bytes = 0;
    int rc = PluginDescriptorSize(fd, &bytes);
    if (rc != 0)
        return static_cast<ULONG>(rc);
    rc = InitializeOver(path, std::move(base), bytes, options);
    // InitializeOver reports a positive errno; the sign is turned to match the other errors of
    // this method.
    return rc == 0 ? 0 : static_cast<ULONG>(-rc);
}

// Sets up the root over any base, not just a file. Path, size, base and current node must all be
// set before LoadTree, because opening the kept layers uses the path for their names and the size
// for their range.
int CXImage::InitializeOver(const char* path, std::unique_ptr<XImageBase> base, ULONGLONG size, ULONG options)
{
    if (path == nullptr || path[0] == 0 || base == nullptr || m_base != nullptr || m_parent != nullptr)
        return EINVAL;
    m_path = path;
    m_current = this;
    m_readOnly = (options & XIMAGE_OPTION_READ_ONLY) != 0;
    m_base = std::move(base);
    m_size.store(size);
    if ((options & XIMAGE_OPTION_CREATE) && !m_readOnly) {
        // A newly created image starts without snapshots. A tree file left beside an earlier image
        // of that path would otherwise be loaded at the next open.
        PAL_RemoveGuardedFile((m_path + ".tree").c_str());
        return 0;
    }
    return LoadTree();
}

// Layer files lie beside the image and carry its path: for "d.img", layer 3 has the prefix
// "d.img.snap3" and its data are in "d.img.snap3.cdp".
std::string CXImage::LayerPrefix(int number) const
{
    return Root()->m_path + ".snap" + std::to_string(number);
}

int CXImage::NextLayerNumber() const
{
    // Looks at the files on disk and not at the nodes, and takes the lowest free number: with 1
    // and 3 present it gives 2. The number of a deleted snapshot is therefore used again once its
    // file is gone.
    for (int n = 1; n <= kMaxLayerNumber; ++n)
        if (!FileExists(LayerPrefix(n) + ".cdp"))
            return n;
    return -1;
}

// The node's own .cdp file first, then the files of its links' layers. Code that deletes a node
// collects this list beforehand, as it needs the node's number.
std::vector<std::string> CXImage::LayerFiles() const
{
    const std::string prefix = LayerPrefix(m_number);
    std::vector<std::string> files = SnapshotViewFiles(prefix);
    files.insert(files.begin(), prefix + ".cdp");
    return files;
}

// fresh: a new, empty layer (the files of an earlier node of that number
// go, its links' layers too); else the layer as it was left. The layers of
// writes through the node's view open at their link's first use.
int CXImage::OpenLayer(int number, bool fresh)
{
    // Set before anything else, since LayerFiles builds its names from it.
    m_number = number;
    // The layer keeps a raw pointer to this view, so the view must exist first and live as long as
    // the layer.
    m_view = std::make_unique<ParentView>(m_parent);
    auto layer = std::make_unique<CSnapshot>(m_view.get());
    if (fresh)
        for (const std::string& file : LayerFiles()) PAL_RemoveGuardedFile(file.c_str());
    ULONG rc = layer->Initialize(static_cast<LONGLONG>(Root()->m_size.load()), LayerPrefix(number).c_str(),
                                 kLayerBlock, TRUE, 0);
    // A layer whose header does not check is damaged (the store's code for
    // it is not an errno value).
    if (rc != 0)
        return rc == static_cast<ULONG>(RC_WIN32_INVALID_PARAMETER) ? EINVAL : static_cast<int>(rc);
    layer->SetSkipUnchanged(true);
    // Kept only after a successful start. On failure m_layer stays null, and the caller drops the
    // node or gives up loading.
    m_layer = std::move(layer);
    return 0;
}

// Finds or opens the layer of one link. Callers hold the tree lock, but only shared, so two of
// them may ask for the same link at once; m_viewsLock makes one open it and the other find it. The
// returned pointer stays valid while the tree lock is held, because layers are dropped only under
// the exclusive lock.
SnapshotViewLayer* CXImage::View(uint32_t link, int* error)
{
    std::lock_guard<std::mutex> hold(m_viewsLock);
    auto found = m_viewLayers.find(link);
    if (found != m_viewLayers.end())
        return found->second.get();
    auto view = std::make_unique<SnapshotViewLayer>(m_view.get(), LayerPrefix(m_number), link, Root()->m_size.load());
    // Only a layer that opened goes into the map, so after a failure the next use of the link
    // tries again. *error is not written when the layer is already in the map.
    if ((*error = view->OpenKept()) != 0)
        return nullptr;
    return (m_viewLayers[link] = std::move(view)).get();
}

int CXImage::DropView(uint32_t link)
{
    std::unique_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (m_parent == nullptr)
        return 0;
    // The layer is closed before its file is removed. A link that never wrote may have no file, so
    // ENOENT counts as success.
    m_viewLayers.erase(link);
    const int rc = PAL_RemoveGuardedFile(SnapshotViewFile(LayerPrefix(m_number), link).c_str());
    return rc == -ENOENT ? 0 : -rc;
}

void CXImage::WriteNodes(std::string* out) const
{
    // Each child's line is written before those of its own children, because LoadTree accepts a
    // node only when its parent has been read already. A child numbered 3 under node 1, named "Ab"
    // and without description, gives "node 3 1 4162 -". The root gets no line.
    for (const CXImage* child : m_children) {
        *out += "node " + std::to_string(child->m_number) + " " + std::to_string(m_number) + " " +
                Hex(child->m_name, sizeof child->m_name) + " " +
                Hex(child->m_description, sizeof child->m_description) + "\n";
        child->WriteNodes(out);
    }
}

// Writes the whole tree from the root, whichever node it is called on. The text goes to a second
// file that then replaces the old one, so a failed write leaves the previous tree in place.
// Callers hold the tree lock alone, and change the nodes first, then save. Returns a positive
// errno.
int CXImage::SaveTree()
{
    CXImage* root = Root();
    std::string text = "QXTREE 1\ncurrent " + std::to_string(root->m_current->m_number) + "\n";
    root->WriteNodes(&text);
    const std::string path = root->m_path + ".tree";
    const std::string temporary = path + ".new";
    // O_EXCL below refuses an existing file, so one left by an interrupted save has to go first.
    PAL_RemoveGuardedFile(temporary.c_str());
    int fd = OpenLockedFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -fd;
    int rc = PluginWriteAt(fd, text.data(), text.size(), 0, nullptr);
    // The data must reach the disk before the rename, or a crash could leave the tree's name on an
    // incomplete file.
    if (rc == 0 && fsync(fd) != 0)
        rc = -errno;
    close(fd);
    if (rc == 0)
        rc = PAL_RenameGuardedFile(temporary.c_str(), path.c_str());
    if (rc != 0)
        PAL_RemoveGuardedFile(temporary.c_str());
    return -rc;
}

int CXImage::LoadTree()
{
    std::ifstream in(m_path + ".tree");
    if (!in)
        return 0;  // no snapshots yet
    std::string line;
    if (!std::getline(in, line) || line != "QXTREE 1")
        return EINVAL;
    int current = -1;
    // Holds the nodes read so far, with the root first, and serves to look up parents, duplicate
    // numbers and the current node.
    std::vector<CXImage*> nodes{this};
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "current") {
            if (!(fields >> current))
                return EINVAL;
            continue;
        }
        int number = 0, parent = -1;
        std::string name, description;
        if (kind != "node" || !(fields >> number >> parent >> name >> description) || number <= 0)
            return EINVAL;
        auto owner = std::find_if(nodes.begin(), nodes.end(), [&](CXImage* n) { return n->m_number == parent; });
        bool taken = std::any_of(nodes.begin(), nodes.end(), [&](CXImage* n) { return n->m_number == number; });
        if (owner == nodes.end() || taken)
            return EINVAL;
        // The node joins its parent's children at once, so on any later error it is owned by the
        // tree and freed with it.
        auto* node = new CXImage(*owner, nullptr, nullptr);
        (*owner)->m_children.push_back(node);
        if (!Unhex(name, node->m_name, sizeof node->m_name) ||
            !Unhex(description, node->m_description, sizeof node->m_description))
            return EINVAL;
        // A snapshot whose layer is gone cannot be read as it was; an empty
        // one lost even the header every layer is made with.
        struct stat layer;
        if (::stat((LayerPrefix(number) + ".cdp").c_str(), &layer) != 0)
            return EINVAL;
        if (layer.st_size == 0)
            return ENODATA;
        int rc = node->OpenLayer(number, false);
        if (rc != 0)
            return rc;
        nodes.push_back(node);
    }
    // Resolved only after the loop, since the "current" line stands before the node lines it may
    // refer to.
    auto found = std::find_if(nodes.begin(), nodes.end(), [&](CXImage* n) { return n->m_number == current; });
    if (found == nodes.end())
        return EINVAL;
    m_current = *found;
    return 0;
}

ULONG CXImage::ExpandSize(LARGE_INTEGER size)
{
    CXImage* root = Root();
    std::unique_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (root->m_base == nullptr)
        return EBADF;
    // An equal size passes; only a smaller or negative one is refused.
    if (size.QuadPart < 0 || static_cast<ULONGLONG>(size.QuadPart) < root->m_size.load())
        return static_cast<ULONG>(RC_SIZE_SMALLER);
    if (root->m_readOnly)
        return EROFS;
    // Each layer was opened with the image's size as it was then, so the size may change only
    // while there are none.
    if (!root->m_children.empty())
        return static_cast<ULONG>(RC_EXPAND_HAS_SNAPSHOTS);
    const int rc = root->m_base->Grow(static_cast<uint64_t>(size.QuadPart));
    if (rc != 0)
        return static_cast<ULONG>(rc);
    // The new size is published only after the base has grown, so InRange never admits an offset
    // the base could not yet take.
    root->m_size.store(static_cast<ULONGLONG>(size.QuadPart));
    return 0;
}

bool CXImage::InRange(LARGE_INTEGER offset, ULONGLONG length) const
{
    if (offset.QuadPart < 0)
        return false;
    ULONGLONG start = static_cast<ULONGLONG>(offset.QuadPart);
    ULONGLONG size = Root()->m_size.load();
    // Compares by subtraction, as start + length could overflow. With size 100, offset 90 and
    // length 20, 10 bytes remain and the range is refused; offset 100 with length 0 is accepted.
    return start <= size && size - start >= length;
}

// Reads this node's view of the disk: its layer where it has one, else the base. ReadOwn, WriteOwn
// and ZeroOwn take no lock and check no range. Their callers hold the tree lock, which must not be
// taken again here, since ParentView comes back into ReadOwn in the middle of a read.
int CXImage::ReadOwn(uint64_t offset, ULONG length, void* buffer)
{
    if (m_layer != nullptr) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        return m_layer->VirtualRead(at, length, buffer) == 0 ? 0 : EIO;
    }
    if (m_base == nullptr)
        return EBADF;
    return m_base->Read(offset, length, buffer);
}

int CXImage::WriteOwn(uint64_t offset, ULONG length, const void* buffer)
{
    if (Root()->m_readOnly)
        return EROFS;
    if (m_layer != nullptr)
        return WriteLayer(m_layer.get(), offset, length, buffer);
    return m_base->Write(offset, length, buffer);
}

int CXImage::ZeroOwn(uint64_t offset, ULONGLONG length)
{
    if (m_layer == nullptr)
        return Root()->m_readOnly ? EROFS : m_base->Zero(offset, length);
    // In a layer, zeros have to be stored as data: a block the layer does not hold shows the
    // parent's data. 2.5 MiB go out as 1 MiB, 1 MiB and 0.5 MiB, and an error leaves the earlier
    // pieces zeroed.
    static const std::vector<uint8_t> zeros(kZeroChunk, 0);
    for (ULONGLONG done = 0; done < length;) {
        const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(kZeroChunk, length - done));
        int rc = WriteOwn(offset + done, n, zeros.data());
        if (rc != 0)
            return rc;
        done += n;
    }
    return 0;
}

ULONG CXImage::Read(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, void* event, ULONG zero,
                    ULONG* status)
{
    CXImage* root = Root();
    std::shared_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (root->m_base == nullptr || buffer == nullptr || !InRange(offset, length))
        return Report(EINVAL, length, done, status);
    // A call on the root means the served disk and goes to the current node; a call on a snapshot
    // node stays with that node. Write follows the same rule.
    CXImage* node = m_parent == nullptr ? m_current : this;
    return Report(static_cast<ULONG>(node->ReadOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer)), length,
                  done, status);
}

ULONG CXImage::Write(LARGE_INTEGER offset, ULONG length, const void* buffer, ULONG* done, void* event,
                     ULONG zero, ULONG* status)
{
    CXImage* root = Root();
    std::shared_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (root->m_base == nullptr || buffer == nullptr || !InRange(offset, length))
        return Report(EINVAL, length, done, status);
    CXImage* node = m_parent == nullptr ? m_current : this;
    return Report(static_cast<ULONG>(node->WriteOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer)),
                  length, done, status);
}

// Unlike Read, this does not go to the current node: on the root it gives the base image's own
// data, even while a snapshot is current.
int CXImage::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG)
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (buffer == nullptr || !InRange(offset, length))
        return EINVAL;
    return ReadOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer);
}

int CXImage::VirtualWrite(LARGE_INTEGER offset, ULONG length, const void* buffer, ULONG)
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (buffer == nullptr || !InRange(offset, length))
        return EINVAL;
    return WriteOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer);
}

int CXImage::ReadView(LARGE_INTEGER offset, ULONG length, void* buffer, uint32_t link)
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (buffer == nullptr || !InRange(offset, length))
        return EINVAL;
    // The root has no links' layers, so every link reads the base itself.
    if (m_parent == nullptr)
        return ReadOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer);
    int error = 0;
    SnapshotViewLayer* view = View(link, &error);
    return view != nullptr ? view->Read(offset, length, buffer) : error;
}

int CXImage::WriteView(LARGE_INTEGER offset, ULONG length, const void* buffer, uint32_t link)
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (buffer == nullptr || !InRange(offset, length))
        return EINVAL;
    // A write through a link stays in that link's layer and leaves the snapshot as it was. On the
    // root there is no such layer and the base is written; on a read-only image WriteOwn returns
    // EROFS.
    if (m_parent == nullptr || Root()->m_readOnly)
        return WriteOwn(static_cast<uint64_t>(offset.QuadPart), length, buffer);
    int error = 0;
    SnapshotViewLayer* view = View(link, &error);
    return view != nullptr ? view->Write(offset, length, buffer) : error;
}

BOOL CXImage::ZeroRange(LARGE_INTEGER offset, ULONGLONG length)
{
    CXImage* root = Root();
    std::shared_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (root->m_base == nullptr || !InRange(offset, length))
        return FALSE;
    // Acts on the current node, whichever node it is called on.
    return root->m_current->ZeroOwn(static_cast<uint64_t>(offset.QuadPart), length) == 0 ? TRUE : FALSE;
}

ULONG CXImage::Flush()
{
    CXImage* root = Root();
    std::shared_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (root->m_base == nullptr)
        return EBADF;
    // The current layer is flushed first and its error ends the call. The base follows even when a
    // layer is current, unless the image is read-only.
    if (root->m_current->m_layer != nullptr) {
        int rc = root->m_current->m_layer->Flush();
        if (rc != 0)
            return static_cast<ULONG>(rc);
    }
    if (root->m_readOnly)
        return 0;
    return static_cast<ULONG>(root->m_base->Flush());
}

CXImage* CXImage::GetCurrentNode()
{
    CXImage* root = Root();
    std::shared_lock<StripedSharedMutex> hold(root->m_treeLock);
    return root->m_current;
}

// Compares addresses only and never follows the given pointer. CheckNodeValid and SetCurrentNode
// can therefore test a handle whose node has already been deleted.
bool CXImage::InSubtree(const CXImage* node) const
{
    if (node == this)
        return true;
    for (const CXImage* child : m_children)
        if (child->InSubtree(node))
            return true;
    return false;
}

int CXImage::CheckNodeValid(CXImage* node)
{
    CXImage* root = Root();
    std::shared_lock<StripedSharedMutex> hold(root->m_treeLock);
    return node != nullptr && root->InSubtree(node) ? 1 : 0;
}

CXImage* CXImage::FindByName(const char* name, size_t length)
{
    // Both tests are needed: strncmp alone would let "ab" match a node named "abc", whose length
    // of 3 then rules it out. Callers pass a length above 0.
    if (strncmp(m_name, name, length) == 0 && strnlen(m_name, sizeof m_name) == length)
        return this;
    for (CXImage* child : m_children)
        if (CXImage* found = child->FindByName(name, length))
            return found;
    return nullptr;
}

// Adds an empty layer under this node, which need not be the current one. A name longer than the
// field is cut before it is compared, so two long names with the same beginning collide. A null or
// empty name gives the same code as a taken one.
int CXImage::CreateSnapshot(const char* name, const char* description, ULONG makeCurrent)
{
    CXImage* root = Root();
    std::unique_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (root->m_readOnly)
        return EROFS;
    const size_t length = name != nullptr ? strnlen(name, sizeof m_name - 1) : 0;
    if (length == 0 || root->FindByName(name, length) != nullptr)
        return RC_SNAPSHOT_NAME_EXISTS;
    const int number = NextLayerNumber();
    if (number < 0)
        return ENOSPC;
    auto* child = new CXImage(this, nullptr, description);
    // Copies no terminator and relies on the rest of the field being zero.
    memcpy(child->m_name, name, length);
    int rc = child->OpenLayer(number, true);
    if (rc != 0) {
        delete child;
        return rc;
    }
    m_children.push_back(child);
    CXImage* previous = root->m_current;
    // Without makeCurrent, writes to the served disk go on into the node that was current before.
    if (makeCurrent != 0)
        root->m_current = child;
    rc = SaveTree();
    if (rc != 0) {
        // Not recorded: the node does not stay.
        root->m_current = previous;
        // The child was appended last and the lock is still held, so the last entry is the one to
        // remove.
        m_children.pop_back();
        for (const std::string& file : child->LayerFiles()) PAL_RemoveGuardedFile(file.c_str());
        delete child;
    }
    return rc;
}

void CXImage::FillInfo(_SNAPSHOT_INFO* info) const
{
    memset(info, 0, sizeof(*info));
    // The handle is the node's address, good only as long as the node exists.
    info->Handle = reinterpret_cast<uintptr_t>(this);
    memcpy(info->Name, m_name, std::min(sizeof(info->Name), sizeof m_name));
    memcpy(info->Desp, m_description, std::min(sizeof(info->Desp), sizeof m_description));
}

int CXImage::GetSnapshotInfo(_SNAPSHOT_INFO* info)
{
    if (info == nullptr)
        return PELLARIX_ERR_UNKNOW;
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    FillInfo(info);
    return 0;
}

int CXImage::SetSnapshotInfo(_SNAPSHOT_INFO* info)
{
    if (info == nullptr)
        return PELLARIX_ERR_UNKNOW;
    CXImage* root = Root();
    std::unique_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (m_parent == nullptr)
        return PELLARIX_ERR_UNKNOW;  // the base image keeps no name
    const size_t length = strnlen(info->Name, std::min(sizeof info->Name, sizeof m_name - 1));
    // A hit on this node itself is allowed, so that the description can be changed while the name
    // stays.
    CXImage* other = length != 0 ? root->FindByName(info->Name, length) : nullptr;
    if (length == 0 || (other != nullptr && other != this))
        return RC_SNAPSHOT_NAME_EXISTS;
    // The old texts are kept to be put back if the tree cannot be saved; memory and tree file then
    // still agree.
    char name[sizeof m_name], description[sizeof m_description];
    memcpy(name, m_name, sizeof name);
    memcpy(description, m_description, sizeof description);
    memset(m_name, 0, sizeof m_name);
    memcpy(m_name, info->Name, length);
    // The precision limits how far Desp is read, as it may fill its field without a terminator.
    snprintf(m_description, sizeof m_description, "%.*s", static_cast<int>(sizeof info->Desp), info->Desp);
    int rc = SaveTree();
    if (rc != 0) {
        memcpy(m_name, name, sizeof name);
        memcpy(m_description, description, sizeof description);
    }
    return rc;
}

// Lists the direct children only. *size is in bytes: if the array is null or too small, it returns
// 0 and sets the size needed, so a caller asks once, allocates and asks again. Having no children
// is a success with size 0.
int CXImage::GetSnapshots(_SNAPSHOT_INFO* array, ULONG* size)
{
    if (size == nullptr)
        return 0;
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    const uint64_t needed = m_children.size() * sizeof(_SNAPSHOT_INFO);
    if (m_children.empty()) {
        *size = 0;
        return 1;
    }
    if (array == nullptr || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return 0;
    }
    *size = static_cast<ULONG>(needed);
    for (size_t i = 0; i < m_children.size(); ++i) m_children[i]->FillInfo(&array[i]);
    return 1;
}

int CXImage::SetCurrentNode(CXImage* node)
{
    CXImage* root = Root();
    std::unique_lock<StripedSharedMutex> hold(root->m_treeLock);
    if (node == nullptr || !root->InSubtree(node))
        return RC_UNKNOWN_HANDLE;
    CXImage* previous = root->m_current;
    root->m_current = node;
    int rc = SaveTree();
    if (rc != 0)
        root->m_current = previous;
    return rc;
}

int CXImage::RevertSnapshot()
{
    std::unique_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (m_layer == nullptr)
        return PELLARIX_ERR_UNKNOW;  // the base image has nothing to go back to
    if (Root()->m_readOnly)
        return EROFS;
    return m_layer->Discard();
}

int CXImage::CanBeDeleted()
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (m_parent == nullptr)
        return 0;
    // A node with children follows DeleteChainNode: as an only child it can go unless its parent
    // is current; otherwise a sibling must be able to stand in for it.
    if (!m_children.empty())
        return m_parent->m_children.size() == 1 ? (Root()->m_current != m_parent ? 1 : 0)
                                                : (m_parent->StandIn(this) != nullptr ? 1 : 0);
    if (m_parent->m_children.size() == 1)
        return 1;
    // A leaf with siblings can go unless it is the current node.
    return Root()->m_current == this ? 0 : 1;
}

int CXImage::CanBeCommited()
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    return m_parent != nullptr && m_children.empty() && m_parent->m_children.size() == 1 ? 1 : 0;
}

ULONGLONG CXImage::SpaceUsed()
{
    std::shared_lock<StripedSharedMutex> hold(Root()->m_treeLock);
    if (m_parent == nullptr)
        return 0;
    ULONGLONG bytes = 0;
    for (const std::string& file : LayerFiles()) {
        struct stat st;
        // Counts the space allocated, not the file length, so holes cost nothing: st_blocks is in
        // units of 512 bytes, and 8 of them make 4096. Files that cannot be examined are left out.
        if (lstat(file.c_str(), &st) == 0)
            bytes += static_cast<ULONGLONG>(st.st_blocks) * 512;
    }
    return bytes;
}

// Takes the child out of the list without deleting it; the caller then owns it and either deletes
// it or puts it back.
void CXImage::Unlink(CXImage* child)
{
    m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
}

// Copies every block this layer holds into the parent. The caller must hold the tree lock alone
// and make sure no other node depends on the parent's old data. If it stops halfway, this node
// still reads as before, since its own layer keeps all its blocks.
int CXImage::FoldLayerIntoParent()
{
    const uint64_t size = Root()->m_size.load();
    std::vector<uint8_t> block(m_layer->BlockSize());
    for (uint64_t number : m_layer->HeldBlocks()) {
        const uint64_t offset = number * block.size();
        if (offset >= size)
            continue;
        // The last block is cut at the image's end: with 65536-byte blocks and a size of 100000,
        // block 1 starts at 65536 and 34464 bytes are copied. A block starting at or past the end
        // is skipped above.
        const ULONG n = static_cast<ULONG>(std::min<uint64_t>(block.size(), size - offset));
        int rc = ReadOwn(offset, n, block.data());
        if (rc == 0)
            rc = m_parent->WriteOwn(offset, n, block.data());
        if (rc != 0)
            return rc;
    }
    return 0;
}

int CXImage::CommitSnapshot()
{
    CXImage* root = Root();
    std::unique_lock<StripedSharedMutex> hold(root->m_treeLock);
    // Only a leaf that is its parent's only child: no other node reads the
    // parent, so nothing but this node's own view is written.
    if (m_parent == nullptr || !m_children.empty() || m_parent->m_children.size() != 1)
        return PELLARIX_ERR_UNKNOW;
    if (root->m_readOnly)
        return EROFS;
    if (int rc = FoldLayerIntoParent(); rc != 0)
        return rc;  // the node stays whole: nothing is lost
    CXImage* parent = m_parent;
    // After the fold the parent reads the same as this node did, so the served disk does not
    // change.
    if (root->m_current == this)
        root->m_current = parent;
    parent->Unlink(this);
    int rc = SaveTree();
    // The file list and the root pointer are taken into locals because no member may be used after
    // the delete. The lock belongs to the root, which is never the node deleted here.
    const std::vector<std::string> files = LayerFiles();
    delete this;
    for (const std::string& file : files) PAL_RemoveGuardedFile(file.c_str());
    return rc;
}

int CXImage::DeleteNode(CXImage* child)
{
    CXImage* root = Root();
    std::unique_lock<StripedSharedMutex> hold(root->m_treeLock);
    // The pointer is looked up among the children before it is followed, so a stale or foreign
    // handle is refused.
    if (std::find(m_children.begin(), m_children.end(), child) == m_children.end())
        return PELLARIX_ERR_UNKNOW;
    if (!child->m_children.empty())
        return DeleteChainNode(child);
    CXImage* previous = root->m_current;
    // Deleting a current leaf drops its data, and the served disk goes back to what this node
    // holds.
    if (root->m_current == child)
        root->m_current = this;
    Unlink(child);
    // The tree is saved before the layer files are removed, so the stored tree does not name a
    // layer that is already gone. If saving fails, the child returns to the end of the list and
    // nothing is lost.
    int rc = SaveTree();
    if (rc != 0) {
        m_children.push_back(child);
        root->m_current = previous;
        return rc;
    }
    const std::vector<std::string> files = child->LayerFiles();
    delete child;
    for (const std::string& file : files) PAL_RemoveGuardedFile(file.c_str());
    return 0;
}

int CXImage::DeleteChainNode(CXImage* child)
{
    // A snapshot with snapshots under it (a schedule's oldest) goes when it
    // is its parent's only child: its layer is folded into the parent and
    // its children move up, so every view that remains reads as before. The
    // parent must not be current, or the served disk would change.
    CXImage* root = Root();
    if (root->m_readOnly)
        return EROFS;
    if (m_children.size() != 1)
        return TakeOverSibling(child);
    if (root->m_current == this)
        return PELLARIX_ERR_UNKNOW;
    if (int rc = child->FoldLayerIntoParent(); rc != 0)
        return rc;  // the node stays whole: nothing is lost
    // The list holds just the child being deleted, so clearing it unlinks that child.
    m_children.clear();
    for (CXImage* grandchild : child->m_children) {
        grandchild->m_parent = this;
        // Both pointers have to move: m_parent serves the tree's structure, while the view's
        // pointer decides where the layer reads what it does not hold.
        grandchild->m_view->parent = this;
        m_children.push_back(grandchild);
    }
    // Otherwise deleting the child would delete the grandchildren that have just moved up.
    child->m_children.clear();
    if (root->m_current == child)
        root->m_current = this;
    const int rc = SaveTree();
    const std::vector<std::string> files = child->LayerFiles();
    delete child;
    for (const std::string& file : files) PAL_RemoveGuardedFile(file.c_str());
    return rc;
}

CXImage* CXImage::StandIn(const CXImage* child) const
{
    const CXImage* root = Root();
    // The sibling must be a leaf with an empty layer, so that it reads exactly as the parent does.
    // It must not be current either, because TakeOverSibling deletes its node and m_current would
    // be left pointing at it.
    for (CXImage* sibling : m_children)
        if (sibling != child && sibling->m_children.empty() && sibling != root->m_current &&
            sibling->m_layer != nullptr && sibling->m_layer->HeldBlocks().empty())
            return sibling;
    return nullptr;
}

int CXImage::TakeOverSibling(CXImage* child)
{
    // The parent's data is also another snapshot's (one taken without going
    // to it). When that sibling holds no data of its own and nothing under
    // it, both read the parent as taken: the deleted node keeps its layer
    // and children and carries the sibling's name instead, and the sibling's
    // node goes. Its links' layers move along with its name.
    CXImage* sibling = StandIn(child);
    // Example: a parent has A, with C under it, and an empty B. Deleting A leaves A's node with C
    // below it but under B's name, and B's node goes. The handle of A stays valid and that of B
    // does not.
    if (sibling == nullptr)
        return PELLARIX_ERR_UNKNOW;
    {
        std::lock_guard<std::mutex> closing(child->m_viewsLock);
        // The links' layers are closed before their files are removed or renamed below. Those that
        // are kept open again at their next use, through View.
        child->m_viewLayers.clear();
    }
    {
        std::lock_guard<std::mutex> closing(sibling->m_viewsLock);
        sibling->m_viewLayers.clear();
    }
    char name[sizeof m_name], description[sizeof m_description];
    memcpy(name, child->m_name, sizeof name);
    memcpy(description, child->m_description, sizeof description);
    memcpy(child->m_name, sibling->m_name, sizeof name);
    memcpy(child->m_description, sibling->m_description, sizeof description);
    Unlink(sibling);
    if (const int rc = SaveTree(); rc != 0) {
        m_children.push_back(sibling);
        memcpy(child->m_name, name, sizeof name);
        memcpy(child->m_description, description, sizeof description);
        return rc;
    }
    const std::string from = LayerPrefix(sibling->m_number), to = LayerPrefix(child->m_number);
    // The links of the deleted snapshot go with it, which also frees the names that the sibling's
    // files are about to take.
    for (const std::string& file : SnapshotViewFiles(to)) PAL_RemoveGuardedFile(file.c_str());
    for (const std::string& file : SnapshotViewFiles(from))
        PAL_RenameGuardedFile(file.c_str(), (to + file.substr(from.size())).c_str());
    // Listed after the renames, so it covers the sibling's own layer file and any link file that
    // could not be moved.
    const std::vector<std::string> files = sibling->LayerFiles();
    delete sibling;
    for (const std::string& file : files) PAL_RemoveGuardedFile(file.c_str());
    return 0;
}
