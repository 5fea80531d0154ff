// What the binding plug-in reports back to the executable that loaded it.
#pragma once

#include <cstdint>

struct BindingReport {
    void* enterCriticalSection;  // the addresses the plug-in bound to
    void* leaveCriticalSection;
    void* createFile;
    void* closeHandle;
    int fileCreated;      // CreateFile gave a handle and CloseHandle took it
    uint64_t atomValue;   // the value a CAtom counted to
};

// Runs every bound call once; creates (and closes) the file at `path`.
// Answers 0 when every call did its job.
extern "C" int binding_plugin_run(const char* path, BindingReport* report);
using BindingPluginRun = int (*)(const char*, BindingReport*);
