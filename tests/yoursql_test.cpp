#include "yoursql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using testing_support::clearTables;
using testing_support::database;
using testing_support::Direct;
using testing_support::startDatabase;
using testing_support::stopDatabase;

// Polls `done` for up to 10 s.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(OperationGate, LetsTheLimitThroughAndTheRestInArrivalOrder) {
  OperationGate gate(2);
  gate.enter();
  gate.enter();
  std::mutex orderLock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      gate.enter();
      const std::lock_guard<std::mutex> hold(orderLock);
      order.push_back(i);
    });
    // Each waiter queues before the next one starts.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  auto admitted = [&] {
    const std::lock_guard<std::mutex> hold(orderLock);
    return order.size();
  };
  EXPECT_EQ(admitted(), 0u) << "both places are taken";
  gate.leave();
  ASSERT_TRUE(eventually([&] { return admitted() == 1; }));
  gate.leave();
  gate.leave();
  ASSERT_TRUE(eventually([&] { return admitted() == 3; }));
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.waiting(), 0u);
}

struct TestPool {
  const testing_support::Database& db = database();
  SQLconnectPool pool{db.host.c_str(), db.port.c_str(), db.user.c_str(), db.password.c_str(),
                      "kiv"};
};

Record reading(const std::string& node, int n) {
  return {{"receiveTime", std::to_string(1700000000000LL + n)},
          {"Nodename", node},
          {"airPressure", "1013"},
          {"lumen", std::to_string(n)},
          {"humidity", "40"}};
}

long preparedOnServer() {
  Direct db;
  return std::stol(db.rows("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'").at(0).at(1));
}

TEST(PreparedStatements, EachConnectionPreparesTheInsertOnceAndKeepsIt) {
  clearTables();
  const long before = preparedOnServer();
  {
    TestPool p;
    // One operation at a time: the pool lends its most recent connection
    // each time, so one statement serves all of them.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SQLWrite(p.pool, reading("P", i), isbusy).stored());
    EXPECT_EQ(preparedOnServer(), before + 1);
    std::string times, values;
    SQLGetData(p.pool, "lumen", "P", times, values, isbusy);
    SQLGetData(p.pool, "lumen", "P", times, values, isbusy);
    EXPECT_EQ(values, "0,1,2,3,40,1,2,3,4") << "appended twice";
    EXPECT_EQ(preparedOnServer(), before + 2) << "the chart's statement is kept as well";
  }
  EXPECT_TRUE(eventually([&] { return preparedOnServer() == before; }))
      << "closing the pool leaves no statement behind";
}

TEST(PreparedStatements, ARestartedDatabaseCostsNoReading) {
  clearTables();
  TestPool p;
  ASSERT_TRUE(SQLWrite(p.pool, reading("R", 0), isbusy).stored());
  // The pooled connection and its prepared INSERT die with the database.
  stopDatabase(true);
  startDatabase();
  // Nothing of the next insert can reach a link the database has closed, so
  // it goes out again on a fresh one instead of failing.
  const StoreOutcome outcome = SQLWrite(p.pool, reading("R", 1), isbusy);
  EXPECT_TRUE(outcome.stored()) << outcome.reason;
  std::string times, values;
  SQLGetData(p.pool, "lumen", "R", times, values, isbusy);
  EXPECT_EQ(values, "0,1");
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'R'"), "2");
  EXPECT_EQ(p.pool.busyCount(), 0u);
}

TEST(ConnectionLease, WaitsAtTheGateBeyondTheLimit) {
  TestPool p;
  std::vector<ConnectionLease> held;
  for (std::size_t i = 0; i < kOperationsAtOnce; ++i) held.emplace_back(p.pool, isbusy);
  std::atomic<bool> got{false};
  std::thread late([&] {
    ConnectionLease lease(p.pool, isbusy);
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return p.pool.operations().waiting() == 1; }));
  EXPECT_FALSE(got);
  EXPECT_EQ(p.pool.busyCount(), kOperationsAtOnce);
  held.pop_back();
  late.join();
  EXPECT_TRUE(got);
  held.clear();
  EXPECT_EQ(p.pool.busyCount(), 0u);
  // 28 at once leave the pool at its third size.
  EXPECT_EQ(p.pool.targetSize(), 32);
  EXPECT_EQ(p.pool.idleCount(), 44u);
}

}  // namespace
