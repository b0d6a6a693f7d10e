// The sensor-node routes and the error reply, over HTTP against the real
// server process and database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing_support::Direct;
using testing_support::RunningServer;

// The default key the fixture's server accepts, 16 characters long. Tests cut it to 15 or add one
// to show that the whole key has to match.
const std::string kBindKey = "KIVnodeBindKey01";

// Fixture that gives each test its own server process and empty tables. The server_ member is
// constructed before SetUp runs, so the process already exists when the tables are cleared.
// Anything the server wrote to a table while starting would be gone before the test body begins.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::clearTables(); }

  // Builds a fresh client on each call, so consecutive client() requests do not share a connection
  // and threads can each take their own. With no reply within 10 seconds the result is empty,
  // which is why tests assert on it before reading the status.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port);
    c.set_read_timeout(10, 0);
    return c;
  }

  // Counts stored readings over a direct database link rather than through the server. The count
  // comes back as text, so it is compared with "0" or "160", not with numbers.
  std::string rowCount() { return Direct().scalar("SELECT count(*) FROM kiv.nodedata"); }

  RunningServer server_;
};

// Follows one reading through its three visible effects: the receipt, the table row and the
// console line. The receipt counts 5 records because the server adds receiveTime to the four
// fields sent. It lists names in byte order, capitals first, so humidity comes before lumen
// although the body has them the other way round.
TEST_F(Routes, PostDataRepliesWithTheReceiptAndStoresTheRow) {
  const std::string body = "Nodename=ESP0&airPressure=1013&lumen=300&humidity=40";
  auto res = client().Post("/postData", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  // The match keeps iterators into res->body, so res has to stay alive and unchanged until m[1]
  // has been read below.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(res->body, m,
                       std::regex("5 records had received\n    \\[Nodename:ESP0\\]\n"
                                  "    \\[airPressure:1013\\]\n    \\[humidity:40\\]\n"
                                  "    \\[lumen:300\\]\n    \\[receiveTime:([0-9]{13})\\]\n")))
      << res->body;
  // Ties the receipt to the row: the receiveTime captured from the reply must be the very value
  // stored, not a second reading of the clock.
  EXPECT_EQ(Direct().rows("SELECT receiveTime, Nodename, airPressure, lumen, humidity FROM "
                          "kiv.nodedata"),
            (std::vector<std::vector<std::string>>{{m[1], "ESP0", "1013", "300", "40"}}));
  // The newlines on both sides require the raw body to stand on a line of its own, in the order
  // sent and without receiveTime.
  EXPECT_NE(server_.process->out().find("\n" + body + "\n"), std::string::npos);
}

// Runs several body shapes through one server without clearing the tables in between. Each case
// therefore needs its own node name, or the lookup by Nodename would meet rows of an earlier case.
TEST_F(Routes, PostDataBodyVariants) {
  struct Case {
    const char* name;
    std::string body;
    std::string receiptPrefix;  // the lines before receiveTime
    std::string storedName;
  };
  // The count stays at 5 in each case: a receiveTime sent by the node is overwritten, and a
  // repeated name keeps its last value, so lumen=1&lumen=9 gives 9. Percent escapes and '+' are
  // neither decoded in the receipt nor in the table. JSON numbers keep the digits they were sent
  // with.
  const std::vector<Case> cases = {
      {"own receiveTime replaced", "receiveTime=1&Nodename=A&airPressure=1&lumen=2&humidity=3",
       "5 records had received\n    [Nodename:A]\n    [airPressure:1]\n    [humidity:3]\n"
       "    [lumen:2]\n",
       "A"},
      {"repeated name", "Nodename=B&lumen=1&lumen=9&airPressure=1&humidity=3",
       "5 records had received\n    [Nodename:B]\n    [airPressure:1]\n    [humidity:3]\n"
       "    [lumen:9]\n",
       "B"},
      {"percent-encoding kept", "Nodename=lab%20one+x&airPressure=1&lumen=2&humidity=3",
       "5 records had received\n    [Nodename:lab%20one+x]\n    [airPressure:1]\n"
       "    [humidity:3]\n    [lumen:2]\n",
       "lab%20one+x"},
      {"json body", R"({"Nodename": "C", "airPressure": 1013.2, "lumen": 350, "humidity": 61.5})",
       "5 records had received\n    [Nodename:C]\n    [airPressure:1013.2]\n    [humidity:61.5]\n"
       "    [lumen:350]\n",
       "C"},
  };
  for (const Case& c : cases) {
    auto res = client().Post("/postData", c.body, "text/plain");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(res->body.rfind(c.receiptPrefix + "    [receiveTime:", 0), 0u) << c.name << "\n"
                                                                             << res->body;
    // Skips the prefix and the 17 characters of "    [receiveTime:" (4 blanks, the bracket, 11
    // letters, the colon), then takes the 13 digits of the stamp. A change to the receipt's
    // indentation has to change the 17 as well.
    const std::string stamp = res->body.substr(c.receiptPrefix.size() + 17, 13);
    EXPECT_EQ(Direct().scalar("SELECT receiveTime FROM kiv.nodedata WHERE Nodename='" +
                              c.storedName + "'"),
              stamp)
        << c.name;
  }
}

// Covers an empty body, a value that is not a number and a missing lumen field. All three must be
// refused in full, leaving no partial row.
TEST_F(Routes, PostDataThatTheDatabaseRefusesGets400AndNothingStored) {
  for (const std::string& body :
       {std::string(), std::string("Nodename=ESP0&lumen=abc&airPressure=1&humidity=2"),
        std::string("Nodename=ESP0&airPressure=1&humidity=2")}) {
    auto res = client().Post("/postData", body, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(res->body.rfind("reading not stored: ", 0), 0u) << res->body;
    // Exactly one newline means that the reason stays on a single line, whatever text the refusal
    // carries.
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << res->body;
  }
  EXPECT_EQ(rowCount(), "0");
  // The raw bodies are still printed first, the empty one as an empty line.
  EXPECT_NE(server_.process->out().find("\n\nNodename=ESP0&lumen=abc"), std::string::npos)
      << server_.process->out();
  // The refusal also reaches the server's error output, with method, path and status separated by
  // tabs.
  EXPECT_NE(server_.process->err().find("Server-error:POST\t/postData\tstatus:400"),
            std::string::npos);
}

// Shows that one server process survives a database outage: requests during it get 503, and the
// next post works without restarting the server.
TEST_F(Routes, PostDataWhileTheDatabaseIsDownGets503ThenRecovers) {
  const std::string body = "Nodename=ESP0&airPressure=1013&lumen=300&humidity=40";
  testing_support::stopDatabase(/*hard=*/true);
  auto down = client().Post("/postData", body, "text/plain");
  auto bind = client().Get("/BindName?key=" + kBindKey);
  // The database is started again before any assertion. A failing ASSERT returns from the test at
  // once, and would otherwise leave the database down for the tests that follow.
  testing_support::startDatabase();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "reading not stored: database unavailable\n");
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->status, 503);
  EXPECT_EQ(bind->body, "registration not stored: database unavailable\n");
  auto up = client().Post("/postData", body, "text/plain");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  // One row, not two: the post answered with 503 was not held back and stored later. The count of
  // nodestatus below shows the same for the registration.
  EXPECT_EQ(rowCount(), "1");
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodestatus"), "0");
}

// The HTTP library caps form-encoded bodies at 8192 bytes, and 8200 digits alone exceed that. The
// content type matters here, because the cap applies to form bodies.
TEST_F(Routes, FormBodyOver8192BytesIsRefusedBeforeTheHandler) {
  const std::string body = "Nodename=ESP0&airPressure=1&lumen=2&humidity=" + std::string(8200, '4');
  auto res = client().Post("/postData", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "{\"message\":\"path error\"}");
  EXPECT_EQ(rowCount(), "0");
  // The handler prints each raw body, so its absence from the output shows that the handler never
  // ran.
  EXPECT_EQ(server_.process->out().find("Nodename=ESP0"), std::string::npos);
}

// Query parameters are looked at in sorted order of their names, not in the order sent, so "first"
// means first by name. Each success registers a node, so the cases build on one another.
TEST_F(Routes, BindNameLooksAtTheFirstParameterOnly) {
  struct Case {
    std::string query;
    const char* reply;
  };
  // "a" sorts before "key" and hides it, while "x" sorts after it and does no harm. Of two
  // parameters named key, the one sent first counts. Names are case-sensitive, and a key that is
  // one character short or long fails.
  const std::vector<Case> cases = {
      {"", "keyError"},
      {"?key=" + kBindKey, "success"},
      {"?key=" + kBindKey + "&a=1", "keyError"},
      {"?key=" + kBindKey + "&x=1", "success"},
      {"?key=" + kBindKey + "&key=wrong", "success"},
      {"?key=wrong&key=" + kBindKey, "keyError"},
      {"?KEY=" + kBindKey, "keyError"},
      {"?key=" + kBindKey.substr(0, 15), "keyError"},
      {"?key=" + kBindKey + "x", "keyError"},
  };
  int registered = 0;
  for (const Case& c : cases) {
    auto res = client().Get("/BindName" + c.query);
    ASSERT_TRUE(res);
    // A wrong key is also answered with 200, so only the body tells the two outcomes apart.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply) << c.query;
    if (std::string(c.reply) == "success") ++registered;
    // Checked after each case, so that a refused key that registers a node anyway is caught at the
    // query that caused it.
    EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodestatus"), std::to_string(registered))
        << c.query;
  }
  EXPECT_EQ(Direct().scalar("SELECT group_concat(Nodename ORDER BY Nodename) FROM kiv.nodestatus"),
            "ESP0,ESP1,ESP2");
}

// Asking for a new name reserves nothing: two requests in a row both give ESP0. Only a successful
// BindName moves the next name on to ESP1 and puts ESP0, in quotes, on the list.
TEST_F(Routes, NewNameFollowsRegistrations) {
  EXPECT_EQ(client().Get("/NewName")->body, "ESP0");
  EXPECT_EQ(client().Get("/NewName")->body, "ESP0");
  EXPECT_EQ(client().Get("/GetNodeNameList")->body, "");
  EXPECT_EQ(client().Get("/BindName?key=" + kBindKey)->body, "success");
  EXPECT_EQ(client().Get("/NewName")->body, "ESP1");
  EXPECT_EQ(client().Get("/GetNodeNameList")->body, "\"ESP0\"");
  auto key = client().Get("/GetBindKey");
  EXPECT_EQ(key->body, kBindKey);
  EXPECT_EQ(key->get_header_value("Content-Type"), "text/plain");
}

// A hundred registrations at once must take exactly the names ESP0 to ESP99. Choosing a name and
// storing it therefore have to act as one step; two requests that saw the same next name would
// produce a duplicate or a failure.
TEST_F(Routes, ConcurrentRegistrationsGetDistinctNames) {
  // The HTTP client keeps function-local static regular expressions; one
  // request here sets them up before the threads share them.
  ASSERT_TRUE(client().Get("/favicon.ico"));
  std::vector<std::thread> nodes;
  std::atomic<int> successes{0};
  for (int i = 0; i < 100; ++i) {
    nodes.emplace_back([&] {
      auto res = client().Get("/BindName?key=" + kBindKey);
      if (res && res->body == "success") ++successes;
    });
  }
  for (auto& n : nodes) n.join();
  EXPECT_EQ(successes.load(), 100);
  const auto rows = Direct().rows("SELECT Nodename FROM kiv.nodestatus");
  std::set<std::string> names;
  for (const auto& row : rows) names.insert(row[0]);
  std::set<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.insert("ESP" + std::to_string(i));
  // The row count is checked beside the set because the set drops duplicates and could not show
  // them by itself.
  EXPECT_EQ(rows.size(), 100u);
  EXPECT_EQ(names, expected);
}

// Posts 32 different bodies 5 times each from parallel threads, then looks for each body as an
// unbroken console line. The 3000 bytes of padding make the lines long, and the node name keeps
// bodies distinct where padding letters repeat after 26.
TEST_F(Routes, ConsoleLinesOfConcurrentPostsNeverInterleave) {
  // The HTTP client keeps function-local static regular expressions; one
  // request here sets them up before the threads share them.
  ASSERT_TRUE(client().Get("/favicon.ico"));
  std::vector<std::thread> nodes;
  std::vector<std::string> bodies;
  for (int i = 0; i < 32; ++i)
    bodies.push_back("Nodename=N" + std::to_string(i) + "&airPressure=1&lumen=2&humidity=3&pad=" +
                     std::string(3000, static_cast<char>('a' + i % 26)));
  for (const auto& body : bodies) {
    nodes.emplace_back([&, body] {
      for (int k = 0; k < 5; ++k) {
        auto res = client().Post("/postData", body, "text/plain");
        EXPECT_TRUE(res && res->status == 200)
            << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
      }
    });
  }
  for (auto& n : nodes) n.join();
  const std::string out = server_.process->out();
  for (const auto& body : bodies) {
    std::size_t count = 0;
    // Moves on by one byte, not by the length of the match. Two equal lines in a row share the
    // newline between them, and skipping the whole match would miss the second.
    for (std::size_t at = out.find("\n" + body + "\n"); at != std::string::npos;
         at = out.find("\n" + body + "\n", at + 1))
      ++count;
    EXPECT_EQ(count, 5u);
  }
  // 32 bodies times 5 posts; the extra pad field does not keep a reading from being stored.
  EXPECT_EQ(rowCount(), "160");
}

// A known path asked with the wrong method counts as unknown: GET /postData gives 404, not 405.
// The request is built by hand so that the method can vary by case, PUT included.
TEST_F(Routes, UnknownPathsGetTheErrorReply) {
  struct Case {
    std::string method, path;
    int status;
  };
  for (const Case& c :
       {Case{"GET", "/nosuch", 404}, Case{"POST", "/NewName", 404}, Case{"GET", "/postData", 404},
        Case{"PUT", "/", 404}, Case{"GET", "/postSetup", 404}}) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << c.path;
    EXPECT_EQ(res->body, "{\"message\":\"path error\"}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_NE(server_.process->err().find("Server-error:" + c.method + "\t" + c.path +
                                          "\tstatus:" + std::to_string(c.status) + "\n"),
              std::string::npos)
        << server_.process->err();
  }
}

// Does without the fixture, whose server runs on the default configuration, and starts one with
// bindKey appended. The configured key replaces the default, so kBindKey is then refused.
TEST(RoutesConfig, BindKeyComesFromTheConfiguration) {
  const int port = testing_support::freePort();
  testing_support::ServerProcess process(testing_support::configFor(std::to_string(port)) +
                                         "&bindKey=0123456789abcdef");
  ASSERT_TRUE(process.waitUntilListening(port)) << process.out();
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/GetBindKey")->body, "0123456789abcdef");
  EXPECT_EQ(c.Get("/BindName?key=" + kBindKey)->body, "keyError");
}

}  // namespace

namespace {

// The end of the setup acknowledgement, compared byte for byte, so its wording must match the
// server's exactly.
const std::string kAckTail =
    "\nThe setup will be enable in next initialization\nplease manually return to main page";

// The reply blanks the password's value while the file keeps the body exactly as sent. The cases
// place password in the middle, at the end and next to xpassword and password2, whose values must
// stay: only the exact key is blanked.
TEST_F(Routes, PostSetupStoresTheBodyAndEchoesItWithoutThePassword) {
  struct Case {
    std::string body, echo;
  };
  const std::string config = server_.process->dir() + "/config.txt";
  const std::string rest = "&SQLserverip=h&SQLserverPort=3306";
  // All cases go to the same running server on its original port. The new serverPort is only
  // written to the file and does not move the process.
  for (const Case& c :
       {Case{"serverPort=8080&password=s3cr-t" + rest + "&username=root",
             "serverPort=8080&password=" + rest + "&username=root"},
        Case{"serverPort=8080" + rest + "&username=root&password=abc",
             "serverPort=8080" + rest + "&username=root&password="},
        Case{"serverPort=8080" + rest + "&username=r&password=p&xpassword=1&password2=2",
             "serverPort=8080" + rest + "&username=r&password=&xpassword=1&password2=2"}}) {
    auto res = client().Post("/postSetup", c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(res->body, "received\nSetupfile:" + c.echo + kAckTail);
    EXPECT_EQ(testing_support::readFile(config), c.body);
  }
}

// A refused setup must leave config.txt byte for byte as it was, since the next start reads that
// file. Each case also pins the full reason given to the user.
TEST_F(Routes, PostSetupRefusesWhatTheNextStartWouldNotReadAsSent) {
  const std::string config = server_.process->dir() + "/config.txt";
  const std::string before = testing_support::readFile(config);
  struct Case {
    std::string body, contentType, reason;
  };
  for (const Case& c : std::vector<Case>{
           // The setup form's encoding of the password "p@ss w0rd".
           {"serverPort=8080&SQLserverip=h&SQLserverPort=1&username=u&password=p%40ss+w0rd",
            "application/x-www-form-urlencoded",
            "setup refused: password holds '%' or '+', a form escape that config.txt keeps "
            "undecoded; a setting with a blank or punctuation beyond * - . _ is written into "
            "config.txt by hand; config.txt is unchanged\n"},
           {"", "text/plain",
            "setup refused: the setup lacks the key serverPort; config.txt is unchanged\n"},
           {"serverPort=x&SQLserverip=h&SQLserverPort=1&username=u&password=p",
            "application/x-www-form-urlencoded",
            "setup refused: the next start would refuse it: serverPort should be a number; "
            "config.txt is unchanged\n"},
           {"password:S,x=1", "text/plain",
            "setup refused: the setup lacks the key serverPort; config.txt is unchanged\n"},
       }) {
    auto res = client().Post("/postSetup", c.body, c.contentType.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(res->body, c.reason);
    // Compared after each case, so a refusal that had already touched the file is caught with the
    // body that did it.
    EXPECT_EQ(testing_support::readFile(config), before) << c.body;
  }
  // The same password written literally in a body that is not form-encoded
  // is what the next start reads.
  const std::string literal =
      "serverPort=8080&SQLserverip=h&SQLserverPort=1&username=u&password=p@ss+w0rd";
  // This password holds a '+' too, yet it is accepted: the refusal of '%' and '+' depends on the
  // form content type, under which they would be escapes.
  auto res = client().Post("/postSetup", literal, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(testing_support::readFile(config), literal);
}

// The size limit acts before the setup is stored, so an oversized body can neither replace nor
// truncate the existing file.
TEST_F(Routes, PostSetupOver8192BytesLeavesTheFileAsItWas) {
  const std::string config = server_.process->dir() + "/config.txt";
  const std::string before = testing_support::readFile(config);
  auto res = client().Post("/postSetup", "serverPort=" + std::string(8200, '1'),
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "{\"message\":\"path error\"}");
  EXPECT_EQ(testing_support::readFile(config), before);
}

// Sixteen setups race to replace config.txt, and whichever wins must be there in full. The bodies
// differ in port and padding letter, so a mixture of two or a shortened one equals none of them.
// The replies are not looked at, but the starting file is not among the bodies either, so at least
// one post has to succeed.
TEST_F(Routes, ConcurrentSetupPostsLeaveOneWholeBody) {
  // The HTTP client keeps function-local static regular expressions; one
  // request here sets them up before the threads share them.
  ASSERT_TRUE(client().Get("/favicon.ico"));
  std::vector<std::thread> posters;
  std::vector<std::string> bodies;
  for (int i = 0; i < 16; ++i)
    bodies.push_back(testing_support::configFor(std::to_string(1000 + i)) +
                     "&pad=" + std::string(6000, static_cast<char>('a' + i)));
  for (const auto& body : bodies)
    posters.emplace_back([&, body] { client().Post("/postSetup", body, "text/plain"); });
  for (auto& p : posters) p.join();
  const std::string stored = testing_support::readFile(server_.process->dir() + "/config.txt");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end()) << stored.size();
}

// Registers a node and posts one reading under the name the first registration receives, ESP0, so
// that both reports have exactly one node to show.
TEST_F(Routes, StatusReportsOverHttp) {
  ASSERT_EQ(client().Get("/BindName?key=" + kBindKey)->body, "success");
  ASSERT_EQ(client()
                .Post("/postData", "Nodename=ESP0&airPressure=1&lumen=2&humidity=3", "text/plain")
                ->status,
            200);
  auto left = client().Get("/GetstatusLeft");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->get_header_value("Content-Type"), "text/plain");
  const auto& db = testing_support::database();
  // Compared only up to "ESP0:" because the life time that follows changes from run to run. The
  // fixed text after it is searched for separately below.
  EXPECT_EQ(left->body.rfind("[server status]\nSQLserver->" + db.host + ":" + db.port +
                                 "\nserver listen to->*:" + std::to_string(server_.port) +
                                 "\n\n[Nodestatus]\nRegister node numbers: 1\n"
                                 "Active node numbers: 1\n\n[life status]\nESP0:",
                             0),
            0u)
      << left->body;
  EXPECT_NE(
      left->body.find("[number of records]\nESP0:1\n\n[average data]\n"
                      "NodeName | airPressure | lumen | humidity\nESP0 | 1.00 | 2.00 | 3.00\n"),
      std::string::npos);
  auto right = client().Get("/GetstatusRight");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->get_header_value("Content-Type"), "text/plain");
  EXPECT_TRUE(
      std::regex_match(right->body, std::regex("\\[Node register time\\]\nESP0:[0-9]{13}\n")))
      << right->body;
}

// A database whose schema was loaded before the archive existed (no
// kiv.nodeblocks) answers every reader of readings as with the table:
// reports, exports, health and charts (from the cache too), and a reset.
TEST_F(Routes, ASchemaFromBeforeTheArchiveAnswersAsBefore) {
  Direct db;
  db.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('ESP0', 1)");
  // Writes 900 readings, 1000 apart in receiveTime. Every third goes to ESP0, which gives it 300,
  // and the other 600 go to "wide", a node that was never registered. Row 7 is not a multiple of
  // 3, so its extreme airPressure of 1e30 lands on "wide".
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) SELECT "
      "1766016000000 + seq * 1000, IF(seq MOD 3 = 0, 'ESP0', 'wide'), IF(seq = 7, 1e30, seq / 7), "
      "seq MOD 11, 2.5 FROM seq_1_to_900");
  // The chart path stands twice on purpose, so that the second request can be answered from the
  // cache. Removing the repeat would drop that check.
  const std::vector<std::string> paths = {"/GetstatusLeft", "/export",
                                          "/export?Nodename=ESP0&format=jsonl",
                                          "/GetSeries?Nodename=ESP0&DATAname=lumen&points=16",
                                          "/GetSeries?Nodename=ESP0&DATAname=lumen&points=16"};
  // Collects one string for each path, in order, and the health report as a last extra entry.
  // Status and body are joined, so a change in either shows up in the comparison.
  auto answers = [&] {
    std::vector<std::string> bodies;
    for (const std::string& path : paths) {
      const auto res = client().Get(path);
      bodies.push_back(res ? std::to_string(res->status) + " " + res->body : "no answer");
    }
    // The health of the nodes once their intervals are learned (in the
    // background), without the time of the answer.
    std::string health = "no answer";
    // Waits up to about 10 seconds (200 rounds of 50 ms) until no node shows a usualInterval of
    // -1. Comparing earlier could set a learned interval against one still pending.
    for (int i = 0; i < 200; ++i) {
      const auto res = client().Get("/GetHealth");
      if (res) health = std::regex_replace(res->body, std::regex("^\\{\"now\":[0-9]+"), "");
      if (health.find("\"usualInterval\":-1") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bodies.push_back(health);
    return bodies;
  };
  const auto with = answers();
  // Makes sure the first round holds real content, with "wide" in both the report and the health.
  // Without this, two rounds failing in the same way would compare as equal.
  ASSERT_EQ(with[0].rfind("200 ", 0), 0u) << with[0];
  ASSERT_NE(with[0].find("\nwide | "), std::string::npos) << with[0];
  ASSERT_NE(with.back().find("\"name\":\"wide\""), std::string::npos) << with.back();
  // A named object, so that it lives until the end of the test: the second round of requests and
  // the reset both run while it exists.
  const testing_support::WithoutBlocksTable before;
  const auto without = answers();
  for (std::size_t i = 0; i < with.size(); ++i)
    EXPECT_EQ(without[i], with[i]) << (i < paths.size() ? paths[i] : "/GetHealth");
  // The client does not follow redirects by default, so the 303 itself is seen here.
  const auto reset = client().Get("/resetGraph");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 303);
  EXPECT_EQ(rowCount(), "0");
  // SUM over an empty table is NULL, which IFNULL turns into 0. The reset has to clear the
  // aggregates as well as the readings.
  EXPECT_EQ(db.scalar("SELECT IFNULL(SUM(readings), 0) FROM kiv.nodeagg"), "0");
}

}  // namespace
