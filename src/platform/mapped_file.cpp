#include "platform/mapped_file.h"

#include <setjmp.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The copy under way on this thread, where a SIGBUS goes back to. Only the
// signal handler reads it, so it is volatile: an optimising compiler would
// otherwise drop the store made before the copy as never read.
thread_local sigjmp_buf* volatile t_copyJump = nullptr;
struct sigaction g_previous;
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
// Bytes mapped by every CMappedFile of the process.
std::atomic<uint64_t> g_mappedBytes{0};

bool TakeAddressSpace(uint64_t bytes)
{
    uint64_t now = g_mappedBytes.load();
    do {
        if (bytes > CMappedFile::kAddressBudget - now)
            return false;
    } while (!g_mappedBytes.compare_exchange_weak(now, now + bytes));
    return true;
}

void OnBusError(int, siginfo_t*, void*)
{
    if (sigjmp_buf* jump = t_copyJump) {
        t_copyJump = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not a mapped copy: the fault repeats under whatever handled it before.
    sigaction(SIGBUS, &g_previous, nullptr);
}

void InstallHandlerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        // Not deferred: the jump leaves the handler without restoring the
        // signal mask, and a later fault must still be delivered.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previous);
    });
}

// A copy to or from a mapping; false when a page of it raised SIGBUS.
bool GuardedCopy(void* to, const void* from, size_t length)
{
    // An empty transfer may come with no buffer at all (a write of no blocks).
    if (length == 0) return true;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) return false;
    t_copyJump = &jump;
    // The fences keep the copy between the two stores: the compiler may not
    // move memory accesses across them.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(to, from, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_copyJump = nullptr;
    return true;
}

}  // namespace

bool CMappedFile::Map(int fd, uint64_t bytes, bool writable)
{
    Unmap();
    struct stat st;
    if (bytes == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Unmapped, the file's size still tells a cut.
    m_fd = fd;
    m_fileBytes = std::min<uint64_t>(bytes, static_cast<uint64_t>(st.st_size));
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own copy cannot give a fault back: transfers use the
    // file's system calls.
    return false;
#endif
    if (writable && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) writable = false;
    if (!TakeAddressSpace(bytes)) return false;
    InstallHandlerOnce();
    void* base = mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_NORESERVE,
                      fd, 0);
    if (base == MAP_FAILED) {
        g_mappedBytes -= bytes;
        return false;
    }
    m_base = static_cast<unsigned char*>(base);
    m_bytes = bytes;
    m_writable = writable;
    return true;
}

void CMappedFile::Unmap()
{
    if (m_base != nullptr) {
        munmap(m_base, m_bytes);
        g_mappedBytes -= m_bytes;
    }
    m_fd = -1;
    m_fileBytes = 0;
    m_base = nullptr;
    m_bytes = 0;
    m_writable = false;
    m_cut = false;
    m_loadedKnown = 0;
}

bool CMappedFile::Copy(uint64_t offset, size_t length, void* out) const
{
    return Within(offset, length) && GuardedCopy(out, m_base + offset, length);
}

bool CMappedFile::Store(uint64_t offset, size_t length, const void* in) const
{
    return m_writable && Within(offset, length) && GuardedCopy(m_base + offset, in, length);
}

bool CMappedFile::Holds(uint64_t end, uint64_t known) const
{
    if (m_fd < 0 || known == 0 || end > known)
        return true;
    if (m_cut.load(std::memory_order_relaxed))
        return false;
    // A file cut below the page of its last known byte loses that page,
    // and no write of ours grows it back that far; a cut within that page
    // leaves it, so a range reaching into it asks the size.
    unsigned char last;
    if (m_base != nullptr && known <= m_bytes && end <= LastPageStart(known) &&
        GuardedCopy(&last, m_base + known - 1, 1)) {
        // Stored only when new: every writer passes here.
        if (m_loadedKnown.load(std::memory_order_relaxed) != known)
            m_loadedKnown.store(known, std::memory_order_relaxed);
        return true;
    }
    return !CutSince(known);
}

bool CMappedFile::CutSince(uint64_t known) const
{
    uint64_t bytes = 0;
    if (!SizeNow(&bytes) || bytes >= known)
        return false;
    m_cut.store(true, std::memory_order_relaxed);
    return true;
}

uint64_t CMappedFile::LastPageStart(uint64_t known)
{
    return known == 0 ? 0 : (known - 1) & ~uint64_t(kPage - 1);
}

bool CMappedFile::SizeNow(uint64_t* bytes) const
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return false;
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

int CMappedFile::ReserveWithin(uint64_t offset, size_t length) const
{
    for (;;) {
        if (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
            return 0;
        if (errno != EINTR)
            return errno == ENOSYS ? -EOPNOTSUPP : -errno;
    }
}
