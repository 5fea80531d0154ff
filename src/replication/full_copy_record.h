// How far a full copy of an application's unit to its partner got, kept in
// the application's folder so that a copy cut short (a kill of either node,
// a partner gone, a repair) is known after a restart and goes on from there.
// While the record is there the partner lacks data: no interface may call
// the application synchronised.
//
// File "fullcopy-<application id>.progress" (0600), 40 bytes:
//   magic "QVFCOPY1" ("QVFDIFF1": only differences a verification found,
//   no copy of them begun), u64 range start, u64 range end, u64 done (every byte
//   of [start, done) is on the partner), u32 CRC-32C of the 32 bytes before
//   it, u32 zero. A record that does not read whole stands for a copy of the
//   whole unit from its start.
#pragma once

#include "platform/wintypes.h"

#include <atomic>
#include <mutex>
#include <string>

class CFullCopyRecord {
public:
    // The range of a record that could not be read: the whole unit.
    static constexpr ULONGLONG kWholeUnit = ~0ull;

    // Reads the record at path when there is one.
    void Open(const std::string& path);
    const std::string& Path() const { return m_path; }
    // A copy is under way or was cut short.
    bool Unfinished() const { return m_unfinished.load(); }
    // The record holds only differences a verification found: no copy of
    // them began, so neither side's data was chosen to go over the other.
    bool FoundOnly() const { return m_foundOnly.load(); }
    // The recorded range and how far it got; false when there is none.
    bool Get(ULONGLONG* start, ULONGLONG* end, ULONGLONG* done) const;
    // Bytes of the range not yet on the partner (capped at size, the unit's).
    ULONGLONG Remaining(ULONGLONG size) const;
    // The part of the range not yet on the partner, [*from, *to) (capped at
    // size); false when nothing is left. Takes no lock, as Remaining.
    bool RemainingRange(ULONGLONG size, ULONGLONG* from, ULONGLONG* to) const;
    // A copy of [start, end) from done on: on disk before it returns; 0 or
    // -errno.
    int Begin(ULONGLONG start, ULONGLONG end, ULONGLONG done);
    // [start, end) differs on the partner (a verification found it): a copy
    // of it is due, with what the record already holds; 0 or -errno.
    int Include(ULONGLONG start, ULONGLONG end);
    // Everything before done is on the partner: kept in memory at once, on
    // disk every step (and always with force).
    void Advance(ULONGLONG done, bool force = false);
    // The copy ended with everything on the partner (or the application
    // goes): the record goes.
    void Finish();
    // Finish, when the record holds only differences a verification found
    // (the partner's copy replaced them); true when it went.
    bool FinishFoundOnly();

    // Bytes a stored position may lag behind the copy.
    static constexpr ULONGLONG kStoreStepBytes = 8ull << 20;

private:
    int StoreLocked();

    // Guards the record and its file; held through a store's sync, nothing
    // is taken under it.
    mutable std::mutex m_lock;
    std::string m_path;
    ULONGLONG m_start = 0;
    // Read without the lock (which a store holds through its sync) by the
    // status answers.
    std::atomic<ULONGLONG> m_end{0};
    std::atomic<ULONGLONG> m_done{0};
    ULONGLONG m_stored = 0;
    std::atomic<bool> m_unfinished{false};
    std::atomic<bool> m_foundOnly{false};
};
