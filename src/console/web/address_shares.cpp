/*
 * Counts open connections, busy workers and buffered bytes per client address in held_, and
 * refuses more once a cap is reached. The methods here that callers use hold lock_ for their whole
 * run. Calls come in pairs: a true Open is undone by one Closed, a true TakeWorker by one
 * ReleaseWorker, and bytes added through Buffered by a negative delta.
 */
#include "console/web/address_shares.h"

bool AddressShares::Open(const std::string& address, bool* first)
{
    std::lock_guard<std::mutex> hold(lock_);
    Held& held = held_[address];
    *first = false;
    if (held.open >= openPerAddress_) {
        *first = !held.refusing;
        held.refusing = true;
        return false;
    }
    held.open++;
    return true;
}

void AddressShares::Closed(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto held = held_.find(address);
    if (held == held_.end() || held->second.open == 0)
        return;
    held->second.open--;
    held->second.refusing = false;
    Forget(held);
}

bool AddressShares::TakeWorker(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    Held& held = held_[address];
    if (held.workers >= workersPerAddress_)
        return false;
    held.workers++;
    return true;
}

void AddressShares::ReleaseWorker(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto held = held_.find(address);
    if (held == held_.end() || held->second.workers == 0)
        return;
    held->second.workers--;
    Forget(held);
}

bool AddressShares::MayBuffer(const std::string& address)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto held = held_.find(address);
    const size_t bytes = held == held_.end() ? 0 : held->second.bytes;
    if (bytes >= bytesPerAddress_)
        return false;
    // With a full allowance of 64 MiB and 16 holders, an address at 3 MiB may go on and one at 4
    // MiB may not.
    return bytes_ < bytesInAll_ || bytes < bytesInAll_ / (holders_ == 0 ? 1 : holders_);
}

void AddressShares::Buffered(const std::string& address, long long delta)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto held = held_.try_emplace(address).first;
    const size_t before = held->second.bytes;
    // Releasing more than is held settles at 0, since size_t would wrap to a huge count.
    const size_t after = delta < 0 && static_cast<size_t>(-delta) > before ? 0 : before + delta;
    held->second.bytes = after;
    bytes_ = bytes_ - before + after;
    // Going from 0 to 500 bytes adds a holder, 500 to 0 removes one, and 500 to 900 changes
    // nothing.
    holders_ += (after != 0) - (before != 0);
    Forget(held);
}

void AddressShares::Forget(std::map<std::string, Held>::iterator held)
{
    // The erase invalidates the iterator, so callers must not use it afterwards.
    if (held->second.open == 0 && held->second.workers == 0 && held->second.bytes == 0)
        held_.erase(held);
}
