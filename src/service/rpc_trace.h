// Start-up trace of the management server: "[ControlTrace]" lines on
// standard error, each flushed at once, so a service that cannot start its
// management port still says why on its terminal.
#pragma once

void ControlTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
