// A failover node's state from both sides' facts: the rule's table, and a
// guard that no code sets the device's state or reports it around the rule.
#include "takeover/failover_device.h"
#include "takeover/pair_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each row is fed to DecidePairState and both answers are compared. A WORKING finding stands only
// when both partner facts are true. With application true and claimed false, for example, the
// state drops to PENDING and the gap names the missing application.
TEST(PairState, WorkingOnlyWhileThePartnerHasTheMatchingApplication) {
    struct Case {
        uint32_t found;
        bool application, claimed;
        uint32_t state;
        PairGap gap;
    };
    const Case cases[] = {
        {FAILOVER_STATE_WORKING, true, true, FAILOVER_STATE_WORKING, PairGap::None},
        {FAILOVER_STATE_WORKING, false, true, FAILOVER_STATE_PENDING, PairGap::PartnerHasNoApplication},
        {FAILOVER_STATE_WORKING, true, false, FAILOVER_STATE_PENDING, PairGap::PartnerHasNoApplication},
        {FAILOVER_STATE_WORKING, false, false, FAILOVER_STATE_PENDING, PairGap::PartnerHasNoApplication},
        // Every other finding is the node's own, whatever the partner has.
        {FAILOVER_STATE_FAIL, false, false, FAILOVER_STATE_FAIL, PairGap::None},
        {FAILOVER_STATE_PENDING, false, false, FAILOVER_STATE_PENDING, PairGap::None},
        {FAILOVER_STATE_FAILOVERING, false, false, FAILOVER_STATE_FAILOVERING, PairGap::None},
        {FAILOVER_STATE_SPLIT, true, true, FAILOVER_STATE_SPLIT, PairGap::None},
    };
    for (const Case& c : cases) {
        PairFacts facts;
        facts.found = c.found;
        facts.partnerHasApplication = c.application;
        facts.partnerClaimedThis = c.claimed;
        const PairState decided = DecidePairState(facts);
        // The facts are streamed so a failure names its row, as every row reports from the same
        // source line.
        EXPECT_EQ(c.state, decided.state) << c.found << " " << c.application << c.claimed;
        EXPECT_EQ(c.gap, decided.gap) << c.found << " " << c.application << c.claimed;
    }
    // Only this phrase is pinned, so the rest of the message can be reworded without breaking the
    // test.
    EXPECT_NE(std::string(PairGapWords(PairGap::PartnerHasNoApplication)).find("create the partner's node"),
              std::string::npos);
}

// A file that can't be opened yields an empty string, not an error, so a caller that needs the
// text must check for it.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body of the function whose definition starts with head ("" when none).
std::string Body(const std::string& text, const std::string& head) {
    // The first match wins, so callers pass the whole signature with its parameter list, which a
    // plain call to the function doesn't contain.
    const size_t at = text.find(head);
    if (at == std::string::npos) return "";
    const size_t open = text.find('{', at);
    int depth = 0;
    // When no brace follows head, open is npos, which is beyond any index, so the loop is skipped
    // and the result is empty.
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        // Depth drops only on a closing brace. For "{a{b}}" it goes 1, 2, 1, 0, and the returned
        // text includes both outer braces.
        if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
    }
    return "";
}

// The device's state changes in SetState alone, which takes DecidePairState's
// answer; the state the administrator reads goes through the same rule.
TEST(PairState, NothingSetsOrReportsTheStateAroundTheRule) {
    const fs::path root = fs::path(SOURCE_ROOT) / "src";
    // The last alternative needs a character other than '=' after the '=', so an assignment
    // matches but the comparison "m_state == x" does not. The compare_exchange alternative has no
    // bracket and so covers both the weak and strong forms.
    const std::regex write(R"(m_state\s*(\.store\s*\(|\.exchange\s*\(|\.compare_exchange|=[^=]))");
    size_t read = 0, writes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "takeover")) {
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
        ++read;
        std::string text = Slurp(entry.path());
        if (entry.path().filename() == "failover_device.cpp") {
            const std::string setState = Body(text, "uint32_t CTakeover::SetState(uint32_t found)");
            ASSERT_FALSE(setState.empty()) << "CTakeover::SetState is not where it was";
            EXPECT_NE(setState.find("DecidePairState("), std::string::npos) << "SetState takes the rule's answer";
            writes += std::distance(std::sregex_iterator(setState.begin(), setState.end(), write), {});
            // With the one permitted body cut out of this copy, the check below can demand zero
            // writes of every file without an exception.
            text.replace(text.find(setState), setState.size(), "");
        }
        const auto found = std::distance(std::sregex_iterator(text.begin(), text.end(), write), {});
        EXPECT_EQ(0, found) << entry.path() << " sets the failover state outside SetState";
    }
    // A wrong or nearly empty folder would otherwise pass, having nothing to object to.
    EXPECT_GT(read, 8u) << "too few sources read to judge";
    // Zero would mean that the pattern no longer recognises the write, and two that SetState has
    // gained a second one.
    EXPECT_EQ(1u, writes) << "SetState writes the state once";

    const std::string application = Slurp(root / "replication/application_broker.cpp");
    const std::string reported = Body(application, "ULONG CApplication::ReportedStatus()");
    ASSERT_FALSE(reported.empty());
    EXPECT_NE(reported.find("DecideReported("), std::string::npos) << "the reported state goes through the rule";
    // The record's state is the reported one, nowhere read past it.
    const std::string records = Slurp(root / "replication/replication_application.cpp");
    EXPECT_NE(records.find("out->Status = broker != nullptr ? broker->ReportedStatus()"), std::string::npos);
}

}  // namespace
