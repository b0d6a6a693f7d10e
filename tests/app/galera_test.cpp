// Several servers on a real MariaDB Galera cluster: scripts/cluster starts
// three nodes on loopback in a temporary folder with one kiv-server per node
// (each naming the other two nodes in SQLfailover), once for the whole file.
// The cases run in order; the last one kills a node.
#include <gtest/gtest.h>
#include <httplib.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "charts/archive.h"
#include "store/pool.h"
#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using namespace testing_support;

const std::string kForm = "application/x-www-form-urlencoded";

struct Node {
  int dbPort = 0;
  int httpPort = 0;
};

std::string clusterScript() {
  return std::string(std::getenv("KIV_SOURCE_DIR")) + "/scripts/cluster";
}

void figure(const std::string& line) { std::cout << "[figure] " << line << std::endl; }

// A direct connection to one node with causal reads: a read waits until the
// node has applied every write the cluster committed before it.
class NodeConnection : public Direct {
 public:
  NodeConnection(int port, const std::string& user, const std::string& password)
      : Direct(port, user, password) {
    exec("SET SESSION wsrep_sync_wait = 1");
  }
};

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = makeTempDir();
    const std::string command = "KIV_CLUSTER_DIR='" + dir_ + "' '" + clusterScript() +
                                "' start 3 > '" + dir_ + "/start.log' 2>&1";
    const std::int64_t t0 = nowMs();
    started_ = std::system(command.c_str()) == 0;
    figure("cluster start: 3 nodes and 3 servers in " + std::to_string(nowMs() - t0) + " ms");
    std::ifstream nodes(dir_ + "/nodes");
    for (std::string line; std::getline(nodes, line);) {
      std::istringstream fields(line);
      int number = 0, db = 0, group = 0, sst = 0, ist = 0, http = 0;
      fields >> number >> db >> group >> sst >> ist >> http;
      nodes_.push_back({db, http});
    }
    std::ifstream account(dir_ + "/account");
    account >> user_ >> password_;
  }
  static void TearDownTestSuite() {
    std::system(
        ("KIV_CLUSTER_DIR='" + dir_ + "' '" + clusterScript() + "' stop >/dev/null").c_str());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << "scripts/cluster start failed:\n" << readFile(dir_ + "/start.log");
    ASSERT_EQ(nodes_.size(), 3u);
  }

  static std::unique_ptr<NodeConnection> connect(std::size_t node) {
    return std::make_unique<NodeConnection>(nodes_[node].dbPort, user_, password_);
  }
  static std::string serverLog(std::size_t node) {
    return readFile(dir_ + "/s" + std::to_string(node + 1) + "/out.log");
  }
  static void killNode(std::size_t node) {
    ASSERT_EQ(std::system(("KIV_CLUSTER_DIR='" + dir_ + "' '" + clusterScript() + "' kill " +
                           std::to_string(node + 1))
                              .c_str()),
              0);
  }

  static std::string dir_;
  static bool started_;
  static std::vector<Node> nodes_;
  static std::string user_, password_;
};

std::string Cluster::dir_;
bool Cluster::started_ = false;
std::vector<Node> Cluster::nodes_;
std::string Cluster::user_, Cluster::password_;

TEST_F(Cluster, ConcurrentRegistrationsThroughEveryServerGetDistinctContiguousNames) {
  connect(0)->exec("DELETE FROM kiv.nodestatus");
  constexpr int kPerServer = 50;
  Tally tally;
  std::mutex failuresLock;
  std::string failures;  // what each reply other than "success" said
  std::vector<std::thread> clients;
  for (const Node& node : nodes_) {
    for (int i = 0; i < kPerServer; ++i) {
      clients.emplace_back([&, port = node.httpPort] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(30, 0);
        const auto res = cli.Get("/BindName?key=" + std::string(kDefaultBindKey));
        const bool success = res && res->body == "success";
        tally.add(success ? res->status : -1);
        if (!success) {
          const std::lock_guard<std::mutex> hold(failuresLock);
          failures += "server on port " + std::to_string(port) + ": " +
                      (res ? std::to_string(res->status) + " " + res->body
                           : "no reply (" + httplib::to_string(res.error()) + ")") +
                      "\n";
        }
      });
    }
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(tally.count(200), 3 * kPerServer) << tally.text() << "\n" << failures;

  std::set<std::string> expected;
  for (int i = 0; i < 3 * kPerServer; ++i) expected.insert("ESP" + std::to_string(i));
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    std::multiset<std::string> names;
    for (const auto& row : connect(n)->rows("SELECT Nodename FROM kiv.nodestatus"))
      names.insert(row[0]);
    EXPECT_EQ(names.size(), expected.size()) << "node " << n + 1;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), names.begin(), names.end()))
        << "node " << n + 1 << " holds other names than ESP0..ESP149";
  }
  // Every server counts on from there.
  for (const Node& node : nodes_) {
    httplib::Client cli("127.0.0.1", node.httpPort);
    const auto res = cli.Get("/NewName");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "ESP150");
  }
}

// The report without its first block, which names this server's own
// database and port.
std::string withoutServerBlock(const std::string& report) {
  const std::size_t blank = report.find("\n\n");
  return blank == std::string::npos ? report : report.substr(blank);
}

TEST_F(Cluster, StatusReportsAreTheSameOnEveryServer) {
  connect(0)->exec("DELETE FROM kiv.nodedata");
  for (std::size_t s = 0; s < nodes_.size(); ++s) {
    httplib::Client cli("127.0.0.1", nodes_[s].httpPort);
    for (int i = 0; i < 5; ++i) {
      const std::string body =
          "Nodename=ESP" + std::to_string(s) + "&airPressure=" + std::to_string(1000 + i) +
          "&lumen=" + std::to_string(10 * s) + "&humidity=" + std::to_string(40 + i);
      const auto res = cli.Post("/postData", body, kForm);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
    }
  }
  // Past the one second in which a node counts as alive, so that the life
  // status cannot change between two servers' reports.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (const char* path : {"/GetstatusLeft", "/GetstatusRight", "/GetNodeNameList"}) {
    std::vector<std::string> reports;
    // Each node applies the others' writes a moment after they commit.
    for (int attempt = 0; attempt < 50; ++attempt) {
      reports.clear();
      for (const Node& node : nodes_) {
        httplib::Client cli("127.0.0.1", node.httpPort);
        const auto res = cli.Get(path);
        reports.push_back(res ? withoutServerBlock(res->body) : "no reply");
      }
      if (reports[0] == reports[1] && reports[1] == reports[2]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(reports[0], reports[1]) << path;
    EXPECT_EQ(reports[0], reports[2]) << path;
    if (std::string(path) == "/GetstatusLeft") {
      EXPECT_NE(reports[0].find("ESP2:5\n"), std::string::npos) << reports[0];
      EXPECT_NE(reports[0].find("ESP1 | 1002.00 | 10.00 | 42.00\n"), std::string::npos)
          << reports[0];
    }
  }
}

// One "/postData" as a client saw it.
struct Post {
  std::int64_t start;
  std::int64_t end;
  int status;
};

// Keep-alive clients posting readings through the first `servers` servers,
// `perServer` each, from construction until `endAt`, with `pauseMs` between
// a client's posts; posts[server][client][seq] is what each saw. Joined by
// join() or at the latest by the destructor.
class Posters {
 public:
  using Body = std::function<std::string(std::size_t server, int client, int seq)>;
  Posters(const std::vector<Node>& nodes, std::size_t servers, int perServer, std::int64_t endAt,
          int pauseMs, Body body)
      : posts(servers, std::vector<std::vector<Post>>(perServer)) {
    for (std::size_t s = 0; s < servers; ++s) {
      for (int c = 0; c < perServer; ++c) {
        threads_.emplace_back([this, s, c, port = nodes[s].httpPort, endAt, pauseMs, body] {
          httplib::Client cli("127.0.0.1", port);
          cli.set_keep_alive(true);
          cli.set_read_timeout(30, 0);
          cli.set_connection_timeout(5, 0);
          for (int seq = 0; nowMs() < endAt; ++seq) {
            Post p{nowMs(), 0, 0};
            const auto res = cli.Post("/postData", body(s, c, seq), kForm);
            p.end = nowMs();
            p.status = res ? res->status : 0;
            posts[s][c].push_back(p);
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          }
        });
      }
    }
  }
  ~Posters() { join(); }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<std::vector<std::vector<Post>>> posts;

 private:
  std::vector<std::thread> threads_;
};

// The sections of the left status report that count and average the
// readings, as the database itself computes them from kiv.nodedata.
std::string countsAndAverages(NodeConnection& db) {
  std::map<std::string, std::string> counts, averages;
  for (const auto& row :
       db.rows("SELECT Nodename, count(*), cast(avg(airPressure) as decimal(38, 2)), "
               "cast(avg(lumen) as decimal(38, 2)), cast(avg(humidity) as decimal(38, 2)) FROM "
               "kiv.nodedata GROUP BY Nodename")) {
    counts[row[0]] = row[1];
    averages[row[0]] = row[2] + " | " + row[3] + " | " + row[4];
  }
  std::string text = "\n[number of records]\n";
  for (const auto& entry : counts) text += entry.first + ":" + entry.second + "\n";
  text += "\n[average data]\nNodeName | airPressure | lumen | humidity\n";
  for (const auto& entry : averages) text += entry.first + " | " + entry.second + "\n";
  return text;
}

std::string fromRecords(const std::string& report) {
  const std::size_t at = report.find("\n[number of records]");
  return at == std::string::npos ? report : report.substr(at);
}

TEST_F(Cluster, ResetWhileOtherServersPostDeletesEveryEarlierReadingAndKeepsTheReportExact) {
  connect(0)->exec("DELETE FROM kiv.nodedata");
  constexpr int kClients = 8;
  const std::int64_t t0 = nowMs();
  const std::int64_t resetAt = t0 + 3000, endAt = t0 + 6000;
  // Through servers 1 and 2.
  Posters posters(nodes_, 2, kClients, endAt, 0, [](std::size_t s, int c, int seq) {
    return "Nodename=Z" + std::to_string(s) + "_" + std::to_string(c) +
           "&airPressure=" + std::to_string(seq % 7) + "&lumen=" + std::to_string(seq) +
           "&humidity=50";
  });
  const auto& posts = posters.posts;
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(resetAt)));
  httplib::Client third("127.0.0.1", nodes_[2].httpPort);
  third.set_read_timeout(60, 0);
  const std::int64_t resetStart = nowMs();
  const auto reset = third.Get("/resetGraph");
  const std::int64_t resetEnd = nowMs();
  posters.join();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 303) << reset->body;
  figure("reset-on-cluster: /resetGraph under 2 x 8 posting clients took " +
         std::to_string(resetEnd - resetStart) + " ms, status " + std::to_string(reset->status));

  // Every reading acknowledged before the reset began is gone; every one
  // acknowledged after it ended is there.
  std::set<std::pair<std::string, long>> stored;
  for (const auto& row :
       connect(0)->rows("SELECT Nodename, CAST(lumen AS SIGNED) FROM kiv.nodedata"))
    stored.insert({row[0], std::stol(row[1])});
  long kept = 0, lost = 0, acknowledged = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    for (int c = 0; c < kClients; ++c) {
      const std::string name = "Z" + std::to_string(s) + "_" + std::to_string(c);
      for (std::size_t seq = 0; seq < posts[s][c].size(); ++seq) {
        const Post& p = posts[s][c][seq];
        if (p.status != 200) continue;
        ++acknowledged;
        const bool there = stored.count({name, static_cast<long>(seq)}) != 0;
        if (p.end < resetStart && there) ++kept;
        if (p.start > resetEnd && !there) ++lost;
      }
    }
  }
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(kept, 0) << "readings acknowledged before the reset survived it";
  EXPECT_EQ(lost, 0) << "readings acknowledged after the reset are missing";

  // The report on every server counts and averages exactly what is stored.
  const std::string expected = countsAndAverages(*connect(0));
  for (std::size_t s = 0; s < nodes_.size(); ++s) {
    std::string report;
    for (int attempt = 0; attempt < 50; ++attempt) {
      httplib::Client cli("127.0.0.1", nodes_[s].httpPort);
      const auto res = cli.Get("/GetstatusLeft");
      report = res ? fromRecords(res->body) : "no reply";
      if (report == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(report, expected) << "server " << s + 1;
  }
}

// The group commit's counts of one server: readings minus batches, which
// grows only when batches of two or more readings are written.
long readingsInSharedBatches(int port) {
  httplib::Client cli("127.0.0.1", port);
  const auto res = cli.Get("/GetCommitStats");
  if (!res) return -1;
  long batches = 0, readings = 0;
  std::istringstream lines(res->body);
  for (std::string key; lines >> key;) {
    long n = 0;
    lines >> n;
    if (key == "batches") batches = n;
    if (key == "readings") readings = n;
  }
  return readings - batches;
}

long statusOfNode(NodeConnection& db, const std::string& name) {
  return std::stol(db.scalar(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '" + name +
      "'"));
}

// Every server posts readings of the same few nodes as fast as its clients
// can: the group commit writes batches on three nodes at once, whose
// aggregate rows must not collide in certification (they did: whole
// batches were refused and readings answered 503).
TEST_F(Cluster, BatchesOfTheSameNodesThroughEveryServerAreAllStoredWithoutConflicts) {
  connect(0)->exec("DELETE FROM kiv.nodedata");
  constexpr int kClientsPerServer = 16;
  std::vector<long> shared, conflicts;
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    shared.push_back(readingsInSharedBatches(nodes_[n].httpPort));
    auto db = connect(n);
    conflicts.push_back(statusOfNode(*db, "WSREP_LOCAL_CERT_FAILURES") +
                        statusOfNode(*db, "WSREP_LOCAL_BF_ABORTS"));
  }
  const std::int64_t endAt = nowMs() + 4000;
  Posters posters(nodes_, nodes_.size(), kClientsPerServer, endAt, 0,
                  [](std::size_t, int c, int seq) {
                    return "Nodename=B" + std::to_string((c + seq) % 4) +
                           "&airPressure=1000&lumen=" + std::to_string(seq) + "&humidity=50";
                  });
  posters.join();
  std::vector<Tally> tallies(nodes_.size());
  for (std::size_t s = 0; s < nodes_.size(); ++s) {
    for (const auto& client : posters.posts[s]) {
      for (const Post& p : client) tallies[s].add(p.status);
    }
  }
  long acknowledged = 0, refused = 0;
  for (std::size_t s = 0; s < nodes_.size(); ++s) {
    EXPECT_EQ(tallies[s].count(200), tallies[s].total())
        << "server " << s + 1 << ": " << tallies[s].text();
    acknowledged += tallies[s].count(200);
    ASSERT_GT(readingsInSharedBatches(nodes_[s].httpPort), shared[s])
        << "server " << s + 1 << " wrote no batch of two or more readings";
    auto db = connect(s);
    const long lost = statusOfNode(*db, "WSREP_LOCAL_CERT_FAILURES") +
                      statusOfNode(*db, "WSREP_LOCAL_BF_ABORTS") - conflicts[s];
    refused += lost;
  }
  // The counters count every transaction of a node: the chart-level keeper
  // of each server writes the same nodes' bookkeeping rows in every slot and
  // may lose a step now and then (it tries again later; up to one step per
  // node and server every 2 s). The writers' batches, when their slots
  // overlapped, lost about 600 in these 4 s.
  EXPECT_LE(refused, 60) << "transactions refused by certification or aborted for another's";
  EXPECT_EQ(std::stol(connect(0)->scalar("SELECT COUNT(*) FROM kiv.nodedata")), acknowledged);
  figure("batches-through-every-server: " + std::to_string(acknowledged) +
         " readings in 4 s through 3 servers, " + std::to_string(refused) +
         " transactions refused by certification or aborted");
}

// Readings written through the second node land in that node's slots of
// the aggregates; the servers' chart-level keepers must still bring every
// slot of the node along (they expected exactly 8 slots a node, and never
// moved a node on that had more).
TEST_F(Cluster, ChartLevelsAdvanceForANodeWrittenThroughAnotherClusterNode) {
  auto second = connect(1);
  const std::int64_t old = nowMs() - 3600 * 1000;
  std::string insert =
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity, id) VALUES ";
  for (int i = 0; i < 200; ++i) {
    insert += (i == 0 ? "(" : ",(") + std::to_string(old + i * 1000) + ",'L1'," +
              std::to_string(1000 + i % 7) + ",5,50," + std::to_string(7000000 + i) + ")";
  }
  second->exec(insert);
  auto first = connect(0);
  std::vector<std::string> book;
  for (int attempt = 0; attempt < 150; ++attempt) {
    book = first->rows(
        "SELECT COUNT(*), COUNT(levelsUpTo), IFNULL(MIN(levelsUpTo), 0), "
        "(SELECT COUNT(*) FROM kiv.chartlevel WHERE Nodename = 'L1') FROM kiv.nodeagg "
        "WHERE Nodename = 'L1'")[0];
    if (book[0] == book[1] && std::stoll(book[2]) > old + 199 * 1000 && book[3] != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(std::stol(book[0]), 8) << "the node's slots on more than one cluster node";
  EXPECT_EQ(book[1], book[0]) << "slots without the levels' bookkeeping";
  EXPECT_GT(std::stoll(book[2]), old + 199 * 1000) << "levels not past the readings";
  EXPECT_NE(book[3], "0") << "no chart-level summary of the node";
}

TEST_F(Cluster, TheArchiveOfTwoServersOnTwoClusterNodesMovesEachReadingOnce) {
  // Old readings through the second node, which every server's keeper
  // summarises; then two archives at once through the first and the third.
  auto second = connect(1);
  constexpr std::int64_t kDay = 86400000;
  const std::int64_t start = (nowMs() / kDay - 4) * kDay;
  constexpr int kReadings = 6000;
  for (int part = 0; part < 6; ++part) {
    std::string insert =
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES ";
    for (int i = part * 1000; i < (part + 1) * 1000; ++i) {
      insert += (i % 1000 == 0 ? "(" : ",(") + std::to_string(start + i * 43000LL) + ",'Z1'," +
                std::to_string(100000 + i % 97) + "/100," + std::to_string(i % 13) + ",50)";
    }
    second->exec(insert);
  }
  auto third = connect(2);
  const std::string readings =
      "SELECT COUNT(*), SUM(airPressure), MIN(receiveTime), MAX(receiveTime) FROM ";
  const auto before = third->rows(readings + "kiv.nodedata WHERE Nodename = 'Z1'");
  const std::string aggregates =
      "SELECT SUM(readings), SUM(sumAirPressure), SUM(sumLumen) FROM kiv.nodeagg WHERE "
      "Nodename = 'Z1'";
  const auto aggregatesBefore = third->rows(aggregates);
  bool summarised = false;
  for (int attempt = 0; attempt < 300 && !summarised; ++attempt) {
    const auto book = third->rows(
        "SELECT COUNT(*) = COUNT(levelsUpTo) AND MIN(levelsUpTo) = MAX(levelsUpTo) AND "
        "MIN(levelsUpTo) > " +
        std::to_string(start + 3 * kDay) + " FROM kiv.nodeagg WHERE Nodename = 'Z1'")[0];
    summarised = book[0] == "1";
    if (!summarised) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(summarised) << "the keepers did not summarise the readings";
  const std::string host = "127.0.0.1";
  std::vector<std::string> ports = {std::to_string(nodes_[0].dbPort),
                                    std::to_string(nodes_[2].dbPort)};
  std::vector<long> moves(2, 0);
  MemoryLog log;
  std::vector<std::unique_ptr<SQLconnectPool>> pools;
  for (std::size_t k = 0; k < 2; ++k) {
    pools.push_back(std::make_unique<SQLconnectPool>(host.c_str(), ports[k].c_str(), user_.c_str(),
                                                     password_.c_str(), "kiv", log));
  }
  // Both start at once, one step at a time, on the same pieces.
  std::atomic<bool> go{false};
  std::vector<std::thread> archives;
  for (std::size_t k = 0; k < 2; ++k) {
    archives.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        const long step = archiveAll(*pools[k], nowMs(), kDay, 1);
        if (step > 0) moves[k] += step;
        if (step == 0) break;
      }
    });
  }
  go = true;
  for (std::thread& t : archives) t.join();
  figure("archive on two cluster nodes: " + std::to_string(moves[0]) + " and " +
         std::to_string(moves[1]) + " moves");
  EXPECT_GE(moves[0] + moves[1], 3) << "three days to move";
  EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
  EXPECT_EQ(third->scalar("SELECT COUNT(*) FROM kiv.nodedata WHERE Nodename = 'Z1'"), "0");
  EXPECT_EQ(third->rows(readings + "kiv.allreadings WHERE Nodename = 'Z1'"), before);
  EXPECT_EQ(third->scalar("SELECT SUM(readings) FROM kiv.nodeblocks WHERE Nodename = 'Z1'"),
            std::to_string(kReadings));
  EXPECT_EQ(third->rows(aggregates), aggregatesBefore);
}

// A webhook receiver on loopback that keeps every POST body.
class HookReceiver {
 public:
  HookReceiver() {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      const std::lock_guard<std::mutex> hold(lock_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HookReceiver() {
    server_.stop();
    thread_.join();
  }
  std::vector<std::string> bodies() {
    const std::lock_guard<std::mutex> hold(lock_);
    return bodies_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> bodies_;
};

std::string eventField(const std::string& json, const std::string& name) {
  const std::string head = "\"" + name + "\":";
  const std::size_t at = json.find(head);
  if (at == std::string::npos) return "";
  const std::size_t from = at + head.size() + (json[at + head.size()] == '"' ? 1 : 0);
  return json.substr(from, json.find_first_of("\",}", from) - from);
}

TEST_F(Cluster, EveryAlertStateChangeIsDecidedAndSentOnceByThreeServers) {
  HookReceiver receiver;
  {
    const auto db = connect(0);
    for (const char* t : {"alertrules", "alerthooks", "alertstates", "alertevents", "alertoutbox"})
      db->exec(std::string("DELETE FROM kiv.") + t);
    db->exec("INSERT INTO kiv.alerthooks (url, provisioned) VALUES ('" + receiver.url() + "', 0)");
    // Every server checks the threshold of the readings it stores; every
    // server's silence pass sees the quiet node.
    db->exec(
        "INSERT INTO kiv.alertrules (name, definition, provisioned, changedAt) VALUES "
        "('bright', 'node=GAL1 quantity=lumen above=10 clear=5', 0, 0), "
        "('quiet', 'node=GALQ silent=2s', 0, 0)");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every server has read them
  // One node's readings through the three servers in turn, each crossing.
  const std::vector<int> lumens = {11, 4, 12, 3, 13, 2};
  for (std::size_t i = 0; i < lumens.size(); ++i) {
    httplib::Client cli("127.0.0.1", nodes_[i % 3].httpPort);
    const auto res = cli.Post(
        "/postData",
        "Nodename=GAL1&airPressure=1000&lumen=" + std::to_string(lumens[i]) + "&humidity=40",
        kForm);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Past the moment the next server has read the state that this one wrote.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  {
    httplib::Client cli("127.0.0.1", nodes_[0].httpPort);
    const auto res =
        cli.Post("/postData", "Nodename=GALQ&airPressure=1000&lumen=1&humidity=40", kForm);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  // The silence (2 s) is seen by all three servers' passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (receiver.bodies().size() < lumens.size() + 1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // nothing more follows
  const std::vector<std::string> bodies = receiver.bodies();
  std::vector<std::string> bright;
  std::set<std::string> keys;
  int quiet = 0;
  for (const std::string& b : bodies) {
    keys.insert(eventField(b, "key"));
    if (eventField(b, "rule") == "bright")
      bright.push_back(eventField(b, "state") + " " + eventField(b, "value"));
    if (eventField(b, "rule") == "quiet") ++quiet;
  }
  EXPECT_EQ(keys.size(), bodies.size()) << "an event was sent twice";
  EXPECT_EQ(bright, (std::vector<std::string>{"firing 11", "resolved 4", "firing 12", "resolved 3",
                                              "firing 13", "resolved 2"}));
  EXPECT_EQ(quiet, 1);
  // One history row per change, written by whichever server decided it.
  EXPECT_EQ(connect(1)->scalar("SELECT count(*) FROM kiv.alertevents"),
            std::to_string(lumens.size() + 1));
  EXPECT_EQ(connect(2)->scalar("SELECT count(*) FROM kiv.alertoutbox"), "0");
  std::size_t lines = 0;
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const std::string log = serverLog(n);
    for (std::size_t at = log.find("[alerts]quiet GALQ: ok -> firing"); at != std::string::npos;
         at = log.find("[alerts]quiet GALQ: ok -> firing", at + 1))
      ++lines;
  }
  EXPECT_EQ(lines, 1u) << "the silence was decided by more than one server";
  connect(0)->exec("DELETE FROM kiv.alertrules");
}

TEST_F(Cluster, NodeKilledUnderLoadLosesNoAcknowledgedReadingAndEveryServerRecovers) {
  connect(0)->exec("DELETE FROM kiv.nodedata");
  constexpr int kClientsPerServer = 16;
  constexpr std::size_t kKilled = 2;
  const std::int64_t t0 = nowMs();
  const std::int64_t killAt = t0 + 4000, endAt = t0 + 14000;
  Posters posters(nodes_, nodes_.size(), kClientsPerServer, endAt, 5,
                  [](std::size_t s, int c, int seq) {
                    return "Nodename=K" + std::to_string(s) + "_" + std::to_string(c) +
                           "&airPressure=1000&lumen=" + std::to_string(seq) + "&humidity=50";
                  });
  const auto& posts = posters.posts;
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(killAt)));
  const std::int64_t killed = nowMs();
  killNode(kKilled);
  posters.join();

  // Stored readings, read on a node that stayed up.
  std::map<std::pair<std::string, long>, int> stored;
  for (const auto& row :
       connect(0)->rows("SELECT Nodename, CAST(lumen AS SIGNED), count(*) FROM kiv.nodedata "
                        "GROUP BY Nodename, CAST(lumen AS SIGNED)"))
    stored[{row[0], std::stol(row[1])}] = std::stoi(row[2]);

  long lost = 0, twice = 0;
  for (const auto& entry : stored) twice += entry.second > 1 ? 1 : 0;
  for (std::size_t s = 0; s < nodes_.size(); ++s) {
    Tally tally;
    std::int64_t lastFailure = 0, longest = 0, lateFailures = 0;
    for (int c = 0; c < kClientsPerServer; ++c) {
      const std::string name = "K" + std::to_string(s) + "_" + std::to_string(c);
      for (std::size_t seq = 0; seq < posts[s][c].size(); ++seq) {
        const Post& p = posts[s][c][seq];
        tally.add(p.status);
        if (p.status == 200 && stored.count({name, static_cast<long>(seq)}) == 0) ++lost;
        if (p.status != 200) lastFailure = std::max(lastFailure, p.end);
        if (p.start >= killed) longest = std::max(longest, p.end - p.start);
        if (p.start >= killed + 5000 && p.status != 200) ++lateFailures;
      }
    }
    EXPECT_GT(tally.count(200), 0) << "server " << s + 1;
    EXPECT_EQ(lateFailures, 0) << "server " << s + 1 << " failed requests more than 5 s after "
                               << "the kill: " << tally.text();
    figure("node-kill: server " + std::to_string(s + 1) +
           (s == kKilled ? " (its node killed)" : "") + " replies " + tally.text() +
           " longest_reply_after_kill_ms=" + std::to_string(longest) +
           " last_failure_after_kill_ms=" +
           std::to_string(lastFailure == 0 ? 0 : std::max<std::int64_t>(0, lastFailure - killed)));
  }
  EXPECT_EQ(lost, 0) << "acknowledged readings missing";
  EXPECT_EQ(twice, 0) << "readings stored twice";
  // The server of the killed node moved its pool once, with one line.
  const std::string log = serverLog(kKilled);
  std::size_t moves = 0;
  for (std::size_t at = log.find(", connections go to"); at != std::string::npos;
       at = log.find(", connections go to", at + 1))
    ++moves;
  EXPECT_EQ(moves, 1u) << log;

  // Once the node has rejoined and synced, its server goes back to it.
  const std::int64_t rejoinAt = nowMs();
  ASSERT_EQ(std::system(("KIV_CLUSTER_DIR='" + dir_ + "' '" + clusterScript() + "' rejoin " +
                         std::to_string(kKilled + 1))
                            .c_str()),
            0);
  const std::int64_t synced = nowMs();
  const std::string back =
      "[Server log]database 127.0.0.1:" + std::to_string(nodes_[kKilled].dbPort) +
      " is ready again, connections go back to it";
  while (serverLog(kKilled).find(back) == std::string::npos && nowMs() - synced < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(serverLog(kKilled).find(back), std::string::npos) << serverLog(kKilled);
  httplib::Client cli("127.0.0.1", nodes_[kKilled].httpPort);
  for (int i = 0; i < 5; ++i) {
    const auto res = cli.Post("/postData", "Nodename=R&airPressure=1&lumen=2&humidity=3", kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  const pid_t server = std::stoi(readFile(dir_ + "/s" + std::to_string(kKilled + 1) + "/pid"));
  EXPECT_GT(connectionsTo(server, nodes_[kKilled].dbPort), 0);
  figure("node-rejoin: synced after " + std::to_string(synced - rejoinAt) +
         " ms, server back on its node " + std::to_string(nowMs() - synced) + " ms later");
}

}  // namespace
