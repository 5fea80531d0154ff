// Static pages: content types, cache headers, include expansion, and paths
// kept inside the web home.
#include "console/web/static_pages.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using web_test::WriteFile;

TEST(StaticPagesTypes, ContentTypeAndCacheByExtension)
{
    struct Case {
        const char* name;
        const char* type;
        bool noCache;
    };
    const Case cases[] = {
        {"dashboard.shtml", "text/html", true},
        {"/css/site.css", "text/css", false},
        {"/img/logo.png", "image/png", false},
        {"/js/app.js", "text/javascript; charset=utf-8", true},
        {"/index.html", "text/html; charset=utf-8", true},
        {"/README", "text/html", true},
        {"/a.b/README", "text/html", true},
        {"/x.JS", "text/javascript; charset=utf-8", false},  // the no-cache test compares exactly
        {"/x.unknownext", "text/html", false},
    };
    for (const Case& c : cases) {
        std::string extension = FileExtension(c.name);
        EXPECT_EQ(ContentTypeFor(extension), c.type) << c.name;
        EXPECT_EQ(WantsNoCache(extension), c.noCache) << c.name;
    }
}

class StaticPagesTest : public testing::Test {
protected:
    void SetUp() override
    {
        home_ = dir_.file("home") + "/";
        ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((home_ + "sub").c_str(), 0755), 0);
        Page("dashboard.shtml", "DASH");
        WriteFile(dir_.file("secret.txt"), "SECRET");
    }
    void Page(const std::string& name, const std::string& text) { WriteFile(home_ + name, text); }
    httplib::Response Get(const std::string& path)
    {
        httplib::Response response;
        StaticPages(home_).fhandle(web_test::MakeRequest("GET", path), response);
        return response;
    }

    test_support::TempDir dir_{"web"};
    std::string home_;
};

TEST_F(StaticPagesTest, DefaultDocumentAndHeaders)
{
    for (const char* path : {"/", "/sub/", "/sub", ""}) {
        httplib::Response response = Get(path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, "DASH") << path;
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/html") << path;
        EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate") << path;
        EXPECT_EQ(response.get_header_value("Pragma"), "no-cache") << path;
    }
    Page("site.css", "body{}");
    httplib::Response css = Get("/site.css");
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.get_header_value("Content-Type"), "text/css");
    EXPECT_FALSE(css.has_header("Cache-Control"));
    EXPECT_FALSE(css.has_header("Pragma"));
}

TEST_F(StaticPagesTest, MissingPageIsNotFound)
{
    httplib::Response response = Get("/nothere.js");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain");
}

TEST_F(StaticPagesTest, IncludeExpansion)
{
    Page("header.html", "<h>[<!--#include file=\"/sub/inner.txt\"-->]</h>");
    Page("sub/inner.txt", "INNER");
    struct Case {
        const char* page;
        const char* expected;
    };
    const Case cases[] = {
        {"before <!--#include file=\"header.html\"-->Hello", "before <h>[INNER]</h>Hello"},
        {"<!--#include file=\"header.html\" -->!", "<h>[INNER]</h>!"},               // blank dropped
        {"a<!--#include file=\"missing.html\"-->b", "ab"},                            // missing vanishes
        {"a<!--#include file=\"sub/inner.txt\"-->b<!--#include file=\"sub/inner.txt\"-->c", "aINNERbINNERc"},
        {"a<!--#include file=\"sub/inner.txt\" b", "a<!--#include file=\"sub/inner.txt\" b"},  // no end
        {"a<!--#include file=\"-->b", "ab"},                                           // no name
        {"a<!--#include file=-->b", "a<!--#include file=-->b"},                        // not a directive
    };
    for (const Case& c : cases) {
        Page("page.shtml", c.page);
        EXPECT_EQ(Get("/page.shtml").body, c.expected) << c.page;
    }
}

TEST_F(StaticPagesTest, IncludeLoopsEnd)
{
    Page("self.shtml", "S<!--#include file=\"self.shtml\"-->E");
    EXPECT_EQ(Get("/self.shtml").body, "SE");
    Page("a.html", "A<!--#include file=\"b.html\"-->a");
    Page("b.html", "B<!--#include file=\"a.html\"-->b");
    EXPECT_EQ(Get("/a.html").body, "ABba");
    // A long chain of distinct files is cut at the depth limit, not refused.
    for (int i = 0; i < kMaxIncludeDepth + 5; ++i)
        Page("chain" + std::to_string(i) + ".html",
             std::to_string(i) + "<!--#include file=\"chain" + std::to_string(i + 1) + ".html\"-->");
    std::string body = Get("/chain0.html").body;
    EXPECT_NE(body.find(std::to_string(kMaxIncludeDepth)), std::string::npos);
    EXPECT_EQ(body.find(std::to_string(kMaxIncludeDepth + 2)), std::string::npos);
}

TEST_F(StaticPagesTest, PathsStayInsideTheWebHome)
{
    ASSERT_EQ(::symlink(dir_.file("secret.txt").c_str(), (home_ + "link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.path().c_str(), (home_ + "up").c_str()), 0);
    Page("inside.txt", "IN");
    ASSERT_EQ(::symlink((home_ + "inside.txt").c_str(), (home_ + "good.txt").c_str()), 0);

    for (const char* path : {"/../secret.txt", "/sub/../../secret.txt", "/../../../../etc/passwd"}) {
        httplib::Response response = Get(path);
        EXPECT_EQ(response.status, 403) << path;
        EXPECT_EQ(response.body.find("SECRET"), std::string::npos) << path;
    }
    const std::vector<std::string> refused = {"/link.txt", "/up/secret.txt", std::string("/inside.txt\0/x", 14)};
    for (const std::string& path : refused)
        EXPECT_EQ(Get(path).body.find("SECRET"), std::string::npos) << path;
    EXPECT_EQ(Get(refused[2]).status, 403);
    EXPECT_EQ(Get("/good.txt").body, "IN");

    Page("incl.html", "[<!--#include file=\"../secret.txt\"-->|<!--#include file=\"link.txt\"-->|"
                      "<!--#include file=\"good.txt\"-->]");
    EXPECT_EQ(Get("/incl.html").body, "[||IN]");
}
