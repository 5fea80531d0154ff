// The logical unit of a tape target: a sequential-access drive ("QUANTUM"
// "DLT7000") whose whole tape is one image file (scsi/tape_image.h). It
// keeps records of any length or of a fixed block length, file marks and a
// position, and writes its header back from a flush thread while it has
// changes. Commands it does not answer itself go to the CSCSIRef engine.
#pragma once

#include "common/probe_records.h"
#include "scsi/logical_unit.h"
#include "scsi/tape_image.h"

#include <atomic>
#include <mutex>
#include <vector>

class CTapeSCSIRef : public CSCSIRef {
public:
    explicit CTapeSCSIRef(void* owner);
    ~CTapeSCSIRef() override;

    // Opens the image through the engine, then loads its tape or makes a new
    // one; 0, -1 for a damaged header, or the failing step's error.
    ULONG Initialize(_ISCSI_TARGET* target, ULONG first, ULONG second, const char* path,
                     LARGE_INTEGER* size, ULONG deviceType, ULONG mediaType, ULONG authMode,
                     ULONG options, UCHAR* extra) override;

    // A tape has one position: its commands run one at a time.
    UCHAR ScsiCommandToFile(SRB srb) override;

    UCHAR RezeroUnit(SRB srb) override;
    UCHAR RequestSense(SRB srb) override;
    UCHAR Inquiry(SRB srb) override;
    UCHAR Seek10(SRB srb) override;
    UCHAR Read6(SRB srb) override;
    UCHAR Write6(SRB srb) override;
    UCHAR ModeSelect6(SRB srb) override;
    UCHAR ModeSense6(SRB srb) override;
    UCHAR ReadBlockLimits(SRB srb) override;
    UCHAR WriteFileMarks(SRB srb) override;
    UCHAR Space(SRB srb) override;
    UCHAR ReadPosition(SRB srb) override;
    UCHAR LogSelect(SRB srb) override;
    UCHAR LogSense(SRB srb) override;
    UCHAR Erase6(SRB srb) override;
    UCHAR StartStopUnit(SRB srb) override;
    UCHAR Read10(SRB srb) override;
    UCHAR Write10(SRB srb) override;
    UCHAR Read16(SRB srb) override;
    UCHAR Write16(SRB srb) override;
    UCHAR ModeSense10(SRB srb) override;
    UCHAR ModeSelect10(SRB srb) override;
    UCHAR Verify10(SRB srb) override;
    UCHAR Verify16(SRB srb) override;

    // Tape writes carry no block range for the replication hooks.
    BOOL WriteComplete(SRB srb) override;

    // LOAD UNLOAD by its own rule: rewinds only on an unload.
    virtual UCHAR LoadUnload(SRB srb);

    // The flush thread's body.
    void TapeThread();

    UCHAR InquiryVpd(SRB srb);
    void FillStandardInquiryData(_INQUIRYDATA* data);
    void UpdateBlockSizeFromDescriptor(const UCHAR* data, ULONG length, ULONG tenByte);
    ULONG BuildModeSensePayload(UCHAR pageCode, ULONG noBlockDescriptor, ULONG tenByte,
                                UCHAR* buffer, ULONG size);
    // Tape sense: CHECK CONDITION with fixed-format sense carrying the
    // FILEMARK, EOM and ILI bits and, when valid, the information field.
    void SetSenseCode(SRB srb, UCHAR key, UCHAR asc, UCHAR ascq, ULONG valid, ULONG fileMark,
                      ULONG ili, ULONG information, ULONG endOfMedium = 0);

    // Map helpers. Blocks are 512-byte units of the tape; a block outside
    // the tape's capacity has no map entry (reads find nothing, writes fail).
    ULONGLONG GetRecordMapAddress(ULONGLONG block) const;
    ULONGLONG GetRecordLengthMapAddress(ULONGLONG block) const;
    ULONG GetLogicalBlockSize() const;
    bool ReadMapByte(ULONGLONG address, UCHAR* value);
    bool WriteMapByte(ULONGLONG address, UCHAR value);
    bool ReadRecordLength(ULONGLONG block, ULONG* length);
    bool WriteRecordLength(ULONGLONG block, ULONG length);
    // Marks a record of length bytes at position: start and continuation
    // blocks, no file marks, its length on the first block. 1 or 0.
    ULONG MarkRecordBounds(ULONGLONG position, ULONG length);
    // count records of recordLength bytes each, one after the other.
    ULONG MarkRecords(ULONGLONG position, ULONG recordLength, ULONG count);
    ULONG GetVariableRecordLength(ULONGLONG position, ULONG* length);
    ULONG GetContiguousDataLength(ULONGLONG position, ULONG wanted, ULONG* length);
    ULONGLONG GetNextFileMarkPosition();
    ULONGLONG GetPrevFileMarkPosition();
    bool IsFileMarkAtPosition(ULONGLONG position);

protected:
    // Set-up of the image.
    ULONG LoadTape();
    ULONG CreateTape();
    ULONG ZeroMaps();
    void StartFlushThread();
    static DWORD TapeThreadProc(LPVOID self);
    // Writes the header image when it has changes; false when a write failed.
    bool FlushHeader();
    void MarkHeaderDirty();
    ULONGLONG EndOfData();
    void SetEndOfData(ULONGLONG end);
    // A fixed block length (rounded up to 512), or 0 for variable records.
    void SetBlockLength(ULONG requested);

    // Byte ranges of the maps, always through whole 512-byte sectors.
    bool ReadMapBytes(ULONGLONG address, UCHAR* out, ULONG length);
    bool WriteMapBytes(ULONGLONG address, const UCHAR* in, ULONG length);
    bool IsBlockOnTape(ULONGLONG block, ULONGLONG count = 1) const;
    // First block in [from, to) whose file-mark entry is set, else to.
    ULONGLONG FindFileMark(ULONGLONG from, ULONGLONG to, bool* failed);
    // Last such block in [from, to), else to.
    ULONGLONG FindFileMarkBackward(ULONGLONG from, ULONGLONG to, bool* failed);
    // The position of the first file mark after the position's block and
    // before position + length, else 0; only that stretch of the map is read.
    ULONGLONG FileMarkInside(ULONGLONG position, ULONGLONG length);

    // Image data transfers at tape positions: 0 or the error.
    ULONG ReadTape(ULONGLONG position, ULONG length, UCHAR* buffer);
    ULONG WriteTape(ULONGLONG position, ULONG length, const UCHAR* buffer);

    // The command paths shared by the 6-, 10- and 16-byte forms.
    UCHAR ReadVariable(SRB srb, ULONG requested, bool sili);
    UCHAR ReadFixed(SRB srb, ULONG blocks, bool readSix);
    UCHAR ReadUnmarkedData(SRB srb, ULONG requested);
    UCHAR MeetFileMark(SRB srb, ULONG information);
    // Reads length bytes at position into the command's data; a failed
    // read leaves nothing transferred and the blank-check sense set.
    bool ReadIntoTransfer(SRB srb, ULONGLONG position, ULONG length, ULONG requested);
    UCHAR WriteRecords(SRB srb, ULONG recordLength, ULONG count, bool truncate);
    UCHAR VerifyBlocks(SRB srb, ULONG blocks);
    UCHAR ReadBlocks1016(SRB srb, ULONG blocks);
    UCHAR WriteBlocks1016(SRB srb, ULONG blocks);
    UCHAR ModeSense(SRB srb, ULONG tenByte);
    UCHAR ModeSelect(SRB srb, ULONG parameterLength, ULONG tenByte);
    UCHAR Rewind(SRB srb);
    UCHAR ReturnData(SRB srb, const UCHAR* data, ULONG length);
    bool IsOwnLun(SRB srb) const;
    // Writes change the medium only for a read-write client of a writable unit.
    bool MayWriteTape(SRB srb) const;
    void SetPosition(ULONGLONG position);

    // The position is a byte offset into the data area and always lies on
    // a 512-byte block, so every record and file mark starts a block.
    ULONGLONG m_position = 0;
    TAPE_HEADER m_header{};
    TapeLayout m_layout;
    std::vector<UCHAR> m_work;  // 64 KiB for erasing and map scans

    std::atomic<ULONG> m_stop{0};
    ULONG m_dirty = 0;
    HANDLE m_flushThread = nullptr;
    HANDLE m_flushEvent = nullptr;  // manual-reset: set once, to end the flush thread
    ULONG m_variable = 1;
    bool m_flushFailed = false;
    // The header image and the dirty flag; taken under m_commandLock by
    // commands and alone by the flush thread, nothing is taken under it.
    CRITICAL_SECTION m_headerLock;
    std::mutex m_commandLock;  // one command on the tape at a time; the outermost of the tape's locks
};
