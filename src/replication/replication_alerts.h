// Alert mails of the replication devices, sent through the service's mail
// notifier (nothing goes out while notification is off): a mirror that
// degrades and comes back, an asynchronous replication whose partner stays
// away, a scheduled snapshot that failed, a partner whose disk is full.
#pragma once

#include "platform/wintypes.h"

#include <ctime>
#include <string>

enum class ReplicationAlert {
    MirrorDegraded,
    MirrorRecovered,
    AsyncPartnerAway,
    AsyncRecovered,
    SnapshotFailed,
    PartnerDiskFull,
};

// Queues one mail about the application of targetName and its partner;
// detail is a sentence of its own (may be empty); partnerHost (IPv4 as the
// records keep it) and partnerPort name the partner server, 0 when it is a
// file. True when queued.
bool SendReplicationAlert(ReplicationAlert kind, const char* targetName, const char* partner, const char* detail,
                          ULONG partnerHost = 0, ULONG partnerPort = 0);

// The mail's text as SendReplicationAlert sends it, for a time given.
std::string ReplicationAlertText(ReplicationAlert kind, const char* targetName, const char* partner,
                                 const char* detail, ULONG partnerHost, ULONG partnerPort, time_t when);

// A whole number from the environment variable name, else fallback: the
// settings the replication devices read at start.
unsigned long ReplicationSetting(const char* name, unsigned long fallback);

// How long a partner has stayed away, for an alert once it exceeds a
// threshold: counted from the first look that found it away.
class CAwayClock {
public:
    // The partner is away at tick now: true once it has been away for
    // thresholdMs since that first look (wrapping ticks counted right).
    bool AwayFor(DWORD now, DWORD thresholdMs);
    // It answers: its next absence counts from zero.
    void Reset() { m_since = 0; }

private:
    DWORD m_since = 0;  // the first look's tick with its low bit set; 0 while it answers
};
