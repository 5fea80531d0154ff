// Words for the log lines of a mirror and its partner: what a partner's
// failure code means, and how long a catch-up took.
#pragma once

#include <cstdint>
#include <string>

// "error <code>: <words>" for a code a partner write or logon answered. An
// iSCSI partner answers the replication engine's codes, a SCSI status byte
// or a negated socket error; a file partner answers negated system errors.
std::string PartnerErrorText(int code, bool iscsiPartner);

// A duration as it was, to the millisecond: "0.412 seconds", "75.003 seconds".
std::string DurationText(uint64_t milliseconds);
