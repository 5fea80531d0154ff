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
void SysLog(const char* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A line that anyone's connections set off (accepts, closes, polls), so that
// strangers decide how many: beyond kTraceLinesPerMinute a minute they are
// counted, not written (a line gives their count once the next minute begins).
void SysLogChurn(const char* source, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A security event (a refused login): written to the default log and to the
// security log ("QuarvellSecurity.log" in the same folder), which floods of
// other lines never rotate away.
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
