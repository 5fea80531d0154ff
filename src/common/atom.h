// A 64-bit counter read and changed under one lock, so 64-bit values stay
// untorn wherever the callers' own locks do not cover them.
#pragma once

#include "platform/wintypes.h"

class CAtom {
public:
    CAtom();
    ~CAtom();
    CAtom(const CAtom&) = delete;
    CAtom& operator=(const CAtom&) = delete;

    // Held from Lock to Release, for callers that change several values at once.
    void Lock();
    void Release();

    // The value read under the lock.
    uint64_t InterlockedAccess64(uint64_t* value);
    // Adds under the lock; answers the new value.
    uint64_t InterlockedAdd64(uint64_t* value, int64_t add);

private:
    // Guards the values passed to it, for one call or from Lock to Release;
    // nothing is taken under it.
    CRITICAL_SECTION m_Lock;
};
