// Every refused iSCSI login reaches the security record with its address and
// the real reason in words, whichever step refused it; and every line a
// connection sets off before its login, whatever its kind, passes the
// strangers' gate, while a logged-in session's lines do not.
#include "server_fixture.h"
#include "chap_login.h"

#include "eventlog/trace_budget.h"

#include <fstream>
#include <functional>
#include <iterator>

using namespace server_test;

namespace {

constexpr const char* kUserTarget = "iqn.2026-01.test.record:byuser";
constexpr const char* kAddressTarget = "iqn.2026-01.test.record:byaddress";
constexpr const char* kBothTarget = "iqn.2026-01.test.record:both";
constexpr const char* kSingleTarget = "iqn.2026-01.test.record:single";
constexpr const char* kSecret = "alicesecret12";

class LoginRecord : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ConfigureServer();
        ASSERT_EQ(0, addedituser(kStoreNewRowId, "alice", kSecret, 0, ""));
        for (auto [name, mode] : {std::pair{kUserTarget, ISCSI_AUTH_MODE_USER},
                                  std::pair{kAddressTarget, ISCSI_AUTH_MODE_ADDRESS},
                                  std::pair{kBothTarget, ISCSI_AUTH_MODE_USER_AND_ADDRESS}}) {
            CISCSITarget* target = AddFileTarget(name, 1024 * 1024, mode);
            ASSERT_NE(nullptr, target);
            ASSERT_EQ(0, linktargetchap(target->GetTargetConfigPtr()->ID, "alice", kChapLinkUser, 0));
        }
        ASSERT_NE(nullptr, AddFileTarget(kSingleTarget, 1024 * 1024, 0, 0));
        StartServer();
    }

    std::string File(const char* name) const {
        std::ifstream in(dir_.path() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// A login without authentication, its keys as the case gives them: true
// when it was answered with a refusal.
bool RefusedPlainLogin(uint16_t port, const char* source, const std::string& initiator, const std::string& target,
                       const std::string& sessionType = "Normal") {
    RawInitiator ini(port, source);
    ini.SetInitiatorName(initiator);
    return ini.connected() && !ini.Login(sessionType, target);
}

}  // namespace

TEST_F(LoginRecord, EveryKindOfRefusalIsRecordedWithItsAddressAndReason) {
    // The single-initiator target's writer, logged in for the whole case.
    RawInitiator holder(port_, "127.0.0.40");
    holder.SetInitiatorName("iqn.2026-01.test.record:holder");
    ASSERT_TRUE(holder.Login("Normal", kSingleTarget));

    struct Case {
        const char* what;
        const char* source;
        std::function<bool()> refusedLogin;
        const char* reason;
    };
    const Case cases[] = {
        {"an unknown target", "127.0.0.41",
         [&] { return RefusedPlainLogin(port_, "127.0.0.41", "iqn.2026-01.test.record:a", "iqn.2026-01.test.record:nosuch"); },
         "no target named \"iqn.2026-01.test.record:nosuch\" is served here"},
        {"no CHAP on a target of CHAP users", "127.0.0.42",
         [&] { return RefusedPlainLogin(port_, "127.0.0.42", "iqn.2026-01.test.record:b", kUserTarget); },
         "it did not authenticate with CHAP, and the target takes authenticated logins only"},
        {"an address the filters refuse", "127.0.0.43",
         [&] { return RefusedPlainLogin(port_, "127.0.0.43", "iqn.2026-01.test.record:c", kAddressTarget); },
         "the target's address filters give its address no access"},
        {"a wrong CHAP secret", "127.0.0.44",
         [&] {
             RawInitiator ini(port_, "127.0.0.44");
             return ChapLogin(ini, "iqn.2026-01.test.record:d", "not-the-secret", true, kUserTarget) != 0;
         },
         "the CHAP response of the user alice was not accepted: the user is not known here, the secret given for it "
         "is wrong"},
        {"the right CHAP secret from an address the filters refuse", "127.0.0.45",
         [&] {
             RawInitiator ini(port_, "127.0.0.45");
             return ChapLogin(ini, "iqn.2026-01.test.record:e", kSecret, true, kBothTarget) != 0;
         },
         "the target's address filters give its address no access"},
        {"a second initiator on a single-initiator target", "127.0.0.46",
         [&] { return RefusedPlainLogin(port_, "127.0.0.46", "iqn.2026-01.test.record:f", kSingleTarget); },
         "the target allows one initiator at a time and iqn.2026-01.test.record:holder writes to it"},
        {"no initiator name", "127.0.0.47",
         [&] { return RefusedPlainLogin(port_, "127.0.0.47", "", kSingleTarget); }, "it gave no initiator name"},
        {"an unknown session type", "127.0.0.48",
         [&] { return RefusedPlainLogin(port_, "127.0.0.48", "iqn.2026-01.test.record:h", kSingleTarget, "Other"); },
         "its session type \"Other\" is neither Normal nor Discovery"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.refusedLogin()) << c.what << ": the login was not refused";
        const std::string line = std::string(" from ") + c.source + " was refused: " + c.reason;
        EXPECT_TRUE(WaitFor([&] { return File("QuarvellSecurity.log").find(line) != std::string::npos; }, 5000))
            << c.what << ": no line with \"" << line << "\" in the security record:\n" << File("QuarvellSecurity.log");
    }
    // Each refusal once, however often the same login is refused again
    // within the minute: the same words are counted, not written again.
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(RefusedPlainLogin(port_, "127.0.0.41", "iqn.2026-01.test.record:a", "iqn.2026-01.test.record:nosuch"));
    const std::string record = File("QuarvellSecurity.log");
    size_t lines = 0;
    for (size_t at = record.find("from 127.0.0.41 was refused"); at != std::string::npos;
         at = record.find("from 127.0.0.41 was refused", at + 1))
        lines++;
    EXPECT_EQ(1u, lines) << record;
}

// With the strangers' budget spent, lines of every kind that connections not
// logged in set off stay out of the default log (the security record keeps
// the refusals); a logged-in session's lines are written.
TEST_F(LoginRecord, EveryLineOfAConnectionNotLoggedInPassesTheStrangersGate) {
    for (uint32_t i = 0; i <= kTraceLinesPerMinute; ++i) SysLogChurn(nullptr, kLogTrace, "budget filler %u", i);
    // Lines of several kinds: login traces, a refused target, a PDU before
    // the login, a close.
    ASSERT_TRUE(RefusedPlainLogin(port_, "127.0.0.50", "iqn.2026-01.test.gate:stranger", "iqn.2026-01.test.gate:nosuch"));
    {
        RawInitiator early(port_, "127.0.0.51");
        uint8_t bhs[ISCSI_BHS_SIZE] = {};
        bhs[0] = ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE;
        bhs[1] = 0x80;
        ASSERT_TRUE(early.Send(bhs));
        EXPECT_TRUE(early.ClosedByPeer());
    }
    // A known client's session: its logout line is written.
    {
        RawInitiator known(port_, "127.0.0.52");
        known.SetInitiatorName("iqn.2026-01.test.gate:known");
        ASSERT_TRUE(known.Login("Normal", kSingleTarget));
    }
    g_IscsiTargetServer.StopServer(1);
    SysLogChurn(nullptr, kLogTrace, "budget probe");
    const std::string log = File("Quarvell.log");
    ASSERT_EQ(std::string::npos, log.find("budget probe"))
        << "the budget's minute began anew during the case (it took over a minute): its outcome says nothing";
    EXPECT_EQ(std::string::npos, log.find("iqn.2026-01.test.gate:stranger")) << "a stranger's line passed the gate";
    EXPECT_EQ(std::string::npos, log.find("iqn.2026-01.test.gate:nosuch")) << "a stranger's line passed the gate";
    EXPECT_EQ(std::string::npos, log.find("before login completed")) << "a stranger's line passed the gate";
    EXPECT_NE(std::string::npos, log.find("iqn.2026-01.test.gate:known")) << "a known client's line was held back";
    EXPECT_NE(std::string::npos, File("QuarvellSecurity.log").find("from 127.0.0.50 was refused"))
        << "the refusal is missing from the security record";
}
