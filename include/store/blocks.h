// Compact blocks of old readings: the opt-in archive (`archiveAfterDays`).
//
// Once a node's readings of a UTC day are older than the archive age and
// summarised in the chart levels, the server moves them out of kiv.nodedata
// into a few rows of kiv.nodeblocks (sql/schema.sql): each row holds up to
// kBlockReadings readings of one node, in time order, as one compressed
// text. The move changes no aggregate and no chart summary but the finest
// (its 10 s buckets of an archived day are deleted; the coarser two stay),
// and every reader of readings (charts, exports, the status report, node
// health, retention, resets) reads the blocks beside the rows.
//
// The block is the text of a JSON array of readings, each an array
// [time, id, airPressure, lumen, humidity], compressed as MariaDB's
// COMPRESS() does (4 bytes of the text's length, then a zlib stream), so
// that any SQL client reads it back through UNCOMPRESS() and JSON_TABLE;
// the view kiv.allreadings does exactly that (the rows of kiv.nodedata and
// the readings of every block, with the same columns). In the array:
//   - the first reading's time and id are whole, every later one is the
//     difference to the reading before (small numbers, which compress well);
//   - a quantity whose every value in the block is a plain decimal with at
//     most kMaxBlockScale places and 15 digits is stored as scaled integers
//     (the value times 10^scale), the first whole and the later ones as
//     differences; its `scale` column of the row says the scale. Any other
//     quantity (scale -1) holds each value as the database's own text.
// A value decoded is the same double the row held, and the same text the
// database gives for it.
//
// A database whose schema predates the archive (no kiv.nodeblocks) reads as
// one without archived readings.
//
// Thread safety: the codec's functions are pure; the readers use the
// caller's connection. All may run on any thread.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// The most readings in one block (a day of a node that posts more than once
// in 2 s is several blocks): a block's text stays far below the database's
// packet limit and a chart decodes little more than a block beyond what it
// shows. Blocks of 10,000 took 8.3 bytes a reading on the bench's readings,
// blocks of 50,000 7.0 (a block's last page of the database is half empty
// on average).
inline constexpr std::size_t kBlockReadings = 50000;
// The most decimal places of a quantity kept as scaled integers.
inline constexpr int kMaxBlockScale = 6;
// The span a block never crosses: a UTC day, in milliseconds.
inline constexpr std::int64_t kBlockDayMs = 86400000;

// One reading of a block: its time, id and the database's texts of
// airPressure, lumen and humidity (in that order).
struct BlockReading {
  std::int64_t time = 0;
  std::int64_t id = 0;
  std::string values[3];
  // Set by readArchived: its block's times keep their 10 s chart summaries.
  bool finest = false;
};

// A block as kiv.nodeblocks stores it, besides the node's name.
struct EncodedBlock {
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
  std::size_t readings = 0;
  int scales[3] = {-1, -1, -1};
  std::string bytes;  // what UNCOMPRESS() reads
};

// Encodes `readings` (oldest first by time, then id; at least one) as one
// block.
EncodedBlock encodeBlock(const std::vector<BlockReading>& readings);

// The readings of a block that a reader wants: those after (from,
// afterId) by time then id, up to the time `to`, at most `limit` (0: no
// limit). The default is every reading.
struct BlockWindow {
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  // Readings at `from` with an id up to this one are left out too.
  std::int64_t afterId = std::numeric_limits<std::int64_t>::min();
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  std::size_t limit = 0;
};

// Decodes the bytes of a block stored with `scales`, appending to `out` in
// order its readings in `window` (the texts of the others are not made, and
// decoding ends at the window's end). Returns false (and appends nothing)
// when the bytes are not such a block.
bool decodeBlock(const std::string& bytes, const int (&scales)[3], std::vector<BlockReading>& out,
                 const BlockWindow& window = BlockWindow{});

// A block's row of kiv.nodeblocks, its bytes included.
struct StoredBlock {
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
  std::int64_t readings = 0;
  int scales[3] = {-1, -1, -1};
  bool finest = false;  // its times keep their 10 s chart summaries
  std::string bytes;
};

// Calls `each` with every block of `node` that holds a time in [from, to],
// oldest first, read on `conn` in its transaction (if any). Returns false
// when the database failed or `each` returned false (the blocks before were
// handed on; the rest of the result is read off the link).
// With `lock`, the rows are read as they are now and locked against other
// writers until the transaction ends (FOR UPDATE).
bool forEachBlock(MYSQL* conn, const std::string& node, std::int64_t from, std::int64_t to,
                  const std::function<bool(const StoredBlock&)>& each, bool lock = false);

// Appends to `out` the archived readings of `node` with from <= time <= to,
// oldest first (by time, then id); with a `limit`, at most that many (the
// oldest); `lock` as for forEachBlock. Returns false when the database
// failed or a block is damaged; `out` may then hold some of them.
bool readArchived(MYSQL* conn, const std::string& node, std::int64_t from, std::int64_t to,
                  std::vector<BlockReading>& out, std::size_t limit = 0, bool lock = false);

// The times of `node`'s blocks that hold a time in [from, to], as [first,
// last] pairs oldest first, without their bytes; with `withoutFinest`, the
// times of those among them whose 10 s chart summaries are gone go there
// too; `lock` as for forEachBlock. Returns false when the database failed.
bool archivedSpans(MYSQL* conn, const std::string& node, std::int64_t from, std::int64_t to,
                   std::vector<std::pair<std::int64_t, std::int64_t>>& out,
                   std::vector<std::pair<std::int64_t, std::int64_t>>* withoutFinest = nullptr,
                   bool lock = false);
