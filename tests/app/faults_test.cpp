// Faults against the real server and database: the database killed and
// restarted under load, a database that is gone at start or goes away later,
// and clients that stall half-way through a request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "html.h"
#include "http/front_door.h"
#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using namespace testing_support;

const std::string kForm = "application/x-www-form-urlencoded";

// Restarts the database when a test ends while it is down, so that later
// tests find it running.
class DatabaseGuard {
 public:
  void down(bool hard) {
    stopDatabase(hard);
    down_ = true;
  }
  void up() {
    startDatabase();
    down_ = false;
  }
  ~DatabaseGuard() {
    if (down_) startDatabase();
  }

 private:
  bool down_ = false;
};

void figure(const std::string& line) { std::cout << "[figure] " << line << std::endl; }

// One "/postData" as a client saw it.
struct Post {
  int client;
  int seq;
  std::int64_t start;
  std::int64_t end;
  int status;
};

TEST(DatabaseKilled, EveryPostAnsweredAndTheTableHoldsExactlyTheAcknowledgedReadings) {
  clearTables();
  RunningServer server;
  ASSERT_TRUE(server.process->pid() > 0);
  DatabaseGuard db;

  constexpr int kClients = 32;
  const std::int64_t t0 = nowMs();
  const std::int64_t killAt = t0 + 8000, restartAt = t0 + 13000, endAt = t0 + 30000;
  std::vector<std::vector<Post>> posts(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(30, 0);
      cli.set_connection_timeout(5, 0);
      for (int seq = 0; nowMs() < endAt; ++seq) {
        const std::string body = "Nodename=F" + std::to_string(c) +
                                 "&airPressure=1000&lumen=" + std::to_string(seq) + "&humidity=50";
        Post p{c, seq, nowMs(), 0, 0};
        const auto res = cli.Post("/postData", body, kForm);
        p.end = nowMs();
        p.status = res ? res->status : 0;
        posts[c].push_back(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(killAt)));
  const std::int64_t killStart = nowMs();
  db.down(true);
  const std::int64_t downAt = nowMs();
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(restartAt)));
  const std::int64_t restartStart = nowMs();
  db.up();
  const std::int64_t upAt = nowMs();
  for (std::thread& t : clients) t.join();

  Tally tally;
  std::set<std::pair<std::string, std::string>> acknowledged;
  long outageNot503 = 0, lateFailures = 0;
  std::int64_t last503 = 0, firstOkAfterUp = -1;
  for (const auto& list : posts) {
    for (const Post& p : list) {
      tally.add(p.status);
      if (p.status == 200)
        acknowledged.insert({"F" + std::to_string(p.client), std::to_string(p.seq)});
      if (p.start >= downAt && p.end <= restartStart && p.status != 503) outageNot503++;
      if (p.status == 503) last503 = std::max(last503, p.end);
      if (p.status == 200 && p.start >= upAt && (firstOkAfterUp < 0 || p.end < firstOkAfterUp))
        firstOkAfterUp = p.end;
      if (p.start >= upAt + 5000 && p.status != 200) lateFailures++;
    }
  }
  std::set<std::pair<std::string, std::string>> stored;
  {
    Direct direct;
    for (const auto& row :
         direct.rows("SELECT Nodename, CAST(lumen AS UNSIGNED) FROM kiv.nodedata"))
      stored.insert({row[0], row[1]});
  }
  std::vector<std::pair<std::string, std::string>> lost, extra;
  std::set_difference(acknowledged.begin(), acknowledged.end(), stored.begin(), stored.end(),
                      std::back_inserter(lost));
  std::set_difference(stored.begin(), stored.end(), acknowledged.begin(), acknowledged.end(),
                      std::back_inserter(extra));

  figure("db-kill: requests=" + std::to_string(tally.total()) + " replies " + tally.text() +
         " kill_ms=" + std::to_string(downAt - killStart) +
         " outage_ms=" + std::to_string(upAt - downAt) +
         " first_200_after_up_ms=" + std::to_string(firstOkAfterUp - upAt) +
         " last_503_after_up_ms=" + std::to_string(last503 - upAt) + " rows_expected=" +
         std::to_string(acknowledged.size()) + " rows_found=" + std::to_string(stored.size()) +
         " lost=" + std::to_string(lost.size()) + " extra=" + std::to_string(extra.size()));

  EXPECT_EQ(tally.count(0), 0) << "requests without a reply";
  EXPECT_EQ(tally.count(200) + tally.count(503), tally.total()) << tally.text();
  EXPECT_GT(tally.count(503), 0) << "the outage was not seen";
  EXPECT_EQ(outageNot503, 0) << "posts during the outage that did not get 503";
  EXPECT_GE(firstOkAfterUp, upAt) << "no post succeeded after the restart";
  EXPECT_LE(firstOkAfterUp - upAt, 5000);
  EXPECT_EQ(lateFailures, 0) << "posts failed more than 5 s after the restart";
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged readings are missing, e.g. "
                            << (lost.empty() ? "" : lost[0].first + "/" + lost[0].second);
  EXPECT_TRUE(extra.empty()) << extra.size() << " readings stored without a 200, e.g. "
                             << (extra.empty() ? "" : extra[0].first + "/" + extra[0].second);
  EXPECT_EQ(::kill(server.process->pid(), 0), 0) << "the server ended";
}

// The routes and what each answers while the database is unreachable.
struct RouteCase {
  const char* method;
  std::string path;
  std::string body;
  int statusWithoutDatabase;
};

std::vector<RouteCase> everyRoute() {
  return {
      {"POST", "/postData", "Nodename=G0&airPressure=1&lumen=2&humidity=3", 503},
      {"POST", "/postSetup", configFor("1"), 200},
      {"GET", "/BindName?key=" + std::string(kDefaultBindKey), "", 503},
      {"GET", "/GetGraph?DATAname=lumen&Nodename=G0", "", 200},
      {"GET", "/resetGraph", "", 503},
      {"GET", "/NewName", "", 503},
      {"GET", "/GetNodeNameList", "", 200},
      {"GET", "/GetBindKey", "", 200},
      {"GET", "/GetstatusLeft", "", 200},
      {"GET", "/GetstatusRight", "", 200},
      {"GET", "/index.css", "", 200},
      {"GET", "/favicon.ico", "", 200},
      {"GET", "/status.html", "", 200},
      {"GET", "/setup.html", "", 200},
      {"GET", "/", "", 200},
  };
}

int request(httplib::Client& cli, const RouteCase& route, std::string* body = nullptr) {
  const auto res = route.method == std::string("POST")
                       ? cli.Post(route.path.c_str(), route.body, kForm)
                       : cli.Get(route.path.c_str());
  if (!res) return 0;
  if (body != nullptr) *body = res->body;
  return res->status;
}

TEST(DatabaseGone, EveryRouteAnswersAndNoConnectionIsLeftOut) {
  clearTables();
  RunningServer server;
  DatabaseGuard db;
  httplib::Client cli("127.0.0.1", server.port);
  cli.set_read_timeout(20, 0);

  db.down(false);
  // Three rounds one request at a time: a connection kept out of the pool on
  // any path would leave fewer idle ones each time and, from the fifth, make
  // the pool grow, which it announces with its new size on a line of its own.
  for (int round = 0; round < 3; ++round) {
    for (const RouteCase& route : everyRoute()) {
      std::string body;
      EXPECT_EQ(request(cli, route, &body), route.statusWithoutDatabase)
          << route.method << " " << route.path;
      if (route.path == "/GetNodeNameList") {
        EXPECT_EQ(body, "") << route.path;
      }
      // A failure is reported as one, never as a name or a redirect.
      if (route.path == "/NewName") {
        EXPECT_EQ(body, "no name: database unavailable\n");
      }
      if (route.path == "/resetGraph") {
        EXPECT_EQ(body, "readings not deleted: database unavailable\n");
      }
      if (route.path == "/") {
        EXPECT_EQ(body, getIndexHTML(""));
      }
      if (route.path.rfind("/GetGraph", 0) == 0) {
        EXPECT_EQ(body, getGraphContent("", ""));
      }
    }
  }

  // Refused at start: with the database gone a new server does not serve.
  {
    const int port = freePort();
    ServerProcess refused(configFor(std::to_string(port)));
    EXPECT_EQ(refused.waitForExit(15000), 0);
    EXPECT_EQ(refused.out(), "[error]errormessage:database connect error\n");
  }

  db.up();
  httplib::Client after("127.0.0.1", server.port);
  after.set_read_timeout(20, 0);
  for (const RouteCase& route : everyRoute()) {
    EXPECT_EQ(request(after, route),
              route.method == std::string("GET") && route.path == "/resetGraph" ? 303 : 200)
        << route.method << " " << route.path << " after the database came back";
  }
  EXPECT_EQ(::kill(server.process->pid(), 0), 0) << "the server ended";
  const std::string out = server.process->out();
  EXPECT_EQ(out.find("\n16\n"), std::string::npos) << "the pool grew: a connection was kept";
  figure("db-gone: routes=" + std::to_string(everyRoute().size()) +
         " rounds_without_database=3 server_db_links_after=" +
         std::to_string(connectionsTo(server.process->pid(), std::stoi(database().port))));
}

// Starts kiv-server as a machine with two processors sees itself: two
// processors online (so the library's worker count is 8) and only two to
// run on. The server reads its processor count from the kernel's list of
// online processors, which a private mount namespace can change for it alone;
// nothing else in the server is touched.
class TwoCoreServer {
 public:
  TwoCoreServer() : port(freePort()) {
    dir_ = makeTempDir();
    writeFile(dir_ + "/online", "0-1\n");
    const std::string launcher = dir_ + "/kiv-server-2core";
    writeFile(launcher,
              "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$1\" "
              "/sys/devices/system/cpu/online && exec taskset -c 0,1 \"$2\"' sh '" +
                  dir_ + "/online' '" + std::getenv("KIV_SERVER_BIN") + "'\n");
    ::chmod(launcher.c_str(), 0755);
    const std::string real = std::getenv("KIV_SERVER_BIN");
    ::setenv("KIV_SERVER_BIN", launcher.c_str(), 1);
    process = std::make_unique<ServerProcess>(configFor(std::to_string(port)));
    ::setenv("KIV_SERVER_BIN", real.c_str(), 1);
    if (!process->waitUntilListening(port))
      ADD_FAILURE() << "the server did not come up: " << process->out() << process->err();
  }
  ~TwoCoreServer() {
    process.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int port;
  std::unique_ptr<ServerProcess> process;

 private:
  std::string dir_;
};

const std::string kHalfRequest = "GET /GetBindKey HTTP/1.1\r\nHost: 127.0.0.1\r\n";

std::vector<std::unique_ptr<RawConnection>> stall(int port, int count) {
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    if (c->connected()) c->send(kHalfRequest);
    stalled.push_back(std::move(c));
  }
  return stalled;
}

// Milliseconds until a complete request on a new connection is answered, or
// -1 when it is not answered within `limitMs`.
std::int64_t serveTime(int port, int limitMs) {
  RawConnection c(port);
  const std::int64_t start = nowMs();
  if (!c.connected() ||
      !c.send("GET /GetBindKey HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return -1;
  const std::string reply = c.readReply(limitMs);
  return statusOf(reply) == 200 ? nowMs() - start : -1;
}

TEST(StalledClients, OthersAreServedAndEachStallEndsWithTheReadTimeout) {
  clearTables();
  TwoCoreServer server;
  const pid_t pid = server.process->pid();
  const ProcessStats resting = statsOf(pid);

  auto stalled = stall(server.port, 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Other clients, on the node routes and the dashboard, are served at once.
  httplib::Client cli("127.0.0.1", server.port);
  cli.set_read_timeout(5, 0);
  const std::int64_t start = nowMs();
  const auto post = cli.Post("/postData", "Nodename=S0&airPressure=1&lumen=2&humidity=3", kForm);
  const auto page = cli.Get("/");
  const auto key = cli.Get("/GetBindKey");
  const std::int64_t served = nowMs() - start;
  ASSERT_TRUE(post && page && key) << "a request behind 64 stalled connections got no reply";
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(key->status, 200);
  EXPECT_LT(served, 5000);
  const ProcessStats busy = statsOf(pid);

  // Each stalled connection is answered (408, its head did not come in
  // time) when its read time-out ends, and closed right after.
  const std::int64_t waitStart = nowMs();
  int refused = 0;
  for (auto& c : stalled) refused += statusOf(c->readReply(12000)) == 408 ? 1 : 0;
  const std::int64_t answered = nowMs() - waitStart;
  for (auto& c : stalled) c->readUntilClosed(12000);
  const std::int64_t drained = nowMs() - waitStart;
  EXPECT_EQ(refused, 64);
  EXPECT_LT(answered, 6500);
  EXPECT_LT(drained, answered + 1500);
  stalled.clear();

  figure("stall-64: workers_at_rest=" + std::to_string(resting.threads) +
         " threads_with_64_stalled=" + std::to_string(busy.threads) + " three_requests_served_ms=" +
         std::to_string(served) + " stalled_answered_408=" + std::to_string(refused) +
         " all_answered_after_ms=" + std::to_string(answered) +
         " all_closed_after_ms=" + std::to_string(drained));
}

TEST(StalledClients, OneAddressCannotTakeTheWorkersOfAnother) {
  TwoCoreServer server;
  const pid_t pid = server.process->pid();
  // One address holds its whole share of connections, stalled; a further
  // connection from it is refused at once, and a client from another
  // address is still served at once.
  const int kPerAddress = static_cast<int>(GuardLimits().perAddress);
  auto stalled = stall(server.port, kPerAddress);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessStats full = statsOf(pid);
  RawConnection over(server.port);
  ASSERT_TRUE(over.connected());
  const std::string refusal = over.readUntilClosed(3000);
  RawConnection other(server.port, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  const std::int64_t start = nowMs();
  other.send("GET /GetBindKey HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string reply = other.readReply(4000);
  const std::int64_t served = nowMs() - start;
  figure("stall-per-address: stalled=" + std::to_string(kPerAddress) +
         " threads=" + std::to_string(full.threads) + " rss_kb=" + std::to_string(full.rssKb) +
         " other_address_served_ms=" + std::to_string(served) +
         " over_the_cap_status=" + std::to_string(statusOf(refusal)));
  EXPECT_EQ(statusOf(refusal), 503) << refusal;
  EXPECT_EQ(bodyOf(refusal), "too many connections from this address\n");
  EXPECT_EQ(statusOf(reply), 200) << reply;
  EXPECT_LT(served, 1000);
  // Once the stalled connections are gone, the address is served again.
  stalled.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t again = serveTime(server.port, 4000);
  EXPECT_GE(again, 0);
}

// The database process stopped with SIGSTOP and resumed with SIGCONT, as a
// database whose machine hangs; resumed when a test ends while it is frozen.
class DatabaseFreeze {
 public:
  void freeze() {
    send(SIGSTOP);
    frozen_ = true;
  }
  void thaw() {
    send(SIGCONT);
    frozen_ = false;
  }
  ~DatabaseFreeze() {
    if (frozen_) send(SIGCONT);
  }

 private:
  static void send(int signal) {
    const std::string pid = readFile(database().dir + "/mariadb.pid");
    ASSERT_FALSE(pid.empty()) << "no pid file of the test database";
    ASSERT_EQ(::kill(std::stoi(pid), signal), 0);
  }
  bool frozen_ = false;
};

// One reading of a node that sends it again under its readingId after every
// 503, until it gets 200.
struct Retried {
  int finalStatus = 0;
  // Some reply said it may have been stored ("reading may not be stored").
  bool maybe = false;
  int replies503 = 0;
};

// Milliseconds from a post's first byte to its reply, with its start.
struct Span {
  std::int64_t start;
  std::int64_t ms;
};

// Posts readings 0, 1, 2, ... of `node` (lumen = the reading's number,
// readingId = number + 1) until `endAt`, each retried every 50 ms after a
// 503 until it gets 200 or `endAt` + 15 s have passed.
void postRetrying(int port, const std::string& node, std::int64_t endAt,
                  std::vector<Retried>& readings, std::vector<Span>& spans) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_read_timeout(40, 0);
  cli.set_connection_timeout(5, 0);
  for (int seq = 0; nowMs() < endAt; ++seq) {
    Retried r;
    const std::string body = "Nodename=" + node + "&airPressure=1000&lumen=" + std::to_string(seq) +
                             "&humidity=50&readingId=" + std::to_string(seq + 1);
    while (nowMs() < endAt + 15000) {
      const std::int64_t start = nowMs();
      const auto res = cli.Post("/postData", body, kForm);
      spans.push_back({start, nowMs() - start});
      r.finalStatus = res ? res->status : 0;
      if (r.finalStatus == 200 || r.finalStatus == 0) break;
      ++r.replies503;
      if (res->body.find("may not be stored") != std::string::npos) r.maybe = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    readings.push_back(r);
  }
}

// Nodes named `prefix`0, `prefix`1, ... each posting with postRetrying on a
// thread of its own until `endAt`; joined by join() or on destruction.
class RetryingNodes {
 public:
  RetryingNodes(int port, const std::string& prefix, int count, std::int64_t endAt)
      : readings(static_cast<std::size_t>(count)), spans(static_cast<std::size_t>(count)) {
    for (int c = 0; c < count; ++c) {
      threads_.emplace_back([this, port, prefix, c, endAt] {
        postRetrying(port, prefix + std::to_string(c), endAt, readings[c], spans[c]);
      });
    }
  }
  ~RetryingNodes() { join(); }
  RetryingNodes(const RetryingNodes&) = delete;
  RetryingNodes& operator=(const RetryingNodes&) = delete;
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<std::vector<Retried>> readings;
  std::vector<std::vector<Span>> spans;

 private:
  std::vector<std::thread> threads_;
};

struct RetriedSummary {
  long readings = 0, acknowledged = 0, unanswered = 0, twice = 0, lost = 0, storedWithoutMaybe = 0,
       maybeThenStored = 0, maybeReplies = 0, replies503 = 0;
};

// Compares what the clients were told with the rows of nodes `prefix`0 ...
RetriedSummary compareWithRows(const std::string& prefix,
                               const std::vector<std::vector<Retried>>& byClient) {
  std::map<std::pair<std::string, int>, int> rows;
  {
    Direct direct;
    for (const auto& row :
         direct.rows("SELECT Nodename, CAST(lumen AS UNSIGNED), count(*) FROM kiv.nodedata WHERE "
                     "Nodename LIKE '" +
                     prefix + "%' GROUP BY Nodename, lumen"))
      rows[{row[0], std::stoi(row[1])}] = std::stoi(row[2]);
  }
  RetriedSummary s;
  for (std::size_t c = 0; c < byClient.size(); ++c) {
    for (std::size_t seq = 0; seq < byClient[c].size(); ++seq) {
      const Retried& r = byClient[c][seq];
      const auto it = rows.find({prefix + std::to_string(c), static_cast<int>(seq)});
      const int count = it == rows.end() ? 0 : it->second;
      ++s.readings;
      s.replies503 += r.replies503;
      s.maybeReplies += r.maybe;
      if (r.finalStatus == 0) ++s.unanswered;
      if (count > 1) ++s.twice;
      if (r.finalStatus == 200) {
        ++s.acknowledged;
        if (count == 0) ++s.lost;
        if (r.maybe) ++s.maybeThenStored;
      } else if (!r.maybe && count > 0) {
        ++s.storedWithoutMaybe;
      }
    }
  }
  return s;
}

std::string summaryText(const RetriedSummary& s) {
  return "readings=" + std::to_string(s.readings) +
         " acknowledged=" + std::to_string(s.acknowledged) +
         " replies_503=" + std::to_string(s.replies503) +
         " with_may_not_be_stored=" + std::to_string(s.maybeReplies) +
         " of_those_acknowledged_on_retry=" + std::to_string(s.maybeThenStored) +
         " unanswered=" + std::to_string(s.unanswered) + " lost=" + std::to_string(s.lost) +
         " twice=" + std::to_string(s.twice) +
         " stored_though_told_not=" + std::to_string(s.storedWithoutMaybe);
}

void expectExactlyOnce(const RetriedSummary& s) {
  EXPECT_EQ(s.unanswered, 0) << "posts without a reply";
  EXPECT_EQ(s.lost, 0) << "acknowledged readings missing";
  EXPECT_EQ(s.twice, 0) << "readings stored twice";
  EXPECT_EQ(s.storedWithoutMaybe, 0) << "readings stored though the reply said \"not stored\"";
}

// Returns the group commit's counts of batches and readings from the server.
std::pair<long, long> commitCounts(int port) {
  httplib::Client cli("127.0.0.1", port);
  const auto res = cli.Get("/GetCommitStats");
  if (!res || res->status != 200) return {-1, -1};
  long batches = -1, readings = -1;
  std::sscanf(res->body.c_str(), "writers %*d batches %ld readings %ld", &batches, &readings);
  return {batches, readings};
}

// 64 nodes post readings with their own reading ids while the database is
// frozen for 20 s. Every post is answered within a bounded time, the
// stylesheet stays quick, and after the database resumes every reading is
// stored exactly once: the readings whose outcome was unknown ("may not be
// stored") are recognised by their id when the nodes send them again.
TEST(DatabaseFrozen, PostsWaitBoundedStaticRoutesStayQuickAndRetriesStoreOnce) {
  clearTables();
  RunningServer server;
  DatabaseFreeze db;
  constexpr int kClients = 64;
  const std::int64_t t0 = nowMs();
  const std::int64_t freezeAt = t0 + 2000, thawAt = t0 + 22000, endAt = t0 + 26000;
  RetryingNodes nodes(server.port, "Z", kClients, endAt);
  std::atomic<bool> probing{true};
  std::int64_t cssSlowest = 0;
  long cssNot200 = 0, cssCount = 0;
  std::thread prober([&] {
    httplib::Client cli("127.0.0.1", server.port);
    cli.set_read_timeout(20, 0);
    while (probing) {
      const std::int64_t start = nowMs();
      const auto res = cli.Get("/index.css");
      const std::int64_t took = nowMs() - start;
      if (start > freezeAt + 200 && start < thawAt) {
        ++cssCount;
        cssSlowest = std::max(cssSlowest, took);
        cssNot200 += !res || res->status != 200;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(freezeAt)));
  db.freeze();
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(thawAt)));
  db.thaw();
  nodes.join();
  probing = false;
  prober.join();

  std::int64_t slowestPost = 0;
  long postsDuringFreeze = 0, answeredWhileFrozen = 0;
  for (const auto& list : nodes.spans) {
    for (const Span& sp : list) {
      slowestPost = std::max(slowestPost, sp.ms);
      if (sp.start >= freezeAt && sp.start < thawAt) ++postsDuringFreeze;
      if (sp.start >= freezeAt && sp.start + sp.ms < thawAt) ++answeredWhileFrozen;
    }
  }
  const RetriedSummary s = compareWithRows("Z", nodes.readings);
  figure("db-frozen-20s: clients=64 " + summaryText(s) +
         " posts_started_while_frozen=" + std::to_string(postsDuringFreeze) +
         " answered_while_frozen=" + std::to_string(answeredWhileFrozen) + " slowest_post_ms=" +
         std::to_string(slowestPost) + " index_css_while_frozen=" + std::to_string(cssCount) +
         " slowest_ms=" + std::to_string(cssSlowest) + " not_200=" + std::to_string(cssNot200));
  expectExactlyOnce(s);
  EXPECT_GT(s.replies503, 0) << "the freeze was not seen";
  EXPECT_GT(s.maybeReplies, 0) << "no insert was caught in flight by the freeze";
  // The longest wait: 3 s in the queue, or a batch's 10 s of settling plus
  // one last connect time-out of 3 s; the freeze lasts 20 s.
  EXPECT_LT(slowestPost, 17000) << "a post waited on the frozen database without bound";
  EXPECT_GT(answeredWhileFrozen, 0) << "no post was answered until the database resumed";
  EXPECT_GT(cssCount, 50);
  EXPECT_EQ(cssNot200, 0);
  EXPECT_LT(cssSlowest, 1000) << "the stylesheet waited on the database";
  EXPECT_EQ(::kill(server.process->pid(), 0), 0) << "the server ended";
}

// 64 nodes post readings with their own ids, which the server stores in
// shared batches; the database is killed (SIGKILL) with batches in flight and
// started again. Every acknowledged reading is stored, none twice, and none
// whose reply said "not stored".
TEST(DatabaseKilled, MidBatchEveryAcknowledgedReadingIsStoredOnce) {
  clearTables();
  RunningServer server;
  DatabaseGuard db;
  constexpr int kClients = 64;
  const std::int64_t t0 = nowMs();
  const std::int64_t killAt = t0 + 3000, restartAt = t0 + 6000, endAt = t0 + 11000;
  RetryingNodes nodes(server.port, "K", kClients, endAt);
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(killAt)));
  const auto beforeKill = commitCounts(server.port);
  db.down(true);
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(restartAt)));
  db.up();
  nodes.join();

  const RetriedSummary s = compareWithRows("K", nodes.readings);
  figure("db-kill-mid-batch: clients=64 batches_before_kill=" + std::to_string(beforeKill.first) +
         " readings_before_kill=" + std::to_string(beforeKill.second) + " " + summaryText(s));
  ASSERT_GT(beforeKill.first, 0);
  EXPECT_GT(beforeKill.second, beforeKill.first)
      << "no readings shared a batch, so no multi-row batch was in flight at the kill";
  expectExactlyOnce(s);
  EXPECT_GT(s.replies503, 0) << "the outage was not seen";
  EXPECT_EQ(::kill(server.process->pid(), 0), 0) << "the server ended";
}

}  // namespace
