// The aggregates the server keeps itself for its batches: the exact sums
// against the database's own conversion (the trigger of an outside writer's
// rows), and server batches, outside writers and single readings at once on
// the same nodes, every count and sum exact; the connection a batch used
// goes back to the pool counted by the trigger again.
#include "ingest/ownagg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ingest/batch.h"
#include "support.h"

namespace {

using testing_support::Direct;
using Rows = std::vector<std::vector<std::string>>;

class OwnAggregates : public testing_support::PoolFixture {};

// The kept aggregates per node against the readings themselves.
void expectExact(const std::string& when) {
  Direct db;
  const Rows kept = db.rows(
      "SELECT HEX(Nodename), SUM(readings), SUM(sumAirPressure), SUM(sumLumen), "
      "SUM(sumHumidity), SUM(wide) FROM kiv.nodeagg GROUP BY Nodename "
      "HAVING SUM(readings) <> 0 ORDER BY Nodename");
  auto exact = [](const std::string& c) {
    return "SUM(CAST(IF(ABS(" + c + ") < 1e30, " + c + ", 0) AS DECIMAL(65, 15)))";
  };
  const Rows summed =
      db.rows("SELECT HEX(Nodename), COUNT(*), " + exact("airPressure") + ", " + exact("lumen") +
              ", " + exact("humidity") +
              ", SUM((ABS(airPressure) >= 1e30) + (ABS(lumen) >= 1e30) + (ABS(humidity) >= 1e30)) "
              "FROM kiv.nodedata GROUP BY Nodename ORDER BY Nodename");
  EXPECT_FALSE(kept.empty()) << when;
  EXPECT_EQ(kept, summed) << when;
}

BatchReading reading(const std::string& node, std::int64_t time, const std::string& a,
                     const std::string& l, const std::string& h) {
  BatchReading r;
  r.receiveTime = time;
  r.Nodename = node;
  r.airPressure = a;
  r.lumen = l;
  r.humidity = h;
  return r;
}

// Values whose conversion to a decimal of 15 places is easy to get wrong:
// more digits than a double holds, halves at the 16th place, tiny and huge
// magnitudes, the edge of the wide values, both signs.
const std::vector<std::string> kAwkward = {"1013.25",
                                           "0.1",
                                           "-0.05",
                                           "2.675",
                                           "-2.675",
                                           "1e-16",
                                           "5e-16",
                                           "-5e-16",
                                           "4.9e-16",
                                           "0.0000000000000015",
                                           "1e-300",
                                           "123456789012345678901234567890",
                                           "-9.999999999999999e29",
                                           "1e30",
                                           "-1e300",
                                           "1013.123456789012345678",
                                           "3.14159265358979323846",
                                           "1.0000000000000002",
                                           "4.35",
                                           "0.000000000000000499",
                                           "99999999999999.99",
                                           "7e22",
                                           "-0",
                                           "0.30000000000000004",
                                           "1234.5678e-3"};

TEST(DecimalSum, SumsTextsExactlyAcrossCarriesAndSigns) {
  struct Case {
    std::vector<double> values;
    std::string sum;
  };
  const std::vector<Case> cases = {
      {{}, "0.000000000000000"},
      {{0.5, -0.75}, "-0.250000000000000"},
      {{-1.5, -2.25}, "-3.750000000000000"},
      {{0.999999999999999, 0.000000000000001}, "1.000000000000000"},
      {{-0.1, 0.1, -0.1}, "-0.100000000000000"},
      {{5e-16}, "0.000000000000001"},
      {{-5e-16}, "-0.000000000000001"},
      {{4.9e-16}, "0.000000000000000"},
      {{9.99e29, 9.99e29}, "1998000000000000000000000000000.000000000000000"},
  };
  for (const Case& c : cases) {
    DecimalSum sum;
    for (const double v : c.values) sum.add(v);
    EXPECT_EQ(sum.text(), c.sum);
  }
}

TEST_F(OwnAggregates, BatchSumsEqualTheTriggersOfAnOutsideWriter) {
  // The same values once through the trigger (an outside writer's rows) and
  // once through a server batch, each value alone and all together.
  Direct db;
  std::string outside;
  std::vector<BatchReading> batch;
  for (std::size_t i = 0; i < kAwkward.size(); ++i) {
    const std::string& v = kAwkward[i];
    const std::string mirrored = v[0] == '-' ? v.substr(1) : "-" + v;
    outside += std::string(outside.empty() ? "" : ",") + "(" + std::to_string(i) + ", 'out" +
               std::to_string(i) + "', '" + v + "', '" + mirrored + "', '" + v + "'), (" +
               std::to_string(i) + ", 'outAll', '" + v + "', '" + mirrored + "', '" + v + "')";
    batch.push_back(
        reading("own" + std::to_string(i), static_cast<std::int64_t>(i), v, mirrored, v));
    batch.push_back(reading("ownAll", static_cast<std::int64_t>(i), v, mirrored, v));
  }
  db.exec("INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) VALUES " +
          outside);
  ASSERT_TRUE(storeBatch(pool(), batch, "", 1766000000000).outcome.stored());
  const std::string sums =
      "SELECT SUM(readings), SUM(sumAirPressure), SUM(sumLumen), SUM(sumHumidity), SUM(wide) "
      "FROM kiv.nodeagg WHERE Nodename = ";
  for (std::size_t i = 0; i < kAwkward.size(); ++i) {
    EXPECT_EQ(db.rows(sums + "'own" + std::to_string(i) + "'"),
              db.rows(sums + "'out" + std::to_string(i) + "'"))
        << kAwkward[i];
  }
  EXPECT_EQ(db.rows(sums + "'ownAll'"), db.rows(sums + "'outAll'"));
  expectExact("awkward values");
}

TEST_F(OwnAggregates, BatchesOutsideWritersAndSingleReadingsAtOnceStayExact) {
  Direct().exec("DELETE FROM kiv.batchkeys");  // keys of an earlier run are repeats
  pool();                                      // made before the threads share it
  std::vector<std::thread> writers;
  std::atomic<int> batches{0}, singles{0}, busy{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w));
      std::uniform_int_distribution<int> cents(-99999, 99999);
      for (int k = 0; k < 12; ++k) {
        std::vector<BatchReading> batch;
        for (int i = 0; i < 150; ++i) {
          const std::string node = i % 3 == 0 ? "shared" : "node" + std::to_string(i % 7);
          batch.push_back(reading(node, 1766000000000 + k * 1000 + i,
                                  std::to_string(cents(rng) / 100.0).substr(0, 7),
                                  std::to_string(cents(rng)) + "e-2", "40.5"));
        }
        // Some with a key, which takes the keyed path; the batches 0 and 3
        // share theirs, so the second is a repeat that stores nothing.
        const std::string key =
            k % 3 == 0 ? "w" + std::to_string(w) + "k" + std::to_string(k / 6) : std::string();
        const BatchOutcome outcome = storeBatch(pool(), batch, key, 1766000000000 + k);
        if (outcome.outcome.stored() && !outcome.repeat) ++batches;
        // A batch that lost its deadlocks with the outside writer too often
        // is answered "busy" and stores nothing; nothing else may happen.
        if (!outcome.outcome.stored()) {
          EXPECT_EQ(outcome.outcome.reason, "batch not stored: database busy, try again");
          ++busy;
        }
        // A single reading on the same pool afterwards is counted by the
        // trigger: the batch's connection left the server's mark behind.
        Record single{{"receiveTime", std::to_string(1766000000000 + k)},
                      {"Nodename", "shared"},
                      {"airPressure", "1.01"},
                      {"lumen", "-2.5"},
                      {"humidity", "3"}};
        if (SQLWrite(pool(), single, isbusy).stored()) ++singles;
      }
    });
  }
  writers.emplace_back([] {
    Direct db;
    for (int k = 0; k < 30; ++k) {
      const std::string sql =
          "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
          "VALUES (" +
          std::to_string(k) + ", 'shared', 1.25, 2, 3), (" + std::to_string(k) +
          ", 'node1', -1.25, 1e31, 3)";
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (mysql_real_query(db.handle(), sql.data(), sql.size()) == 0) break;
        ASSERT_EQ(mysql_errno(db.handle()), 1213u) << mysql_error(db.handle());
      }
    }
  });
  for (auto& t : writers) t.join();
  EXPECT_EQ(singles.load(), 48);
  // 48 batches, 8 of them the repeats of a key (unless their first one was
  // busy): the rest stored or busy, and most stored.
  EXPECT_GE(batches.load() + busy.load(), 40);
  EXPECT_LE(batches.load() + busy.load(), 48);
  EXPECT_GE(batches.load(), 24);
  expectExact("after batches, outside writers and single readings at once");
  EXPECT_EQ(Direct().scalar("SELECT COUNT(*) FROM kiv.nodedata"),
            std::to_string(batches.load() * 150 + 48 + 60));
}

}  // namespace
