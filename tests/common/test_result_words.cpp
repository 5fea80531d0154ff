// The words the console shows for a code: one table for the service's codes
// and the console's, read in the context of the call, so that a file
// error is never named by a replication code of the same number.
#include "common/result_codes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Pairs a code and the context of its call with a fragment that the text from ResultWords must
// contain. The parameterised test takes one row at a time and also rejects any text that shows a
// constant's RC_ prefix. Two plain tests then sweep over codes: one looks for technical jargon,
// the other walks RESULT_CODE_LIST, so a code added to that list is tested without a new row here.
// Some rows share a number to prove that the context decides: -111 is a taken target name under
// Management and a refused connection under Connection.
struct WordsCase {
    const char* name;
    int code;
    ResultContext context;
    const char* words;  // a part of the words
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WordsCase; without it a failing row would be printed as raw bytes.
void PrintTo(const WordsCase& c, std::ostream* out) { *out << c.name; }

class ResultWordsTable : public testing::TestWithParam<WordsCase> {};

TEST_P(ResultWordsTable, SaysWhatTheCodeMeansInItsContext)
{
    const std::string words = ResultWords(GetParam().code, GetParam().context);
    // The match is a case-sensitive substring, so several rows can check different parts of one
    // text: 87 under Management has three rows, each for another rule about names.
    EXPECT_NE(words.find(GetParam().words), std::string::npos) << words;
    EXPECT_EQ(words.find("PELLARIX"), std::string::npos) << words;
    EXPECT_EQ(words.find("RC_"), std::string::npos) << words;
}

constexpr ResultContext kManagement = ResultContext::Management;
constexpr ResultContext kReplication = ResultContext::Replication;
constexpr ResultContext kConnection = ResultContext::Connection;

// The last argument turns each row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, ResultWordsTable,
    testing::Values(WordsCase{"MissingImageOnEnable", -2, kManagement, "does not exist"},
        WordsCase{"SyncNotStartedOnAReplication", -2, kReplication, "synchronisation has not started"},
        WordsCase{"NameWithASpace", 87, kManagement, "no spaces"},
        WordsCase{"NameLongerThanAnIscsiNameMayBe", 87, kManagement, "at most 223 bytes"},
        WordsCase{"NameOfNoIscsiForm", 87, kManagement, "iqn.yyyy-mm.reversed.domain"},
        WordsCase{"TakenSnapshotName", -153, kManagement, "a snapshot of that name exists already"},
        WordsCase{"FileThatIsNotAVhd", -22, kManagement, "not an image of that kind"},
        WordsCase{"OversizedImage", -27, kManagement, "beyond what the image"},
        WordsCase{"OversizedVhd", -118, kManagement, "at most 2040 GiB"},
        WordsCase{"VhdBeyondItsBlockTable", -34, kManagement, "at most 2040 GiB"},
        WordsCase{"VhdxBeyondTheFormat", -34, kManagement, "a VHDX image at most 64 TiB"},
        WordsCase{"VhdxBeyondItsBlockTable", -118, kManagement, "a VHDX image as far as the table it was made with reaches"},
        WordsCase{"CdpLinkTimeOutsideTheJournal", -155, kManagement, "pick a time in between"},
        WordsCase{"HostDevicePassThrough", -175, kManagement, "cannot pass a host CD-ROM or SCSI device"},
        WordsCase{"PathOutsideTheAllowedFolders", -13, kManagement, "outside the folders"},
        WordsCase{"TakenTargetName", -111, kManagement, "a target of that name exists already"},
        WordsCase{"RefusedConnection", -111, kConnection, "connection refused"},
        WordsCase{"ServerStoredAlready", -160, kConnection, "exists already"},
        WordsCase{"WrongLogin", -321, kConnection, "user name or password is wrong"},
        WordsCase{"LostConnection", -4, kManagement, "closed the connection"},
        WordsCase{"GeneralFailure", -1, kManagement, "event log"},
        WordsCase{"UnmanagedServer", 408, kManagement, "not managed"},
        WordsCase{"PartnerOfAnotherSize", -402, kReplication, "another size"},
        WordsCase{"SecondRunWhileOneIsUnderWay", -177, kReplication, "under way already; wait until it ends"},
        WordsCase{"RecorderPastItsBlockCount", -178, kManagement, "8 TiB less 2 KiB (8796093020160 bytes)"},
        WordsCase{"ServerOwnFile", -179, kManagement, "one of the storage server's own (its store, its log"}),
    [](const testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

// An administrator reads no system error text and no internal unit.
TEST(ResultWords, NoWordsAreASystemsOrADevelopers)
{
    for (const int code : {-34, -155, -175, -118}) {
        const std::string words = ResultWords(code, kManagement);
        for (const char* developers : {"Numerical result", "microseconds", "since 1970", "errno"})
            EXPECT_EQ(words.find(developers), std::string::npos) << code << ": " << words;
    }
}

TEST(ResultWords, EveryNamedCodeHasWordsOfItsOwn)
{
// The second check backs the first: find("") answers 0, not npos, so a list entry with empty words
// would pass the search for them. Both use EXPECT, so one bad entry does not hide the ones after
// it.
#define CHECK_WORDS(name, value, words)                                                         \
    EXPECT_NE(ResultWords(value, ResultContext::Replication).find(words), std::string::npos) << #name; \
    EXPECT_STRNE(words, "") << #name;
    RESULT_CODE_LIST(CHECK_WORDS)
#undef CHECK_WORDS
}

}  // namespace
