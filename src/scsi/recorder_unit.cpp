// The recorder's life and disc state: set-up on its image, the commands that
// change the disc (FORMAT UNIT, BLANK, ERASE, writes, eject with the
// auto-loader), readiness and media-change reporting, identification, and
// the reads and writes of the disc.
#include "scsi/recorder_unit.h"

#include "eventlog/eventlog.h"
#include "platform/platform.h"
#include "scsi/handler_util.h"
#include "scsi/recorder_images.h"
#include "scsi/scsi_bytes.h"
#include "scsi/unit_seams.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr UCHAR kOpStartStopUnit = 0x1B;
constexpr UCHAR kOpBlank = 0xA1;

// Polls after which a media change stops being reported.
constexpr ULONG kReadyPollsPerChange = 4;
constexpr ULONG kEventPollsPerChange = 5;
// TEST UNIT READY reports a format in progress until the countdown passes this.
constexpr ULONG kFormatCountdownEnd = 5;

// Standard INQUIRY data the drive shows in place of the engine's.
constexpr ULONG kInquiryPatchedBytes = 60;
constexpr char kProduct[] = "DVD-RAM RW250   ";
constexpr char kRevision[] = "2.50";
constexpr char kVendorSpecific[] = "11/06/22 1U01   ";

// The recorder whose medium lock this thread holds, so that block I/O
// reached from inside one of its commands does not take the lock again.
thread_local const void* t_mediumHolder = nullptr;

class MediumGuard {
public:
    MediumGuard(std::shared_mutex& lock, const void* unit, bool exclusive)
        : m_lock(lock), m_previous(t_mediumHolder)
    {
        if (t_mediumHolder == unit)
            return;
        m_mode = exclusive ? Mode::Exclusive : Mode::Shared;
        if (exclusive)
            lock.lock();
        else
            lock.lock_shared();
        t_mediumHolder = unit;
    }
    ~MediumGuard()
    {
        if (m_mode == Mode::None)
            return;
        t_mediumHolder = m_previous;
        if (m_mode == Mode::Exclusive)
            m_lock.unlock();
        else
            m_lock.unlock_shared();
    }
    MediumGuard(const MediumGuard&) = delete;
    MediumGuard& operator=(const MediumGuard&) = delete;

private:
    enum class Mode { None, Shared, Exclusive };
    std::shared_mutex& m_lock;
    const void* m_previous;
    Mode m_mode = Mode::None;
};

// CD media take lead-in addresses: a negative 32-bit LBA is mapped onto the
// disc. Only an address whose upper half is its sign (or zero, as a 10-byte
// CDB leaves it) is one; any other large LBA stays out of range.
void RemapLeadInAddress(UCHAR* cdb)
{
    ULONG high = GetBE32(cdb + 2);
    if (high != 0 && high != 0xFFFFFFFFu)
        return;
    LONGLONG v = static_cast<int32_t>(GetBE32(cdb + 6));
    if (v >= 0)
        return;
    LONGLONG mapped = v <= -151 ? v + 450150 : v + 150;
    PutBE64(cdb + 2, static_cast<ULONGLONG>(mapped));
}

// Ends a command that may carry a parameter list: what arrived was taken,
// and nothing goes back to the initiator.
UCHAR DoneTakingParameters(CSCSIRef::SRB srb)
{
    if (srb->DataIn == SRB_DATA_OUT)
        return DoneWithDataOut(srb);
    return DoneWithoutData(srb);
}

}  // namespace

CCDRWSCSIRef::CCDRWSCSIRef(void* owner) : CCDROMSCSIRef(owner) {}

CCDRWSCSIRef::~CCDRWSCSIRef()
{
    // An auto-loaded disc that was never written leaves no file behind.
    if (m_ownsImage && m_writtenSize.load() == 0 && m_path[0] != '\0')
        DeleteFile(m_path);
}

ULONG CCDRWSCSIRef::RecorderFlags() const
{
    return m_target != nullptr ? m_target->Params.VirtualOptical.CreateFlags : 0;
}

bool CCDRWSCSIRef::AutoLoader() const
{
    return (RecorderFlags() & RECORDER_FLAG_AUTO_LOADER) != 0;
}

bool CCDRWSCSIRef::IsCdMedia() const
{
    return m_mediaType == ISCSI_TARGET_MEDIA_TYPE_CDRW;
}

bool CCDRWSCSIRef::IsBlank() const
{
    return m_formatted.load() == 0 && m_writtenSize.load() == 0;
}

bool CCDRWSCSIRef::MayChangeDisc(SRB srb) const
{
    return ClientAccessKind(srb) == ISCSI_ACCESS_READ_WRITE &&
           !(m_options & UNIT_OPTION_READ_ONLY);
}

ULONG CCDRWSCSIRef::Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second,
                               const char* path, LARGE_INTEGER* size, ULONG deviceType,
                               ULONG mediaType, ULONG authMode, ULONG options, UCHAR* extra)
{
    m_target = target;
    char autoLoaded[MAX_PATH] = {};
    if (AutoLoader() && path != nullptr) {
        // The folder gets a new image named after the time; the drive starts
        // with it.
        struct tm used;
        HANDLE image = CreateAutoLoaderImage(path, time(nullptr), autoLoaded,
                                             sizeof(autoLoaded), &used);
        if (image == INVALID_HANDLE_VALUE)
            return static_cast<ULONG>(GetLastError());
        CloseHandle(image);
        m_ownsImage = true;
        path = autoLoaded;
        options |= UNIT_OPTION_CREATE;
    }
    if (target != nullptr && target->Params.VirtualOptical.CreateNew)
        options |= UNIT_OPTION_CREATE;
    ULONG rc = CSCSIRef::Initialize(target, first, second, path, size, deviceType, mediaType,
                                    authMode, options, extra);
    if (rc != 0)
        return rc;
    LARGE_INTEGER written = {};
    if (!GetFileSizeEx(m_handle, &written))
        return static_cast<ULONG>(GetLastError());
    m_writtenSize.store(written.QuadPart);
    LONGLONG capacity = target != nullptr ? target->DeviceSize : (size != nullptr ? size->QuadPart : 0);
    m_discCapacity = capacity > 0 ? capacity : 0;
    m_deviceSize.QuadPart = m_discCapacity;
    return 0;
}

LONGLONG CCDRWSCSIRef::GetDeviceSize()
{
    return m_discCapacity;
}

void CCDRWSCSIRef::SetFileSize(ULONGLONG size)
{
    MediumGuard guard(m_mediumLock, this, false);
    m_writtenSize.store(static_cast<LONGLONG>(size));
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(size);
    SetFilePointerEx(m_handle, position, nullptr, FILE_BEGIN);
}

UCHAR CCDRWSCSIRef::ScsiCommand(SRB srb)
{
    if (srb == nullptr)
        return SCSI_CMD_FAILED;
    // Eject and BLANK change the image under every other command.
    bool changesDisc = srb->Cdb[0] == kOpStartStopUnit || srb->Cdb[0] == kOpBlank;
    MediumGuard guard(m_mediumLock, this, changesDisc);
    return CSCSIRef::ScsiCommand(srb);
}

int CCDRWSCSIRef::VirtualRead(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    MediumGuard guard(m_mediumLock, this, false);
    return CSCSIRef::VirtualRead(offset, length, buffer, flags);
}

int CCDRWSCSIRef::VirtualReadThrough(LARGE_INTEGER offset, ULONG length, void* buffer)
{
    MediumGuard guard(m_mediumLock, this, false);
    return CSCSIRef::VirtualReadThrough(offset, length, buffer);
}

int CCDRWSCSIRef::VirtualWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG flags)
{
    MediumGuard guard(m_mediumLock, this, false);
    return CSCSIRef::VirtualWrite(offset, length, buffer, flags);
}

ULONG CCDRWSCSIRef::FlushPendingWrites()
{
    MediumGuard guard(m_mediumLock, this, false);
    return CSCSIRef::FlushPendingWrites();
}

bool CCDRWSCSIRef::CountMediaChangePoll(std::atomic<ULONG>& counter, ULONG limit)
{
    if (counter.fetch_add(1) < limit)
        return true;
    counter.store(0);
    m_mediaChanged.store(0);
    return false;
}

UCHAR CCDRWSCSIRef::TestUnitReady(SRB srb)
{
    if (m_mediaChanged.load() != 0) {
        CountMediaChangePoll(m_readyPolls, kReadyPollsPerChange);
        return DoneWithoutData(srb);
    }
    ULONG countdown = m_formatCountdown.load();
    if (countdown == 0)
        return DoneWithoutData(srb);
    m_formatCountdown.store(countdown >= kFormatCountdownEnd ? 0 : countdown + 1);
    srb->DataTransferLength = 0;
    SetSrbSenseCode(srb, SENSE_FORMAT_IN_PROGRESS);
    return SCSI_CMD_DONE;
}

UCHAR CCDRWSCSIRef::FormatUnit(SRB srb)
{
    if (!MayChangeDisc(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    // Nothing is written to the image: the whole capacity becomes usable.
    if (m_deviceSize.QuadPart != m_discCapacity)
        m_deviceSize.QuadPart = m_discCapacity;
    m_writtenSize.store(0);
    m_formatCountdown.store(1);
    m_formatted.store(1);
    return DoneTakingParameters(srb);
}

UCHAR CCDRWSCSIRef::Blank(SRB srb)
{
    if (!MayChangeDisc(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    LARGE_INTEGER empty = {};
    SetFileSizeEx(m_handle, empty);
    m_writtenSize.store(0);
    m_formatted.store(0);
    m_mediaChanged.store(1);
    return DoneWithoutData(srb);
}

UCHAR CCDRWSCSIRef::Earse10(SRB srb)
{
    if (!MayChangeDisc(srb))
        return FailCommand(srb, SENSE_WRITE_PROTECTED);
    // A quick erase: the disc reads blank, the image keeps its bytes.
    m_writtenSize.store(0);
    m_mediaChanged.store(1);
    m_formatted.store(0);
    return DoneWithoutData(srb);
}

UCHAR CCDRWSCSIRef::CloseSession(SRB srb)
{
    m_mediaChanged.store(1);
    return DoneWithoutData(srb);
}

// Accepted without effect: the image needs no cue sheet, calibration or
// playback control.
UCHAR CCDRWSCSIRef::StopPlay(SRB srb) { return SCSI_CMD_DONE; }
UCHAR CCDRWSCSIRef::SendCueSheet(SRB srb) { return DoneTakingParameters(srb); }
UCHAR CCDRWSCSIRef::SendOpcInformation(SRB srb) { return DoneTakingParameters(srb); }

UCHAR CCDRWSCSIRef::Inquiry(SRB srb)
{
    UCHAR answer = CSCSIRef::Inquiry(srb);
    bool standard = (srb->Cdb[1] & 0x01) == 0;
    if (answer == SCSI_CMD_FAILED || !standard || DataInRoom(srb) < kInquiryPatchedBytes)
        return answer;
    UCHAR* d = srb->Data;
    d[3] = static_cast<UCHAR>((d[3] & 0x8F) | 0x30);
    d[4] = 0x5B;
    d[7] &= static_cast<UCHAR>(~0x10);
    memcpy(d + 16, kProduct, 16);
    memcpy(d + 32, kRevision, 4);
    memcpy(d + 36, kVendorSpecific, 16);
    memcpy(d + 52, "    ", 4);
    d[58] = 0;
    d[59] = 0;
    return answer;
}

UCHAR CCDRWSCSIRef::StartStopUnit(SRB srb)
{
    m_mediaChanged.store(1);
    bool eject = (srb->Cdb[4] & 0x03) == 0x02;
    if (eject && AutoLoader() && m_writtenSize.load() > 0) {
        // The written disc leaves the drive: only a client that may write
        // it decides that.
        if (!MayChangeDisc(srb))
            return FailCommand(srb, SENSE_WRITE_PROTECTED);
        LoadFreshImage();
    }
    return DoneWithoutData(srb);
}

// Runs under the medium lock held alone (ScsiCommand), so no transfer uses
// the image while it is replaced.
void CCDRWSCSIRef::LoadFreshImage()
{
    char ejected[MAX_PATH];
    memcpy(ejected, m_path, sizeof(ejected));
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
    time_t now = time(nullptr);
    char fresh[MAX_PATH] = {};
    struct tm used;
    m_handle = CreateAutoLoaderImage(m_target->FileName, now, fresh, sizeof(fresh), &used);
    // The written image stays in the folder; only a new, empty one of ours
    // may be removed later.
    m_ownsImage = m_handle != INVALID_HANDLE_VALUE;
    if (!m_ownsImage)
        SysLog("", kLogError, "Auto-loader for CD/DVD-RW error %x.", static_cast<ULONG>(GetLastError()));
    m_formatCountdown.store(0);
    m_formatted.store(0);
    m_writtenSize.store(0);
    if (RecorderFlags() & RECORDER_FLAG_PUBLISH_EJECTED)
        PublishEjectedDisc(ejected, now);
    memcpy(m_path, fresh, sizeof(m_path));
}

void CCDRWSCSIRef::PublishEjectedDisc(const char* ejectedPath, time_t when)
{
    struct tm local;
    if (localtime_r(&when, &local) == nullptr)
        return;
    char computer[RECORD_NAME_LENGTH] = {};
    DWORD length = sizeof(computer);
    GetComputerName(computer, &length);
    _ISCSI_TARGET record{};
    FormatPublishedDiscName(computer, local, record.TargetName, sizeof(record.TargetName));
    record.bEnable = 1;
    record.iScsiTargetMediaType = ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE;
    record.iScsiTargetDeviceType = ISCSI_TARGET_TYPE_CDROM;
    record.InheritAuthorization = 1;
    record.InheritTargetPortal = 1;
    snprintf(record.FileName, sizeof(record.FileName), "%s", ejectedPath);
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    MHANDLE handle = 0;
    int rc = hooks.AddTarget != nullptr ? hooks.AddTarget(&handle, &record, sizeof(record))
                                        : static_cast<int>(UNIT_ERR_BACKEND_NOT_AVAILABLE);
    if (rc != 0)
        SysLog("", kLogWarning, "CD/DVD-RW emulator can not create target %s, error %x", record.TargetName,
               static_cast<ULONG>(rc));
}

UCHAR CCDRWSCSIRef::GetEventStatus(SRB srb)
{
    UCHAR request = srb->Cdb[4];
    UCHAR eventClass = 0;
    for (UCHAR bit = 1; bit <= 6 && eventClass == 0; ++bit)
        if (request & (1u << bit))
            eventClass = bit;
    ULONG allocation = GetBE16(srb->Cdb + 7);
    if (eventClass == 0) {
        const UCHAR noEvent[4] = {0x00, 0x02, 0x80, 0x5E};
        return AnswerData(srb, noEvent, sizeof(noEvent), allocation);
    }
    UCHAR answer[8] = {0x00, 0x06, eventClass, 0x5E, 0x00, 0x00, 0x00, 0x00};
    if (eventClass == 1 && m_mediaChanged.load() != 0 &&
        CountMediaChangePoll(m_eventPolls, kEventPollsPerChange)) {
        answer[4] = 0x02;
        answer[7] = 0x01;
    }
    return AnswerData(srb, answer, sizeof(answer), allocation);
}

UCHAR CCDRWSCSIRef::Read16(SRB srb)
{
    UCHAR answer = CSCSIRef::Read16(srb);
    if (answer == SCSI_CMD_FAILED) {
        srb->DataTransferLength = 0;
        SetSrbSenseCode(srb, SENSE_ILLEGAL_MODE_FOR_TRACK);
    }
    return answer;
}

void CCDRWSCSIRef::RaiseWrittenSize(LONGLONG end)
{
    LONGLONG current = m_writtenSize.load();
    while (end > current && !m_writtenSize.compare_exchange_weak(current, end)) {
    }
}

UCHAR CCDRWSCSIRef::Write16(SRB srb)
{
    if (IsCdMedia())
        RemapLeadInAddress(srb->Cdb);
    ULONG given = srb->DataTransferLength;
    UCHAR answer = CSCSIRef::Write16(srb);
    if (answer == SCSI_CMD_FAILED)
        return answer;
    // The disc is recorded up to the end of what this write put on it; a
    // write that carried nothing records nothing.
    ULONGLONG lba = GetBE64(srb->Cdb + 2);
    ULONGLONG bytes = Smaller<ULONGLONG>(static_cast<ULONGLONG>(GetBE32(srb->Cdb + 10)) * m_blockSize, given);
    if (bytes > 0)
        RaiseWrittenSize(static_cast<LONGLONG>(lba * m_blockSize + bytes));
    return answer;
}
