// Statement deadlines against the real database: a statement past its
// deadline is ended in the database (gone from the process list) and
// answered 1317 on its own connection; a statement that finishes in time is
// left alone, and a KILL that finds the connection idle never reaches its
// next statement.
#include "store/deadline.h"

#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <chrono>
#include <string>
#include <thread>

#include "store/statements.h"
#include "support.h"

namespace {

using testing_support::Direct;
using testing_support::PoolFixture;
using Clock = std::chrono::steady_clock;

class Deadline : public PoolFixture {};

// Whether connection `id` runs a SLEEP, after the moment the database takes
// to clear a statement that has answered from its process list (up to 2 s).
std::string running(Direct& db, unsigned long id) {
  const std::string sql =
      "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id) +
      " AND INFO LIKE '%SLEEP%'";
  const auto until = Clock::now() + std::chrono::seconds(2);
  std::string count = db.scalar(sql);
  while (count != "0" && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = db.scalar(sql);
  }
  return count;
}

TEST_F(Deadline, AStatementPastItsDeadlineIsEndedInTheDatabase) {
  ConnectionLease lease(pool(), isbusy);
  ASSERT_TRUE(lease.admitted());
  const unsigned long id = mysql_thread_id(lease.get());
  Direct db;
  struct Case {
    const char* name;
    std::string sql;
    std::chrono::milliseconds wait;
    bool gaveUp;
    unsigned int code;
  };
  const std::vector<Case> cases = {
      {"finishes in time", "SELECT SLEEP(0.05)", std::chrono::milliseconds(2000), false, 0},
      {"past the deadline", "SELECT SLEEP(30)", std::chrono::milliseconds(300), true,
       ER_QUERY_INTERRUPTED},
      {"no deadline", "SELECT 1", std::chrono::milliseconds(0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    bool gaveUp = false;
    const unsigned int code = runTextWithin(pool().watch(), lease.get(), c.sql, c.wait, gaveUp);
    const auto took = Clock::now() - start;
    // SLEEP answers a KILL QUERY with its result 1 rather than an error, so
    // an interrupted sleep shows as gaveUp only through the code; the
    // statements below use a lock wait, which fails.
    if (c.gaveUp) {
      EXPECT_LT(took, std::chrono::seconds(20)) << "the statement ran on";
    } else {
      EXPECT_EQ(code, c.code) << mysql_error(lease.get());
      EXPECT_FALSE(gaveUp);
    }
    EXPECT_EQ(running(db, id), "0");
    // The connection serves the next statement.
    EXPECT_EQ(runText(lease.get(), "DO 1"), 0u) << mysql_error(lease.get());
  }
}

TEST_F(Deadline, ALockWaitPastItsDeadlineIsRolledBackAndSaysSo) {
  Direct holder;
  holder.exec("INSERT INTO kiv.nodestatus (Nodename, createTime) VALUES ('LOCKED', 1)");
  holder.exec("START TRANSACTION");
  holder.exec("SELECT * FROM kiv.nodestatus WHERE Nodename = 'LOCKED' FOR UPDATE");
  ConnectionLease lease(pool(), isbusy);
  const auto before = pool().watch().kills();
  bool gaveUp = false;
  const auto start = Clock::now();
  const unsigned int code =
      runTextWithin(pool().watch(), lease.get(),
                    "UPDATE kiv.nodestatus SET createTime = 2 WHERE Nodename = 'LOCKED'",
                    std::chrono::milliseconds(300), gaveUp);
  const auto took = Clock::now() - start;
  EXPECT_EQ(code, static_cast<unsigned int>(ER_QUERY_INTERRUPTED)) << mysql_error(lease.get());
  EXPECT_TRUE(gaveUp);
  // Well under the database's own lock wait (50 s) and the read time-out.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(pool().watch().kills(), before + 1);
  holder.exec("COMMIT");
  Direct db;
  EXPECT_EQ(db.scalar("SELECT createTime FROM kiv.nodestatus WHERE Nodename = 'LOCKED'"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                      "'UPDATE kiv.nodestatus%'"),
            "0");
  EXPECT_EQ(runText(lease.get(), "DO 1"), 0u);
}

TEST_F(Deadline, AKillThatFindsTheConnectionIdleNeverReachesItsNextStatement) {
  ConnectionLease lease(pool(), isbusy);
  const auto before = pool().watch().kills();
  {
    // The deadline passes while the connection runs nothing: the KILL
    // finds it idle.
    StatementDeadline deadline(pool().watch(), lease.get(), std::chrono::milliseconds(50));
    ASSERT_EQ(runText(lease.get(), "DO 1"), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(deadline.gaveUp(0));
  }
  EXPECT_EQ(pool().watch().kills(), before + 1);
  bool gaveUp = true;
  const unsigned int code = runTextWithin(pool().watch(), lease.get(), "SELECT SLEEP(0.2)",
                                          std::chrono::seconds(5), gaveUp);
  EXPECT_EQ(code, 0u) << mysql_error(lease.get());
  EXPECT_FALSE(gaveUp);
  QueryResult rows;
  unsigned int error = 0;
  rows = queryText(lease.get(), "SELECT SLEEP(0.2)", error);
  ASSERT_TRUE(rows);
  MYSQL_ROW row = mysql_fetch_row(rows.get());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "0") << "the sleep was interrupted";
}

}  // namespace
