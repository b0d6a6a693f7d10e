/*
 * Runs the connection pool, the statements on nodes and readings, the two status reports and the
 * admission gates against a real database server, which some tests stop and restart. Tests borrow
 * links through leases or the apply/unapply pair, call the SQL operations on the pool, and check
 * many results through Direct, which does not borrow from it. Pool growth and release print lines,
 * so stdout is captured, and an empty capture shows that the pool kept its size. The tables
 * outlive a single test, so their state matters to the next one.
 */
#include "yoursql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "charts/series.h"
#include "support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::Direct;

using testing_support::PoolFixture;

using Pool = PoolFixture;

// Each lease ends with its loop pass, so one link at most is out and the pool stays at its first
// size of 8.
TEST_F(Pool, OneBorrowerAtATimeNeverGrows) {
  CaptureStdout();
  for (int i = 0; i < 50; ++i) {
    ConnectionLease lease(pool(), isbusy);
    ASSERT_NE(lease.get(), nullptr);
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(pool().idleCount(), 8u);
  EXPECT_EQ(pool().busyCount(), 0u);
  EXPECT_EQ(pool().targetSize(), 8);
}

// With 4 of 8 out, 4 are idle, half the target. The fifth borrow doubles the target to 16 and
// fills the idle side up to it, adding 12; one is then lent, leaving 15 idle and 5 busy. Returned
// links are all kept, so 20 end up idle.
TEST_F(Pool, FifthBorrowerWithFourOutDoublesThePool) {
  pool();
  std::vector<ConnectionLease> held;
  for (int i = 0; i < 4; ++i) held.emplace_back(pool(), isbusy);
  CaptureStdout();
  held.emplace_back(pool(), isbusy);
  EXPECT_EQ(GetCapturedStdout(), "16\n");
  EXPECT_EQ(pool().idleCount(), 15u);
  EXPECT_EQ(pool().busyCount(), 5u);
  held.clear();
  EXPECT_EQ(pool().idleCount(), 20u);
  EXPECT_EQ(pool().busyCount(), 0u);
  EXPECT_EQ(pool().targetSize(), 16);
}

TEST_F(Pool, PrintsItsLinesToTheSinkItIsHanded) {
  // Declared outside the block because the pool still writes to it from its destructor.
  testing_support::MemoryLog log;
  CaptureStdout();
  {
    SQLconnectPool own(host_.c_str(), port_.c_str(), user_.c_str(), password_.c_str(), "kiv", {},
                       log);
    // Declared after the pool, so the leases end first; otherwise the pool's destructor would find
    // links still out and wait for them.
    std::vector<ConnectionLease> held;
    for (int i = 0; i < 5; ++i) held.emplace_back(own);
    EXPECT_EQ(log.text(), "16\n");
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  const std::string lines = log.text();
  EXPECT_EQ(lines.rfind("16\n[prerelease]busy number:0|pool number:20\n", 0), 0u) << lines;
  // 29 is the length of the two closing lines: 18 for the last [releasing] line and 11 for
  // [released], newlines included.
  EXPECT_EQ(lines.substr(lines.size() - 29), "[releasing]1 left\n[released]\n") << lines;
}

// Idle links are lent last in, first out, so operations run one at a time keep using the same link
// and its session state. Tests further down rest on this order.
TEST_F(Pool, HandsOutTheLastGivenBackConnectionFirst) {
  MYSQL* first = pool().applySQLConnect(isbusy);
  MYSQL* second = pool().applySQLConnect(isbusy);
  EXPECT_NE(first, second);
  pool().unapplySQLConnect(first);
  MYSQL* next = pool().applySQLConnect(isbusy);
  EXPECT_EQ(next, first);
  pool().unapplySQLConnect(next);
  pool().unapplySQLConnect(second);
  EXPECT_EQ(pool().applySQLConnect(isbusy), second);
  pool().unapplySQLConnect(second);
}

TEST_F(Pool, DestructorPrintsItsReleaseLines) {
  pool();
  CaptureStdout();
  pool_.reset();
  EXPECT_EQ(GetCapturedStdout(),
            "[prerelease]busy number:0|pool number:8\n[releasing]8 left\n[releasing]7 left\n"
            "[releasing]6 left\n[releasing]5 left\n[releasing]4 left\n[releasing]3 left\n"
            "[releasing]2 left\n[releasing]1 left\n[released]\n");
}

TEST_F(Pool, DestructorWaitsForABorrowedConnection) {
  SQLconnectPool* lender = &pool();
  MYSQL* out = lender->applySQLConnect(isbusy);
  std::thread giver([lender, out] {
    // Long enough for the destructor to start while the link is still out; its first line would
    // otherwise show no busy link.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lender->unapplySQLConnect(out);
  });
  CaptureStdout();
  pool_.reset();
  giver.join();
  const std::string lines = GetCapturedStdout();
  EXPECT_EQ(
      lines.rfind("[prerelease]busy number:1|pool number:7\ncan not exit! 1 link busying\n", 0), 0u)
      << lines;
  // It looks again after a pause rather than spinning: a handful of lines.
  const auto waits = std::count(lines.begin(), lines.end(), '!');
  // Each waiting line holds one '!', so this counts the looks. At most 20 in about 300 ms means a
  // pause of some 15 ms or more between them.
  EXPECT_GE(waits, 1);
  EXPECT_LE(waits, 20);
  EXPECT_NE(lines.find("[releasing]8 left\n"), std::string::npos);
  EXPECT_EQ(lines.substr(lines.size() - 29), "[releasing]1 left\n[released]\n");
}

// Borrowing works without a database; the failure shows in each operation's result instead: an
// empty string, Kind::unavailable, or output strings left as they were. The link goes back each
// time.
TEST_F(Pool, UnreachableDatabaseStillLendsHandlesAndGivesEmptyOutcomes) {
  useUnreachableDatabase();
  CaptureStdout();
  EXPECT_EQ(SQLNewName(pool(), isbusy), "");
  EXPECT_EQ(SQLGetNodeNameList(pool(), isbusy), "");
  Record reading{{"receiveTime", "1"},
                 {"Nodename", "ESP0"},
                 {"airPressure", "1"},
                 {"lumen", "2"},
                 {"humidity", "3"}};
  EXPECT_EQ(SQLWrite(pool(), reading, isbusy).kind, StoreOutcome::Kind::unavailable);
  EXPECT_EQ(SQLBindName(pool(), isbusy, 1, "ESP0").kind, StoreOutcome::Kind::unavailable);
  std::string times = "t", values = "v";
  SQLGetData(pool(), "lumen", "ESP0", times, values, isbusy);
  EXPECT_EQ(times + values, "tv");
  SQLClear(pool(), isbusy);
  EXPECT_EQ(GetstatusRight(pool(), isbusy, "h", "1", "2"), "[Node register time]\n");
  // The headings stay and the counts are blank, which tells a database out of reach from empty
  // tables, where the same lines read 0.
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "h", "1", "2"),
            "[server status]\nSQLserver->h:1\nserver listen to->*:2\n\n[Nodestatus]\n"
            "Register node numbers: \nActive node numbers: \n\n[life status]\n\n"
            "[number of records]\n\n[average data]\nNodeName | airPressure | lumen | humidity\n");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(pool().busyCount(), 0u);
}

TEST_F(Pool, RecoversByItselfAfterADatabaseRestart) {
  // Open all eight connections, then restart the database under them.
  std::vector<ConnectionLease> warm;
  // Three leases, not five: a fifth link out at once would double the pool and print a line.
  for (int i = 0; i < 3; ++i) warm.emplace_back(pool(), isbusy);
  warm.clear();
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP0");
  testing_support::stopDatabase();
  testing_support::startDatabase();
  Record reading{{"receiveTime", "5"},
                 {"Nodename", "ESP7"},
                 {"airPressure", "1"},
                 {"lumen", "2"},
                 {"humidity", "3"}};
  // Every idle connection is dead now; each operation must open its own anew.
  CaptureStdout();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(SQLWrite(pool(), reading, isbusy).stored()) << i;
    EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP0") << i;
  }
  std::vector<ConnectionLease> all;
  for (int i = 0; i < 3; ++i) all.emplace_back(pool(), isbusy);
  // With three links held, each call borrows a fourth, which the one-at-a-time loop above did not
  // use, and still causes no growth.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SQLGetNodeNameList(pool(), isbusy), "");
  all.clear();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename='ESP7'"), "10");
}

TEST_F(Pool, KilledDatabaseRefusesThenRecovers) {
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP0");
  testing_support::stopDatabase(/*hard=*/true);
  Record reading{{"receiveTime", "5"},
                 {"Nodename", "ESP8"},
                 {"airPressure", "1"},
                 {"lumen", "2"},
                 {"humidity", "3"}};
  EXPECT_EQ(SQLWrite(pool(), reading, isbusy).kind, StoreOutcome::Kind::unavailable);
  EXPECT_EQ(SQLNewName(pool(), isbusy), "");
  testing_support::startDatabase();
  EXPECT_TRUE(SQLWrite(pool(), reading, isbusy).stored());
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP0");
  EXPECT_EQ(pool().busyCount(), 0u);
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename='ESP8'"), "1");
}

using Operations = PoolFixture;

Record readingOf(const std::string& time, const std::string& name, const std::string& air,
                 const std::string& lumen, const std::string& humidity) {
  return Record{{"receiveTime", time},
                {"Nodename", name},
                {"airPressure", air},
                {"lumen", lumen},
                {"humidity", humidity}};
}

TEST_F(Operations, NamesCountRegistrations) {
  // Asking for a name reserves nothing, so two calls give the same one; registering through
  // SQLBindName moves it on. No registration gives ESP0, one gives ESP1.
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP0");
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP0");
  EXPECT_EQ(SQLGetNodeNameList(pool(), isbusy), "");
  ASSERT_TRUE(SQLBindName(pool(), isbusy, 1, "ESP0").stored());
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP1");
  EXPECT_EQ(SQLGetNodeNameList(pool(), isbusy), "\"ESP0\"");
  // Times are signed and need 64 bits: this value is far below the 32-bit minimum.
  ASSERT_TRUE(SQLBindName(pool(), isbusy, -1700000000123, "ESP1").stored());
  EXPECT_EQ(SQLGetNodeNameList(pool(), isbusy), "\"ESP0\",\"ESP1\"");
  EXPECT_EQ(Direct().rows("SELECT Nodename, createTime FROM kiv.nodestatus"),
            (std::vector<std::vector<std::string>>{{"ESP0", "1"}, {"ESP1", "-1700000000123"}}));
}

// Times ending in 3, 1, 2 go in and 1, 2, 3 come out, so the order is that of receiveTime, not of
// insertion.
TEST_F(Operations, SeriesOfOneNodeInArrivalOrder) {
  ASSERT_TRUE(SQLWrite(pool(), readingOf("1700000000003", "ESP0", "1013.25", "300", "40"), isbusy)
                  .stored());
  ASSERT_TRUE(
      SQLWrite(pool(), readingOf("1700000000001", "ESP0", "1000", "0.1", "-2.5"), isbusy).stored());
  ASSERT_TRUE(
      SQLWrite(pool(), readingOf("1700000000002", "ESP0", "1e20", "7", "0"), isbusy).stored());
  ASSERT_TRUE(SQLWrite(pool(), readingOf("1700000000009", "ESP1", "5", "5", "5"), isbusy).stored());
  std::string times, values;
  SQLGetData(pool(), "airPressure", "ESP0", times, values, isbusy);
  EXPECT_EQ(times, "1700000000001,1700000000002,1700000000003");
  // The values read as the database writes them in its own text results.
  std::string expected;
  for (const auto& row : Direct().rows(
           "SELECT airPressure FROM kiv.nodedata WHERE Nodename='ESP0' ORDER BY receiveTime"))
    expected += (expected.empty() ? "" : ",") + row[0];
  EXPECT_EQ(values, expected);
  EXPECT_EQ(values, "1000,1e20,1013.25");

  // Results are appended to what the strings already hold, with no comma before the first new
  // value.
  std::string lumenTimes = "x", lumen = "y";
  SQLGetData(pool(), "lumen", "ESP0", lumenTimes, lumen, isbusy);
  EXPECT_EQ(lumenTimes, "x1700000000001,1700000000002,1700000000003");
  EXPECT_EQ(lumen, "y0.1,7,300");
  std::string oneTime, one;
  SQLGetData(pool(), "humidity", "ESP1", oneTime, one, isbusy);
  EXPECT_EQ(oneTime + "|" + one, "1700000000009|5");
}

TEST_F(Operations, OnlyTheThreeQuantitiesRunAStatement) {
  ASSERT_TRUE(SQLWrite(pool(), readingOf("1", "ESP0", "1", "2", "3"), isbusy).stored());
  // Real columns outside the three are refused too, and the match is exact: "LUMEN" and "lumen "
  // both fail. A column name cannot be bound as a statement parameter the way a value can, so the
  // spelling itself has to be checked.
  for (const std::string name :
       {"Nodename", "receiveTime", "", "LUMEN", "lumen ", "id", "lumen FROM kiv.nodedata; --"}) {
    std::string times, values;
    SQLGetData(pool(), name, "ESP0", times, values, isbusy);
    EXPECT_EQ(times + values, "") << name;
  }
  std::string times, values;
  SQLGetData(pool(), "lumen", "ESP9", times, values, isbusy);
  EXPECT_EQ(times + values, "");
}

TEST_F(Operations, NodeNamesAreStoredAndMatchedLiterally) {
  // The name with a zero byte is built with an explicit length of 8 (3 + 1 + 4), because a plain
  // literal would end at that byte.
  const std::vector<std::string> names = {
      "a\"b",
      "back\\slash",
      "x' OR '1'='1",
      "ESP0\"; DELETE FROM kiv.nodedata; --",
      "\xA1\\' OR 1=1 -- ",  // a GBK lead byte before a backslash and a quote
      "\xBF\x27 OR 1=1 -- ",
      std::string("nul\0byte", 8),
      "\x80\xFF\xFE",
  };
  // Each name gets its own time, 101 to 108, and the second loop counts through the same values. A
  // lookup that matched a wrong row, or several, would return different text.
  long long time = 100;
  for (const auto& name : names)
    ASSERT_TRUE(
        SQLWrite(pool(), readingOf(std::to_string(++time), name, "1", "2", "3"), isbusy).stored());
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), std::to_string(names.size()));
  time = 100;
  for (const auto& name : names) {
    std::string times, values;
    SQLGetData(pool(), "lumen", name, times, values, isbusy);
    EXPECT_EQ(times, std::to_string(++time)) << name;
    EXPECT_EQ(values, "2");
    std::string hex;
    // Read as unsigned char, since a byte from 0x80 up may be negative as char and would index
    // before the table. 'a' is 0x61 and becomes "61".
    for (const unsigned char c : name) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    // HEX compares the stored bytes themselves, free of collation, and keeps the name's quotes out
    // of this statement.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE HEX(Nodename)='" + hex + "'"), "1")
        << name;
  }
}

TEST_F(Operations, WriteReportsRowsTheDatabaseRefuses) {
  Record noLumen = readingOf("1", "ESP0", "1", "2", "3");
  noLumen.erase("lumen");
  noLumen["colour"] = "red";
  // Kind::refused means the database was reached and turned the row down. The extra key does not
  // make up for the missing column.
  const StoreOutcome missing = SQLWrite(pool(), noLumen, isbusy);
  EXPECT_EQ(missing.kind, StoreOutcome::Kind::refused);
  EXPECT_EQ(missing.reason.find('\n'), std::string::npos);
  EXPECT_EQ(missing.reason.rfind("reading not stored: ", 0), 0u) << missing.reason;
  EXPECT_EQ(SQLWrite(pool(), readingOf("1", "ESP0", "abc", "2", "3"), isbusy).kind,
            StoreOutcome::Kind::refused);
  EXPECT_EQ(SQLWrite(pool(), Record{}, isbusy).kind, StoreOutcome::Kind::refused);
  EXPECT_EQ(SQLWrite(pool(), readingOf("1", std::string(300, 'n'), "1", "2", "3"), isbusy).kind,
            StoreOutcome::Kind::refused);
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(pool().busyCount(), 0u);
}

TEST_F(Operations, ClearKeepsRegistrations) {
  ASSERT_TRUE(SQLBindName(pool(), isbusy, 1, "ESP0").stored());
  ASSERT_TRUE(SQLWrite(pool(), readingOf("1", "ESP0", "1", "2", "3"), isbusy).stored());
  // Empties nodedata alone. The next name depends on nodestatus, so numbering goes on at ESP1 and
  // does not hand out ESP0 again.
  SQLClear(pool(), isbusy);
  Direct db;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kiv.nodestatus"), "1");
  EXPECT_EQ(SQLNewName(pool(), isbusy), "ESP1");
}

using Status = PoolFixture;

const char* const kEmptyLeft =
    "[server status]\nSQLserver->127.0.0.1:3306\nserver listen to->*:8080\n\n[Nodestatus]\n"
    "Register node numbers: 0\nActive node numbers: 0\n\n[life status]\n\n[number of records]\n\n"
    "[average data]\nNodeName | airPressure | lumen | humidity\n";

TEST_F(Status, EmptyTables) {
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "127.0.0.1", "3306", "8080"), kEmptyLeft);
  EXPECT_EQ(GetstatusRight(pool(), isbusy, "127.0.0.1", "3306", "8080"), "[Node register time]\n");
}

TEST_F(Status, LeftReportSortsNamesByteWiseAndAveragesWithTwoDecimals) {
  Direct db;
  // Registered are ESP0 to ESP2, while the readings come from ESP2 and ESP10. The report's 2
  // active nodes are therefore counted from readings, registered or not.
  db.exec("INSERT INTO kiv.nodestatus VALUES ('ESP0', 1), ('ESP1', 2), ('ESP2', 3)");
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(1, 'ESP2', 1, 10, 100), (2, 'ESP2', 2, 20, 200), (3, 'ESP10', 1013, 0.125, 61.5)");
  // ESP10 precedes ESP2 because the byte '1' is below '2'. ESP2 averages (1 + 2) / 2 = 1.50, and
  // 0.125 rounds to 0.13. The port keeps its leading zero, being printed as given.
  EXPECT_EQ(GetstatusLeft(pool(), isbusy, "db.example", "3306", "08080"),
            "[server status]\nSQLserver->db.example:3306\nserver listen to->*:08080\n\n"
            "[Nodestatus]\nRegister node numbers: 3\nActive node numbers: 2\n\n[life status]\n"
            "ESP10:dead\nESP2:dead\n\n[number of records]\nESP10:1\nESP2:2\n\n[average data]\n"
            "NodeName | airPressure | lumen | humidity\nESP10 | 1013.00 | 0.13 | 61.50\n"
            "ESP2 | 1.50 | 15.00 | 150.00\n");
}

TEST_F(Status, LifeMeansANewestReadingUnderOneSecondOldByTheDatabaseClock) {
  // Freeze the clock of the connection the report will borrow next (the
  // pool hands out the last given-back connection first), so the ages are
  // exact whatever time the statements take.
  {
    // The block gives the link back before the report borrows. The timestamp belongs to this one
    // session, so a report on another link would read the real clock.
    ConnectionLease lease(pool(), isbusy);
    ASSERT_EQ(mysql_query(lease.get(), "SET timestamp = 1700000000.500"), 0);
  }
  Direct db;
  // Against the frozen 1700000000500 ms, the newest ESP1 reading is 999 ms old and means life
  // despite the older one. ESP2 is at exactly 1000 ms and dead; ESP3 lies 50 ms ahead, which also
  // counts as life.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(1700000000500 - 999, 'ESP1', 1, 1, 1), (1700000000500 - 5000, 'ESP1', 1, 1, 1), "
      "(1700000000500 - 1000, 'ESP2', 1, 1, 1), (1700000000500 + 50, 'ESP3', 1, 1, 1)");
  const std::string left = GetstatusLeft(pool(), isbusy, "h", "1", "2");
  EXPECT_NE(left.find("[life status]\nESP1:life\nESP2:dead\nESP3:life\n\n"), std::string::npos)
      << left;
}

TEST_F(Status, RightReportListsRegistrationsInNumericOrder) {
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodestatus VALUES ('ESP2', 1700000000300), ('ESP0', 1700000000100), "
      "('ESP1', 1700000000200), ('other', 9)");
  // Four rows give four lines, ESP0 to ESP3, numbered by the row count and not by the names found.
  // 'other' is not listed itself, but its row accounts for the blank ESP3 line.
  EXPECT_EQ(GetstatusRight(pool(), isbusy, "h", "1", "2"),
            "[Node register time]\nESP0:1700000000100\nESP1:1700000000200\nESP2:1700000000300\n"
            "ESP3:\n");
}

TEST_F(Status, RightReportWithTwoRowsOfOneName) {
  // Only a table from before the key on the name can hold a name twice
  // (sql/schema.sql leaves such a table without its key).
  Direct db;
  db.exec("ALTER TABLE kiv.nodestatus DROP PRIMARY KEY");
  db.exec("INSERT INTO kiv.nodestatus VALUES ('ESP0', 5)");
  db.exec("INSERT INTO kiv.nodestatus VALUES ('ESP0', 7)");
  // Two rows again give two lines: the doubled name shows 7, the time inserted last, and ESP1
  // stays blank.
  EXPECT_EQ(GetstatusRight(pool(), isbusy, "h", "1", "2"), "[Node register time]\nESP0:7\nESP1:\n");
  // The rows must go first, because the key cannot be added while a name is there twice. Later
  // tests need the key back.
  db.exec("DELETE FROM kiv.nodestatus");
  db.exec("ALTER TABLE kiv.nodestatus ADD PRIMARY KEY (Nodename)");
}

}  // namespace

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
  // Asks once more after the last pause, so a condition that came true during it still counts.
  // `done` runs repeatedly and must bear that.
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
  // One place at a time, so that the order recorded is the order admitted.
  for (std::size_t n = 1; n <= 3; ++n) {
    // Admitted waiters do not leave the gate, so each call here frees one place and lets exactly
    // one of them in.
    gate.leave();
    ASSERT_TRUE(eventually([&] { return admitted() == n; }));
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.waiting(), 0u);
}

// Gives tests without the fixture a pool of their own. db must stay ahead of pool: members are
// initialised in declaration order, and pool takes its address and login from db.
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

// Counts the statements currently prepared on the whole server, so callers compare it with a value
// taken earlier, and other clients' statements would shift it. Each row is name and value, hence
// column 1.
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
    // The second chart prepares nothing new: 1 insert plus 2 chart statements make 3. In the
    // joined text, the first run's 4 and the second run's 0 meet as "40", because appending adds
    // no comma.
    SQLGetData(p.pool, "lumen", "P", times, values, isbusy);
    EXPECT_EQ(values, "0,1,2,3,40,1,2,3,4") << "appended twice";
    // A chart prepares two statements (newest first, and in time order).
    EXPECT_EQ(preparedOnServer(), before + 3) << "the chart's statements are kept as well";
  }
  // The server drops a link's statements once it handles the close, which can be after the client
  // has moved on, so the count is polled.
  EXPECT_TRUE(eventually([&] { return preparedOnServer() == before; }))
      << "closing the pool leaves no statement behind";
}

TEST(PreparedStatements, ARestartedDatabaseCostsNoReading) {
  clearTables();
  TestPool p;
  // Opens the link and prepares its INSERT before the restart, so that the next write meets a dead
  // link.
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
  // A borrow that finds half the target idle makes the pool grow. With 12 out and 8 of 16 idle,
  // the thirteenth fills the idle side to 32, making 12 + 32 = 44 links. The next step needs 28
  // out before a borrow, but the gate allows 27 besides the borrower.
  EXPECT_EQ(p.pool.idleCount(), 44u);
}

}  // namespace

namespace {

// Heavy reads (charts, export pages) pass a gate of their own before the
// operation gate: with every heavy place taken, one more chart waits there,
// holding no operation place, and a reading is stored at once.
TEST_F(Pool, HeavyReadsAtTheirLimitLeaveTheWritesTheirPlaces) {
  // seq_1_to_1000 is a virtual table that MariaDB's Sequence engine derives from its name, so one
  // statement inserts 1000 rows.
  testing_support::Direct().exec(
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq, 1766000000000 + seq, 'H', 1, seq, 3 FROM seq_1_to_1000");
  for (std::size_t i = 0; i < kHeavyReadsAtOnce; ++i) pool().heavyReads().enter();
  std::atomic<bool> charted{false};
  std::size_t points = 0;
  std::thread chart([&] {
    SeriesRequest request;
    request.DATAname = "lumen";
    request.Nodename = "H";
    std::vector<SeriesPoint> out;
    EXPECT_TRUE(SQLGetSeries(pool(), request, out));
    points = out.size();
    charted = true;
  });
  while (pool().heavyReads().waiting() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(charted);
  EXPECT_EQ(pool().operations().waiting(), 0u);
  const Record reading = {{"receiveTime", "1766000005000"},
                          {"Nodename", "W"},
                          {"airPressure", "1"},
                          {"lumen", "2"},
                          {"humidity", "3"}};
  const StoreOutcome outcome = SQLWrite(pool(), reading, isbusy);
  EXPECT_TRUE(outcome.stored()) << outcome.reason;
  EXPECT_FALSE(charted);
  for (std::size_t i = 0; i < kHeavyReadsAtOnce; ++i) pool().heavyReads().leave();
  // The join must come before points is read: it is a plain integer written by the thread, and
  // only charted is atomic.
  chart.join();
  EXPECT_TRUE(charted);
  EXPECT_EQ(points, 1000u);
  // A heavy read that gets no place in time fails as with the database away.
  for (std::size_t i = 0; i < kHeavyReadsAtOnce; ++i) pool().heavyReads().enter();
  // The wait ends after 50 ms whether or not a place came free, so a caller has to check
  // admitted() before reading.
  const HeavyReadPlace late(pool(), std::chrono::milliseconds(50));
  EXPECT_FALSE(late.admitted());
  for (std::size_t i = 0; i < kHeavyReadsAtOnce; ++i) pool().heavyReads().leave();
}

}  // namespace
