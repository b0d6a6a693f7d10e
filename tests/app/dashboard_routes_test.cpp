// The dashboard, chart, stylesheet, status and setup routes over HTTP, served
// by the real server against the test database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "html.h"
#include "support.h"

namespace {

using testing_support::Direct;
using testing_support::RunningServer;

const char kPathError[] = "{\"message\":\"path error\"}";

// One server for the whole file; every test starts from empty tables with
// ESP0 (three readings) and ESP1 (none) registered.
class DashboardRoutes : public testing::Test {
 protected:
  // googletest calls this once for each suite, and GraphRoute and FixedRoute inherit it. Each of
  // the three suites therefore starts a server of its own, held in the same static pointer, which
  // the teardown of the suite before has emptied.
  static void SetUpTestSuite() { server_ = std::make_unique<RunningServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // Runs before each test and each parameter case, while the server stays up. The rows go straight
  // into the database, so the receive times are fixed numbers that the expected charts can name.
  void SetUp() override {
    testing_support::clearTables();
    Direct db;
    db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('ESP0', 10), ('ESP1', 20)");
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
        "(1000, 'ESP0', 1013.25, 0, 40), (2000, 'ESP0', 1012.5, 310.5, 41), "
        "(3000, 'ESP0', 1014, 295, 39.75)");
  }

  // Makes a new client on each call, so no connection or setting carries over from one request to
  // the next.
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_->port); }

  static std::unique_ptr<RunningServer> server_;
};

// A static member needs this one definition outside the class. It is empty until SetUpTestSuite
// fills it, so client() must not be called earlier.
std::unique_ptr<RunningServer> DashboardRoutes::server_;

// The receive times of ESP0's three readings as a chart lists them; this has to change together
// with the rows in SetUp.
const std::string kTimes = "1000,2000,3000";

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters and digits. The query brings its own "?", which lets an empty one ask for the bare path.
struct GraphCase {
  std::string name;
  std::string query;
  std::string body;  // the whole expected reply
};

// googletest finds this overload through the type's namespace and prints the query in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.query; }

class GraphRoute : public DashboardRoutes, public testing::WithParamInterface<GraphCase> {};

TEST_P(GraphRoute, RepliesWithTheChartOrParamsError) {
  const GraphCase& c = GetParam();
  auto res = client().Get(("/GetGraph" + c.query).c_str());
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // A refused request is answered with 200 as well; only the body tells "paramsError" from a
  // chart.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(res->body, c.body);
}

// A quantity that is missing or not one of the accepted names gives "paramsError", while a node
// that is empty, unknown or without readings gives a chart with empty lists. Names are matched
// after percent-decoding: %6Cumen is lumen and %45SP0 is ESP0. When a parameter is repeated the
// first one decides, even if it is the bad one. The last node decodes to x' OR '1'='1, which would
// match every row if it were pasted into the statement; the empty chart shows that it is taken as
// a plain name.
INSTANTIATE_TEST_SUITE_P(
    Queries, GraphRoute,
    testing::Values(
        GraphCase{"QuantityFirst", "?DATAname=humidity&Nodename=ESP0",
                  getGraphContent(kTimes, "40,41,39.75")},
        GraphCase{"NodeFirst", "?Nodename=ESP0&DATAname=humidity",
                  getGraphContent(kTimes, "40,41,39.75")},
        GraphCase{"AirPressure", "?Nodename=ESP0&DATAname=airPressure",
                  getGraphContent(kTimes, "1013.25,1012.5,1014")},
        GraphCase{"PercentEncoded", "?DATAname=%6Cumen&Nodename=%45SP0",
                  getGraphContent(kTimes, "0,310.5,295")},
        GraphCase{"FirstQuantityCounts", "?Nodename=ESP0&DATAname=lumen&DATAname=bogus",
                  getGraphContent(kTimes, "0,310.5,295")},
        GraphCase{"FirstNodeCounts", "?Nodename=ESP0&DATAname=lumen&Nodename=ESP1",
                  getGraphContent(kTimes, "0,310.5,295")},
        GraphCase{"FirstQuantityRefused", "?Nodename=ESP0&DATAname=bogus&DATAname=lumen",
                  "paramsError"},
        GraphCase{"NoParameters", "", "paramsError"},
        GraphCase{"NoQuantity", "?Nodename=ESP0", "paramsError"},
        GraphCase{"NoNode", "?DATAname=lumen", "paramsError"},
        GraphCase{"QuantityIsNodenameColumn", "?DATAname=Nodename&Nodename=ESP0", "paramsError"},
        GraphCase{"QuantityIsTimeColumn", "?DATAname=receiveTime&Nodename=ESP0", "paramsError"},
        GraphCase{"QuantityInCapitals", "?DATAname=LUMEN&Nodename=ESP0", "paramsError"},
        GraphCase{"QuantityWithSpace", "?DATAname=lumen%20&Nodename=ESP0", "paramsError"},
        GraphCase{"QuantityEmpty", "?DATAname=&Nodename=ESP0", "paramsError"},
        GraphCase{"QuantityAsSql", "?DATAname=lumen%20FROM%20kiv.nodedata--&Nodename=ESP0",
                  "paramsError"},
        GraphCase{"NodeEmpty", "?DATAname=lumen&Nodename=", getGraphContent("", "")},
        GraphCase{"NodeNotRegistered", "?DATAname=lumen&Nodename=ESP9", getGraphContent("", "")},
        GraphCase{"NodeWithoutReadings", "?DATAname=lumen&Nodename=ESP1", getGraphContent("", "")},
        GraphCase{"NodeAsSql", "?DATAname=lumen&Nodename=x%27%20OR%20%271%27=%271",
                  getGraphContent("", "")}),
    [](const testing::TestParamInfo<GraphCase>& info) { return info.param.name; });

// The body is the whole reply expected from GET; its size is also the Content-Length expected from
// HEAD.
struct PathCase {
  std::string name;
  std::string path;
  int status;
  std::string contentType;
  std::string body;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.path; }

class FixedRoute : public DashboardRoutes, public testing::WithParamInterface<PathCase> {};

TEST_P(FixedRoute, GetAndHead) {
  const PathCase& c = GetParam();
  auto get = client().Get(c.path.c_str());
  ASSERT_TRUE(get) << httplib::to_string(get.error());
  EXPECT_EQ(get->status, c.status);
  EXPECT_EQ(get->get_header_value("Content-Type"), c.contentType);
  EXPECT_EQ(get->body, c.body);

  // HEAD answers the same headers without a body.
  auto head = client().Head(c.path.c_str());
  ASSERT_TRUE(head) << httplib::to_string(head.error());
  EXPECT_EQ(head->status, c.status);
  EXPECT_EQ(head->get_header_value("Content-Type"), c.contentType);
  // The length is that of the body GET would send, although HEAD sends none. This holds for the
  // 404 replies too.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(c.body.size()));
  EXPECT_EQ(head->body, "");
}

// The whole path has to match its route, so a trailing slash or a missing letter gives 404, while
// a query string plays no part in the match. The favicon reply is a 200 whose text happens to be
// "404". The dashboard cases depend on the two nodes that SetUp registers.
INSTANTIATE_TEST_SUITE_P(
    Paths, FixedRoute,
    testing::Values(
        PathCase{"Stylesheet", "/index.css", 200, "text/css", getIndexCSS()},
        PathCase{"StylesheetWithQuery", "/index.css?v=2", 200, "text/css", getIndexCSS()},
        // Route paths are regular expressions: their "." matches any character.
        PathCase{"StylesheetDotAsAnyCharacter", "/indexXcss", 200, "text/css", getIndexCSS()},
        PathCase{"StylesheetWithSlash", "/index.css/", 404, "text/plain", kPathError},
        PathCase{"StylesheetPrefix", "/index.cs", 404, "text/plain", kPathError},
        PathCase{"Favicon", "/favicon.ico", 200, "text/plain", "404"},
        PathCase{"FaviconDotAsAnyCharacter", "/faviconXico", 200, "text/plain", "404"},
        PathCase{"StatusPage", "/status.html", 200, "text/html", getStatusHTML()},
        PathCase{"StatusPageDotAsAnyCharacter", "/statusXhtml", 200, "text/html", getStatusHTML()},
        PathCase{"SetupPage", "/setup.html", 200, "text/html", getSetupHTML()},
        PathCase{"SetupPageDotAsAnyCharacter", "/setup_html", 200, "text/html", getSetupHTML()},
        PathCase{"Dashboard", "/", 200, "text/html", getIndexHTML("\"ESP0\",\"ESP1\"")},
        PathCase{"DashboardWithQuery", "/?x=1", 200, "text/html",
                 getIndexHTML("\"ESP0\",\"ESP1\"")},
        PathCase{"DashboardAsFile", "/index.html", 404, "text/plain", kPathError}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// Only the name of a registered node is looked for, so the rest of each report can change without
// breaking this test.
TEST_F(DashboardRoutes, StatusReportsArePlainText) {
  for (const char* path : {"/GetstatusLeft", "/GetstatusRight"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << path;
    EXPECT_NE(res->body.find("ESP0"), std::string::npos) << path << ":\n" << res->body;
  }
}

TEST_F(DashboardRoutes, ResetGraphRedirectsAndEmptiesEveryChartButKeepsTheNodes) {
  auto res = client().Get("/resetGraph");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // The client follows no redirect unless told to, so the 303 itself is seen here.
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->body, "");

  Direct db;
  // The table is checked directly and the charts are asked for below, so neither leftover rows nor
  // a chart still answered from the server's cache would go unnoticed.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodestatus"), "2");
  auto dashboard = client().Get("/");
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->body, getIndexHTML("\"ESP0\",\"ESP1\""));
  for (const char* quantity : {"airPressure", "lumen", "humidity"}) {
    auto chart =
        client().Get((std::string("/GetGraph?Nodename=ESP0&DATAname=") + quantity).c_str());
    ASSERT_TRUE(chart) << quantity;
    EXPECT_EQ(chart->body, getGraphContent("", "")) << quantity;
  }
}

TEST_F(DashboardRoutes, ResetGraphFollowedLikeABrowserEndsOnTheDashboard) {
  httplib::Client browser = client();
  // With this set, the client requests the Location of the 303 by itself, and `res` is the last
  // reply, not the redirect.
  browser.set_follow_location(true);
  auto res = browser.Get("/resetGraph");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, getIndexHTML("\"ESP0\",\"ESP1\""));
}

// The dashboard view's charts (/GetSeries) and the chart page (/GetGraph)
// go through the cache of answered ranges: an UPDATE behind the server's
// back (which no fingerprint sees) leaves a repeat as first answered, a new
// reading of the node makes the next ask read the range again, and a range
// of the same node that was not asked before is read, not taken from another.
TEST_F(DashboardRoutes, ChartsAskedAgainComeFromTheCacheUntilTheNodeIsWritten) {
  const std::string series = "/GetSeries?Nodename=ESP0&DATAname=lumen";
  const std::string graph = "/GetGraph?Nodename=ESP0&DATAname=lumen";
  // ESP0's lumen values in the order of their receive times, as SetUp inserts them.
  const std::string first = "{\"receiveTime\":[1000,2000,3000],\"values\":[0,310.5,295]}";
  // Both paths have to be asked before the UPDATE, because these first answers are what the
  // repeats are compared with.
  for (const std::string& path : {series, graph}) {
    auto res = client().Get(path.c_str());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  Direct db;
  // Changes a value in place: the node keeps the same three rows with the same times.
  db.exec("UPDATE kiv.nodedata SET lumen = 999 WHERE receiveTime = 2000");
  auto again = client().Get(series.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->get_header_value("Content-Type"), "application/json");
  // Still 310.5 for time 2000 although the table now holds 999, so the reply cannot have been read
  // afresh.
  EXPECT_EQ(again->body, first);
  auto graphAgain = client().Get(graph.c_str());
  ASSERT_TRUE(graphAgain);
  EXPECT_EQ(graphAgain->body, getGraphContent(kTimes, "0,310.5,295"));
  // Another range of the node is its own ask.
  auto part = client().Get((series + "&from=2000&to=2000").c_str());
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, "{\"receiveTime\":[2000],\"values\":[999]}");

  // The new row is later than all others and belongs to the same node, which is what makes the
  // stored answers out of date.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(4000, 'ESP0', 1, 7, 1)");
  auto fresh = client().Get(series.c_str());
  ASSERT_TRUE(fresh);
  // The whole range is read again, not just extended: adding the new reading to the old answer
  // would give 0,310.5,295,7 without the 999.
  EXPECT_EQ(fresh->body, "{\"receiveTime\":[1000,2000,3000,4000],\"values\":[0,999,295,7]}");
  auto freshGraph = client().Get(graph.c_str());
  ASSERT_TRUE(freshGraph);
  EXPECT_EQ(freshGraph->body, getGraphContent(kTimes + ",4000", "0,999,295,7"));
}

TEST_F(DashboardRoutes, DashboardWithoutNodesHasAnEmptyList) {
  // SetUp has already registered ESP0 and ESP1, so the tables are emptied once more for this case.
  testing_support::clearTables();
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, getIndexHTML(""));
}

}  // namespace
