/*
 * Formats a printf-style message and writes it to standard error as one line stamped with local
 * time to the millisecond.
 */
#include "service/rpc_trace.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void ControlTrace(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::fprintf(stderr, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [ControlTrace] %s\n", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000L,
        text);
    std::fflush(stderr);
}
