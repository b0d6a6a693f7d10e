#include "charts/archive.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "charts/summaries.h"
#include "store/blocks.h"
#include "store/deadline.h"
#include "store/errors.h"
#include "store/statements.h"

namespace {

constexpr std::int64_t kFinest = kLevelWidths[0];
constexpr std::int64_t kCoarsest = kLevelWidths[2];
// Marks the archive's statements in the database's process list.
const std::string kTag = "/* archive */ ";
// The readings per 10 s bucket from which a block's times keep their 10 s
// summaries: a summary row takes about 250 bytes, so 5 bytes a reading or
// less, while a chart of such a node over weeks would otherwise decode
// millions of readings (about 160 ns each).
constexpr std::size_t kKeepFinest = 50;
// Readings per INSERT when blocks go back into rows.
constexpr std::size_t kRowsPerInsert = 1000;

std::int64_t number(const char* text) {
  return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}

bool run(MYSQL* conn, const std::string& sql) { return runText(conn, kTag + sql) == 0; }

// The node's bookkeeping, as of the transaction's snapshot. It is not
// locked: the move touches no aggregate row, so the node's writers never
// wait for it.
struct Book {
  bool usable = false;  // summarised, every slot agrees, no wide value
  std::int64_t upTo = 0;
  bool changed = false;
  std::int64_t changedFrom = 0, changedTo = 0;
};

bool readBook(MYSQL* conn, const std::string& hexNode, Book& book) {
  unsigned int error = 0;
  const QueryResult result = queryText(
      conn,
      kTag +
          "SELECT COUNT(*), COUNT(levelsUpTo), MIN(levelsUpTo), MAX(levelsUpTo), "
          "MIN(changedFrom), MAX(changedTo), SUM(wide) FROM kiv.nodeagg WHERE Nodename = " +
          hexNode,
      error);
  if (!result) return false;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr) return false;
  const long slots = std::atol(row[0]);
  book = Book{};
  book.usable = slots > 0 && std::atol(row[1]) == slots && row[2] != nullptr &&
                number(row[2]) == number(row[3]) && number(row[6]) == 0;
  book.upTo = number(row[2]);
  book.changed = row[4] != nullptr && row[5] != nullptr;
  book.changedFrom = number(row[4]);
  book.changedTo = number(row[5]);
  return true;
}

// The rows of `node` with lo <= receiveTime <= hi, oldest first, as they
// are now, locked (with the gaps between them) until the transaction ends:
// no reading can join those times before the move commits.
bool readRows(MYSQL* conn, const std::string& hexNode, std::int64_t lo, std::int64_t hi,
              std::vector<BlockReading>& out) {
  unsigned int error = 0;
  const QueryResult result =
      queryText(conn,
                kTag +
                    "SELECT receiveTime, id, airPressure, lumen, humidity FROM kiv.nodedata "
                    "WHERE Nodename = " +
                    hexNode + " AND receiveTime BETWEEN " + std::to_string(lo) + " AND " +
                    std::to_string(hi) + " ORDER BY receiveTime, id FOR UPDATE",
                error);
  if (!result) return false;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    BlockReading r;
    r.time = number(row[0]);
    r.id = number(row[1]);
    for (int q = 0; q < 3; ++q) r.values[q].assign(row[2 + q], lengths[2 + q]);
    out.push_back(std::move(r));
  }
  return true;
}

// The first result field of `sql` as a number; `null` when there is no row
// or the field is NULL.
bool numberOf(MYSQL* conn, const std::string& sql, std::int64_t& value, bool& null) {
  unsigned int error = 0;
  const QueryResult result = queryText(conn, kTag + sql, error);
  if (!result) return false;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  null = row == nullptr || row[0] == nullptr;
  value = null ? 0 : number(row[0]);
  return true;
}

// Puts the readings of the node's blocks that hold a time in [lo, hi] back
// into rows (not counted again: they never left the aggregates) and deletes
// those blocks, so that they are moved again together with the rows that
// joined their times. `lo` and `hi` get the times of the blocks too;
// `finest` turns false when a block's times had lost their 10 s summaries.
bool blocksBackToRows(MYSQL* conn, const std::string& node, const std::string& hexNode,
                      std::int64_t& lo, std::int64_t& hi, bool& finest) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  if (!archivedSpans(conn, node, lo, hi, spans, nullptr, true)) return false;
  if (spans.empty()) return true;
  std::vector<BlockReading> readings;
  if (!readArchived(conn, node, spans.front().first, spans.back().second, readings, 0, true))
    return false;
  lo = std::min(lo, spans.front().first);
  hi = std::max(hi, spans.back().second);
  for (const BlockReading& r : readings) finest = finest && r.finest;
  if (!run(conn, "SET @kiv_server_agg = 1")) return false;
  bool ok = true;
  for (std::size_t i = 0; ok && i < readings.size(); i += kRowsPerInsert) {
    std::string sql =
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity, id) "
        "VALUES ";
    for (std::size_t k = i; k < std::min(readings.size(), i + kRowsPerInsert); ++k) {
      const BlockReading& r = readings[k];
      if (k != i) sql += ',';
      // Every field is a number text the database wrote, or the name in hex.
      sql += "(" + std::to_string(r.time) + "," + hexNode + "," + r.values[0] + "," + r.values[1] +
             "," + r.values[2] + "," + std::to_string(r.id) + ")";
    }
    ok = run(conn, sql);
  }
  ok = run(conn, "SET @kiv_server_agg = NULL") && ok;
  return ok && run(conn, "DELETE FROM kiv.nodeblocks WHERE Nodename = " + hexNode +
                             " AND firstTime BETWEEN " + std::to_string(spans.front().first) +
                             " AND " + std::to_string(spans.back().first));
}

// Writes `readings` (a slice of the day, whole times only) as one block
// with its exact sums, taken from the rows it holds.
bool writeBlock(MYSQL* conn, const std::string& hexNode, const std::vector<BlockReading>& readings,
                std::size_t from, std::size_t to, bool finest) {
  const std::vector<BlockReading> slice(readings.begin() + static_cast<long>(from),
                                        readings.begin() + static_cast<long>(to));
  const EncodedBlock block = encodeBlock(slice);
  std::string sums;
  for (const char* q : {"airPressure", "lumen", "humidity"}) {
    const std::string c = q;
    sums += ", SUM(CAST(IF(ABS(" + c + ") < 1e30, " + c + ", 0) AS DECIMAL(65, 15)))";
  }
  return run(conn,
             "INSERT INTO kiv.nodeblocks (Nodename, firstTime, lastTime, readings, "
             "scaleAirPressure, scaleLumen, scaleHumidity, sumAirPressure, sumLumen, "
             "sumHumidity, finest, block) SELECT " +
                 hexNode + ", " + std::to_string(block.firstTime) + ", " +
                 std::to_string(block.lastTime) + ", COUNT(*), " + std::to_string(block.scales[0]) +
                 ", " + std::to_string(block.scales[1]) + ", " + std::to_string(block.scales[2]) +
                 sums + (finest ? ", 1, " : ", 0, ") + hexLiteral(block.bytes) +
                 " FROM kiv.nodedata WHERE Nodename = " + hexNode + " AND receiveTime BETWEEN " +
                 std::to_string(block.firstTime) + " AND " + std::to_string(block.lastTime));
}

ArchiveStep finish(MYSQL* conn, bool ok, ArchiveStep done) {
  if (ok && run(conn, "COMMIT")) return done;
  const unsigned int code = mysql_errno(conn);
  run(conn, "ROLLBACK");
  return isTransientConflict(code) ? ArchiveStep::conflict : ArchiveStep::failed;
}

}  // namespace

ArchiveStep archiveStep(SQLconnectPool& pool, const std::string& node, std::int64_t nowMs,
                        std::int64_t afterMs, std::size_t* moved) {
  if (moved != nullptr) *moved = 0;
  ConnectionLease lease(pool);
  if (!lease.admitted()) return ArchiveStep::failed;
  StatementDeadline deadline(pool.watch(), lease.get(), kArchiveStepWait);
  MYSQL* conn = lease.get();
  const std::string hexNode = hexLiteral(node);
  Book book;
  if (!run(conn, "START TRANSACTION") || !readBook(conn, hexNode, book)) {
    const ArchiveStep step = finish(conn, false, ArchiveStep::failed);
    if (isConnectionError(mysql_errno(conn))) lease.reopen();
    return step;
  }
  if (!book.usable) return finish(conn, true, ArchiveStep::nothing);
  // Days that end by the archive age and by the summarised times.
  const std::int64_t limit =
      std::min(floorDiv(nowMs - afterMs, kBlockDayMs), floorDiv(book.upTo, kBlockDayMs)) *
      kBlockDayMs;
  unsigned int error = 0;
  const QueryResult oldest = queryText(
      conn, kTag + "SELECT MIN(receiveTime) FROM kiv.nodedata WHERE Nodename = " + hexNode, error);
  MYSQL_ROW row = oldest ? mysql_fetch_row(oldest.get()) : nullptr;
  if (row == nullptr) return finish(conn, false, ArchiveStep::failed);
  if (row[0] == nullptr) return finish(conn, true, ArchiveStep::nothing);
  const std::int64_t oldestTime = number(row[0]);
  const std::int64_t day = floorDiv(oldestTime, kBlockDayMs) * kBlockDayMs;
  if (day + kBlockDayMs > limit) return finish(conn, true, ArchiveStep::nothing);
  // Times marked for the keeper are summarised again first (as whole
  // coarsest buckets, as the charts distrust them).
  if (book.changed) {
    const std::int64_t from = floorDiv(book.changedFrom, kCoarsest) * kCoarsest;
    const std::int64_t to = (floorDiv(book.changedTo, kCoarsest) + 1) * kCoarsest;
    if (from < day + kBlockDayMs && to > day) return finish(conn, true, ArchiveStep::nothing);
  }
  // The piece: the oldest row's time up to the time of the row after the
  // first kBlockReadings of the day (whole milliseconds, so that a block
  // never shares a time with another), so that one step moves one block's
  // worth of rows and stays far inside its deadline.
  std::int64_t lo = oldestTime, hi = day + kBlockDayMs - 1, next = 0;
  bool none = false;
  if (!numberOf(conn,
                "SELECT receiveTime FROM kiv.nodedata WHERE Nodename = " + hexNode +
                    " AND receiveTime BETWEEN " + std::to_string(lo) + " AND " +
                    std::to_string(hi) + " ORDER BY receiveTime, id LIMIT 1 OFFSET " +
                    std::to_string(kBlockReadings),
                next, none))
    return finish(conn, false, ArchiveStep::failed);
  if (!none) hi = next > lo ? next - 1 : next;
  // Blocks of those times (rows that joined an archived day) are moved
  // again with them.
  std::vector<BlockReading> readings;
  bool finest = true;
  if (!blocksBackToRows(conn, node, hexNode, lo, hi, finest) ||
      !readRows(conn, hexNode, lo, hi, readings))
    return finish(conn, false, ArchiveStep::failed);
  // The 10 s summaries stay where they cost less than the blocks would to
  // decode for a chart: kKeepFinest readings a bucket or more (and only
  // where every time still has its own).
  std::size_t buckets = 0;
  for (std::size_t i = 0; i < readings.size(); ++i)
    if (i == 0 || floorDiv(readings[i].time, kFinest) != floorDiv(readings[i - 1].time, kFinest))
      ++buckets;
  finest = finest && readings.size() >= kKeepFinest * buckets;
  bool ok = true;
  for (std::size_t from = 0; ok && from < readings.size();) {
    std::size_t to = std::min(readings.size(), from + kBlockReadings);
    while (to < readings.size() && readings[to].time == readings[to - 1].time) ++to;
    ok = writeBlock(conn, hexNode, readings, from, to, finest);
    from = to;
  }
  ok = ok && run(conn, "SET @kiv_archive_move = 1");
  ok = ok && run(conn, "DELETE FROM kiv.nodedata WHERE Nodename = " + hexNode +
                           " AND receiveTime BETWEEN " + std::to_string(lo) + " AND " +
                           std::to_string(hi));
  // Every row read was moved, and no other (a writer of the node waits for
  // the locked aggregates, so none can have joined).
  ok = ok && mysql_affected_rows(conn) == readings.size();
  ok = run(conn, "SET @kiv_archive_move = NULL") && ok;
  // The 10 s summaries of the moved times; a bucket cut at an end loses
  // its summary too, and charts distrust it (they widen archived times to
  // whole buckets).
  ok = ok &&
       (finest || run(conn, "DELETE FROM kiv.chartlevel WHERE Nodename = " + hexNode +
                                " AND width = " + std::to_string(kFinest) + " AND bucket BETWEEN " +
                                std::to_string(floorDiv(lo, kFinest)) + " AND " +
                                std::to_string(floorDiv(hi, kFinest))));
  const ArchiveStep step = finish(conn, ok, ArchiveStep::moved);
  if (step == ArchiveStep::moved && moved != nullptr) *moved = readings.size();
  if (step == ArchiveStep::failed && isConnectionError(mysql_errno(conn))) lease.reopen();
  return step;
}

long archiveAll(SQLconnectPool& pool, std::int64_t nowMs, std::int64_t afterMs, long maxSteps,
                const std::atomic<bool>* stop, std::size_t* moved) {
  if (moved != nullptr) *moved = 0;
  std::vector<std::string> nodes;
  if (!nodesWithReadings(pool, true, nodes)) return -1;
  long done = 0;
  for (const std::string& node : nodes) {
    for (;;) {
      if (done >= maxSteps || (stop != nullptr && stop->load())) return done;
      std::size_t readings = 0;
      const ArchiveStep step = archiveStep(pool, node, nowMs, afterMs, &readings);
      if (step == ArchiveStep::failed) return -1;
      if (step != ArchiveStep::moved) break;
      ++done;
      if (moved != nullptr) *moved += readings;
    }
  }
  return done;
}
