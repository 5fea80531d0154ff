// The continuous-data-protection disk: the engine over the CDP store, which
// keeps every write so the disk can be read as it was at an earlier time.
// Its data file is the target's file; the journal (class file) sits beside
// it with the last three characters of the name replaced by "cls".
#pragma once

#include "scsi/logical_unit.h"

#include <vector>

class CCDP;
class IFileImpl;

class CCDPSCSIRef : public CSCSIRef {
public:
    explicit CCDPSCSIRef(void* owner) : CSCSIRef(owner) {}
    ~CCDPSCSIRef() override;

    ULONG Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                     LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                     ULONG options, UCHAR* extra) override;
    UCHAR ReadDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE event,
                     ULONG* status) override;
    UCHAR WriteDevice(LARGE_INTEGER offset, ULONG length, void* buffer, ULONG* done, HANDLE event,
                      ULONG* status) override;
    ULONG FlushPendingWrites() override;

    // The unit's store; null before a successful Initialize.
    CCDP* GetCDPRuntine() { return m_store; }

private:
    const char* FileOfFault(int error) override;
    // Makes the files that are missing, each locked; the descriptors (kept
    // open until the store holds the files) go to held.
    ULONG MakeMissingFiles(std::vector<int>* held);
    // 0, or the negative error after a line naming the file and its fault.
    ULONG CheckStoredFile(const char* path, uint64_t minimumBytes, const char* role);
    // -EINVAL, with a line, for a file that is neither a regular file nor
    // a block device.
    ULONG CheckFileKind(const char* path, const char* role);

    CCDP* m_store = nullptr;
    IFileImpl* m_files[3] = {};  // the first is never set
    char m_classPath[MAX_PATH] = {};
    char m_dataPath[MAX_PATH] = {};
};
