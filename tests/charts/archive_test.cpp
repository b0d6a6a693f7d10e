// The archive's move against the readings it moves: charts, the view of
// every reading and the aggregates are the same before and after a move,
// also for readings that arrive in an archived day later, and a day is
// moved only when it is due and summarised.
#include "charts/archive.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "charts/series.h"
#include "charts/summaries.h"
#include "store/blocks.h"
#include "support.h"

namespace {

using testing_support::Direct;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kStart = 1766016000000;  // a UTC midnight
constexpr std::int64_t kSpan = 3 * kDay;
// "Now" for the keeper and the archive: a day after the readings end.
constexpr std::int64_t kNow = kStart + kSpan + kDay;

class Archive : public testing_support::PoolFixture {
 protected:
  void summarise() {
    while (summariseAll(pool(), kNow, 20000, 100000) > 0) {
    }
  }
  long archive(std::int64_t afterMs = kDay) {
    long moved = 0, step = 0;
    while ((step = archiveAll(pool(), kNow, afterMs, 100)) > 0) moved += step;
    EXPECT_GE(step, 0);
    return moved;
  }
};

// Inserts `count` readings of `node` at random times in [from, from +
// span), as an outside writer: values with up to two decimals, a few odd
// doubles, ties and bursts in one millisecond.
void insertRandom(Direct& db, const std::string& node, int count, std::int64_t from,
                  std::int64_t span, std::mt19937& rng) {
  std::uniform_int_distribution<std::int64_t> time(from, from + span - 1);
  std::uniform_int_distribution<int> value(-50000, 50000), burst(0, 9);
  const std::vector<std::string> odd = {"0.1",    "0.30000000000000004", "-0",
                                        "1.5e-7", "123456.789",          "12345678901234.5"};
  std::string sql;
  std::int64_t t = time(rng);
  for (int i = 0; i < count; ++i) {
    if (burst(rng) != 0) t = time(rng);
    sql += sql.empty() ? "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, "
                         "humidity) VALUES "
                       : ",";
    const std::string humidity = i % 97 == 0 ? odd[static_cast<std::size_t>(i / 97) % odd.size()]
                                             : std::to_string(value(rng) % 100);
    sql += "(" + std::to_string(t) + ",'" + node + "'," + std::to_string(value(rng) + 100000) +
           "/100," + std::to_string(value(rng)) + "/10," + humidity + ")";
    if (i % 500 == 499 || i == count - 1) {
      db.exec(sql);
      sql.clear();
    }
  }
}

struct Range {
  std::int64_t from, to;
  std::size_t points;
};

// Ranges over archived days, across the edge to the rows, inside one
// archived day (shorter than the coarser levels) and open ones.
std::vector<Range> ranges() {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  return {{lo, hi, 8192},
          {lo, hi, 64},
          {kStart + 12345, kStart + 2 * kDay + 3600000, 400},
          {kStart + kDay - 3600000, kStart + kDay + 3600000, 8192},
          {kStart + 5 * 3600000, kStart + 5 * 3600000 + 900000, 40},
          {kStart + 7 * 3600000, kStart + 7 * 3600000 + 15000, 8192}};
}

std::vector<std::string> charts(SQLconnectPool& pool, const std::string& node) {
  std::vector<std::string> all;
  for (const std::string quantity : {"airPressure", "lumen", "humidity"}) {
    for (const Range& r : ranges()) {
      SeriesRequest request;
      request.Nodename = node;
      request.DATAname = quantity;
      request.from = r.from;
      request.to = r.to;
      request.points = r.points;
      std::vector<SeriesPoint> points;
      EXPECT_TRUE(SQLGetSeries(pool, request, points));
      std::string text = quantity + " " + std::to_string(r.from) + ":";
      for (const auto& p : points)
        text += " " + p.timeText + "=" + p.valueText + "#" + std::to_string(p.id);
      all.push_back(text);
    }
  }
  return all;
}

Rows everyReading(const std::string& source, const std::string& node) {
  return Direct().rows("SELECT id, receiveTime, airPressure, lumen, humidity FROM " + source +
                       " WHERE Nodename = '" + node + "' ORDER BY receiveTime, id");
}

Rows aggregates() {
  return Direct().rows(
      "SELECT Nodename, SUM(readings), SUM(sumAirPressure), SUM(sumLumen), SUM(sumHumidity) "
      "FROM kiv.nodeagg GROUP BY Nodename ORDER BY Nodename");
}

std::string count(const std::string& sql) { return Direct().scalar(sql); }

TEST_F(Archive, AMoveChangesNoChartNoReadingAndNoAggregate) {
  Direct db;
  std::mt19937 rng(11);
  insertRandom(db, "A", 30000, kStart, kSpan, rng);
  insertRandom(db, "B", 2000, kStart, kSpan, rng);
  summarise();
  const auto chartsBefore = charts(pool(), "A");
  const Rows rowsBefore = everyReading("kiv.nodedata", "A");
  const Rows aggregatesBefore = aggregates();
  // All three days end a day before "now": every day of both nodes moves,
  // a block's worth a step.
  EXPECT_GE(archive(), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(count("SELECT SUM(readings) FROM kiv.nodeblocks WHERE Nodename = 'A'"), "30000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.chartlevel WHERE width = 10000"), "0");
  EXPECT_NE(count("SELECT COUNT(*) FROM kiv.chartlevel WHERE width = 200000"), "0");
  EXPECT_EQ(aggregates(), aggregatesBefore);
  // Any SQL client reads the same readings through the view.
  EXPECT_EQ(everyReading("kiv.allreadings", "A"), rowsBefore);
  EXPECT_EQ(charts(pool(), "A"), chartsBefore);
  // A quarter of a row's 94 bytes at most, even for these values drawn at
  // random (drifting values take far less, see the blocks' own test).
  EXPECT_LT(std::stod(count("SELECT SUM(LENGTH(block)) / SUM(readings) FROM kiv.nodeblocks")),
            24.0);
}

TEST_F(Archive, ReadingsThatArriveInAnArchivedDayJoinItsBlocks) {
  Direct db;
  std::mt19937 rng(5);
  insertRandom(db, "A", 20000, kStart, kSpan, rng);
  summarise();
  // The readings a late writer will post, taken out before the move.
  const std::string late = "receiveTime BETWEEN " + std::to_string(kStart + kDay / 3) + " AND " +
                           std::to_string(kStart + kDay / 3 + 3600000);
  const Rows all = everyReading("kiv.nodedata", "A");
  summarise();
  const auto chartsWithAll = charts(pool(), "A");
  db.exec("CREATE TEMPORARY TABLE late AS SELECT * FROM kiv.nodedata WHERE " + late);
  db.exec("DELETE FROM kiv.nodedata WHERE " + late);
  summarise();
  EXPECT_GT(archive(), 0);
  db.exec(
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT id, receiveTime, Nodename, airPressure, lumen, humidity FROM late");
  ASSERT_NE(count("SELECT COUNT(*) FROM kiv.nodedata"), "0");
  // Before the keeper has summarised them again, and after.
  EXPECT_EQ(charts(pool(), "A"), chartsWithAll);
  EXPECT_EQ(everyReading("kiv.allreadings", "A"), all);
  summarise();
  EXPECT_EQ(charts(pool(), "A"), chartsWithAll);
  // The next move merges them into the day's blocks.
  EXPECT_EQ(archive(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(everyReading("kiv.allreadings", "A"), all);
  EXPECT_EQ(charts(pool(), "A"), chartsWithAll);
}

TEST_F(Archive, ADayOfMoreReadingsThanABlockMovesInSteps) {
  Direct db;
  std::mt19937 rng(17);
  insertRandom(db, "A", 2 * static_cast<int>(kBlockReadings) + 5000, kStart, kDay, rng);
  summarise();
  const auto chartsBefore = charts(pool(), "A");
  const Rows rowsBefore = everyReading("kiv.nodedata", "A");
  std::size_t moved = 0;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(archiveStep(pool(), "A", kNow, kDay, &moved), ArchiveStep::moved);
  std::cout << "[figure] a step of " << moved << " readings took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count()
            << " ms" << std::endl;
  EXPECT_GT(moved, kBlockReadings / 2);
  EXPECT_LE(moved, kBlockReadings);
  // Half moved: rows and a block side by side.
  EXPECT_EQ(everyReading("kiv.allreadings", "A"), rowsBefore);
  EXPECT_EQ(charts(pool(), "A"), chartsBefore);
  const long steps = archive() + 1;
  EXPECT_GE(steps, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodeblocks"), std::to_string(steps));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(everyReading("kiv.allreadings", "A"), rowsBefore);
  EXPECT_EQ(charts(pool(), "A"), chartsBefore);
}

TEST_F(Archive, ANodeOfManyReadingsASecondKeepsItsFinestSummaries) {
  Direct db;
  std::mt19937 rng(29);
  // About 90 readings a 10 s bucket, in three hours of the first day.
  const std::int64_t from = kStart + 5 * 3600000, span = 3 * 3600000;
  insertRandom(db, "D", 100000, from, span, rng);
  const long steps = static_cast<long>((100000 + kBlockReadings - 1) / kBlockReadings);
  summarise();
  const std::string finest = "SELECT COUNT(*) FROM kiv.chartlevel WHERE width = 10000";
  const std::string summaries = count(finest);
  const auto chartsBefore = charts(pool(), "D");
  EXPECT_GE(archive(), steps);
  EXPECT_EQ(count("SELECT MIN(finest) FROM kiv.nodeblocks"), "1");
  EXPECT_EQ(count(finest), summaries);
  EXPECT_EQ(charts(pool(), "D"), chartsBefore);
  // A chart of the archived hours reads the summaries, and the readings
  // only at its cut ends.
  SeriesRequest request;
  request.Nodename = "D";
  request.DATAname = "lumen";
  request.from = from + 12345;
  request.to = from + span - 54321;
  std::vector<SeriesPoint> points;
  SeriesReads reads;
  ASSERT_TRUE(SQLGetSeries(pool(), request, points, &reads));
  EXPECT_GT(reads.levelRows, 0);
  EXPECT_LT(reads.readingRows, 1000);
  // Late readings in those hours: still exact, and merged by the next move.
  insertRandom(db, "D", 500, from + 3600000, 60000, rng);
  const Rows all = everyReading("kiv.allreadings", "D");
  summarise();
  const auto chartsLate = charts(pool(), "D");
  EXPECT_GT(archive(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodedata"), "0");
  EXPECT_EQ(everyReading("kiv.allreadings", "D"), all);
  EXPECT_EQ(charts(pool(), "D"), chartsLate);
}

TEST_F(Archive, AMoveTouchesNoAggregateRowSoTheNodesWritersNeverWait) {
  Direct db;
  std::mt19937 rng(37);
  insertRandom(db, "A", 3000, kStart, kSpan, rng);
  summarise();
  const Rows rowsBefore = everyReading("kiv.nodedata", "A");
  // A writer of the node in the middle of its transaction, holding every
  // one of the node's aggregate rows: a move that locked one would wait for
  // it (and a writer would wait for a move the same way).
  Direct writer;
  writer.exec("START TRANSACTION");
  writer.exec("UPDATE kiv.nodeagg SET readings = readings WHERE Nodename = 'A'");
  EXPECT_EQ(archiveStep(pool(), "A", kNow, kDay), ArchiveStep::moved);
  // The writer stores a new reading of the node and commits.
  writer.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES (" +
      std::to_string(kNow - 1000) + ", 'A', 1, 2, 3)");
  writer.exec("COMMIT");
  EXPECT_GE(archive(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodedata"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.allreadings WHERE receiveTime < " +
                  std::to_string(kStart + kSpan)),
            std::to_string(rowsBefore.size()));
}

TEST_F(Archive, ADatabaseWithoutTheBlocksTableChartsItsRows) {
  Direct db;
  std::mt19937 rng(23);
  insertRandom(db, "A", 3000, kStart, kSpan, rng);
  summarise();
  const auto chartsBefore = charts(pool(), "A");
  // A schema loaded before the archive existed.
  db.exec("RENAME TABLE kiv.nodeblocks TO kiv.nodeblocks_away");
  struct Restore {
    Direct& db;
    ~Restore() { db.exec("RENAME TABLE kiv.nodeblocks_away TO kiv.nodeblocks"); }
  } restore{db};
  EXPECT_EQ(charts(pool(), "A"), chartsBefore);
  summarise();
  EXPECT_EQ(charts(pool(), "A"), chartsBefore);
}

// The server with archiveAfterDays moves due days by itself, says so on its
// console, and answers every chart as before.
TEST(ArchiveServer, MovesDueDaysAndChartsThemAsBefore) {
  testing_support::clearTables();
  Direct db;
  std::mt19937 rng(31);
  const std::int64_t day = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() /
                           kDay * kDay;
  insertRandom(db, "S1", 5000, day - 4 * kDay, 2 * kDay, rng);
  insertRandom(db, "S1", 500, day - 3600000, 1800000, rng);
  const std::vector<std::string> targets = {
      "/GetSeries?Nodename=S1&DATAname=lumen",
      "/GetSeries?Nodename=S1&DATAname=airPressure&points=64",
      "/GetSeries?Nodename=S1&DATAname=humidity&from=" + std::to_string(day - 4 * kDay + 3600000) +
          "&to=" + std::to_string(day - 4 * kDay + 7200000),
      "/GetGraph?DATAname=lumen&Nodename=S1"};
  auto answers = [&](const std::string& config, bool waitForMove) {
    const int port = testing_support::freePort();
    testing_support::ServerProcess server(config + "&serverPort=" + std::to_string(port));
    EXPECT_TRUE(server.waitUntilListening(port));
    for (int i = 0; i < 300 && waitForMove; ++i) {
      if (count("SELECT COUNT(*) FROM kiv.nodedata WHERE receiveTime < " +
                std::to_string(day - kDay)) == "0")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    httplib::Client client("127.0.0.1", port);
    std::vector<std::string> bodies;
    for (const std::string& target : targets) {
      const auto res = client.Get(target.c_str());
      bodies.push_back(res ? std::to_string(res->status) + " " + res->body : "no answer");
    }
    server.stop(SIGTERM);
    return std::make_pair(bodies, server.out());
  };
  std::string config = testing_support::configFor("0");
  config = config.substr(config.find('&') + 1);
  const auto rows = answers(config, false);
  const auto archived = answers(config + "&archiveAfterDays=1", true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.nodedata"), "500") << "the two old days moved";
  EXPECT_EQ(count("SELECT SUM(readings) FROM kiv.nodeblocks"), "5000");
  EXPECT_NE(archived.second.find("archive: "), std::string::npos) << archived.second;
  EXPECT_EQ(archived.first, rows.first);
}

TEST_F(Archive, OnlyADueAndSummarisedDayMoves) {
  struct Case {
    const char* name;
    std::string setUp;  // run after the keeper summarised
    std::int64_t afterMs;
    long moves;
  };
  const std::vector<Case> cases = {
      {"due", "", kDay, 3},
      {"the newest day is not old enough", "", 2 * kDay, 2},
      {"nothing is old enough", "", 5 * kDay, 0},
      {"the levels stop before the last day",
       "UPDATE kiv.nodeagg SET levelsUpTo = " + std::to_string(kStart + 2 * kDay + 5), kDay, 2},
      {"no levels yet", "UPDATE kiv.nodeagg SET levelsUpTo = NULL", kDay, 0},
      {"a change marked for the keeper in the first day",
       "UPDATE kiv.nodeagg SET changedFrom = " + std::to_string(kStart + 100) +
           ", changedTo = " + std::to_string(kStart + 200) + " WHERE slot = 0",
       kDay, 0},
      {"a value too large for the sums",
       "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES (" +
           std::to_string(kStart + 5) + ", 'A', 1e31, 0, 0)",
       kDay, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clearTables();
    Direct db;
    std::mt19937 rng(3);
    insertRandom(db, "A", 3000, kStart, kSpan, rng);
    summarise();
    if (!c.setUp.empty()) db.exec(c.setUp);
    const std::string readings = count("SELECT COUNT(*) FROM kiv.nodedata");
    EXPECT_EQ(archive(c.afterMs), c.moves);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kiv.allreadings"), readings);
  }
}

}  // namespace
