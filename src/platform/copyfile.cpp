// CopyFile: a real byte copy, which the event log's rotation and export rely on.
#include "platform/winfile.h"

#include "platform/fileio.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kCopyChunk = 1u << 20;

// Copies from the current positions of both descriptors to the end of the source.
bool CopyContents(int from, int to)
{
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        FileTransfer in = ReadFully(from, buffer.data(), buffer.size(), nullptr);
        if (in.failed)
            return false;
        if (in.done == 0)
            return true;
        if (WriteFully(to, buffer.data(), in.done, nullptr).failed)
            return false;
    }
}

}  // namespace

BOOL CopyFile(LPCSTR existing, LPCSTR newFile, BOOL failIfExists)
{
    if (existing == nullptr || newFile == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    int from = open(existing, O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return FALSE;
    struct stat st;
    int statError = fstat(from, &st) != 0 ? errno : 0;
    if (statError == 0 && !S_ISREG(st.st_mode))
        statError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (statError != 0) {
        int err = statError;
        close(from);
        errno = err;
        return FALSE;
    }
    // The copy is written to a new file of its own and renamed into place
    // once whole: never through an existing file's pages (a hard link, a
    // library a process has mapped), and a failure leaves the old file.
    std::string made = failIfExists ? std::string(newFile) : std::string(newFile) + ".copy-XXXXXX";
    int to = failIfExists ? open(newFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777)
                          : mkostemp(made.data(), O_CLOEXEC);
    if (to < 0) {
        int err = errno;
        close(from);
        errno = err;
        return FALSE;
    }
    bool ok = fchmod(to, st.st_mode & 0777) == 0 && CopyContents(from, to) && fsync(to) == 0;
    int err = errno;
    close(from);
    if (close(to) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && !failIfExists && rename(made.c_str(), newFile) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(made.c_str());  // only the file this call made
        errno = err;
        return FALSE;
    }
    return TRUE;
}
