// The event log of a managed storage server, below /storageservers/<sid>:
// GET /logs reads it (all of it, or the lines Start to End), PUT
// /logs/clear empties it, GET /logs/export downloads it as a file.
#pragma once

#include "console/rest/shttpd.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>

// Routes one request; path runs from "/logs" on.
void logs_handler(shttpd_arg* arg, const char* path, const char* method, uint64_t server);

void logs_json(shttpd_arg* arg, uint64_t server);
void logs_clear(shttpd_arg* arg, uint64_t server);
void logs_export(shttpd_arg* arg, uint64_t server);

// Appends one object per whole line (ending in CR LF) of event-log text:
// "TargetName", "Date", "Time", "LogLevel", "Message". Lines with too few
// fields are skipped. The number of objects appended.
int ParseLog(Json::Value& logs, const char* text, size_t length);
