// The words of a mirror's log lines: what a partner's failure code means
// (the engine's codes share their numbers with system errors), and a
// catch-up's duration to the millisecond.
#include "replication/partner_log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two tables of cases pin the exact wording of a mirror's log texts. Each row passes through one
// parameterised test, which compares the whole string, so a changed word in either text function
// needs its row changed too. The rows share no state and can run in any order.
struct ErrorCase {
    const char* name;
    int code;
    // Chooses how the number is read: -11 is a partner server not logged on when true, but the
    // system's "Resource temporarily unavailable" when false.
    bool iscsi;
    const char* expected;
};

class PartnerErrorWords : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PartnerErrorWords, SayWhatTheCodeMeans)
{
    EXPECT_EQ(GetParam().expected, PartnerErrorText(GetParam().code, GetParam().iscsi));
}

// Positive codes are SCSI status bytes: 0x18 has words of its own and is printed in decimal as 24,
// while 8 gets the general sentence with the byte in hex. The name of each row becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, PartnerErrorWords,
    ::testing::Values(
        ErrorCase{"not_logged_on", -11, true, "error -11: the partner server is not logged on"},
        ErrorCase{"write_failed", -103, true, "error -103: a write failed during the synchronisation"},
        // Socket errors of a logon share numbers with management codes.
        ErrorCase{"connection_refused", -111, true, "error -111: Connection refused"},
        ErrorCase{"connection_timed_out", -110, true, "error -110: Connection timed out"},
        ErrorCase{"partner_disk_full", -173, true,
                  "error -173: the partner's disk is full: it refuses the copy's writes for want of space. The copy is "
                  "tried again by itself, less and less often (at most a minute apart), and goes on from where it got "
                  "to once space is freed on the partner's disk"},
        ErrorCase{"check_condition", 2, true, "error 2: the partner target reported an error (SCSI status CHECK CONDITION)"},
        ErrorCase{"reservation_conflict", 0x18, true,
                  "error 24: the partner target is reserved by another initiator (SCSI status RESERVATION CONFLICT)"},
        ErrorCase{"busy", 8, true, "error 8: the partner target answered SCSI status 0x08"},
        // A file partner's codes are negated system errors.
        ErrorCase{"file_again", -11, false, "error -11: Resource temporarily unavailable"},
        ErrorCase{"file_full", -28, false, "error -28: No space left on device"},
        ErrorCase{"file_not_open", -1, false, "error -1: the operation failed on the storage server (see its event log)"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

struct DurationCase {
    const char* name;
    uint64_t ms;
    const char* expected;
};

class CatchUpDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(CatchUpDuration, IsSaidToTheMillisecond)
{
    EXPECT_EQ(GetParam().expected, DurationText(GetParam().ms));
}

// The remainder is padded to three digits: 1005 ms is 1 second and 5 ms, hence "1.005", not "1.5".
// Seconds are not split into minutes, so 125003 ms stays "125.003 seconds".
INSTANTIATE_TEST_SUITE_P(
    Durations, CatchUpDuration,
    ::testing::Values(DurationCase{"none", 0, "0.000 seconds"}, DurationCase{"sub_second", 412, "0.412 seconds"},
                      DurationCase{"leading_zeros_kept", 1005, "1.005 seconds"},
                      DurationCase{"minutes", 125003, "125.003 seconds"}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

}  // namespace
