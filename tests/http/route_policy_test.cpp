// Who may use which route: cross-site refusal on the writing routes, the
// admin password, the listen address and the headers every reply carries;
// the checks on their own, then against the real server and database.
#include "http/route_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using namespace testing_support;

// Runs isCrossSite on bare requests, with no server. Rows with one header show what each header
// decides alone. Rows with two show which one wins: a cross-site Sec-Fetch-Site is refused even
// beside the server's own Origin, while the own Origin passes even beside a foreign Referer.
TEST(AccessCrossSite, TellsOtherSitesFromTheServersOwnPagesAndPlainClients) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool crossSite;
  };
  const std::string host = "127.0.0.1:8080";
  for (const Case& c : std::vector<Case>{
           {"no browser headers (curl, nodes)", {}, false},
           {"own page", {{"Sec-Fetch-Site", "same-origin"}}, false},
           {"typed address", {{"Sec-Fetch-Site", "none"}}, false},
           {"another port of the host", {{"Sec-Fetch-Site", "same-site"}}, true},
           {"another site", {{"Sec-Fetch-Site", "cross-site"}}, true},
           {"own origin", {{"Origin", "http://127.0.0.1:8080"}}, false},
           {"own origin, other case", {{"Origin", "HTTP://127.0.0.1:8080"}}, false},
           {"own origin behind TLS", {{"Origin", "https://127.0.0.1:8080"}}, false},
           {"other address", {{"Origin", "http://127.0.0.2:8080"}}, true},
           {"other port", {{"Origin", "http://127.0.0.1:9090"}}, true},
           {"host as prefix", {{"Origin", "http://127.0.0.1:80801"}}, true},
           {"opaque origin", {{"Origin", "null"}}, true},
           {"own origin but cross-site fetch",
            {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
            true},
           {"referring page elsewhere", {{"Referer", "http://evil.example/page"}}, true},
           {"referring page own", {{"Referer", "http://127.0.0.1:8080/setup.html"}}, false},
           {"origin wins over referer",
            {{"Origin", "http://127.0.0.1:8080"}, {"Referer", "http://evil.example/"}},
            false},
       }) {
    httplib::Request req;
    req.headers = c.headers;
    // The rows leave Host out because it is the same for all of them; Origin and Referer are
    // judged against it.
    req.headers.emplace("Host", host);
    EXPECT_EQ(isCrossSite(req), c.crossSite) << c.name;
  }
  // Port 80 is the default for http, so an Origin that spells it out must match a Host without a
  // port. Host names also compare without regard to letter case.
  httplib::Request standardPort;
  standardPort.headers = {{"Host", "kiv.example"}, {"Origin", "http://KIV.example:80"}};
  EXPECT_FALSE(isCrossSite(standardPort));
}

// Encodes three bytes at a time into four digits. The 11 bytes of "admin:Adm1n" make four groups,
// so 16 characters, the last one a '=' because the final group has only two bytes. Empty text
// gives an empty string.
std::string base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign into the upper bits and spoil the digits. For "x:A" the three bytes join to 0x783A41,
    // which splits into 30, 3, 41 and 1, giving "eDpB".
    unsigned int bits = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) bits |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) bits |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(bits >> 18) & 63];
    out += digits[(bits >> 12) & 63];
    // A missing byte is shown by padding, not by a digit: one byte left over gives two digits and
    // "==", two bytes give three digits and "=".
    out += i + 1 < text.size() ? digits[(bits >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[bits & 63] : '=';
  }
  return out;
}

// Runs refuseWithoutAdmin on its own. The accepted rows differ in user name and in the case of the
// scheme, so neither counts. The password must match exactly: other letter case, one character
// more and one character less are all refused.
TEST(AccessAdmin, OnlyTheAdminPasswordOpensTheAdminRoutes) {
  struct Case {
    const char* name;
    std::string authorization;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"none", "", true},
           {"right password", "Basic " + base64("admin:Adm1n"), false},
           {"any user name", "Basic " + base64(":Adm1n"), false},
           {"scheme in small letters", "basic " + base64("x:Adm1n"), false},
           {"wrong password", "Basic " + base64("admin:adm1n"), true},
           {"password as prefix", "Basic " + base64("admin:Adm1nX"), true},
           {"prefix of password", "Basic " + base64("admin:Adm1"), true},
           {"no colon", "Basic " + base64("Adm1n"), true},
           {"not base64", "Basic !!!!", true},
           {"other scheme", "Bearer Adm1n", true},
       }) {
    httplib::Request req;
    req.path = "/setup.html";
    // An empty string stands for a request with no Authorization header at all, not for one with
    // an empty value.
    if (!c.authorization.empty()) req.headers.emplace("Authorization", c.authorization);
    httplib::Response res;
    // The policy gets its own one-route table, so this test does not depend on which routes the
    // real server guards.
    const std::vector<RouteAccess> routes = {{"/setup.html", Access::admin}};
    EXPECT_EQ(RoutePolicy(routes, "Adm1n").refuseWithoutAdmin(req, res), c.refused) << c.name;
    // A fresh httplib response has status -1, so this also proves that a request which passes
    // leaves the response untouched for the real handler.
    EXPECT_EQ(res.status, c.refused ? 401 : -1) << c.name;
    if (c.refused) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // A browser asks for a password only when the 401 carries such a challenge.
      EXPECT_EQ(res.get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u) << c.name;
    }
    // Without a password nothing is refused.
    httplib::Response open;
    EXPECT_FALSE(RoutePolicy(routes, "").refuseWithoutAdmin(req, open)) << c.name;
  }
}

// A server with extra config.txt pairs, on a free port.
struct ConfiguredServer {
  // The extra text is appended straight to the form-encoded config, so it must be empty or begin
  // with '&'. A failed start is recorded with ADD_FAILURE, since the ASSERT macros return from the
  // function and cannot be used in a constructor; the test body still runs afterwards.
  explicit ConfiguredServer(const std::string& extra)
      : port(freePort()), process(configFor(std::to_string(port)) + extra) {
    if (!process.waitUntilListening(port))
      ADD_FAILURE() << "the server did not come up:\n" << process.out() << process.err();
  }
  httplib::Client client() const {
    httplib::Client cli("127.0.0.1", port);
    // A server that never answers fails the request after ten seconds instead of hanging the test.
    cli.set_read_timeout(10, 0);
    return cli;
  }
  // Read from disk on each call, so a copy taken earlier can be compared with the file after a
  // request.
  std::string config() const { return readFile(process.dir() + "/config.txt"); }
  // Must stay declared before process: members are initialised in declaration order, and the
  // config given to process is built from port.
  int port;
  ServerProcess process;
};

std::string readings() { return Direct().scalar("SELECT count(*) FROM kiv.nodedata"); }

void addReading() {
  Direct().exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "VALUES (1, 'ESP0', 1, 2, 3)");
}

class AccessServer : public ::testing::Test {
 protected:
  // Runs before each test body, so before its server starts, and lets the tests expect exact
  // counts such as "0" or "1".
  void SetUp() override { clearTables(); }
};

// The setup body that points the next start at the test database again.
std::string goodSetup(int port) { return configFor(std::to_string(port)); }

TEST_F(AccessServer, CrossSiteRequestsOnWritingRoutesChangeNothing) {
  ConfiguredServer server("");
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port);
  const std::string config = server.config();
  struct Browser {
    const char* name;
    httplib::Headers headers;
  };
  for (const Browser& b : std::vector<Browser>{
           {"image on another site", {{"Sec-Fetch-Site", "cross-site"}}},
           {"page on another port", {{"Sec-Fetch-Site", "same-site"}}},
           {"form on another site", {{"Origin", "http://127.0.0.2:8000"}}},
           {"sandboxed page", {{"Origin", "null"}}},
           {"old browser, referring page", {{"Referer", "http://attacker.example/x.html"}}},
       }) {
    // Gives the reset something to delete; on an empty table a reset that went through would leave
    // no trace. Refused requests delete nothing, so the count before the requests is 1 in the
    // first pass and 5 in the last.
    addReading();
    const std::string before = readings();
    auto cli = server.client();
    // This route writes although it is a GET, and a plain image tag on any page can send a GET, so
    // the method alone protects nothing.
    auto reset = cli.Get("/resetGraph", b.headers);
    ASSERT_TRUE(reset) << b.name;
    EXPECT_EQ(reset->status, 403) << b.name;
    EXPECT_NE(reset->body.find("cross-site request refused: /resetGraph"), std::string::npos)
        << reset->body;
    // Port 1 makes this body differ from the running config, so a setup that was accepted would
    // show in the file comparison below.
    auto setup =
        cli.Post("/postSetup", b.headers, goodSetup(1), "application/x-www-form-urlencoded");
    ASSERT_TRUE(setup) << b.name;
    EXPECT_EQ(setup->status, 403) << b.name;
    auto post = cli.Post("/postData", b.headers, "Nodename=X&airPressure=1&lumen=2&humidity=3",
                         "text/plain");
    ASSERT_TRUE(post) << b.name;
    EXPECT_EQ(post->status, 403) << b.name;
    auto bind = cli.Get("/BindName?key=KIVnodeBindKey01", b.headers);
    ASSERT_TRUE(bind) << b.name;
    EXPECT_EQ(bind->status, 403) << b.name;
    auto batch = cli.Post("/postBatch", b.headers, "Nodename=X&airPressure=1&lumen=2&humidity=3\n",
                          "text/plain");
    ASSERT_TRUE(batch) << b.name;
    EXPECT_EQ(batch->status, 403) << b.name;
    EXPECT_EQ(readings(), before) << b.name;
    EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodestatus"), "0") << b.name;
    EXPECT_EQ(server.config(), config) << b.name;
    // Reading routes stay open to every page: the browser keeps their
    // content from other origins.
    auto page = cli.Get("/", b.headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << b.name;
  }

  // The server's own pages, a typed address and plain clients still write.
  for (const Browser& b : std::vector<Browser>{
           {"no browser headers", {}},
           {"own page", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}},
           {"typed address", {{"Sec-Fetch-Site", "none"}}},
       }) {
    // With at least one row present, the count of 0 after the reset proves that it really deleted.
    // It also clears whatever the posts of an earlier pass stored.
    addReading();
    auto cli = server.client();
    auto reset = cli.Get("/resetGraph", b.headers);
    ASSERT_TRUE(reset) << b.name;
    EXPECT_EQ(reset->status, 303) << b.name;
    EXPECT_EQ(readings(), "0") << b.name;
    auto post = cli.Post("/postData", b.headers, "Nodename=X&airPressure=1&lumen=2&humidity=3",
                         "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200) << b.name;
    auto batch = cli.Post("/postBatch", b.headers, "Nodename=X&airPressure=1&lumen=2&humidity=3\n",
                          "text/plain");
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->status, 200) << b.name;
    // The next port number makes the body differ from the config the server started with. The
    // running server keeps its old port, so the later passes still reach it.
    const std::string body = goodSetup(server.port + 1);
    auto setup = cli.Post("/postSetup", b.headers, body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->status, 200) << b.name;
    EXPECT_EQ(server.config(), body) << b.name;
  }
}

TEST_F(AccessServer, RefusedBodyIsNeverReadAsARequestOfItsOwn) {
  ConfiguredServer server("");
  // A cross-site form whose body is a request without any browser header:
  // if the body stayed unread on the open connection, it would be served
  // next. The body comes with the head (as pipelined bytes) or after it (as
  // a slow client's).
  const std::string inner = "GET /resetGraph HTTP/1.1\r\nHost: x\r\n\r\n";
  // Content-Length covers exactly the inner request, 37 bytes, which makes it the body of this
  // POST. The foreign Origin gets the POST refused, while the inner request has no such header and
  // would pass the check if it were ever parsed.
  const std::string head =
      "POST /postSetup HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil\r\n"
      "Content-Type: text/plain\r\nContent-Length: " +
      std::to_string(inner.size()) + "\r\n\r\n";
  for (const bool later : {false, true}) {
    // Each pass starts again with exactly one reading, so the count checked at the end does not
    // depend on the pass before.
    clearTables();
    addReading();
    RawConnection raw(server.port);
    ASSERT_TRUE(raw.connected());
    if (later) {
      // The head goes out alone, and the pause gives the server time to refuse it before any of
      // the body has arrived.
      ASSERT_TRUE(raw.send(head));
      ::usleep(300 * 1000);
      ASSERT_TRUE(raw.send(inner));
    } else {
      ASSERT_TRUE(raw.send(head + inner));
    }
    const std::string replies = raw.readUntilClosed(1500);
    EXPECT_EQ(statusOf(replies), 403) << replies;
    // A served /resetGraph answers 303, so a second reply of that kind would mean the body had
    // been run as a request. The row count below checks the same thing in the database.
    EXPECT_EQ(replies.find("HTTP/1.1 303"), std::string::npos) << later << replies;
    EXPECT_EQ(readings(), "1") << later;
  }
}

// First tries the guarded routes without a password and with a wrong one, then the open routes,
// then the guarded ones with the right password. The last part shows that the earlier refusals
// came from the password alone.
TEST_F(AccessServer, AdminPasswordGuardsResetSetupAndTheFormOnly) {
  ConfiguredServer server("&adminPassword=Adm1n");
  addReading();
  const std::string config = server.config();
  const httplib::Headers admin = {{"Authorization", "Basic " + base64("admin:Adm1n")}};
  const httplib::Headers wrong = {{"Authorization", "Basic " + base64("admin:nope")}};
  auto cli = server.client();
  for (const httplib::Headers& h : {httplib::Headers{}, wrong}) {
    for (const char* path : {"/setup.html", "/setupXhtml", "/resetGraph"}) {
      auto res = cli.Get(path, h);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
                "Basic realm=\"kiv-server admin\", charset=\"UTF-8\"");
      // The 401 must not carry the form in its body either, as the form is part of what is
      // guarded.
      EXPECT_EQ(res->body.find("<form"), std::string::npos);
    }
    auto setup = cli.Post("/postSetup", h, goodSetup(1), "application/x-www-form-urlencoded");
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->status, 401);
  }
  // Has to be checked before the authorised reset and setup further down, which change both the
  // table and the file.
  EXPECT_EQ(readings(), "1");
  EXPECT_EQ(server.config(), config);

  // Nodes and viewers need no password.
  for (const char* path : {"/", "/index.css", "/status.html", "/GetstatusLeft", "/NewName"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  auto post = cli.Post("/postData", "Nodename=X&airPressure=1&lumen=2&humidity=3", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);

  auto form = cli.Get("/setup.html", admin);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_NE(form->body.find("<form"), std::string::npos);
  auto reset = cli.Get("/resetGraph", admin);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 303);
  EXPECT_EQ(readings(), "0");
  // The setup form knows nothing of the admin password: it stays.
  const std::string body = goodSetup(server.port);
  auto setup = cli.Post("/postSetup", admin, body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 200);
  // The server adds the password to the posted body by itself. If it stored the body alone, saving
  // the form once would drop the password and leave the admin routes open after the next start.
  EXPECT_EQ(server.config(), body + "&adminPassword=Adm1n");
  // The password is no more echoed than the database one.
  EXPECT_EQ(setup->body, "received\nSetupfile:" + setupEcho(server.config()) +
                             "\nThe setup will be enable in next initialization\nplease "
                             "manually return to main page");
  // Needed beside the comparison above: the expected text there comes from setupEcho, so if that
  // helper let the password through, both sides could still agree.
  EXPECT_EQ(setup->body.find("Adm1n"), std::string::npos);
}

TEST_F(AccessServer, EveryReplyForbidsSniffingAndForeignFrames) {
  ConfiguredServer server("");
  auto cli = server.client();
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The rows cover a page, a stylesheet, a redirect, an unknown path and a refusal, because
  // headers set only in the normal handlers would be missing from the error replies.
  for (const Case& c : std::vector<Case>{{"/", {}, 200},
                                         {"/GetstatusLeft", {}, 200},
                                         {"/index.css", {}, 200},
                                         {"/resetGraph", {}, 303},
                                         {"/nosuch", {}, 404},
                                         {"/resetGraph", {{"Origin", "http://evil"}}, 403}}) {
    auto res = cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN") << c.path;
  }
}

// Whether a TCP connection from 127.0.0.1 to `address`:port is accepted.
bool accepts(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port goes into the address in network byte order: 8080 is 0x1F90 and is stored as the
  // bytes 1F 90.
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  // The result is kept so that the socket is closed whether or not the connection succeeded.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

TEST_F(AccessServer, ListenAddressNarrowsWhereTheServerAnswers) {
  {
    ConfiguredServer everywhere("");
    EXPECT_TRUE(accepts("127.0.0.1", everywhere.port));
    EXPECT_TRUE(accepts("127.0.0.2", everywhere.port));
    EXPECT_NE(everywhere.process.out().find(
                  "[Server log]Server listen on *:" + std::to_string(everywhere.port) + "\n"),
              std::string::npos);
  }
  ConfiguredServer one("&listenAddress=127.0.0.1");
  EXPECT_TRUE(accepts("127.0.0.1", one.port));
  EXPECT_FALSE(accepts("127.0.0.2", one.port));
  EXPECT_NE(one.process.out().find(
                "[Server log]Server listen on 127.0.0.1:" + std::to_string(one.port) + "\n"),
            std::string::npos)
      << one.process.out();

  // Started directly, since ConfiguredServer would report a failure when the port never opens. A
  // host name is not resolved but rejected: the process ends with code 0 and this one line is its
  // whole output. Waiting for the exit first makes sure that output is complete.
  ServerProcess refused(configFor(std::to_string(freePort())) + "&listenAddress=localhost");
  EXPECT_EQ(refused.waitForExit(), 0);
  EXPECT_EQ(refused.out(), "[error]errormessage:listenAddress should be an IPv4 address\n");
}

}  // namespace
