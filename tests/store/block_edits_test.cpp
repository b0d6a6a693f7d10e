// Edits of the archive's blocks against the real database: a block put
// back into rows is the rows it was made of, counted once, and its finest
// summaries come back; a deleted block leaves the aggregates, the chart
// levels and the charts as deleting its rows through the trigger does; a
// failed edit leaves the connection counting its inserts again.
#include "store/block_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "charts/archive.h"
#include "charts/series.h"
#include "store/blocks.h"
#include "support.h"

namespace {

using testing_support::Direct;
using Rows = std::vector<std::vector<std::string>>;

// A UTC midnight, days before any test runs.
constexpr std::int64_t kDay0 = 1766016000000;
constexpr std::int64_t kDayMs = 86400000;

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Three days of readings of `node`, one every 10 s.
void loadDays(const std::string& node, long firstId) {
  testing_support::loadReadings(node, firstId, kDay0, 3 * kDayMs / 10000);
}

// Whether two results are the same, naming the first row that differs (a
// whole chart level table is too long to print).
testing::AssertionResult sameRows(const Rows& a, const Rows& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    std::string left, right;
    for (const auto& field : a[i]) left += field + " ";
    for (const auto& field : b[i]) right += field + " ";
    return testing::AssertionFailure() << "row " << i << ": " << left << "\n  vs " << right;
  }
  if (a.size() != b.size())
    return testing::AssertionFailure() << a.size() << " rows vs " << b.size();
  return testing::AssertionSuccess();
}

Rows readingsOf(const std::string& node) {
  return Direct().rows(
      "SELECT receiveTime, id, airPressure, lumen, humidity FROM kiv.nodedata WHERE Nodename = '" +
      node + "' ORDER BY receiveTime, id");
}

// The node's totals: readings, the three exact sums and the wide values.
Rows totalsOf(const std::string& node) {
  return Direct().rows(
      "SELECT SUM(readings), SUM(sumAirPressure), SUM(sumLumen), SUM(sumHumidity), SUM(wide) "
      "FROM kiv.nodeagg WHERE Nodename = '" +
      node + "'");
}

std::int64_t changesOf(const std::string& node) {
  return std::stoll(
      Direct().scalar("SELECT SUM(changes) FROM kiv.nodeagg WHERE Nodename = '" + node + "'"));
}

// The chart levels of `node` at the widths in `widths`, without the ids
// (two nodes with the same readings under other ids compare equal).
Rows levelsOf(const std::string& node, const std::string& widths = "10000, 200000, 4000000") {
  std::string columns = "width, bucket, readings, firstTime, lastTime";
  for (const char* q : {"AirPressure", "Lumen", "Humidity"}) {
    const std::string c = q;
    columns += ", first" + c + ", last" + c + ", low" + c + ", low" + c + "Time, high" + c +
               ", high" + c + "Time";
  }
  return Direct().rows("SELECT " + columns + " FROM kiv.chartlevel WHERE Nodename = '" + node +
                       "' AND width IN (" + widths + ") ORDER BY width, bucket");
}

Rows blocksOf(const std::string& node) {
  return Direct().rows(
      "SELECT firstTime, lastTime, readings FROM kiv.nodeblocks WHERE Nodename = '" + node +
      "' ORDER BY firstTime");
}

std::string chartOf(SQLconnectPool& pool, const std::string& node, const std::string& quantity,
                    std::int64_t from, std::int64_t to) {
  SeriesRequest request;
  request.Nodename = node;
  request.DATAname = quantity;
  request.from = from;
  request.to = to;
  std::vector<SeriesPoint> points;
  EXPECT_TRUE(SQLGetSeries(pool, request, points));
  return seriesJson(points);
}

class BlockEdits : public testing_support::PoolFixture {
 protected:
  // Runs `edit` on one connection of the pool inside a transaction and
  // commits (or rolls back when it returned -1); returns what it returned.
  template <typename Edit>
  std::int64_t inTransaction(Edit edit) {
    ConnectionLease lease(pool());
    EXPECT_EQ(runText(lease.get(), "START TRANSACTION"), 0u);
    const std::int64_t result = edit(lease.get());
    EXPECT_EQ(runText(lease.get(), result < 0 ? "ROLLBACK" : "COMMIT"), 0u);
    return result;
  }
};

TEST_F(BlockEdits, ABlockPutBackIsItsRowsCountedOnceWithTheirFinestSummaries) {
  loadDays("N", 0);
  testing_support::summariseReadings(pool());
  const Rows rows = readingsOf("N");
  const Rows totals = totalsOf("N");
  const Rows levels = levelsOf("N");
  const std::int64_t changes = changesOf("N");
  ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920);
  const Rows blocks = blocksOf("N");
  ASSERT_GE(blocks.size(), 3u);
  ASSERT_TRUE(readingsOf("N").empty());
  ASSERT_TRUE(levelsOf("N", "10000").empty()) << "the move deletes the 10 s summaries";

  std::int64_t back = 0;
  for (const auto& block : blocks) {
    back +=
        inTransaction([&](MYSQL* conn) { return unarchiveBlock(conn, "N", std::stoll(block[0])); });
  }
  EXPECT_EQ(back, static_cast<std::int64_t>(rows.size()));
  EXPECT_TRUE(blocksOf("N").empty());
  EXPECT_TRUE(sameRows(readingsOf("N"), rows)) << "same ids, times and value texts";
  EXPECT_EQ(totalsOf("N"), totals) << "nothing counted again";
  EXPECT_EQ(changesOf("N"), changes + static_cast<std::int64_t>(blocks.size()));
  // Every time put back is marked for the keeper, from the first block's
  // start to the last reading.
  EXPECT_EQ(Direct().rows("SELECT MIN(changedFrom), MAX(changedTo) FROM kiv.nodeagg WHERE "
                          "Nodename = 'N'"),
            (Rows{{blocks.front()[0], blocks.back()[1]}}));
  // The keeper summarises the marked times again: the 10 s summaries are
  // back, the others as they were.
  testing_support::summariseReadings(pool());
  EXPECT_TRUE(sameRows(levelsOf("N"), levels));

  // No such block: nothing changes.
  EXPECT_EQ(inTransaction([](MYSQL* conn) { return unarchiveBlock(conn, "N", kDay0); }), 0);
  EXPECT_EQ(inTransaction([](MYSQL* conn) { return deleteBlock(conn, "N", kDay0); }), 0);
  EXPECT_EQ(changesOf("N"), changes + static_cast<std::int64_t>(blocks.size()));
}

TEST_F(BlockEdits, ADeletedBlockLeavesWhatDeletingItsRowsLeaves) {
  // Two nodes with the same readings: A keeps rows, B is archived.
  loadDays("A", 0);
  loadDays("B", 1000000);
  testing_support::summariseReadings(pool());
  std::size_t moved = 0;
  while (archiveStep(pool(), "B", wallMs(), 0) == ArchiveStep::moved) ++moved;
  ASSERT_EQ(moved, 3u);
  ASSERT_FALSE(readingsOf("A").empty());
  const Rows blocks = blocksOf("B");
  static_assert(kDayMs / 10000 <= kBlockReadings, "a day of 8,640 readings is one block");
  ASSERT_EQ(blocks.size(), 3u);
  const std::string day1 = " AND receiveTime >= " + std::to_string(kDay0 + kDayMs) +
                           " AND receiveTime < " + std::to_string(kDay0 + 2 * kDayMs);

  // The second day goes: A's rows through the delete trigger, B's block.
  const std::int64_t changesB = changesOf("B");
  Direct().exec("DELETE FROM kiv.nodedata WHERE Nodename = 'A'" + day1);
  EXPECT_EQ(
      inTransaction([&](MYSQL* conn) { return deleteBlock(conn, "B", std::stoll(blocks[1][0])); }),
      std::stoll(blocks[1][2]));
  EXPECT_EQ(blocksOf("B"), (Rows{blocks[0], blocks[2]}));
  EXPECT_EQ(totalsOf("B"), totalsOf("A"));
  EXPECT_EQ(changesOf("B"), changesB + 1);
  const std::string marks =
      "SELECT MIN(changedFrom), MAX(changedTo) FROM kiv.nodeagg WHERE Nodename = ";
  EXPECT_EQ(Direct().rows(marks + "'B'"), Direct().rows(marks + "'A'"));

  testing_support::summariseReadings(pool());
  EXPECT_TRUE(sameRows(levelsOf("B", "200000, 4000000"), levelsOf("A", "200000, 4000000")));
  const std::int64_t ends[][2] = {{INT64_MIN, INT64_MAX},
                                  {kDay0 + kDayMs - 3600000, kDay0 + 2 * kDayMs + 3600000},
                                  {kDay0 + kDayMs + 1000, kDay0 + kDayMs + 7200000}};
  for (const auto& range : ends) {
    for (const char* quantity : {"airPressure", "humidity"}) {
      EXPECT_EQ(chartOf(pool(), "B", quantity, range[0], range[1]),
                chartOf(pool(), "A", quantity, range[0], range[1]))
          << quantity << " " << range[0] << ".." << range[1];
    }
  }
}

TEST_F(BlockEdits, AFailedPutBackLeavesTheBlockAndTheConnectionCounting) {
  loadDays("N", 0);
  ASSERT_EQ(testing_support::archiveOldReadings(pool()), 25920);
  const Rows blocks = blocksOf("N");
  // A row that holds the id of a reading of the first block: putting the
  // block back fails on the unique id.
  Direct().exec(
      "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, humidity) "
      "VALUES (5, 1, 'other', 1, 2, 3)");
  const Rows totals = totalsOf("N");
  ConnectionLease lease(pool());
  ASSERT_EQ(runText(lease.get(), "START TRANSACTION"), 0u);
  EXPECT_EQ(unarchiveBlock(lease.get(), "N", std::stoll(blocks[0][0])), -1);
  ASSERT_EQ(runText(lease.get(), "ROLLBACK"), 0u);
  unsigned int error = 0;
  EXPECT_EQ(firstField(queryText(lease.get(), "SELECT @kiv_server_agg IS NULL", error)), "1");
  EXPECT_EQ(blocksOf("N"), blocks);
  EXPECT_TRUE(readingsOf("N").empty());
  // A reading inserted on that connection afterwards is counted.
  ASSERT_EQ(runText(lease.get(),
                    "INSERT INTO kiv.nodedata (id, receiveTime, Nodename, airPressure, lumen, "
                    "humidity) VALUES (99999999, 2, 'N', 1, 2, 3)"),
            0u);
  EXPECT_EQ(std::stoll(totalsOf("N")[0][0]), std::stoll(totals[0][0]) + 1);
}

}  // namespace
