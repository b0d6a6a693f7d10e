// The group commit of readings against the real database: concurrent
// readings sharing batches, bad readings among them, node reading ids, and the
// bounded waits of the gate and the queue.
#include "ingest/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing_support::clearTables;
using testing_support::database;
using testing_support::Direct;

struct TestPool {
  const testing_support::Database& db = database();
  SQLconnectPool pool{db.host.c_str(), db.port.c_str(), db.user.c_str(), db.password.c_str(),
                      "kiv"};
};

Record reading(const std::string& node, const std::string& lumen) {
  return {{"receiveTime", "1700000000000"},
          {"Nodename", node},
          {"airPressure", "1013"},
          {"lumen", lumen},
          {"humidity", "40"}};
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// 32 threads store 40 readings each through one writer, so that readings
// queue and share batches; every seventh lumen is not a number and every
// eleventh humidity is empty. Each gets its own outcome, and the refused ones
// get exactly the reason a reading stored alone gets.
TEST(GroupCommit, ConcurrentReadingsShareBatchesAndBadOnesFailAlone) {
  clearTables();
  TestPool p;
  GroupCommit commits(p.pool, 1, kMaxBatch);
  const StoreOutcome aloneLumen = commits.store(reading("X", "abc"));
  Record emptyHumidity = reading("X", "1");
  emptyHumidity["humidity"] = "";
  const StoreOutcome aloneHumidity = commits.store(emptyHumidity);
  ASSERT_EQ(aloneLumen.kind, StoreOutcome::Kind::refused);
  ASSERT_EQ(aloneHumidity.kind, StoreOutcome::Kind::refused);
  EXPECT_NE(aloneLumen.reason.find("lumen"), std::string::npos) << aloneLumen.reason;

  constexpr int kThreads = 32, kEach = 40;
  std::vector<std::vector<StoreOutcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        Record r = reading("C" + std::to_string(t), n % 7 == 3 ? "abc" : std::to_string(n));
        if (n % 11 == 5) r["humidity"] = "";
        outcomes[t].push_back(commits.store(r));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::pair<std::string, std::string>> expected;
  int wrong = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const int n = t * kEach + i;
      const StoreOutcome& o = outcomes[t][i];
      if (n % 7 == 3) {
        wrong += o.kind != StoreOutcome::Kind::refused || o.reason != aloneLumen.reason;
      } else if (n % 11 == 5) {
        wrong += o.kind != StoreOutcome::Kind::refused || o.reason != aloneHumidity.reason;
      } else {
        wrong += !o.stored();
        expected.insert({"C" + std::to_string(t), std::to_string(n)});
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "readings with another outcome than their own";
  Direct db;
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& row :
       db.rows("SELECT Nodename, CAST(lumen AS UNSIGNED) FROM kiv.nodedata WHERE Nodename "
               "LIKE 'C%'"))
    EXPECT_TRUE(found.insert({row[0], row[1]}).second) << "stored twice: " << row[0] << row[1];
  EXPECT_EQ(found, expected);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'X'"), "0");

  const GroupCommit::Stats s = commits.stats();
  EXPECT_EQ(s.readings, static_cast<std::uint64_t>(kThreads * kEach + 2));
  EXPECT_LT(s.batches, s.readings) << "no reading ever shared a batch";
  std::uint64_t sum = 0, batches = 0;
  for (std::size_t n = 0; n < s.bySize.size(); ++n) {
    sum += n * s.bySize[n];
    batches += s.bySize[n];
  }
  EXPECT_EQ(sum, s.readings);
  EXPECT_EQ(batches, s.batches);
  EXPECT_EQ(p.pool.busyCount(), 0u);
}

// With 16 batches in flight the pool opens more than 8 connections, so some
// share an aggregate slot (the connection's id modulo 8) and their batches
// update the same aggregate rows. 64 threads post readings of 16 nodes in
// varying order; batches that took those rows in arrival order deadlocked
// hundreds of times in a few seconds. None may now, and every reading is
// stored once.
TEST(GroupCommit, BatchesOnConnectionsSharingASlotDoNotDeadlock) {
  clearTables();
  TestPool p;
  GroupCommit commits(p.pool, 16, kMaxBatch);
  Direct db;
  const auto status = [&db](const char* name) {
    return std::stoll(
        db.scalar(std::string("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                              "VARIABLE_NAME = '") +
                  name + "'"));
  };
  const long long deadlocks = status("INNODB_DEADLOCKS");
  const long long waits = status("INNODB_ROW_LOCK_WAITS");
  constexpr int kThreads = 64, kEach = 40;
  std::atomic<int> notStored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string node = "S" + std::to_string((t * 7 + i * 5) % 16);
        if (!commits.store(reading(node, std::to_string(t * kEach + i))).stored()) ++notStored;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_GT(p.pool.idleCount() + p.pool.busyCount(), 8u) << "no two connections could share a slot";
  EXPECT_EQ(notStored.load(), 0);
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT lumen) FROM kiv.nodedata WHERE Nodename LIKE 'S%'"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename LIKE 'S%'"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(status("INNODB_DEADLOCKS") - deadlocks, 0)
      << "row-lock waits meanwhile: " << status("INNODB_ROW_LOCK_WAITS") - waits;
}

// One caller at a time waits for no company: every batch holds one reading
// and goes out as the single-row INSERT.
TEST(GroupCommit, ALoneReadingGoesAlone) {
  clearTables();
  TestPool p;
  GroupCommit commits(p.pool);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(commits.store(reading("L", std::to_string(i))).stored());
  const GroupCommit::Stats s = commits.stats();
  EXPECT_EQ(s.batches, 5u);
  EXPECT_EQ(s.bySize[1], 5u);
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'L'"), "5");
}

struct ReadingIdCase {
  const char* name;
  const char* readingId;
  bool accepted;
};

class NodeReadingId : public ::testing::TestWithParam<ReadingIdCase> {};

TEST_P(NodeReadingId, IsAcceptedOnlyWithinItsRange) {
  clearTables();
  TestPool p;
  Record r = reading("N", "7");
  r["readingId"] = GetParam().readingId;
  const StoreOutcome o = SQLWrite(p.pool, r, isbusy);
  Direct db;
  if (GetParam().accepted) {
    EXPECT_TRUE(o.stored()) << o.reason;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "1");
  } else {
    EXPECT_EQ(o.kind, StoreOutcome::Kind::refused);
    EXPECT_EQ(o.reason,
              "reading not stored: readingId must be a decimal number from 1 to "
              "999999999999999999");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, NodeReadingId,
                         ::testing::Values(ReadingIdCase{"One", "1", true},
                                           ReadingIdCase{"Highest", "999999999999999999", true},
                                           ReadingIdCase{"LeadingZeros", "0042", true},
                                           ReadingIdCase{"Zero", "0", false},
                                           ReadingIdCase{"Negative", "-3", false},
                                           ReadingIdCase{"Empty", "", false},
                                           ReadingIdCase{"TooLong", "1000000000000000000", false},
                                           ReadingIdCase{"NotDigits", "12a", false},
                                           ReadingIdCase{"Exponent", "1e5", false}),
                         [](const ::testing::TestParamInfo<ReadingIdCase>& info) {
                           return info.param.name;
                         });

// A node that sends a reading again under its readingId (after a reply that
// said it may not be stored) is answered "stored" and the reading is stored
// once; the same number from another node is another reading. 16 copies at
// once share batches: their INSERT is refused for the repeated key and each
// copy is then settled alone.
TEST(NodeReadingIds, ARepeatedReadingIsStoredOnceAndAnsweredStored) {
  clearTables();
  TestPool p;
  Record first = reading("R1", "5");
  first["readingId"] = "77";
  ASSERT_TRUE(SQLWrite(p.pool, first, isbusy).stored());
  first["receiveTime"] = "1700000009999";  // a retry arrives later
  EXPECT_TRUE(SQLWrite(p.pool, first, isbusy).stored());
  Record other = reading("R2", "5");
  other["readingId"] = "77";
  EXPECT_TRUE(SQLWrite(p.pool, other, isbusy).stored());
  EXPECT_EQ(nodeReadingKey("R1", 77), nodeReadingKey("R1", 77));
  EXPECT_NE(nodeReadingKey("R1", 77), nodeReadingKey("R2", 77));
  EXPECT_NE(nodeReadingKey("R1", 77), nodeReadingKey("R1", 78));

  GroupCommit commits(p.pool, 1, kMaxBatch);
  Record copy = reading("R3", "9");
  copy["readingId"] = "1";
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 4; ++k) stored += commits.store(copy).stored();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored, 64);
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'R1'"), "1");
  EXPECT_EQ(db.scalar("SELECT receiveTime FROM kiv.nodedata WHERE Nodename = 'R1'"),
            "1700000000000")
      << "the first arrival stays";
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'R2'"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'R3'"), "1");
}

// A readingId names one reading of its node: another reading under it (a
// node whose counter started again, or someone who posted the number
// first) is refused with 409 and stores nothing; the same reading in
// another spelling of its numbers is a repeat. Alone and in a shared batch.
TEST(NodeReadingIds, AnotherReadingUnderAUsedIdIsRefusedAndTheFirstStays) {
  clearTables();
  TestPool p;
  Record claim = reading("C1", "5");
  claim["readingId"] = "9";
  ASSERT_TRUE(SQLWrite(p.pool, claim, isbusy).stored());
  struct Case {
    const char* name;
    std::string lumen;
    StoreOutcome::Kind kind;
  };
  const std::vector<Case> cases = {
      {"the same reading", "5", StoreOutcome::Kind::stored},
      {"the same value spelt otherwise", "5.0e0", StoreOutcome::Kind::stored},
      {"another value", "6", StoreOutcome::Kind::conflict},
  };
  GroupCommit commits(p.pool, 1, kMaxBatch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record genuine = reading("C1", c.lumen);
    genuine["readingId"] = "9";
    const StoreOutcome alone = SQLWrite(p.pool, genuine, isbusy);
    EXPECT_EQ(alone.kind, c.kind) << alone.reason;
    EXPECT_EQ(alone.status(), c.kind == StoreOutcome::Kind::stored ? 200 : 409);
    if (c.kind == StoreOutcome::Kind::conflict) {
      EXPECT_EQ(alone.reason,
                "reading not stored: readingId of C1 names another reading already (a "
                "readingId stands for one reading); send it under a new readingId");
    }
    // In a batch with other readings, each gets its own outcome.
    std::vector<std::thread> threads;
    std::atomic<int> others{0};
    StoreOutcome shared;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (i == 0) {
          shared = commits.store(genuine);
        } else {
          others += commits.store(reading("C2", std::to_string(i))).stored();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared.kind, c.kind) << shared.reason;
    EXPECT_EQ(others, 7);
  }
  Direct db;
  EXPECT_EQ(db.rows("SELECT lumen FROM kiv.nodedata WHERE Nodename = 'C1'"),
            (std::vector<std::vector<std::string>>{{"5"}}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'C2'"), "21");
}

// A waiter that gives up leaves the line: the place it would have had goes
// to the next caller instead of being lost.
TEST(OperationGateWithin, GivesUpInTimeAndLeavesTheLine) {
  OperationGate gate(1);
  gate.enter();
  const auto start = std::chrono::steady_clock::now();
  bool got = true;
  std::thread late([&] { got = gate.enterWithin(std::chrono::milliseconds(200)); });
  late.join();
  EXPECT_FALSE(got);
  EXPECT_GE(elapsedMs(start), 190);
  EXPECT_EQ(gate.waiting(), 0u);
  gate.leave();
  EXPECT_TRUE(gate.enterWithin(std::chrono::milliseconds(0))) << "the place was lost";
  gate.leave();
}

// With every place at the gate held (as when the database is frozen under
// the operations inside), a further operation waits kLeaseWait and no more:
// its lease is not admitted, takes nothing from the pool, and a reading is
// answered "not stored" having sent nothing.
TEST(ConnectionLease, WaitsAtMostTheLeaseWaitAndTakesNothingWhenRefused) {
  clearTables();
  TestPool p;
  std::vector<ConnectionLease> held;
  for (std::size_t i = 0; i < kOperationsAtOnce; ++i) held.emplace_back(p.pool, isbusy);
  auto start = std::chrono::steady_clock::now();
  {
    ConnectionLease refused(p.pool, isbusy);
    EXPECT_FALSE(refused.admitted());
    EXPECT_GE(elapsedMs(start), kLeaseWait.count() - 10);
    EXPECT_LT(elapsedMs(start), kLeaseWait.count() + 2000);
    EXPECT_NE(mysql_query(refused.get(), "SELECT 1"), 0);
    EXPECT_EQ(mysql_errno(refused.get()), 2006u) << "CR_SERVER_GONE_ERROR";
    EXPECT_EQ(p.pool.busyCount(), kOperationsAtOnce);
  }
  start = std::chrono::steady_clock::now();
  const StoreOutcome o = SQLWrite(p.pool, reading("G", "1"), isbusy);
  EXPECT_EQ(o.kind, StoreOutcome::Kind::unavailable);
  EXPECT_EQ(o.reason, "reading not stored: database unavailable");
  EXPECT_LT(elapsedMs(start), kLeaseWait.count() + 2000);
  held.clear();
  EXPECT_EQ(p.pool.busyCount(), 0u);
  EXPECT_TRUE(SQLWrite(p.pool, reading("G", "2"), isbusy).stored());
  Direct db;
  EXPECT_EQ(db.scalar("SELECT group_concat(lumen) FROM kiv.nodedata WHERE Nodename = 'G'"), "2");
}

// Growth adds handles without connecting them under the pool lock; each is
// connected by its first borrower, so a borrowed one works at once.
TEST(PoolGrowth, NewConnectionsWorkOnFirstBorrow) {
  TestPool p;
  std::vector<ConnectionLease> held;
  for (int i = 0; i < 12; ++i) held.emplace_back(p.pool, isbusy);
  EXPECT_GE(p.pool.targetSize(), 16);
  for (ConnectionLease& lease : held) {
    ASSERT_TRUE(lease.admitted());
    EXPECT_EQ(mysql_query(lease.get(), "SELECT 1"), 0) << mysql_error(lease.get());
    MYSQL_RES* result = mysql_store_result(lease.get());
    mysql_free_result(result);
  }
}

}  // namespace
