// The security log: refused logins, counted when repeated, so that neither
// floods of other lines nor a flood of refusals push its records away.
#include "eventlog/eventlog.h"

#include "eventlog/log_file.h"
#include "eventlog/log_format.h"
#include "eventlog/log_location.h"
#include "eventlog/trace_budget.h"

#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Refused logins are few past the counting below: the file rotates only far
// beyond what a day of the most the record takes makes.
constexpr uint64_t kSecurityRotateSize = 64ull * 1024 * 1024;

std::mutex g_SecurityLock;  // guards g_Security's opening and moves
CLog* g_Security = nullptr;  // lives for the whole process, as the default log

CLog& SecurityFile()
{
    std::lock_guard<std::mutex> hold(g_SecurityLock);
    if (g_Security == nullptr) {
        g_Security = new CLog(kSecurityLogName);
        g_Security->SetRotateThreshold(kSecurityRotateSize);
        // targetd and webconsole may keep their logs in one folder.
        g_Security->SetSharedWithOtherProcesses(true);
    }
    return *g_Security;
}

// One line of the record: its words and level, as the caller gave them.
struct RecordLine {
    std::string source;
    int level = 0;
    std::string text;
};

// What the record wrote in the current minute: each line's words, with the
// refusals of the same words since; and the refusals not written singly.
class RefusalCounts {
public:
    // A record in a new place counts afresh.
    void Forget()
    {
        std::lock_guard<std::mutex> hold(mLock);
        mSeen.clear();
        mMinuteStartMs = INT64_MIN;
        mWritten = mNotWritten = 0;
    }

    // Whether the line is written now; lines due before it (the counts of
    // minutes that are over) are added to *due.
    bool Take(const std::string& key, const std::string& text, int64_t nowMs, std::vector<RecordLine>* due)
    {
        std::lock_guard<std::mutex> hold(mLock);
        const int64_t minuteMs = LogBudgetMinuteMs();
        for (auto it = mSeen.begin(); it != mSeen.end();) {
            if (nowMs - it->second.firstMs < minuteMs) {
                ++it;
                continue;
            }
            if (it->second.again != 0)
                due->push_back({"", kLogWarning, "The refusal \"" + it->second.text + "\" came " +
                                                     std::to_string(it->second.again) +
                                                     " more time(s) within the minute after its line."});
            it = mSeen.erase(it);
        }
        if (mMinuteStartMs == INT64_MIN || nowMs - mMinuteStartMs >= minuteMs) {
            if (mNotWritten != 0)
                due->push_back({"", kLogWarning, std::to_string(mNotWritten) + " refused login(s) of other words in "
                                                 "the last minute were counted, not written singly: the record takes "
                                                 "at most " + std::to_string(kSecurityLinesPerMinute) +
                                                 " a minute."});
            mMinuteStartMs = nowMs;
            mWritten = 0;
            mNotWritten = 0;
        }
        auto found = mSeen.find(key);
        if (found != mSeen.end()) {
            found->second.again++;
            return false;
        }
        if (mWritten >= kSecurityLinesPerMinute) {
            mNotWritten++;
            return false;
        }
        mWritten++;
        mSeen.emplace(key, Seen{nowMs, 0, text});
        return true;
    }

private:
    struct Seen {
        int64_t firstMs;
        uint32_t again;  // the same refusal since its line
        std::string text;
    };
    std::mutex mLock;  // guards the fields below; the logs' locks are taken after it is let go
    // At most kSecurityLinesPerMinute entries: one per line written in the last minute.
    std::map<std::string, Seen> mSeen;
    int64_t mMinuteStartMs = INT64_MIN;
    uint32_t mWritten = 0;
    uint32_t mNotWritten = 0;
};

RefusalCounts g_Counts;

// A line of the record: the security log's, and the default log's through
// the strangers' gate when a stranger set it off.
void WriteRecord(const RecordLine& line)
{
    SecurityFile().AddLog(line.source.c_str(), line.level, line.text.c_str());
    if (!StrangerLines::Current() || TakeStrangerLine())
        DefaultSysLog().AddLog(line.source.c_str(), line.level, line.text.c_str());
}

}  // namespace

void MoveSecurityLog()
{
    std::lock_guard<std::mutex> hold(g_SecurityLock);
    if (g_Security != nullptr) g_Security->RelocatePath(LogPathFor(kSecurityLogName).c_str());
    g_Counts.Forget();
}

extern "C" void SysLogSecurity(const char* source, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        RecordLine line{source != nullptr ? source : "", level, FormatLogText(format, args)};
        std::vector<RecordLine> due;
        const bool take = g_Counts.Take(line.source + '\n' + line.text, line.text, LogClockMs(), &due);
        for (const RecordLine& count : due) WriteRecord(count);
        if (take) WriteRecord(line);
    } catch (...) {
        // A log line is never worth an exception in the caller.
    }
    va_end(args);
}
