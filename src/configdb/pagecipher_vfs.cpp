// The cipher layer over SQLite's unix VFS. Each open file is our header
// followed by the unix layer's own file object, to which everything but the
// byte transfers is delegated.
#include "configdb/pagecipher_vfs.h"

#include "configdb/pagecipher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>
#include <vector>

namespace {

sqlite3_vfs* g_unix = nullptr;  // the wrapped layer
sqlite3_vfs g_cipherVfs;

struct CipherFile {
    sqlite3_file base;
    sqlite3_file* real;   // the unix layer's file, right after this header
    int64_t chunkSize;    // SQLITE_FCNTL_CHUNK_SIZE, kept here not below
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CipherFile*>(f)->real; }

// The unix file seen as cipher storage. A short read tells only that the
// file ended, so the real size is asked for to count the bytes present.
struct RealStorage : CipherStorage {
    explicit RealStorage(sqlite3_file* real) : real(real) {}
    int64_t ReadRaw(void* buffer, size_t length, uint64_t offset) override
    {
        int rc = real->pMethods->xRead(real, buffer, (int)length, (sqlite3_int64)offset);
        if (rc == SQLITE_OK) return (int64_t)length;
        if (rc != SQLITE_IOERR_SHORT_READ) return -(int64_t)rc;
        sqlite3_int64 size = 0;
        rc = real->pMethods->xFileSize(real, &size);
        if (rc != SQLITE_OK) return -(int64_t)rc;
        if ((uint64_t)size <= offset) return 0;
        uint64_t present = (uint64_t)size - offset;
        return (int64_t)(present < length ? present : length);
    }
    int64_t WriteRaw(const void* buffer, size_t length, uint64_t offset) override
    {
        int rc = real->pMethods->xWrite(real, buffer, (int)length, (sqlite3_int64)offset);
        if (rc == SQLITE_OK) return (int64_t)length;
        if (rc == SQLITE_FULL) return 0;
        return -(int64_t)rc;
    }
    sqlite3_file* real;
};

int cipher_close(sqlite3_file* f)
{
    return real_of(f)->pMethods->xClose(real_of(f));
}

int cipher_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    RealStorage storage(real_of(f));
    int64_t got = CipherRead(storage, (uint64_t)offset, buffer, (size_t)amount);
    if (got < 0) return (int)-got;
    return got == amount ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
}

int cipher_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    RealStorage storage(real_of(f));
    int64_t put = CipherWrite(storage, (uint64_t)offset, buffer, (size_t)amount);
    if (put < 0) return (int)-put;
    return put == amount ? SQLITE_OK : SQLITE_FULL;
}

// Whole blocks only: cutting inside a block would leave a tail that no
// longer deciphers, so the cut is rounded up to the block boundary.
int cipher_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    sqlite3_int64 rounded = (size + (sqlite3_int64)kCipherBlock - 1) & ~(sqlite3_int64)(kCipherBlock - 1);
    return real_of(f)->pMethods->xTruncate(real_of(f), rounded);
}

int cipher_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }

int cipher_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int cipher_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int cipher_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }

int cipher_check_reserved(sqlite3_file* f, int* out)
{
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

// Extends the file to the hinted size in whole chunks with enciphered zero
// blocks, so the new space reads back as zeros.
int size_hint(CipherFile* file, sqlite3_int64 hint)
{
    if (file->chunkSize <= 0) return SQLITE_OK;
    sqlite3_int64 target = ((hint + file->chunkSize - 1) / file->chunkSize) * file->chunkSize;
    sqlite3_int64 size = 0;
    int rc = file->real->pMethods->xFileSize(file->real, &size);
    if (rc != SQLITE_OK) return rc;
    if (target <= size) return SQLITE_OK;

    const size_t kStep = 64 * 1024;
    std::vector<unsigned char> zeros(kStep, 0);
    RealStorage storage(file->real);
    for (sqlite3_int64 at = size; at < target;) {
        size_t n = (size_t)std::min<sqlite3_int64>((sqlite3_int64)kStep, target - at);
        std::memset(zeros.data(), 0, n);
        if (CipherWrite(storage, (uint64_t)at, zeros.data(), n) != (int64_t)n) return SQLITE_IOERR_WRITE;
        at += (sqlite3_int64)n;
    }
    return SQLITE_OK;
}

int cipher_file_control(sqlite3_file* f, int op, void* arg)
{
    CipherFile* file = reinterpret_cast<CipherFile*>(f);
    switch (op) {
    case SQLITE_FCNTL_CHUNK_SIZE:
        // Kept here: the unix layer would otherwise extend and round files
        // with plaintext zeros behind the cipher's back.
        file->chunkSize = *static_cast<int*>(arg);
        return SQLITE_OK;
    case SQLITE_FCNTL_SIZE_HINT:
        return size_hint(file, *static_cast<sqlite3_int64*>(arg));
    case SQLITE_FCNTL_MMAP_SIZE:
        // Mapping would hand the engine ciphertext: it stays off.
        *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    default:
        return file->real->pMethods->xFileControl(file->real, op, arg);
    }
}

int cipher_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }

int cipher_device_characteristics(sqlite3_file* f)
{
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// Version 1 methods: without xShmMap the engine cannot use WAL, without
// xFetch it never maps the file.
const sqlite3_io_methods kCipherMethods = {
    1,
    cipher_close,
    cipher_read,
    cipher_write,
    cipher_truncate,
    cipher_sync,
    cipher_file_size,
    cipher_lock,
    cipher_unlock,
    cipher_check_reserved,
    cipher_file_control,
    cipher_sector_size,
    cipher_device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A new database or journal file is made owner-only before the unix layer
// opens it (which would create it with the umask's default mode).
void precreate_private(const char* path)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

int cipher_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags)
{
    CipherFile* file = reinterpret_cast<CipherFile*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->chunkSize = 0;
    // Exclusive opens must create the file themselves; the unix layer makes
    // its delete-on-close temporary files owner-only already.
    if (name && (flags & SQLITE_OPEN_CREATE) && !(flags & SQLITE_OPEN_EXCLUSIVE) &&
        (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)))
        precreate_private(name);
    int rc = g_unix->xOpen(g_unix, name, file->real, flags, outFlags);
    file->base.pMethods = (rc == SQLITE_OK && file->real->pMethods) ? &kCipherMethods : nullptr;
    return rc;
}

// Everything but opening files is the unix layer's own work.
int cipher_delete(sqlite3_vfs*, const char* name, int syncDir) { return g_unix->xDelete(g_unix, name, syncDir); }
int cipher_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_unix->xAccess(g_unix, name, flags, out); }
int cipher_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) { return g_unix->xFullPathname(g_unix, name, n, out); }
void* cipher_dl_open(sqlite3_vfs*, const char* name) { return g_unix->xDlOpen(g_unix, name); }
void cipher_dl_error(sqlite3_vfs*, int n, char* msg) { g_unix->xDlError(g_unix, n, msg); }
void (*cipher_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_unix->xDlSym(g_unix, h, sym); }
void cipher_dl_close(sqlite3_vfs*, void* h) { g_unix->xDlClose(g_unix, h); }
int cipher_randomness(sqlite3_vfs*, int n, char* out) { return g_unix->xRandomness(g_unix, n, out); }
int cipher_sleep(sqlite3_vfs*, int us) { return g_unix->xSleep(g_unix, us); }
int cipher_current_time(sqlite3_vfs*, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int cipher_last_error(sqlite3_vfs*, int n, char* out) { return g_unix->xGetLastError(g_unix, n, out); }
int cipher_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_unix->xCurrentTimeInt64(g_unix, out); }

int register_vfs()
{
    g_unix = sqlite3_vfs_find("unix");
    if (!g_unix) return SQLITE_ERROR;
    std::memset(&g_cipherVfs, 0, sizeof g_cipherVfs);
    g_cipherVfs.iVersion = 2;
    g_cipherVfs.szOsFile = (int)sizeof(CipherFile) + g_unix->szOsFile;
    g_cipherVfs.mxPathname = g_unix->mxPathname;
    g_cipherVfs.zName = kPageCipherVfsName;
    g_cipherVfs.xOpen = cipher_open;
    g_cipherVfs.xDelete = cipher_delete;
    g_cipherVfs.xAccess = cipher_access;
    g_cipherVfs.xFullPathname = cipher_full_pathname;
    g_cipherVfs.xDlOpen = cipher_dl_open;
    g_cipherVfs.xDlError = cipher_dl_error;
    g_cipherVfs.xDlSym = cipher_dl_sym;
    g_cipherVfs.xDlClose = cipher_dl_close;
    g_cipherVfs.xRandomness = cipher_randomness;
    g_cipherVfs.xSleep = cipher_sleep;
    g_cipherVfs.xCurrentTime = cipher_current_time;
    g_cipherVfs.xGetLastError = cipher_last_error;
    g_cipherVfs.xCurrentTimeInt64 = cipher_current_time64;
    return sqlite3_vfs_register(&g_cipherVfs, 0);
}

}  // namespace

int PageCipherVfsRegister()
{
    static std::once_flag once;
    static int result = SQLITE_ERROR;
    std::call_once(once, [] { result = register_vfs(); });
    return result;
}
