#include "scsi/partner_claim.h"

#include <cstring>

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

}  // namespace

void MakePartnerClaimBlock(PartnerClaimAct act, uint64_t source, UCHAR out[PARTNER_CLAIM_BLOCK_BYTES])
{
    for (const Tag& tag : kTags)
        if (tag.act == act) memcpy(out, tag.bytes, sizeof tag.bytes);
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<UCHAR>(source >> (56 - 8 * i));
}

bool ReadPartnerClaimBlock(const UCHAR* block, PartnerClaimAct* act, uint64_t* source)
{
    for (const Tag& tag : kTags) {
        if (memcmp(block, tag.bytes, sizeof tag.bytes) != 0) continue;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | block[8 + i];
        if (value == 0) return false;
        *act = tag.act;
        *source = value;
        return true;
    }
    return false;
}
