#include "scsi/unit_seams.h"

#include <atomic>

const char SCSI_PARTNER_SYNC_INITIATOR[] = "iqn.2006-03.com.morvanto:syncinitiator";
const char SCSI_SERVICE_INITIATOR[] = "iqn.2006-03.com.morvanto:initiator";

namespace {

// Two tables so that a reader never sees a half-copied one: installing
// writes the idle table and then publishes it.
ScsiUnitHooks g_tables[2] = {};
std::atomic<int> g_current{0};

}  // namespace

void SetScsiUnitHooks(const ScsiUnitHooks* hooks)
{
    int next = 1 - g_current.load(std::memory_order_relaxed);
    g_tables[next] = hooks != nullptr ? *hooks : ScsiUnitHooks{};
    g_current.store(next, std::memory_order_release);
}

const ScsiUnitHooks& GetScsiUnitHooks()
{
    return g_tables[g_current.load(std::memory_order_acquire)];
}
