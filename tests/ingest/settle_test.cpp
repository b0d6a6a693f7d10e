// Writes held up in the database, against the real server and database: a
// row lock held by another connection for longer than the server's
// statement wait (`statementWaitMs`, scaled down here to 800 ms). The
// server ends its statement in the database, answers within a bounded wait
// with a reply that says nothing was stored, leaves no copy running, and
// the node's resend is stored exactly once. Wall-clock bounds: "timed".
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "traffic.h"

namespace {

using testing_support::Direct;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 800;

std::string line(const std::string& node, int lumen) {
  return "Nodename=" + node + "&airPressure=1013&lumen=" + std::to_string(lumen) + "&humidity=40\n";
}

std::string lines(const std::string& node, int n) {
  std::string body;
  for (int i = 0; i < n; ++i) body += line(node, i);
  return body;
}

class HeldUpWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearTables();
    Direct().exec("DELETE FROM kiv.batchkeys");
    port_ = testing_support::freePort();
    server_ = std::make_unique<ServerProcess>(testing_support::configFor(std::to_string(port_)) +
                                              "&statementWaitMs=" + std::to_string(kWaitMs));
    ASSERT_TRUE(server_->waitUntilListening(port_)) << server_->out() << server_->err();
  }

  httplib::Result send(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c.Post(path.c_str(), body, path == "/postData" ? "text/plain" : "text/plain");
  }

  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Locks the gap where node `node`'s rows go in `table` (its readings, or
// its aggregate rows, which a batch writes after its readings), from
// another connection, for `holdMs`, then lets go.
class RowLock {
 public:
  RowLock(const std::string& table, const std::string& node, int holdMs) {
    holder_.exec("START TRANSACTION");
    holder_.exec("SELECT * FROM " + table + " WHERE Nodename = '" + node + "' FOR UPDATE");
    thread_ = std::thread([this, holdMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      holder_.exec("COMMIT");
    });
  }
  ~RowLock() { thread_.join(); }

 private:
  Direct holder_;
  std::thread thread_;
};

// The server's writes of readings the database still runs (a reading's
// INSERT, a batch's LOAD DATA ... INTO TABLE), after the moment it takes to
// clear a statement that has answered from its process list (up to 1 s: a
// statement that was only abandoned runs for as long as the lock).
std::string insertsRunning(Direct& db) {
  const std::string sql =
      "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
      "(INFO LIKE '%INSERT INTO kiv.nodedata%' OR INFO LIKE '%INTO TABLE kiv.nodedata%' OR "
      "INFO LIKE '%INSERT INTO kiv.nodeagg%')";
  const auto until = Clock::now() + std::chrono::seconds(1);
  std::string count = db.scalar(sql);
  while (count != "0" && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = db.scalar(sql);
  }
  return count;
}

TEST_F(HeldUpWrites, ALockHeldPastTheWaitEndsTheStatementAndTheResendIsStoredOnce) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int holdMs;
    int rows;
    int status;                           // the first reply
    std::string reason;                   // its start, for 503
    std::string locked = "kiv.nodedata";  // the table whose rows are held
  };
  const std::string batchGaveUp = "batch not stored: the database did not finish it within 800 ms";
  const std::string readingGaveUp =
      "reading not stored: the database did not finish it within 800 ms";
  const std::vector<Case> cases = {
      {"batch without a key, lock 3x the wait", "/postBatch", lines("L", 10), 3 * kWaitMs, 10, 503,
       batchGaveUp},
      {"batch with a key", "/postBatch?batch=held-1", lines("L", 10), 3 * kWaitMs, 10, 503,
       batchGaveUp},
      {"batch of 1,200 lines (two statements)", "/postBatch", lines("L", 1200), 3 * kWaitMs, 1200,
       503, batchGaveUp},
      {"a reading", "/postData", "Nodename=L&airPressure=1&lumen=2&humidity=3", 3 * kWaitMs, 1, 503,
       readingGaveUp},
      {"batch without a key, lock shorter than the wait", "/postBatch", lines("L", 10), kWaitMs / 4,
       10, 200, ""},
      // The batch's readings go in unhindered; its aggregate statement is
      // the one held up, and ended with them.
      {"batch without a key, aggregate rows locked", "/postBatch", lines("L", 10), 3 * kWaitMs, 10,
       503, batchGaveUp, "kiv.nodeagg"},
      {"batch with a key, aggregate rows locked", "/postBatch?batch=held-2", lines("L", 10),
       3 * kWaitMs, 10, 503, batchGaveUp, "kiv.nodeagg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clearTables();
    Direct db;
    Clock::duration took{};
    std::string runningAfter;
    {
      RowLock lock(c.locked, "L", c.holdMs);
      const auto start = Clock::now();
      const auto res = send(c.path, c.body);
      took = Clock::now() - start;
      ASSERT_TRUE(res) << "no reply";
      EXPECT_EQ(res->status, c.status) << res->body;
      if (c.status == 503) {
        EXPECT_EQ(res->body.rfind(c.reason, 0), 0u) << res->body;
        // Ended in the database, not only abandoned: nothing of it runs.
        runningAfter = insertsRunning(db);
        EXPECT_EQ(runningAfter, "0");
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cout << "[figure] " << c.name << ": reply after " << ms << " ms, status " << c.status
              << std::endl;
    // Bounded: the wait plus the KILL's round trip, far under the lock.
    if (c.status == 503) {
      EXPECT_GE(ms, kWaitMs - 50);
      EXPECT_LT(ms, kWaitMs + 2500);
    }
    const std::string stored = db.scalar("SELECT count(*) FROM kiv.nodedata");
    if (c.status == 503) {
      EXPECT_EQ(stored, "0") << "a statement given up on committed later";
      const auto again = send(c.path, c.body);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200) << again->body;
      EXPECT_FALSE(again->has_header("X-Batch-Repeat"));
    }
    // A moment for anything left behind to commit, then exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), std::to_string(c.rows));
    EXPECT_EQ(db.scalar("SELECT count(DISTINCT lumen) FROM kiv.nodedata"), std::to_string(c.rows));
    // Counted once too: an aggregate statement given up on left nothing.
    EXPECT_EQ(db.scalar("SELECT IFNULL(SUM(readings), 0) FROM kiv.nodeagg WHERE Nodename = 'L'"),
              std::to_string(c.rows));
  }
}

}  // namespace
