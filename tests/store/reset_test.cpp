// The reset of a cluster, node by node in short deletes, against the real
// database: archived readings go with their blocks (the one that holds the
// cutoff back into rows first), and the aggregates stay the sums of what
// is left.
#include "store/reset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "charts/archive.h"
#include "support.h"

namespace {

using testing_support::Direct;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kDay0 = 1766016000000;  // a UTC midnight
constexpr std::int64_t kDayMs = 86400000;

using ResetDb = testing_support::PoolFixture;

TEST_F(ResetDb, ClearingInBatchesTakesArchivedReadingsWithTheRows) {
  // A archived whole, B archived with rows of today, C rows only.
  testing_support::loadReadings("A", 0, kDay0, 25920);
  testing_support::loadReadings("B", 100000, kDay0, 4320, 60000);
  testing_support::loadReadings("C", 200000, kDay0, 4320, 60000);
  Direct db;
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES "
      "(CAST(REPLACE(unix_timestamp(NOW(3)), '.', '') AS SIGNED), 'B', 1, 2, 3)");
  testing_support::summariseReadings(pool());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const char* node : {"A", "B"})
    while (archiveStep(pool(), node, now, 0) == ArchiveStep::moved) {
    }
  ASSERT_EQ(db.scalar("SELECT count(*) FROM kiv.nodeblocks"), "6");

  const std::int64_t cutoff = kDay0 + kDayMs + kDayMs / 2 + 12345;
  const std::string after = " WHERE receiveTime >= " + std::to_string(cutoff);
  const Rows kept = db.rows(
      "SELECT Nodename, receiveTime, id, airPressure, lumen, humidity FROM kiv.allreadings" +
      after + " ORDER BY Nodename, receiveTime, id");
  ASSERT_TRUE(clearInBatches(pool(), cutoff));
  EXPECT_EQ(db.rows("SELECT Nodename, receiveTime, id, airPressure, lumen, humidity FROM "
                    "kiv.allreadings ORDER BY Nodename, receiveTime, id"),
            kept);
  EXPECT_EQ(
      db.scalar("SELECT count(*) FROM kiv.nodeblocks WHERE firstTime < " + std::to_string(cutoff)),
      "0");
  auto exact = [](const std::string& c) {
    return "SUM(CAST(IF(ABS(" + c + ") < 1e30, " + c + ", 0) AS DECIMAL(65, 15)))";
  };
  EXPECT_EQ(
      db.rows("SELECT Nodename, SUM(readings), SUM(sumAirPressure), SUM(sumLumen), "
              "SUM(sumHumidity) FROM kiv.nodeagg GROUP BY Nodename ORDER BY Nodename"),
      db.rows("SELECT Nodename, COUNT(*), " + exact("airPressure") + ", " + exact("lumen") + ", " +
              exact("humidity") + " FROM kiv.allreadings GROUP BY Nodename ORDER BY Nodename"));
}

}  // namespace
