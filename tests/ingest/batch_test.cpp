// Batched uploads: the batch reader on its own, then "/postBatch" over HTTP
// against the real server and database: whole-batch refusal, limits, the
// node's own times, resends by key (also across a database SIGKILL), and
// late readings in the status report and the chart.
#include "ingest/batch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support.h"
#include "traffic.h"

namespace {

using testing_support::Direct;
using testing_support::RunningServer;

constexpr std::int64_t kArrival = 1766000000000;

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string line(const std::string& node, int lumen, const std::string& extra = "") {
  return "Nodename=" + node + "&airPressure=1013.25&lumen=" + std::to_string(lumen) +
         "&humidity=40" + extra + "\n";
}

struct ParseCase {
  const char* name;
  std::string body;
  ParsedBatch::Kind kind;
  std::string reason;               // for bad and tooLarge
  std::vector<std::int64_t> times;  // for ok: the stored time of each reading
};

TEST(ParseBatch, ReadsGoodLinesAndNamesTheFirstBadOne) {
  const std::string good = line("A", 1);
  const std::vector<ParseCase> cases = {
      {"arrival time by default", good + good, ParsedBatch::Kind::ok, "", {kArrival, kArrival}},
      {"own time and ago",
       line("A", 1, "&time=1765000000000") + line("A", 2, "&ago=1500") + line("A", 3, "&ago=0"),
       ParsedBatch::Kind::ok,
       "",
       {1765000000000, kArrival - 1500, kArrival}},
      {"time at the future tolerance",
       line("A", 1, "&time=" + std::to_string(kArrival + 60000)),
       ParsedBatch::Kind::ok,
       "",
       {kArrival + 60000}},
      {"CR LF, blank lines and no last line end",
       "\r\n" + line("A", 1, "\r") + "\n" + line("A", 2).substr(0, line("A", 2).size() - 1),
       ParsedBatch::Kind::ok,
       "",
       {kArrival, kArrival}},
      {"JSON-like line",
       R"({"Nodename": "J", "airPressure": -1.5e3, "lumen": .5, "humidity": 7.})"
       "\n",
       ParsedBatch::Kind::ok,
       "",
       {kArrival}},
      {"missing field",
       good + "Nodename=A&airPressure=1&lumen=2\n",
       ParsedBatch::Kind::bad,
       "line 2: missing humidity",
       {}},
      {"empty field",
       "Nodename=A&airPressure=&lumen=2&humidity=3\n",
       ParsedBatch::Kind::bad,
       "line 1: missing airPressure",
       {}},
      {"missing name",
       good + good + "airPressure=1&lumen=2&humidity=3\n",
       ParsedBatch::Kind::bad,
       "line 3: missing Nodename",
       {}},
      {"non-number",
       good + "Nodename=A&airPressure=1&lumen=12abc&humidity=3\n",
       ParsedBatch::Kind::bad,
       "line 2: lumen is not a number",
       {}},
      {"infinite number",
       "Nodename=A&airPressure=1e999&lumen=2&humidity=3\n",
       ParsedBatch::Kind::bad,
       "line 1: airPressure is not a number",
       {}},
      {"hex number",
       "Nodename=A&airPressure=0x10&lumen=2&humidity=3\n",
       ParsedBatch::Kind::bad,
       "line 1: airPressure is not a number",
       {}},
      {"future time",
       good + line("A", 1, "&time=" + std::to_string(kArrival + 60001)),
       ParsedBatch::Kind::bad,
       "line 2: time lies more than 60000 ms in the future",
       {}},
      {"time not whole",
       line("A", 1, "&time=17.5"),
       ParsedBatch::Kind::bad,
       "line 1: time is not a whole number of milliseconds",
       {}},
      {"negative ago",
       line("A", 1, "&ago=-5"),
       ParsedBatch::Kind::bad,
       "line 1: ago is not a whole number of milliseconds",
       {}},
      {"ago before 1970",
       line("A", 1, "&ago=" + std::to_string(kArrival + 1)),
       ParsedBatch::Kind::bad,
       "line 1: ago reaches before 1970",
       {}},
      {"time and ago",
       line("A", 1, "&time=1&ago=1"),
       ParsedBatch::Kind::bad,
       "line 1: both time and ago",
       {}},
      {"control byte in name",
       "Nodename=A\tB&airPressure=1&lumen=2&humidity=3\n",
       ParsedBatch::Kind::bad,
       "line 1: Nodename holds a control byte",
       {}},
      {"name too long",
       line(std::string(256, 'n'), 1),
       ParsedBatch::Kind::bad,
       "line 1: Nodename longer than 255 bytes",
       {}},
      {"line over the limit",
       good + line("A", 1, "&note=" + std::string(1000, 'x')),
       ParsedBatch::Kind::bad,
       "line 2: longer than 1024 bytes",
       {}},
      {"lines ended by CR alone, CR LF and LF",
       "Nodename=A&airPressure=1&lumen=1&humidity=1&ago=3\rNodename=A&airPressure=1&lumen=2&"
       "humidity=1&ago=2\r\nNodename=A&airPressure=1&lumen=3&humidity=1&ago=1\n\r\r",
       ParsedBatch::Kind::ok,
       "",
       {kArrival - 3, kArrival - 2, kArrival - 1}},
      {"a bad line after CR alone is named by its number",
       good + "\r" + "Nodename=A\r",
       ParsedBatch::Kind::bad,
       "line 3: missing airPressure",
       {}},
      {"a key given twice",
       "Nodename=A&airPressure=1&lumen=2&humidity=3&lumen=4\n",
       ParsedBatch::Kind::bad,
       "line 1: lumen given twice",
       {}},
      {"a key given twice in a JSON-like line",
       good + R"({"Nodename": "A", "Nodename": "B", "airPressure": 1, "lumen": 2, "humidity": 3})",
       ParsedBatch::Kind::bad,
       "line 2: Nodename given twice",
       {}},
      {"time=0",
       line("A", 1, "&time=0"),
       ParsedBatch::Kind::bad,
       "line 1: time lies before 2000-01-01",
       {}},
      {"time just before 2000-01-01",
       line("A", 1, "&time=946684799999"),
       ParsedBatch::Kind::bad,
       "line 1: time lies before 2000-01-01",
       {}},
      {"time at 2000-01-01",
       line("A", 1, "&time=946684800000"),
       ParsedBatch::Kind::ok,
       "",
       {946684800000}},
      {"ago equal to now",
       line("A", 1, "&ago=" + std::to_string(kArrival)),
       ParsedBatch::Kind::bad,
       "line 1: ago reaches before 2000-01-01",
       {}},
      {"no readings", "\n\r\n\n", ParsedBatch::Kind::bad, "batch holds no readings", {}},
      {"empty body", "", ParsedBatch::Kind::bad, "batch holds no readings", {}},
  };
  for (const ParseCase& c : cases) {
    const ParsedBatch batch = parseBatch(c.body, kArrival);
    EXPECT_EQ(batch.kind, c.kind) << c.name << ": " << batch.reason;
    if (c.kind != ParsedBatch::Kind::ok) {
      EXPECT_EQ(batch.reason, c.reason) << c.name;
      EXPECT_TRUE(batch.readings.empty()) << c.name;
      continue;
    }
    std::vector<std::int64_t> times;
    for (const BatchReading& r : batch.readings) times.push_back(r.receiveTime);
    EXPECT_EQ(times, c.times) << c.name;
  }
}

// After the server's wall clock stepped back an hour, the bound for "now"
// (util/clock.h) still lies an hour later: a node with a correct clock is
// not told its reading lies in the future.
TEST(ParseBatch, OwnTimesAreJudgedAgainstTheBoundNotTheSteppedClock) {
  const std::int64_t stepped = kArrival - 3600000;
  const std::string now = line("A", 1, "&time=" + std::to_string(kArrival));
  const ParsedBatch kept = parseBatch(now, stepped, kArrival);
  ASSERT_EQ(kept.kind, ParsedBatch::Kind::ok) << kept.reason;
  EXPECT_EQ(kept.readings.at(0).receiveTime, kArrival);
  EXPECT_EQ(parseBatch(now, stepped).reason, "line 1: time lies more than 60000 ms in the future")
      << "judged against the stepped clock alone";
  EXPECT_EQ(
      parseBatch(line("A", 1, "&time=" + std::to_string(kArrival + 60001)), stepped, kArrival).kind,
      ParsedBatch::Kind::bad);
}

TEST(ParseBatch, LineLimitCountsLinesNotReadings) {
  std::string body;
  for (std::size_t i = 0; i < kBatchMaxLines; ++i) body += line("A", static_cast<int>(i));
  EXPECT_EQ(parseBatch(body, kArrival).kind, ParsedBatch::Kind::ok);
  EXPECT_EQ(parseBatch(body, kArrival).readings.size(), kBatchMaxLines);
  const ParsedBatch over = parseBatch(body + line("A", 0), kArrival);
  EXPECT_EQ(over.kind, ParsedBatch::Kind::tooLarge);
  EXPECT_EQ(over.reason, "batch over 10000 lines");
}

class PostBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearTables();
    Direct().exec("DELETE FROM kiv.batchkeys");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port);
    c.set_read_timeout(30, 0);
    return c;
  }

  httplib::Result post(const std::string& body, const std::string& key = "") {
    return client().Post(key.empty() ? "/postBatch" : ("/postBatch?batch=" + key).c_str(), body,
                         "text/plain");
  }

  std::string rows() { return Direct().scalar("SELECT count(*) FROM kiv.nodedata"); }

  RunningServer server_;
};

TEST_F(PostBatch, StoresEveryLineWithItsOwnTime) {
  std::string body;
  for (int i = 0; i < 1000; ++i)
    body += line("B" + std::to_string(i % 3), i, "&ago=" + std::to_string(1000 * (1000 - i)));
  body += line("C", 7, "&time=1700000000123");
  ASSERT_GT(body.size(), 8192u) << "the batch should be larger than a form body may be";
  const std::int64_t before = wallMs();
  const auto res = post(body);
  const std::int64_t after = wallMs();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "1001 readings stored\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(rows(), "1001");
  Direct db;
  EXPECT_EQ(db.rows("SELECT receiveTime, Nodename, airPressure, lumen, humidity FROM "
                    "kiv.nodedata WHERE Nodename = 'C'"),
            (std::vector<std::vector<std::string>>{{"1700000000123", "C", "1013.25", "7", "40"}}));
  // ago counts back from the arrival, which lies between before and after.
  const std::int64_t newest =
      std::stoll(db.scalar("SELECT receiveTime FROM kiv.nodedata WHERE lumen = 999"));
  EXPECT_GE(newest, before - 1000);
  EXPECT_LE(newest, after - 1000);
  EXPECT_EQ(db.scalar("SELECT max(receiveTime) - min(receiveTime) FROM kiv.nodedata WHERE "
                      "Nodename <> 'C'"),
            "999000");
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT id) FROM kiv.nodedata"), "1001");
}

TEST_F(PostBatch, RefusesTheWholeBatchAndSaysWhy) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    std::string key;
    int status;
    std::string reply;
  };
  const std::string good = line("R", 1) + line("R", 2) + line("R", 3);
  std::string tooMany;
  for (std::size_t i = 0; i <= kBatchMaxLines; ++i) tooMany += "Nodename=R&airPressure=1\n";
  const std::vector<Case> cases = {
      {"bad fourth line", good + "Nodename=R&airPressure=x&lumen=1&humidity=1\n" + good,
       "text/plain", "", 400, "line 4: airPressure is not a number\n"},
      {"future time", good + line("R", 4, "&time=99999999999999"), "text/plain", "", 400,
       "line 4: time lies more than 60000 ms in the future\n"},
      {"too many lines", tooMany, "text/plain", "", 413, "batch over 10000 lines\n"},
      {"form body", good, "application/x-www-form-urlencoded", "", 415,
       "send the batch as text/plain\n"},
      {"bad key", good, "text/plain", "a%20b", 400,
       "batch key should be 1 to 64 printable ASCII characters\n"},
      {"long key", good, "text/plain", std::string(65, 'k'), 400,
       "batch key should be 1 to 64 printable ASCII characters\n"},
  };
  for (const Case& c : cases) {
    const std::string path = c.key.empty() ? "/postBatch" : "/postBatch?batch=" + c.key;
    const auto res = client().Post(path.c_str(), c.body, c.contentType.c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.reply) << c.name;
  }
  // A page of another site cannot store readings through a browser.
  const auto crossSite =
      client().Post("/postBatch", {{"Origin", "http://elsewhere.example"}}, good, "text/plain");
  ASSERT_TRUE(crossSite);
  EXPECT_EQ(crossSite->status, 403);
  EXPECT_EQ(rows(), "0");
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.batchkeys"), "0");
}

TEST_F(PostBatch, AResendByKeyIsAnsweredAsTheFirstTimeAndStoresNothing) {
  const std::string body = line("K", 1) + line("K", 2);
  const auto first = post(body, "node-K-0001");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "2 readings stored\n");
  EXPECT_FALSE(first->has_header("X-Batch-Repeat"));

  // The resend of the same body is a repeat of the stored batch.
  const auto again = post(body, "node-K-0001");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "2 readings stored\n");
  EXPECT_EQ(again->get_header_value("X-Batch-Repeat"), "1");
  EXPECT_EQ(rows(), "2");

  // Another key, and a batch without one, store again.
  EXPECT_EQ(post(body, "node-K-0002")->body, "2 readings stored\n");
  EXPECT_EQ(post(body)->body, "2 readings stored\n");
  EXPECT_EQ(post(body)->body, "2 readings stored\n");
  EXPECT_EQ(rows(), "8");

  // A key older than 24 hours names a new batch; keys stored more than 24
  // hours ago are purged by the next keyed batch.
  Direct db;
  db.exec("UPDATE kiv.batchkeys SET storedAt = storedAt - 86400001");
  db.exec("INSERT INTO kiv.batchkeys (batchKey, storedAt, readings) VALUES ('stale', 1, 5)");
  const auto late = post(line("K", 4), "node-K-0001");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "1 readings stored\n");
  EXPECT_FALSE(late->has_header("X-Batch-Repeat"));
  EXPECT_EQ(rows(), "9");
  EXPECT_EQ(db.rows("SELECT batchKey, readings FROM kiv.batchkeys"),
            (std::vector<std::vector<std::string>>{{"node-K-0001", "1"}}));
}

// A key names one batch, byte for byte: another body under a key used in
// the last 24 hours (another node's batch, a node whose counter started
// again, someone posting predictable keys first) is refused with 409 and a
// reason, and stores nothing; the first body's resend stays a repeat.
TEST_F(PostBatch, AKeyBelongsToItsBodyAndAnotherBodyIsRefused) {
  const std::string first = line("N1", 1) + line("N1", 2) + line("N1", 3);
  const auto stored = post(first, "k-1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->body, "3 readings stored\n");
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"another node's batch", line("N2", 1) + line("N2", 2) + line("N2", 3), 409},
      {"a restarted counter: one value differs", line("N1", 1) + line("N1", 2) + line("N1", 4),
       409},
      {"one line more", first + line("N1", 4), 409},
      {"the first body again", first, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = post(c.body, "k-1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(res->body,
                "batch not stored: key k-1 names another batch (a key stands for one body, "
                "byte for byte); send this batch under a new key\n");
      EXPECT_FALSE(res->has_header("X-Batch-Repeat"));
    } else {
      EXPECT_EQ(res->body, "3 readings stored\n");
      EXPECT_EQ(res->get_header_value("X-Batch-Repeat"), "1");
    }
  }
  Direct db;
  EXPECT_EQ(db.rows("SELECT Nodename, lumen FROM kiv.nodedata ORDER BY lumen"),
            (std::vector<std::vector<std::string>>{{"N1", "1"}, {"N1", "2"}, {"N1", "3"}}));
  // A key stored before keys carried digests matches any body, as before.
  db.exec("UPDATE kiv.batchkeys SET bodyDigest = NULL");
  const auto old = post(line("N2", 9), "k-1");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_EQ(old->get_header_value("X-Batch-Repeat"), "1");
  // Another node's batch under its own key is stored.
  const auto own = post(line("N2", 1), "k-2");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "1 readings stored\n");
}

TEST_F(PostBatch, OneKeySentByManyClientsAtOnceIsStoredOnce) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += line("M", i);
  constexpr int kClients = 8;
  // The HTTP client's own regular expressions are set up on first use; one
  // request here sets them up before the threads share them.
  ASSERT_TRUE(client().Get("/GetBindKey"));
  std::vector<std::thread> clients;
  std::vector<std::string> replies(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const auto res = post(body, "same-key");
      replies[c] = res ? std::to_string(res->status) + " " + res->body : "no reply";
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, "200 200 readings stored\n");
  EXPECT_EQ(rows(), "200");
}

TEST_F(PostBatch, LateReadingsCountInTheStatusReportAndTheChart) {
  // Readings of an hour ago arrive after a current one.
  ASSERT_EQ(client()
                .Post("/postData", "Nodename=L&airPressure=1000&lumen=10&humidity=50", "text/plain")
                ->status,
            200);
  std::string late;
  for (int i = 0; i < 3; ++i)
    late += "Nodename=L&airPressure=1003&lumen=" + std::to_string(20 + i) +
            "&humidity=60&ago=" + std::to_string(3600000 - i) + "\n";
  ASSERT_EQ(post(late)->status, 200);
  const auto status = client().Get("/GetstatusLeft");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\n[number of records]\nL:4\n"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("\nL | 1002.25 | 18.25 | 57.50\n"), std::string::npos)
      << status->body;
  const auto chart = client().Get("/GetGraph?DATAname=lumen&Nodename=L");
  ASSERT_TRUE(chart);
  // The line's data: the last array the page opens with "data: [".
  const std::size_t open = chart->body.rfind("data: [");
  ASSERT_NE(open, std::string::npos);
  const std::size_t from = open + 7;
  std::string values = chart->body.substr(from, chart->body.find(']', from) - from);
  std::multiset<std::string> drawn;
  for (std::size_t at = 0; at <= values.size();) {
    const std::size_t comma = std::min(values.find(',', at), values.size());
    drawn.insert(values.substr(at, comma - at));
    at = comma + 1;
  }
  EXPECT_EQ(drawn, (std::multiset<std::string>{"10", "20", "21", "22"})) << values;
}

constexpr int kKillLines = 20;

// The body of batch `b` of client `c`: kKillLines readings of node S<c>, the
// batch number as lumen and the line number as humidity.
std::string killBody(int c, int b, int lines = kKillLines) {
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += "Nodename=S" + std::to_string(c) + "&airPressure=1&lumen=" + std::to_string(b) +
            "&humidity=" + std::to_string(i) + "\n";
  return text;
}

// Runs `clients` threads that call post(client, cli, batch) for batch = 0,
// 1, ... until `endAt`, while the database is killed 3 s after the start and
// started again 3 s later.
void underDatabaseKill(int port, int clients, std::int64_t endAfterMs,
                       const std::function<void(int, httplib::Client&, int, std::int64_t)>& post) {
  const std::int64_t t0 = testing_support::nowMs();
  const std::int64_t killAt = t0 + 3000, restartAt = t0 + 6000, endAt = t0 + endAfterMs;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30, 0);
      cli.set_connection_timeout(5, 0);
      for (int b = 0; testing_support::nowMs() < endAt; ++b) post(c, cli, b, endAt);
    });
  }
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(killAt)));
  testing_support::stopDatabase(/*hard=*/true);
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(restartAt)));
  testing_support::startDatabase();
  for (std::thread& t : threads) t.join();
}

// Returns, per (node, batch), how many readings are stored; fails the test
// for a batch stored in part or with a line twice.
std::map<std::pair<std::string, int>, int> storedBatches() {
  std::map<std::pair<std::string, int>, int> stored;
  for (const auto& row : Direct().rows(
           "SELECT Nodename, CAST(lumen AS UNSIGNED), count(*), count(DISTINCT humidity), "
           "max(humidity) + 1 FROM kiv.nodedata GROUP BY Nodename, lumen")) {
    EXPECT_EQ(row[2], row[3]) << row[0] << "/" << row[1] << " holds a line twice";
    EXPECT_EQ(row[2], row[4]) << row[0] << "/" << row[1] << " stored in part";
    stored[{row[0], std::stoi(row[1])}] = std::stoi(row[2]);
  }
  return stored;
}

// Keyed batches posted and resent until acknowledged while the database is
// killed and started again: every acknowledged batch is stored exactly once
// and whole, no batch is stored in part, and a resend of an acknowledged
// batch stores nothing.
TEST_F(PostBatch, ResendsAcrossADatabaseKillStoreEachBatchExactlyOnce) {
  constexpr int kClients = 6;
  std::vector<std::map<int, bool>> acknowledged(kClients);
  testing_support::Tally tally;
  const std::string stored20 = std::to_string(kKillLines) + " readings stored\n";
  underDatabaseKill(
      server_.port, kClients, 14000, [&](int c, httplib::Client& cli, int b, std::int64_t endAt) {
        const std::string path = "/postBatch?batch=S" + std::to_string(c) + "-" + std::to_string(b);
        bool ok = false;
        while (!ok && testing_support::nowMs() < endAt) {
          const auto res = cli.Post(path.c_str(), killBody(c, b), "text/plain");
          tally.add(res ? res->status : 0);
          ok = res && res->status == 200 && res->body == stored20;
          if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        acknowledged[c][b] = ok;
      });

  // The lost-reply case: every acknowledged batch sent once more.
  long acked = 0;
  for (int c = 0; c < kClients; ++c) {
    for (const auto& [b, ok] : acknowledged[c]) {
      if (!ok) continue;
      ++acked;
      const auto res = post(killBody(c, b), "S" + std::to_string(c) + "-" + std::to_string(b));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, stored20);
    }
  }
  const auto stored = storedBatches();
  long lost = 0;
  for (int c = 0; c < kClients; ++c) {
    for (const auto& [b, ok] : acknowledged[c]) {
      if (ok && stored.count({"S" + std::to_string(c), b}) == 0) ++lost;
    }
  }
  std::cout << "[figure] batch-db-kill-keyed: requests=" << tally.total() << " replies "
            << tally.text() << " batches_acknowledged=" << acked
            << " batches_stored=" << stored.size() << " lost=" << lost << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_GT(tally.count(503), 0) << "the outage was not seen: " << tally.text();
  EXPECT_GT(acked, 2 * kClients);
  // Stored without acknowledgement happens only for a batch whose every try
  // was cut short at the end; each client has at most one such batch.
  EXPECT_LE(stored.size(), static_cast<std::size_t>(acked + kClients));
}

// Batches without a key, each posted once, small ones (one statement) and
// large ones (a transaction of two statements): a 200 means stored whole, a
// "not stored" means absent, and only "may not be stored" leaves it open.
TEST_F(PostBatch, UnkeyedBatchesAcrossADatabaseKillAreStoredWholeOrNotAtAll) {
  constexpr int kClients = 6;
  const int large = static_cast<int>(kBatchRowsPerStatement) + 200;
  std::vector<std::map<int, std::string>> replies(kClients);
  testing_support::Tally tally;
  underDatabaseKill(
      server_.port, kClients, 12000, [&](int c, httplib::Client& cli, int b, std::int64_t) {
        const auto res =
            cli.Post("/postBatch", killBody(c, b, c < 2 ? large : kKillLines), "text/plain");
        tally.add(res ? res->status : 0);
        replies[c][b] = res ? std::to_string(res->status) + " " + res->body : "none";
        if (!res || res->status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
  const auto stored = storedBatches();
  long ok = 0, notStored = 0, open = 0;
  for (int c = 0; c < kClients; ++c) {
    const int lines = c < 2 ? large : kKillLines;
    for (const auto& [b, reply] : replies[c]) {
      const auto it = stored.find({"S" + std::to_string(c), b});
      const int rows = it == stored.end() ? 0 : it->second;
      if (reply == "200 " + std::to_string(lines) + " readings stored\n") {
        ++ok;
        EXPECT_EQ(rows, lines) << c << "/" << b;
      } else if (reply.rfind("503 batch not stored: ", 0) == 0) {
        ++notStored;
        EXPECT_EQ(rows, 0) << c << "/" << b << " stored after: " << reply;
      } else {
        ++open;
        EXPECT_TRUE(reply.rfind("503 batch may not be stored: ", 0) == 0 || reply == "none")
            << reply;
      }
    }
  }
  std::cout << "[figure] batch-db-kill-unkeyed: requests=" << tally.total() << " replies "
            << tally.text() << " stored=" << ok << " not_stored=" << notStored
            << " outcome_open=" << open << std::endl;
  EXPECT_GT(notStored, 0) << "the outage was not seen: " << tally.text();
  EXPECT_GT(ok, 2 * kClients);
}

}  // namespace
