// Retention: the keepDays setting at start, the chunked delete at its
// boundary, the purge thread in the process and in the running server.
#include "store/retention.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "charts/series.h"
#include "store/block_edits.h"
#include "support.h"
#include "tools.h"
#include "traffic.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::Direct;

constexpr std::int64_t kDayMs = 86400000;

// Epoch milliseconds, the scale of receiveTime, so tests that run the purge on the real clock can
// place readings a set distance before now.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stands in for the connection check that initCheckFile is handed, so the outcome of each case
// rests on the text of config.txt and no database is needed.
bool acceptAnyConnect(const std::string&, const std::string&, const std::string&,
                      const std::string&, unsigned int) {
  return true;
}

// Each case overwrites the same file and starts from a fresh json, so no value carries over from
// the case before.
TEST(KeepDays, IsCheckedAtStart) {
  struct Case {
    std::string setting;  // appended to a good config.txt
    std::string result;
    int keepDays;
  };
  const std::string bad = "keepDays should be a whole number of days (1-36500)";
  // The cases sit on both sides of each limit: 1 and 36500 pass, 0 and 36501 do not. "7d" and
  // "1.5" are refused whole rather than cut to 7 or 1, and an empty value gets the message for an
  // incomplete file instead of the one for a bad number.
  const std::vector<Case> cases = {
      {"", "ok", 0},
      {"&keepDays=30", "ok", 30},
      {"&keepDays=36500", "ok", 36500},
      {"&keepDays=1", "ok", 1},
      {"&keepDays=0", bad, 0},
      {"&keepDays=36501", bad, 0},
      {"&keepDays=7d", bad, 0},
      {"&keepDays=-3", bad, 0},
      {"&keepDays=1.5", bad, 0},
      {"&keepDays=999999", bad, 0},
      {"&keepDays=", "config.txt not full fill", 0},
  };
  const std::string dir = testing_support::makeTempDir();
  for (const Case& c : cases) {
    const std::string path = dir + "/config.txt";
    testing_support::writeFile(path,
                               "serverPort=8080&SQLserverip=127.0.0.1&SQLserverPort=3306&"
                               "username=u&password=p" +
                                   c.setting);
    json config;
    EXPECT_EQ(initCheckFile(config, path, acceptAnyConnect), c.result) << c.setting;
    // Checked for refused settings too: they leave keepDays at 0, the same as when the key is
    // absent. Since 0 cannot be set by hand, it stands for no retention having been configured.
    EXPECT_EQ(settingsOf(config.record).keepDays, c.keepDays) << c.setting;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The helpers go through Direct instead of pool(), so setting up and counting do not depend on the
// pool that the tests exercise.
class RetentionDb : public testing_support::PoolFixture {
 protected:
  // Adds `count` readings of `node` at `time`, `time` + 1, ...
  static void load(const std::string& node, long count, std::int64_t time, long firstId) {
    // The rows come from MariaDB's sequence tables in one statement. Subtracting firstId makes the
    // first row land on `time`: load("A", 3, cutoff, 3001) reads seq_3001_to_3003 and stores
    // cutoff, cutoff + 1 and cutoff + 2. Keep `count` at 1 or more, because a sequence whose end
    // lies below its start counts down instead of being empty. Calls within a test use separate id
    // ranges.
    Direct().exec(
        "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, "
        "humidity) SELECT seq, " +
        std::to_string(time - firstId) + " + seq, '" + node + "', 1, 2, 3 FROM seq_" +
        std::to_string(firstId) + "_to_" + std::to_string(firstId + count - 1));
  }
  // Sees rows of nodedata only, not readings held in nodeblocks. The condition is pasted in as
  // SQL, so "1" counts the whole table, and the result is text, to be compared with strings.
  static std::string count(const std::string& where) {
    return Direct().scalar("SELECT count(*) FROM kiv.nodedata WHERE " + where);
  }
};

// The cutoff itself is kept: A's 2500 readings end at cutoff - 1 and go with B's one, 2501 in all,
// while A's three and B's one from the cutoff on stay.
TEST_F(RetentionDb, DeletesOnlyBeforeTheCutoffAndAtMostAChunk) {
  const std::int64_t cutoff = 1766000000000;
  // Node A: 2500 readings before the cutoff and 3 at and after it; node B:
  // one reading just before and one at the cutoff.
  load("A", 2500, cutoff - 2500, 1);
  load("A", 3, cutoff, 3001);
  load("B", 1, cutoff - 1, 4001);
  load("B", 1, cutoff, 4002);
  std::vector<std::int64_t> chunks;
  for (int i = 0; i < 10; ++i) {
    // The result is stored before the loop tests it, so a failure (-1) is caught by the checks
    // below. If ten rounds were not enough, the last entry would not be 0 and the test would fail
    // as well.
    const std::int64_t n = deleteReadingsBefore(pool(), cutoff, 1000);
    chunks.push_back(n);
    if (n <= 0) break;
  }
  std::int64_t total = 0;
  for (const std::int64_t n : chunks) {
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 1000);
    total += n;
  }
  EXPECT_EQ(chunks.back(), 0);
  EXPECT_EQ(total, 2501);
  EXPECT_EQ(count("receiveTime < " + std::to_string(cutoff)), "0");
  EXPECT_EQ(count("receiveTime >= " + std::to_string(cutoff)), "4");
  EXPECT_EQ(deleteReadingsBefore(pool(), cutoff, 1000), 0);
}

// Two nodes with the same three days of readings, A as rows and B
// archived: a cutoff inside the second day leaves both holding the same
// readings, counts and charts, and the purge counts B's readings as A's.
TEST_F(RetentionDb, ArchivedReadingsGoAsTheirRowsWould) {
  const std::int64_t day0 = 1766016000000;  // a UTC midnight
  // 259200000 ms / 10000 = 25920 readings for each node, 8640 a day.
  const long perNode = 3 * kDayMs / 10000;
  testing_support::loadReadings("A", 0, day0, perNode);
  testing_support::loadReadings("B", 1000000, day0, perNode);
  ASSERT_EQ(testing_support::archiveOldReadings(pool()), 2 * perNode);
  // A's days back into rows, marked for the keeper as B's will be.
  ConnectionLease lease(pool());
  // The list of blocks is read once, before the loop starts changing the table. Each block is
  // turned back into rows in a transaction of its own.
  for (const auto& block : Direct().rows("SELECT firstTime FROM kiv.nodeblocks WHERE Nodename "
                                         "= 'A' ORDER BY firstTime")) {
    ASSERT_EQ(runText(lease.get(), "START TRANSACTION"), 0u);
    ASSERT_GT(unarchiveBlock(lease.get(), "A", std::stoll(block[0])), 0);
    ASSERT_EQ(runText(lease.get(), "COMMIT"), 0u);
  }
  // With no rows of B left, the count taken below covers A alone, which is why the expected number
  // of deletions is twice that count.
  ASSERT_EQ(Direct().scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = 'B'"), "0");

  // 43210987 ms is 12:00:10.987 into the second day, so the cutoff falls inside a block of B: part
  // of that block has to go and part has to stay.
  const std::int64_t cutoff = day0 + kDayMs + 43210987;
  const std::int64_t before = std::stoll(count("receiveTime < " + std::to_string(cutoff)));
  std::int64_t deleted = 0;
  std::vector<std::int64_t> chunks;
  // The bound of 100 only keeps a purge that never reports 0 from looping forever; stopping early
  // would show as a total that is too small.
  for (int i = 0; i < 100; ++i) {
    const std::int64_t n = deleteReadingsBefore(pool(), cutoff, 1000);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    chunks.push_back(n);
    deleted += n;
  }
  EXPECT_EQ(deleted, 2 * before);
  // B's first day went as one block; every other chunk is at most 1000.
  EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(), [](std::int64_t n) { return n > 1000; }),
            1);
  EXPECT_EQ(testing_support::allReadings("A").size(), static_cast<std::size_t>(perNode) - before);
  // Column 1 holds the id, which differs between the nodes because they were loaded from 0 and
  // from 1000000. The rows are taken by value, so the caller's list is not altered.
  auto withoutIds = [](std::vector<std::vector<std::string>> rows) {
    for (auto& row : rows) row.erase(row.begin() + 1);
    return rows;
  };
  EXPECT_EQ(withoutIds(testing_support::allReadings("B")),
            withoutIds(testing_support::allReadings("A")));
  const std::string totals =
      "SELECT SUM(readings), SUM(sumAirPressure), SUM(sumLumen), SUM(sumHumidity), SUM(wide) "
      "FROM kiv.nodeagg WHERE Nodename = ";
  // Compared before summariseReadings runs, so the sums must already agree after the deletes,
  // without help from the keeper.
  EXPECT_EQ(Direct().rows(totals + "'B'"), Direct().rows(totals + "'A'"));
  // The charts agree once the keeper has summarised the marked times again.
  testing_support::summariseReadings(pool());
  // The three starts cover the whole history, a range that opens an hour before the cutoff and so
  // spans the deleted part, and one that opens just after it.
  for (const std::int64_t from : {INT64_MIN, cutoff - 3600000, cutoff + 1}) {
    SeriesRequest a, b;
    a.Nodename = "A";
    b.Nodename = "B";
    a.DATAname = b.DATAname = "humidity";
    a.from = b.from = from;
    std::vector<SeriesPoint> pa, pb;
    ASSERT_TRUE(SQLGetSeries(pool(), a, pa));
    ASSERT_TRUE(SQLGetSeries(pool(), b, pb));
    EXPECT_EQ(seriesJson(pb), seriesJson(pa)) << from;
  }

  // With A gone, the newest reading is B's newest, archived.
  Direct().exec("DELETE FROM kiv.nodedata WHERE Nodename = 'A'");
  // B's second day is partly rows by now, but its third day is still a block, so looking in
  // nodedata alone would give too early a time.
  std::int64_t newest = 0;
  EXPECT_EQ(newestReadingTime(pool(), newest), 1);
  EXPECT_EQ(std::to_string(newest), testing_support::allReadings("B").back()[0]);
}

TEST_F(RetentionDb, ASchemaFromBeforeTheArchivePurgesItsRows) {
  load("A", 20, 1766000000000, 1);
  const testing_support::WithoutBlocksTable before;
  std::int64_t newest = 0;
  EXPECT_EQ(newestReadingTime(pool(), newest), 1);
  EXPECT_EQ(newest, 1766000000019);
  EXPECT_EQ(deleteReadingsBefore(pool(), 1766000000010, 1000), 10);
  EXPECT_EQ(count("1"), "10");
}

TEST_F(RetentionDb, AnUnreachableDatabaseIsReportedAsFailure) {
  // Set before the test's first call of pool(), to a port where nothing listens. The expected -1
  // keeps a failure apart from 0, which means nothing is left to delete.
  port_ = std::to_string(testing_support::freePort());
  EXPECT_EQ(deleteReadingsBefore(pool(), 1766000000000, 1000), -1);
}

TEST_F(RetentionDb, ThreadPurgesAtStartInChunksWithOneConsoleLine) {
  const std::int64_t now = wallMs();
  // T's two groups lie ten minutes either side of the cutoff, now - 1 day. Without U's reading the
  // newest would be T's, about a day old, the cutoff would move back to nearly two days ago and
  // nothing would be deleted.
  load("T", 2300, now - kDayMs - 600000, 1);
  load("T", 5, now - kDayMs + 600000, 5001);
  // Retention counts back from the newest reading (at most the clock): one
  // that arrived just now.
  load("U", 1, now, 9001);
  // Capture starts before the thread does and is read after the inner scope has destroyed it,
  // since the row count can reach 6 before the thread has printed its line.
  CaptureStdout();
  {
    const Retention retention(
        [this](std::int64_t c, std::size_t n) { return deleteReadingsBefore(pool(), c, n); },
        [this](std::int64_t& newest) { return newestReadingTime(pool(), newest); }, 1);
    const std::int64_t deadline = testing_support::nowMs() + 20000;
    while (count("1") != "6" && testing_support::nowMs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(count("1"), "6");
  EXPECT_NE(out.find("[retention]deleted 2300 readings older than "), std::string::npos) << out;
  // One newline in total shows that the purge reports its sum once and not chunk by chunk.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// The reference that keepDays counts back from, purge after purge: never
// ahead of the newest reading, never faster than the monotonic clock.
TEST(RetentionReference, NeverRunsAheadOfTheDataOrOfRealTime) {
  struct Round {
    const char* name;
    std::int64_t now;
    bool hasNewest;
    std::int64_t newest;
    std::int64_t steady;
    std::int64_t reference;
  };
  const std::int64_t t = 1766000000000;
  // Each expected value is the smallest of the clock, the newest reading if there is one, and the
  // previous reference plus the monotonic time passed. In the third round that is t - 60000 +
  // 600000 = t + 540000, below the newest at t + 590000. After the jump it still grows by only
  // 600000 a round, to t + 1140000 and t + 1740000.
  const std::vector<Round> rounds = {
      {"nothing stored", t, false, 0, 0, t},
      {"clock right, a reading a minute ago", t, true, t - 60000, 0, t - 60000},
      {"ten minutes on", t + 600000, true, t + 590000, 600000, t + 540000},
      {"the clock jumped two days; readings stamped by it", t + 2 * kDayMs + 1200000, true,
       t + 2 * kDayMs + 1190000, 1200000, t + 1140000},
      {"ten minutes on after the jump", t + 2 * kDayMs + 1800000, true, t + 2 * kDayMs + 1790000,
       1800000, t + 1740000},
      {"the clock set back right", t + 2400000, true, t + 2 * kDayMs + 1790000, 2400000,
       t + 2340000},
  };
  // One object serves all the rounds, since each result builds on the one before; their order
  // matters.
  RetentionReference reference;
  for (const Round& r : rounds) {
    EXPECT_EQ(reference.next(r.now, r.hasNewest, r.newest, r.steady), r.reference) << r.name;
  }
}

// The server's clock two days ahead at start, keepDays=1: the 7,000
// readings of the last day stay; only those more than a day older than the
// newest go.
TEST_F(RetentionDb, AClockAheadAtStartDeletesNothingRecent) {
  // Counted from the newest reading, the cutoff is about now - 2 days + 10 minutes, so the 30
  // older readings go and the 7000 stay. Counted from the shifted clock it would be now + 1 day,
  // and every reading would go.
  const std::int64_t now = wallMs();
  load("R", 7000, now - kDayMs + 600000, 1);
  load("R", 30, now - 2 * kDayMs - 3600000, 8001);
  CaptureStdout();
  {
    const Retention retention(
        [this](std::int64_t c, std::size_t n) { return deleteReadingsBefore(pool(), c, n); },
        [this](std::int64_t& newest) { return newestReadingTime(pool(), newest); }, 1,
        standardOutput(), [now] { return now + 2 * kDayMs; });
    const std::int64_t deadline = testing_support::nowMs() + 20000;
    while (count("1") != "7000" && testing_support::nowMs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The count reaches 7000 as soon as the 30 are gone; the extra wait gives a purge that wrongly
    // carried on time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string out = GetCapturedStdout();
  // Printed after the capture has ended, so the figure reaches the console and does not mix with
  // the output under test.
  std::cout << "[figure] clock 2 days ahead, keepDays=1: " << count("1")
            << " of 7000 readings of the last day left" << std::endl;
  EXPECT_EQ(count("1"), "7000") << out;
  EXPECT_EQ(count("receiveTime < " + std::to_string(now - 2 * kDayMs)), "0");
}

TEST_F(RetentionDb, DestroyingTheThreadWakesItFromItsWait) {
  const auto start = std::chrono::steady_clock::now();
  {
    const Retention retention(
        [this](std::int64_t c, std::size_t n) { return deleteReadingsBefore(pool(), c, n); },
        [this](std::int64_t& newest) { return newestReadingTime(pool(), newest); }, 30);
    // Gives the thread time to finish its first purge and begin waiting, so that the destructor
    // meets it asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Far below the ten minutes between purges.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RetentionServer, KeepDaysPurgesOldReadingsAndTheStatusReportFollows) {
  testing_support::clearTables();
  const std::int64_t now = wallMs();
  Direct db;
  // Stored before the server starts, because the purge at start has to find them: the next one
  // would come long after the 20 s allowed below. W's reading is the newest and sets the
  // reference; with keepDays=2, readings 1 and 3 are too old, while 2 is inside by ten minutes.
  db.exec(
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
      "VALUES (1, " +
      std::to_string(now - 2 * kDayMs - 600000) + ", 'X', 1, 1, 1), (2, " +
      std::to_string(now - 2 * kDayMs + 600000) + ", 'X', 3, 3, 3), (3, " +
      std::to_string(now - 3 * kDayMs) + ", 'Y', 5, 5, 5), (4, " + std::to_string(now) +
      ", 'W', 7, 7, 7)");
  const int port = testing_support::freePort();
  testing_support::ServerProcess server(testing_support::configFor(std::to_string(port)) +
                                        "&keepDays=2");
  ASSERT_TRUE(server.waitUntilListening(port)) << server.out() << server.err();
  const std::int64_t deadline = testing_support::nowMs() + 20000;
  // Waits for the console line rather than a row count: the line carries the number deleted, so
  // the rows can be checked as soon as it appears.
  while (server.out().find("[retention]") == std::string::npos &&
         testing_support::nowMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server.out().find("[retention]deleted 2 readings older than "), std::string::npos)
      << server.out();
  EXPECT_EQ(db.rows("SELECT id FROM kiv.nodedata ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"2"}, {"4"}}));
  httplib::Client cli("127.0.0.1", port);
  const auto status = cli.Get("/GetstatusLeft");
  ASSERT_TRUE(status);
  // Y has lost its only reading and drops out of the list, and X's figures come from its remaining
  // reading of 3s.
  EXPECT_NE(status->body.find("\n[number of records]\nW:1\nX:1\n\n"), std::string::npos)
      << status->body;
  EXPECT_NE(status->body.find("\nX | 3.00 | 3.00 | 3.00\n"), std::string::npos) << status->body;
}

}  // namespace
