// What one client address holds of the console: its open connections past
// their handshake, and the workers serving its requests at once. Both are
// capped, so an address that opens hundreds of connections, or sends its
// requests a byte at a time, leaves room and workers for every other user.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class AddressShares {
public:
    AddressShares(size_t openPerAddress, size_t workersPerAddress)
        : openPerAddress_(openPerAddress), workersPerAddress_(workersPerAddress)
    {
    }

    // A connection of the address opens; false (nothing counted) when the
    // address holds its cap already. *first: this refusal is the first since
    // the address was last below its cap (worth one log line).
    bool Open(const std::string& address, bool* first);
    void Closed(const std::string& address);
    // A worker for a request of the address; false while the address has
    // its share of workers busy.
    bool TakeWorker(const std::string& address);
    void ReleaseWorker(const std::string& address);

    size_t OpenPerAddress() const { return openPerAddress_; }

private:
    struct Held {
        size_t open = 0;
        size_t workers = 0;
        bool refusing = false;  // refused a connection since it was last below its cap
    };
    // Drops the address's entry once it holds nothing; under lock_.
    void Forget(std::map<std::string, Held>::iterator held);

    const size_t openPerAddress_;
    const size_t workersPerAddress_;
    std::mutex lock_;  // guards held_
    std::map<std::string, Held> held_;
};
