// The SCSI command engine of one logical unit: it answers the commands a
// target hands it as request blocks from the unit's back end (image file,
// layered image, memory disk, partition, raw device or file), offers plain
// block I/O to caches and replication, runs the replication hooks around
// each command and holds the unit's reservation state.
#pragma once

#include "common/device_interfaces.h"
#include "common/pr_change.h"
#include "common/result_codes.h"
#include "common/records.h"
#include "platform/linklist.h"
#include "scsi/performance_stat.h"
#include "scsi/scsi_srb.h"
#include "scsi/medium_faults.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

class CXImage;
class CVhdFile;
class CVhdxImage;
class CCacheStack;
class ISnapshotExImpl;
struct XcopyTarget;
struct UnmapRange;

// Option bits of Initialize.
constexpr ULONG UNIT_OPTION_NO_CACHE = 0x1000;  // for the layered image: no cache above it
constexpr ULONG UNIT_OPTION_BUFFERED_DISK = 0x10000;
constexpr ULONG UNIT_OPTION_CREATE = 0x20000;
constexpr ULONG UNIT_OPTION_READ_ONLY = 0x40000;
constexpr ULONG UNIT_OPTION_REPORT_READONLY = 0x200000;
constexpr ULONG UNIT_OPTION_VHD_FIXED = 0x4000000;

// Flag of VirtualRead/VirtualWrite: go past the caches to the device.
constexpr ULONG UNIT_IO_BYPASS_CACHE = VIRTUAL_IO_BYPASS_CACHE;

// What UNMAP accepts in one command; the Block Limits page announces both.
constexpr ULONG UNMAP_MAX_LBA_COUNT = 0x00080000;
constexpr ULONG UNMAP_MAX_DESCRIPTORS = (0xFFFF - 8) / 16;  // all a parameter list holds

// Answered by Initialize for media whose library is not part of this build
// (VHDX).
constexpr ULONG UNIT_ERR_BACKEND_NOT_AVAILABLE = static_cast<ULONG>(-38);  // -ENOSYS

class CSCSIRef : public ISnapshotImpl, public CLinkParent, public IPrChangeUnit {
public:
    typedef PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER SRB;
    typedef UCHAR (CSCSIRef::*ScsiHandler)(SRB);

    explicit CSCSIRef(void* owner);
    ~CSCSIRef() override;

    // ISnapshotImpl: 0 on success.
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;

    // Opens the back end for the medium; 0 or the failing step's error.
    virtual ULONG Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                             LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType,
                             ULONG authMode, ULONG options, UCHAR* extra);

    // 1 done, 0 failed (status and sense set), 2 pending.
    virtual UCHAR ScsiCommand(SRB srb);
    virtual UCHAR ScsiCommandSPTI(SRB srb);
    virtual UCHAR ScsiCommandToDevice(SRB srb);
    virtual UCHAR ScsiCommandToFile(SRB srb);

    // Command handlers (disk command set).
    virtual UCHAR TestUnitReady(SRB srb);
    virtual UCHAR PreventAllowRemoval(SRB srb);
    virtual UCHAR ReadDiscInfo(SRB srb);
    virtual UCHAR ReadTrackInfo(SRB srb);
    virtual UCHAR GetPerformance(SRB srb);
    virtual UCHAR ReadDVDStruct(SRB srb);
    virtual UCHAR SetCDSpeed(SRB srb);
    virtual UCHAR ReadCD(SRB srb);
    virtual UCHAR ReportKey(SRB srb);
    virtual UCHAR MgmtIn(SRB srb);
    virtual UCHAR RezeroUnit(SRB srb);
    virtual UCHAR InvalidScsiCmd(SRB srb);
    virtual UCHAR RequestSense(SRB srb);
    virtual UCHAR FormatUnit(SRB srb);
    virtual UCHAR Seek6(SRB srb);
    virtual UCHAR Erase6(SRB srb);
    virtual UCHAR Inquiry(SRB srb);
    virtual UCHAR Reserve(SRB srb);
    virtual UCHAR Release(SRB srb);
    virtual UCHAR StartStopUnit(SRB srb);
    virtual UCHAR SendDiagnostic(SRB srb);
    virtual UCHAR ReadFormatCapacities(SRB srb);
    virtual UCHAR ReadCaps(SRB srb);
    virtual UCHAR ReadCapsEx(SRB srb);
    virtual UCHAR ReadBlockLimits(SRB srb);
    virtual UCHAR ReadPosition(SRB srb);
    virtual UCHAR WriteFileMarks(SRB srb);
    virtual UCHAR Space(SRB srb);
    virtual UCHAR GetEventStatus(SRB srb);
    virtual UCHAR LogSelect(SRB srb);
    virtual UCHAR LogSense(SRB srb);
    virtual UCHAR StopPlay(SRB srb);
    virtual UCHAR Read10(SRB srb);
    virtual UCHAR Write10(SRB srb);
    virtual UCHAR ReceiveCopy(SRB srb);
    virtual UCHAR Read16(SRB srb);
    virtual UCHAR CompareAndWrite16(SRB srb);
    virtual UCHAR Write16(SRB srb);
    virtual UCHAR Seek10(SRB srb);
    virtual UCHAR Earse10(SRB srb);
    virtual UCHAR WriteVerify(SRB srb);
    virtual UCHAR Verify6(SRB srb);
    virtual UCHAR Verify10(SRB srb);
    virtual UCHAR Verify16(SRB srb);
    virtual UCHAR WriteSame16(SRB srb);
    virtual UCHAR SynchronizeCache(SRB srb);
    virtual UCHAR Read6(SRB srb);
    virtual UCHAR Write6(SRB srb);
    virtual UCHAR ModeSelect6(SRB srb);
    virtual UCHAR ModeSense6(SRB srb);
    virtual UCHAR SendOpcInformation(SRB srb);
    virtual UCHAR ModeSelect10(SRB srb);
    virtual UCHAR ModeSense10(SRB srb);
    virtual UCHAR CloseSession(SRB srb);
    virtual UCHAR ReadBuffCaps(SRB srb);
    virtual UCHAR SendCueSheet(SRB srb);
    virtual UCHAR ReportLUNs(SRB srb);
    virtual UCHAR Blank(SRB srb);
    virtual UCHAR WriteSame10(SRB srb);
    virtual UCHAR UnMap(SRB srb);
    virtual UCHAR ReadToc(SRB srb);
    virtual UCHAR GetConfig(SRB srb);

    // Vendor commands between partners.
    virtual UCHAR VendorGetState(SRB srb);
    virtual UCHAR SyncSession(SRB srb);
    virtual UCHAR SyncDeviceParam(SRB srb);
    // A source's claim block (partner_claim.h) carried by 0xF2.
    UCHAR TakePartnerClaim(SRB srb, int act, uint64_t source);
    virtual UCHAR SyncPRKey(SRB srb);
    virtual UCHAR SyncPRKeyRequest(SRB srb);
    virtual UCHAR ManuallyVerify16(SRB srb);
    // Pushes the reservation state to every attached application (the
    // failover partner's copy); answers 1.
    ULONG SyncPrKey(ULONG queued);
    // Takes a partner's reservation-state block (what 0xF4 answers) as this
    // unit's own; false when it is short or not tagged as a partner block.
    // With an order mark, the changes this unit ordered after the mark are
    // applied again over it (they reach the partner as changes).
    bool ApplyPartnerPrState(const void* data, ULONG length);
    // 0xF6: a reservation change from the failover partner, a request to
    // order one or one it ordered.
    UCHAR SyncPRChange(SRB srb);
    PrAnswer OrderPrChange(_SCSI_PR_CHANGE* change) override;

    // Persistent reservations.
    virtual UCHAR PersistentIN(SRB srb);
    virtual UCHAR PersistentOUT(SRB srb);
    // Each runs a service action as the named initiator, under the
    // reservation lock; srb holds the CDB and the 24 parameter bytes.
    UCHAR PR_Register(SRB srb, const char* initiator);
    UCHAR PR_Reserve(SRB srb, const char* initiator);
    UCHAR PR_Release(SRB srb, const char* initiator);
    UCHAR PR_Clear(SRB srb, const char* initiator);
    UCHAR PR_Preempt(SRB srb, const char* initiator);
    UCHAR RunPrAction(SRB srb, const char* initiator);
    // A change as a partner passes it, run here (reservation lock held).
    PrAnswer ApplyPrChangeLocked(const _SCSI_PR_CHANGE& change);
    // The pair's ordering of a change: true when a failover application
    // took it (answer filled), false when this unit applies it alone.
    bool PairTakesPrChange(_SCSI_PR_CHANGE* change, bool fromPartner, PrAnswer* answer);
    // Non-zero when the command conflicts with a persistent reservation.
    virtual int SPC_PR_CHECK(SRB srb);
    // Whether a read (or write) of this unit by a copy that another unit's
    // session runs would conflict with a reservation here.
    bool CopyConflicts(iscsi_session* session, bool write);

    virtual UCHAR ExtendedCopy(SRB srb);

    // Unit services.
    virtual LONGLONG GetDeviceSize();
    virtual ULONG GetBlockSize();
    virtual BOOL GetMemDiskBase(void** base, size_t* size);
    virtual void LockVolume();
    virtual void UnLockVolume();
    virtual void UpdateCache();
    virtual HANDLE GetDeviceHandle();
    // Makes written data durable; 0, or the error.
    virtual ULONG FlushPendingWrites();
    virtual CXImage* GetImageRef();

    // Replication hooks around transfers and commands.
    virtual ULONG BeforeRead(SRB srb, LARGE_INTEGER offset, ULONG length, void* buffer,
                             ULONG* done);
    virtual BOOL BeforeWrite(SRB srb, LARGE_INTEGER offset, ULONG length, void* buffer,
                             ULONG* done);
    virtual BOOL WriteComplete(SRB srb);
    // Ends a read whose transfer the medium could not fill whole (error is
    // an errno; ENODATA: the file ends before the data): MEDIUM ERROR,
    // unrecovered read error, no data, and a line naming the file, once
    // until a read of this unit is whole again. The range is the one the
    // read handler left in the 16-byte CDB. Answers SCSI_CMD_FAILED.
    UCHAR FailRead(SRB srb, int error);
    // A read moved all it was asked for: the next failed one is said again.
    void NoteReadWhole() { m_faultNote.Succeeded(); }
    // The file whose cut stopped this unit being served, or nullptr while
    // it is served: the fact its reads and writes are refused by, which
    // management reads to say so.
    const char* ServingStoppedBy() const
    {
        if (!m_fileCut.load(std::memory_order_acquire)) return nullptr;
        const char* file = m_cutFile.load(std::memory_order_acquire);
        return file != nullptr ? file : m_path;
    }
    // The attached applications with their LUNs, as the set last made by
    // AddApplication or DeleteApplication. The set holds one reference on
    // each application until its last holder lets it go, so a hook walk
    // runs outside the link lock, and an application detached meanwhile
    // stays alive until the walks that saw it have returned. Never null.
    struct AttachedApplications {
        CSCSIRef* unit = nullptr;
        std::vector<std::pair<CLinkNode*, ULONG>> nodes;
        ~AttachedApplications();
    };
    std::shared_ptr<const AttachedApplications> ReferenceApplications() const;
    // The after-write hooks of every attached application for a range now
    // on the medium; TRUE when all took it.
    BOOL RunAfterWriteHooks(SRB srb, LARGE_INTEGER offset, ULONG length, void* data, ULONG* done);
    // The before- (after false) or after-write hooks of every attached
    // application, whoever writes; TRUE when all took the range.
    BOOL RunWriteHooks(bool after, LARGE_INTEGER offset, ULONG length, void* data, ULONG* done);
    // A write of an EXTENDED COPY that another unit runs into this one: the
    // replication hooks run around it as around a host write, so that a
    // replicated unit's partner takes it too. 0, or a Win32 error.
    int WriteForCopy(ULONGLONG offset, ULONG length, void* buffer);
    virtual ULONG ReadComplete(SRB srb, LARGE_INTEGER offset, ULONG length, void* buffer,
                               ULONG* done);
    virtual BOOL BeforeCommand(SRB srb);

    // Back-end transfers: 1 done, 2 pending (or queued to the I/O worker),
    // 0 failed with errno set and *done 0.
    virtual UCHAR ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                             HANDLE event, ULONG* status);
    virtual UCHAR WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                              HANDLE event, ULONG* status);

    virtual ULONG WvlSavePrKeys();
    virtual ULONG WvlLoadPrKeys();

    // Snapshot vendor commands 0xE0 to 0xEF.
    UCHAR ProcessSnapshotCmd(SRB srb);

    // The VHD image of a VHD unit, else the device handle.
    HANDLE GetSafeHandle();

    // Snapshot operations of the unit's medium: VHD images and the layered
    // image; RC_NO_SNAPSHOTS for media without snapshots, RC_UNKNOWN_HANDLE
    // for a layered-image handle that is not a node of the unit's tree.
    int CreateSnapshot(MHANDLE parent, const char* name, const char* description,
                       ULONG makeCurrent);
    int GetSnapshot(MHANDLE node, _SNAPSHOT_INFO* out);
    int SetSnapshotInfo(MHANDLE node, _SNAPSHOT_INFO* info);
    // RC_BUFFER_TOO_SMALL with the needed size in *size when the array is
    // short; 0 when filled.
    int GetSnapshots(MHANDLE parent, _SNAPSHOT_INFO* array, ULONG* size);
    int GetCurrentSnapshot(MHANDLE* out);
    int SetCurrentSnapshot(MHANDLE node);
    int CommitSnapshot(MHANDLE node);
    int RevertToSnapshot();
    int DeleteSnapshot(MHANDLE node);
    int SnapshotCanBeDeleted(MHANDLE node, ULONG* out);
    int SnapshotCanBeCommited(MHANDLE node, ULONG* out);
    int GetSnapshotCount();
    int GetSnapshotEnabled();
    ULONG CommitCache();
    ULONG CommitChange();
    ULONG ExpandDeviceSize(LARGE_INTEGER newSize);
    // The medium grew to size (rc 0): the unit and its caches take it; else rc.
    ULONG TakeGrownSize(int rc, LARGE_INTEGER size);
    void AddApplication(CLinkNode* application, ULONG lun);
    // Applications that hold a write until a partner has it (a mirror, a
    // failover pair) count themselves here while attached.
    void CountPartnerWait(int delta) { m_partnerWaits.fetch_add(delta); }
    bool WritesWaitForPartner() const { return m_partnerWaits.load(std::memory_order_relaxed) != 0; }
    void DeleteApplication(CLinkNode* application);
    ULONG GetApplicationLun(CLinkNode* application);
    void ClearReservationForSession(iscsi_session* session);
    // Frees every registration and reservation (the unit is going).
    void FreePersistentReservations();
    // Starts the I/O worker once (disk units that are super-target volumes).
    void StartRaid();
    CPerformanceStat& GetPerformanceStat() { return m_perf; }

    ULONG ReadViaDiskHelper(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                            HANDLE event, ULONG* status);
    ULONG WriteViaDiskHelper(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                             HANDLE event, ULONG* status);

    // CDB rewrites and range checks of the transfer handlers.
    void ConvertCdb6To10(SRB srb);
    void ConvertCdb10To16(SRB srb);
    BOOL CheckBound(SRB srb, ULONG* lba, ULONG* count);
    BOOL CheckBound64(SRB srb, ULONGLONG* lba, ULONG* count);
    // Makes a byte range read as zeros without writing data.
    BOOL ZeroRange(LARGE_INTEGER offset, ULONGLONG length);

    static UCHAR GetCdbLength(UCHAR opcode);
    void CheckMediumBlockSize() {}
    static BOOL LbaToMsf(int lba, int& m, int& s, int& f);

    // TRUE when the command comes from the authenticated partner
    // synchronisation initiator, which skips reservations and hooks.
    BOOL IsPartnerSyncInitiator(SRB srb) const;
    // Whether the session may change the medium: a partner target that a
    // replication's source holds takes changes from that source only.
    bool TakesChangesFrom(const iscsi_session* session) const;
    // Whether an attached application makes the unit a failover pair's node.
    bool IsPairNode() const;
    // The access kind of the command's client: the client record's, else the
    // connection's; ISCSI_ACCESS_REFUSE without either.
    static ULONG ClientAccessKind(SRB srb);

    ULONG GetDeviceType() const { return m_deviceType; }
    ULONG GetMediaType() const { return m_mediaType; }
    ULONG GetOptions() const { return m_options; }
    void* GetOwner() const { return m_owner; }

    // Clean up after the layered image completes a request later.
    static void FileIOCompletionRoutine(ULONG error, ULONG bytes, OVERLAPPED* request);

protected:
    // The operation-code table of the disk command set, codes 0x00 to 0xBF.
    static const ScsiHandler* DiskHandlerTable();

    // Back-end set-up by medium.
    ULONG CheckStoredImage(const std::string& name);
    ULONG ImageNotOpened(int rc, const char* kind);
    int VhdEndRefused();
    ULONG ImageNotGrown(ULONG rc, ULONGLONG wanted);
    void NoteWriteRefusedForSpace(int error, LARGE_INTEGER offset, ULONG bytes);
    // Says why a transfer of the medium failed (errno `error`), once until
    // one goes through again.
    void NoteMediumFailure(bool read, int error, LARGE_INTEGER offset, ULONG bytes);
    // Stops serving the unit's reads and writes once a failure says a file
    // was cut short while served (kMediumFileCut, or ENODATA with the file
    // shorter than at open); said once in the log.
    void NoteFileCut(int error);
    // The file a transfer that failed with `error` names: the unit's own.
    virtual const char* FileOfFault(int error) { return m_path; }
    ULONG OpenMemoryDisk();
    ULONG OpenCdImage();
    ULONG OpenLayeredImage(LARGE_INTEGER* size, UCHAR* extra);
    ULONG OpenVhdImage();
    ULONG OpenVhdxImage();
    // The layered image's node named by a snapshot handle, null when the
    // handle is not a node of the unit's tree.
    CXImage* SnapshotNode(MHANDLE node);
    ULONG OpenPartition();
    ULONG OpenPhysicalDisk();
    ULONG OpenGenericFile();
    void ProbeRawBlockSize();
    // The RAM and SSD caches the target record asks for; 0, or the error of
    // a required SSD cache.
    ULONG LoadCaches();
    const char* TargetName() const;
    const _ISCSI_TARGET* IdentityRecord() const;

    // Transfer helpers of the disk command set.
    // The opening checks of the 16-byte block commands: no flag above bit 4,
    // the range on the medium, and a zero-block command done at once. False,
    // with the command's answer in *answer, when the command ends there.
    bool OpenTransfer16(SRB srb, ULONGLONG* lba, ULONG* count, UCHAR* answer);
    // OpenTransfer16, then the size READ and WRITE move: within the cap and
    // the request's buffer, as a byte offset and a byte count.
    // read: the medium's cut file fails the command as a read, else as a write.
    bool OpenDataTransfer16(SRB srb, LARGE_INTEGER* offset, ULONG* bytes, UCHAR* answer, bool read);
    bool IsVirtualWriteClient(SRB srb, const char* purpose);
    // Flushes a virtual-write client's private store; 0 or an error.
    int FlushSessionStore(SRB srb);
    bool CanWrite(SRB srb) const;
    UCHAR WriteSameChunked(SRB srb, ULONGLONG lba, ULONG count, const UCHAR* pattern,
                           bool zeros);
    UCHAR VerifyCompare(SRB srb, ULONGLONG lba, ULONG count, ULONGLONG size);
    UCHAR VerifyMedium(SRB srb, ULONGLONG lba, ULONG count, ULONGLONG size);
    // A read or write the initiator cut inside a block (its expected
    // length is not whole blocks): the medium moves whole blocks only, so
    // the cut block goes through a scratch block. Served at once; a write
    // goes through the write path as the whole blocks it touched.
    UCHAR ReadCutBlock(LARGE_INTEGER offset, ULONG length, UCHAR* data, ULONG* done);
    UCHAR WriteCutBlock(SRB srb, LARGE_INTEGER offset, ULONG bytes);
    UCHAR ReadBlocksInto(SRB srb, ULONGLONG lba, ULONG count, void* buffer);
    UCHAR WriteBlocksFrom(SRB srb, ULONGLONG lba, ULONG count, void* buffer);
    bool IsFileBackEnd() const;

    // VPD pages and mode pages.
    UCHAR InquiryStandard(SRB srb);
    UCHAR InquiryVpd(SRB srb);
    ULONG BuildDeviceIdentification(UCHAR* out, ULONG capacity);
    ULONG BuildModePages6(UCHAR page, UCHAR* out, bool* known);
    UCHAR DeviceSpecificParameter() const;
    ULONG BuildCdModePage(UCHAR page, UCHAR* out);

    // The range rule: with N blocks, (lba, count) lies on the medium when
    // lba < N and N - lba >= count, or, for count 0, when lba <= N.
    bool IsInRange(ULONGLONG lba, ULONGLONG count) const;
    ULONGLONG BlockCount() const;

    // Writes hold the write order shared; COMPARE AND WRITE holds it alone,
    // and the writes it makes itself do not take it again.
    void LockWriteShared();
    void UnlockWriteShared();
    void LockWriteExclusive();
    void UnlockWriteExclusive();

    // The SPC-2 holder, read and written under m_holderLock.
    bool HolderConflicts(SRB srb);

    // EXTENDED COPY: the parameter list (0, or -1 with the sense set), one
    // identification target descriptor (32, or -1) and the one
    // block-to-block segment, which it also runs (28, or -1).
    int scsi_cm_parse_descriptors(SRB srb);
    int scsi_cm_parse_id_tgt_descr(SRB srb, const UCHAR* descriptor, XcopyTarget* entry);
    int scsi_cm_parse_and_do_b2b(SRB srb, const XcopyTarget* table, ULONG count,
                                 const UCHAR* segment, ULONG available);
    // Moves bytes of one copy end: this unit through its own transfer path
    // (the session's access rules apply), or another target. 0 or an error.
    int CopyTransfer(SRB srb, bool write, ISnapshotExImpl* other, ULONGLONG offset,
                     ULONG length, UCHAR* buffer);
    // The third-party copy VPD page; its length.
    ULONG BuildThirdPartyCopyPage(UCHAR* out);
    // Keeps the outcome of a finished EXTENDED COPY whose list identifier
    // asked for it, for RECEIVE COPY RESULTS (COPY STATUS) of the same
    // session; answers that command.
    void RememberCopy(SRB srb, UCHAR listId, bool completed, USHORT segments, ULONG bytes);
    UCHAR CopyStatus(SRB srb);
    void ForgetCopies(const iscsi_session* session);
    // UNMAP's block descriptors as (LBA, count) pairs the caller frees
    // (free); 0, or -1 with the sense set.
    int ParseUnmapDescriptors(SRB srb, UnmapRange** list, ULONG* count);
    // Zeroes blocks without the write path when the client may write and no
    // replication hook must see it; false when the medium cannot.
    bool ZeroInPlace(SRB srb, ULONGLONG lba, ULONG count);

    // I/O worker.
    static DWORD RaidThreadProc(LPVOID self);
    void RaidThread();
    bool QueueIo(bool read, LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done,
                 HANDLE event, ULONG* status);
    // ReadDevice and WriteDevice: queued to the worker when the caller waits
    // on an event, else served now.
    UCHAR DeviceTransfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer,
                         ULONG* done, HANDLE event, ULONG* status);
    UCHAR ReadDeviceNow(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);
    UCHAR WriteDeviceNow(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done);

    // No write lands between COMPARE AND WRITE's read and its write.
    std::shared_mutex m_writeOrder;

    ULONG m_first = 0;
    ULONG m_second = 0;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HANDLE m_memDisk = nullptr;
    ULONGLONG m_partDisk = 0;
    ULONG m_rawDevice = 0;
    LARGE_INTEGER m_deviceSize = {};
    ULONG m_deviceType = ISCSI_TARGET_TYPE_DISK;
    ULONG m_mediaType = 0;
    ULONG m_authMode = 0;
    ULONG m_options = 0;
    std::atomic<ULONG> m_prGeneration{0};
    std::atomic<int> m_partnerWaits{0};
    CHAR m_path[MAX_PATH] = {};
    // A write refused for space was logged; cleared by the next write done.
    std::atomic<bool> m_spaceShortSaid{false};
    // Any other failure of the medium was logged; cleared by a transfer done.
    MediumFaultNote m_faultNote;
    // A file of the unit was found cut short while served: no read or write
    // is served any more, not even of the part it still holds, until the
    // unit is made again (the target started again). Set once, never cleared.
    std::atomic<bool> m_fileCut{false};
    // The file that was cut (one of the unit's own path fields), set before
    // m_fileCut.
    std::atomic<const char*> m_cutFile{nullptr};
    // The size of the unit's file when it was opened (-1: not a regular
    // file): a file that ends before data (ENODATA) and is now shorter was
    // cut while served, not before.
    long long m_sizeAtOpen = -1;
    // Of a disk served from a regular file: whether the file still holds it.
    CMappedFile m_rawFileSize;
    UCHAR m_holderIsid[6] = {};
    // Changed under m_holderLock; read without it by every command, which
    // only needs the lock when some session holds the unit.
    std::atomic<iscsi_session*> m_holderSession{nullptr};
    std::mutex m_holderLock;  // guards the holder's changes; m_copyOutcomeLock is taken under it
    // Replaced under the link lock; read without it by every hook walk.
    // Each thread reads one of several copies of the set, each with a
    // reference count of its own: one count, taken and dropped by the three
    // walks of every replicated write on every host thread, kept its cache
    // line moving between processors.
    struct alignas(64) ApplicationsCopy {
        std::atomic<std::shared_ptr<const AttachedApplications>> set;
    };
    static constexpr size_t kApplicationsCopies = 16;
    std::unique_ptr<ApplicationsCopy[]> m_applications{new ApplicationsCopy[kApplicationsCopies]};
    using ReplacedApplications = std::vector<std::shared_ptr<const AttachedApplications>>;
    // Puts the set in every copy; answers the references it replaced, for
    // the caller to let go once out of the link lock.
    ReplacedApplications PublishApplications(const std::shared_ptr<const AttachedApplications>& set);
    // Makes the set anew from the list and publishes it; the link lock is
    // held.
    ReplacedApplications RenewApplicationsLocked();
    // Finished copies, per session and list identifier; the oldest entry
    // makes room for a new one.
    struct CopyOutcome {
        const iscsi_session* session = nullptr;
        UCHAR listId = 0;
        bool completed = false;
        USHORT segments = 0;
        ULONG bytes = 0;
    };
    static constexpr size_t kHeldCopyOutcomes = 8;
    CopyOutcome m_copyOutcomes[kHeldCopyOutcomes];
    size_t m_nextCopyOutcome = 0;
    std::mutex m_copyOutcomeLock;  // guards the two fields above; after m_holderLock, nothing under it
    ULONG m_blockSize = 0;
    _ISCSI_TARGET* m_target = nullptr;
    // The RAM read cache and the SSD cache over the device; null when the
    // unit has neither.
    CCacheStack* m_caches = nullptr;
    void* m_owner;
    CXImage* m_image = nullptr;
    CVhdFile* m_vhd = nullptr;  // the root of a VHD unit's snapshot tree
    CVhdxImage* m_vhdx = nullptr;  // a VHDX unit's image
    HANDLE m_workerThread = nullptr;
    std::atomic<ULONG> m_workerStop{0};
    HANDLE m_workerWake = nullptr;  // auto-reset: a request was queued, or the worker is to stop
    LIST_ENTRY m_workerQueue;
    // Guards m_workerQueue; held only to queue or take a request, nothing under it.
    CRITICAL_SECTION m_workerLock;
    CPerformanceStat m_perf;
    // Guards m_registrations and m_reservations; command threads take it
    // with no target lock held (a target's queue lock is let go first).
    CRITICAL_SECTION m_reservationLock;
    LIST_ENTRY m_registrations;
    LIST_ENTRY m_reservations;
    // Reservation changes of a failover pair, under m_reservationLock too.
    // As the ordering node: this unit's epoch (random, for its life), the
    // number of the last change it ordered, and its latest changes, which
    // follow a partner's whole block again. As the other node: the epoch
    // and number of the last ordered change it applied (a change sent
    // again is not applied twice).
    ULONGLONG m_prEpoch = 0;
    ULONGLONG m_prOrdered = 0;
    std::deque<_SCSI_PR_CHANGE> m_prHistory;
    ULONGLONG m_prFollowEpoch = 0;
    ULONGLONG m_prFollowSequence = 0;

    const ScsiHandler* m_pfnScsiCmdHandler;
};

// Deletes a unit through its virtual destructor; null is ignored.
void FreeScsiRef(CSCSIRef* unit);
