#include "eventlog/eventlog.h"

#include "eventlog/CLog.h"
#include "eventlog/LogFormat.h"
#include "eventlog/LogLocation.h"

#include <cstdarg>
#include <mutex>

namespace {

// Refused logins are few (the login guards pace and count them), so the
// file rotates only far beyond what a week of them makes: floods of other
// lines go to the default log and never reach it.
constexpr uint64_t kSecurityRotateSize = 64ull * 1024 * 1024;

std::mutex g_SecurityLock;  // guards g_Security's opening and moves
CLog* g_Security = nullptr;  // lives for the whole process, as the default log

CLog& SecurityFile()
{
    std::lock_guard<std::mutex> hold(g_SecurityLock);
    if (g_Security == nullptr) {
        g_Security = new CLog(kSecurityLogName);
        g_Security->SetRotateThreshold(kSecurityRotateSize);
    }
    return *g_Security;
}

}  // namespace

void MoveSecurityLog()
{
    std::lock_guard<std::mutex> hold(g_SecurityLock);
    if (g_Security != nullptr) g_Security->RelocatePath(LogPathFor(kSecurityLogName).c_str());
}

extern "C" void SysLogSecurity(const char* source, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        const std::string text = FormatLogText(format, args);
        DefaultSysLog().AddLog(source, level, text.c_str());
        SecurityFile().AddLog(source, level, text.c_str());
    } catch (...) {
        // A log line is never worth an exception in the caller.
    }
    va_end(args);
}
