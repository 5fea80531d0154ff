/*
 * Hands out numbered places to connections, capped per address and in total. Admit is the way in;
 * a ticket goes out through Remove, called by Leave or by Admit when a newcomer displaces another.
 * mTickets and mByAddress hold the same ticket numbers, so both change together under mLock.
 * Nothing runs on its own clock: an expired ticket keeps counting until it is given back or
 * displaced.
 */
#include "platform/connection_admission.h"

void CConnectionAdmission::SetLimits(const AdmissionLimits& limits)
{
    std::lock_guard lock(mLock);
    // Lowering a cap evicts nobody, and tickets already out keep their deadlines until the next
    // Touch.
    mLimits = limits;
}

AdmissionLimits CConnectionAdmission::Limits()
{
    std::lock_guard lock(mLock);
    return mLimits;
}

uint64_t CConnectionAdmission::FairShareVictim(const std::string& address, size_t room) const
{
    auto own = mByAddress.find(address);
    const size_t held = own == mByAddress.end() ? 0 : own->second.size();
    const size_t addresses = mByAddress.size() + (own == mByAddress.end() ? 1 : 0);
    // The newcomer's address counts even when it holds nothing, so the divisor is at least 1. With
    // eight addresses at 64 each and room 512, a ninth has a share of 512 / 9 = 56; holding 0, it
    // displaces one of the 64.
    const size_t share = room / addresses;
    auto most = mByAddress.end();
    for (auto it = mByAddress.begin(); it != mByAddress.end(); ++it)
        if (most == mByAddress.end() || it->second.size() > most->second.size()) most = it;
    // Taking a place only from an address that would still hold more than
    // the newcomer's: two crowds never take places back and forth.
    if (held >= share || most == mByAddress.end() || held + 1 >= most->second.size()) return 0;
    // Ticket numbers only rise, so the smallest is the oldest.
    return *most->second.begin();
}

// Runs under the caller's lock; mLock is not recursive, so it must not be taken again here.
void CConnectionAdmission::Remove(std::map<uint64_t, Ticket>::iterator it)
{
    auto own = mByAddress.find(it->second.address);
    if (own != mByAddress.end()) {
        own->second.erase(it->first);
        if (own->second.empty()) {
            // Must come before the erase below, which destroys the key that own->first refers to.
            mAddressesReported.erase(own->first);
            mByAddress.erase(own);
        }
    }
    mTickets.erase(it);
    if (mTickets.size() <= mLimits.total / 2) mTotalReported = false;
}

Admission CConnectionAdmission::Admit(const std::string& address, int64_t nowMs, bool serviceFull)
{
    std::lock_guard lock(mLock);
    Admission result;
    auto own = mByAddress.find(address);
    if (own != mByAddress.end() && own->second.size() >= mLimits.perAddress) {
        result.cap = AdmissionCap::Address;
        result.firstTime = mAddressesReported.insert(address).second;
        return result;
    }
    if (mTickets.size() >= mLimits.total) {
        result.cap = AdmissionCap::Total;
        result.firstTime = !mTotalReported;
        mTotalReported = true;
        result.displaced = FairShareVictim(address, mLimits.total);
        if (result.displaced == 0) return result;
        Remove(mTickets.find(result.displaced));
        // With a total of 1, Remove leaves 0 tickets, which is not above half, and so clears the
        // flag just set.
        mTotalReported = true;  // the total stays full
    } else if (serviceFull) {
        // Reported by the service itself, which knows why it is full.
        result.cap = AdmissionCap::Service;
        result.displaced = FairShareVictim(address, mTickets.size());
        if (result.displaced == 0) return result;
        Remove(mTickets.find(result.displaced));
    }
    result.ticket = mNext++;
    mTickets.emplace(result.ticket, Ticket{address, nowMs + mLimits.timeoutMs});
    mByAddress[address].insert(result.ticket);
    return result;
}

void CConnectionAdmission::Leave(uint64_t ticket)
{
    std::lock_guard lock(mLock);
    auto it = mTickets.find(ticket);
    if (it != mTickets.end()) Remove(it);
}

void CConnectionAdmission::Touch(uint64_t ticket, int64_t nowMs)
{
    std::lock_guard lock(mLock);
    auto it = mTickets.find(ticket);
    // Counted with the time-out in force now, which may differ from the one at admission.
    if (it != mTickets.end()) it->second.deadlineMs = nowMs + mLimits.timeoutMs;
}

bool CConnectionAdmission::Expired(uint64_t ticket, int64_t nowMs)
{
    std::lock_guard lock(mLock);
    auto it = mTickets.find(ticket);
    return it != mTickets.end() && nowMs >= it->second.deadlineMs;
}

int64_t CConnectionAdmission::DeadlineMs(uint64_t ticket)
{
    std::lock_guard lock(mLock);
    auto it = mTickets.find(ticket);
    return it != mTickets.end() ? it->second.deadlineMs : 0;
}

size_t CConnectionAdmission::Pending()
{
    std::lock_guard lock(mLock);
    return mTickets.size();
}

size_t CConnectionAdmission::PendingFrom(const std::string& address)
{
    std::lock_guard lock(mLock);
    auto own = mByAddress.find(address);
    return own == mByAddress.end() ? 0 : own->second.size();
}
