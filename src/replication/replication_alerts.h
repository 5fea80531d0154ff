// Alert mails of the replication devices, sent through the service's mail
// notifier (nothing goes out while notification is off): a mirror that
// degrades and comes back, an asynchronous replication whose partner stays
// away, a scheduled snapshot that failed, a partner whose disk is full.
#pragma once

enum class ReplicationAlert {
    MirrorDegraded,
    MirrorRecovered,
    AsyncPartnerAway,
    AsyncRecovered,
    SnapshotFailed,
    PartnerDiskFull,
};

// Queues one mail about the application of targetName and its partner;
// detail is a sentence of its own (may be empty). True when queued.
bool SendReplicationAlert(ReplicationAlert kind, const char* targetName, const char* partner, const char* detail);

// A whole number from the environment variable name, else fallback: the
// settings the replication devices read at start.
unsigned long ReplicationSetting(const char* name, unsigned long fallback);
