// Out of line on purpose: plug-ins bind these from the host executable.
#include "common/atom.h"

#include "platform/winbase.h"

CAtom::CAtom()
{
    InitializeCriticalSection(&m_Lock);
}

CAtom::~CAtom()
{
    DeleteCriticalSection(&m_Lock);
}

void CAtom::Lock()
{
    EnterCriticalSection(&m_Lock);
}

void CAtom::Release()
{
    LeaveCriticalSection(&m_Lock);
}

uint64_t CAtom::InterlockedAccess64(uint64_t* value)
{
    CriticalSectionGuard hold(&m_Lock);
    return *value;
}

uint64_t CAtom::InterlockedAdd64(uint64_t* value, int64_t add)
{
    CriticalSectionGuard hold(&m_Lock);
    // Unsigned wrap-around is the defined form of adding a signed delta.
    *value += (uint64_t)add;
    return *value;
}
