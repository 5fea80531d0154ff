// INQUIRY: the standard data and the vital product data pages.
#include "scsi/logical_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kStandardDiskLength = 96;
constexpr ULONG kStandardOtherLength = 36;
// A SCSI name string designator's length is one byte: the name plus two
// terminating zeros must fit.
constexpr ULONG kMaxNameInDesignator = 253;

constexpr UCHAR kSupportedPages[12] = {0x00, 0x00, 0x00, 0x08, 0x00, 0x80,
                                       0x83, 0x86, 0x8F, 0xB0, 0xB1, 0xB2};
// A CD/DVD unit has no block limits, provisioning or copy pages: it lists
// the pages that name it.
constexpr UCHAR kSupportedCdPages[7] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
constexpr UCHAR kExtendedInquiryHead[11] = {0x00, 0x86, 0x00, 0x3C, 0x00, 0x00,
                                            0x00, 0x00, 0x12, 0x00, 0x80};
// Logical block provisioning: unmapping through UNMAP (LBPU) and through
// WRITE SAME(16) and WRITE SAME(10) with the UNMAP bit (LBPWS, LBPWS10),
// unmapped blocks read as zeros (LBPRZ 1); no provisioning thresholds
// (exponent 0: the log pages that report them are refused) and no ANCHOR.
constexpr UCHAR kLbpu = 0x80;
constexpr UCHAR kLbpws = 0x40;
constexpr UCHAR kLbpws10 = 0x20;
constexpr UCHAR kLbprz = 0x04;
constexpr UCHAR kProvisioningPage[8] = {0x00, 0xB2, 0x00, 0x04,
                                        0x00, kLbpu | kLbpws | kLbpws10 | kLbprz, 0x02, 0x00};

}  // namespace

// A successful INQUIRY ends without sense.
UCHAR CSCSIRef::Inquiry(SRB srb)
{
    bool evpd = (srb->Cdb[1] & 0x01) != 0;
    if (!evpd)
        return srb->Cdb[2] == 0 ? InquiryStandard(srb)
                                : FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    return InquiryVpd(srb);
}

UCHAR CSCSIRef::InquiryStandard(SRB srb)
{
    if (DataInRoom(srb) < kStandardDiskLength)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    bool disk = m_deviceType == ISCSI_TARGET_TYPE_DISK;
    bool tape = m_deviceType == ISCSI_TARGET_TYPE_TAPE;
    // The allocation length is CDB bytes 3 and 4.
    ULONG allocation = GetBE16(srb->Cdb + 3);
    ULONG length = Smaller(allocation, disk ? kStandardDiskLength : kStandardOtherLength);
    UCHAR* d = srb->Data;
    memset(d, 0, kStandardDiskLength);
    d[0] = static_cast<UCHAR>(m_deviceType & 0x1F);
    d[1] = disk ? 0x00 : 0x80;
    d[2] = disk ? 0x05 : 0x00;
    d[3] = 0x12;
    d[4] = disk ? 0x5B : 0x1F;
    if (length >= 6)
        d[5] = 0x08;  // 3PC: EXTENDED COPY
    d[6] = disk ? 0x10 : 0x00;
    d[7] = 0x12;
    memcpy(d + 8, tape ? "MSFT    " : "Morvanto", 8);
    memcpy(d + 16, tape ? "Virtual Tape    " : "iSCSI Adapter   ", 16);
    memcpy(d + 32, "0200", 4);
    if (length >= 64) {
        const UCHAR versions[6] = {0x03, 0x20, 0x04, 0xC0, 0x09, 0x60};
        memcpy(d + 58, versions, sizeof(versions));
    }
    srb->DataTransferLength = length;
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}

ULONG CSCSIRef::BuildDeviceIdentification(UCHAR* out, ULONG capacity)
{
    const _ISCSI_TARGET* record = IdentityRecord();
    UCHAR serial[8] = {};
    const char* name = "";
    if (record != nullptr) {
        memcpy(serial, record->HardSerial, sizeof(serial));
        name = record->TargetName;
    }
    ULONG n = static_cast<ULONG>(strnlen(name, kMaxNameInDesignator));
    ULONG total = 2 * n + 99;
    if (capacity < total)
        return 0;
    memset(out, 0, total);
    out[1] = 0x83;
    PutBE16(out + 2, static_cast<USHORT>(total - 4));
    const UCHAR eui[4] = {0x01, 0x02, 0x00, 0x08};
    memcpy(out + 4, eui, 4);
    memcpy(out + 8, serial, 8);
    const UCHAR naa[12] = {0x01, 0x03, 0x00, 0x10, 0x60, 0x51, 0x5A, 0x24, 0x00, 0x03, 0x60, 0x63};
    memcpy(out + 16, naa, 12);
    memcpy(out + 28, serial, 8);
    const UCHAR t10[4] = {0x02, 0x01, 0x00, 0x18};
    memcpy(out + 36, t10, 4);
    memcpy(out + 40, "Morvanto", 8);
    char hex[17];
    for (int i = 0; i < 8; ++i)
        snprintf(hex + 2 * i, 3, "%02X", serial[i]);
    memcpy(out + 48, hex, 16);
    const UCHAR ports[24] = {0x51, 0x94, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
                             0x51, 0x95, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                             0x01, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    memcpy(out + 64, ports, sizeof(ports));
    UCHAR* port = out + 88;
    port[0] = 0x53;
    port[1] = 0x98;
    port[3] = static_cast<UCHAR>(n + 1);
    memcpy(port + 4, name, n);
    UCHAR* device = port + 4 + n + 1;
    device[0] = 0x53;
    device[1] = 0xA8;
    device[3] = static_cast<UCHAR>(n + 2);
    memcpy(device + 4, name, n);
    return total;
}

UCHAR CSCSIRef::InquiryVpd(SRB srb)
{
    if (DataInRoom(srb) < 1024)
        return FailCommand(srb, SENSE_ILLEGAL_REQUEST);
    UCHAR* d = srb->Data;
    memset(d, 0, 12);
    ULONG length = 0;
    const bool cd = m_deviceType == ISCSI_TARGET_TYPE_CDROM;
    const UCHAR page = srb->Cdb[2];
    if (cd && page != 0x00 && page != 0x80 && page != 0x83)
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    switch (page) {
    case 0x00:
        if (cd) {
            memcpy(d, kSupportedCdPages, sizeof(kSupportedCdPages));
            length = sizeof(kSupportedCdPages);
            break;
        }
        memcpy(d, kSupportedPages, sizeof(kSupportedPages));
        length = sizeof(kSupportedPages);
        break;
    case 0x80: {
        const _ISCSI_TARGET* record = IdentityRecord();
        const UCHAR head[4] = {0x00, 0x80, 0x00, 0x10};
        memcpy(d, head, 4);
        char hex[17] = {};
        for (int i = 0; i < 8; ++i)
            snprintf(hex + 2 * i, 3, "%02x", record != nullptr ? record->HardSerial[i] : 0);
        memcpy(d + 4, hex, 16);
        length = 20;
        break;
    }
    case 0x83:
        length = BuildDeviceIdentification(d, DataInRoom(srb));
        break;
    case 0x86:
        memset(d, 0, 64);
        memcpy(d, kExtendedInquiryHead, sizeof(kExtendedInquiryHead));
        length = 64;
        break;
    case 0x8F:
        length = BuildThirdPartyCopyPage(d);
        break;
    case 0xB0:
        memset(d, 0, 64);
        d[1] = 0xB0;
        d[3] = 0x3C;
        d[4] = 0x01;  // WSNZ
        d[5] = 0x01;  // maximum compare-and-write length
        // What the unit accepts in one transfer.
        PutBE32(d + 8, m_blockSize != 0 ? SCSI_MAX_TRANSFER_BYTES / m_blockSize : 0);
        PutBE32(d + 20, UNMAP_MAX_LBA_COUNT);
        PutBE32(d + 24, UNMAP_MAX_DESCRIPTORS);
        PutBE32(d + 28, 1);         // optimal unmap granularity
        PutBE64(d + 36, 0x200000);  // maximum write-same length
        length = 64;
        break;
    case 0xB1:
        memset(d, 0, 64);
        d[1] = 0xB1;
        d[3] = 0x3C;
        d[8] = 0x01;
        length = 64;
        break;
    case 0xB2:
        memcpy(d, kProvisioningPage, sizeof(kProvisioningPage));
        length = sizeof(kProvisioningPage);
        break;
    default:
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    }
    // A page names the kind of device that answers it (a disk's is 0).
    if (cd)
        d[0] = static_cast<UCHAR>(m_deviceType & 0x1F);
    // Never more than the initiator asked for (CDB bytes 3 and 4).
    srb->DataTransferLength = Smaller<ULONG>(length, GetBE16(srb->Cdb + 3));
    srb->SenseInfoLength = 0;
    return SCSI_CMD_DONE;
}
