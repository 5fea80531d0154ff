// The hook through which code that opens paths taken from a file's contents
// (the parent of a differencing image) asks the service whether it may
// follow them. The plug-in libraries resolve PAL_GuardPath from the host,
// so the one check of the allowed folders is the service's; without a guard
// installed every path is allowed.
#pragma once

// 0 when the path may be opened, else -EACCES; what names the use in the
// line of a refusal.
using PathGuard = int (*)(const char* path, const char* what);

// Installs the process's guard (null: none).
void PAL_SetPathGuard(PathGuard guard);
// The guard's answer for an absolute path, 0 when none is installed.
int PAL_GuardPath(const char* path, const char* what);
