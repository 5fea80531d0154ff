// The synchronous mirror device of a replication application: every host
// write is sent to the partner (a target on another server, reached through
// a partner initiator, or a local file) before the local write proceeds, so
// an acknowledged write is on both sides. A write the partner does not take
// is refused to the host: the two sides never silently differ.
#pragma once

#include "common/application_records.h"
#include "common/device_interfaces.h"
#include "target/CMirrorPartner.h"
#include "target/CRangeGuard.h"
#include "platform/wintypes.h"

#include <atomic>
#include <shared_mutex>

class CISCSIInitiator;

// Runtime states the mirror answers (the failover device's numbering).
enum : ULONG {
    MIRROR_STATE_FAIL = 1,
    MIRROR_STATE_PENDING = 2,
    MIRROR_STATE_WORKING = 3,
};

class CSyncMirror {
public:
    CSyncMirror(const char* targetName, ISnapshotExImpl* target);
    ~CSyncMirror();
    CSyncMirror(const CSyncMirror&) = delete;
    CSyncMirror& operator=(const CSyncMirror&) = delete;

    // Opens the partner named by the parameters. With load 0 (a new
    // application) the partner must answer now; with load 1 (the target
    // enabling) an absent partner is logged on later by the initiator's own
    // reconnects, and writes are refused until it is back. Called again by a
    // repair: the old partner is dropped first.
    int Initialize(const _ISCSI_APPLICATION_PARAMS* params, ULONG load);
    // 0 when the range is on the partner, else the failure (the host write
    // is then refused).
    int MirrorWrite(ULONG lun, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    ULONG GetStatus(ULONG wait);

    CISCSIInitiator* GetInitiator() const { return m_partner.Initiator(); }
    // The partner file's descriptor as a handle; -1 for an iSCSI partner.
    HANDLE GetFileHandle() const;
    ULONG IsIscsi() const { return m_partner.IsIscsi(); }
    const MIRROR_DRIVE& GetParams() const { return m_partner.Params(); }
    ISnapshotExImpl* GetTarget() const { return m_target; }
    const char* GetTargetName() const { return m_targetName; }
    // Host writes hold their chunks while they reach the partner; a full
    // synchronisation holds each chunk it copies alone.
    CRangeGuard& SyncGuard() { return m_syncGuard; }

private:
    char m_targetName[RECORD_PATH_LENGTH] = {};
    ISnapshotExImpl* m_target;
    CMirrorPartner m_partner;
    // Writes hold it shared; replacing the partner (Initialize) holds it
    // alone, so no write runs on a partner being dropped.
    std::shared_mutex m_lock;
    CRangeGuard m_syncGuard;
};
