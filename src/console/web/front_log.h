// What the front end prints: log lines with the date and time in front on
// standard error, progress lines as plain text on standard output.
#pragma once

#include <string>

// Writes "YYYY/MM/DD hh:mm:ss text" and a line end to standard error; while
// the thread serves a connection that has not logged in (StrangerLines,
// eventlog.h), through the strangers' budget.
void FrontLog(const std::string& text);

// Writes the text as it is to standard output and flushes it, so progress
// lines show up at once when the output is a file.
void FrontPrint(const std::string& text);

// Outside text (request paths, names) for a log line: control characters
// written as escapes, so it can never start a line of its own.
std::string LogSafe(const std::string& text);
