// Alerts against the real server, database and a real HTTP receiver on
// loopback that the test starts: a threshold with a duration through a
// hovering value, a silent node, the receiver down and back, the server
// killed with events in the outbox, the database stopped, and bad rules
// refused by name (from alerts.txt and from the API), and a rule made
// through the API applied to the next reading.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "traffic.h"

namespace {

using testing_support::Direct;
using testing_support::ServerProcess;

// The text of a JSON field of an event: a string's content or a number.
std::string fieldOf(const std::string& json, const std::string& name) {
  const std::string head = "\"" + name + "\":";
  const std::size_t at = json.find(head);
  if (at == std::string::npos) return "<absent>";
  std::size_t from = at + head.size();
  if (json[from] == '"') {
    const std::size_t end = json.find('"', from + 1);
    return json.substr(from + 1, end - from - 1);
  }
  const std::size_t end = json.find_first_of(",}", from);
  return json.substr(from, end - from);
}

// A webhook receiver: records every POST body; answers `status`.
class Receiver {
 public:
  explicit Receiver(int port) : port_(port) {}
  ~Receiver() { stop(); }

  void start() {
    server_ = std::make_unique<httplib::Server>();
    server_->Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(lock_);
      ++posts_;
      res.status = status_;
      if (status_ >= 200 && status_ < 300) {
        EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
        bodies_.push_back(req.body);
        changed_.notify_all();
      }
    });
    httplib::Server* s = server_.get();
    thread_ = std::thread([s, this] { s->listen("127.0.0.1", port_); });
    while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  void answer(int status) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
  }
  // Waits until `n` events were accepted (at most `ms`); returns them all.
  std::vector<std::string> waitFor(std::size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  int posts() {
    std::lock_guard<std::mutex> hold(lock_);
    return posts_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  const int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  int status_ = 200;
  int posts_ = 0;
};

void clearAlertTables() {
  Direct db;
  for (const char* table :
       {"alertrules", "alerthooks", "alertstates", "alertevents", "alertoutbox"})
    db.exec(std::string("DELETE FROM kiv.") + table);
}

bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Alerting : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearTables();
    clearAlertTables();
    port_ = testing_support::freePort();
    receiver_ = std::make_unique<Receiver>(testing_support::freePort());
  }

  // The servers of later tests share the database: they must find no rule,
  // webhook or waiting event of these.
  void TearDown() override {
    server_.reset();
    clearAlertTables();
  }

  // Starts the server and gives it `alerts` as alerts.txt (written after it
  // started, as a change that it reads within a few seconds).
  void startServer(const std::string& alerts) {
    server_ = std::make_unique<ServerProcess>(testing_support::configFor(std::to_string(port_)));
    ASSERT_TRUE(server_->waitUntilListening(port_)) << server_->err();
    testing_support::writeFile(server_->dir() + "/alerts.txt", alerts);
    ASSERT_TRUE(waitUntil([this] { return server_->out().find(" in force") != std::string::npos; }))
        << server_->out();
  }

  void post(const std::string& node, double humidity, double lumen = 1) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    const auto res =
        c.Post("/postData",
               "Nodename=" + node + "&airPressure=1000&lumen=" + std::to_string(lumen) +
                   "&humidity=" + std::to_string(humidity),
               "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }

  // The number of console lines of state changes of `rule`.
  std::size_t changeLines(const std::string& rule) {
    const std::string out = server_->out();
    std::size_t n = 0;
    for (std::size_t at = out.find("[alerts]" + rule + " "); at != std::string::npos;
         at = out.find("[alerts]" + rule + " ", at + 1))
      ++n;
    return n;
  }

  std::string get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    const auto res = c.Get(path.c_str());
    return res ? res->body : "<no reply>";
  }

  int port_ = 0;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Alerting, AThresholdWithADurationFiresOnceAndClearsOnceThroughAHoveringValue) {
  receiver_->start();
  startServer("webhook " + receiver_->url() +
              "\nrule humid node=AL* quantity=humidity above=90 for=1s clear=85\n");
  post("AL1", 91);  // pending
  post("AL1", 89);  // back to ok within the second
  post("AL1", 92);  // pending again
  // A second past the limit without a reading that says otherwise: firing,
  // with the value that began it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  for (const double v : {89.0, 91.0, 86.0, 95.0}) post("AL1", v);  // hovering: still firing
  EXPECT_TRUE(waitUntil([this] {
    return get("/GetAlerts").find("\"firing\":1") != std::string::npos;
  })) << get("/GetAlerts");
  post("AL1", 84);                                                 // back past clear: resolved
  for (const double v : {86.0, 89.0, 84.0, 90.0}) post("AL1", v);  // never past the limit again
  const std::vector<std::string> events = receiver_->waitFor(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no third event follows
  ASSERT_EQ(receiver_->waitFor(2, 0).size(), 2u);
  EXPECT_EQ(fieldOf(events[0], "state"), "firing");
  EXPECT_EQ(fieldOf(events[0], "value"), "92");
  EXPECT_EQ(fieldOf(events[0], "rule"), "humid");
  EXPECT_EQ(fieldOf(events[0], "node"), "AL1");
  EXPECT_EQ(fieldOf(events[0], "quantity"), "humidity");
  EXPECT_NE(fieldOf(events[0], "url").find("/GetGraph?Nodename=AL1&DATAname=humidity&from="),
            std::string::npos);
  EXPECT_EQ(fieldOf(events[1], "state"), "resolved");
  EXPECT_EQ(fieldOf(events[1], "value"), "84");
  EXPECT_NE(fieldOf(events[0], "key"), fieldOf(events[1], "key"));
  EXPECT_LT(std::stoll(fieldOf(events[0], "time")), std::stoll(fieldOf(events[1], "time")));
  // The chart link's time is the reading's: the row with that time is there
  // (readings posted one after another can share a millisecond).
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata WHERE humidity = 92 AND "
                            "receiveTime = " +
                            fieldOf(events[0], "time")),
            "1");
  // pending, ok, pending, firing, resolved: one line each, and one
  // history row each.
  EXPECT_EQ(changeLines("humid"), 5u) << server_->out();
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.alertevents"), "5");
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.alertoutbox"), "0");
  EXPECT_NE(get("/GetAlerts").find("\"firing\":0"), std::string::npos);
}

TEST_F(Alerting, ASilentNodeFiresAfterItsWindowAndResolvesOnItsNextReading) {
  receiver_->start();
  startServer("webhook " + receiver_->url() + "\nrule quiet node=AL2 silent=2s\n");
  post("AL2", 40);
  const std::int64_t last =
      std::stoll(Direct().scalar("SELECT max(receiveTime) FROM kiv.nodedata"));
  std::vector<std::string> events = receiver_->waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fieldOf(events[0], "state"), "firing");
  EXPECT_EQ(fieldOf(events[0], "value"), "<absent>");
  EXPECT_EQ(fieldOf(events[0], "quantity"), "<absent>");
  EXPECT_EQ(std::stoll(fieldOf(events[0], "time")), last + 2000);
  EXPECT_NE(get("/GetAlerts").find("\"rule\":\"quiet\",\"node\":\"AL2\",\"kind\":\"silent\""),
            std::string::npos);
  post("AL2", 41);
  events = receiver_->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(fieldOf(events[1], "state"), "resolved");
}

TEST_F(Alerting, AReceiverDownAndBackGetsEveryEventOnceAndInOrder) {
  receiver_->answer(503);
  receiver_->start();
  startServer("webhook " + receiver_->url() +
              "\nrule bright node=AL3 quantity=lumen above=10 clear=5\n"
              "rule bright4 node=AL4 quantity=lumen above=10 clear=5\n");
  for (const double lumen : {11.0, 4.0, 12.0, 3.0, 13.0}) {
    post("AL3", 40, lumen);
    post("AL4", 40, lumen);
  }
  ASSERT_TRUE(waitUntil([this] { return receiver_->posts() >= 4; }));
  receiver_->answer(200);
  const std::vector<std::string> events = receiver_->waitFor(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(receiver_->waitFor(10, 0).size(), 10u);
  std::map<std::string, std::vector<std::string>> byNode;
  std::set<std::string> keys;
  for (const std::string& e : events) {
    byNode[fieldOf(e, "node")].push_back(fieldOf(e, "state") + " " + fieldOf(e, "value"));
    keys.insert(fieldOf(e, "key"));
  }
  EXPECT_EQ(keys.size(), 10u);
  const std::vector<std::string> expected = {"firing 11", "resolved 4", "firing 12", "resolved 3",
                                             "firing 13"};
  EXPECT_EQ(byNode["AL3"], expected);
  EXPECT_EQ(byNode["AL4"], expected);
}

TEST_F(Alerting, AServerKilledWithEventsInTheOutboxSendsThemAfterItsRestartOnce) {
  const std::string alerts =
      "webhook " + receiver_->url() + "\nrule bright node=AL5 quantity=lumen above=10 clear=5\n";
  startServer(alerts);  // the receiver is not listening yet
  for (const double lumen : {11.0, 4.0, 12.0}) post("AL5", 40, lumen);
  ASSERT_TRUE(
      waitUntil([] { return Direct().scalar("SELECT count(*) FROM kiv.alertoutbox") == "3"; }));
  ASSERT_EQ(server_->stop(SIGKILL), -1);
  receiver_->start();
  startServer(alerts);
  const std::vector<std::string> events = receiver_->waitFor(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(receiver_->waitFor(3, 0).size(), 3u);
  EXPECT_EQ(fieldOf(events[0], "state") + fieldOf(events[1], "state") + fieldOf(events[2], "state"),
            "firingresolvedfiring");
  // The restarted server knew the state: the same value again fires nothing.
  post("AL5", 40, 14);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(receiver_->waitFor(4, 0).size(), 3u);
  EXPECT_EQ(changeLines("bright"), 0u) << server_->out();
}

TEST_F(Alerting, TheDatabaseDownDelaysNotificationsButLosesNone) {
  receiver_->answer(503);
  receiver_->start();
  startServer("webhook " + receiver_->url() +
              "\nrule bright node=AL6 quantity=lumen above=10 clear=5\n");
  for (const double lumen : {11.0, 4.0}) post("AL6", 40, lumen);
  ASSERT_TRUE(waitUntil([this] { return receiver_->posts() >= 1; }));
  testing_support::stopDatabase();
  receiver_->answer(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t whileDown = receiver_->waitFor(2, 0).size();
  testing_support::startDatabase();
  const std::vector<std::string> events = receiver_->waitFor(2, 30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(receiver_->waitFor(3, 0).size(), 2u);
  // A post answered just before the stop may have gone through; none after.
  EXPECT_LE(whileDown, 1u);
  EXPECT_EQ(fieldOf(events[0], "state"), "firing");
  EXPECT_EQ(fieldOf(events[1], "state"), "resolved");
}

TEST_F(Alerting, BadRulesAreRefusedByNameAndTheRulesInForceStay) {
  receiver_->start();
  startServer("webhook " + receiver_->url() + "\nrule keep node=AL7 silent=1h\n");
  testing_support::writeFile(server_->dir() + "/alerts.txt",
                             "rule keep node=AL7 silent=1h\nrule humid node=AL7 quantity=humidity "
                             "above=90 clear=95\n");
  ASSERT_TRUE(waitUntil([this] { return server_->out().find("refused") != std::string::npos; }));
  EXPECT_NE(server_->out().find("[alerts]alerts.txt refused, line 2: clear=95 is above the limit "
                                "90; it would never clear; the rules in force stay"),
            std::string::npos)
      << server_->out();
  std::string rules = get("/GetAlertRules");
  EXPECT_NE(rules.find("\"name\":\"keep\",\"definition\":\"node=AL7 silent=1h\",\"kind\":"
                       "\"silent\",\"provisioned\":true"),
            std::string::npos)
      << rules;
  EXPECT_EQ(rules.find("humid"), std::string::npos);

  httplib::Client c("127.0.0.1", port_);
  struct Case {
    const char* statement;
    int status;
    const char* reply;
  };
  for (const Case& k : std::vector<Case>{
           {"rule too-dry node=AL7 quantity=humidity below=twenty", 400, "below='twenty'"},
           {"rule keep node=AL8 silent", 400, "'keep' is provisioned by alerts.txt"},
           {"rule dry node=AL7 quantity=humidity below=20 for=5m clear=25", 200, "{\"ok\":true}"},
       }) {
    const auto res = c.Post("/postAlertRule", k.statement, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << k.statement;
    EXPECT_NE(res->body.find(k.reply), std::string::npos) << res->body;
  }
  rules = get("/GetAlertRules");
  EXPECT_NE(rules.find("\"name\":\"dry\",\"definition\":\"node=AL7 quantity=humidity below=20 "
                       "for=5m clear=25\",\"kind\":\"threshold\",\"provisioned\":false"),
            std::string::npos)
      << rules;
  auto res = c.Post("/deleteAlertRule?name=keep", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = c.Post("/deleteAlertRule?name=dry", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(get("/GetAlertRules").find("\"dry\""), std::string::npos);
}

// A rule made through the API while none is in force applies to the very
// next reading, posted the moment the rule's reply 200 came (the server
// reads its rules again only a little later).
TEST_F(Alerting, ARuleMadeThroughTheApiAppliesToTheNextReading) {
  receiver_->start();
  startServer("webhook " + receiver_->url() + "\n");
  httplib::Client c("127.0.0.1", port_);
  for (int round = 0; round < 3; ++round) {
    const std::string node = "AL9" + std::to_string(round);
    auto res = c.Post("/postAlertRule",
                      "rule at-once node=" + node + " quantity=humidity above=90 for=0s clear=85",
                      "text/plain");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    post(node, 95);
    const std::vector<std::string> events = receiver_->waitFor(round + 1u, 5000);
    ASSERT_EQ(events.size(), round + 1u) << "round " << round << "\n" << server_->out();
    EXPECT_EQ(fieldOf(events.back(), "node"), node);
    EXPECT_EQ(fieldOf(events.back(), "state"), "firing");
    res = c.Post("/deleteAlertRule?name=at-once", "", "text/plain");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // The server has read the rules again and holds none.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
}

}  // namespace
