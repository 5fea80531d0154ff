// Taking a lock that is held only briefly: a thread put to sleep on it, and
// woken again by the one leaving it, costs more than the whole time the
// lock is held, so a contended lock is tried a few times first.
#pragma once

namespace platform {

template <typename Lock>
void TakeSoon(Lock& hold)
{
    constexpr int kLockSpins = 64;
    for (int i = 0; i < kLockSpins; ++i) {
        if (hold.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    hold.lock();
}

}  // namespace platform
