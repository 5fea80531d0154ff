// The CD/DVD recorder: a rewritable disc on an image file of 2048-byte
// blocks. Burning software sees a drive with an MMC feature set and a disc
// whose state follows FORMAT UNIT, BLANK, ERASE and the writes; the optional
// auto-loader puts a fresh image in the drive after every eject of a written
// disc and can publish the ejected one as a read-only CD-ROM target.
#pragma once

#include "scsi/logical_unit.h"

#include <atomic>
#include <ctime>
#include <shared_mutex>

// Bits of the recorder's Params.VirtualOptical.CreateFlags.
constexpr ULONG RECORDER_FLAG_AUTO_LOADER = 0x10;
constexpr ULONG RECORDER_FLAG_PUBLISH_EJECTED = 0x20;

// The block a recorder reports its disc in: 512 when it is served as a disk.
constexpr ULONG RecorderBlockBytes(ULONG deviceType)
{
    return deviceType == ISCSI_TARGET_TYPE_DISK ? 512 : 2048;
}

// The largest disc whose block count fits the 32-bit fields of READ TRACK
// INFORMATION and READ FORMAT CAPACITIES; past it a host would read there
// another capacity than READ CAPACITY(16) gives.
constexpr LONGLONG RecorderMaxBytes(ULONG deviceType)
{
    return static_cast<LONGLONG>(0xFFFFFFFFull * RecorderBlockBytes(deviceType));
}

// The CD-ROM family a recorder belongs to; it adds nothing to the engine.
class CCDROMSCSIRef : public CSCSIRef {
public:
    explicit CCDROMSCSIRef(void* owner) : CSCSIRef(owner) {}
    ~CCDROMSCSIRef() override = default;
};

class CCDRWSCSIRef : public CCDROMSCSIRef {
public:
    explicit CCDRWSCSIRef(void* owner);
    ~CCDRWSCSIRef() override;

    ULONG Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                     LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                     ULONG options, UCHAR* extra) override;

    UCHAR ScsiCommand(SRB srb) override;

    UCHAR TestUnitReady(SRB srb) override;
    UCHAR ReadDiscInfo(SRB srb) override;
    UCHAR ReadTrackInfo(SRB srb) override;
    UCHAR GetPerformance(SRB srb) override;
    UCHAR ReadDVDStruct(SRB srb) override;
    UCHAR FormatUnit(SRB srb) override;
    UCHAR Inquiry(SRB srb) override;
    UCHAR StartStopUnit(SRB srb) override;
    UCHAR ReadFormatCapacities(SRB srb) override;
    UCHAR GetEventStatus(SRB srb) override;
    UCHAR StopPlay(SRB srb) override;
    UCHAR Read16(SRB srb) override;
    UCHAR Write16(SRB srb) override;
    UCHAR Earse10(SRB srb) override;
    UCHAR SendOpcInformation(SRB srb) override;
    UCHAR CloseSession(SRB srb) override;
    UCHAR ReadBuffCaps(SRB srb) override;
    UCHAR SendCueSheet(SRB srb) override;
    UCHAR Blank(SRB srb) override;
    UCHAR ReadToc(SRB srb) override;
    UCHAR GetConfig(SRB srb) override;

    // The disc capacity.
    LONGLONG GetDeviceSize() override;

    // Block I/O of caches and replication, kept clear of a disc change.
    int VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    int VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer) override;
    int VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags) override;
    ULONG FlushPendingWrites() override;

    // Sets the written size (the disc's recorded length).
    void SetFileSize(ULONGLONG size);

    LONGLONG GetWrittenSize() const { return m_writtenSize.load(); }
    // The path of the image in the drive.
    const char* GetImagePath() const { return m_path; }

private:
    // The disc states the commands report.
    bool IsBlank() const;
    bool IsCdMedia() const;
    // The medium column of the GET CONFIGURATION feature table.
    int FeatureColumn() const;
    ULONG RecorderFlags() const;
    bool AutoLoader() const;
    // Commands that change the disc need a client that may write it.
    bool MayChangeDisc(SRB srb) const;
    void RaiseWrittenSize(LONGLONG end);
    // Eject with the auto-loader: a fresh image in the drive and, when asked,
    // the written one published as a CD-ROM target.
    void LoadFreshImage();
    void PublishEjectedDisc(const char* ejectedPath, time_t when);
    // Counts one poll of a pending media change: after `limit` polls the
    // counter starts again and the change is no longer reported. TRUE while
    // it still is.
    bool CountMediaChangePoll(std::atomic<ULONG>& counter, ULONG limit);

    std::atomic<LONGLONG> m_writtenSize{0};
    std::atomic<ULONG> m_mediaChanged{0};
    LONGLONG m_discCapacity = 0;
    std::atomic<ULONG> m_formatCountdown{0};
    std::atomic<ULONG> m_formatted{0};
    // The poll counters of TEST UNIT READY and GET EVENT STATUS NOTIFICATION,
    // kept per unit so one drive's polls never answer for another.
    std::atomic<ULONG> m_readyPolls{0};
    std::atomic<ULONG> m_eventPolls{0};
    // TRUE while the image in the drive is one this unit created and has not
    // given away; only such an image is removed when it stays empty.
    bool m_ownsImage = false;
    // Commands and block I/O hold it shared; changing the disc (eject, BLANK)
    // holds it alone, so no transfer uses a closed image.
    std::shared_mutex m_mediumLock;
};
