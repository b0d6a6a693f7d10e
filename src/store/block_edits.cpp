#include "store/block_edits.h"

#include <mysqld_error.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "store/blocks.h"
#include "store/statements.h"

namespace {

// Readings per INSERT when a block goes back into rows.
constexpr std::size_t kRowsPerInsert = 1000;

std::int64_t numberOf(const char* text) {
  return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}

std::string textOf(MYSQL_ROW row, const unsigned long* lengths, int i) {
  return row[i] == nullptr ? std::string() : std::string(row[i], lengths[i]);
}

// A block's row as the edits need it, locked until the transaction ends.
struct LockedBlock {
  std::int64_t lastTime = 0;
  std::int64_t readings = 0;
  int scales[3] = {-1, -1, -1};
  std::string sums[3];  // the database's DECIMAL texts
  std::string bytes;
};

// Reads and locks the block; 1 when found, 0 when there is none, -1 when
// the database failed.
int lockBlock(MYSQL* conn, const std::string& hexNode, std::int64_t firstTime, bool withBytes,
              LockedBlock& out) {
  unsigned int error = 0;
  const QueryResult result = queryText(
      conn,
      std::string("SELECT lastTime, readings, scaleAirPressure, scaleLumen, scaleHumidity, "
                  "sumAirPressure, sumLumen, sumHumidity") +
          (withBytes ? ", block" : "") + " FROM kiv.nodeblocks WHERE Nodename = " + hexNode +
          " AND firstTime = " + std::to_string(firstTime) + " FOR UPDATE",
      error);
  if (!result) return -1;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr) return mysql_errno(conn) == 0 ? 0 : -1;
  const unsigned long* lengths = mysql_fetch_lengths(result.get());
  out.lastTime = numberOf(row[0]);
  out.readings = numberOf(row[1]);
  for (int q = 0; q < 3; ++q) {
    out.scales[q] = static_cast<int>(numberOf(row[2 + q]));
    out.sums[q] = textOf(row, lengths, 5 + q);
    if (out.sums[q].empty()) return -1;
  }
  if (withBytes) out.bytes = textOf(row, lengths, 8);
  return 1;
}

// Adds `readings` and the sums (texts of decimals, already negated as
// needed) and one change to the node's aggregates, in this connection's
// slot as the triggers choose it, and marks the times [first, last] where
// they lie below the node's summarised times, as the triggers mark a
// reading's time.
bool account(MYSQL* conn, const std::string& hexNode, std::int64_t readings,
             const std::string (&sums)[3], std::int64_t first, std::int64_t last) {
  const std::string f = std::to_string(first);
  // The newest marked time: the block's last, or the last summarised one.
  const std::string l = "LEAST(" + std::to_string(last) + ", levelsUpTo - 1)";
  const std::string sql =
      "INSERT INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, sumLumen, sumHumidity, "
      "wide, changes) VALUES (" +
      hexNode + ", (@@GLOBAL.auto_increment_offset - 1) MOD 32 * 8 + CONNECTION_ID() MOD 8, " +
      std::to_string(readings) + ", " + sums[0] + ", " + sums[1] + ", " + sums[2] +
      ", 0, 1) ON DUPLICATE KEY UPDATE readings = readings + VALUES(readings), "
      "changes = changes + 1, sumAirPressure = sumAirPressure + VALUES(sumAirPressure), "
      "sumLumen = sumLumen + VALUES(sumLumen), sumHumidity = sumHumidity + VALUES(sumHumidity), "
      "changedFrom = IF(" +
      f + " < levelsUpTo, LEAST(IFNULL(changedFrom, " + f + "), " + f +
      "), changedFrom), changedTo = IF(" + f + " < levelsUpTo, GREATEST(IFNULL(changedTo, " + l +
      "), " + l + "), changedTo)";
  return runText(conn, sql) == 0;
}

bool dropBlockRow(MYSQL* conn, const std::string& hexNode, std::int64_t firstTime) {
  return runText(conn, "DELETE FROM kiv.nodeblocks WHERE Nodename = " + hexNode +
                           " AND firstTime = " + std::to_string(firstTime)) == 0 &&
         mysql_affected_rows(conn) == 1;
}

// Inserts the readings as rows that the insert trigger does not count.
bool insertUncounted(MYSQL* conn, const std::string& hexNode,
                     const std::vector<BlockReading>& readings) {
  if (runText(conn, "SET @kiv_server_agg = 1") != 0) return false;
  bool ok = true;
  for (std::size_t i = 0; ok && i < readings.size(); i += kRowsPerInsert) {
    std::string sql =
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity, id) "
        "VALUES ";
    const std::size_t end = std::min(readings.size(), i + kRowsPerInsert);
    for (std::size_t k = i; k < end; ++k) {
      const BlockReading& r = readings[k];
      if (k != i) sql += ',';
      // Every field is a number text the database wrote, or the name in hex.
      sql += "(" + std::to_string(r.time) + "," + hexNode + "," + r.values[0] + "," + r.values[1] +
             "," + r.values[2] + "," + std::to_string(r.id) + ")";
    }
    ok = runText(conn, sql) == 0;
  }
  // Left set, the connection's later inserts (it goes back to the pool)
  // would not be counted.
  const bool reset = runText(conn, "SET @kiv_server_agg = NULL") == 0;
  return ok && reset;
}

}  // namespace

std::int64_t unarchiveBlock(MYSQL* conn, const std::string& node, std::int64_t firstTime) {
  const std::string hexNode = hexLiteral(node);
  LockedBlock block;
  const int found = lockBlock(conn, hexNode, firstTime, true, block);
  if (found <= 0) return found;
  std::vector<BlockReading> readings;
  if (!decodeBlock(block.bytes, block.scales, readings) ||
      static_cast<std::int64_t>(readings.size()) != block.readings) {
    return -1;
  }
  const std::string none[3] = {"0", "0", "0"};
  if (!insertUncounted(conn, hexNode, readings) || !dropBlockRow(conn, hexNode, firstTime) ||
      !account(conn, hexNode, 0, none, firstTime, block.lastTime)) {
    return -1;
  }
  return block.readings;
}

std::int64_t deleteBlock(MYSQL* conn, const std::string& node, std::int64_t firstTime) {
  const std::string hexNode = hexLiteral(node);
  LockedBlock block;
  const int found = lockBlock(conn, hexNode, firstTime, false, block);
  if (found <= 0) return found;
  std::string negated[3];
  for (int q = 0; q < 3; ++q) negated[q] = "-(" + block.sums[q] + ")";
  if (!dropBlockRow(conn, hexNode, firstTime) ||
      !account(conn, hexNode, -block.readings, negated, firstTime, block.lastTime)) {
    return -1;
  }
  return block.readings;
}

std::int64_t removeArchivedBefore(MYSQL* conn, const std::string& node, std::int64_t cutoff,
                                  std::int64_t maxReadings) {
  const std::string hexNode = hexLiteral(node);
  // Most nodes have nothing archived that old: a look at the key, without
  // locking anything a writer of the node waits for.
  unsigned int error = 0;
  const QueryResult any = queryText(conn,
                                    "SELECT 1 FROM kiv.nodeblocks WHERE Nodename = " + hexNode +
                                        " AND firstTime < " + std::to_string(cutoff) + " LIMIT 1",
                                    error);
  // A schema from before the archive has no blocks.
  if (!any) return error == ER_NO_SUCH_TABLE ? 0 : -1;
  if (mysql_num_rows(any.get()) == 0) return 0;
  // The blocks as they are now, locked (with the gaps between them) until
  // the commit, as the archive's move locks what it moves: a move of those
  // times waits for this transaction, or this one for the move.
  // Each block holds a reading at least: no more are needed than this.
  const std::int64_t enough = std::max<std::int64_t>(maxReadings, 0) + 1;
  const QueryResult result =
      queryText(conn,
                "SELECT firstTime, lastTime FROM kiv.nodeblocks WHERE Nodename = " + hexNode +
                    " AND firstTime < " + std::to_string(cutoff) + " ORDER BY firstTime LIMIT " +
                    std::to_string(enough) + " FOR UPDATE",
                error);
  if (!result) return -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  while (MYSQL_ROW row = mysql_fetch_row(result.get()))
    blocks.emplace_back(numberOf(row[0]), numberOf(row[1]));
  std::int64_t deleted = 0;
  for (const auto& [first, last] : blocks) {
    if (last >= cutoff) {
      // Blocks never share a time: this is the last one before the cutoff.
      return unarchiveBlock(conn, node, first) < 0 ? -1 : deleted;
    }
    const std::int64_t n = deleteBlock(conn, node, first);
    if (n < 0) return -1;
    deleted += n;
    if (deleted >= maxReadings) break;
  }
  return deleted;
}
