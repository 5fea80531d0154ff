// The snapshots a schedule leaves on its partner's target: named after the
// UTC time each was taken and described SCHEDULED_SNAPSHOT_DESCRIPTION, so
// a run can tell them from snapshots the administrator took there and keep
// only the newest of them.
#pragma once

#include "platform/wintypes.h"

#include <ctime>
#include <string>

class CISCSIInitiator;

// The description every scheduled snapshot carries.
inline constexpr const char* SCHEDULED_SNAPSHOT_DESCRIPTION = "Synchronized Completed.";

// "YYYY-MM-DD HH:MM:SS" of the UTC time, one line: it sorts as the times
// do (and after the names of earlier versions, which held a line break).
std::string ScheduledSnapshotName(time_t taken);

// Deletes the oldest scheduled snapshots of the partner's target until at
// most keep remain; 0, or the first error (logged with both targets' names).
int PruneScheduledSnapshots(CISCSIInitiator* partner, ULONG keep, const char* source, const char* partnerTarget);
