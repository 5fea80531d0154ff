// The diagnostics targetd runs instead of the service when its only
// argument names one: "-PSN", "-type", "-t", "-t1" and "ips".
#pragma once

// Runs the diagnostic the word names (compared case-sensitively and in
// full) and answers true; false for any other word.
bool RunDiagnostic(const char* word);
