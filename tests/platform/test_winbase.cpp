// Critical sections, interlocked counters, errors, time conversions, host
// information and aligned memory.
#include <sys/time.h>
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), independent of the C library's calendar code.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month formula.
    y -= m <= 2;
    // Integer division truncates toward zero, so negative years are shifted by 399 first to round
    // down: -1 gives era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March as 0, and 153 days in every five months give the month
    // starts: 1 March is day 0, 1 January is 1532 / 5 = 306. Adding -3 to an unsigned month wraps
    // but still gives the right sum.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and the last term moves day zero to 1970-01-01. That
    // date has era 4, year 369 and day 306, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

uint64_t FileTimeValue(const FILETIME& ft)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 places is
    // undefined.
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME MakeFileTime(uint64_t v)
{
    // The low half comes first in the structure, and the cast to DWORD drops the upper bits for
    // it.
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// The fields are DWORD so that they can go straight into the braces of a SYSTEMTIME without a
// narrowing error.
struct CivilCase {
    DWORD year, month, day, hour, minute, second;
};

}  // namespace

TEST(Interlocked, ReturnsOldForIncrementAndNewForDecrement)
{
    volatile LONG c = 5;
    // The increment gives the value from before the change, while the decrement gives the one
    // after it, so both calls return 5 as c goes to 6 and back. The add also gives the old value.
    EXPECT_EQ(InterlockedIncrement(&c), 5);
    EXPECT_EQ(c, 6);
    EXPECT_EQ(InterlockedDecrement(&c), 5);
    EXPECT_EQ(c, 5);
    EXPECT_EQ(InterlockedExchangeAdd(&c, 32), 5);
    EXPECT_EQ(c, 37);

    volatile LONG zero = 0;
    EXPECT_EQ(InterlockedIncrement(&zero), 0);
    // The step from 1 to 0 returns 0, so a caller can recognise the last release from the
    // decrement's result alone.
    EXPECT_EQ(InterlockedDecrement(&zero), 0);
    EXPECT_EQ(InterlockedDecrement(&zero), -1);
}

TEST(Interlocked, ConcurrentCountersGiveExactTotals)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 1000000;
    // volatile does not make an update atomic, so exact totals depend entirely on the functions.
    // The largest total, 24 million, fits easily in 32 bits.
    volatile LONG up = 0, down = 0, added = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&up);
                InterlockedDecrement(&down);
                InterlockedExchangeAdd(&added, 3);
            }
        });
    }
    // The totals may be read only after every thread has been joined.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(up, kThreads * kRounds);
    EXPECT_EQ(down, -kThreads * kRounds);
    EXPECT_EQ(added, 3 * kThreads * kRounds);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));

    BOOL otherGot = TRUE;
    // The attempt needs another thread because the holder would simply enter again. Joining at
    // once makes otherGot ready to read.
    std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGot);

    // Entered twice: one leave is not enough to let another thread in.
    LeaveCriticalSection(&cs);
    std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGot);

    LeaveCriticalSection(&cs);
    // The helper must leave what it took before it ends, or the section would still be held when
    // it is deleted.
    std::thread([&] {
        otherGot = TryEnterCriticalSection(&cs);
        if (otherGot)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(otherGot);
    DeleteCriticalSection(&cs);
}

// Whether another thread can take cs now.
static bool FreeForOthers(CRITICAL_SECTION* cs)
{
    bool got = false;
    // The try runs on a new thread so that a level held by the caller counts as taken, and a
    // successful try is undone at once. The answer describes only that moment.
    std::thread([&] {
        got = TryEnterCriticalSection(cs);
        if (got)
            LeaveCriticalSection(cs);
    }).join();
    return got;
}

TEST(CriticalSection, GuardLeavesByEveryWayOutOfItsScope)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // The lambda has two return statements, and the guard has to release the section through each
    // of them.
    const auto returnEarly = [&](bool early) {
        CriticalSectionGuard hold(&cs);
        EXPECT_FALSE(FreeForOthers(&cs));
        if (early)
            return 1;
        return 2;
    };
    EXPECT_EQ(returnEarly(true), 1);
    EXPECT_TRUE(FreeForOthers(&cs));
    EXPECT_EQ(returnEarly(false), 2);
    EXPECT_TRUE(FreeForOthers(&cs));
    // Stack unwinding destroys the guard before the exception reaches the handler, so the section
    // must be free again right after this check.
    EXPECT_THROW(
        {
            CriticalSectionGuard hold(&cs);
            throw std::runtime_error("thrown under the guard");
        },
        std::runtime_error);
    EXPECT_TRUE(FreeForOthers(&cs));
    {
        // Nested in a section the thread holds already: leaves one level.
        CriticalSectionGuard outer(&cs);
        {
            CriticalSectionGuard inner(&cs);
        }
        // Two levels were entered and the inner guard gave back one, so other threads must still
        // be kept out.
        EXPECT_FALSE(FreeForOthers(&cs));
    }
    EXPECT_TRUE(FreeForOthers(&cs));
    DeleteCriticalSection(&cs);
}

TEST(LastError, IsNegatedErrno)
{
    ASSERT_LT(open("/nonexistent-dir-for-core-test/x", O_RDONLY), 0);
    EXPECT_EQ(GetLastError(), -ENOENT);
    // Asking again gives the same answer: reading the error does not clear it.
    EXPECT_EQ(GetLastError(), -2);
    // The socket form reads the same errno, so setting it directly is enough to test it.
    errno = EACCES;
    EXPECT_EQ(WSAGetLastError(), -13);
}

TEST(TimeConversion, SystemTimeAgreesWithCivilArithmetic)
{
    // The dates are edges: the start of FILETIME, the Unix epoch and the second before it, a leap
    // day, a century year without one, and 2038-01-19 03:14:08, which is 2^31 seconds and no
    // longer fits a signed 32-bit count.
    const CivilCase cases[] = {
        {1601, 1, 1, 0, 0, 0},    {1970, 1, 1, 0, 0, 0},     {2100, 3, 1, 12, 30, 45},
        {2024, 2, 29, 23, 59, 59}, {2038, 1, 19, 3, 14, 8}, {1969, 12, 31, 23, 59, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        // Times before 1970 come out negative: 1969-12-31 23:59:59 is -86400 + 86399 = -1.
        int64_t seconds = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
                          c.minute * 60 + c.second;
        // Day of week and milliseconds do not take part.
        SYSTEMTIME st{c.year, c.month, 6, c.day, c.hour, c.minute, c.second, 999};
        time_t t = 0;
        SystemTimeToTimet(&st, &t);
        EXPECT_EQ(static_cast<int64_t>(t), seconds);

        FILETIME ft{};
        EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
        // The offset is added while the value is still signed, so 1601 comes to exactly 0 and only
        // then becomes unsigned.
        uint64_t expected = static_cast<uint64_t>(seconds * 10000000 + 116444736000000000LL);
        EXPECT_EQ(FileTimeValue(ft), expected);
        EXPECT_EQ(FileTimeToPOSIX(&ft), t);
    }
}

TEST(TimeConversion, EpochsAndRounding)
{
    SYSTEMTIME start{1601, 1, 1, 1, 0, 0, 0, 0};
    FILETIME ft{};
    SystemTimeToFileTime(&start, &ft);
    EXPECT_EQ(FileTimeValue(ft), 0u);

    TimetToFileTime(0, &ft);
    EXPECT_EQ(FileTimeValue(ft), FILETIME_UNIX_EPOCH);
    POSIXTimeToFileTime(1, &ft);
    EXPECT_EQ(FileTimeValue(ft), FILETIME_UNIX_EPOCH + 10000000);

    // Nanoseconds round to the nearest 100, halves upward: 149 gives 1 and 150 gives 2. The last
    // row carries a whole second into the result.
    struct {
        long nanoseconds;
        uint64_t units;
    } rounding[] = {{0, 0}, {49, 0}, {50, 1}, {149, 1}, {150, 2}, {999999999, 10000000}};
    for (const auto& r : rounding) {
        timespec ts{10, r.nanoseconds};
        POSIXTimeSpecToFileTime(&ts, &ft);
        EXPECT_EQ(FileTimeValue(ft), FILETIME_UNIX_EPOCH + 100000000 + r.units) << r.nanoseconds;
    }

    // Back to seconds truncates toward zero on both sides of 1970.
    FILETIME later = MakeFileTime(FILETIME_UNIX_EPOCH + 19999999);
    EXPECT_EQ(FileTimeToPOSIX(&later), 1);
    FILETIME earlier = MakeFileTime(FILETIME_UNIX_EPOCH - 19999999);
    time_t t = 0;
    FileTimeToTime_t(&earlier, &t);
    EXPECT_EQ(t, -1);
}

TEST(TimeConversion, OutOfRangeFieldsAreNormalised)
{
    // Day 32 is carried over the end of the month and of the year rather than rejected.
    SYSTEMTIME st{2023, 12, 0, 32, 0, 0, 0, 0};  // 32 December = 1 January
    time_t t = 0;
    SystemTimeToTimet(&st, &t);
    EXPECT_EQ(t, DaysFromCivil(2024, 1, 1) * 86400);
}

TEST(CurrentTime, SystemTimeFieldsMatchTheClock)
{
    // time() reads the coarse clock, which can lag the one GetSystemTime reads
    // by a tick; bracket with the precise clock instead.
    auto now = [] {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        return static_cast<time_t>(tv.tv_sec);
    };
    // The reading is bracketed by two others, so the check holds even if a second passes in
    // between.
    time_t before = now();
    SYSTEMTIME st{};
    GetSystemTime(&st);
    time_t after = now();
    time_t t = 0;
    SystemTimeToTimet(&st, &t);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_LT(st.wMilliseconds, 1000u);
    struct tm tm {};
    // The weekday is worked out again from the converted seconds, which checks a field that the
    // conversion itself ignores.
    gmtime_r(&t, &tm);
    EXPECT_EQ(st.wDayOfWeek, static_cast<DWORD>(tm.tm_wday));

    SYSTEMTIME local{};
    // The local zone is not known here, so only the ranges of the fields are checked.
    GetLocalTime(&local);
    EXPECT_GE(local.wMonth, 1u);
    EXPECT_LE(local.wMonth, 12u);
    EXPECT_LT(local.wDayOfWeek, 7u);
    EXPECT_LT(local.wMilliseconds, 1000u);
}

TEST(CurrentTime, TickCountIsWallClockMillisecondsCut)
{
    // The multiplication is done in 64 bits and then cut to the low 32, the same wrap the tick
    // count has. A wrap between the readings does no harm: 10 - 4294967290 is 16 in 32 bits.
    DWORD before = static_cast<DWORD>(static_cast<uint64_t>(time(nullptr)) * 1000);
    DWORD tick = GetTickCount();
    // Unsigned 32-bit difference, as callers take it; under a minute apart.
    EXPECT_LT(static_cast<DWORD>(tick - before), 60000u);
}

TEST(Host, ModuleFileNameIsTheExecutableAndTruncates)
{
    char full[4096];
    DWORD len = GetModuleFileName(nullptr, full, sizeof(full));
    ASSERT_GT(len, 4u);
    EXPECT_EQ(strlen(full), len);
    // This ties the test to its binary: the executable's path must contain this name.
    EXPECT_NE(std::string(full).find("test_winbase"), std::string::npos);

    char small[8];
    memset(small, 'x', sizeof(small));
    // A size of 5 leaves room for four characters and the terminator. The result counts the
    // characters written, not the length needed.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, 5), 4u);
    EXPECT_EQ(std::string(small), std::string(full, 4));
    // Index 5 is the first byte beyond the size that was passed, so its filler must survive.
    EXPECT_EQ(small[5], 'x');

    EXPECT_EQ(GetModuleFileName(nullptr, nullptr, 5), 0u);
    EXPECT_EQ(GetModuleFileName(nullptr, small, 0), 0u);
}

TEST(Host, ComputerNameIsHostNameUpToFirstDot)
{
    char host[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name
    // that it cuts.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::string expected(host);
    // Without a dot, find gives npos and substr keeps the whole name.
    expected = expected.substr(0, expected.find('.'));

    char name[256];
    DWORD size = sizeof(name);
    EXPECT_TRUE(GetComputerName(name, &size));
    EXPECT_EQ(std::string(name), expected);
    EXPECT_EQ(size, sizeof(name));  // the size is not updated

    // A short buffer still holds a terminated prefix.
    char tiny[3];
    DWORD tinySize = sizeof(tiny);
    // Three bytes hold two characters and the terminator, and the call still reports success for
    // the cut name.
    EXPECT_TRUE(GetComputerNameEx(0, tiny, &tinySize));
    EXPECT_EQ(std::string(tiny), expected.substr(0, 2));
}

TEST(Host, VersionSetsOnlyThePlatformId)
{
    OSVERSIONINFOA info;
    // A non-zero filler makes untouched fields recognisable afterwards, so the checks below can
    // tell unset from set to zero.
    memset(&info, 0x5a, sizeof(info));
    EXPECT_TRUE(GetVersionEx(&info));
    EXPECT_EQ(info.dwPlatformId, 32u);
    EXPECT_EQ(info.dwMajorVersion, 0x5a5a5a5au);
    EXPECT_EQ(info.szCSDVersion[0], 0x5a);
}

TEST(Host, StricmpIgnoresCase)
{
    EXPECT_EQ(stricmp("Users.DB", "users.db"), 0);
    // Compared as raw bytes, 'a' is greater than 'A' and the sign would be opposite, so this also
    // shows that case is folded before ordering.
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_GT(stricmp("b", "A"), 0);
}

TEST(Memory, AlignedAllocationTable)
{
    struct {
        // The request is raised to at least 4096 and then to the next power of two, so 12288,
        // which is three pages, becomes 16384.
        size_t asked, expected;
    } cases[] = {{0, 4096}, {16, 4096}, {4096, 4096}, {8192, 8192}, {12288, 16384}, {65536, 65536}};
    for (const auto& c : cases) {
        void* p = PlatformAlignedAlloc(100, c.asked);
        ASSERT_NE(p, nullptr) << c.asked;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.expected, 0u) << c.asked;
        memset(p, 0, 100);
        PlatformAlignedFree(p);
    }
    // Freeing null has to be accepted without effect.
    PlatformAlignedFree(nullptr);

    void* page = VirtualAlloc(nullptr, 10000, 0, 0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    EXPECT_TRUE(VirtualFree(page, 0, 0));
}

TEST(Stubs, GiveTheirFixedResults)
{
    // The failure values differ: some calls give INVALID_HANDLE_VALUE and others null, so a caller
    // has to test for the right one.
    EXPECT_EQ(CreateSemaphore(nullptr, 0, 1, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateIoCompletionPort(nullptr, nullptr, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateWaitableTimer(nullptr, FALSE, nullptr), nullptr);
    EXPECT_FALSE(GetQueuedCompletionStatus(nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(LoadLibraryA("libc.so.6"), nullptr);
    EXPECT_EQ(readcaps(0, nullptr), -1);
    EXPECT_FALSE(LocalFileTimeToFileTime(nullptr, nullptr));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(closesocket(fds[0]), 0);
    // This must run before another descriptor is opened, since the system hands out the lowest
    // free number again.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // really closed
    close(fds[1]);
}
