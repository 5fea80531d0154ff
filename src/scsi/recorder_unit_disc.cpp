// What the recorder reports about its disc: disc and track information, the
// table of contents, format capacities, DVD structures, performance and the
// buffer.
#include "scsi/recorder_unit.h"

#include "scsi/handler_util.h"
#include "scsi/scsi_bytes.h"

#include <climits>
#include <cstring>

namespace {

// Answers the commands that ask a recorder about its disc without altering it. A handler fills a
// zeroed local buffer or picks a constant one and hands it to AnswerData with its size and a
// length limit; the table of contents instead comes from the base class. Blank and CD checks
// choose the layout, while written size, capacity and format counters supply the values. No
// handler here assigns to that state, so they depend on no order among themselves. Block counts
// pass through Blocks32 to fit their 32-bit fields.
constexpr ULONG kDiscInfoBytes = 42;
constexpr ULONG kTrackInfoBytes = 36;
constexpr ULONG kDvdStructureBytes = 2052;

// Physical format information (format 0x00); format 0x30 reuses it from
// byte 16 on.
constexpr UCHAR kDvdPhysical[] = {
    0x08, 0x02, 0x00, 0x00, 0x32, 0x0F, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x06, 0x63, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x53,
    0x4F, 0x4E, 0x59, 0x00, 0x00, 0x00, 0x00, 0x53, 0x31, 0x31, 0x00, 0x39,
    0x23, 0x00, 0xB4, 0x72, 0x68, 0x02, 0x24, 0x00, 0xAE, 0x75, 0x58, 0x02,
    0x28, 0x00, 0xB2, 0x73, 0x62, 0x02, 0x24, 0x04, 0x12, 0x10, 0xE0, 0x10,
    0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x17, 0x38,
    0x00, 0x2F, 0x8A, 0x52, 0x02, 0x1C, 0x00, 0x33, 0x84, 0x36, 0x02, 0x28,
    0x00, 0x2E, 0x8D, 0x48, 0x02, 0x28, 0x64, 0x26, 0x20, 0x00, 0x20, 0xE0,
    0x40,
};
// Laid over the first 16 bytes of kDvdPhysical, so the two arrays must keep agreeing on where byte
// 16 starts.
constexpr UCHAR kDvdPhysicalHead30[16] = {0x01, 0x02, 0x00, 0x00, 0x92, 0x0F, 0x04, 0x00,
                                          0x00, 0x03, 0x00, 0x00, 0x00, 0x26, 0x05, 0x3F};
// The list of structures (formats 0x01, 0x05, 0x0F, 0xC0); formats 0x11 and
// 0xFF reuse it from byte 8 on.
constexpr UCHAR kDvdStructureList[] = {
    0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40, 0x00, 0x08,
    0x02, 0x00, 0x08, 0x04, 0x03, 0x00, 0x00, 0xC0, 0x04, 0xC0, 0x08, 0x04,
    0x05, 0x40, 0x00, 0x08, 0x11, 0x40, 0x01, 0x04, 0x20, 0xC0, 0x00, 0x0C,
    0x30, 0xC0, 0x80, 0x04, 0xC0, 0xC0, 0x00, 0x08, 0xFF,
};
constexpr UCHAR kDvdStructureListHead11[8] = {0x00, 0x2E, 0x00, 0x00, 0x00, 0x40, 0x08, 0x04};

// The leading 0x14 counts the 20 bytes after the 4-byte length field, 24 in all; resizing the
// array means changing it too.
constexpr UCHAR kPerformance10[24] = {0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2B, 0x48,
                                      0x00, 0x23, 0x05, 0x3F, 0x00, 0x00, 0x2B, 0x48};
constexpr UCHAR kPerformance14[24] = {0x00, 0x00, 0x00, 0x14, 0x02, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00,
                                      0x00, 0x23, 0x05, 0x3F, 0x00, 0x00, 0x15, 0xA4};

// A block count as a 32-bit field; what does not fit reads as the largest.
ULONG Blocks32(LONGLONG bytes, ULONG block)
{
    // Must precede the unsigned cast: ReadTrackInfo passes capacity minus written size, and a
    // negative difference would otherwise turn into a huge count and read as 0xFFFFFFFF.
    if (bytes <= 0)
        return 0;
    // Division drops a partial block: 5000 bytes at 2048 give 2.
    ULONGLONG blocks = static_cast<ULONGLONG>(bytes) / block;
    return blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(blocks);
}

}  // namespace

UCHAR CCDRWSCSIRef::ReadDiscInfo(SRB srb)
{
    if (m_deviceType == ISCSI_TARGET_TYPE_DISK)
        return InvalidScsiCmd(srb);
    // Sampled once so that the status byte, disc type and address fields below describe the same
    // state even if a write lands meanwhile.
    bool blank = IsBlank();
    // Both status values carry the erasable bit 0x10; 0x1E adds a complete last session and a
    // finalized disc.
    UCHAR d[kDiscInfoBytes] = {0x00, 0x20, static_cast<UCHAR>(blank ? 0x10 : 0x1E),
                               0x01, 0x01, 0x01, 0x01};
    // A finished format takes precedence over a running countdown. On a written CD the next step
    // adds the valid bit for the disc identification, so a formatted one yields 0x83.
    d[7] = m_formatted.load() ? 3 : (m_formatCountdown.load() ? 2 : 0);
    if (IsCdMedia() && !blank)
        d[7] |= 0x80;
    d[8] = blank ? 0xFF : 0x00;
    if (IsCdMedia()) {
        if (blank) {
            // The lead-out of the empty disc: its capacity as an MSF address.
            LONGLONG blocks = m_discCapacity / 2048;
            int m, s, f;
            // The count is limited while still 64-bit, because narrowing first could turn a large
            // capacity into a negative address.
            LbaToMsf(static_cast<int>(Smaller<LONGLONG>(blocks, INT_MAX - 450150)), m, s, f);
            d[17] = static_cast<UCHAR>(m);
            d[18] = static_cast<UCHAR>(s);
            d[19] = static_cast<UCHAR>(f);
        } else {
            const UCHAR discId[4] = {0x00, 0x79, 0xE9, 0x04};
            memcpy(d + 12, discId, sizeof(discId));
            // Bytes 17 to 19 hold an address only on a blank CD; here 0xFF marks them as having
            // none.
            memset(d + 17, 0xFF, 3);
        }
        memset(d + 21, 0xFF, 3);
    }
    return AnswerData(srb, d, sizeof(d), GetBE16(srb->Cdb + 7));
}

UCHAR CCDRWSCSIRef::ReadTrackInfo(SRB srb)
{
    ULONG block = RecorderBlockBytes(m_deviceType);
    bool cd = IsCdMedia();
    bool blank = IsBlank();
    LONGLONG written = m_writtenSize.load();
    UCHAR d[kTrackInfoBytes] = {0x00, 0x22, 0x01, 0x01};
    if (cd) {
        d[5] = 0x05;
        // The two values differ only in 0x40, the blank bit; the DVD pair 0x41 and 0x01 differs in
        // the same way.
        d[6] = blank ? 0x71 : 0x31;
        d[7] = 0x01;
        // An image longer than the disc leaves no free blocks.
        PutBE32(d + 16, Blocks32(m_discCapacity - written, block));
        PutBE32(d + 20, 0x20);
        PutBE32(d + 24, Blocks32(m_discCapacity, block));
    } else {
        d[5] = 0x04;
        d[6] = blank ? 0x41 : 0x01;
        PutBE32(d + 20, 0x10);
        // A DVD track is as long as its recorded data, whereas a CD track spans the whole
        // capacity. With 10485760 bytes written in 2048-byte blocks this gives 5120, and 0 when
        // nothing is written.
        PutBE32(d + 24, Blocks32(written, block));
    }
    return AnswerData(srb, d, sizeof(d), GetBE16(srb->Cdb + 7));
}

UCHAR CCDRWSCSIRef::ReadToc(SRB srb)
{
    // An empty disc has no tracks to list, so the base class is asked only once something is
    // recorded.
    if (IsBlank())
        return FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
    return CSCSIRef::ReadToc(srb);
}

UCHAR CCDRWSCSIRef::ReadFormatCapacities(SRB srb)
{
    ULONG block = RecorderBlockBytes(m_deviceType);
    ULONG n = Blocks32(m_discCapacity, block);
    UCHAR d[28] = {};
    ULONG length;
    // Writes one 8-byte descriptor: a 4-byte block count, a type byte and a 3-byte parameter. Each
    // descriptor repeats the same count n, so offsets must advance by 8.
    auto descriptor = [&](ULONG at, UCHAR type, ULONG parameter) {
        PutBE32(d + at, n);
        d[at + 4] = type;
        PutBE24(d + at + 5, parameter);
    };
    if (IsCdMedia()) {
        // The list length excludes the 4-byte header: three descriptors make 24 (0x18), and 28
        // bytes are sent. The DVD branch has two, hence 16 and 20.
        PutBE32(d, 0x18);
        descriptor(4, 0x01, block);
        descriptor(12, 0x00, block);
        // The parameter here is the packet size of 32 blocks, not a block length, and matches the
        // one ReadTrackInfo reports for a CD.
        descriptor(20, 0x40, 0x20);
        length = 28;
    } else {
        PutBE32(d, 0x10);
        descriptor(4, 0x02, block);
        descriptor(12, 0x98, block);
        length = 20;
    }
    return AnswerData(srb, d, length, GetBE16(srb->Cdb + 7));
}

UCHAR CCDRWSCSIRef::ReadDVDStruct(SRB srb)
{
    if (IsCdMedia()) {
        FailCommand(srb, SENSE_INCOMPATIBLE_FORMAT);
        return SCSI_CMD_DONE;
    }
    // Zero fill matters because the tables are shorter than the reply, and the whole buffer is
    // offered whatever the format.
    UCHAR d[kDvdStructureBytes] = {};
    switch (srb->Cdb[7]) {
    case 0x00:
        memcpy(d, kDvdPhysical, sizeof(kDvdPhysical));
        break;
    case 0x30:
        memcpy(d, kDvdPhysical, sizeof(kDvdPhysical));
        // Has to follow the full copy, which would otherwise overwrite this head.
        memcpy(d, kDvdPhysicalHead30, sizeof(kDvdPhysicalHead30));
        break;
    case 0x01: case 0x05: case 0x0F: case 0xC0:
        memcpy(d, kDvdStructureList, sizeof(kDvdStructureList));
        break;
    case 0x11: case 0xFF:
        memcpy(d, kDvdStructureList, sizeof(kDvdStructureList));
        memcpy(d, kDvdStructureListHead11, sizeof(kDvdStructureListHead11));
        break;
    case 0x04:
        d[0] = 0x08;
        d[1] = 0x02;
        break;
    default:
        FailCommand(srb, SENSE_INVALID_FIELD_IN_CDB);
        return SCSI_CMD_DONE;
    }
    // This CDB keeps its allocation length in bytes 8 and 9, since byte 7 is the format code.
    return AnswerData(srb, d, sizeof(d), GetBE16(srb->Cdb + 8));
}

UCHAR CCDRWSCSIRef::GetPerformance(SRB srb)
{
    // The answer is bounded by the expected length; the CDB counts
    // descriptors, not bytes.
    const ULONG unlimited = 0xFFFFFFFFu;
    if (srb->Cdb[1] == 0x10)
        return AnswerData(srb, kPerformance10, sizeof(kPerformance10), unlimited);
    if (srb->Cdb[1] == 0x14)
        return AnswerData(srb, kPerformance14, sizeof(kPerformance14), unlimited);
    // Reached only when byte 1 is neither 0x10 nor 0x14; those values win whatever the type in
    // byte 10.
    if (srb->Cdb[10] == 3) {
        UCHAR d[96] = {};
        d[12] = 0x14;
        d[52] = 0x23;
        d[56] = 0x05;
        d[60] = 0x3F;
        d[72] = 0x2B;
        d[76] = 0x48;
        d[88] = 0x15;
        d[92] = 0xA4;
        return AnswerData(srb, d, sizeof(d), unlimited);
    }
    // A header without descriptors: its length of 4 covers just the remaining four bytes.
    const UCHAR none[8] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    return AnswerData(srb, none, sizeof(none), unlimited);
}

UCHAR CCDRWSCSIRef::ReadBuffCaps(SRB srb)
{
    // The length 0x0A covers the 10 bytes after its own field; the buffer sizes stay zero.
    const UCHAR d[12] = {0x00, 0x0A};
    return AnswerData(srb, d, sizeof(d), GetBE16(srb->Cdb + 7));
}
