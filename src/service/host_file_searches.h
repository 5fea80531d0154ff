// Directory listings that a management client keeps open between commands
// (first entry, next entries, close). The wire never carries the platform's
// handle: a client gets a serial number that is looked up here on every use.
#pragma once

#include "common/record_types.h"
#include "platform/platform.h"

#include <cstddef>
#include <map>
#include <mutex>

class CHostFileSearches {
public:
    // Open listings kept at most; a console that lost its connection never
    // closes its own, so the oldest one gives way to a new one.
    static constexpr size_t kMaxOpen = 64;

    CHostFileSearches() = default;
    ~CHostFileSearches();
    CHostFileSearches(const CHostFileSearches&) = delete;
    CHostFileSearches& operator=(const CHostFileSearches&) = delete;

    // Takes over an open listing and answers its number (never 0 or all ones).
    MHANDLE Add(HANDLE find);
    // The next entry of a listing; FALSE at its end and for a number that
    // names no open listing.
    BOOL Next(MHANDLE search, WIN32_FIND_DATAW* data);
    // Ends a listing; FALSE for a number that names none.
    BOOL Close(MHANDLE search);
    size_t Count();

private:
    std::mutex mLock;  // guards the fields below and each listing's use; nothing is taken under it
    std::map<MHANDLE, HANDLE> mOpen;  // by number, so the oldest comes first
    MHANDLE mNextNumber = 1;
};

// The listings of the service's management connections.
CHostFileSearches& HostFileSearches();
