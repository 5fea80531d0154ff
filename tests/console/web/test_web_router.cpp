// The route table: method checks, authentication in front of every route,
// the request-id header and which handler answers.
#include "console/web/Router.h"
#include "fake_native_layer.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using web_test::BasicHeader;
using web_test::MakeRequest;

class RouterTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake_native::Reset();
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
        httplib::Response response;
        router_->Handle(request, response);
        EXPECT_EQ(response.get_header_value("request-id"), "r-17");
        return response;
    }

    test_support::TempDir dir_{"web"};
    ConsoleContext context_;
    std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, MethodsOutsideARouteSetAre405BeforeCredentials)
{
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {{"POST", "/api/self/config"},   {"DELETE", "/api/self/config"},
                          {"GET", "/api/self/serverconfig"}, {"PUT", "/api/dashboard/summary"}};
    for (const Case& c : cases) {
        httplib::Response response = Send(c.method, c.path, false);
        EXPECT_EQ(response.status, 405) << c.method << " " << c.path;
        EXPECT_EQ(response.body, "Method Not Allowed");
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
    // Paths of the API areas that no route takes are not pages.
    EXPECT_EQ(Send("GET", "/api/self/other").status, 404);
    // /api/storageserversx is neither route 5 nor 6: a page.
    EXPECT_EQ(Send("GET", "/api/storageserversx").status, 200);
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
