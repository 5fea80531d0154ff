/*
 * Turns a partner's failure code into words for the log, picking the vocabulary by the kind of
 * partner and the code's range, and writes durations in seconds with a fixed three-digit fraction.
 */
#include "replication/partner_log_text.h"

#include "common/result_codes.h"
#include "scsi/scsi_srb.h"

#include <cstdio>
#include <cstring>

namespace {

std::string ScsiStatusWords(int status)
{
    switch (status) {
    case SCSISTAT_CHECK_CONDITION: return "the partner target reported an error (SCSI status CHECK CONDITION)";
    case SCSISTAT_RESERVATION_CONFLICT:
        return "the partner target is reserved by another initiator (SCSI status RESERVATION CONFLICT)";
    default: {
        char text[64];
        snprintf(text, sizeof text, "the partner target answered SCSI status 0x%02x", static_cast<unsigned>(status));
        return text;
    }
    }
}

}  // namespace

std::string PartnerErrorText(int code, bool iscsiPartner)
{
    std::string words;
    // The kind of partner decides how a number is read: a file partner's -28 is system error 28,
    // while its -1, outside that range, falls through to ResultWords.
    if (iscsiPartner && code > 0 && code < 256)
        words = ScsiStatusWords(code);
    else if ((!iscsiPartner && code < -1 && code > -4096) || (iscsiPartner && IsSocketErrorCode(code)))
        words = std::strerror(-code);
    else
        words = ResultWords(code, ResultContext::Replication);
    return "error " + std::to_string(code) + ": " + words;
}

std::string DurationText(uint64_t milliseconds)
{
    char text[48];
    // The zero padding keeps 75003 ms as 75.003, not 75.3.
    snprintf(text, sizeof text, "%llu.%03u seconds", static_cast<unsigned long long>(milliseconds / 1000),
             static_cast<unsigned>(milliseconds % 1000));
    return text;
}
