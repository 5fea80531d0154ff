// Log lines of a failure that repeats (a partner that keeps refusing, a
// connection that keeps dropping): the first line of each kind is written,
// the same text again is only counted, and the count is written once the
// text of that kind changes or a minute has passed. Kept in the header: the
// failover device is a library of its own that links no code of the target.
#pragma once

#include "eventlog/eventlog.h"
#include "platform/winbase.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

class CRepeatedLog {
public:
    // format is the kind (the same literal for the same failure) and a
    // printf format without the log's own %I64 forms.
    void Write(const char* source, int level, const char* format, ...) __attribute__((format(printf, 4, 5)))
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        const DWORD now = GetTickCount();
        std::lock_guard<std::mutex> guard(m_lock);
        Kind& kind = m_kinds[format];
        if (kind.count != 0 && kind.text == text && now - kind.since < kWindowMs) {
            ++kind.count;
            return;
        }
        if (kind.count > 1)
            SysLog(source, level, "%s (this line came %u times in %u s)", kind.text.c_str(), kind.count,
                   (now - kind.since) / 1000);
        const bool same = kind.count != 0 && kind.text == text;
        kind = Kind{text, 1, now, level};
        if (!same) SysLog(source, level, "%s", text);
    }

    // Writes the count of each kind that came again since its line, and
    // forgets every kind: lines of a period that ended (a split resolved)
    // are not counted into the next one, whose first lines come whole.
    void Flush(const char* source)
    {
        const DWORD now = GetTickCount();
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& [format, kind] : m_kinds)
            if (kind.count > 1)
                SysLog(source, kind.level, "%s (this line came %u times in %u s)", kind.text.c_str(), kind.count,
                       (now - kind.since) / 1000);
        m_kinds.clear();
    }

private:
    static constexpr DWORD kWindowMs = 60000;

    struct Kind {
        std::string text;
        unsigned count = 0;
        DWORD since = 0;
        int level = 0;
    };

    // Guards m_kinds; held while a line is written, so only the log's own
    // lock comes after it.
    std::mutex m_lock;
    std::unordered_map<const char*, Kind> m_kinds;
};
