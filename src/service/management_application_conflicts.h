// Which replication applications may live side by side. Every application
// writes its own copy to its partner target, so:
// - a partner target receives one application's copy (two writers would
//   leave it a copy of neither);
// - a target is never its own partner (this server's iSCSI address and
//   port with the target's own name);
// - a target keeps at most one synchronous mirror and one failover pair,
//   since each decides on its own whether a host write may proceed.
// Sound and kept: a mirror or a failover pair beside asynchronous
// replications and snapshot schedules, and several of the latter, each to
// a partner target of its own.
#pragma once

#include "common/records.h"

// 0 when an application with this record may be added to the target (or
// super target) named owner, or may replace the one with handle self (0
// for a new one); else RC_APPLICATION_OWN_PARTNER,
// RC_APPLICATION_SECOND_MIRROR, RC_APPLICATION_SECOND_FAILOVER or
// RC_PARTNER_TARGET_IN_USE, with a log line naming what it meets.
int CheckApplicationConflicts(const char* owner, const _ISCSI_APPLICATION* record, MHANDLE self);
