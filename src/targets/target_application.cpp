// The factory of the replication applications that targets hold, installed
// by the replication layer.
#include "targets/target_application.h"

#include <atomic>

namespace {

// Installed once at start; the second table lets a later install publish
// whole while a reader still holds the first.
TargetApplicationHooks g_tables[2] = {};
std::atomic<int> g_current{0};

}  // namespace

void SetTargetApplicationHooks(const TargetApplicationHooks* hooks)
{
    const int next = 1 - g_current.load(std::memory_order_relaxed);
    g_tables[next] = hooks != nullptr ? *hooks : TargetApplicationHooks{};
    g_current.store(next, std::memory_order_release);
}

const TargetApplicationHooks& GetTargetApplicationHooks()
{
    return g_tables[g_current.load(std::memory_order_acquire)];
}
