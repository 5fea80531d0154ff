#include "service/host_file_searches.h"

CHostFileSearches::~CHostFileSearches()
{
    for (auto& [number, find] : mOpen) FindClose(find);
}

MHANDLE CHostFileSearches::Add(HANDLE find)
{
    std::lock_guard lock(mLock);
    if (mOpen.size() >= kMaxOpen) {
        FindClose(mOpen.begin()->second);
        mOpen.erase(mOpen.begin());
    }
    MHANDLE number = mNextNumber++;
    mOpen.emplace(number, find);
    return number;
}

// The lock is held while the entry is read, so a close on another
// connection cannot free the listing underneath.
BOOL CHostFileSearches::Next(MHANDLE search, WIN32_FIND_DATAW* data)
{
    std::lock_guard lock(mLock);
    auto it = mOpen.find(search);
    return it != mOpen.end() && FindNextFileW(it->second, data);
}

BOOL CHostFileSearches::Close(MHANDLE search)
{
    std::lock_guard lock(mLock);
    auto it = mOpen.find(search);
    if (it == mOpen.end()) return FALSE;
    FindClose(it->second);
    mOpen.erase(it);
    return TRUE;
}

size_t CHostFileSearches::Count()
{
    std::lock_guard lock(mLock);
    return mOpen.size();
}

CHostFileSearches& HostFileSearches()
{
    // Never destroyed: a connection thread may still list during exit.
    static CHostFileSearches* searches = new CHostFileSearches;
    return *searches;
}
