// The answer of a command can wait for work the command started and that
// ends later on another thread (a mirror's partner write): the thread that
// runs the command sets one up for the run, the work takes a hold on it, and
// the answer goes once the run has ended and every hold was released, sent
// by whichever of them ends last. Without one (Current() is null) the work
// must end before the command returns.
#pragma once

#include <atomic>
#include <vector>

class CCommandAnswer {
public:
    using Send = void (*)(void* owner, void* item);
    using RunEnded = void (*)(void* context);

    // For this thread's run of one command; send(owner, item) answers it.
    CCommandAnswer(Send send, void* owner, void* item);
    ~CCommandAnswer();
    CCommandAnswer(const CCommandAnswer&) = delete;
    CCommandAnswer& operator=(const CCommandAnswer&) = delete;

    // The answer holder of the command this thread runs; null when none.
    static CCommandAnswer* Current();

    // Within its scope Current() is null: work started there ends before
    // it returns (its data may be a buffer the caller frees at once).
    class Waited {
    public:
        Waited();
        ~Waited();
        Waited(const Waited&) = delete;
        Waited& operator=(const Waited&) = delete;

    private:
        CCommandAnswer* m_saved;
    };

    // What a holder keeps and releases once, on any thread.
    class Hold;
    // Takes a hold; runEnded(context), when given, is called on this thread
    // at the run's end (before its answer can go), whether the command
    // succeeded or not.
    Hold* Take(RunEnded runEnded, void* context);
    // failed: the work failed in a way the host must be told (its answer
    // goes as a failed write, whatever the run built).
    static void Release(Hold* hold, bool failed = false);
    // While send runs for a released hold: whether a hold was released failed.
    static bool SendingFailed();

    // Called once by the runner after the command ran (its answer built):
    // true when the runner sends the answer now; false when the last hold's
    // release sends it.
    bool EndRun();
    // After EndRun said true: whether a hold was released failed.
    bool Failed() const { return m_failed; }

private:
    struct Shared;
    Send m_send;
    void* m_owner;
    void* m_item;
    Shared* m_shared = nullptr;
    CCommandAnswer* m_outer;
    bool m_ended = false;
    bool m_failed = false;
    struct Ending {
        RunEnded fn;
        void* context;
    };
    // A run leaves one or two works under way as a rule: those are kept
    // without an allocation per command, any more in m_moreEndings.
    static constexpr size_t kInlineEndings = 4;
    Ending m_endings[kInlineEndings] = {};
    size_t m_endingCount = 0;
    std::vector<Ending> m_moreEndings;
};
