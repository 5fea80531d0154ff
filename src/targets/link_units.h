// Units over another target's data: a CDP link reads a CDP target as it
// was at a configured time, a snapshot link reads and writes one named
// snapshot of an image target. The source is found by name when the unit
// is set up and held by reference for the unit's life, so deleting the
// source leaves the link answering errors instead of reading freed memory.
// The past of a CDP target cannot be changed: every write to a CDP link
// fails as a medium error. A snapshot link reads its snapshot as it was
// taken and writes into a layer of the link's own beside the snapshot
// (layered images, VHD and VHDX), never into the data the source serves
// nor into another link's view.
#pragma once

#include "scsi/logical_unit.h"

#include <atomic>

class CISCSITarget;

// No target of that name (or the link names itself).
constexpr ULONG LINK_RC_NO_SOURCE = static_cast<ULONG>(-107);

class CLinkSCSIRef : public CSCSIRef {
public:
    explicit CLinkSCSIRef(void* owner) : CSCSIRef(owner) {}
    ~CLinkSCSIRef() override;
    CISCSITarget* Source() const { return m_source; }

protected:
    // The engine's set-up, then the source named by the record's FileName,
    // its size and block size; 0 or the error.
    ULONG SetUpLink(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path, LARGE_INTEGER* size,
                    ULONG deviceType, ULONG mediaType, ULONG authMode, ULONG options, UCHAR* extra);
    UCHAR Answer(int rc, ULONG length, ULONG* done);

    CISCSITarget* m_source = nullptr;  // referenced
};

class CCDPLinkSCSIRef : public CLinkSCSIRef {
public:
    explicit CCDPLinkSCSIRef(void* owner) : CLinkSCSIRef(owner) {}
    ULONG Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                     LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                     ULONG options, UCHAR* extra) override;
    UCHAR ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE event,
                     ULONG* status) override;
    UCHAR WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE event,
                      ULONG* status) override;
    // Serves the source as of another point in time from now on; 0, or
    // RC_CDP_TIME_NOT_KEPT (logged, the link unchanged) for a time the
    // journal holds no data of.
    ULONG MoveTo(ULONGLONG time, const char* linkName);

private:
    // Refuses, in the log, a time later than now or older than the history kept.
    bool Kept(ULONGLONG time, const char* linkName);

    std::atomic<ULONGLONG> m_time{0};
};

class CSnapLinkSCSIRef : public CLinkSCSIRef {
public:
    explicit CSnapLinkSCSIRef(void* owner) : CLinkSCSIRef(owner) {}
    ULONG Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                     LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                     ULONG options, UCHAR* extra) override;
    UCHAR ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE event,
                     ULONG* status) override;
    UCHAR WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE event,
                      ULONG* status) override;

private:
    MHANDLE m_snapshot = 0;
    ULONG m_link = 0;  // the link target's stored ID: its own layer's name
};
