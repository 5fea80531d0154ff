#include "console/web/front_log.h"

#include "eventlog/log_format.h"
#include "eventlog/trace_budget.h"
#include "eventlog/eventlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Lines from concurrent requests must not interleave.
std::mutex g_outputLock;

std::string LocalTimeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return stamp;
}

}  // namespace

void FrontLog(const std::string& text)
{
    // A line a stranger's connection set off passes the one budget of such
    // lines, as the logs' own lines do.
    if (StrangerLines::Current() && !TakeStrangerLine())
        return;
    std::string line = LocalTimeStamp() + " " + text + "\n";
    std::lock_guard<std::mutex> hold(g_outputLock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void FrontPrint(const std::string& text)
{
    std::lock_guard<std::mutex> hold(g_outputLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string LogSafe(const std::string& text)
{
    // EscapeControl stops at a zero byte; a decoded path may hold one.
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t zero = text.find('\0', start);
        size_t end = zero == std::string::npos ? text.size() : zero;
        out += EscapeControl(text.c_str() + start, end - start);
        if (zero == std::string::npos)
            break;
        out += "\\x00";
        start = zero + 1;
    }
    return out;
}
