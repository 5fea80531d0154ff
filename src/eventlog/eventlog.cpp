#include "eventlog/eventlog.h"

#include "eventlog/log_file.h"
#include "eventlog/log_format.h"
#include "eventlog/log_location.h"
#include "eventlog/trace_budget.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The default log lives for the whole process and is never destroyed, so a
// thread or a static destructor that logs during exit still finds it. It is
// opened on first use rather than at load: the platform functions it needs
// may belong to a host whose own initialisation has not run yet.
std::atomic<CLog*> g_Log{nullptr};
// Serialises the first opening of the default log with its moves.
std::mutex g_LogOpenLock;

// Slots hold shared owners, so a log freed while another thread writes to
// it is destroyed only after that write.
std::mutex g_LogsLock;
std::shared_ptr<CLog> g_Logs[kLogSlots];

std::shared_ptr<CLog> SlotLog(int index)
{
    if (index < 0 || index >= kLogSlots)
        return nullptr;
    std::lock_guard<std::mutex> hold(g_LogsLock);
    return g_Logs[index];
}

// The first empty slot of 1-7, or -1; called under g_LogsLock.
int FreeSlot()
{
    for (int slot = 1; slot < kLogSlots; ++slot) {
        if (!g_Logs[slot])
            return slot;
    }
    return -1;
}

// The log of a slot that already writes the file at path; under g_LogsLock.
std::shared_ptr<CLog> OpenLogOn(const std::string& path)
{
    for (const std::shared_ptr<CLog>& log : g_Logs) {
        if (log && log->GetPath() == path)
            return log;
    }
    return nullptr;
}

void AddFormatted(CLog& log, const char* source, int level, const char* format,
                  va_list args, bool skipEmpty)
{
    try {
        std::string text = FormatLogText(format, args);
        if (skipEmpty && text.empty())
            return;
        log.AddLog(source, level, text.c_str());
    } catch (...) {
        // A log line is never worth an exception in the caller.
    }
}

}  // namespace

CLog& DefaultSysLog()
{
    if (CLog* log = g_Log.load(std::memory_order_acquire))
        return *log;
    std::lock_guard<std::mutex> hold(g_LogOpenLock);
    if (!g_Log.load(std::memory_order_relaxed))
        g_Log.store(new CLog(DefaultLogNameSetting().c_str()), std::memory_order_release);
    return *g_Log.load(std::memory_order_relaxed);
}

namespace {

// Moves an already open default log to the current settings; a log not yet
// opened simply opens there on first use.
void MoveDefaultLog()
{
    std::lock_guard<std::mutex> hold(g_LogOpenLock);
    if (CLog* log = g_Log.load(std::memory_order_relaxed))
        log->RelocatePath(LogPathFor(DefaultLogNameSetting().c_str()).c_str());
}

// Whether this thread writes for a stranger now (StrangerLines).
thread_local bool t_stranger = false;

}  // namespace

// Whether a line a stranger set off may go into the default log now; writes
// the count of the last minute's dropped ones first when that is due.
bool TakeStrangerLine()
{
    static TraceBudget budget;
    uint32_t dropped = 0;
    const bool take = budget.Take(LogClockMs(), &dropped, LogBudgetMinuteMs());
    if (dropped != 0) {
        const std::string text = std::to_string(dropped) + " line(s) that connections not logged in set off in the "
                                 "last minute were not written: the log takes at most " +
                                 std::to_string(kTraceLinesPerMinute) + " such lines a minute.";
        DefaultSysLog().AddLog(nullptr, kLogWarning, text.c_str());
    }
    return take;
}

StrangerLines::StrangerLines(bool stranger) : m_previous(t_stranger)
{
    t_stranger = stranger;
}

StrangerLines::~StrangerLines()
{
    t_stranger = m_previous;
}

void StrangerLines::Set(bool stranger)
{
    t_stranger = stranger;
}

bool StrangerLines::Current()
{
    return t_stranger;
}

namespace {

// The default log's line, through the strangers' gate when a stranger set it off.
void AddDefault(const char* source, int level, const char* format, va_list args)
{
    if (t_stranger && !TakeStrangerLine())
        return;
    AddFormatted(DefaultSysLog(), source, level, format, args, false);
}

}  // namespace

extern "C" {

void SysLog(const char* source, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    AddDefault(source, level, format, args);
    va_end(args);
}

void SysLogChurn(const char* source, int level, const char* format, ...)
{
    StrangerLines stranger(true);
    va_list args;
    va_start(args, format);
    AddDefault(source, level, format, args);
    va_end(args);
}

int GetLogLines()
{
    return DefaultSysLog().GetLogLines();
}

int ReadLogLines(DWORD first, DWORD last, char* buffer, DWORD* length)
{
    return DefaultSysLog().ReadLogLines(first, last, buffer, length);
}

int readlogbuffer(DWORD offset, DWORD length, void* buffer, DWORD* read)
{
    return DefaultSysLog().ReadLogBuffer(offset, length, buffer, read);
}

int clearlog()
{
    return DefaultSysLog().ClearLog();
}

int exportlog(const char* destination)
{
    return DefaultSysLog().ExportLog(destination);
}

int CreateSysLog(const char* name)
{
    CLog& defaultLog = DefaultSysLog();
    std::lock_guard<std::mutex> hold(g_LogsLock);
    if (!g_Logs[0])
        g_Logs[0] = std::shared_ptr<CLog>(&defaultLog, [](CLog*) {});
    int slot = FreeSlot();
    if (slot < 0)
        return -1;
    // Two logs on one file would each append under their own lock and write
    // over each other's lines, so a file already open is shared.
    std::shared_ptr<CLog> log = OpenLogOn(LogPathFor(name));
    g_Logs[slot] = log ? log : std::make_shared<CLog>(name);
    return slot;
}

int FreeSysLog(int index)
{
    if (index < 1 || index >= kLogSlots)
        return -1;
    std::shared_ptr<CLog> log;
    {
        std::lock_guard<std::mutex> hold(g_LogsLock);
        log.swap(g_Logs[index]);
    }
    return log ? 0 : -1;
}

void SysLogEx(int index, int level, const char* format, ...)
{
    std::shared_ptr<CLog> log = SlotLog(index);
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    AddFormatted(*log, "", level, format, args, true);
    va_end(args);
}

int GetLogLinesEx(int index)
{
    std::shared_ptr<CLog> log = SlotLog(index);
    return log ? log->GetLogLines() : -1;
}

int ReadLogLinesEx(int index, DWORD first, DWORD last, char* buffer, DWORD* length)
{
    std::shared_ptr<CLog> log = SlotLog(index);
    return log ? log->ReadLogLines(first, last, buffer, length) : -1;
}

int readlogbufferEx(int index, DWORD offset, DWORD length, void* buffer, DWORD* read)
{
    std::shared_ptr<CLog> log = SlotLog(index);
    return log ? log->ReadLogBuffer(offset, length, buffer, read) : -1;
}

int clearlogex(int index)
{
    std::shared_ptr<CLog> log = SlotLog(index);
    return log ? log->ClearLog() : -1;
}

int exportlogex(int index, const char* destination)
{
    std::shared_ptr<CLog> log = SlotLog(index);
    return log ? log->ExportLog(destination) : -1;
}

void SetSysLogFolder(const char* folder)
{
    SetLogFolderSetting(folder);
    MoveDefaultLog();
    MoveSecurityLog();
}

void SetSysLogDefaultName(const char* name)
{
    SetDefaultLogNameSetting(name);
    MoveDefaultLog();
}

}  // extern "C"
