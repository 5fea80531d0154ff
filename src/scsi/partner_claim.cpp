/*
 * Writes and reads two byte layouts: the 16-byte claim block, an eight-byte tag followed by the
 * source's number, and the sense of a refusal, which carries the holder's address. Each writer has
 * a reader that relies on the same offsets, so they must change together. Bytes that do not fit
 * the layout make a reader answer false or an empty string.
 */
#include "scsi/partner_claim.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

namespace {

struct Tag {
    PartnerClaimAct act;
    UCHAR bytes[8];
};
constexpr Tag kTags[] = {
    {PartnerClaimAct::Claim, {'M', 'O', 'R', 'V', 'C', 'L', 'A', 'M'}},
    {PartnerClaimAct::Release, {'M', 'O', 'R', 'V', 'F', 'R', 'E', 'E'}},
    {PartnerClaimAct::Ask, {'M', 'O', 'R', 'V', 'A', 'S', 'K', 'S'}},
};

// The vendor bytes of a refusal's sense, after the 18 of fixed-format sense:
// a tag, the address family's byte (4 or 6), the address (4 or 16 bytes).
constexpr ULONG kSenseHeadBytes = 18;
constexpr UCHAR kHolderTag = 'H';

}  // namespace

ULONG MakePartnerClaimRefusalSense(const char* holder, UCHAR sense[PARTNER_CLAIM_SENSE_BYTES])
{
    memset(sense, 0, PARTNER_CLAIM_SENSE_BYTES);
    sense[0] = 0x70;  // current error, fixed format; sense key 0: NO SENSE
    // The additional length counts the bytes after byte 7: 36 - 8 = 28.
    sense[7] = static_cast<UCHAR>(PARTNER_CLAIM_SENSE_BYTES - 8);
    UCHAR* vendor = sense + kSenseHeadBytes;
    vendor[0] = kHolderTag;
    // inet_pton returns 1 only for a valid address, so other text leaves the family byte 0 and the
    // reader then returns an empty string.
    if (holder != nullptr && inet_pton(AF_INET, holder, vendor + 2) == 1)
        vendor[1] = 4;
    else if (holder != nullptr && inet_pton(AF_INET6, holder, vendor + 2) == 1)
        vendor[1] = 6;
    return PARTNER_CLAIM_SENSE_BYTES;
}

std::string ReadPartnerClaimRefusalSense(const UCHAR* sense, ULONG length)
{
    // The mask drops the top bit, so 0xF0 passes just as 0x70 does.
    if (sense == nullptr || length < PARTNER_CLAIM_SENSE_BYTES || (sense[0] & 0x7F) != 0x70 ||
        sense[kSenseHeadBytes] != kHolderTag)
        return "";
    const UCHAR family = sense[kSenseHeadBytes + 1];
    char text[INET6_ADDRSTRLEN] = {};
    if ((family != 4 && family != 6) ||
        inet_ntop(family == 4 ? AF_INET : AF_INET6, sense + kSenseHeadBytes + 2, text, sizeof text) == nullptr)
        return "";
    return text;
}

void MakePartnerClaimBlock(PartnerClaimAct act, uint64_t source, UCHAR out[PARTNER_CLAIM_BLOCK_BYTES])
{
    for (const Tag& tag : kTags)
        if (tag.act == act) memcpy(out, tag.bytes, sizeof tag.bytes);
    // Most significant byte first: source 0x0102 ends the block with the bytes 01 02.
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<UCHAR>(source >> (56 - 8 * i));
}

bool ReadPartnerClaimBlock(const UCHAR* block, PartnerClaimAct* act, uint64_t* source)
{
    for (const Tag& tag : kTags) {
        if (memcmp(block, tag.bytes, sizeof tag.bytes) != 0) continue;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | block[8 + i];
        // Zero is no source. The outputs stay unwritten, as they do for an unknown tag.
        if (value == 0) return false;
        *act = tag.act;
        *source = value;
        return true;
    }
    return false;
}
