// The turn of the server's loads of batch readings (one at a time, see
// SQLconnectPool::loadTurn) against the real database: a batch waits for
// its turn and is then stored whole; one that cannot get its turn within
// the statement wait stores nothing and says so, and leaves its connection
// fit for the next batch.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/batch.h"
#include "support.h"

namespace {

using testing_support::Direct;

class BatchLoadTurn : public testing_support::PoolFixture {};

std::vector<BatchReading> batchOf(const std::string& node, std::size_t readings) {
  std::vector<BatchReading> batch(readings);
  for (std::size_t i = 0; i < readings; ++i) {
    batch[i].receiveTime = 1766000000000 + static_cast<std::int64_t>(i);
    batch[i].Nodename = node;
    batch[i].airPressure = "1013.25";
    batch[i].lumen = std::to_string(i);
    batch[i].humidity = "40";
  }
  return batch;
}

std::string storedOf(const std::string& node) {
  return Direct().scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename = '" + node + "'");
}

TEST_F(BatchLoadTurn, ABatchWaitsForItsTurnAndIsThenStoredWhole) {
  // Several statements' worth, so that each of its loads takes the turn.
  const std::size_t readings = kBatchRowsPerStatement * 2 + 7;
  std::unique_lock<std::timed_mutex> held(pool().loadTurn());
  const auto start = std::chrono::steady_clock::now();
  auto outcome = std::async(std::launch::async, [&] {
    return storeBatch(pool(), batchOf("turnWaits", readings), "", 1766000000000);
  });
  const auto hold = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome.wait_for(hold), std::future_status::timeout)
      << "the batch went ahead while another load had the turn";
  EXPECT_EQ(storedOf("turnWaits"), "0");
  held.unlock();
  const BatchOutcome done = outcome.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, hold);
  ASSERT_TRUE(done.outcome.stored()) << done.outcome.reason;
  EXPECT_EQ(done.stored, readings);
  EXPECT_EQ(storedOf("turnWaits"), std::to_string(readings));
}

TEST_F(BatchLoadTurn, ABatchThatGetsNoTurnInTimeStoresNothingAndSaysSo) {
  pool().setStatementWait(std::chrono::milliseconds(200));
  {
    std::unique_lock<std::timed_mutex> held(pool().loadTurn());
    // The batch's key is claimed in its transaction before its load waits
    // for the turn: the claim goes with the batch.
    const BatchOutcome late =
        std::async(std::launch::async, [&] {
          return storeBatch(pool(), batchOf("turnLate", 3), "key-turn-late", 1766000000000);
        }).get();
    EXPECT_FALSE(late.outcome.stored());
    EXPECT_EQ(late.outcome.status(), 503);
    EXPECT_EQ(late.outcome.reason.rfind("batch not stored: the database did not finish it within "
                                        "200 ms",
                                        0),
              0u)
        << late.outcome.reason;
  }
  EXPECT_EQ(storedOf("turnLate"), "0");
  EXPECT_EQ(Direct().scalar("SELECT count(*) FROM kiv.batchkeys WHERE batchKey = 'key-turn-late'"),
            "0")
      << "the key's claim was not rolled back with the batch";
  // The same batch under the same key once the turn is free, with the
  // usual wait: stored, not taken for a repeat.
  pool().setStatementWait(kStatementWait);
  const BatchOutcome again =
      storeBatch(pool(), batchOf("turnLate", 3), "key-turn-late", 1766000000000);
  ASSERT_TRUE(again.outcome.stored()) << again.outcome.reason;
  EXPECT_FALSE(again.repeat);
  EXPECT_EQ(storedOf("turnLate"), "3");
}

}  // namespace
