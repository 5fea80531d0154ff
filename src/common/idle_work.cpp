/*
 * Keeps a queue of work and counts of open scopes per thread, so nothing here takes a lock. Defer
 * queues work while a scope is open on its thread and runs it at once otherwise; Run, or the end
 * of a scope, nested ones included, empties the queue in order.
 */
#include "common/idle_work.h"

#include <utility>
#include <vector>

namespace {

struct Deferred {
    const void* key;
    std::shared_ptr<IIdleWork> work;
};

thread_local int t_scopes = 0;
thread_local int t_answerScopes = 0;
thread_local std::vector<Deferred> t_deferred;

}  // namespace

namespace idle_work {

ThreadScope::ThreadScope(bool holdAnswers) : m_holdAnswers(holdAnswers)
{
    ++t_scopes;
    if (holdAnswers) ++t_answerScopes;
}

ThreadScope::~ThreadScope()
{
    // Runs before the counts drop, so the work still finds Deferring true.
    Run();
    if (m_holdAnswers) --t_answerScopes;
    --t_scopes;
}

bool Deferring() { return t_scopes > 0; }

bool HoldsAnswers() { return t_answerScopes > 0; }

IIdleWork* Find(const void* key)
{
    for (const Deferred& d : t_deferred)
        if (d.key == key) return d.work.get();
    return nullptr;
}

void Defer(const void* key, std::shared_ptr<IIdleWork> work)
{
    if (work == nullptr) return;
    if (!Deferring()) {
        work->RunIdle();
        return;
    }
    if (Find(key) != nullptr) return;
    t_deferred.push_back({key, std::move(work)});
}

void Run()
{
    // Work may put off more while it runs: that waits for the next round.
    std::vector<Deferred> due;
    due.swap(t_deferred);
    for (Deferred& d : due) d.work->RunIdle();
}

}  // namespace idle_work
