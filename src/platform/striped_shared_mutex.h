// A reader/writer lock for data that many threads read at once and that is
// seldom changed (an image's snapshot tree under every transfer). Each reader
// takes only the part of the lock that belongs to its thread, so readers on
// different processors never write to one shared cache line; a writer takes
// every part.
#pragma once

#include <atomic>
#include <cstddef>
#include <shared_mutex>

class StripedSharedMutex {
public:
    void lock()
    {
        for (Part& part : m_parts) part.lock.lock();
    }
    void unlock()
    {
        for (size_t i = kParts; i-- > 0;) m_parts[i].lock.unlock();
    }
    void lock_shared() { m_parts[OwnPart()].lock.lock_shared(); }
    void unlock_shared() { m_parts[OwnPart()].lock.unlock_shared(); }

private:
    static constexpr size_t kParts = 16;
    struct alignas(64) Part {
        std::shared_mutex lock;  // one sixteenth of the whole; an exclusive hold takes all, in order
    };

    // A thread's part stays the same for the thread's life, so a shared
    // hold is released on the part it was taken on.
    static size_t OwnPart()
    {
        static std::atomic<size_t> nextThread{0};
        thread_local const size_t part = nextThread.fetch_add(1) % kParts;
        return part;
    }

    Part m_parts[kParts];
};
