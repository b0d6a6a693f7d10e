// Chart levels against the readings they summarise: a chart read through the
// levels equals the M4 reduction of the readings themselves, on random
// series, with ranges that cut buckets, after late inserts and deletes by an
// outside writer (before and after the keeper summarises them again), with
// writers and the keeper running at once, and across a reset and retention.
// The levels the keeper keeps step by step also equal levels built afresh.
#include "charts/summaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "charts/series.h"
#include "ingest/batch.h"
#include "support.h"

namespace {

using testing_support::Direct;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kStart = 1766000000000;  // a multiple of every width
constexpr std::int64_t kSpan = 3 * 3600 * 1000;

class Levels : public testing_support::PoolFixture {
 protected:
  // Summarises everything older than the series' end.
  long summarise() { return summariseAll(pool(), kStart + kSpan + kLevelLagMs + 1, 5000, 100000); }
};

Rows levelRows() {
  return Direct().rows("SELECT * FROM kiv.chartlevel ORDER BY Nodename, width, bucket");
}

// Fails the test where the kept levels differ from levels built afresh by
// `summarise`.
void expectLevelsAsBuiltAfresh(const std::function<long()>& summarise, const std::string& when) {
  const Rows kept = levelRows();
  Direct db;
  db.exec("DELETE FROM kiv.chartlevel");
  db.exec("UPDATE kiv.nodeagg SET levelsUpTo = NULL, changedFrom = NULL, changedTo = NULL");
  while (summarise() > 0) {
  }
  EXPECT_EQ(kept, levelRows()) << when;
}

// Runs `sql` as an outside writer of several rows per statement must: a
// deadlock (1213, which such writers can meet with each other and with the
// keeper's reads) is tried again.
void execRetrying(Direct& db, const std::string& sql) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (mysql_real_query(db.handle(), sql.data(), sql.size()) == 0) return;
    if (mysql_errno(db.handle()) != 1213) break;
  }
  ADD_FAILURE() << sql.substr(0, 120) << ": " << mysql_error(db.handle());
}

// Inserts `count` readings of `node` at random times in [from, from + span),
// as an outside writer would: values with two decimals and many ties, and
// bursts of readings in one millisecond.
void insertRandom(Direct& db, const std::string& node, int count, std::int64_t from,
                  std::int64_t span, std::mt19937& rng) {
  std::uniform_int_distribution<std::int64_t> time(from, from + span - 1);
  std::uniform_int_distribution<int> value(-500, 500), burst(0, 9);
  std::string sql;
  std::int64_t t = time(rng);
  for (int i = 0; i < count; ++i) {
    if (burst(rng) != 0) t = time(rng);
    sql += sql.empty() ? "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, "
                         "humidity) VALUES "
                       : ",";
    sql += "(" + std::to_string(t) + ",'" + node + "'," + std::to_string(value(rng) / 4) + "," +
           std::to_string(value(rng)) + "/100," + std::to_string(value(rng) % 7) + ")";
    if (i % 500 == 499 || i == count - 1) {
      execRetrying(db, sql);
      sql.clear();
    }
  }
}

struct Case {
  std::int64_t from, to;
  std::size_t points;
};

// A table of ranges: open, cutting buckets at both ends, an hour, and one
// too short for any level.
std::vector<Case> cases() {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  return {{lo, hi, 8192},
          {lo, hi, 64},
          {lo, hi, 16},
          {kStart + 12345, kStart + kSpan - 9999, 64},
          {kStart + 3600001, kStart + 7199999, 200},
          {kStart + 600000, kStart + 900000, 40}};
}

// The chart as the M4 columns make it from the readings themselves.
std::vector<std::string> expected(const std::string& node, const std::string& quantity,
                                  const Case& c, bool levels = true) {
  Direct db;
  const Rows rows =
      db.rows("SELECT receiveTime, id, " + quantity + " FROM kiv.nodedata WHERE Nodename = '" +
              node + "' AND receiveTime BETWEEN " + std::to_string(c.from) + " AND " +
              std::to_string(c.to) + " ORDER BY receiveTime, id");
  std::vector<SeriesPoint> points;
  for (const auto& r : rows) {
    SeriesPoint p;
    p.timeText = r[0];
    p.time = std::stoll(r[0]);
    p.id = std::stoll(r[1]);
    p.valueText = r[2];
    p.value = std::stod(r[2]);
    points.push_back(p);
  }
  if (points.size() > c.points) {
    ChartGrid grid = chartGrid(points.front().time, points.back().time, c.points);
    // A shorter range of many readings of a node with levels is drawn on
    // the finest level's buckets.
    const ChartGrid fine = fineChartGrid(points.front().time, points.back().time, c.points);
    if (levels && grid.width == 0 && fine.buckets > 1 && points.size() > rawChartReadings(c.points))
      grid = fine;
    M4Columns m4 = grid.width != 0
                       ? M4Columns::onGrid(grid.origin, grid.width, grid.buckets, grid.columns)
                       : M4Columns(points.front().time, points.back().time, c.points / 4);
    for (auto& p : points) m4.add(p);
    points = m4.take();
  }
  std::vector<std::string> texts;
  for (const auto& p : points)
    texts.push_back(p.timeText + "=" + p.valueText + "#" + std::to_string(p.id));
  return texts;
}

std::vector<std::string> charted(SQLconnectPool& pool, const std::string& node,
                                 const std::string& quantity, const Case& c,
                                 SeriesReads* reads = nullptr) {
  SeriesRequest request;
  request.Nodename = node;
  request.DATAname = quantity;
  request.from = c.from;
  request.to = c.to;
  request.points = c.points;
  std::vector<SeriesPoint> points;
  EXPECT_TRUE(SQLGetSeries(pool, request, points, reads));
  std::vector<std::string> texts;
  for (const auto& p : points)
    texts.push_back(p.timeText + "=" + p.valueText + "#" + std::to_string(p.id));
  return texts;
}

void expectChartsExact(SQLconnectPool& pool, const std::string& node, const std::string& when) {
  for (const std::string quantity : {"airPressure", "lumen", "humidity"}) {
    for (const Case& c : cases()) {
      const auto want = expected(node, quantity, c);
      EXPECT_LE(want.size(), c.points);
      EXPECT_EQ(charted(pool, node, quantity, c), want)
          << when << ": " << quantity << " " << c.from << ".." << c.to << " cap " << c.points;
    }
  }
}

std::string book(const std::string& node) {
  return Direct().scalar(
      "SELECT CONCAT(COUNT(*), ' ', MIN(levelsUpTo), ' ', IFNULL(MIN(changedFrom), '-')) FROM "
      "kiv.nodeagg WHERE Nodename = '" +
      node + "'");
}

TEST_F(Levels, ChartsFromTheLevelsEqualTheReadingsReduced) {
  Direct db;
  std::mt19937 rng(7);
  insertRandom(db, "L", 20000, kStart, kSpan, rng);
  insertRandom(db, "M", 3000, kStart, kSpan, rng);
  EXPECT_GT(summarise(), 0);
  // Every slot of the node knows how far the levels go, and nothing is marked.
  EXPECT_EQ(book("L"), "8 " + std::to_string(kStart + kSpan + 1) + " -");
  expectChartsExact(pool(), "L", "summarised");
  // The charts are read from the levels: a summary changed behind the
  // keeper's back shows.
  db.exec(
      "UPDATE kiv.chartlevel SET highLumen = 12345 WHERE Nodename = 'L' "
      "ORDER BY width, bucket LIMIT 1");
  const auto points = charted(pool(), "L", "lumen", cases()[1]);
  EXPECT_NE(
      std::find_if(points.begin(), points.end(),
                   [](const std::string& p) { return p.find("=12345") != std::string::npos; }),
      points.end());
}

// A chart shorter than the levels' own rule (fewer than 8,192 buckets of
// 10 s) of a node with many readings in a few hours: once the levels exist
// it reads about one summary per column it draws instead of every reading,
// and where they do not reach it reads at most its budget of readings and
// has the database reduce the rest; the points stay those of the readings.
TEST_F(Levels, AShortChartOfManyReadingsReadsAboutOneRowPerColumn) {
  Direct db;
  std::mt19937 rng(5);
  insertRandom(db, "D", 100000, kStart, kSpan, rng);
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  const Case whole{lo, hi, kChartPoints}, hour{kStart + 3600001, kStart + 7199999, 1000};
  const ChartGrid fine = fineChartGrid(kStart, kStart + kSpan - 1, kChartPoints);
  ASSERT_EQ(fine.columns, 1080u);  // 3 h of 10 s buckets, fewer than the 2,048 columns
  struct Row {
    const char* when;
    Case c;
    std::int64_t levelRows, readingRows, reducedRows;
  };
  auto measure = [&](const char* when, const Case& c, bool levels = true) {
    SeriesReads reads;
    EXPECT_EQ(charted(pool(), "D", "lumen", c, &reads), expected("D", "lumen", c, levels)) << when;
    return Row{when, c, reads.levelRows, reads.readingRows, reads.reducedRows};
  };
  // Before the levels exist: every reading of the range.
  const Row before = measure("no levels yet", whole, false);
  EXPECT_EQ(before.readingRows, 100000 + 2);
  // Levels up to the last hour: the two hours from the summaries, the last
  // hour's readings up to the budget and the rest reduced by the database.
  while (summariseAll(pool(), kStart + 2 * 3600 * 1000 + kLevelLagMs, 5000, 100000) > 0) {
  }
  const Row partly = measure("levels for two of three hours", whole);
  EXPECT_EQ(partly.levelRows, 720);
  EXPECT_LE(partly.readingRows, static_cast<std::int64_t>(rawChartReadings(kChartPoints)) + 3);
  EXPECT_GT(partly.reducedRows, 0);
  EXPECT_LE(partly.reducedRows, 4 * 360);
  // Levels for everything: one summary per bucket, two readings for the
  // range's ends.
  while (summarise() > 0) {
  }
  const Row after = measure("levels for all", whole);
  const Row afterHour = measure("levels for all, one hour, 1,000 points", hour);
  for (const Row& row : {after, afterHour}) {
    const std::int64_t columns = static_cast<std::int64_t>(
        std::min<std::size_t>(row.c.points / 4, (row.c.to == hi ? kSpan : 3600000) / 10000));
    EXPECT_LE(row.levelRows + row.readingRows + row.reducedRows, 2 * columns) << row.when;
    EXPECT_EQ(row.reducedRows, 0) << row.when;
  }
  for (const Row& row : {before, partly, after, afterHour}) {
    std::printf(
        "[figure] short chart of 100000 readings in 3 h, %s: level rows %lld, readings "
        "%lld, reduced rows %lld\n",
        row.when, static_cast<long long>(row.levelRows), static_cast<long long>(row.readingRows),
        static_cast<long long>(row.reducedRows));
  }
}

TEST_F(Levels, LateInsertsAndDeletesByAnyWriterStayExact) {
  Direct db;
  std::mt19937 rng(11);
  insertRandom(db, "L", 12000, kStart, kSpan, rng);
  summarise();
  // Late readings below what the levels hold, a new extreme among them, and
  // deletes of the first reading, of a largest value and of a whole stretch.
  insertRandom(db, "L", 300, kStart + 5000000, 900000, rng);
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(" +
      std::to_string(kStart + 4321) + ", 'L', 9999, -9999, 99)");
  db.exec("DELETE FROM kiv.nodedata WHERE Nodename = 'L' ORDER BY receiveTime, id LIMIT 1");
  db.exec("DELETE FROM kiv.nodedata WHERE Nodename = 'L' ORDER BY lumen DESC LIMIT 1");
  db.exec("DELETE FROM kiv.nodedata WHERE Nodename = 'L' AND receiveTime BETWEEN " +
          std::to_string(kStart + 8000000) + " AND " + std::to_string(kStart + 8600000));
  EXPECT_NE(book("L").substr(book("L").rfind(' ') + 1), "-");
  expectChartsExact(pool(), "L", "marked, not yet summarised again");
  while (summarise() > 0) {
  }
  EXPECT_EQ(book("L").substr(book("L").rfind(' ') + 1), "-");
  expectChartsExact(pool(), "L", "summarised again");
  expectLevelsAsBuiltAfresh([this] { return summarise(); }, "after late inserts and deletes");
}

TEST_F(Levels, WritersAndTheKeeperAtOnceLeaveExactLevels) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t from = now - 2 * 3600 * 1000;
  const std::string nodes[] = {"C0", "C1", "C2", "C3", "S0", "S1"};
  {
    // The keeper summarises while four writers backfill the last two hours
    // of a node each (so that their readings land below, at and above what
    // it has done) and delete some of them; two more do the same through
    // the server's batches, which mark the levels themselves.
    const LevelKeeper keeper(pool(), 5);
    std::vector<std::thread> writers;
    for (int w = 4; w < 6; ++w) {
      writers.emplace_back([this, w, from, now, &nodes] {
        Direct db;
        std::mt19937 rng(100 + w);
        std::uniform_int_distribution<std::int64_t> time(from,
                                                         from + 2 * 3600 * 1000 - kLevelLagMs);
        std::uniform_int_distribution<int> value(-500, 500);
        for (int round = 0; round < 20; ++round) {
          std::vector<BatchReading> batch(100);
          for (BatchReading& r : batch) {
            r.Nodename = nodes[w];
            r.receiveTime = time(rng);
            r.airPressure = std::to_string(value(rng) / 4);
            r.lumen = std::to_string(value(rng)) + "e-2";
            r.humidity = std::to_string(value(rng) % 7);
          }
          EXPECT_TRUE(storeBatch(pool(), batch, "", now).outcome.stored());
          if (round % 5 == 4) {
            execRetrying(db, "DELETE FROM kiv.nodedata WHERE Nodename = '" + nodes[w] +
                                 "' ORDER BY id DESC LIMIT 7");
          }
        }
      });
    }
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([w, from, &nodes] {
        Direct db;
        std::mt19937 rng(100 + w);
        for (int round = 0; round < 20; ++round) {
          insertRandom(db, nodes[w], 100, from, 2 * 3600 * 1000 - kLevelLagMs - 1000, rng);
          if (round % 5 == 4) {
            execRetrying(db, "DELETE FROM kiv.nodedata WHERE Nodename = '" + nodes[w] +
                                 "' ORDER BY id DESC LIMIT 7");
          }
        }
      });
    }
    for (auto& t : writers) t.join();
  }
  auto all = [&] { return summariseAll(pool(), now + 1, 5000, 100000); };
  while (all() > 0) {
  }
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  for (const std::string& node : nodes) {
    for (const Case& c : {Case{lo, std::numeric_limits<std::int64_t>::max(), 64},
                          Case{from + 7777, now - 3600000, 100}}) {
      EXPECT_EQ(charted(pool(), node, "lumen", c), expected(node, "lumen", c)) << node << c.from;
    }
  }
  expectLevelsAsBuiltAfresh(all, "after writers and the keeper at once");
}

TEST_F(Levels, ResetAndRetentionKeepTheLevelsExact) {
  Direct db;
  std::mt19937 rng(3);
  insertRandom(db, "L", 6000, kStart, kSpan, rng);
  summarise();
  // Retention deletes the oldest readings in chunks; the levels follow.
  while (deleteReadingsBefore(pool(), kStart + kSpan / 2 + 1234, 1000) > 0) {
  }
  while (summarise() > 0) {
  }
  expectChartsExact(pool(), "L", "after retention");
  expectLevelsAsBuiltAfresh([this] { return summarise(); }, "after retention");
  ASSERT_TRUE(clearReadings(pool()));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM kiv.chartlevel"), "0");
  insertRandom(db, "L", 2000, kStart, kSpan, rng);
  summarise();
  expectChartsExact(pool(), "L", "after a reset");
}

}  // namespace
