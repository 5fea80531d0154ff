// What one client address holds of the console: its open connections past
// their handshake, the workers serving its requests at once, and the bytes
// of its requests held until they are answered. All are capped, so an
// address that opens hundreds of connections, sends its requests a byte at
// a time or streams large bodies leaves room, workers and memory for every
// other user.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class AddressShares {
public:
    AddressShares(size_t openPerAddress, size_t workersPerAddress, size_t bytesPerAddress = 8u << 20,
                  size_t bytesInAll = 64u << 20)
        : openPerAddress_(openPerAddress), workersPerAddress_(workersPerAddress), bytesPerAddress_(bytesPerAddress),
          bytesInAll_(bytesInAll)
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
    // Whether a connection of the address may read more of its request: the
    // address holds less than its cap of bytes and, while all addresses
    // together hold the whole allowance, less than its even share of it.
    bool MayBuffer(const std::string& address);
    // The address holds `delta` bytes more (or fewer, when negative).
    void Buffered(const std::string& address, long long delta);

    size_t OpenPerAddress() const { return openPerAddress_; }

private:
    struct Held {
        size_t open = 0;
        size_t workers = 0;
        size_t bytes = 0;
        bool refusing = false;  // refused a connection since it was last below its cap
    };
    // Drops the address's entry once it holds nothing; under lock_.
    void Forget(std::map<std::string, Held>::iterator held);

    const size_t openPerAddress_;
    const size_t workersPerAddress_;
    const size_t bytesPerAddress_;
    const size_t bytesInAll_;
    std::mutex lock_;  // guards held_ and the counts below; nothing is taken under it
    std::map<std::string, Held> held_;
    size_t bytes_ = 0;    // held by all addresses
    size_t holders_ = 0;  // addresses holding bytes
};
