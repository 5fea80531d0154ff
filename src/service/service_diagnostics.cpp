/*
 * Maps a command word to a small self-test or listing that prints to standard output.
 * RunDiagnostic walks a fixed table of words and function pointers, runs the match on the calling
 * thread and flushes before it answers true. The routines hand nothing to one another; the thread
 * test alone starts further threads, and it joins them before returning.
 */
#include "service/service_diagnostics.h"

#include "common/records.h"
#include "platform/winbase.h"
#include "platform/winthread.h"
#include "platform/wstring16.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <thread>
#include <vector>

namespace {

constexpr int kSelfTestThreads = 6;

void PrintEmptyLine()
{
    std::printf("%s\r\n", "");
}

// The sizes the protocol's records depend on, one line each.
void PrintTypeSizes()
{
    // The first length printed is the literal 5, the second what utf16len counts, so a mismatch
    // shows as two different numbers.
    const WCHAR sample[] = u"12345";
    std::printf("sizeof(wchar_t)=%lu, len=%lu,%lu\r\n", (unsigned long)sizeof(wchar_t), 5ul,
        (unsigned long)utf16len(sample));
    std::printf("sizeof(long)=%lu\r\n", (unsigned long)sizeof(long));
    std::printf("sizeof(int)=%lu\r\n", (unsigned long)sizeof(int));
    std::printf("sizeof(long long)=%lu\r\n", (unsigned long)sizeof(long long));
    std::printf("sizeof(long int)=%lu\r\n", (unsigned long)sizeof(long int));
    std::printf("sizeof(MHANDLE)=%lu\r\n", (unsigned long)sizeof(MHANDLE));
    std::printf("sizeof(void *)=%lu\r\n", (unsigned long)sizeof(void*));
    std::printf("sizeof(ULONGLONG)=%lu\r\n", (unsigned long)sizeof(ULONGLONG));
    std::printf("sizeof(CLIENTCONFIG)=%lu\r\n", (unsigned long)sizeof(_CLIENTCONFIG));
    std::printf("sizeof(LARGE_INTEGER)=%lu\r\n", (unsigned long)sizeof(LARGE_INTEGER));
    std::printf("sizeof(MIRROR_DRIVE)=%lu\r\n", (unsigned long)sizeof(MIRROR_DRIVE));
    std::printf("sizeof(ISCSI_APPLICATION)=%lu\r\n", (unsigned long)sizeof(_ISCSI_APPLICATION));
    std::printf("sizeof(FAIL_OVER)=%lu\r\n", (unsigned long)sizeof(FAIL_OVER));
    std::printf("sizeof(AUTO_SNAP)=%lu\r\n", (unsigned long)sizeof(AUTO_SNAP));
    std::printf("sizeof(PORTAL_PAIR)=%lu\r\n", (unsigned long)sizeof(PORTAL_PAIR));
}

DWORD testthread(void*)
{
    std::printf("Thread start\r\n");
    // Into a pipe or file standard output is fully buffered, so without the flush this line would
    // appear late.
    std::fflush(stdout);
    for (int i = 0; i < 10; i++) Sleep(1000);
    std::printf("Thread end %d\r\n", 110);
    std::fflush(stdout);
    return 0;
}

// Locks and plain threads: a recursive lock entered twice, six threads
// that each sleep ten seconds.
void ThreadSelfTest()
{
    CRITICAL_SECTION lock;  // the lock under test, of this call alone
    InitializeCriticalSection(&lock);
    {
        // The second guard would block this thread forever if the lock were not recursive; the
        // block releases both before the lock is deleted.
        CriticalSectionGuard outer(&lock);
        CriticalSectionGuard inner(&lock);
    }
    DeleteCriticalSection(&lock);

    std::vector<std::thread> threads;
    for (int i = 0; i < kSelfTestThreads; i++) threads.emplace_back(testthread, nullptr);
    Sleep(1000);
    threads.back().join();
    // The joined thread must leave the vector, or the loop below would join it a second time and
    // throw.
    threads.pop_back();
    // All threads began together and last about ten seconds, so the whole test takes about twenty.
    Sleep(10000);
    for (std::thread& thread : threads) thread.join();  // long done by now
    std::printf("int=%lu, long=%lu, long long=%lu\r\n", (unsigned long)sizeof(int), (unsigned long)sizeof(long),
        (unsigned long)sizeof(long long));
    std::printf("test completed,\r\n");
}

// Nothing sets this manual-reset event, so the wait runs its full three seconds and ends in a
// timeout.
void EventWaitTest()
{
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DWORD result = WaitForSingleObject(event, 3000);
    std::printf("Wait result=%d\r\n", static_cast<int>(result));
    CloseHandle(event);
}

void ListInterfaceAddresses()
{
    ifaddrs* interfaces = nullptr;
    // On failure nothing is printed, yet RunDiagnostic still answers true.
    if (getifaddrs(&interfaces) != 0) return;
    for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // getifaddrs lists an interface without an address with a null pointer here.
        if (address == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (address->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
            std::printf("%s IPV6 Address %s\n", entry->ifa_name, text);
        } else if (address->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
            std::printf("%s IPV4 Address %s\n", entry->ifa_name, text);
        }
    }
    freeifaddrs(interfaces);
}

}  // namespace

bool RunDiagnostic(const char* word)
{
    struct Diagnostic {
        const char* word;
        void (*run)();
    };
    static const Diagnostic kDiagnostics[] = {
        {"-PSN", PrintEmptyLine},
        {"-type", PrintTypeSizes},
        {"-t", ThreadSelfTest},
        {"-t1", EventWaitTest},
        {"ips", ListInterfaceAddresses},
    };
    for (const Diagnostic& diagnostic : kDiagnostics) {
        // The whole word must match, so "-t1" passes over "-t" and reaches its own entry; word
        // must not be null.
        if (std::strcmp(word, diagnostic.word) != 0) continue;
        diagnostic.run();
        std::fflush(stdout);
        return true;
    }
    return false;
}
