/*
 * Decides which thread sends a command's answer by counting ends: the run owns one and each Take
 * adds another. Take creates the shared count on first use; EndRun and Release each give one end
 * back. Whichever brings it to zero frees the shared state; Release then sends itself, while
 * EndRun leaves that to its caller.
 */
#include "scsi/command_answer.h"

namespace {
thread_local CCommandAnswer* t_current = nullptr;
thread_local bool t_sendingFailed = false;
}  // namespace

// The count of ends still to come: the run's own and one per hold.
struct CCommandAnswer::Shared {
    std::atomic<int> ends{1};
    std::atomic<bool> failed{false};
    Send send;
    void* owner;
    void* item;
};

class CCommandAnswer::Hold : public CCommandAnswer::Shared {};

CCommandAnswer::CCommandAnswer(Send send, void* owner, void* item)
    : m_send(send), m_owner(owner), m_item(item), m_outer(t_current)
{
    t_current = this;
}

CCommandAnswer::~CCommandAnswer()
{
    // A runner that left without ending the run still has its answer sent.
    if (!m_ended && EndRun()) {
        t_sendingFailed = m_failed;
        m_send(m_owner, m_item);
        t_sendingFailed = false;
    }
    t_current = m_outer;
}

CCommandAnswer* CCommandAnswer::Current() { return t_current; }

CCommandAnswer::Waited::Waited() : m_saved(t_current) { t_current = nullptr; }

CCommandAnswer::Waited::~Waited() { t_current = m_saved; }

CCommandAnswer::Hold* CCommandAnswer::Take(RunEnded runEnded, void* context)
{
    if (m_shared == nullptr) m_shared = new Hold{{1, false, m_send, m_owner, m_item}};
    // Relaxed is enough: the run's own end, not yet given back, keeps the count above zero.
    m_shared->ends.fetch_add(1, std::memory_order_relaxed);
    if (runEnded != nullptr) {
        if (m_endingCount < kInlineEndings)
            m_endings[m_endingCount++] = {runEnded, context};
        else
            m_moreEndings.push_back({runEnded, context});
    }
    return static_cast<Hold*>(m_shared);
}

void CCommandAnswer::Release(Hold* hold, bool failed)
{
    if (hold == nullptr) return;
    if (failed) hold->failed.store(true, std::memory_order_relaxed);
    // With one hold the count starts at 2: after EndRun this reads 1 and sends, before it this
    // reads 2 and returns.
    if (hold->ends.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    t_sendingFailed = hold->failed.load(std::memory_order_relaxed);
    hold->send(hold->owner, hold->item);
    t_sendingFailed = false;
    delete hold;
}

bool CCommandAnswer::SendingFailed() { return t_sendingFailed; }

bool CCommandAnswer::EndRun()
{
    if (m_ended) return false;
    m_ended = true;
    // Nested runs (an inner command) end here, not in the outer run's scope.
    t_current = m_outer;
    // These run before the run's end is given back, so no release can send the answer meanwhile.
    for (size_t i = 0; i < m_endingCount; ++i) m_endings[i].fn(m_endings[i].context);
    m_endingCount = 0;
    for (const Ending& e : m_moreEndings) e.fn(e.context);
    m_moreEndings.clear();
    if (m_shared == nullptr) return true;
    Shared* shared = m_shared;
    m_shared = nullptr;
    // Once this returns false, another thread may already have deleted the shared state.
    if (shared->ends.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    m_failed = shared->failed.load(std::memory_order_relaxed);
    delete static_cast<Hold*>(shared);
    return true;
}
