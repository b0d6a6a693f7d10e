// Measuring the group commit of readings: the batch sizes the server forms
// (read from its "/GetCommitStats") and the same multi-row INSERT run straight
// through the MySQL C API with those batch sizes.
//
// Thread safety: plain functions; directBatchInserts starts its own threads
// and returns when they have ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "direct.h"

// The server's group-commit counts at one moment, or the difference of two.
struct CommitCounts {
  bool ok = false;
  // Batches the server has in flight at most.
  std::size_t writers = 0;
  std::uint64_t batches = 0;
  std::uint64_t readings = 0;
  // bySize[n]: batches of n readings.
  std::vector<std::uint64_t> bySize;

  // Returns the counts since `earlier`.
  CommitCounts since(const CommitCounts& earlier) const;
  // Returns readings per batch (0 without batches).
  double meanBatch() const;
  // Returns the nearest-rank 99th percentile of the batch sizes (0 without
  // batches).
  std::size_t p99Batch() const;
};

// Reads "/GetCommitStats" of the server on 127.0.0.1:`port`; `ok` is false
// when it cannot.
CommitCounts fetchCommitCounts(int port);

// Inserts readings with the server's multi-row INSERT (its columns, a random
// 62-bit id per row, `batchSize` rows per statement, prepared once per
// thread) into `table`, from `threads` threads each with its own
// connection, until `maxRows` rows in all or `maxSeconds`. `completed`
// counts rows; each latency is one statement's. A statement that cannot be
// prepared (a missing table, say) ends the program.
DirectRun directBatchInserts(const DbAccount& account, int threads, int batchSize,
                             std::uint64_t maxRows, double maxSeconds,
                             const std::string& table = "kiv.nodedata");
