// Work a connection's receive thread puts off while it still holds
// requests it has read and not yet run, and does before it waits for more:
// one send then carries what several requests queued (a mirror's partner
// writes). Only a thread inside a ThreadScope puts work off; any other does
// it at once.
#pragma once

#include <memory>

class IIdleWork {
public:
    virtual ~IIdleWork() = default;
    virtual void RunIdle() = 0;
};

namespace idle_work {

// This thread runs put-off work before it waits (Run); what is left runs
// when the scope ends. With holdAnswers it also holds the answers it sends
// to hosts' connections (a partner's receive thread ending several
// mirrored writes at once), so that each connection gets them in one send.
class ThreadScope {
public:
    explicit ThreadScope(bool holdAnswers = false);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    bool m_holdAnswers;
};

// Whether this thread puts work off, and whether it holds hosts' answers.
bool Deferring();
bool HoldsAnswers();
// The work put off under key on this thread and not run yet; null when none.
IIdleWork* Find(const void* key);
// Puts work off under key (a key already put off keeps its first work).
void Defer(const void* key, std::shared_ptr<IIdleWork> work);
// Runs what this thread put off, in the order it was put off.
void Run();

}  // namespace idle_work
