// MODE SENSE and MODE SELECT: the disk family's pages and the CD/DVD family's.
#include "scsi/logical_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"

#include <cstring>
#include <vector>

namespace {

// Pairs a complete page, its two header bytes included, with the code BuildCdModePage matches
// against the CDB. The code repeats bytes[0], so the two must be changed together.
struct ModePage {
    UCHAR code;
    std::vector<UCHAR> bytes;
};

// Spells out the leading bytes and pads with zeros. The second byte of a mode page counts what
// follows it, so head size plus zeros must equal that byte plus 2: in DisconnectPage 6 + 10 = 16 =
// 0x0E + 2.
std::vector<UCHAR> Page(std::initializer_list<UCHAR> head, size_t zeros)
{
    std::vector<UCHAR> page(head);
    page.resize(page.size() + zeros, 0);
    return page;
}

const std::vector<UCHAR>& DisconnectPage()
{
    // Built on first use and then shared by all units, so these function statics hold nothing that
    // depends on one unit.
    static const auto p = Page({0x02, 0x0E, 0x80, 0x80, 0x00, 0x0A}, 10);
    return p;
}

// Format device: 64 sectors a track and 512 bytes a sector, at the offsets
// the page layout gives them (bytes 10-11 and 12-13).
const std::vector<UCHAR>& FormatPage()
{
    static const std::vector<UCHAR> p = [] {
        std::vector<UCHAR> page(24, 0);
        page[0] = 0x03;
        page[1] = 0x16;
        page[11] = 0x40;
        page[12] = 0x02;
        return page;
    }();
    return p;
}

// WCE: written data may sit in the host's page cache until SYNCHRONIZE
// CACHE or a FUA write flushes it, so initiators must know to flush. RCD.
const std::vector<UCHAR>& CachingPage()
{
    // 0x05 is WCE (0x04) together with RCD (0x01).
    static const auto p = Page({0x08, 0x12, 0x05, 0x00}, 16);
    return p;
}

// The two variants differ only in bytes 2 and 3; both are 12 bytes long.
const std::vector<UCHAR>& ControlPage(bool disk)
{
    static const std::vector<UCHAR> diskPage = {0x0A, 0x0A, 0x00, 0x10, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x02, 0x4B};
    static const std::vector<UCHAR> otherPage = {0x0A, 0x0A, 0x02, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x02, 0x4B};
    return disk ? diskPage : otherPage;
}

const std::vector<UCHAR>& CompressionPage()
{
    static const std::vector<UCHAR> p = {0x0F, 0x0E, 0xC0, 0x80, 0x00, 0x00, 0x00, 0x10,
                                         0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    return p;
}

const std::vector<UCHAR>& DeviceConfigurationPage()
{
    static const std::vector<UCHAR> p = {0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64,
                                         0x40, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00};
    return p;
}

const std::vector<UCHAR>& PartitionPage()
{
    static const std::vector<UCHAR> p = {0x11, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x40, 0x00};
    return p;
}

const std::vector<UCHAR>& ExceptionsPage()
{
    static const auto p = Page({0x1C, 0x0A}, 10);
    return p;
}

// Returned by value and rebuilt for each request, because the cylinder count depends on the unit's
// size.
std::vector<UCHAR> GeometryPage(ULONGLONG blocks)
{
    std::vector<UCHAR> page(24, 0);
    page[0] = 0x04;
    page[1] = 0x16;
    // One cylinder is 64 heads (byte 5) of 64 sectors (the format page), so 4096 blocks: 2,097,152
    // blocks give 512 cylinders. Changing either number means changing this divisor too.
    PutBE24(page.data() + 2, static_cast<uint32_t>(blocks / 4096));
    page[5] = 0x40;
    return page;
}

// The CD/DVD family's pages in the order page 0x3F lists them.
std::vector<ModePage> CdPages(bool recorder)
{
    std::vector<ModePage> pages;
    pages.push_back({0x01, Page({0x01, 0x0A, 0x00, 0x1E}, 8)});
    pages.push_back({0x05, Page({0x05, 0x32, 0x41, 0xC4, 0x0A, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
                                 0x00, 0x00, 0x20, 0x00, 0x96},
                                36)});
    pages.push_back({0x0D, {0x0D, 0x06, 0x00, 0x09, 0x00, 0x3C, 0x00, 0x4B}});
    pages.push_back({0x0E, {0x0E, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x01, 0xFF, 0x02,
                            0xFF, 0x00, 0x00, 0x00, 0x00}});
    pages.push_back(
        {0x1A, {0x1A, 0x0A, 0x00, 0x03, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x64}});
    pages.push_back({0x1C, Page({0x1C, 0x0A, 0x88, 0x00}, 8)});
    pages.push_back(
        {0x1D, {0x1D, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x04, 0xB0, 0x00, 0x00}});
    // The two forms of page 0x2A differ in length as well as content: 56 bytes for a recorder
    // (0x36 + 2), 40 otherwise (0x26 + 2).
    if (recorder)
        pages.push_back({0x2A, Page({0x2A, 0x36, 0x3F, 0x37, 0xF1, 0x63, 0x29, 0x23, 0x21, 0x14,
                                     0x00, 0xFF, 0x08, 0x00, 0x1B, 0x90, 0x00, 0x00, 0x10, 0x8A,
                                     0x10, 0x8A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x8A,
                                     0x00, 0x02, 0x00, 0x00, 0x10, 0x8A},
                                    20)});
    else
        pages.push_back({0x2A, Page({0x2A, 0x26, 0x3F, 0x37, 0xF1, 0x63, 0x29, 0x23, 0x21, 0x14,
                                     0x00, 0xFF, 0x08, 0x00, 0x40, 0xEC, 0x00, 0x00, 0x15, 0xA4,
                                     0x15, 0xA4, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0xA4,
                                     0x00, 0x01, 0x00, 0x00, 0x15, 0xA4},
                                    4)});
    return pages;
}

void Append(std::vector<UCHAR>& out, const std::vector<UCHAR>& page)
{
    out.insert(out.end(), page.begin(), page.end());
}

}  // namespace

// Gathers the pages in a local vector, then copies them to out without checking its room; the
// caller must guarantee that. The longest answer is page 0x3F of a non-disk unit, 140 bytes. For a
// page the unit does not have, *known becomes false, the result is 0 and out stays untouched.
ULONG CSCSIRef::BuildModePages6(UCHAR page, UCHAR* out, bool* known)
{
    bool disk = m_deviceType == ISCSI_TARGET_TYPE_DISK;
    std::vector<UCHAR> pages;
    *known = true;
    switch (page) {
    case 0x02:
        if (disk)
            *known = false;
        else
            Append(pages, DisconnectPage());
        break;
    case 0x03: Append(pages, FormatPage()); break;
    case 0x04: Append(pages, GeometryPage(BlockCount())); break;
    case 0x08: Append(pages, CachingPage()); break;
    case 0x0A: Append(pages, ControlPage(disk)); break;
    case 0x0F:
    case 0x10:
    case 0x11:
        if (disk)
            *known = false;
        else
            Append(pages, page == 0x0F ? CompressionPage()
                          : page == 0x10 ? DeviceConfigurationPage() : PartitionPage());
        break;
    case 0x1C: Append(pages, ExceptionsPage()); break;
    case 0x3F:
        if (!disk)
            Append(pages, DisconnectPage());
        Append(pages, FormatPage());
        Append(pages, GeometryPage(BlockCount()));
        Append(pages, CachingPage());
        Append(pages, ControlPage(disk));
        if (!disk) {
            Append(pages, CompressionPage());
            Append(pages, DeviceConfigurationPage());
        }
        Append(pages, ExceptionsPage());
        break;
    default:
        *known = false;
        break;
    }
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!pages.empty())
        memcpy(out, pages.data(), pages.size());
    return static_cast<ULONG>(pages.size());
}

// The mode header's device-specific byte. DPOFUA for a disk: every back end
// flushes a FUA write before it completes, and DPO is only a hint.
UCHAR CSCSIRef::DeviceSpecificParameter() const
{
    return m_deviceType == ISCSI_TARGET_TYPE_DISK ? 0x10 : 0x00;
}

// Builds the whole answer first and shortens only the transfer length, so the header still tells
// the initiator how much there is when its allocation length was too small.
UCHAR CSCSIRef::ModeSense6(SRB srb)
{
    // A block size of 0 stands for a unit without a medium.
    if (m_blockSize == 0)
        return FailCommand(srb, SENSE_MEDIUM_NOT_PRESENT);
    // Checked against the buffer, not the allocation length, since everything is written before it
    // is cut. The largest answer is 12 + 140 = 152 bytes, so 256 is enough; longer pages must keep
    // within it.
    if (DataInRoom(srb) < 256)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    // The DBD bit asks for the answer without a block descriptor.
    bool descriptor = (srb->Cdb[1] & 0x08) == 0;
    UCHAR* d = srb->Data;
    // A 4-byte mode header, followed by the 8-byte block descriptor unless it was disabled.
    ULONG header = descriptor ? 12 : 4;
    memset(d, 0, header);
    d[2] = DeviceSpecificParameter();
    if (descriptor) {
        d[3] = 8;
        ULONGLONG blocks = BlockCount();
        // The descriptor has only four bytes for the block count, so a larger unit reports the
        // highest value, 0xFFFFFFFF, rather than a truncated count.
        PutBE32(d + 4, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(blocks));
        PutBE24(d + 9, m_blockSize);
    }
    bool known = false;
    ULONG total = header + BuildModePages6(srb->Cdb[2] & 0x3F, d + header, &known);
    if (!known)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    // The mode data length leaves out its own byte: a disk's page 0x3F with descriptor is 12 + 92
    // = 104 bytes and reports 103. One byte holds it only while the total stays at 256 or below.
    d[0] = static_cast<UCHAR>(total - 1);
    ULONG allocation = srb->Cdb[4];
    srb->DataTransferLength = allocation != 0 ? Smaller(total, allocation) : total;
    return SCSI_CMD_DONE;
}

// Page 0x3F matches every entry and so joins them in CdPages order; another code picks its one
// page. No match returns 0, which ModeSense10 takes as an unsupported page. The room at out is not
// checked here.
ULONG CSCSIRef::BuildCdModePage(UCHAR page, UCHAR* out)
{
    bool recorder = m_mediaType == ISCSI_TARGET_MEDIA_TYPE_CDRW;
    std::vector<UCHAR> bytes;
    for (const ModePage& p : CdPages(recorder))
        if (page == 0x3F || page == p.code)
            Append(bytes, p.bytes);
    if (!bytes.empty())
        memcpy(out, bytes.data(), bytes.size());
    return static_cast<ULONG>(bytes.size());
}

UCHAR CSCSIRef::ModeSense10(SRB srb)
{
    // Covers the 512 bytes cleared below and the longest answer, a recorder's 8 + 180 = 188 bytes.
    if (DataInRoom(srb) < 512)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    UCHAR* d = srb->Data;
    // Header fields not set below rely on this, among them the block descriptor length: this
    // command sends no descriptor, so the pages start right after the 8-byte header.
    memset(d, 0, 512);
    ULONG allocation = GetBE16(srb->Cdb + 7);
    UCHAR page = srb->Cdb[2] & 0x3F;
    // A disk answers only the caching and control pages here, fewer than through ModeSense6.
    if (m_deviceType == ISCSI_TARGET_TYPE_DISK) {
        std::vector<UCHAR> pages;
        if (page == 0x08 || page == 0x3F)
            Append(pages, CachingPage());
        if (page == 0x0A || page == 0x3F)
            Append(pages, ControlPage(true));
        if (pages.empty())
            return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        memcpy(d + 8, pages.data(), pages.size());
        // The length field is bytes 0 and 1 and does not count itself, hence 8 - 2 = 6. Both pages
        // together give 20 + 12 + 6 = 38, so the high byte can stay zero.
        d[1] = static_cast<UCHAR>(pages.size() + 6);
        d[3] = DeviceSpecificParameter();
        srb->DataTransferLength = Smaller<ULONG>(static_cast<ULONG>(pages.size()) + 8, allocation);
        srb->SenseInfoLength = 0;
        return SCSI_CMD_DONE;
    }
    ULONG pageBytes = BuildCdModePage(page, d + 8);
    if (pageBytes == 0)
        return FailCommand(srb, SENSE_INVALID_OPCODE);
    ULONG total = pageBytes + 8;
    // As for a disk, the length excludes its own two bytes: 164 bytes of pages make a total of 172
    // and a reported 170.
    PutBE16(d, static_cast<USHORT>(total - 2));
    d[2] = m_mediaType == ISCSI_TARGET_MEDIA_TYPE_CDRW ? 0x21 : 0x41;
    srb->DataTransferLength = Smaller(total, allocation);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

UCHAR CSCSIRef::ModeSelect6(SRB srb)
{
    // A tape-type unit takes its block length from the block descriptor.
    if (srb->Cdb[4] > 11 && m_deviceType == ISCSI_TARGET_TYPE_TAPE && srb->Data != nullptr &&
        srb->DataTransferLength >= 12) {
        // The 4-byte header and 8-byte descriptor make the 12 bytes required above; the block
        // length is the descriptor's last three. Bytes 00 02 00 select 512.
        ULONG blockSize = GetBE24(srb->Data + 9);
        // Zero keeps the current size; storing it would make ModeSense6 report that no medium is
        // present.
        if (blockSize != 0)
            m_blockSize = blockSize;
    }
    // Other units, and lists too short for a descriptor, also end here: their parameters are
    // ignored without an error.
    return DoneWithoutData(srb);
}
