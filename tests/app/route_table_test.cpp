// The route table: each route once, the access of every path as the HTTP
// library routes it, and, against the real server and database, that every
// writing route refuses a request from another site's page and every admin
// route asks for the password when one is set.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/routes.h"
#include "support.h"

namespace {

using namespace testing_support;

TEST(RouteTable, ClassesPathsAsTheLibraryRoutesThem) {
  const RoutePolicy policy(accessOf(routeTable()), "");
  struct Case {
    std::string path;
    bool writing, admin;
  };
  for (const Case& c : std::vector<Case>{
           {"/postData", true, false},
           {"/postSetup", true, true},
           {"/BindName", true, false},
           {"/resetGraph", true, true},
           {"/postBatch", true, false},
           {"/setup.html", false, true},
           // The library's route "/setup.html" takes any byte for the dot.
           {"/setupXhtml", false, true},
           {"/resetGraph/", false, false},
           {"/resetgraph", false, false},
           {"/", false, false},
           {"/GetGraph", false, false},
           {"/status.html", false, false},
       }) {
    EXPECT_EQ(has(policy.accessOf(c.path), Access::writes), c.writing) << c.path;
    EXPECT_EQ(has(policy.accessOf(c.path), Access::admin), c.admin) << c.path;
  }
}

TEST(RouteTable, DeclaresEachRouteOnce) {
  std::set<std::pair<Method, std::string>> seen;
  for (const Route& route : routeTable()) {
    EXPECT_TRUE(seen.insert({route.method, route.path}).second) << route.path;
    EXPECT_TRUE(route.handler) << route.path;
  }
}

std::string base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned int bits = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) bits |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) bits |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(bits >> 18) & 63];
    out += digits[(bits >> 12) & 63];
    out += i + 1 < text.size() ? digits[(bits >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[bits & 63] : '=';
  }
  return out;
}

class RouteTableServer : public ::testing::Test {
 protected:
  void SetUp() override { clearTables(); }
};

TEST_F(RouteTableServer, WritingRoutesRefuseOtherSitesAndAdminRoutesAskForThePassword) {
  const int port = freePort();
  ServerProcess process(configFor(std::to_string(port)) + "&adminPassword=Adm1n");
  ASSERT_TRUE(process.waitUntilListening(port)) << process.out() << process.err();
  const std::string config = readFile(process.dir() + "/config.txt");
  const httplib::Headers otherSite = {{"Origin", "http://attacker.example"},
                                      {"Authorization", "Basic " + base64("admin:Adm1n")}};
  const auto send = [port](const Route& route, const httplib::Headers& headers) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10, 0);
    return route.method == Method::get
               ? cli.Get(route.path, headers)
               : cli.Post(route.path, headers, "Nodename=X&airPressure=1&lumen=2&humidity=3",
                          "text/plain");
  };
  for (const Route& route : routeTable()) {
    if (has(route.access, Access::writes)) {
      // With the password, so that only the other site is refused.
      const auto res = send(route, otherSite);
      ASSERT_TRUE(res) << route.path;
      EXPECT_EQ(res->status, 403) << route.path;
    }
    if (has(route.access, Access::admin)) {
      const auto res = send(route, {});
      ASSERT_TRUE(res) << route.path;
      EXPECT_EQ(res->status, 401) << route.path;
      EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u) << route.path;
    }
  }
  // Nothing was stored, registered or rewritten.
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodestatus"), "0");
  EXPECT_EQ(readFile(process.dir() + "/config.txt"), config);
}

}  // namespace
