// The process's levelled text logs: the default log ("Quarvell.log" beside
// the executable) and up to seven further logs in slots 1-7, at the levels
// below. Formats are printf's, checked as such where they are written; the
// log still reads %I64d/%I64u from code outside the project.
#pragma once

#include "platform/wintypes.h"

// A developer's detail (a step, a protocol exchange, a code): kept in the
// log, shown only where traces are asked for, never as an event.
constexpr int kLogTrace = -1;
// Events: what happened, something an administrator should look at, and
// something that failed. The numbers are the levels stored in the log.
constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;
constexpr int kLogError = 2;

class CLog;

// Number of log slots; slot 0 is the default log once CreateSysLog ran.
constexpr int kLogSlots = 8;

extern "C" {

// Default log. A source that is null or empty writes a line without one.
// While the thread writes for a stranger (StrangerLines), the line passes
// the strangers' budget.
void SysLog(const char* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A line that strangers' traffic as a whole sets off, outside any one
// connection (a poll over all of them): held to the strangers' budget.
void SysLogChurn(const char* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A refused login: written to the security log ("QuarvellSecurity.log" in
// the same folder), which floods of other lines never rotate away, and to
// the default log. The same words again within a minute of their line are
// counted, and the count written once the minute is over; at most
// kSecurityLinesPerMinute lines of other words a minute are written singly,
// the rest counted in one line, so no flood of refusals fills the disk.
void SysLogSecurity(const char* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
int GetLogLines();
int ReadLogLines(DWORD first, DWORD last, char* buffer, DWORD* length);
int readlogbuffer(DWORD offset, DWORD length, void* buffer, DWORD* read);
int clearlog();
int exportlog(const char* destination);

// Further logs: CreateSysLog answers the slot (1-7) or -1.
int CreateSysLog(const char* name);
int FreeSysLog(int index);
void SysLogEx(int index, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
int GetLogLinesEx(int index);
int ReadLogLinesEx(int index, DWORD first, DWORD last, char* buffer, DWORD* length);
int readlogbufferEx(int index, DWORD offset, DWORD length, void* buffer, DWORD* read);
int clearlogex(int index);
int exportlogex(int index, const char* destination);

// Settings, for a process that keeps its logs elsewhere: the folder of logs
// opened afterwards (null or empty = the executable's folder) and the
// default log's file name (null or empty = "Quarvell.log"). Both move an
// already open default log to the new place.
void SetSysLogFolder(const char* folder);
void SetSysLogDefaultName(const char* name);

}  // extern "C"

// The default log, opened on first use.
CLog& DefaultSysLog();

// Refusals of other words the security log takes singly in one minute.
constexpr uint32_t kSecurityLinesPerMinute = 300;

// One gate holds every line a stranger sets off: a connection that has not
// logged in, or a discovery session that proved no identity, whatever code
// writes the line and in whatever words. Code that serves a connection keeps
// a scope open on its thread that says the connection's state; while it
// says "stranger", every line the thread writes to the default log passes
// one budget of kTraceLinesPerMinute lines a minute for all strangers
// together, and the lines beyond it are counted in one line once the next
// minute begins. Lines of logged-in sessions and of the administrator never
// wait on it, and no stranger can push them out of the log.
class StrangerLines {
public:
    explicit StrangerLines(bool stranger);
    ~StrangerLines();
    StrangerLines(const StrangerLines&) = delete;
    StrangerLines& operator=(const StrangerLines&) = delete;
    // The connection's state changed (it logged in, or it is a stranger's).
    void Set(bool stranger);
    // Whether this thread writes for a stranger now.
    static bool Current();

private:
    bool m_previous;
};
