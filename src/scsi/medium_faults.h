// How a unit answers a transfer its medium's file failed, and the line it
// says of it: once, until a transfer of the unit goes through again.
#pragma once

#include "platform/mapped_file.h"  // kMediumFileCut
#include "platform/wintypes.h"

#include <atomic>
#include <cerrno>

// The sense row of a failed read or write, from its errno: every failed
// read is an unrecovered read error; of writes, a full disk (ENOSPC,
// EDQUOT) is a space allocation failure, as a thin-provisioned disk answers
// it, a file cut short (or whose table reaches past its end) or an I/O
// error a write error, anything else the plain medium error.
ULONG MediumFailureSense(bool read, int error);

// The one line per target while its medium fails.
class MediumFaultNote {
public:
    // Logs the failure in words naming the target and the file, unless a
    // line was said since the last transfer that went through.
    void Failed(const char* target, const char* file, bool read, int error, long long offset, ULONG bytes);
    // A transfer went through: the next failure is said again. Stores only
    // when a line was said, so the fast path leaves the flag's line alone.
    void Succeeded()
    {
        if (m_said.load(std::memory_order_relaxed))
            m_said.store(false, std::memory_order_relaxed);
    }

private:
    std::atomic<bool> m_said{false};
};
