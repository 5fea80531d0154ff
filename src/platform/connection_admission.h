// Places of connections that strangers hold before they are trusted: an
// iSCSI connection not yet logged in, a discovery session, a console
// connection whose TLS handshake has not finished. Each such connection gets
// a ticket: at most so many per source address and in total, and a deadline
// (fixed from the admission, or renewed by Touch for an idle time-out) after
// which its owner closes it. When the total is full, a newcomer from an
// address holding less than its fair share takes the place of the oldest
// connection of the address holding the most, so a crowd of addresses can
// never keep a new one out; the same holds when the service itself has no
// room for another connection (its descriptors run low) before the total is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

struct AdmissionLimits {
    int64_t timeoutMs = 30000;
    size_t perAddress = 64;
    size_t total = 512;
};

enum class AdmissionCap { None, Address, Total, Service };

struct Admission {
    // 0 when refused.
    uint64_t ticket = 0;
    // A ticket taken back to make room for this one: its connection is to
    // be closed now (0: none).
    uint64_t displaced = 0;
    // The cap that refused the connection, or that was full when this one
    // displaced another.
    AdmissionCap cap = AdmissionCap::None;
    // The cap was reached for the first time since it last had room to
    // spare: worth one log line (an address's cap once its address had
    // nothing left, the total once it fell to half).
    bool firstTime = false;
};

class CConnectionAdmission {
public:
    void SetLimits(const AdmissionLimits& limits);
    AdmissionLimits Limits();

    // A place for a new connection from that address at nowMs (monotonic).
    // serviceFull: the service cannot hold one connection more, so the
    // newcomer gets in only in another's place, shared as when the total is
    // full (the places now held count as the total).
    Admission Admit(const std::string& address, int64_t nowMs, bool serviceFull = false);
    // The connection no longer needs its place. 0 and tickets already given
    // back (or displaced) are ignored.
    void Leave(uint64_t ticket);
    // The connection showed life: its deadline moves to nowMs + time-out.
    void Touch(uint64_t ticket, int64_t nowMs);
    // Whether the ticket is still held past its deadline.
    bool Expired(uint64_t ticket, int64_t nowMs);
    // The ticket's deadline (monotonic ms); 0 when it is not held.
    int64_t DeadlineMs(uint64_t ticket);
    size_t Pending();
    size_t PendingFrom(const std::string& address);

private:
    struct Ticket {
        std::string address;
        int64_t deadlineMs;
    };
    // The ticket to displace for a newcomer from that address when `room`
    // places are all taken, or 0.
    uint64_t FairShareVictim(const std::string& address, size_t room) const;
    void Remove(std::map<uint64_t, Ticket>::iterator it);

    std::mutex mLock;  // guards every field below; nothing is taken under it
    AdmissionLimits mLimits;
    uint64_t mNext = 1;
    std::map<uint64_t, Ticket> mTickets;
    // Each address's tickets, oldest first.
    std::map<std::string, std::set<uint64_t>> mByAddress;
    // Caps reported as reached (see Admission::firstTime).
    std::set<std::string> mAddressesReported;
    bool mTotalReported = false;
};
