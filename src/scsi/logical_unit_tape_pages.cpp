// What the tape drive tells about itself: INQUIRY and its VPD pages, the
// mode pages of a DLT drive and its block length, the log pages, READ BLOCK
// LIMITS and REQUEST SENSE.
#include "scsi/tape_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"
#include "scsi/session_view.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr UCHAR kVendor[8] = {'Q', 'U', 'A', 'N', 'T', 'U', 'M', ' '};
constexpr ULONG kStandardInquiryLength = 36;

// The trailing page codes are those that InquiryVpd's switch answers, so a page added there must
// be listed here and counted in the length byte before them.
constexpr UCHAR kSupportedVpdPages[7] = {0x01, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
constexpr UCHAR kBlockLimits[6] = {0x00, 0x04, 0x00, 0x00, 0x02, 0x00};  // 256 KiB .. 512
// The last two bytes name the pages that LogSense serves; keep them in step with its cases.
constexpr UCHAR kSupportedLogPages[6] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x2E};
constexpr UCHAR kTapeAlertLogPage[4] = {0x2E, 0x00, 0x00, 0x00};

// Holds the largest answer: 8 header bytes, 8 descriptor bytes and 68 bytes for the five pages
// make 84.
constexpr ULONG kModeBufferBytes = 128;
constexpr UCHAR kDensityCode = 0x40;

// The length counts the whole page as sent, with its two leading bytes, so page 0x0A has 12 here
// while its own second byte says 0x0A, the 10 bytes that follow.
struct ModePage {
    UCHAR code;
    UCHAR length;
    UCHAR bytes[18];
};

// The pages of a DLT drive, in the order they are returned.
constexpr ModePage kModePages[] = {
    {0x0A, 12, {0x0A, 0x0A, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x4B}},
    {0x0F, 18, {0x0F, 0x0E, 0xC0, 0x80, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x10, 16, {0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x40, 0x00, 0x18, 0x00, 0x00,
                0x00, 0x01, 0x00}},
    {0x11, 10, {0x11, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x40, 0x00}},
    {0x1C, 12, {0x1C, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

constexpr UCHAR kAllPages = 0x3F;

}  // namespace

// Sends a finished answer to the initiator. If the room is smaller than the answer, the command
// fails and nothing is copied, so callers pass the exact length they built.
UCHAR CTapeSCSIRef::ReturnData(SRB srb, const UCHAR* data, ULONG length)
{
    if (DataInRoom(srb) < length)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    memcpy(srb->Data, data, length);
    // The count can only shrink: a transfer length of 255 with a 36-byte answer ends as 36.
    srb->DataTransferLength = Smaller(length, srb->DataTransferLength);
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

void CTapeSCSIRef::FillStandardInquiryData(_INQUIRYDATA* data)
{
    memset(data, 0, sizeof(*data));
    data->DeviceType = ISCSI_TARGET_TYPE_TAPE;
    data->Removable = 0x80;
    data->Versions = 0x05;
    data->ResponseDataFormat = 0x02;
    // This field counts the bytes after itself, which is the fifth byte: 36 - 5 = 31.
    data->AdditionalLength = kStandardInquiryLength - 5;
    data->Reserved[2] = 0x12;
    memcpy(data->VendorId, kVendor, sizeof(kVendor));
    // The copy takes the full field width and no terminator, so the literal must be padded with
    // spaces to that width.
    memcpy(data->ProductId, "DLT7000         ", sizeof(data->ProductId));
    memcpy(data->ProductRevisionLevel, "0250", sizeof(data->ProductRevisionLevel));
}

UCHAR CTapeSCSIRef::Inquiry(SRB srb)
{
    if (srb->Cdb[1] & 0x01)
        return InquiryVpd(srb);
    // A page code means something only with the VPD bit set, so without that bit it must be zero.
    if (srb->Cdb[2] != 0)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    _INQUIRYDATA data;
    FillStandardInquiryData(&data);
    return ReturnData(srb, reinterpret_cast<const UCHAR*>(&data), kStandardInquiryLength);
}

UCHAR CTapeSCSIRef::InquiryVpd(SRB srb)
{
    const _ISCSI_TARGET* record = IdentityRecord();
    char serial[17];
    // Each byte becomes two hex digits, and each terminator is overwritten by the next pair,
    // leaving 16 digits and one terminator. Without an identity record the serial is sixteen
    // zeros.
    for (int i = 0; i < 8; ++i)
        snprintf(serial + 2 * i, 3, "%02X", record != nullptr ? record->HardSerial[i] : 0);
    UCHAR page[32] = {};
    ULONG length = 0;
    switch (srb->Cdb[2]) {
    case 0x00:
        memcpy(page, kSupportedVpdPages, sizeof(kSupportedVpdPages));
        length = sizeof(kSupportedVpdPages);
        break;
    case 0x80: {
        const UCHAR head[4] = {0x01, 0x80, 0x00, 0x10};
        memcpy(page, head, sizeof(head));
        memcpy(page + 4, serial, 16);
        length = 20;
        break;
    }
    case 0x83: {
        // One T10 vendor identification designator: vendor and serial.
        const UCHAR head[8] = {0x01, 0x83, 0x00, 0x1C, 0x02, 0x01, 0x00, 0x18};
        // The lengths nest: 0x18 is 8 vendor bytes plus 16 serial digits, and 0x1C adds the
        // designator's own 4-byte header. With the page's 4-byte header that makes 32, which fills
        // the buffer exactly.
        memcpy(page, head, sizeof(head));
        memcpy(page + 8, kVendor, sizeof(kVendor));
        memcpy(page + 16, serial, 16);
        length = 32;
        break;
    }
    default:
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
    return ReturnData(srb, page, length);
}

// Lays out header, optional block descriptor and pages in turn, with the running offset as the
// length so far, and returns the total.
ULONG CTapeSCSIRef::BuildModeSensePayload(UCHAR pageCode, ULONG noBlockDescriptor, ULONG tenByte,
                                          UCHAR* buffer, ULONG size)
{
    memset(buffer, 0, size);
    const UCHAR protect =
        (m_options & (UNIT_OPTION_READ_ONLY | UNIT_OPTION_REPORT_READONLY)) ? 0x80 : 0x00;
    ULONG at = tenByte ? 8 : 4;
    if (tenByte) {
        buffer[3] = protect;
        if (!noBlockDescriptor)
            PutBE16(buffer + 6, 8);
    } else {
        buffer[2] = protect;
        if (!noBlockDescriptor)
            buffer[3] = 8;
    }
    if (!noBlockDescriptor) {
        buffer[at] = kDensityCode;
        // A block length of zero tells the initiator that the drive is in variable-block mode.
        PutBE24(buffer + at + 5, m_variable ? 0 : m_blockSize);
        at += 8;
    }
    for (const ModePage& page : kModePages) {
        // An unknown page code matches nothing and yields just the header and any descriptor, not
        // an error.
        if ((pageCode == page.code || pageCode == kAllPages) && at + page.length <= size) {
            memcpy(buffer + at, page.bytes, page.length);
            at += page.length;
        }
    }
    // The length field leaves out its own bytes, two in the ten-byte form and one in the six-byte
    // form, and can be filled in only now that the total is known. All pages with a descriptor
    // give 84 - 2 = 82 or 80 - 1 = 79.
    if (tenByte)
        PutBE16(buffer, static_cast<USHORT>(at - 2));
    else
        buffer[0] = static_cast<UCHAR>(at - 1);
    return at;
}

UCHAR CTapeSCSIRef::ModeSense(SRB srb, ULONG tenByte)
{
    UCHAR buffer[kModeBufferBytes];
    // The mask drops the page-control bits, so requests for current, changeable, default or saved
    // values get the same bytes.
    ULONG length = BuildModeSensePayload(srb->Cdb[2] & 0x3F, (srb->Cdb[1] & 0x08) != 0, tenByte,
                                         buffer, sizeof(buffer));
    return ReturnData(srb, buffer, length);
}

UCHAR CTapeSCSIRef::ModeSense6(SRB srb)
{
    return ModeSense(srb, 0);
}

UCHAR CTapeSCSIRef::ModeSense10(SRB srb)
{
    return ModeSense(srb, 1);
}

void CTapeSCSIRef::UpdateBlockSizeFromDescriptor(const UCHAR* data, ULONG length, ULONG tenByte)
{
    const ULONG header = tenByte ? 8 : 4;
    const ULONG descriptorLength = tenByte ? GetBE16(data + 6) : data[3];
    if (descriptorLength < 8 || length < header + 8)
        return;
    // The length sits in the descriptor's last three bytes, where BuildModeSensePayload puts it:
    // from byte 9 in the six-byte form, byte 13 in the ten-byte form.
    SetBlockLength(GetBE24(data + header + 5));
}

// Only the first block descriptor counts, and only when the initiator sent
// all of it.
UCHAR CTapeSCSIRef::ModeSelect(SRB srb, ULONG parameterLength, ULONG tenByte)
{
    const ULONG received = Smaller(parameterLength, srb->DataTransferLength);
    // The minimum is header plus descriptor, 8 + 8 or 4 + 8, so the length fields can be read
    // before they are checked. A shorter list changes nothing and still completes.
    if (srb->Data != nullptr && received >= (tenByte ? 16u : 12u))
        UpdateBlockSizeFromDescriptor(srb->Data, received, tenByte);
    return DoneWithoutData(srb);
}

UCHAR CTapeSCSIRef::ModeSelect6(SRB srb)
{
    return ModeSelect(srb, srb->Cdb[4], 0);
}

UCHAR CTapeSCSIRef::ModeSelect10(SRB srb)
{
    return ModeSelect(srb, GetBE16(srb->Cdb + 7), 1);
}

UCHAR CTapeSCSIRef::LogSense(SRB srb)
{
    switch (srb->Cdb[2] & 0x3F) {
    case 0x00:
        return ReturnData(srb, kSupportedLogPages, sizeof(kSupportedLogPages));
    case 0x2E:
        return ReturnData(srb, kTapeAlertLogPage, sizeof(kTapeAlertLogPage));
    default:
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
}

// Accepts the command without reading its parameters, as the log pages here are constants.
UCHAR CTapeSCSIRef::LogSelect(SRB srb)
{
    return DoneWithoutData(srb);
}

UCHAR CTapeSCSIRef::ReadBlockLimits(SRB srb)
{
    if (!IsOwnLun(srb))
        return FailCommand(srb, SENSE_MEDIUM_NOT_PRESENT);
    return ReturnData(srb, kBlockLimits, sizeof(kBlockLimits));
}

UCHAR CTapeSCSIRef::RequestSense(SRB srb)
{
    UCHAR stored[32];
    ULONG length = SessionTakeSense(srb->Session, stored, sizeof(stored));
    // With nothing kept, the engine's fixed-format "no sense" answer.
    if (length == 0)
        return CSCSIRef::RequestSense(srb);
    // The kept sense travels as ordinary data, and the command itself completes as done.
    return ReturnData(srb, stored, length);
}
