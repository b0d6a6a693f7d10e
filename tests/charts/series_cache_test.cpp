// The cache of answered chart ranges against the real database: a range
// asked again is answered from memory (shown by a change the fingerprint
// cannot see, an UPDATE behind its back), and every kind of insert or
// delete of the node's readings, by any writer, makes the next ask read the
// readings again, a reset followed by the same number of readings included.
#include "charts/series_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ingest/batch.h"
#include "store/block_edits.h"
#include "support.h"

namespace {

using testing_support::Direct;

class Cache : public testing_support::PoolFixture {};

std::string texts(const std::vector<SeriesPoint>& points) {
  std::string all;
  for (const SeriesPoint& p : points) all += p.timeText + "=" + p.valueText + ";";
  return all;
}

TEST_F(Cache, RepeatsComeFromMemoryAndEveryWriteOfTheNodeReadsAgain) {
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq, 'N', seq MOD 7, seq MOD 11, 1 FROM seq_1_to_300");
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "VALUES (5, 'other', 1, 1, 1)");
  SeriesCache cache(4);
  SeriesRequest whole;
  whole.Nodename = "N";
  whole.DATAname = "lumen";
  SeriesRequest part = whole;
  part.from = 100;
  part.to = 200;
  const auto fresh = [&](const SeriesRequest& r) {
    std::vector<SeriesPoint> points;
    EXPECT_TRUE(SQLGetSeries(pool(), r, points));
    return texts(points);
  };
  const auto cached = [&](const SeriesRequest& r) {
    std::vector<SeriesPoint> points;
    EXPECT_TRUE(cache.get(pool(), r, points));
    return texts(points);
  };
  EXPECT_EQ(cached(whole), fresh(whole));
  EXPECT_EQ(cached(part), fresh(part));
  // A change no insert or delete makes stays unseen: the answers are kept.
  db.exec("UPDATE kiv.nodedata SET lumen = 777 WHERE Nodename = 'N' AND receiveTime = 150");
  const std::string stale = cached(part);
  EXPECT_EQ(stale.find("=777;"), std::string::npos);
  EXPECT_NE(fresh(part).find("=777;"), std::string::npos);
  // A write of another node keeps them too.
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "VALUES (6, 'other', 1, 1, 1)");
  EXPECT_EQ(cached(part), stale);
  struct Write {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Write> writes = {
      {"an outside writer's late insert",
       [&] {
         db.exec(
             "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
             "VALUES (120, 'N', 1, 4321, 1)");
       }},
      {"a server batch",
       [&] {
         BatchReading r;
         r.Nodename = "N";
         r.receiveTime = 130;
         r.airPressure = "1";
         r.lumen = "4322";
         r.humidity = "1";
         ASSERT_TRUE(storeBatch(pool(), {r}, "", 1766000000000).outcome.stored());
       }},
      {"a delete",
       [&] { db.exec("DELETE FROM kiv.nodedata WHERE Nodename = 'N' AND lumen = 4321"); }},
      {"a delete and an insert of the same values",
       [&] {
         db.exec("DELETE FROM kiv.nodedata WHERE Nodename = 'N' AND receiveTime = 140");
         db.exec(
             "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
             "VALUES (141, 'N', 140 MOD 7, 140 MOD 11, 1)");
       }},
      {"a reset and the same number of readings again",
       [&] {
         ASSERT_TRUE(SQLClear(pool(), isbusy));
         db.exec(
             "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
             "SELECT seq, 'N', seq MOD 7, seq MOD 11, 1 FROM seq_1_to_300");
       }},
  };
  for (const Write& w : writes) {
    cached(whole);
    cached(part);
    w.run();
    EXPECT_EQ(cached(whole), fresh(whole)) << w.what;
    EXPECT_EQ(cached(part), fresh(part)) << w.what;
  }
  EXPECT_GT(cache.stats().hits, 0u);
}

// The archive's move, its block edits and a reset of archived readings:
// every answer is the readings' own, and a range asked again after a move
// that changed nothing of it comes from memory.
TEST_F(Cache, ArchivedReadingsKeepEveryAnswerRight) {
  constexpr std::int64_t day0 = 1766016000000;  // a UTC midnight
  constexpr std::int64_t kDayMs = 86400000;
  testing_support::loadReadings("N", 0, day0, 25920);
  SeriesCache cache(4);
  SeriesRequest whole;
  whole.Nodename = "N";
  whole.DATAname = "humidity";
  SeriesRequest part = whole;
  part.from = day0 + kDayMs + 3600000;
  part.to = day0 + kDayMs + 7200000;
  const auto fresh = [&](const SeriesRequest& r) {
    std::vector<SeriesPoint> points;
    EXPECT_TRUE(SQLGetSeries(pool(), r, points));
    return texts(points);
  };
  const auto cached = [&](const SeriesRequest& r) {
    std::vector<SeriesPoint> points;
    EXPECT_TRUE(cache.get(pool(), r, points));
    return texts(points);
  };
  const auto blockAt = [](std::int64_t day) {
    return std::stoll(
        Direct().scalar("SELECT firstTime FROM kiv.nodeblocks WHERE Nodename = 'N' "
                        "AND firstTime >= " +
                        std::to_string(day) + " ORDER BY firstTime LIMIT 1"));
  };
  const auto edit = [&](auto change) {
    ConnectionLease lease(pool());
    ASSERT_EQ(runText(lease.get(), "START TRANSACTION"), 0u);
    ASSERT_GT(change(lease.get()), 0);
    ASSERT_EQ(runText(lease.get(), "COMMIT"), 0u);
  };
  struct Write {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Write> writes = {
      {"the move into blocks",
       [&] { ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920); }},
      {"a block deleted",
       [&] { edit([&](MYSQL* c) { return deleteBlock(c, "N", blockAt(day0 + kDayMs)); }); }},
      {"a block put back into rows",
       [&] { edit([&](MYSQL* c) { return unarchiveBlock(c, "N", blockAt(day0)); }); }},
      {"a reset and the readings again, archived",
       [&] {
         ASSERT_TRUE(SQLClear(pool(), isbusy));
         testing_support::loadReadings("N", 0, day0, 25920);
         ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920);
       }},
      // The same counts of readings and of changes, no row: only the
      // archived readings tell the two apart.
      {"a reset and as many readings a millisecond later, archived",
       [&] {
         ASSERT_TRUE(SQLClear(pool(), isbusy));
         testing_support::loadReadings("N", 0, day0 + 1, 25920);
         ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920);
       }},
  };
  for (const Write& w : writes) {
    cached(whole);
    cached(part);
    w.run();
    const auto hits = cache.stats().hits;
    EXPECT_EQ(cached(whole), fresh(whole)) << w.what;
    EXPECT_EQ(cached(part), fresh(part)) << w.what;
    // Asked again with nothing changed since: from memory.
    EXPECT_EQ(cached(whole), fresh(whole)) << w.what;
    EXPECT_EQ(cache.stats().hits, hits + 1) << w.what;
  }
}

TEST_F(Cache, KeepsTheMostRecentlyAskedRangesUpToItsCapacity) {
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT seq, 'N', seq, seq, seq FROM seq_1_to_50");
  SeriesCache cache(2);
  std::vector<SeriesPoint> points;
  SeriesRequest r;
  r.Nodename = "N";
  for (const char* q : {"lumen", "humidity", "lumen", "airPressure", "humidity", "lumen"}) {
    r.DATAname = q;
    ASSERT_TRUE(cache.get(pool(), r, points));
    EXPECT_EQ(points.size(), 50u);
  }
  // lumen, humidity: two misses; lumen: a hit; airPressure: a miss that
  // pushes out humidity; humidity: a miss that pushes out lumen; lumen: a miss.
  EXPECT_EQ(cache.stats().hits, 1u);
  EXPECT_EQ(cache.stats().misses, 5u);
}

}  // namespace
