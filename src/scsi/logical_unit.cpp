// Construction, set-up by medium and the unit services of a logical unit.
#include "scsi/logical_unit.h"

#include "eventlog/eventlog.h"
#include "platform/locked_open.h"
#include "platform/pal.h"
#include "platform/platform.h"
#include "plugins/layered_image.h"
#include "plugins/imagereader.h"
#include "plugins/partitiondisk.h"
#include "plugins/plugin_io.h"
#include "plugins/ramdisk.h"
#include "scsi/cache_stack.h"
#include "scsi/ssd_cache.h"
#include "scsi/medium_files.h"
#include "scsi/unit_seams.h"
#include "plugins/vhdx_image.h"
#include "vhd/vhd_exports.h"

#include <random>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Target names come from outside: logged with control characters escaped.
std::string Escaped(const char* text)
{
    char out[4 * RECORD_NAME_LENGTH + 1];
    PAL_EscapeText(text, out, sizeof(out));
    return out;
}

ULONG BlockSizeForDeviceType(ULONG deviceType)
{
    switch (deviceType & 0x0F) {
    case ISCSI_TARGET_TYPE_DISK:
        return 512;
    case ISCSI_TARGET_TYPE_CDROM:
        return 2048;
    default:
        return 65536;
    }
}

// Media served from one image file named by the record.
bool ServesImageFile(ULONG media)
{
    switch (media) {
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
    case ISCSI_TARGET_MEDIA_TYPE_TAPE:
    case ISCSI_TARGET_MEDIA_TYPE_CDRW:
    case ISCSI_TARGET_MEDIA_TYPE_DVDRW:
        return true;
    default:
        return false;
    }
}

bool IsSpecialUnitMedium(ULONG media)
{
    return media == ISCSI_TARGET_MEDIA_TYPE_CDP || IsLinkedUnitMedium(media);
}

// Opens a unit's backing file where management may, with its lock. A
// read-only unit opens it for reading only (so a write-protected file can be
// served); a new file is created owner-only and never through a link, and a
// file already there is emptied only once its lock is won.
HANDLE OpenBackingFile(const char* path, ULONG disposition, bool readOnly)
{
    int flags = O_CLOEXEC | (readOnly ? O_RDONLY : O_RDWR);
    if (disposition == CREATE_ALWAYS && !readOnly)
        flags |= O_CREAT | O_TRUNC;
    return OpenLockedFileHandle(path, flags, 0600);
}

}  // namespace

CSCSIRef::CSCSIRef(void* owner) : m_owner(owner), m_perf(5)
{
    InitializeListHead(&m_workerQueue);
    InitializeCriticalSection(&m_workerLock);
    m_workerWake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    InitializeCriticalSection(&m_reservationLock);
    InitializeListHead(&m_registrations);
    InitializeListHead(&m_reservations);
    {
        // Never 0, which stands for no epoch seen.
        std::random_device random;
        m_prEpoch = (static_cast<ULONGLONG>(random()) << 32 | random()) | 1;
    }
    m_pfnScsiCmdHandler = DiskHandlerTable();
    PublishApplications(std::make_shared<const AttachedApplications>());
}

CSCSIRef::~CSCSIRef()
{
    // The worker may be inside a transfer: it stops before the back end
    // goes away.
    m_workerStop.store(1);
    if (m_workerThread != nullptr) {
        SetEvent(m_workerWake);
        WaitForSingleObject(m_workerThread, -1);
        CloseHandle(m_workerThread);
    }
    // Write-back blocks of the SSD cache go to the device while it is open.
    delete m_caches;
    m_caches = nullptr;
    if (m_memDisk != nullptr)
        MemDiskFree(m_memDisk);
    if (m_partDisk != 0)
        PartDiskFree(m_partDisk);
    if (m_handle != INVALID_HANDLE_VALUE) {
        if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE &&
            m_deviceType == ISCSI_TARGET_TYPE_CDROM)
            CloseImage(m_handle);
        else
            CloseHandle(m_handle);
    }
    delete m_image;
    if (m_vhd != nullptr)
        Morv_Vhd_Close(m_vhd);
    if (m_vhdx != nullptr)
        MVhdX_Close(m_vhdx);
    if (m_workerWake != nullptr)
        CloseHandle(m_workerWake);
    DeleteCriticalSection(&m_workerLock);
    FreePersistentReservations();
    DeleteCriticalSection(&m_reservationLock);
    // The set's references go before the list's, and with this unit.
    PublishApplications(nullptr);
    DeleteAllNodes(0);
}

void FreeScsiRef(CSCSIRef* unit)
{
    delete unit;
}

const char* CSCSIRef::TargetName() const
{
    return m_target != nullptr ? m_target->TargetName : "";
}

const _ISCSI_TARGET* CSCSIRef::IdentityRecord() const
{
    const ScsiUnitHooks& hooks = GetScsiUnitHooks();
    if (hooks.OwnerIdentityRecord != nullptr) {
        if (const _ISCSI_TARGET* record = hooks.OwnerIdentityRecord(m_owner))
            return record;
    }
    return m_target;
}

ULONG CSCSIRef::Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                           LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType,
                           ULONG authMode, ULONG options, UCHAR* extra)
{
    // A volume is a disk that a super target serves as one of its LUNs: its
    // unit answers as a disk does, with 512-byte blocks (a 64 KiB logical
    // block is more than initiators take; Linux refuses one above its page).
    if (deviceType == ISCSI_TARGET_TYPE_VOLUME)
        deviceType = ISCSI_TARGET_TYPE_DISK;
    m_target = target;
    m_first = first;
    m_second = second;
    m_deviceType = deviceType;
    m_mediaType = mediaType;
    m_authMode = authMode;
    m_options = options;
    if (size != nullptr)
        m_deviceSize = *size;
    m_blockSize = BlockSizeForDeviceType(deviceType);
    if (path != nullptr) {
        if (strlen(path) >= sizeof(m_path))
            return static_cast<ULONG>(-ENAMETOOLONG);
        strcpy(m_path, path);
    }
    std::string name = Escaped(TargetName());

    ULONG rc = 0;
    if (mediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY) {
        SysLog(nullptr, kLogInfo, "Creating memory disk target, iqn: %s.", name.c_str());
        rc = OpenMemoryDisk();
        if (rc == 0)
            SysLog(nullptr, kLogInfo, "Target created successfully.");
        return rc;  // a memory disk gets no cache
    }
    if (IsSpecialUnitMedium(mediaType)) {
        m_deviceType = ISCSI_TARGET_TYPE_DISK;
        return 0;
    }
    const bool diskDeviceFile = mediaType == ISCSI_TARGET_MEDIA_TYPE_DISK && deviceType == ISCSI_TARGET_TYPE_DISK;
    if ((ServesImageFile(mediaType) || diskDeviceFile) &&
        !MediumMayBeMade(target, (options & UNIT_OPTION_CREATE) != 0)) {
        rc = CheckStoredImage(name);
        if (rc != 0)
            return rc;
    }
    switch (mediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE:
    case ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE:
        if (mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE &&
            deviceType == ISCSI_TARGET_TYPE_CDROM) {
            SysLog(nullptr, kLogInfo, "Creating virtual CD/DVD target, iqn: %s.", name.c_str());
            rc = OpenCdImage();
        } else if (deviceType == ISCSI_TARGET_TYPE_DISK) {
            SysLog(nullptr, kLogInfo, "Creating virtual image disk target, iqn: %s.", name.c_str());
            rc = OpenLayeredImage(size, extra);
        } else {
            rc = OpenGenericFile();
        }
        break;
    case ISCSI_TARGET_MEDIA_TYPE_VHD:
        SysLog(nullptr, kLogInfo, "Creating VHD disk target, iqn: %s.", name.c_str());
        rc = OpenVhdImage();
        break;
    case ISCSI_TARGET_MEDIA_TYPE_VHDX:
        SysLog(nullptr, kLogInfo, "Creating VHDX disk target, iqn: %s.", name.c_str());
        rc = OpenVhdxImage();
        break;
    case ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION:
        m_rawDevice = 1;
        SysLog(nullptr, kLogInfo, "Creating partition disk target, iqn: %s.", name.c_str());
        rc = OpenPartition();
        break;
    case ISCSI_TARGET_MEDIA_TYPE_DISK:
        m_rawDevice = 1;
        rc = OpenPhysicalDisk();
        break;
    case ISCSI_TARGET_MEDIA_TYPE_CDROM:
    case ISCSI_TARGET_MEDIA_TYPE_SCSI:
        m_rawDevice = 1;
        SysLog(nullptr, kLogInfo, mediaType == ISCSI_TARGET_MEDIA_TYPE_CDROM
                               ? "Creating physical CD-ROM target, iqn: %s."
                               : "Creating generic SCSI device target, iqn: %s.",
               name.c_str());
        rc = OpenGenericFile();
        break;
    default:
        rc = OpenGenericFile();
        break;
    }
    if (rc != 0)
        return rc;
    struct stat opened;
    if (m_path[0] != 0 && ::stat(m_path, &opened) == 0 && S_ISREG(opened.st_mode))
        m_sizeAtOpen = static_cast<long long>(opened.st_size);
    rc = LoadCaches();
    if (rc != 0)
        return rc;  // a required SSD cache could not be loaded
    SysLog(nullptr, kLogInfo, "Target %s created successfully.", name.c_str());
    return 0;
}

// A stored target's image is there as its record left it: a raw disk
// image holds the whole disk (a shorter one would be grown with zeros), a
// disk-device file the size it had when added. A target being added takes
// an existing file at its own size.
ULONG CSCSIRef::CheckStoredImage(const std::string& name)
{
    const bool rawDisk = m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE && m_deviceType == ISCSI_TARGET_TYPE_DISK;
    const bool deviceFile = m_mediaType == ISCSI_TARGET_MEDIA_TYPE_DISK;
    const uint64_t minimum = (rawDisk || deviceFile) && m_deviceSize.QuadPart > 0
                                 ? static_cast<uint64_t>(m_deviceSize.QuadPart) : 0;
    MediumFileProblem problem = CheckMediumFile(m_path, minimum, deviceFile ? "disk-device file" : "image");
    if (problem.error == 0)
        return 0;
    SysLog(nullptr, kLogError, "Target %s is not served: %s.", name.c_str(), Escaped(problem.words.c_str()).c_str());
    return static_cast<ULONG>(-problem.error);
}

// An existing VHD or VHDX the library would not open: the line names the
// file and what is wrong with it.
ULONG CSCSIRef::ImageNotOpened(int rc, const char* kind)
{
    // An image with snapshots is cut short in its own file or in a layer
    // beside it, each checked as it opens.
    std::string words = MediumOpenWords(rc);
    struct stat tree;
    const std::string path(m_path);
    if (rc == -ENODATA && ::stat((path + ".tree").c_str(), &tree) == 0)
        words += ", or one of its snapshot layers beside it (" + path +
                 ".snap<N>.cdp) holds fewer blocks than were written to it";
    else if (rc == -EINVAL && ::stat((path + ".tree").c_str(), &tree) == 0)
        words += ", or its snapshot tree beside it (" + path + ".tree) or a layer it names (" + path +
                 ".snap<N>.cdp) is missing or damaged";
    SysLog(nullptr, kLogError, "Target %s is not served: the %s image %s %s.", Escaped(TargetName()).c_str(), kind,
           Escaped(m_path).c_str(), Escaped(words.c_str()).c_str());
    return static_cast<ULONG>(rc);
}

ULONG CSCSIRef::OpenMemoryDisk()
{
    if (m_target == nullptr)
        return static_cast<ULONG>(-EINVAL);
    int rc = MemDiskNew(&m_memDisk, m_target, m_options & UNIT_OPTION_CREATE);
    if (rc != 0) {
        m_memDisk = nullptr;
        return static_cast<ULONG>(rc);
    }
    void* base = nullptr;
    size_t bytes = 0;
    MemDiskGetBase(m_memDisk, &base, &bytes);
    m_deviceSize.QuadPart = static_cast<LONGLONG>(bytes);
    return 0;
}

ULONG CSCSIRef::OpenCdImage()
{
    WCHAR wide[MAX_PATH] = {};
    strtochar16(wide, m_path, MAX_PATH - 1);
    HANDLE image = nullptr;
    int rc = OpenImage(&image, wide);
    if (rc != 0)
        return static_cast<ULONG>(rc);
    rc = GetImageSize(image, &m_deviceSize);
    if (rc != 0) {
        CloseImage(image);
        return static_cast<ULONG>(rc);
    }
    m_handle = image;
    return 0;
}

ULONG CSCSIRef::OpenLayeredImage(LARGE_INTEGER* size, UCHAR* extra)
{
    ULONG imageOptions = m_options;
    if (m_target != nullptr && !m_target->Cache.EnableCache && !m_target->SSDCache.EnableCache)
        imageOptions |= UNIT_OPTION_NO_CACHE;
    m_image = new CXImage(nullptr, nullptr, nullptr);
    ULONGLONG wanted = size != nullptr && size->QuadPart > 0 ? size->QuadPart : 0;
    ULONG rc = m_image->Initialize(m_path, wanted, 0, imageOptions, extra);
    if (rc != 0) {
        // The image stays with the unit and goes with it. Its file was
        // checked already: what fails here is its snapshot tree or a layer.
        const int code = static_cast<int>(rc);
        ImageNotOpened(code > 0 ? -code : code, "layered");
        return rc;
    }
    m_image->SetCallback(FileIOCompletionRoutine);
    ULONGLONG current = m_image->GetSize();
    if (current == 0) {
        LARGE_INTEGER newSize;
        newSize.QuadPart = static_cast<LONGLONG>(wanted);
        rc = m_image->ExpandSize(newSize);
        if (rc != 0) {
            delete m_image;
            m_image = nullptr;
            return ImageNotGrown(rc, wanted);
        }
        current = m_image->GetSize();
    }
    m_deviceSize.QuadPart = static_cast<LONGLONG>(current);
    return 0;
}

// The image answers a positive errno (or one of its own codes): said in
// words, answered negative, and an image made by this call is not left
// behind as an empty file.
ULONG CSCSIRef::ImageNotGrown(ULONG rc, ULONGLONG wanted)
{
    const bool systemError = rc > 0 && rc < 4096;
    SysLog(nullptr, kLogError, "The image %s could not be given its %llu bytes: %s.", Escaped(m_path).c_str(),
           static_cast<unsigned long long>(wanted),
           systemError ? strerror(static_cast<int>(rc)) : ("error " + std::to_string(rc)).c_str());
    // Only a regular file: a device node or anything else at the name is
    // never the image this call made.
    struct stat made;
    if ((m_options & UNIT_OPTION_CREATE) && ::lstat(m_path, &made) == 0 && S_ISREG(made.st_mode))
        unlink(m_path);
    return systemError ? static_cast<ULONG>(-static_cast<int>(rc)) : rc;
}

ULONG CSCSIRef::OpenVhdImage()
{
    CVhdFile* image = nullptr;
    int rc;
    if (m_options & UNIT_OPTION_CREATE) {
        // A preallocated image is a fixed VHD, anything else a dynamic one.
        int type = (m_options & UNIT_OPTION_VHD_FIXED) ? 2 : 3;
        ULONGLONG wanted = m_deviceSize.QuadPart > 0 ? m_deviceSize.QuadPart : 0;
        rc = Morv_Vhd_Create(&image, m_path, wanted, type, VHD_CREATE_EXCLUSIVE);
    } else {
        rc = Morv_Vhd_Open(&image, m_path);
        if (rc != 0)
            return ImageNotOpened(rc, "VHD");
        if (int end = VhdEndRefused()) {
            Morv_Vhd_Close(image);
            return static_cast<ULONG>(end);
        }
    }
    if (rc != 0)
        return static_cast<ULONG>(rc);
    LARGE_INTEGER size = {};
    rc = Morv_Vhd_GetSize(image, &size);
    if (rc != 0) {
        Morv_Vhd_Close(image);
        return static_cast<ULONG>(rc);
    }
    m_vhd = image;
    m_deviceSize = size;
    return 0;
}

// A VHD opens with a footer one byte short or damaged at its end (it takes
// the copy at its start), which a served image's file never is: its end
// was cut or damaged, and it is refused in words.
int CSCSIRef::VhdEndRefused()
{
    uint32_t missing = 0;
    const int rc = Morv_Vhd_CheckEnd(m_path, &missing);
    if (rc == -ENODATA)
        SysLog(nullptr, kLogError, "Target %s is not served: the VHD image %s is cut short: the footer at the end of the file "
               "lacks its last %u bytes.", Escaped(TargetName()).c_str(), Escaped(m_path).c_str(), missing);
    else if (rc == -EINVAL)
        SysLog(nullptr, kLogError, "Target %s is not served: the VHD image %s is damaged: the footer at the end of the file "
               "does not check.", Escaped(TargetName()).c_str(), Escaped(m_path).c_str());
    else if (rc != 0)
        return static_cast<int>(ImageNotOpened(rc, "VHD"));
    return rc;
}

ULONG CSCSIRef::OpenVhdxImage()
{
    CVhdxImage* image = nullptr;
    int rc;
    if (m_options & UNIT_OPTION_CREATE) {
        int type = (m_options & UNIT_OPTION_VHD_FIXED) ? 2 : 3;
        ULONGLONG wanted = m_deviceSize.QuadPart > 0 ? m_deviceSize.QuadPart : 0;
        rc = MVhdX_Create(&image, m_path, wanted, type, VHDX_CREATE_EXCLUSIVE);
    } else {
        rc = MVhdX_Open(&image, m_path);
        if (rc != 0)
            return ImageNotOpened(rc, "VHDX");
    }
    if (rc != 0)
        return static_cast<ULONG>(rc);
    LARGE_INTEGER size = {};
    rc = MVhdX_GetSize(image, &size);
    if (rc != 0) {
        MVhdX_Close(image);
        return static_cast<ULONG>(rc);
    }
    m_vhdx = image;
    m_deviceSize = size;
    return 0;
}

ULONG CSCSIRef::OpenPartition()
{
    ProbeRawBlockSize();
    int rc = PartDiskNew(&m_partDisk, m_target, m_path, m_blockSize, m_options);
    if (rc != 0) {
        m_partDisk = 0;
        SysLog(nullptr, kLogError, "Target %s created failed with error: %x.",
               Escaped(TargetName()).c_str(), rc);
        return static_cast<ULONG>(rc);
    }
    m_deviceSize.QuadPart = PartDiskGetSize(m_partDisk);
    return 0;
}

ULONG CSCSIRef::OpenPhysicalDisk()
{
    m_handle = OpenBackingFile(m_path, OPEN_EXISTING, m_options & UNIT_OPTION_READ_ONLY);
    if (m_handle == INVALID_HANDLE_VALUE) {
        int error = errno;
        SysLog(nullptr, kLogError, "Creating physical disk target failed, file=%s, err=%d (%s), iqn=%s.",
               Escaped(m_path).c_str(), error, strerror(error), Escaped(TargetName()).c_str());
        return static_cast<ULONG>(-error);
    }
    // Block devices report their size through BLKGETSIZE64, files through fstat.
    uint64_t bytes = 0;
    int rc = PluginDescriptorSize(GetFdFromHandle(m_handle), &bytes);
    if (rc != 0)
        return static_cast<ULONG>(rc);
    m_deviceSize.QuadPart = static_cast<LONGLONG>(bytes);
    ProbeRawBlockSize();
    // A disk served from a regular file: a mapping of it tells at the cost
    // of a load whether it was cut short since, and writes go through it,
    // which can never grow the file back past a cut.
    m_rawFileSize.Map(GetFdFromHandle(m_handle), bytes, true);
    return 0;
}

ULONG CSCSIRef::OpenGenericFile()
{
    ULONG disposition = (m_options & UNIT_OPTION_CREATE) ? CREATE_ALWAYS : OPEN_EXISTING;
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_CDROM || m_mediaType == ISCSI_TARGET_MEDIA_TYPE_SCSI)
        disposition = OPEN_EXISTING;
    m_handle = OpenBackingFile(m_path, disposition, m_options & UNIT_OPTION_READ_ONLY);
    if (m_handle == INVALID_HANDLE_VALUE) {
        int error = GetLastError();
        SysLog(nullptr, kLogError, "CreateFile failed, err=%u, file: %s, iqn: %s.",
               static_cast<ULONG>(error), Escaped(m_path).c_str(), Escaped(TargetName()).c_str());
        return static_cast<ULONG>(error);
    }
    // A unit given no size serves the file as it is.
    if (m_deviceSize.QuadPart <= 0) {
        uint64_t bytes = 0;
        if (PluginDescriptorSize(GetFdFromHandle(m_handle), &bytes) == 0)
            m_deviceSize.QuadPart = static_cast<LONGLONG>(bytes);
    }
    if (m_rawDevice)
        ProbeRawBlockSize();
    return 0;
}

void CSCSIRef::ProbeRawBlockSize()
{
    // A block device tells its logical block size; a file keeps the default.
    int fd = open(m_path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    int blockSize = 0;
    bool probed = fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
                  ioctl(fd, BLKSSZGET, &blockSize) == 0 && blockSize > 0;
    int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    if (probed) {
        m_blockSize = static_cast<ULONG>(blockSize);
        SysLog(nullptr, kLogInfo, "Get disk block size %x", m_blockSize);
        return;
    }
    SysLog(nullptr, kLogTrace, "Get disk block size probe failed on %s, ret=%d (0x%x); RAW emulation disabled.",
           Escaped(m_path).c_str(), -error, static_cast<ULONG>(-error));
}

ULONG CSCSIRef::LoadCaches()
{
    if (m_target == nullptr || (!m_target->Cache.EnableCache && !m_target->SSDCache.EnableCache))
        return 0;
    std::string name = Escaped(TargetName());
    // Tapes, CD/DVD units and pass-through devices move their data past
    // ReadDevice and WriteDevice, where no cache would see it.
    bool cacheable = m_deviceType != ISCSI_TARGET_TYPE_TAPE &&
                     m_deviceType != ISCSI_TARGET_TYPE_CDROM &&
                     m_mediaType != ISCSI_TARGET_MEDIA_TYPE_CDROM &&
                     m_mediaType != ISCSI_TARGET_MEDIA_TYPE_SCSI;
    auto medium = [this](bool read, LARGE_INTEGER offset, ULONG length, void* buffer) {
        ULONG moved = 0;
        errno = 0;
        UCHAR answer = read ? ReadDeviceNow(offset, length, buffer, &moved)
                            : WriteDeviceNow(offset, length, buffer, &moved);
        if (answer == SCSI_CMD_DONE && moved == length)
            return 0;
        return errno > 0 ? errno : (read ? RC_WIN32_READ_FAULT : RC_WIN32_WRITE_FAULT);
    };
    m_caches = new CCacheStack(medium, static_cast<ULONGLONG>(m_deviceSize.QuadPart));
    if (m_target->Cache.EnableCache) {
        SysLog(nullptr, kLogInfo, "Loading cache for target %s ...", name.c_str());
        int rc = cacheable ? m_caches->LoadRamCache(m_target->Cache) : RC_NOT_APPLICABLE;
        if (rc != 0)
            SysLog(nullptr, kLogWarning, "Can't allocate cache for target %s, error code is %x", name.c_str(),
                   rc);
    }
    ULONG result = 0;
    if (m_target->SSDCache.EnableCache) {
        SysLog(nullptr, kLogInfo, "Loading SSD cache for target %s...", name.c_str());
        int rc = RC_NOT_APPLICABLE;
        // The per-session units of one target would all name the same files.
        // The files carry the target's stored ID, so every target of a
        // folder has its own; the tag names the target they belong to.
        if (cacheable && m_mediaType != ISCSI_TARGET_MEDIA_TYPE_FILE_INDIVIDUAL_IAMGE)
            rc = m_caches->LoadSsdCache(m_target->SSDCache, m_target->ID, m_second,
                                        std::to_string(m_target->ID) + "\n" + TargetName() + "\n" + m_path);
        if (rc != 0) {
            SysLog(nullptr, kLogWarning, "Can't allocate cache for target %s, error code is %x", name.c_str(),
                   rc);
            if (m_target->SSDCache.Flags & SSD_CACHE_PERSISTENT_INDEX)
                result = static_cast<ULONG>(rc);
        }
    }
    if (m_caches->Empty()) {
        delete m_caches;
        m_caches = nullptr;
    }
    return result;
}

LONGLONG CSCSIRef::GetDeviceSize()
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_CDROM || m_mediaType == ISCSI_TARGET_MEDIA_TYPE_SCSI) {
        m_deviceSize.QuadPart = 0;
        return 0;
    }
    return m_deviceSize.QuadPart;
}

ULONG CSCSIRef::GetBlockSize()
{
    return m_blockSize;
}

BOOL CSCSIRef::GetMemDiskBase(void** base, size_t* size)
{
    if (base == nullptr || size == nullptr || m_mediaType != ISCSI_TARGET_MEDIA_TYPE_MEMORY ||
        m_memDisk == nullptr)
        return FALSE;
    return MemDiskGetBase(m_memDisk, base, size) && *base != nullptr && *size != 0;
}

void CSCSIRef::LockVolume()
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION && m_partDisk != 0)
        LockPartition(m_partDisk);
}

void CSCSIRef::UnLockVolume()
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION && m_partDisk != 0)
        UnLockPartition(m_partDisk);
}

void CSCSIRef::UpdateCache()
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_DRIVE_PARTITION) {
        LockVolume();
        UnLockVolume();
    }
}

HANDLE CSCSIRef::GetDeviceHandle()
{
    return m_handle;
}

HANDLE CSCSIRef::GetSafeHandle()
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHD)
        return reinterpret_cast<HANDLE>(m_vhd);
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_VHDX)
        return reinterpret_cast<HANDLE>(m_vhdx);
    return GetDeviceHandle();
}

CXImage* CSCSIRef::GetImageRef()
{
    return m_image;
}

bool CSCSIRef::IsFileBackEnd() const
{
    if (m_handle == INVALID_HANDLE_VALUE || m_memDisk != nullptr || m_partDisk != 0 ||
        m_image != nullptr)
        return false;
    return !(m_mediaType == ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE &&
             m_deviceType == ISCSI_TARGET_TYPE_CDROM);
}

ULONG CSCSIRef::FlushPendingWrites()
{
    // Write-back blocks reach the device before the device is flushed.
    if (m_caches != nullptr && m_caches->SsdCache() != nullptr) {
        int committed = m_caches->Commit();
        if (committed != 0)
            return static_cast<ULONG>(committed);
    }
    ULONG rc = 0;
    if (m_image != nullptr) {
        rc = m_image->Flush();
    } else if (m_partDisk != 0) {
        rc = static_cast<ULONG>(-PartDiskFlush(m_partDisk));
    } else if (m_vhd != nullptr) {
        rc = static_cast<ULONG>(-Morv_Vhd_Flush(m_vhd));
    } else if (m_vhdx != nullptr) {
        rc = static_cast<ULONG>(-MVhdX_Flush(m_vhdx));
    } else if (IsFileBackEnd() && !(m_options & UNIT_OPTION_READ_ONLY)) {
        rc = fdatasync(GetFdFromHandle(m_handle)) == 0 ? 0 : static_cast<ULONG>(errno);
        // Character devices and pipes have nothing to flush.
        if (rc == EINVAL || rc == EROFS)
            rc = 0;
    }
    if (rc != 0)
        return static_cast<int>(rc) > 0 ? rc : RC_WIN32_WRITE_FAULT;
    return 0;
}

ULONG CSCSIRef::CommitCache()
{
    if (m_caches == nullptr)
        return static_cast<ULONG>(RC_NO_SSD_CACHE);
    return static_cast<ULONG>(m_caches->Commit());
}

ULONG CSCSIRef::CommitChange()
{
    if (m_mediaType == ISCSI_TARGET_MEDIA_TYPE_MEMORY && m_memDisk != nullptr)
        return static_cast<ULONG>(MemDiskCommit(m_memDisk));
    return static_cast<ULONG>(RC_NOT_APPLICABLE);
}

ULONG CSCSIRef::TakeGrownSize(int rc, LARGE_INTEGER size)
{
    if (rc != 0)
        return static_cast<ULONG>(rc);
    m_deviceSize = size;
    if (m_caches != nullptr)
        m_caches->SetDeviceSize(static_cast<ULONGLONG>(size.QuadPart));
    return 0;
}

ULONG CSCSIRef::ExpandDeviceSize(LARGE_INTEGER newSize)
{
    if (newSize.QuadPart < m_deviceSize.QuadPart)
        return static_cast<ULONG>(RC_SIZE_SMALLER);
    switch (m_mediaType) {
    case ISCSI_TARGET_MEDIA_TYPE_VHD: {
        if (m_vhd == nullptr)
            return static_cast<ULONG>(RC_NOT_APPLICABLE);
        int rc = Morv_Vhd_SetSize(m_vhd, static_cast<uint64_t>(newSize.QuadPart));
        if (rc != 0)
            return static_cast<ULONG>(rc);
        LARGE_INTEGER size = {};
        rc = Morv_Vhd_GetSize(m_vhd, &size);
        return TakeGrownSize(rc, size);
    }
    case ISCSI_TARGET_MEDIA_TYPE_VHDX: {
        if (m_vhdx == nullptr)
            return static_cast<ULONG>(RC_NOT_APPLICABLE);
        int rc = MVhdX_SetSize(m_vhdx, static_cast<uint64_t>(newSize.QuadPart));
        LARGE_INTEGER size = {};
        if (rc == 0)
            rc = MVhdX_GetSize(m_vhdx, &size);
        return TakeGrownSize(rc, size);
    }
    case ISCSI_TARGET_MEDIA_TYPE_FILE_IAMGE: {
        if (m_image == nullptr)
            return static_cast<ULONG>(RC_NOT_APPLICABLE);
        ULONG rc = m_image->ExpandSize(newSize);
        if (rc == 0)
            m_deviceSize.QuadPart = static_cast<LONGLONG>(m_image->GetSize());
        if (rc == 0 && m_caches != nullptr)
            m_caches->SetDeviceSize(static_cast<ULONGLONG>(m_deviceSize.QuadPart));
        return rc;
    }
    default:
        return static_cast<ULONG>(RC_NOT_APPLICABLE);
    }
}

CSCSIRef::AttachedApplications::~AttachedApplications()
{
    for (const auto& entry : nodes)
        unit->ReleaseNodeRef(entry.first);
}

CSCSIRef::ReplacedApplications CSCSIRef::PublishApplications(
    const std::shared_ptr<const AttachedApplications>& set)
{
    ReplacedApplications replaced;
    replaced.reserve(kApplicationsCopies);
    for (size_t i = 0; i < kApplicationsCopies; ++i) {
        // A count of the copy's own that holds the set while any walk
        // through this copy does.
        std::shared_ptr<const AttachedApplications> copy;
        if (set != nullptr) {
            auto holder = std::make_shared<const std::shared_ptr<const AttachedApplications>>(set);
            copy = std::shared_ptr<const AttachedApplications>(holder, holder->get());
        }
        replaced.push_back(m_applications[i].set.exchange(std::move(copy)));
    }
    return replaced;
}

CSCSIRef::ReplacedApplications CSCSIRef::RenewApplicationsLocked()
{
    auto renewed = std::make_shared<AttachedApplications>();
    renewed->unit = this;
    for (CLinkNode* node = GetFirstNode(0); node != nullptr; node = node->GetNextNode())
        if (ReferenceNodeIfValid(0, node))
            renewed->nodes.emplace_back(node, static_cast<ULONG>(GetNodeData(node)));
    return PublishApplications(renewed);
}

void CSCSIRef::AddApplication(CLinkNode* application, ULONG lun)
{
    if (application == nullptr)
        return;
    // The set replaced goes after the lock, as its destructor may take it.
    ReplacedApplications replaced;
    LinkSyncGuard hold(this);
    InsertNode(0, application);
    SetNodeData(application, lun);
    replaced = RenewApplicationsLocked();
}

void CSCSIRef::DeleteApplication(CLinkNode* application)
{
    if (application == nullptr)
        return;
    ReplacedApplications replaced;
    {
        LinkSyncGuard hold(this);
        DeleteNodeData(application);
        DeleteNode(0, application);
        replaced = RenewApplicationsLocked();
    }
    // The application goes with the last walk that holds the set it was
    // in, here when none does; its destructor may take the link lock.
    replaced.clear();
}

ULONG CSCSIRef::GetApplicationLun(CLinkNode* application)
{
    return static_cast<ULONG>(GetNodeData(application));
}

void CSCSIRef::ClearReservationForSession(iscsi_session* session)
{
    std::lock_guard<std::mutex> guard(m_holderLock);
    if (session == nullptr || m_holderSession == session) {
        memset(m_holderIsid, 0, sizeof(m_holderIsid));
        m_holderSession = nullptr;
    }
    ForgetCopies(session);
}

UCHAR CSCSIRef::GetCdbLength(UCHAR opcode)
{
    if (opcode < 0x20)
        return 6;
    if (opcode < 0x60)
        return 10;
    if (opcode < 0xA0)
        return 16;
    return 12;
}

BOOL CSCSIRef::LbaToMsf(int lba, int& m, int& s, int& f)
{
    if (lba < -45150) {
        m = s = f = -1;
        return FALSE;
    }
    int value = (lba >= -45150 && lba <= -151) ? lba + 450150 : lba + 150;
    m = value / 4500;
    s = (value % 4500) / 75;
    f = value % 75;
    return lba < 404850 ? TRUE : FALSE;
}
