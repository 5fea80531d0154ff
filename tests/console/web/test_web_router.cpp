// The route table: method checks, authentication in front of every route,
// the request-id header and which handler answers.
#include "console/web/request_guard.h"
#include "console/web/router.h"
#include "console/web/login_throttle.h"
#include "eventlog/eventlog.h"
#include "fake_native_layer.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tuple>

using web_test::BasicHeader;
using web_test::MakeRequest;

// A password the administrator set, which logins from anywhere may use.
constexpr const char* kOwnPassword = "Mossgate-41";

class RouterTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake_native::Reset();
        // The security record of refused logins goes to the case's folder.
        SetSysLogFolder(dir_.path().c_str());
        context_.config.Config.Home = dir_.path() + "/";
        context_.activeConfigPath = dir_.file("depotline.conf");
        web_test::WriteFile(dir_.file("dashboard.shtml"), "DASH");
        router_ = std::make_unique<Router>(context_);
    }
    httplib::Response Send(const std::string& method, const std::string& target, bool withLogin = true,
                           const std::string& body = "")
    {
        httplib::Request request =
            MakeRequest(method, target, body, withLogin ? BasicHeader("root", "quillfen") : "");
        request.set_header("request-id", "r-17");
        request.set_header(kConsoleRequestHeader, "1");
        request.set_header("Content-Type", "application/json");
        request.remote_addr = "127.0.0.1";
        httplib::Response response;
        router_->Handle(request, response);
        EXPECT_EQ(response.get_header_value("request-id"), "r-17");
        return response;
    }
    // A login attempt with that password from that address.
    httplib::Response LoginFrom(const std::string& address, const std::string& password)
    {
        httplib::Request request = MakeRequest("GET", "/api/self/config", "", BasicHeader("root", password));
        request.remote_addr = address;
        httplib::Response response;
        router_->Handle(request, response);
        return response;
    }

    test_support::TempDir dir_{"web"};
    ConsoleContext context_;
    std::unique_ptr<Router> router_;
};

// Every refused console login reaches the security record with its address,
// the user it named and why: a wrong password, the built-in password from
// elsewhere, a login while its address is paused.
TEST_F(RouterTest, RefusedLoginsAreRecordedWithAddressUserAndReason)
{
    EXPECT_EQ(LoginFrom("192.0.2.9", "quillfen").status, 403);
    for (int i = 0; i < LoginThrottle::kFreeFailures; i++)
        EXPECT_EQ(LoginFrom("192.0.2.7", "wrong-" + std::to_string(i)).status, 401);
    EXPECT_EQ(LoginFrom("192.0.2.7", "quillfen").status, 429);
    const std::string record = web_test::ReadFile(dir_.file("QuarvellSecurity.log"));
    for (const char* line :
         {"A console login from 192.0.2.9 for the user \"root\" was refused: the built-in password is taken only "
          "from this machine itself.",
          "A console login from 192.0.2.7 for the user \"root\" was refused: wrong user name or password.",
          "A console login from 192.0.2.7 for the user \"root\" was refused: too many wrong passwords came from this "
          "address (or from all addresses together); it was not checked."})
        EXPECT_NE(record.find(line), std::string::npos) << line << "\n" << record;
}

TEST_F(RouterTest, MethodsOutsideARouteSetAre405AfterCredentials)
{
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {{"POST", "/api/self/config"},   {"DELETE", "/api/self/config"},
                          {"GET", "/api/self/serverconfig"}, {"PUT", "/api/dashboard/summary"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Send(c.method, c.path, false).status, 401) << c.method << " " << c.path;
        httplib::Response response = Send(c.method, c.path);
        EXPECT_EQ(response.status, 405) << c.method << " " << c.path;
        EXPECT_NE(response.body.find("\"Message\":\"the method " + std::string(c.method)), std::string::npos)
            << response.body;
    }
}

TEST_F(RouterTest, EveryRouteNeedsTheLogin)
{
    for (const char* path : {"/", "/api/self/config", "/api/dashboard/summary", "/api/storageservers",
                             "/api/storageservers/1/targets", "/x.css"}) {
        EXPECT_EQ(Send("GET", path, false).status, 401) << path;
    }
    EXPECT_TRUE(fake_native::Calls().empty());
}

TEST_F(RouterTest, RoutesReachTheirHandlers)
{
    EXPECT_EQ(Send("GET", "/").body, "DASH");
    EXPECT_EQ(Send("POST", "/dashboard.shtml").body, "DASH");  // a POST to a page is a GET
    EXPECT_EQ(Send("GET", "/api/self/config").body,
              "{\"BindAddr\":\"\",\"Https\":false,\"Port\":0,\"ReturnCode\":0}\n");
    EXPECT_NE(Send("GET", "/api/dashboard/summary").body.find("\"totalServers\":0"), std::string::npos);
    Send("DELETE", "/api/storageservers/3/targets/4");
    Send("GET", "/api/storageservers");
    std::vector<fake_native::Call> calls = fake_native::Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].path, "/storageservers/3/targets/4");
    EXPECT_EQ(calls.back().path, "/storageservers");
    // Paths of the API area that no route takes are not pages.
    EXPECT_EQ(Send("GET", "/api/self/other").status, 404);
    EXPECT_EQ(Send("GET", "/api/storageserversx").status, 404);
    EXPECT_EQ(Send("GET", "/nothere.shtml").status, 404);
    EXPECT_EQ(fake_native::Calls().size(), calls.size());
}

TEST_F(RouterTest, LoginChangeTakesEffectAtTheNextRequest)
{
    httplib::Response change = Send("PUT", "/api/self/serverconfig", true,
                                    "{\"RemoteControl\":{\"UserName\":\"root\",\"Password\":\"quillfen\","
                                    "\"NewPassword\":\"n3w\"}}");
    EXPECT_EQ(change.body, "{\"ReturnCode\":0}\n");
    EXPECT_EQ(Send("GET", "/").status, 401);
    httplib::Request request = MakeRequest("GET", "/", "", BasicHeader("root", "n3w"));
    httplib::Response response;
    router_->Handle(request, response);
    EXPECT_EQ(response.status, 200);
}

TEST_F(RouterTest, EveryAnswerCarriesTheSecurityHeaders)
{
    for (const auto& [method, path, login] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"GET", "/", true}, {"GET", "/", false}, {"GET", "/api/self/config", true},
             {"GET", "/api/nothing", true}, {"GET", "/missing.html", true}, {"DELETE", "/api/self/config", true},
             {"GET", "/api/storageservers", true}}) {
        httplib::Response response = Send(method, path, login);
        EXPECT_NE(response.get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
                  std::string::npos)
            << method << " " << path;
        EXPECT_EQ(response.get_header_value("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(response.get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
}

// A state change reaches no handler unless it carries the console header,
// a JSON body and, when the browser names one, the console's own origin.
struct CrossSiteCase {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;  // replaces the default ones
    bool refused;
};

class CrossSiteTest : public RouterTest, public testing::WithParamInterface<CrossSiteCase> {};

TEST_P(CrossSiteTest, StateChangesNeedTheConsoleHeaderAndJson)
{
    const CrossSiteCase& c = GetParam();
    httplib::Request request = MakeRequest(c.method, c.path, "{\"ServerName\":\"x\"}", BasicHeader("root", "quillfen"));
    request.set_header("Host", "127.0.0.1:3262");
    for (const auto& [name, value] : c.headers)
        request.set_header(name, value);
    httplib::Response response;
    router_->Handle(request, response);
    if (c.refused) {
        EXPECT_EQ(response.status, 403);
        EXPECT_NE(response.body.find("\"Message\""), std::string::npos) << response.body;
        EXPECT_TRUE(fake_native::Calls().empty());
    } else {
        EXPECT_NE(response.status, 403) << response.body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Router, CrossSiteTest,
    testing::Values(
        CrossSiteCase{"TextPlainFormPost", "POST", "/api/storageservers", {{"Content-Type", "text/plain"}}, true},
        CrossSiteCase{"JsonWithoutHeader", "POST", "/api/storageservers", {{"Content-Type", "application/json"}}, true},
        CrossSiteCase{"HeaderOfZero", "POST", "/api/storageservers",
                      {{kConsoleRequestHeader, "0"}, {"Content-Type", "application/json"}}, true},
        CrossSiteCase{"HeaderOfAnotherWord", "POST", "/api/storageservers",
                      {{kConsoleRequestHeader, "yes"}, {"Content-Type", "application/json"}}, true},
        CrossSiteCase{"HeaderWithFormBody", "PUT", "/api/self/config",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/x-www-form-urlencoded"}}, true},
        CrossSiteCase{"OtherOrigin", "DELETE", "/api/storageservers/1",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/json"},
                       {"Origin", "http://127.0.0.1:8000"}}, true},
        CrossSiteCase{"CrossSiteFetch", "PUT", "/api/self/config",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/json"},
                       {"Sec-Fetch-Site", "cross-site"}}, true},
        CrossSiteCase{"CurlWithHeader", "POST", "/api/storageservers",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/json"}}, false},
        // The requests here come over plain HTTP.
        CrossSiteCase{"OwnPage", "POST", "/api/storageservers",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/json; charset=utf-8"},
                       {"Origin", "http://127.0.0.1:3262"}, {"Sec-Fetch-Site", "same-origin"}}, false},
        CrossSiteCase{"SameHostOtherScheme", "POST", "/api/storageservers",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/json"},
                       {"Origin", "https://127.0.0.1:3262"}}, true},
        CrossSiteCase{"SameHostOtherPort", "POST", "/api/storageservers",
                      {{kConsoleRequestHeader, "1"}, {"Content-Type", "application/json"},
                       {"Origin", "http://127.0.0.1:3263"}}, true},
        CrossSiteCase{"ReadsNeedNothing", "GET", "/api/storageservers", {}, false},
        CrossSiteCase{"PagePostIsARead", "POST", "/dashboard.shtml", {{"Content-Type", "text/plain"}}, false}),
    [](const testing::TestParamInfo<CrossSiteCase>& info) { return std::string(info.param.name); });

// Wrong passwords from one address: the first few get 401, then the
// address waits (429, right password or not) for a pause that doubles with
// every further wrong one; other addresses are not held up.
TEST_F(RouterTest, PasswordGuessingBacksOffPerAddress)
{
    auto now = LoginThrottle::Clock::now();
    context_.throttle.UseClock([&now] { return now; });
    // A login of its own: the built-in one is taken from loopback only.
    context_.login.Replace("root", kOwnPassword);
    int guesses = 0;
    auto from = [this, &guesses](const std::string& address, const std::string& password) {
        // Each wrong password another guess: a repeat is no new one.
        return LoginFrom(address, password == "guess" ? "guess" + std::to_string(++guesses) : password);
    };
    for (int guess = 0; guess < LoginThrottle::kFreeFailures; ++guess)
        EXPECT_EQ(from("10.0.0.9", "guess").status, 401) << guess;
    httplib::Response held = from("10.0.0.9", kOwnPassword);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.get_header_value("Retry-After"), "10");
    EXPECT_NE(held.body.find("too many wrong logins"), std::string::npos) << held.body;
    EXPECT_EQ(from("10.0.0.7", kOwnPassword).status, 200);

    now += LoginThrottle::kFirstPause;
    EXPECT_EQ(from("10.0.0.9", "guess").status, 401);
    EXPECT_EQ(from("10.0.0.9", kOwnPassword).get_header_value("Retry-After"), "20");
    now += std::chrono::seconds(20);
    EXPECT_EQ(from("10.0.0.9", kOwnPassword).status, 200);
    for (int guess = 0; guess < LoginThrottle::kFreeFailures - 1; ++guess)
        EXPECT_EQ(from("10.0.0.9", "guess").status, 401) << guess;

    // A burst that goes on doubles up to the longest pause; after a quiet
    // spell as long, the next burst starts afresh.
    EXPECT_EQ(from("10.0.0.9", "guess").status, 401);
    for (int guess = 0; guess < 12; ++guess) {
        now += std::chrono::seconds(std::stoll(from("10.0.0.9", kOwnPassword).get_header_value("Retry-After")));
        EXPECT_EQ(from("10.0.0.9", "guess").status, 401);
    }
    EXPECT_EQ(from("10.0.0.9", kOwnPassword).get_header_value("Retry-After"),
              std::to_string(LoginThrottle::kLongestPause.count()));
    now += 2 * LoginThrottle::kLongestPause + std::chrono::seconds(1);
    for (int guess = 0; guess < LoginThrottle::kFreeFailures - 1; ++guess)
        EXPECT_EQ(from("10.0.0.9", "guess").status, 401) << guess;
    EXPECT_EQ(from("10.0.0.9", kOwnPassword).status, 200);
}

// 200 addresses guessing five times each at once: past a burst, addresses
// that guessed wrong before wait for the overall pace, so about one guess
// per address gets checked instead of five; a right password from an
// address with no wrong one on record still gets in at once.
TEST_F(RouterTest, PasswordGuessingIsPacedOverAllAddresses)
{
    auto now = LoginThrottle::Clock::now();
    context_.throttle.UseClock([&now] { return now; });
    context_.login.Replace("root", kOwnPassword);
    int guesses = 0;
    auto from = [this, &guesses](const std::string& address, const std::string& password) {
        return LoginFrom(address, password == "guess" ? "guess" + std::to_string(++guesses) : password).status;
    };
    constexpr int kAddresses = 200;
    constexpr int kGuesses = 5;
    int checked = 0;
    for (int round = 0; round < kGuesses; ++round)
        for (int a = 0; a < kAddresses; ++a) {
            const int status = from("10.1." + std::to_string(a / 250) + "." + std::to_string(a % 250), "guess");
            EXPECT_TRUE(status == 401 || status == 429) << status;
            checked += status == 401 ? 1 : 0;
            now += std::chrono::milliseconds(5);  // 1,000 guesses in 5 s
        }
    std::printf("%d of %d guesses from %d addresses checked\n", checked, kAddresses * kGuesses, kAddresses);
    EXPECT_LE(checked, kAddresses + LoginThrottle::kOverallBurst + 5000 / LoginThrottle::kOverallSpacing.count());
    EXPECT_EQ(from("10.2.0.1", kOwnPassword), 200) << "a new address is not held up by the others";
    EXPECT_EQ(from("10.1.0.1", kOwnPassword), 429) << "a guessing address waits, right password or not";
    // The pace owes at most the longest pause.
    now += LoginThrottle::kLongestPause + std::chrono::seconds(1);
    EXPECT_EQ(from("10.1.0.7", kOwnPassword), 200);
}

// When a pause ends, a browser re-sends the login it sent last (it keeps
// one answered 429 as good): that repeat is no new guess, so the pause is
// not extended and the right password typed next gets in. A new wrong one
// still counts.
TEST_F(RouterTest, CachedWrongLoginAfterAPauseDoesNotLockTheRightOneOut)
{
    auto now = LoginThrottle::Clock::now();
    context_.throttle.UseClock([&now] { return now; });
    context_.login.Replace("root", kOwnPassword);
    for (int guess = 0; guess < LoginThrottle::kFreeFailures; ++guess)
        EXPECT_EQ(LoginFrom("10.0.0.9", "guess" + std::to_string(guess)).status, 401) << guess;
    EXPECT_EQ(LoginFrom("10.0.0.9", "typed-while-held").status, 429);
    now += LoginThrottle::kFirstPause;
    for (int repeat = 0; repeat < 3; ++repeat)
        EXPECT_EQ(LoginFrom("10.0.0.9", "typed-while-held").status, 401) << "the browser's cached login, again " << repeat;
    EXPECT_EQ(LoginFrom("10.0.0.9", kOwnPassword).status, 200) << "the right password typed at the prompt";

    for (int guess = 0; guess < LoginThrottle::kFreeFailures; ++guess)
        EXPECT_EQ(LoginFrom("10.0.0.9", "other" + std::to_string(guess)).status, 401) << guess;
    now += LoginThrottle::kFirstPause;
    EXPECT_EQ(LoginFrom("10.0.0.9", "another").status, 401);
    EXPECT_EQ(LoginFrom("10.0.0.9", kOwnPassword).get_header_value("Retry-After"), "20")
        << "a new wrong password after the pause doubles it";
}

// The refusal's advice fits where the console listens: its own loopback
// address and the port the request came in on, as text on the page (no
// markup), or, bound to another address only, that the built-in password
// is taken nowhere and what to change.
TEST_F(RouterTest, BuiltInRefusalNamesWhereTheConsoleTakesIt)
{
    struct Case {
        const char* bind;
        bool https;
        const char* advice;
    } const cases[] = {
        {"", true, "(https://127.0.0.1:4433/)"},
        {"0.0.0.0", false, "(http://127.0.0.1:4433/)"},
        {"::1", true, "(https://[::1]:4433/)"},
        {"127.0.0.2", true, "(https://127.0.0.2:4433/)"},
        {"192.0.2.7", true, "listens on no loopback address, so its built-in password is taken nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        context_.config.Config.BindAddr = c.bind;
        context_.config.Config.Https = c.https;
        httplib::Request page = MakeRequest("GET", "/dashboard.shtml", "", BasicHeader("root", "quillfen"));
        page.remote_addr = "192.0.2.2";
        page.local_port = 4433;
        httplib::Response shown;
        router_->Handle(page, shown);
        EXPECT_EQ(shown.status, 403);
        EXPECT_NE(shown.body.find(c.advice), std::string::npos) << shown.body;
        EXPECT_EQ(shown.body.find("<port>"), std::string::npos) << shown.body;
        httplib::Response api = LoginFrom("192.0.2.2", "quillfen");
        EXPECT_EQ(api.status, 403);
    }
}

// The built-in password is taken from this host's loopback addresses only,
// as targetd takes its own; a password of the administrator's own is taken
// from anywhere.
TEST_F(RouterTest, BuiltInPasswordOnlyFromThisHost)
{
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {{"127.0.0.1", true},        {"127.3.2.1", true},         {"::1", true},
                          {"::ffff:127.0.0.1", true}, {"10.0.0.9", false},         {"192.0.2.2", false},
                          {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},      {"::", false}};
    for (const Case& c : cases) {
        httplib::Response api = LoginFrom(c.address, "quillfen");
        httplib::Request page = MakeRequest("GET", "/dashboard.shtml", "", BasicHeader("root", "quillfen"));
        page.remote_addr = c.address;
        httplib::Response shown;
        router_->Handle(page, shown);
        if (c.local) {
            EXPECT_EQ(api.status, 200) << c.address << ": " << api.body;
            EXPECT_EQ(shown.status, 200) << c.address;
            continue;
        }
        EXPECT_EQ(api.status, 403) << c.address;
        EXPECT_NE(api.body.find("built-in password is taken only from this machine"), std::string::npos) << api.body;
        EXPECT_NE(api.body.find(c.address), std::string::npos) << api.body;
        EXPECT_EQ(shown.status, 403) << c.address;
        EXPECT_NE(shown.body.find("Built-in password refused"), std::string::npos) << shown.body;
    }
    context_.login.Replace("root", kOwnPassword);
    EXPECT_EQ(LoginFrom("192.0.2.2", kOwnPassword).status, 200);
    EXPECT_EQ(LoginFrom("192.0.2.2", "quillfen").status, 401) << "no longer the login at all";
}
