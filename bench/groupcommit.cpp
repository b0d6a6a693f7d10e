/*
 * Times multi-row INSERTs sent straight to the database and reads the server's own commit
 * statistics over HTTP. For the inserts, threads with a connection and a prepared statement each
 * draw rows from a shared atomic budget and fill separate DirectRuns, which are added up after the
 * join. The statistics arrive as text and become a CommitCounts, whose bySize is indexed by batch
 * size. Subtracting an earlier snapshot with since() makes the mean and the 99th percentile
 * describe just the interval between the two.
 */
#include "groupcommit.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct StatementDeleter {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

// Three rows give three groups, 18 placeholders in all. The column order must match the order in
// which batchThread fills row[0] to row[5], and rows must be at least 1 for valid SQL.
std::string batchInsertText(const std::string& table, int rows) {
  std::string sql =
      "INSERT INTO " + table + " (receiveTime, Nodename, airPressure, lumen, humidity, id) VALUES ";
  for (int i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
  return sql;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void batchThread(const DbAccount& account, const std::string& table, int index, int batchSize,
                 std::atomic<std::uint64_t>& budget, std::uint64_t maxRows,
                 Clock::time_point deadline, DirectRun& run) {
  DirectConnection db(account);
  const std::string sql = batchInsertText(table, batchSize);
  Statement insert(mysql_stmt_init(db.handle()));
  if (!insert || mysql_stmt_prepare(insert.get(), sql.data(), sql.size()) != 0)
    throw std::runtime_error("prepare failed: " + std::string(mysql_error(db.handle())));
  const std::size_t rows = static_cast<std::size_t>(batchSize);
  // These vectors keep their size for the whole run, because the binds hold addresses of their
  // elements.
  std::vector<long long> times(rows), ids(rows);
  std::vector<std::string> texts(rows * 4);
  std::vector<unsigned long> lengths(rows * 4);
  std::vector<MYSQL_BIND> params(rows * 6);
  std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(index));
  std::uint64_t n = static_cast<std::uint64_t>(index);
  // Budget is claimed in whole batches, so the total can pass maxRows: with batches of 100 and a
  // limit of 250, the claims at 0, 100 and 200 all run and 300 rows are sent.
  while (Clock::now() < deadline && budget.fetch_add(rows) < maxRows) {
    for (std::size_t r = 0; r < rows; ++r, ++n) {
      texts[r * 4] = "ESP" + std::to_string(n % 16);
      texts[r * 4 + 1] = std::to_string(990 + n % 47);
      texts[r * 4 + 2] = std::to_string(100 + (n * 7) % 800);
      texts[r * 4 + 3] = std::to_string(20 + (n * 3) % 61);
      times[r] = nowMillis();
      // Keeping 62 bits and adding 1 gives an id from 1 to 2^62, which is positive and fits a
      // signed 64-bit column.
      ids[r] = static_cast<long long>(random() & ((1ULL << 62) - 1)) + 1;
      MYSQL_BIND* row = &params[r * 6];
      std::fill(row, row + 6, MYSQL_BIND{});
      row[0].buffer_type = MYSQL_TYPE_LONGLONG;
      row[0].buffer = &times[r];
      for (std::size_t i = 0; i < 4; ++i) {
        // The address and length are taken after the text is assigned, since the assignment may
        // move its buffer.
        std::string& text = texts[r * 4 + i];
        lengths[r * 4 + i] = static_cast<unsigned long>(text.size());
        row[i + 1].buffer_type = MYSQL_TYPE_STRING;
        row[i + 1].buffer = text.data();
        row[i + 1].buffer_length = lengths[r * 4 + i];
        row[i + 1].length = &lengths[r * 4 + i];
      }
      row[5].buffer_type = MYSQL_TYPE_LONGLONG;
      row[5].buffer = &ids[r];
    }
    // Starts after the rows are built, so the latency covers the bind and the execute alone.
    const Clock::time_point start = Clock::now();
    const bool ok = mysql_stmt_bind_param(insert.get(), params.data()) == 0 &&
                    mysql_stmt_execute(insert.get()) == 0;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    if (!ok) {
      // Prints the first failure of each thread and just counts the later ones, so a lasting error
      // does not flood the output.
      if (run.failures++ == 0)
        std::fprintf(stderr, "[bench] multi-row INSERT failed: %s\n",
                     mysql_stmt_error(insert.get()));
      continue;
    }
    // Counts rows, while latencyMicros gets one entry per batch: five batches of 100 give 500
    // completed and 5 latencies.
    run.completed += rows;
    run.latencyMicros.push_back(static_cast<std::uint32_t>(micros));
  }
}

}  // namespace

// The counters are unsigned, so `earlier` must really be the older snapshot of the same server
// run. writers is copied and not subtracted, and the result is ok only if both snapshots are.
CommitCounts CommitCounts::since(const CommitCounts& earlier) const {
  CommitCounts d;
  d.ok = ok && earlier.ok;
  d.writers = writers;
  d.batches = batches - earlier.batches;
  d.readings = readings - earlier.readings;
  d.bySize = bySize;
  // Sizes that the earlier snapshot did not reach keep their full count.
  for (std::size_t n = 0; n < d.bySize.size() && n < earlier.bySize.size(); ++n)
    d.bySize[n] -= earlier.bySize[n];
  return d;
}

double CommitCounts::meanBatch() const {
  return batches > 0 ? static_cast<double>(readings) / static_cast<double>(batches) : 0;
}

std::size_t CommitCounts::p99Batch() const {
  if (batches == 0) return 0;
  // For 250 batches the rank is 24849 / 100 = 248, and the answer is the smallest size at which
  // the running count reaches 248.
  const std::uint64_t rank = (batches * 99 + 99) / 100;  // nearest rank, rounded up
  std::uint64_t seen = 0;
  for (std::size_t n = 0; n < bySize.size(); ++n) {
    seen += bySize[n];
    if (seen >= rank) return n;
  }
  // Reached when the counts by size add up to less than the rank; the largest listed size then
  // stands in.
  return bySize.empty() ? 0 : bySize.size() - 1;
}

CommitCounts fetchCommitCounts(int port) {
  CommitCounts c;
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(5, 0);
  const auto res = cli.Get("/GetCommitStats");
  // Returns before ok is set to true, so the caller can tell a failed fetch from real counts.
  if (!res || res->status != 200) return c;
  std::istringstream in(res->body);
  std::string word;
  std::size_t size = 0;
  std::uint64_t count = 0;
  // Reads words separated by white space and skips those it does not know, so extra fields in the
  // reply do no harm.
  while (in >> word) {
    if (word == "writers") {
      in >> c.writers;
    } else if (word == "batches") {
      in >> c.batches;
    } else if (word == "readings") {
      in >> c.readings;
    } else if (word == "size" && in >> size >> count) {
      // Grows the list so that `size` is a valid index: size 8 needs nine entries, and sizes not
      // mentioned stay 0.
      if (c.bySize.size() <= size) c.bySize.resize(size + 1, 0);
      c.bySize[size] = count;
    }
  }
  c.ok = true;
  return c;
}

DirectRun directBatchInserts(const DbAccount& account, int threads, int batchSize,
                             std::uint64_t maxRows, double maxSeconds, const std::string& table) {
  // Zero or a negative size would give an INSERT without rows, so the smallest batch is one row.
  batchSize = std::max(1, batchSize);
  std::atomic<std::uint64_t> budget{0};
  std::vector<DirectRun> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::microseconds(static_cast<std::int64_t>(maxSeconds * 1e6));
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      batchThread(account, table, t, batchSize, budget, maxRows, deadline,
                  parts[static_cast<std::size_t>(t)]);
    });
  }
  for (std::thread& t : running) t.join();
  DirectRun total;
  for (const DirectRun& part : parts) total.add(part);
  // Replaces the summed seconds with the wall time, which includes connecting and preparing.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}
