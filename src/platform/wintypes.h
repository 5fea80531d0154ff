// Win32-style base types on POSIX. Stored and wire records embed these, so
// every width is fixed: LONG, ULONG, DWORD and BOOL are 32-bit everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef int32_t INT;
typedef uint32_t UINT;
// The native long is 64 bits on 64-bit Linux, so LONG must not be declared through it.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint64_t DWORD64;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// wchar_t is 32 bits on Linux, so L"" literals do not fit this type; u"" literals do.
typedef char16_t WCHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE HMODULE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef ULONG* PULONG;
typedef int SOCKET;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The step through intptr_t widens -1 to pointer size, setting all the bits. The value is not
// null, so a null test does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// Wait results of this layer (not the Win32 values).
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 64u
#define WAIT_FAILED 96u

// CreateFile dispositions.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
// All bits are set, so compare with this value before testing a single attribute: masking it with
// FILE_ATTRIBUTE_DIRECTORY would also give non-zero.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#pragma pack(push, 1)

// The low word comes first, which matches QuadPart on a little-endian machine only: QuadPart
// 0x100000002 reads as LowPart 2 and HighPart 1. The sign sits in HighPart.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
static_assert(sizeof(ULARGE_INTEGER) == 8);

// A count of 100 ns units since 1601-01-01 00:00 UTC.
struct _FILETIME {
    // Packing gives the record an alignment of 1, so join the two words by shifting instead of
    // reading them through a 64-bit pointer.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef _FILETIME FILETIME;
typedef _FILETIME* LPFILETIME;
static_assert(sizeof(FILETIME) == 8);

// Eight 32-bit fields; the record travels inside stored records.
struct _SYSTEMTIME {
    // Win32 has 16-bit fields here and a record of 16 bytes; this one is 32 bytes, so the two
    // layouts cannot be copied onto each other.
    DWORD wYear;
    DWORD wMonth;
    DWORD wDayOfWeek;
    DWORD wDay;
    DWORD wHour;
    DWORD wMinute;
    DWORD wSecond;
    DWORD wMilliseconds;
};
typedef _SYSTEMTIME SYSTEMTIME;
typedef _SYSTEMTIME* LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 32);
static_assert(offsetof(SYSTEMTIME, wMilliseconds) == 28);

#pragma pack(pop)

// Only the two offset words are used: one little-endian 64-bit byte offset.
struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // Pointer shares its storage with both offset words, so setting one form overwrites the other.
    // The 32 bytes asserted below hold only with 8-byte pointers.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
};
typedef _OVERLAPPED OVERLAPPED;
typedef _OVERLAPPED* LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32);

// A recursive POSIX mutex.
typedef pthread_mutex_t CRITICAL_SECTION;
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

struct _LIST_ENTRY {
    _LIST_ENTRY* Flink;
    _LIST_ENTRY* Blink;
};
typedef _LIST_ENTRY LIST_ENTRY;
typedef _LIST_ENTRY* PLIST_ENTRY;

// Steps back from a member to the record holding it: a field at offset 16 found at 0x1010 gives
// 0x1000. Nothing checks that address really lies in such a record.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((char*)(address) - offsetof(type, field)))

inline uint64_t OverlappedOffset(const OVERLAPPED* o)
{
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Offset 0x10 with OffsetHigh 1 gives 0x100000010.
    return (uint64_t)o->u.s.Offset | ((uint64_t)o->u.s.OffsetHigh << 32);
}

inline void SetOverlappedOffset(OVERLAPPED* o, uint64_t offset)
{
    o->u.s.Offset = (DWORD)offset;
    o->u.s.OffsetHigh = (DWORD)(offset >> 32);
}
