// The in-flight record of a parity RAID set.
#include "scsi/raid_write_intent.h"

#include "common/result_codes.h"
#include "platform/crc32c.h"
#include "platform/winfileobj.h"

#include <cstring>
#include <new>

namespace {

LARGE_INTEGER At(LONGLONG value)
{
    LARGE_INTEGER at;
    at.QuadPart = value;
    return at;
}

// Covers the 24 bytes ahead of Checksum (8 + 8 + 4 + 4) and then the data; Reserved lies behind it
// and is left out. Begin and ReadPending share this function, so a change to the coverage makes
// records already on disk unreadable. The data pointer may be null when DataBytes is 0.
ULONG Checksum(const RAID_WRITE_INTENT& record, const UCHAR* data)
{
    uint32_t crc = 0;
    crc32c(&record, offsetof(RAID_WRITE_INTENT, Checksum), CRC32C_START, &crc);
    if (record.DataBytes != 0)
        crc32c(data, record.DataBytes, 0, &crc);
    return crc;
}

}  // namespace

int OpenRaidJournalFile(const char* path, CWinFile** out, DWORD* created)
{
    auto* file = new (std::nothrow) CWinFile(path, 0, 0);
    if (file == nullptr)
        return RC_WIN32_NOT_ENOUGH_MEMORY;
    // OPEN_ALWAYS keeps the content of an existing file, which is how a record of the last run
    // survives until ReadPending looks for it.
    int rc = file->CreateFile(OPEN_ALWAYS, 0, created);
    if (rc != 0) {
        // *out is not touched on failure, so the caller's pointer stays null and IsOpen stays
        // false.
        delete file;
        return rc;
    }
    *out = file;
    return 0;
}

CRaidWriteIntent::~CRaidWriteIntent()
{
    delete m_file;
}

int CRaidWriteIntent::Open(const std::string& path)
{
    // A second Open would lose the file already held. The path must leave room for its terminator,
    // hence >= and not >.
    if (m_file != nullptr || path.empty() || path.size() >= CWinFile::kPathCapacity)
        return RC_WIN32_INVALID_PARAMETER;
    DWORD created = 0;
    int rc = OpenRaidJournalFile(path.c_str(), &m_file, &created);
    if (rc == 0)
        m_path = path;
    return rc;
}

bool CRaidWriteIntent::ReadPending(LONGLONG* offset, ULONG* length, std::vector<UCHAR>* data)
{
    if (m_file == nullptr)
        return false;
    RAID_WRITE_INTENT record{};
    DWORD done = 0;
    // A newly created file is shorter than the 32-byte record and so counts as having none.
    if (m_file->VirtualRead(At(0), sizeof(record), &record, &done) != 0 || done != sizeof(record))
        return false;
    // These checks come before the buffer is allocated: DataBytes is either 0 or a Length of at
    // most 16 MiB, so a damaged header cannot ask for more memory than that.
    if (memcmp(record.Tag, RAID_WRITE_INTENT_TAG, sizeof(record.Tag)) != 0 || record.Offset < 0 ||
        record.Length == 0 || record.Length > RAID_WRITE_INTENT_MAX_BYTES ||
        (record.DataBytes != 0 && record.DataBytes != record.Length))
        return false;
    std::vector<UCHAR> bytes(record.DataBytes);
    if (record.DataBytes != 0 &&
        (m_file->VirtualRead(At(sizeof(record)), record.DataBytes, bytes.data(), &done) != 0 ||
         done != record.DataBytes))
        return false;
    // Torn while it was written: the members had not been touched yet.
    if (Checksum(record, bytes.data()) != record.Checksum)
        return false;
    *offset = record.Offset;
    *length = record.Length;
    // The outputs are set only after every check has passed; a false return leaves the caller's
    // values as they were.
    data->swap(bytes);
    return true;
}

// The record has one place, offset 0, so a new Begin replaces the previous one. Only one range can
// be in flight, and the class has no lock: callers must take turns.
int CRaidWriteIntent::Begin(LONGLONG offset, ULONG length, const void* data)
{
    if (m_file == nullptr || length > RAID_WRITE_INTENT_MAX_BYTES)
        return RC_WIN32_WRITE_FAULT;
    const ULONG dataBytes = data != nullptr ? length : 0;
    RAID_WRITE_INTENT record{};
    memcpy(record.Tag, RAID_WRITE_INTENT_TAG, sizeof(record.Tag));
    record.Offset = offset;
    record.Length = length;
    record.DataBytes = dataBytes;
    // Computed last, because it covers the fields set above.
    record.Checksum = Checksum(record, static_cast<const UCHAR*>(data));
    // One write for the record and its data, so no reader sees a record
    // whose data belongs to another.
    m_buffer.resize(sizeof(record) + dataBytes);
    memcpy(m_buffer.data(), &record, sizeof(record));
    if (dataBytes != 0)
        memcpy(m_buffer.data() + sizeof(record), data, dataBytes);
    DWORD done = 0;
    int rc = m_file->VirtualWrite(At(0), static_cast<DWORD>(m_buffer.size()), m_buffer.data(), &done);
    if (rc == 0 && done != m_buffer.size())
        rc = RC_WIN32_WRITE_FAULT;
    // The flush is what makes the record durable; members may be written only after it has
    // succeeded.
    if (rc == 0)
        rc = m_file->Flush();
    return rc;
}

void CRaidWriteIntent::End()
{
    if (m_file == nullptr)
        return;
    // Zeroing the 8 tag bytes is enough: ReadPending compares the tag first and ignores whatever
    // follows.
    const CHAR none[sizeof(RAID_WRITE_INTENT::Tag)] = {};
    DWORD done = 0;
    m_file->VirtualWrite(At(0), sizeof(none), none, &done);
}

int CRaidWriteIntent::Clear()
{
    if (m_file == nullptr)
        return RC_WIN32_WRITE_FAULT;
    End();
    return m_file->Flush();
}
