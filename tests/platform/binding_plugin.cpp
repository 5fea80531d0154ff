// A plug-in stand-in linked with no platform or common library: each call
// below only links when the loading executable exports the symbol.
#include "binding_plugin.h"

#include "common/atom.h"
#include "platform/platform.h"

extern "C" int binding_plugin_run(const char* path, BindingReport* report)
{
    report->enterCriticalSection = (void*)&EnterCriticalSection;
    report->leaveCriticalSection = (void*)&LeaveCriticalSection;
    report->createFile = (void*)&CreateFile;
    report->closeHandle = (void*)&CloseHandle;

    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
    DeleteCriticalSection(&lock);

    HANDLE file = CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    report->fileCreated = file != INVALID_HANDLE_VALUE && file != nullptr && CloseHandle(file);

    uint64_t counter = 40;
    CAtom atom;
    atom.InterlockedAdd64(&counter, 2);
    report->atomValue = atom.InterlockedAccess64(&counter);

    return report->fileCreated && report->atomValue == 42 ? 0 : -1;
}
