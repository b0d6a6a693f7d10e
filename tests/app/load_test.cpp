// Load against the real server and database: many concurrent keep-alive
// clients mixing a node's posts with the dashboard's pages. The number of
// clients and seconds come from KIV_LOAD_CLIENTS and KIV_LOAD_SECONDS
// (256 and 60 by default; the sanitizer runs use fewer).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "support.h"
#include "traffic.h"

namespace {

using namespace testing_support;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : std::atoi(value);
}

// Descriptors of the server other than its database links, which the pool
// keeps open once it has grown.
int ownDescriptors(pid_t pid, int dbPort) {
  return statsOf(pid).descriptors - connectionsTo(pid, dbPort);
}

TEST(Load, ManyKeepAliveClientsGetOnly200AndResourcesComeBack) {
  const int clients = setting("KIV_LOAD_CLIENTS", 256);
  const int seconds = setting("KIV_LOAD_SECONDS", 60);
  clearTables();
  RunningServer server;
  const pid_t pid = server.process->pid();
  const int dbPort = std::stoi(database().port);
  {
    httplib::Client warm("127.0.0.1", server.port);
    ASSERT_TRUE(warm.Get("/GetBindKey"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ProcessStats resting = statsOf(pid);
  const int restingOwn = ownDescriptors(pid, dbPort);

  Tally tally;
  std::atomic<long> stored{0};
  std::atomic<bool> running{true};
  const std::int64_t endAt = nowMs() + seconds * 1000LL;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(30, 0);
      cli.set_connection_timeout(10, 0);
      const std::string node = "L" + std::to_string(c);
      const std::string graph = "/GetGraph?DATAname=lumen&Nodename=" + node;
      for (int i = 0; nowMs() < endAt; ++i) {
        const auto send = [&]() -> httplib::Result {
          switch (i % 4) {
            case 0:
              return cli.Post("/postData",
                              "Nodename=" + node + "&airPressure=1013&lumen=" + std::to_string(i) +
                                  "&humidity=40",
                              "application/x-www-form-urlencoded");
            case 1:
              return cli.Get(graph.c_str());
            case 2:
              return cli.Get("/");
            default:
              return cli.Get("/GetstatusLeft");
          }
        };
        const httplib::Result res = send();
        // No reply at all counts as minus the client's error code.
        tally.add(res ? res->status : -static_cast<int>(res.error()));
        if (i % 4 == 0 && res && res->status == 200) stored++;
        // A node posts now and then, not in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ProcessStats peak;
  std::vector<long> rssSeries;
  std::thread sampler([&] {
    while (running) {
      const ProcessStats now = statsOf(pid);
      peak.rssKb = std::max(peak.rssKb, now.rssKb);
      peak.descriptors = std::max(peak.descriptors, now.descriptors);
      peak.threads = std::max(peak.threads, now.threads);
      rssSeries.push_back(now.rssKb);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (std::thread& t : threads) t.join();
  running = false;
  sampler.join();

  // The clients have closed their connections; the server's side follows as
  // soon as each worker sees the close.
  int afterOwn = ownDescriptors(pid, dbPort);
  for (int i = 0; i < 100 && afterOwn != restingOwn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    afterOwn = ownDescriptors(pid, dbPort);
  }
  const ProcessStats after = statsOf(pid);
  Direct db;
  const std::string rows = db.scalar("SELECT count(*) FROM kiv.nodedata");
  // Memory after the first third of the run against the end: a leak per
  // request would keep it growing.
  const long third = rssSeries.empty() ? 0 : rssSeries[rssSeries.size() / 3];
  const long last = rssSeries.empty() ? 0 : rssSeries.back();

  std::string growth;
  {
    std::istringstream out(server.process->out());
    std::string line;
    while (std::getline(out, line)) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
        growth += (growth.empty() ? "" : ",") + line;
    }
  }
  std::cout << "[figure] load: clients=" << clients << " seconds=" << seconds
            << " requests=" << tally.total() << " replies " << tally.text() << " rows=" << rows
            << " rss_kb resting=" << resting.rssKb << " peak=" << peak.rssKb
            << " at_third=" << third << " at_end=" << last << " threads resting=" << resting.threads
            << " peak=" << peak.threads << " descriptors resting=" << resting.descriptors
            << " peak=" << peak.descriptors << " after=" << after.descriptors
            << " own_resting=" << restingOwn << " own_after=" << afterOwn
            << " db_links_after=" << connectionsTo(pid, dbPort) << " pool_growth=" << growth
            << std::endl;

  EXPECT_GT(tally.total(), 0);
  EXPECT_EQ(tally.count(200), tally.total()) << tally.text();
  EXPECT_EQ(rows, std::to_string(stored.load())) << "rows against readings acknowledged";
  EXPECT_EQ(afterOwn, restingOwn) << "descriptors other than database links stayed open";
  // A sanitizer's own bookkeeping (ASan keeps freed memory in quarantine)
  // makes these bounds meaningless; the plain build checks them.
  if (!sanitized()) {
    EXPECT_LT(peak.rssKb, 256 * 1024) << "resident memory";
    EXPECT_LT(last - third, 32 * 1024) << "resident memory kept growing";
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "the server ended";
}

}  // namespace
