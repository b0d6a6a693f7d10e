// Aggregates kept by the server itself for the readings it stores in bulk:
// per node of a batch, the count, the exact decimal sums of the three
// quantities, the count of values too wide to sum, and the chart-level marks
// of kiv.nodeagg, written as one statement for the whole batch in the same
// transaction as the readings, instead of one trigger statement per reading.
//
// While the server's connection has the session variable @kiv_server_agg
// set, the insert trigger of kiv.nodedata does nothing (sql/schema.sql), so
// every other writer (a SQL client, a bulk load, the server's single-reading
// path) is still counted by the trigger, exactly as before; the delete
// trigger always counts.
//
// The sums equal the trigger's to the last digit: a value is read as the
// database reads it (correctly rounded to a double), written as its shortest
// decimal text and rounded half away from zero to 15 places, the scale of
// the sums' columns, and added exactly. A value of magnitude 1e30 or more
// counts in `wide` instead, as in the trigger.
//
// Thread safety: BatchTotals is a plain value used by one thread; the
// functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Statements that mark and unmark a connection's own aggregate keeping.
inline constexpr const char* kServerAggOn = "SET @kiv_server_agg = 1";
inline constexpr const char* kServerAggOff = "SET @kiv_server_agg = NULL";

// 128-bit integers of the compiler (GCC and Clang), for exact sums.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// An exact sum of decimals with 15 places, of any count of values below
// 1e30 in magnitude.
class DecimalSum {
 public:
  // Adds `value` as the database converts a double into DECIMAL(65, 15).
  // Requires a finite value below 1e30 in magnitude.
  void add(double value);
  // The sum as a decimal literal with 15 places, e.g. "-12.500000000000000".
  std::string text() const;

 private:
  Int128 whole_ = 0;     // signed sum of the values' whole parts
  Int128 fraction_ = 0;  // signed sum of their fractions, in units of 1e-15
};

// The totals of one batch, node by node.
class BatchTotals {
 public:
  // Counts one reading of `node` at `receiveTime` with the three values
  // (airPressure, lumen, humidity), each finite.
  void add(const std::string& node, std::int64_t receiveTime, const double values[3]);
  bool empty() const { return nodes_.empty(); }
  // One INSERT ... ON DUPLICATE KEY UPDATE into kiv.nodeagg with a row for
  // every node of the batch (its count of readings and of changes, sums and
  // wide values), in the order of their names (so that two batches take the
  // aggregate rows in one order), into the slot the trigger would use on
  // this connection, marking the times below the node's `levelsUpTo` as the
  // trigger does (the span from the earliest such reading to the latest).
  // Empty when nothing was added.
  std::string statement() const;

 private:
  struct Node {
    long long readings = 0;
    DecimalSum sums[3];
    long long wide = 0;
    std::int64_t earliest = 0;
    std::int64_t latest = 0;
  };
  std::map<std::string, Node> nodes_;
};
