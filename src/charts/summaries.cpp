#include "charts/summaries.h"

#include <errmsg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>

#include "charts/archive.h"
#include "store/blocks.h"
#include "store/deadline.h"
#include "store/statements.h"
#include "util/workers.h"

namespace {

constexpr std::int64_t kCoarsest = kLevelWidths[2];
constexpr const char* kQuantities[] = {"airPressure", "lumen", "humidity"};
constexpr const char* kColumns[] = {"AirPressure", "Lumen", "Humidity"};
// Marks the keeper's statements in the database's process list.
const std::string kTag = "/* chart levels */ ";

// Streams the rows of `sql` to `each(row, lengths)` without holding them.
template <typename Each>
bool streamText(MYSQL* conn, const std::string& sql, Each each) {
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return false;
  QueryResult result(mysql_use_result(conn));
  if (!result) return false;
  while (MYSQL_ROW row = mysql_fetch_row(result.get()))
    each(row, mysql_fetch_lengths(result.get()));
  return mysql_errno(conn) == 0;
}

std::string field(MYSQL_ROW row, const unsigned long* lengths, int i) {
  return row[i] == nullptr ? std::string() : std::string(row[i], lengths[i]);
}

std::int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// One reading as the keeper reads it, with its texts.
struct Reading {
  std::int64_t time = 0;
  std::int64_t id = 0;
  double values[3] = {};
  std::string timeText, idText, valueTexts[3];
  // Read from a block of the archive whose times have no 10 s summaries.
  bool archived = false;
};

struct Extreme {
  double value = 0;
  std::string valueText, timeText, idText;
};

// The summary of the readings of one bucket, built from readings that
// arrive oldest first (by time, then id).
struct Summary {
  std::int64_t readings = 0;
  std::string firstTime, firstId, lastTime, lastId;
  std::string firstValues[3], lastValues[3];
  Extreme low[3], high[3];

  void add(const Reading& r) {
    if (readings++ == 0) {
      firstTime = r.timeText;
      firstId = r.idText;
      for (int q = 0; q < 3; ++q) {
        firstValues[q] = r.valueTexts[q];
        low[q] = high[q] = Extreme{r.values[q], r.valueTexts[q], r.timeText, r.idText};
      }
    }
    lastTime = r.timeText;
    lastId = r.idText;
    for (int q = 0; q < 3; ++q) {
      lastValues[q] = r.valueTexts[q];
      // Strictly smaller or larger: of equal values the earliest reading stays.
      if (r.values[q] < low[q].value)
        low[q] = Extreme{r.values[q], r.valueTexts[q], r.timeText, r.idText};
      if (r.values[q] > high[q].value)
        high[q] = Extreme{r.values[q], r.valueTexts[q], r.timeText, r.idText};
    }
  }
};

std::string columnList() {
  std::string list = "Nodename, width, bucket, readings, firstTime, firstId, lastTime, lastId";
  for (const char* q : kColumns) {
    const std::string c = q;
    list += ", first" + c + ", last" + c + ", low" + c + ", low" + c + "Time, low" + c +
            "Id, high" + c + ", high" + c + "Time, high" + c + "Id";
  }
  return list;
}

// Merges a new summary into the stored one of the same bucket. Each
// assignment reads the columns as the ones before it left them: a value is
// taken before the id and time that decide it, and the id before the time.
std::string mergeClause() {
  std::string u = " ON DUPLICATE KEY UPDATE readings = readings + VALUES(readings)";
  const std::string before = "(VALUES(firstTime), VALUES(firstId)) < (firstTime, firstId)";
  const std::string after = "(VALUES(lastTime), VALUES(lastId)) > (lastTime, lastId)";
  for (const char* q : kColumns)
    u += std::string(", first") + q + " = IF(" + before + ", VALUES(first" + q + "), first" + q +
         ")";
  u += ", firstId = IF(" + before + ", VALUES(firstId), firstId)";
  u += ", firstTime = LEAST(firstTime, VALUES(firstTime))";
  for (const char* q : kColumns)
    u += std::string(", last") + q + " = IF(" + after + ", VALUES(last" + q + "), last" + q + ")";
  u += ", lastId = IF(" + after + ", VALUES(lastId), lastId)";
  u += ", lastTime = GREATEST(lastTime, VALUES(lastTime))";
  for (const char* q : kColumns) {
    const std::string c = q;
    const std::string lo = "(VALUES(low" + c + "), VALUES(low" + c + "Time), VALUES(low" + c +
                           "Id)) < (low" + c + ", low" + c + "Time, low" + c + "Id)";
    u += ", low" + c + "Id = IF(" + lo + ", VALUES(low" + c + "Id), low" + c + "Id)";
    u += ", low" + c + "Time = IF(" + lo + ", VALUES(low" + c + "Time), low" + c + "Time)";
    u += ", low" + c + " = LEAST(low" + c + ", VALUES(low" + c + "))";
    const std::string hi = "(-VALUES(high" + c + "), VALUES(high" + c + "Time), VALUES(high" + c +
                           "Id)) < (-high" + c + ", high" + c + "Time, high" + c + "Id)";
    u += ", high" + c + "Id = IF(" + hi + ", VALUES(high" + c + "Id), high" + c + "Id)";
    u += ", high" + c + "Time = IF(" + hi + ", VALUES(high" + c + "Time), high" + c + "Time)";
    u += ", high" + c + " = GREATEST(high" + c + ", VALUES(high" + c + "))";
  }
  return u;
}

// Reads the readings of `node` with from <= receiveTime < to (the lower
// bound may be open), oldest first, at most `limit`, in the transaction's
// snapshot: its rows and its archived readings (store/blocks.h), which are
// marked. Called after the node's aggregate rows are locked: every writer
// of the node updates one of them in its own transaction, so the snapshot
// (taken at this first plain read) holds every reading committed before the
// lock, no writer of the node is under way, and the ones that come wait for
// the lock and then see the new bookkeeping.
bool readReadings(MYSQL* conn, const std::string& node, const std::int64_t* from, std::int64_t to,
                  std::size_t limit, std::vector<Reading>& out) {
  const std::string hexNode = hexLiteral(node);
  std::string sql =
      "SELECT receiveTime, id, airPressure, lumen, humidity FROM kiv.nodedata WHERE Nodename = " +
      hexNode;
  if (from != nullptr) sql += " AND receiveTime >= " + std::to_string(*from);
  sql += " AND receiveTime < " + std::to_string(to) + " ORDER BY receiveTime, id";
  if (limit != 0) sql += " LIMIT " + std::to_string(limit);
  std::vector<Reading> rows;
  if (!streamText(conn, kTag + sql, [&](MYSQL_ROW row, const unsigned long* lengths) {
        Reading r;
        r.timeText = field(row, lengths, 0);
        r.idText = field(row, lengths, 1);
        r.time = number(r.timeText);
        r.id = number(r.idText);
        for (int q = 0; q < 3; ++q) {
          r.valueTexts[q] = field(row, lengths, 2 + q);
          r.values[q] = std::strtod(r.valueTexts[q].c_str(), nullptr);
        }
        rows.push_back(std::move(r));
      })) {
    return false;
  }
  std::vector<BlockReading> archived;
  if (!readArchived(conn, node, from != nullptr ? *from : std::numeric_limits<std::int64_t>::min(),
                    to - 1, archived, limit))
    return false;
  out.clear();
  out.reserve(rows.size() + archived.size());
  std::size_t a = 0;
  auto fromBlock = [](BlockReading& b) {
    Reading r;
    r.time = b.time;
    r.id = b.id;
    r.timeText = std::to_string(b.time);
    r.idText = std::to_string(b.id);
    for (int q = 0; q < 3; ++q) {
      r.values[q] = std::strtod(b.values[q].c_str(), nullptr);
      r.valueTexts[q] = std::move(b.values[q]);
    }
    r.archived = !b.finest;
    return r;
  };
  for (Reading& r : rows) {
    while (a < archived.size() &&
           std::make_pair(archived[a].time, archived[a].id) < std::make_pair(r.time, r.id))
      out.push_back(fromBlock(archived[a++]));
    out.push_back(std::move(r));
  }
  while (a < archived.size()) out.push_back(fromBlock(archived[a++]));
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return true;
}

// Merges the summaries of `readings` into kiv.chartlevel, every width.
bool mergeSummaries(MYSQL* conn, const std::string& hexNode, const std::vector<Reading>& readings) {
  static const std::string columns = columnList();
  static const std::string merge = mergeClause();
  for (const std::int64_t width : kLevelWidths) {
    std::map<std::int64_t, Summary> buckets;
    for (const Reading& r : readings) {
      // The finest summaries are kept only for readings that are rows: a
      // chart never trusts them in an archived day, which it reads from
      // the blocks (charts/archive.h).
      if (r.archived && width == kLevelWidths[0]) continue;
      buckets[floorDiv(r.time, width)].add(r);
    }
    std::string sql;
    std::size_t rows = 0;
    auto flush = [&]() {
      if (rows == 0) return true;
      sql += merge;
      const bool ok = runText(conn, kTag + sql) == 0;
      sql.clear();
      rows = 0;
      return ok;
    };
    for (const auto& [bucket, s] : buckets) {
      sql += rows == 0 ? "INSERT INTO kiv.chartlevel (" + columns + ") VALUES " : ",";
      // Every field is the database's own number text or a hexadecimal name.
      sql += "(" + hexNode + "," + std::to_string(width) + "," + std::to_string(bucket) + "," +
             std::to_string(s.readings) + "," + s.firstTime + "," + s.firstId + "," + s.lastTime +
             "," + s.lastId;
      for (int q = 0; q < 3; ++q) {
        sql += "," + s.firstValues[q] + "," + s.lastValues[q] + "," + s.low[q].valueText + "," +
               s.low[q].timeText + "," + s.low[q].idText + "," + s.high[q].valueText + "," +
               s.high[q].timeText + "," + s.high[q].idText;
      }
      sql += ")";
      if (++rows == 500 && !flush()) return false;
    }
    if (!flush()) return false;
  }
  return true;
}

struct NodeBook {
  long slots = 0;
  long summarisedSlots = 0;
  bool agree = true;  // every slot has the same levelsUpTo
  LevelState state;
};

// Reads the node's bookkeeping; with `lock`, locks the node's aggregate rows
// (every slot) until the transaction ends, waiting at most a second for a
// writer that holds one.
bool readBook(MYSQL* conn, const std::string& hexNode, NodeBook& book, bool lock = false) {
  unsigned int error = 0;
  const QueryResult result = queryText(
      conn,
      kTag +
          "SELECT COUNT(*), COUNT(levelsUpTo), MIN(levelsUpTo), MAX(levelsUpTo), MIN(changedFrom), "
          "MAX(changedTo) FROM kiv.nodeagg WHERE Nodename = " +
          hexNode + (lock ? " FOR UPDATE WAIT 1" : ""),
      error);
  if (!result) return false;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr) return false;
  book = NodeBook{};
  book.slots = std::atol(row[0]);
  book.summarisedSlots = std::atol(row[1]);
  book.agree = book.summarisedSlots == book.slots &&
               (row[2] == nullptr || std::string(row[2]) == std::string(row[3]));
  book.state.summarised = book.slots > 0 && book.agree && row[2] != nullptr;
  if (book.state.summarised) book.state.upTo = number(row[2]);
  book.state.changed = row[4] != nullptr && row[5] != nullptr;
  if (book.state.changed) {
    book.state.changedFrom = number(row[4]);
    book.state.changedTo = number(row[5]);
  }
  return true;
}

std::string levelRange(std::int64_t from, std::int64_t to) {
  std::string where;
  for (const std::int64_t width : kLevelWidths) {
    where += where.empty() ? "(" : " OR ";
    where += "(width = " + std::to_string(width) +
             " AND bucket >= " + std::to_string(floorDiv(from, width)) + " AND bucket < " +
             std::to_string(floorDiv(to, width)) + ")";
  }
  return where + ")";
}

std::string upToCondition(const std::int64_t* upTo) {
  return upTo == nullptr ? "levelsUpTo IS NULL" : "levelsUpTo = " + std::to_string(*upTo);
}

LevelStep finish(ConnectionLease& lease, bool ok, LevelStep done) {
  if (ok && runText(lease.get(), kTag + "COMMIT") == 0) return done;
  const unsigned int code = mysql_errno(lease.get());
  runText(lease.get(), kTag + "ROLLBACK");
  if (isConnectionError(code)) lease.reopen();
  return isTransientConflict(code) || done == LevelStep::conflict ? LevelStep::conflict
                                                                  : LevelStep::failed;
}

// Summarises again the marked times of a node, from the first mark on, as
// many whole coarsest buckets as `maxReadings` allows (one at least).
LevelStep repair(ConnectionLease& lease, const std::string& node, const std::string& hexNode,
                 const NodeBook& book, std::size_t maxReadings) {
  MYSQL* conn = lease.get();
  const std::int64_t upTo = book.state.upTo;
  const std::int64_t start = floorDiv(book.state.changedFrom, kCoarsest) * kCoarsest;
  std::int64_t end = (floorDiv(book.state.changedTo, kCoarsest) + 1) * kCoarsest;
  std::vector<Reading> readings;
  if (!readReadings(conn, node, &start, std::min(end, upTo), maxReadings + 1, readings))
    return finish(lease, false, LevelStep::failed);
  if (readings.size() > maxReadings) {
    end = floorDiv(readings[maxReadings].time, kCoarsest) * kCoarsest;
    if (end <= start) {
      // One bucket holds more than the bound: it is read whole.
      end = start + kCoarsest;
      if (!readReadings(conn, node, &start, std::min(end, upTo), 0, readings))
        return finish(lease, false, LevelStep::failed);
    } else {
      readings.erase(std::find_if(readings.begin(), readings.end(),
                                  [&](const Reading& r) { return r.time >= end; }),
                     readings.end());
    }
  }
  // The node's aggregate rows are locked (summariseStep), so no writer marks
  // or moves anything meanwhile; another keeper waits for the lock too.
  // Marks of times outside this step stay.
  const std::string e = std::to_string(end);
  const bool ok = runText(conn, kTag + "UPDATE kiv.nodeagg SET changedFrom = IF(changedTo < " + e +
                                    ", NULL, " + e + "), changedTo = IF(changedTo < " + e +
                                    ", NULL, changedTo) WHERE Nodename = " + hexNode +
                                    " AND changedFrom >= " + std::to_string(start) +
                                    " AND changedFrom < " + e) == 0 &&
                  runText(conn, kTag + "DELETE FROM kiv.chartlevel WHERE Nodename = " + hexNode +
                                    " AND " + levelRange(start, end)) == 0 &&
                  mergeSummaries(conn, hexNode, readings);
  return finish(lease, ok, LevelStep::repaired);
}

// Summarises the readings from levelsUpTo on (from the first reading when
// the node has no summary yet) up to nowMs - kLevelLagMs.
LevelStep advance(ConnectionLease& lease, const std::string& node, const std::string& hexNode,
                  const NodeBook& book, std::int64_t nowMs, std::size_t maxReadings) {
  MYSQL* conn = lease.get();
  const std::int64_t target = nowMs - kLevelLagMs;
  const std::int64_t* from = book.state.summarised ? &book.state.upTo : nullptr;
  // Less than the finest bucket to do waits for the next round, so that
  // every node gets its turn.
  if (from != nullptr && target - *from < kLevelWidths[0])
    return finish(lease, true, LevelStep::nothing);
  // Every slot of the node holds the bookkeeping, so that a writer that
  // reaches any slot sees it: 8 for each database node (the triggers' slot
  // is 8 * (auto_increment_offset - 1) + CONNECTION_ID() MOD 8, and a Galera
  // cluster gives its nodes the offsets 1 to auto_increment_increment; a
  // standalone database has 1 and 1, slots 0-7).
  unsigned int error = 0;
  const QueryResult nodes = queryText(
      conn, kTag + "SELECT LEAST(GREATEST(@@GLOBAL.auto_increment_increment, 1), 32)", error);
  MYSQL_ROW nodesRow = nodes ? mysql_fetch_row(nodes.get()) : nullptr;
  if (nodesRow == nullptr || nodesRow[0] == nullptr) return finish(lease, false, LevelStep::failed);
  const long slotCount = 8 * std::atol(nodesRow[0]);
  std::string slots =
      "INSERT IGNORE INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, "
      "sumLumen, sumHumidity, wide, levelsUpTo) VALUES ";
  for (long slot = 0; slot < slotCount; ++slot) {
    slots += (slot == 0 ? "(" : ",(") + hexNode + "," + std::to_string(slot) + ",0,0,0,0,0," +
             (from == nullptr ? std::string("NULL") : std::to_string(*from)) + ")";
  }
  if (book.slots < slotCount && runText(conn, kTag + slots) != 0)
    return finish(lease, false, LevelStep::failed);
  std::vector<Reading> readings;
  if (!readReadings(conn, node, from, target, maxReadings + 1, readings))
    return finish(lease, false, LevelStep::failed);
  if (readings.empty() && from == nullptr) return finish(lease, true, LevelStep::nothing);
  std::int64_t upTo = target;
  if (readings.size() > maxReadings) {
    upTo = readings[maxReadings].time;
    readings.erase(std::find_if(readings.begin(), readings.end(),
                                [&](const Reading& r) { return r.time >= upTo; }),
                   readings.end());
    if (readings.empty()) {
      // More readings in one millisecond than the bound: that millisecond whole.
      const std::int64_t at = upTo;
      if (!readReadings(conn, node, &at, at + 1, 0, readings))
        return finish(lease, false, LevelStep::failed);
      upTo = at + 1;
    }
  }
  // Every one of the node's rows (already locked) must move on together.
  const QueryResult locked = queryText(
      conn, kTag + "SELECT COUNT(*) FROM kiv.nodeagg WHERE Nodename = " + hexNode + " FOR UPDATE",
      error);
  MYSQL_ROW lockedRow = locked ? mysql_fetch_row(locked.get()) : nullptr;
  if (lockedRow == nullptr || lockedRow[0] == nullptr)
    return finish(lease, false, LevelStep::failed);
  const my_ulonglong rowsOfNode = std::strtoull(lockedRow[0], nullptr, 10);
  const std::string sql = "UPDATE kiv.nodeagg SET levelsUpTo = " + std::to_string(upTo) +
                          " WHERE Nodename = " + hexNode + " AND " + upToCondition(from);
  if (runText(conn, kTag + sql) != 0) return finish(lease, false, LevelStep::failed);
  if (mysql_affected_rows(conn) != rowsOfNode) return finish(lease, false, LevelStep::conflict);
  return finish(lease, mergeSummaries(conn, hexNode, readings), LevelStep::advanced);
}

}  // namespace

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool readLevelState(ConnectionLease& lease, const std::string& node, LevelState& out) {
  NodeBook book;
  if (!readBook(lease.get(), hexLiteral(node), book)) return false;
  out = book.state;
  return true;
}

void trustedRuns(const LevelState& state, std::int64_t width,
                 std::vector<std::pair<std::int64_t, std::int64_t>>& runs) {
  runs.clear();
  if (!state.summarised) return;
  const std::int64_t end = floorDiv(state.upTo, width) * width;
  if (!state.changed) {
    runs.emplace_back(std::numeric_limits<std::int64_t>::min(), end);
    return;
  }
  const std::int64_t changedStart = floorDiv(state.changedFrom, kCoarsest) * kCoarsest;
  const std::int64_t changedEnd = (floorDiv(state.changedTo, kCoarsest) + 1) * kCoarsest;
  runs.emplace_back(std::numeric_limits<std::int64_t>::min(), std::min(changedStart, end));
  if (changedEnd < end) runs.emplace_back(changedEnd, end);
}

bool forEachLevelRow(ConnectionLease& lease, const std::string& node, const std::string& DATAname,
                     std::int64_t width, std::int64_t firstBucket, std::int64_t lastBucket,
                     const std::function<void(LevelRow&)>& each) {
  int q = 0;
  while (q < 3 && DATAname != kQuantities[q]) ++q;
  if (q == 3) return false;
  const std::string c = kColumns[q];
  // Columns: readings, then time, id and value of the first, last, lowest
  // and highest reading.
  const std::string sql =
      "SELECT readings, firstTime, firstId, first" + c + ", lastTime, lastId, last" + c + ", low" +
      c + "Time, low" + c + "Id, low" + c + ", high" + c + "Time, high" + c + "Id, high" + c +
      " FROM kiv.chartlevel WHERE Nodename = ? AND width = ? AND bucket BETWEEN "
      "? AND ? ORDER BY bucket";
  unsigned int code = 0;
  MYSQL_STMT* select = lease.prepared(sql, code);
  if (select == nullptr) {
    if (isConnectionError(code)) lease.reopen();
    return false;
  }
  unsigned long nameLength = 0;
  long long parameters[3] = {width, firstBucket, lastBucket};
  MYSQL_BIND params[4] = {textParameter(node, nameLength)};
  for (int i = 0; i < 3; ++i) {
    params[1 + i].buffer_type = MYSQL_TYPE_LONGLONG;
    params[1 + i].buffer = &parameters[i];
  }
  constexpr int kPoints = 4;
  long long readings = 0;
  long long numbers[kPoints][2] = {};  // time and id
  // A double's text takes at most 23 characters (-1.7976931348623157e308).
  char values[kPoints][64];
  unsigned long lengths[kPoints] = {};
  MYSQL_BIND columns[1 + 3 * kPoints]{};
  columns[0].buffer_type = MYSQL_TYPE_LONGLONG;
  columns[0].buffer = &readings;
  for (int p = 0; p < kPoints; ++p) {
    for (int n = 0; n < 2; ++n) {
      columns[1 + 3 * p + n].buffer_type = MYSQL_TYPE_LONGLONG;
      columns[1 + 3 * p + n].buffer = &numbers[p][n];
    }
    MYSQL_BIND& value = columns[3 + 3 * p];
    value.buffer_type = MYSQL_TYPE_STRING;
    value.buffer = values[p];
    value.buffer_length = sizeof values[p];
    value.length = &lengths[p];
  }
  if (mysql_stmt_bind_param(select, params) != 0 || mysql_stmt_execute(select) != 0 ||
      mysql_stmt_bind_result(select, columns) != 0) {
    if (isConnectionError(mysql_stmt_errno(select))) lease.reopen();
    mysql_stmt_free_result(select);
    return false;
  }
  LevelRow r;
  SeriesPoint* points[kPoints] = {&r.first, &r.last, &r.low, &r.high};
  bool complete = false;
  for (;;) {
    const int fetched = mysql_stmt_fetch(select);
    if (fetched == MYSQL_NO_DATA) {
      complete = true;
      break;
    }
    if (fetched != 0) break;
    r.readings = readings;
    for (int p = 0; p < kPoints; ++p) {
      SeriesPoint& point = *points[p];
      point.time = numbers[p][0];
      point.id = numbers[p][1];
      point.timeText = std::to_string(point.time);
      point.valueText.assign(values[p], std::min<unsigned long>(lengths[p], sizeof values[p]));
      point.value = std::strtod(point.valueText.c_str(), nullptr);
    }
    each(r);
  }
  // The statement stays prepared for the next chart; its rows go now.
  mysql_stmt_free_result(select);
  return complete;
}

LevelStep summariseStep(SQLconnectPool& pool, const std::string& node, std::int64_t nowMs,
                        std::size_t maxReadings) {
  ConnectionLease lease(pool);
  if (!lease.admitted()) return LevelStep::failed;
  // A step the database has not finished in time (an outside bulk load
  // slows its snapshot read) is ended there, not left running beside the
  // next round's copy of it.
  StatementDeadline deadline(pool.watch(), lease.get(), kLevelStepWait);
  const std::string hexNode = hexLiteral(node);
  NodeBook book;
  if (runText(lease.get(), kTag + "START TRANSACTION") != 0 ||
      !readBook(lease.get(), hexNode, book, true))
    return finish(lease, false, LevelStep::failed);
  if (book.slots == 0) return finish(lease, true, LevelStep::nothing);
  if (!book.agree && book.summarisedSlots > 0) {
    // Slots that disagree (a slot made without the bookkeeping): the node's
    // levels start over.
    const bool ok =
        runText(lease.get(), kTag + "DELETE FROM kiv.chartlevel WHERE Nodename = " + hexNode) ==
            0 &&
        runText(
            lease.get(),
            kTag +
                "UPDATE kiv.nodeagg SET levelsUpTo = NULL, changedFrom = NULL, changedTo = NULL "
                "WHERE Nodename = " +
                hexNode) == 0;
    return finish(lease, ok, LevelStep::repaired);
  }
  if (book.state.summarised && book.state.changed)
    return repair(lease, node, hexNode, book, maxReadings);
  return advance(lease, node, hexNode, book, nowMs, maxReadings);
}

bool nodesWithReadings(SQLconnectPool& pool, bool withoutWide, std::vector<std::string>& out) {
  ConnectionLease lease(pool);
  if (!lease.admitted()) return false;
  unsigned int error = 0;
  const QueryResult result = queryText(
      lease.get(),
      kTag + "SELECT Nodename FROM kiv.nodeagg GROUP BY Nodename HAVING SUM(readings) > 0" +
          (withoutWide ? " AND SUM(wide) = 0" : ""),
      error);
  if (!result) {
    if (isConnectionError(error)) lease.reopen();
    return false;
  }
  while (MYSQL_ROW row = mysql_fetch_row(result.get()))
    out.emplace_back(row[0], mysql_fetch_lengths(result.get())[0]);
  return true;
}

long summariseAll(SQLconnectPool& pool, std::int64_t nowMs, std::size_t maxReadings, long maxSteps,
                  const std::atomic<bool>* stop) {
  std::vector<std::string> nodes;
  if (!nodesWithReadings(pool, false, nodes)) return -1;
  long done = 0;
  for (const std::string& node : nodes) {
    for (;;) {
      if (done >= maxSteps || (stop != nullptr && stop->load())) return done;
      const LevelStep step = summariseStep(pool, node, nowMs, maxReadings);
      if (step == LevelStep::failed) return -1;
      if (step == LevelStep::nothing || step == LevelStep::conflict) break;
      ++done;
    }
  }
  return done;
}

bool clearLevels(ConnectionLease& lease) {
  return runText(lease.get(), kTag + "DELETE FROM kiv.chartlevel") == 0;
}

LevelKeeper::LevelKeeper(SQLconnectPool& pool, long intervalMs, std::int64_t archiveAfterMs,
                         LogSink* log)
    : pool_(pool), intervalMs_(intervalMs), archiveAfterMs_(archiveAfterMs), log_(log) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  started_ = pthread_attr_setstacksize(&attributes, Workers::kStackBytes) == 0 &&
             pthread_create(&thread_, &attributes, &LevelKeeper::start, this) == 0;
  pthread_attr_destroy(&attributes);
}

LevelKeeper::~LevelKeeper() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  pthread_join(thread_, nullptr);
}

void* LevelKeeper::start(void* keeper) {
  static_cast<LevelKeeper*>(keeper)->run();
  return nullptr;
}

void LevelKeeper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  long wait = intervalMs_;
  while (!stopping_) {
    lock.unlock();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Bounded work per round, so that a stop is never kept waiting long; a
    // round that used its whole bound is followed by the next at once.
    constexpr long kSteps = 16;
    long done = -1;
    try {
      done = summariseAll(pool_, now, 20000, kSteps, &stopping_);
      // The archive moves only what the levels hold, so it follows them;
      // a move is a day of a node at most.
      constexpr long kMoves = 4;
      if (archiveAfterMs_ > 0 && done >= 0 && done < kSteps) {
        std::size_t readings = 0;
        const long moves = archiveAll(pool_, now, archiveAfterMs_, kMoves, &stopping_, &readings);
        done = moves < 0 ? -1 : moves == kMoves ? kSteps : done;
        if (moves > 0 && log_ != nullptr)
          log_->line("archive: " + std::to_string(readings) + " readings moved into blocks");
      }
    } catch (const std::exception&) {
      // Out of memory (a server with a capped address space, its
      // connections holding all of it): the round ends like one whose
      // database failed and the next tries again. Left to end the thread,
      // the exception would end the whole server.
    }
    lock.lock();
    if (done == kSteps) continue;
    // After a failed round (a step ended at its deadline, a database away)
    // the next waits twice as long, up to kLevelBackoffMs.
    wait = done < 0 ? std::min(kLevelBackoffMs, std::max(wait * 2, intervalMs_)) : intervalMs_;
    wake_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stopping_.load(); });
  }
}
