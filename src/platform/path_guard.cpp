#include "platform/path_guard.h"

#include <atomic>

namespace {

std::atomic<PathGuard> g_guard{nullptr};

}  // namespace

void PAL_SetPathGuard(PathGuard guard) { g_guard.store(guard); }

int PAL_GuardPath(const char* path, const char* what)
{
    PathGuard guard = g_guard.load();
    return guard != nullptr ? guard(path, what) : 0;
}
