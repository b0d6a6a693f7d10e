// The dashboard view's page and files: what is spliced into the page, the
// routes that serve the embedded files with their types and tags, and the
// routes that do not exist; against the real server.
#include "pages/webview.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "charts/series.h"
#include "kiv_asset_pins.h"
#include "support.h"

namespace {

using testing_support::RunningServer;

TEST(DashboardPage, SplicesEverySettingAndLeavesNoPlaceholder) {
  PageSettings settings = defaultPageSettings();
  // Two different numbers, so the exact text looked for below shows that each one landed in its
  // own place.
  settings.refreshSeconds = 7;
  const std::string page = getDashboardHTML(settings, 1234);
  // An empty page has to stop the test here: find() on an empty string gives npos, so the
  // placeholder check below would pass for a page that is missing.
  ASSERT_FALSE(page.empty()) << "web/dashboard/index.html is not embedded";
  // Any '@' counts as a leftover placeholder, so the page's own markup, styles and text must do
  // without that character.
  EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder is left in the page";
  // The space after 1234 is part of the match; without it a longer number such as 12345 would pass
  // too.
  EXPECT_NE(page.find("refreshSeconds: 7, maxPoints: 1234 "), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
  // uPlot from the server's copy, checked against the pin all the same.
  EXPECT_NE(page.find("src=\"/assets/uPlot.iife.min.js\" integrity=\"" KIV_INTEGRITY_UPLOT "\""),
            std::string::npos);
  EXPECT_NE(page.find("href=\"/assets/uPlot.min.css\" integrity=\"" KIV_INTEGRITY_UPLOTCSS "\""),
            std::string::npos);
  // The view's files by their digest, so that a new build's copy is asked for.
  EXPECT_NE(page.find("/dashboard/dashboard.js?v=" +
                      std::string(webFile("dashboard/dashboard.js").sha256)),
            std::string::npos);
  // An empty digest would reduce the search above to the bare "?v=", so the length of a SHA-256 in
  // hex is checked as well.
  EXPECT_EQ(webFile("dashboard/dashboard.js").sha256.size(), 64u);
  EXPECT_TRUE(webFile("dashboard/none.js").bytes.empty());
}

// One server serves the whole suite, so a test here must not change state that another one relies
// on.
class DashboardRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<RunningServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  // A new client for each call, so no request depends on a connection that an earlier one left
  // open.
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_->port); }
  static std::unique_ptr<RunningServer> server_;
};

std::unique_ptr<RunningServer> DashboardRoutes::server_;

TEST_F(DashboardRoutes, ServeThePageAndEveryFileItNamesWithTypeAndTag) {
  auto page = client().Get("/dashboard");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  EXPECT_NE(page->body.find("maxPoints: " + std::to_string(kChartPoints) + " "), std::string::npos);
  EXPECT_EQ(page->body.find('@'), std::string::npos);
  struct Named {
    std::string route;
    std::string type;
  };
  std::vector<Named> named;
  // Group 1 stops at the '?', so "/dashboard/dashboard.js?v=..." is requested below as
  // "/dashboard/dashboard.js". Only references that begin with '/' match; one to another host
  // would be passed over and show up in the count.
  const std::regex reference("(?:src|href)=\"(/[^\"?]*)(?:\\?[^\"]*)?\"");
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), reference), end; it != end;
       ++it) {
    const std::string route = (*it)[1];
    // Links to other views and routes (/, /export) are not the page's files.
    if (route.rfind("/assets/", 0) != 0 && route.rfind("/dashboard/", 0) != 0) continue;
    named.push_back({route, route.size() > 3 && route.substr(route.size() - 3) == ".js"
                                ? "text/javascript"
                                : "text/css"});
  }
  // The count also keeps the loop below from passing on an empty list when the pattern matches
  // nothing.
  ASSERT_EQ(named.size(), 4u) << "uPlot's script and sheet, the view's script and sheet";
  for (const Named& file : named) {
    SCOPED_TRACE(file.route);
    auto res = client().Get(file.route);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), file.type);
    EXPECT_FALSE(res->body.empty());
    const std::string tag = res->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    // The tag is sent back exactly as received, quotes included; the server should then answer 304
    // without sending the bytes again.
    auto again = client().Get(file.route, {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
  }
  const std::string tag = page->get_header_value("ETag");
  auto notModified = client().Get("/dashboard", {{"If-None-Match", tag}});
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  // A tag that does not match must bring the full page, which shows that the 304 above came from
  // comparing tags and not from the header merely being present.
  auto other = client().Get("/dashboard", {{"If-None-Match", "\"other\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(DashboardRoutes, OtherPathsAreNotFound) {
  // The page answers only to its exact route: neither a trailing slash nor the name of the
  // embedded file, whose placeholders are unfilled, reaches it.
  for (const char* path : {"/dashboard/", "/dashboard/index.html", "/dashboard/none.js",
                           "/dashboard/../main.cpp", "/dashboard.js"}) {
    SCOPED_TRACE(path);
    auto res = client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(DashboardRoutes, TheClassicPageLinksTheViewInItsHeaderBand) {
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  const std::size_t header = res->body.find("<div class=\"header\">");
  const std::size_t box = res->body.find("<div class=\"box\">");
  const std::size_t link = res->body.find("href=\"/dashboard\"");
  // npos is the largest size_t, so a missing header band also fails the first comparison below.
  ASSERT_NE(link, std::string::npos);
  EXPECT_LT(header, link);
  EXPECT_LT(link, box);
}

}  // namespace
