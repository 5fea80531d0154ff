// The in-flight record of a parity RAID set, kept beside its member
// journals. Before any member is written, the array range about to change
// is recorded here and forced to disk; when the members are written the
// record is cleared. A record found at the next start names a range whose
// rows may hold new data on some members and old on others, with a parity
// that matches neither: the set rewrites those rows before it serves them.
// While a member is away its chunks exist only through the parity, which a
// torn row would corrupt for good, so such a write records its data too.
#pragma once

#include "platform/wintypes.h"

#include <string>
#include <vector>

class CWinFile;

// Record: tag, array offset, length, bytes of data that follow, and a
// CRC-32C over the fields before it and the data (a torn record is none).
#pragma pack(push, 1)
struct RAID_WRITE_INTENT {
    CHAR Tag[8];
    LONGLONG Offset;
    ULONG Length;
    ULONG DataBytes;
    ULONG Checksum;
    ULONG Reserved;
};
#pragma pack(pop)
static_assert(sizeof(RAID_WRITE_INTENT) == 32);

constexpr char RAID_WRITE_INTENT_TAG[8] = {'Q', 'V', 'R', 'A', 'I', 'D', 'W', '1'};
// Largest range one record covers: larger transfers than this are written
// in pieces, each under a record of its own.
constexpr ULONG RAID_WRITE_INTENT_MAX_BYTES = 0x1000000;

// Opens or creates a file beside the member journals: 0 with *out (the
// caller's), or the file layer's error. *created is 2 for a new file.
int OpenRaidJournalFile(const char* path, CWinFile** out, DWORD* created);

class CRaidWriteIntent {
public:
    CRaidWriteIntent() = default;
    ~CRaidWriteIntent();
    CRaidWriteIntent(const CRaidWriteIntent&) = delete;
    CRaidWriteIntent& operator=(const CRaidWriteIntent&) = delete;

    // Opens or creates the file; 0, or the file layer's error.
    int Open(const std::string& path);
    bool IsOpen() const { return m_file != nullptr; }
    const std::string& GetPath() const { return m_path; }

    // The record left by the last run, if any: true with its range and its
    // data (empty when it carried none).
    bool ReadPending(LONGLONG* offset, ULONG* length, std::vector<UCHAR>* data);

    // Records the range (and the data, when given) and waits for the disk;
    // 0 only when the record is durable.
    int Begin(LONGLONG offset, ULONG length, const void* data);
    // The members hold the range: the record goes. Not waited for: a
    // record that survives a crash only rewrites rows that were whole.
    void End();
    // Clears the record and waits for the disk (after a repair).
    int Clear();

private:
    CWinFile* m_file = nullptr;
    std::string m_path;
    std::vector<UCHAR> m_buffer;
};
