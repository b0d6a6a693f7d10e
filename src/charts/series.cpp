#include "charts/series.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "charts/series_cache.h"
#include "charts/summaries.h"
#include "store/block_edits.h"
#include "store/blocks.h"
#include "util/digits.h"

namespace {

__extension__ typedef __int128 Wide;

bool isQuantity(const std::string& name) {
  return name == "airPressure" || name == "lumen" || name == "humidity";
}

// Reads a whole decimal integer of at most 19 digits with an optional minus
// sign; anything else (blanks, a plus sign, a fraction, overflow) fails.
bool readInteger(const std::string& text, std::int64_t& out) {
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  if (!isDigits(std::string_view(text).substr(start), 19)) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  out = value;
  return true;
}

// Runs `sql`; true when it succeeded, with its rows (if any) in `rows`. A
// dropped link is opened anew, and the statement runs once more only when
// `again` allows (reads, and writes that start a transaction).
bool run(ConnectionLease& lease, const std::string& sql, bool again,
         std::vector<std::vector<std::string>>* rows = nullptr) {
  for (int attempt = 0;; ++attempt) {
    if (mysql_real_query(lease.get(), sql.data(), sql.size()) == 0) break;
    const unsigned int code = mysql_errno(lease.get());
    if (!isConnectionError(code)) return false;
    lease.reopen();
    if (attempt > 0 || !again) return false;
  }
  const QueryResult result(mysql_store_result(lease.get()));
  if (!result) return mysql_field_count(lease.get()) == 0;
  if (rows == nullptr) return true;
  const unsigned int fields = mysql_num_fields(result.get());
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::string> values;
    for (unsigned int i = 0; i < fields; ++i)
      values.push_back(row[i] == nullptr ? std::string() : std::string(row[i], lengths[i]));
    rows->push_back(std::move(values));
  }
  return true;
}

MYSQL_BIND longParameter(long long& value) {
  MYSQL_BIND bind{};
  bind.buffer_type = MYSQL_TYPE_LONGLONG;
  bind.buffer = &value;
  return bind;
}

// Runs the prepared `sql` (parameters: node name, lower and upper time, then
// the numbers of `more`, e.g. a row limit) and hands each row (time, id,
// value) to `each`, as the rows arrive: nothing is held but the current row.
// A dropped link before the first row is opened anew and the statement runs
// once more.
template <typename Each>
bool forEachPoint(ConnectionLease& lease, const std::string& sql, const SeriesRequest& request,
                  std::vector<long long> more, Each each) {
  for (int attempt = 0;; ++attempt) {
    unsigned int code = 0;
    unsigned long nameLength = 0;
    long long from = request.from, to = request.to;
    std::vector<MYSQL_BIND> params = {textParameter(request.Nodename, nameLength),
                                      longParameter(from), longParameter(to)};
    for (long long& number : more) params.push_back(longParameter(number));
    MYSQL_STMT* select = lease.prepared(sql, code);
    if (select == nullptr || mysql_stmt_bind_param(select, params.data()) != 0 ||
        mysql_stmt_execute(select) != 0) {
      if (select != nullptr) code = mysql_stmt_errno(select);
      if (!isConnectionError(code)) return false;
      lease.reopen();
      if (attempt > 0) return false;
      continue;
    }
    char buffers[3][64];
    unsigned long lengths[3] = {};
    my_bool nulls[3] = {};
    MYSQL_BIND columns[3]{};
    for (int i = 0; i < 3; ++i) {
      columns[i].buffer_type = MYSQL_TYPE_STRING;
      columns[i].buffer = buffers[i];
      columns[i].buffer_length = sizeof buffers[i];
      columns[i].length = &lengths[i];
      columns[i].is_null = &nulls[i];
    }
    bool complete = false;
    if (mysql_stmt_bind_result(select, columns) == 0) {
      for (;;) {
        const int fetched = mysql_stmt_fetch(select);
        if (fetched == MYSQL_NO_DATA) {
          complete = true;
          break;
        }
        if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) break;
        SeriesPoint point;
        if (!nulls[0]) point.timeText.assign(buffers[0], std::min<unsigned long>(lengths[0], 64));
        if (!nulls[2]) point.valueText.assign(buffers[2], std::min<unsigned long>(lengths[2], 64));
        point.time = std::strtoll(point.timeText.c_str(), nullptr, 10);
        if (!nulls[1])
          point.id =
              std::strtoll(std::string(buffers[1], std::min<unsigned long>(lengths[1], 63)).c_str(),
                           nullptr, 10);
        point.value = std::strtod(point.valueText.c_str(), nullptr);
        each(std::move(point));
      }
    }
    // The statement stays prepared for the next chart; its rows go now.
    mysql_stmt_free_result(select);
    return complete;
  }
}

// A value's part of the sums, and whether it is too large for them; the same
// expressions as the triggers of sql/schema.sql.
std::string exactPart(const std::string& column) {
  return "CAST(IF(ABS(" + column + ") < 1e30, " + column + ", 0) AS DECIMAL(65, 15))";
}

std::string wideCount() {
  return "(ABS(airPressure) >= 1e30) + (ABS(lumen) >= 1e30) + (ABS(humidity) >= 1e30)";
}

// Whether the statement that just failed on the lease named the archive's
// table of a schema from before the archive (which has no blocks).
bool withoutBlocks(ConnectionLease& lease) { return mysql_errno(lease.get()) == ER_NO_SUCH_TABLE; }

// Replaces the aggregates by sums over the stored readings, rows and
// archived blocks (which hold their own count and exact sums, and no wide
// value), in one transaction. The readings are read (and locked against
// new inserts) before any aggregate row is touched, so an insert that is
// under way finishes first and no writer waits on the other in a cycle.
bool rebuildAggregates(ConnectionLease& lease) {
  std::vector<std::vector<std::string>> sums;
  const std::string select = "SELECT HEX(Nodename), COUNT(*), SUM(" + exactPart("airPressure") +
                             "), SUM(" + exactPart("lumen") + "), SUM(" + exactPart("humidity") +
                             "), SUM(" + wideCount() +
                             ") FROM kiv.nodedata GROUP BY Nodename LOCK IN SHARE MODE";
  const std::string archived =
      "SELECT HEX(Nodename), SUM(readings), SUM(sumAirPressure), SUM(sumLumen), "
      "SUM(sumHumidity), 0 FROM kiv.nodeblocks GROUP BY Nodename LOCK IN SHARE MODE";
  // The chart levels start over with the aggregates (their bookkeeping
  // lives in the aggregate rows).
  // A schema from before the archive has no blocks to count.
  bool ok = run(lease, "START TRANSACTION", true) && run(lease, select, false, &sums) &&
            (run(lease, archived, false, &sums) || withoutBlocks(lease)) &&
            run(lease, "DELETE FROM kiv.nodeagg", false) && clearLevels(lease);
  if (ok && !sums.empty()) {
    std::string insert =
        "INSERT INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, sumLumen, "
        "sumHumidity, wide) VALUES ";
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const auto& row = sums[i];
      if (i > 0) insert += ',';
      // Every field is the database's own number or hexadecimal text.
      insert += "(X'" + row[0] + "',0," + row[1] + "," + row[2] + "," + row[3] + "," + row[4] +
                "," + row[5] + ")";
    }
    // A node with rows and blocks has a line of each.
    insert +=
        " ON DUPLICATE KEY UPDATE readings = readings + VALUES(readings), "
        "sumAirPressure = sumAirPressure + VALUES(sumAirPressure), "
        "sumLumen = sumLumen + VALUES(sumLumen), sumHumidity = sumHumidity + VALUES(sumHumidity), "
        "wide = wide + VALUES(wide)";
    ok = run(lease, insert, false);
  }
  ok = ok && run(lease, "COMMIT", false);
  if (!ok) run(lease, "ROLLBACK", false);
  return ok;
}

// The statement that averages the readings of `node` (one with a value too
// large for the exact sums) the way the database averages a column: AVG()
// over its rows in the order of the clustered key. A node with archived
// readings is averaged over its rows and its blocks' readings (the view
// kiv.allreadings gives each as the same double) added up in that same
// order, by time and id, so that the rounding of every step, and so the
// text, is that of the rows before the move. Without blocks, or when that
// cannot be told (the statement then fails the same way), the rows alone.
std::string wideAverages(ConnectionLease& lease, const std::string& node) {
  const std::string name = hexLiteral(node);
  std::vector<std::vector<std::string>> archived;
  run(lease, "SELECT 1 FROM kiv.nodeblocks WHERE Nodename = " + name + " LIMIT 1", true, &archived);
  if (archived.empty()) {
    return "SELECT cast(avg(airPressure) as decimal(38, 2)), cast(avg(lumen) as decimal(38, 2)), "
           "cast(avg(humidity) as decimal(38, 2)) FROM kiv.nodedata WHERE Nodename = " +
           name;
  }
  return "SELECT cast(a as decimal(38, 2)), cast(l as decimal(38, 2)), cast(h as decimal(38, 2)) "
         "FROM (SELECT receiveTime, id, avg(airPressure) OVER w AS a, avg(lumen) OVER w AS l, "
         "avg(humidity) OVER w AS h FROM kiv.allreadings WHERE Nodename = " +
         name +
         " WINDOW w AS (ORDER BY receiveTime, id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT "
         "ROW)) AS running ORDER BY receiveTime DESC, id DESC LIMIT 1";
}

using TextMap = std::map<std::string, std::string>;

std::string valueOr(const TextMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string readSeriesRange(const httplib::Request& req, SeriesRequest& out) {
  struct Bound {
    const char* name;
    std::int64_t* into;
  };
  for (const Bound& bound : {Bound{"from", &out.from}, Bound{"to", &out.to}}) {
    if (!req.has_param(bound.name)) continue;
    if (!readInteger(req.get_param_value(bound.name), *bound.into)) {
      return std::string(bound.name) +
             " must be a whole number of milliseconds since the epoch (like receiveTime)";
    }
  }
  if (out.from > out.to) return "from must not be after to";
  if (req.has_param("points")) {
    std::int64_t points = 0;
    if (!readInteger(req.get_param_value("points"), points) ||
        points < static_cast<std::int64_t>(kMinChartPoints) ||
        points > static_cast<std::int64_t>(kMaxChartPoints)) {
      return "points must be a whole number from " + std::to_string(kMinChartPoints) + " to " +
             std::to_string(kMaxChartPoints);
    }
    out.points = static_cast<std::size_t>(points);
  }
  return std::string();
}

M4Columns::M4Columns(std::int64_t first, std::int64_t last, std::size_t columns)
    : first_(first), last_(last), columns_(std::max<std::size_t>(1, columns)) {}

M4Columns M4Columns::onGrid(std::int64_t origin, std::int64_t width, std::int64_t buckets,
                            std::size_t columns) {
  M4Columns grid(origin, origin, columns);
  grid.width_ = width;
  grid.buckets_ = std::max<std::int64_t>(1, buckets);
  return grid;
}

std::size_t M4Columns::columnOf(std::int64_t time) const {
  if (width_ != 0) {
    const Wide bucket = static_cast<Wide>(floorDiv(time, width_)) - first_;
    if (bucket < 0) return columns_.size();
    if (bucket >= buckets_) return columns_.size();
    return static_cast<std::size_t>(bucket * static_cast<Wide>(columns_.size()) / buckets_);
  }
  if (time < first_ || time > last_) return columns_.size();
  const Wide span = static_cast<Wide>(last_) - first_ + 1;
  const Wide offset = static_cast<Wide>(time) - first_;
  const std::size_t index =
      static_cast<std::size_t>(offset * static_cast<Wide>(columns_.size()) / span);
  return std::min(index, columns_.size() - 1);
}

namespace {

// Whether reading `a` comes before reading `b`.
template <typename K>
bool earlier(const K& a, const K& b) {
  if (a.point.time != b.point.time) return a.point.time < b.point.time;
  if (a.point.id != b.point.id) return a.point.id < b.point.id;
  return a.order < b.order;
}

bool sameReading(const SeriesPoint& a, const SeriesPoint& b) {
  return a.time == b.time && a.id == b.id && a.valueText == b.valueText;
}

}  // namespace

void M4Columns::add(SeriesPoint point) {
  const std::size_t index = columnOf(point.time);
  if (index >= columns_.size()) return;
  Column& column = columns_[index];
  const Kept kept{std::move(point), seen_++};
  if (!column.used) {
    column = Column{true, kept, kept, kept, kept};
    return;
  }
  if (earlier(kept, column.first)) column.first = kept;
  if (earlier(column.last, kept)) column.last = kept;
  const double v = kept.point.value;
  if (v < column.low.point.value || (v == column.low.point.value && earlier(kept, column.low)))
    column.low = kept;
  if (v > column.high.point.value || (v == column.high.point.value && earlier(kept, column.high)))
    column.high = kept;
}

std::vector<SeriesPoint> M4Columns::take() {
  std::vector<Kept*> kept;
  for (Column& column : columns_) {
    if (!column.used) continue;
    for (Kept* k : {&column.first, &column.low, &column.high, &column.last}) kept.push_back(k);
  }
  std::sort(kept.begin(), kept.end(), [](const Kept* a, const Kept* b) { return earlier(*a, *b); });
  std::vector<SeriesPoint> points;
  points.reserve(kept.size());
  for (Kept* k : kept) {
    // The same reading kept twice (as a column's first and its low, say, or
    // added twice) is given once.
    if (!points.empty() && sameReading(points.back(), k->point)) continue;
    points.push_back(k->point);
  }
  columns_.clear();
  return points;
}

ChartGrid chartGrid(std::int64_t first, std::int64_t last, std::size_t points) {
  ChartGrid grid;
  const std::size_t columns = std::max<std::size_t>(1, points / 4);
  for (auto w = std::rbegin(kLevelWidths); w != std::rend(kLevelWidths); ++w) {
    const std::int64_t origin = floorDiv(first, *w);
    const Wide buckets = static_cast<Wide>(floorDiv(last, *w)) - origin + 1;
    if (buckets < static_cast<Wide>(std::max<std::size_t>(4, points))) continue;
    grid.width = *w;
    grid.origin = origin;
    grid.buckets = static_cast<std::int64_t>(buckets);
    grid.columns = columns;
    break;
  }
  return grid;
}

ChartGrid fineChartGrid(std::int64_t first, std::int64_t last, std::size_t points) {
  ChartGrid grid;
  grid.width = kLevelWidths[0];
  grid.origin = floorDiv(first, grid.width);
  grid.buckets = floorDiv(last, grid.width) - grid.origin + 1;
  grid.columns =
      std::min<std::size_t>(std::max<std::size_t>(1, points / 4),
                            static_cast<std::size_t>(std::max<std::int64_t>(1, grid.buckets)));
  return grid;
}

namespace {

// The database's M4 reduction of a node's readings in a time range on a
// grid: of each column (the column of a reading's bucket as
// M4Columns::onGrid finds it) the first and the last reading and the
// earliest of its smallest and of its largest values. Parameters: node,
// lower and upper time, then the width, the first bucket, the columns
// and the buckets. The bucket is a floor division that stays exact for
// negative times, the column's product stays within 64 bits for any grid
// chartGrid or fineChartGrid makes.
std::string reductionSql(const std::string& quantity) {
  const std::string v = quantity;
  return "SELECT receiveTime, id, " + v + " FROM (SELECT receiveTime, id, " + v +
         ", ROW_NUMBER() OVER (PARTITION BY c ORDER BY receiveTime, id) AS f"
         ", ROW_NUMBER() OVER (PARTITION BY c ORDER BY receiveTime DESC, id DESC) AS l"
         ", ROW_NUMBER() OVER (PARTITION BY c ORDER BY " +
         v +
         ", receiveTime, id) AS lo"
         ", ROW_NUMBER() OVER (PARTITION BY c ORDER BY " +
         v +
         " DESC, receiveTime, id) AS hi"
         " FROM (SELECT r.receiveTime, r.id, r." +
         v +
         ", ((r.receiveTime DIV g.w) - (MOD(r.receiveTime, g.w) < 0) - g.o) * g.c DIV g.n AS c"
         " FROM (SELECT receiveTime, id, " +
         v +
         " FROM kiv.nodedata WHERE Nodename = ? AND receiveTime BETWEEN ? AND ?) AS r"
         " CROSS JOIN (SELECT CAST(? AS SIGNED) AS w, CAST(? AS SIGNED) AS o,"
         " CAST(? AS SIGNED) AS c, CAST(? AS SIGNED) AS n) AS g) AS t) AS u"
         " WHERE f = 1 OR l = 1 OR lo = 1 OR hi = 1 ORDER BY receiveTime, id";
}

Wide floorWide(Wide a, Wide b) {
  const Wide q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Wide ceilWide(Wide a, Wide b) { return -floorWide(-a, b); }

// The node's archived times in a chart's range: the [first, last] times of
// its blocks (store/blocks.h), oldest first. Outside them every reading is a
// row; inside them the readings are the block's and any rows posted since
// with such times.
using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A piece of a range: inside an archived span or between them.
struct Piece {
  std::int64_t from, to;
  bool archived;
  std::int64_t first = 0, last = 0;  // an archived piece's span
};

// Cuts [from, to] at the archived spans, in time order.
std::vector<Piece> piecesOf(const Spans& spans, std::int64_t from, std::int64_t to) {
  std::vector<Piece> pieces;
  std::int64_t next = from;
  for (const auto& span : spans) {
    if (span.second < next || span.first > to) continue;
    if (span.first > next) pieces.push_back({next, span.first - 1, false});
    const std::int64_t end = std::min(span.second, to);
    pieces.push_back({std::max(next, span.first), end, true, span.first, span.second});
    if (end == std::numeric_limits<std::int64_t>::max()) return pieces;
    next = end + 1;
  }
  if (next <= to) pieces.push_back({next, to, false});
  return pieces;
}

// Hands every reading of `request`'s node and quantity with from <= time <=
// to inside one archived piece to `each`, oldest first: the blocks' and the
// rows', merged (one block's worth held at most).
template <typename Each>
bool forEachArchived(ConnectionLease& lease, const std::string& inOrder,
                     const SeriesRequest& request, std::int64_t from, std::int64_t to, Each each) {
  const int q = request.DATAname == "airPressure" ? 0 : request.DATAname == "lumen" ? 1 : 2;
  std::vector<BlockReading> archived;
  if (!readArchived(lease.get(), request.Nodename, from, to, archived)) return false;
  std::vector<SeriesPoint> rows;
  SeriesRequest part = request;
  part.from = from;
  part.to = to;
  if (!forEachPoint(lease, inOrder, part, {std::numeric_limits<long long>::max()},
                    [&](SeriesPoint p) { rows.push_back(std::move(p)); }))
    return false;
  std::size_t r = 0;
  for (BlockReading& b : archived) {
    while (r < rows.size() &&
           std::make_pair(rows[r].time, rows[r].id) < std::make_pair(b.time, b.id))
      each(std::move(rows[r++]));
    SeriesPoint p;
    p.time = b.time;
    p.id = b.id;
    p.timeText = std::to_string(b.time);
    p.valueText = std::move(b.values[q]);
    p.value = std::strtod(p.valueText.c_str(), nullptr);
    each(std::move(p));
  }
  while (r < rows.size()) each(std::move(rows[r++]));
  return true;
}

// Hands every reading of [from, to] to `each`, oldest first, rows and
// archived readings alike.
template <typename Each>
bool forEachReading(ConnectionLease& lease, const std::string& inOrder, const Spans& spans,
                    const SeriesRequest& request, std::int64_t from, std::int64_t to, Each each) {
  for (const Piece& piece : piecesOf(spans, from, to)) {
    SeriesRequest part = request;
    part.from = piece.from;
    part.to = piece.to;
    const bool ok =
        piece.archived
            ? forEachArchived(lease, inOrder, request, piece.from, piece.to, each)
            : forEachPoint(lease, inOrder, part, {std::numeric_limits<long long>::max()}, each);
    if (!ok) return false;
  }
  return true;
}

// The first (or with `newest`, the last) reading of [from, to], rows and
// archived readings alike; `found` says whether there is one. A span's own
// first and last times are readings, so a block is decoded only where the
// range cuts it.
bool endReading(ConnectionLease& lease, const std::string& from, const Spans& spans,
                const SeriesRequest& request, bool newest, std::int64_t& time, bool& found,
                SeriesReads& reads) {
  found = false;
  std::vector<Piece> pieces = piecesOf(spans, request.from, request.to);
  if (newest) std::reverse(pieces.begin(), pieces.end());
  const std::string inOrder = from + " ORDER BY receiveTime, id LIMIT ?";
  const std::string reversed = from + " ORDER BY receiveTime DESC, id DESC LIMIT ?";
  auto better = [&](std::int64_t t) {
    if (!found || (newest ? t > time : t < time)) time = t;
    found = true;
  };
  for (const Piece& piece : pieces) {
    SeriesRequest part = request;
    part.from = piece.from;
    part.to = piece.to;
    if (!forEachPoint(lease, newest ? reversed : inOrder, part, {1}, [&](SeriesPoint p) {
          ++reads.readingRows;
          better(p.time);
        }))
      return false;
    if (piece.archived) {
      const std::int64_t end = newest ? piece.last : piece.first;
      if (end >= piece.from && end <= piece.to) {
        better(end);
      } else {
        std::vector<BlockReading> cut;
        if (!readArchived(lease.get(), request.Nodename, piece.from, piece.to, cut, newest ? 0 : 1))
          return false;
        if (!cut.empty()) better(newest ? cut.back().time : cut.front().time);
      }
    }
    if (found) return true;
  }
  return true;
}

// The 10 s summaries are gone from the archived times of a node of few
// readings a second (charts/archive.h): the trusted runs of the finest width
// leave out those spans, widened to whole buckets.
void leaveOutArchived(const Spans& spans, std::int64_t width,
                      std::vector<std::pair<std::int64_t, std::int64_t>>& runs) {
  if (width != kLevelWidths[0] || spans.empty()) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  for (auto run : runs) {
    for (const auto& span : spans) {
      const std::int64_t start = floorDiv(span.first, width) * width;
      const std::int64_t end = (floorDiv(span.second, width) + 1) * width;
      if (end <= run.first || start >= run.second) continue;
      if (start > run.first) kept.emplace_back(run.first, start);
      run.first = std::max(run.first, end);
      if (run.first >= run.second) break;
    }
    if (run.first < run.second) kept.push_back(run);
  }
  runs = kept;
}

// The reduced chart of readings spanning [first, last] on `grid`, from the
// summaries of the buckets that lie wholly in the range and are trusted, and
// from the readings everywhere else: at most `rawBudget` of them read one by
// one, the rest reduced by the database to each column's first, last,
// smallest and largest reading. Returns false when the database failed;
// `readings` gets how many readings the range holds, or more than
// `rawBudget` (`many`) when the database reduced some.
bool reduceOnGrid(ConnectionLease& lease, const SeriesRequest& request, const ChartGrid& grid,
                  const LevelState& state, std::int64_t first, std::int64_t last,
                  const std::string& readSql, const Spans& spans, const Spans& withoutFinest,
                  std::size_t rawBudget, M4Columns& columns, std::int64_t& readings, bool& many,
                  SeriesReads& reads) {
  readings = 0;
  many = false;
  const std::int64_t w = grid.width;
  // Buckets wholly inside the request's range and inside a trusted run, as
  // inclusive bucket intervals, in time order.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs, usable;
  trustedRuns(state, w, runs);
  leaveOutArchived(withoutFinest, w, runs);
  const Wide lowest = std::max(ceilWide(request.from, w), static_cast<Wide>(floorDiv(first, w)));
  const Wide highest = std::min(floorWide(static_cast<Wide>(request.to) + 1, w) - 1,
                                static_cast<Wide>(floorDiv(last, w)));
  for (const auto& run : runs) {
    const Wide from = std::max(lowest, ceilWide(run.first, w));
    const Wide to = std::min(highest, floorWide(run.second, w) - 1);
    if (from <= to)
      usable.emplace_back(static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
  }
  bool ok = true;
  for (const auto& span : usable) {
    ok = ok && forEachLevelRow(lease, request.Nodename, request.DATAname, w, span.first,
                               span.second, [&](LevelRow& row) {
                                 ++reads.levelRows;
                                 if (row.readings <= 0) return;
                                 readings += row.readings;
                                 columns.add(std::move(row.first));
                                 columns.add(std::move(row.low));
                                 columns.add(std::move(row.high));
                                 columns.add(std::move(row.last));
                               });
  }
  // The readings of the times between and around the summarised buckets.
  // The database reduces a part whose readings exceed what is left of the
  // budget: the readings read before stay, which changes nothing, since the
  // columns keep each reading once and the reduction holds every column's
  // extremes.
  std::size_t left = rawBudget;
  const std::string reduce = reductionSql(request.DATAname);
  std::int64_t next = first;
  auto readRows = [&](std::int64_t from, std::int64_t to) {
    if (!ok || from > to) return;
    SeriesRequest part = request;
    part.from = from;
    part.to = to;
    std::size_t got = 0;
    if (!many) {
      ok = forEachPoint(lease, readSql, part, {static_cast<long long>(left) + 1},
                        [&](SeriesPoint p) {
                          ++reads.readingRows;
                          ++got;
                          columns.add(std::move(p));
                        });
      if (!ok) return;
      if (got <= left) {
        left -= got;
        readings += static_cast<std::int64_t>(got);
        return;
      }
      many = true;
    }
    ok = forEachPoint(lease, reduce, part,
                      {grid.width, grid.origin, static_cast<long long>(grid.columns), grid.buckets},
                      [&](SeriesPoint p) {
                        ++reads.reducedRows;
                        columns.add(std::move(p));
                      });
  };
  // Archived times are read whole from their blocks (a day's at most
  // outside the summaries), beside the budget.
  auto readRaw = [&](std::int64_t from, std::int64_t to) {
    if (!ok || from > to) return;
    for (const Piece& piece : piecesOf(spans, from, to)) {
      if (!piece.archived) {
        readRows(piece.from, piece.to);
        continue;
      }
      ok = ok && forEachArchived(lease, readSql, request, piece.from, piece.to, [&](SeriesPoint p) {
             ++reads.readingRows;
             ++readings;
             columns.add(std::move(p));
           });
    }
  };
  for (const auto& span : usable) {
    readRaw(next, span.first * w - 1);
    next = (span.second + 1) * w;
  }
  readRaw(next, last);
  if (many) readings = std::max<std::int64_t>(readings, static_cast<std::int64_t>(rawBudget) + 1);
  return ok;
}

}  // namespace

bool SQLGetSeries(SQLconnectPool& pool, const SeriesRequest& request, std::vector<SeriesPoint>& out,
                  SeriesReads* reads) {
  out.clear();
  SeriesReads counted;
  SeriesReads& read = reads != nullptr ? *reads : counted;
  read = SeriesReads{};
  if (!isQuantity(request.DATAname)) return false;
  const std::string from = "SELECT receiveTime, id, " + request.DATAname +
                           " FROM kiv.nodedata WHERE Nodename = ? AND receiveTime BETWEEN ? AND ?";
  const std::string inOrder = from + " ORDER BY receiveTime, id LIMIT ?";
  // However many charts are asked for at once, they hold at most
  // kHeavyReadsAtOnce of the database's operations.
  const HeavyReadPlace place(pool);
  if (!place.admitted()) return false;
  ConnectionLease lease(pool);
  // One snapshot for the range's ends, the levels and the readings.
  const bool snapshot = run(lease, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", true);
  auto done = [&](bool ok) {
    if (snapshot) run(lease, ok ? "COMMIT" : "ROLLBACK", false);
    if (!ok) out.clear();
    return ok;
  };
  // The archived times of the range; with none, every reading is a row.
  Spans spans, withoutFinest;
  if (!archivedSpans(lease.get(), request.Nodename, request.from, request.to, spans,
                     &withoutFinest))
    return done(false);
  // The oldest and the newest reading of the range (one step down the
  // clustered key each).
  bool any = false;
  std::int64_t first = 0, last = 0;
  if (!spans.empty()) {
    bool found = false;
    if (!endReading(lease, from, spans, request, false, first, any, read) ||
        !endReading(lease, from, spans, request, true, last, found, read))
      return done(false);
  } else if (!forEachPoint(lease, inOrder, request, {1},
                           [&](SeriesPoint p) {
                             ++read.readingRows;
                             first = p.time;
                             any = true;
                           }) ||
             !forEachPoint(lease, from + " ORDER BY receiveTime DESC, id DESC LIMIT ?", request,
                           {1}, [&](SeriesPoint p) {
                             ++read.readingRows;
                             last = p.time;
                           })) {
    return done(false);
  }
  if (!any) return done(true);
  last = std::max(first, last);
  const ChartGrid grid = chartGrid(first, last, request.points);
  // A range too short for the levels' own rule that spans two buckets of
  // the finest level at least.
  const ChartGrid fine = grid.width == 0 ? fineChartGrid(first, last, request.points) : ChartGrid{};
  LevelState state;
  if ((grid.width != 0 || fine.buckets > 1) && !readLevelState(lease, request.Nodename, state))
    return done(false);
  if (state.summarised && (grid.width != 0 || fine.buckets > 1)) {
    const ChartGrid& on = grid.width != 0 ? grid : fine;
    // A long range reads the readings where no summary is trusted up to the
    // budget too; with fewer readings than the cap all of them are shown.
    const std::size_t budget = rawChartReadings(request.points);
    M4Columns columns = M4Columns::onGrid(on.origin, on.width, on.buckets, on.columns);
    std::int64_t readings = 0;
    bool many = false;
    if (!reduceOnGrid(lease, request, on, state, first, last, inOrder, spans, withoutFinest, budget,
                      columns, readings, many, read)) {
      return done(false);
    }
    const std::int64_t enough =
        static_cast<std::int64_t>(grid.width != 0 ? request.points : budget);
    if (many || readings > enough) {
      out = columns.take();
      return done(true);
    }
    // Few readings after all (at most the budget): every one of them, or
    // their equal slices, below.
  }
  // A single pass over the range, which switches to the M4 columns as soon
  // as it holds more readings than the cap.
  std::optional<M4Columns> columns;
  auto each = [&](SeriesPoint p) {
    ++read.readingRows;
    if (columns) return columns->add(std::move(p));
    out.push_back(std::move(p));
    if (out.size() <= request.points) return;
    if (grid.width != 0) {
      columns.emplace(M4Columns::onGrid(grid.origin, grid.width, grid.buckets, grid.columns));
    } else {
      columns.emplace(out.front().time, std::max(last, out.back().time), request.points / 4);
    }
    for (SeriesPoint& kept : out) columns->add(std::move(kept));
    out.clear();
  };
  if (!(spans.empty()
            ? forEachPoint(lease, inOrder, request, {std::numeric_limits<long long>::max()}, each)
            : forEachReading(lease, inOrder, spans, request, request.from, request.to, each)))
    return done(false);
  if (columns) out = columns->take();
  return done(true);
}

void appendSeriesLists(const std::vector<SeriesPoint>& points, std::string& receiveTimeLists,
                       std::string& dataLists) {
  receiveTimeLists.reserve(receiveTimeLists.size() + points.size() * 14);
  dataLists.reserve(dataLists.size() + points.size() * 8);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) {
      receiveTimeLists += ',';
      dataLists += ',';
    }
    receiveTimeLists += points[i].timeText;
    dataLists += points[i].valueText;
  }
}

std::string seriesJson(const std::vector<SeriesPoint>& points) {
  std::string times, values;
  appendSeriesLists(points, times, values);
  return "{\"receiveTime\":[" + times + "],\"values\":[" + values + "]}";
}

std::int64_t deleteReadingsBefore(SQLconnectPool& pool, std::int64_t cutoffMs,
                                  std::size_t maxRows) {
  if (maxRows == 0) return 0;
  ConnectionLease lease(pool);
  std::vector<std::vector<std::string>> nodes;
  if (!run(lease, "START TRANSACTION", true) ||
      !run(lease, "SELECT Nodename FROM kiv.nodeagg GROUP BY Nodename HAVING SUM(readings) > 0",
           false, &nodes)) {
    run(lease, "ROLLBACK", false);
    return -1;
  }
  static const std::string kDelete =
      "DELETE FROM kiv.nodedata WHERE Nodename = ? AND receiveTime < ? "
      "ORDER BY receiveTime, id LIMIT ?";
  std::int64_t deleted = 0;
  for (const auto& node : nodes) {
    if (static_cast<std::size_t>(deleted) >= maxRows) break;
    // The node's archived readings first: whole blocks before the cutoff,
    // and the block that holds it back into rows for the delete below.
    const std::int64_t archived = removeArchivedBefore(
        lease.get(), node[0], cutoffMs, static_cast<std::int64_t>(maxRows) - deleted);
    if (archived < 0) {
      if (isConnectionError(mysql_errno(lease.get()))) lease.reopen();
      run(lease, "ROLLBACK", false);
      return -1;
    }
    deleted += archived;
    if (static_cast<std::size_t>(deleted) >= maxRows) break;
    unsigned int code = 0;
    unsigned long nameLength = 0;
    long long cutoff = cutoffMs;
    long long left = static_cast<long long>(maxRows) - deleted;
    MYSQL_BIND params[3] = {textParameter(node[0], nameLength), longParameter(cutoff),
                            longParameter(left)};
    MYSQL_STMT* statement = lease.prepared(kDelete, code);
    if (statement == nullptr || mysql_stmt_bind_param(statement, params) != 0 ||
        mysql_stmt_execute(statement) != 0) {
      if (statement != nullptr && isConnectionError(mysql_stmt_errno(statement))) lease.reopen();
      run(lease, "ROLLBACK", false);
      return -1;
    }
    deleted += static_cast<std::int64_t>(mysql_stmt_affected_rows(statement));
  }
  if (!run(lease, "COMMIT", false)) {
    run(lease, "ROLLBACK", false);
    return -1;
  }
  return deleted;
}

bool rebuildAggregates(SQLconnectPool& pool) {
  ConnectionLease lease(pool);
  return rebuildAggregates(lease);
}

bool clearReadings(SQLconnectPool& pool) {
  ConnectionLease lease(pool);
  return run(lease, "TRUNCATE TABLE kiv.nodedata", true) &&
         (run(lease, "TRUNCATE TABLE kiv.nodeblocks", true) || withoutBlocks(lease)) &&
         rebuildAggregates(lease);
}

std::string statusLeftReport(SQLconnectPool& pool, const std::string& SQLserverip,
                             const std::string& SQLserverPort, const std::string& serverPort) {
  TextMap Nodestatus, lifestatus, recordstatus, data1AVR, data2AVR, data3AVR;
  {
    ConnectionLease lease(pool);
    // One snapshot for every section, so that they agree with each other.
    const bool snapshot = run(lease, "START TRANSACTION READ ONLY", true);
    std::vector<std::vector<std::string>> nodes;
    const bool summed = run(lease,
                            "SELECT Nodename, SUM(readings), "
                            "CAST(SUM(sumAirPressure) / SUM(readings) AS DECIMAL(38, 2)), "
                            "CAST(SUM(sumLumen) / SUM(readings) AS DECIMAL(38, 2)), "
                            "CAST(SUM(sumHumidity) / SUM(readings) AS DECIMAL(38, 2)), "
                            "SUM(wide) FROM kiv.nodeagg GROUP BY Nodename "
                            "HAVING SUM(readings) > 0",
                            true, &nodes);
    for (auto& row : nodes) {
      if (row.size() < 6) continue;
      if (row[5] != "0") {
        // A value outside what the sums hold: average this node's readings
        // the way the database averages a column.
        std::vector<std::vector<std::string>> averages;
        run(lease, wideAverages(lease, row[0]), true, &averages);
        if (averages.size() != 1 || averages[0].size() != 3) continue;
        for (int i = 0; i < 3; ++i) row[2 + i] = averages[0][i];
      }
      recordstatus[row[0]] = row[1];
      data1AVR[row[0]] = row[2];
      data2AVR[row[0]] = row[3];
      data3AVR[row[0]] = row[4];
    }
    std::vector<std::vector<std::string>> count;
    if (run(lease, "SELECT count(Nodename) FROM kiv.nodestatus", true, &count) && !count.empty())
      Nodestatus["NodeNumbers"] = count[0][0];
    if (summed) Nodestatus["acturalNodeNumber"] = std::to_string(nodes.size());
    // The newest reading of every node comes from the clustered key's first
    // entries per node ("Using index for group-by"), not from a scan, and
    // its newest archived one from its last block (blocks share no time).
    std::vector<std::vector<std::string>> life;
    if (!run(lease,
             "select Nodename,if(REPLACE(unix_timestamp(NOW(3)), '.', "
             "'')-max(receiveTime)<1000,\"life\",\"dead\") FROM (SELECT Nodename, "
             "max(receiveTime) AS receiveTime FROM kiv.nodedata group by Nodename UNION ALL "
             "SELECT b.Nodename, b.lastTime FROM (SELECT Nodename, MAX(firstTime) AS f FROM "
             "kiv.nodeblocks GROUP BY Nodename) AS l JOIN kiv.nodeblocks b ON b.Nodename = "
             "l.Nodename AND b.firstTime = l.f) AS newest group by Nodename ",
             true, &life) &&
        withoutBlocks(lease)) {
      run(lease,
          "select Nodename,if(REPLACE(unix_timestamp(NOW(3)), '.', "
          "'')-max(receiveTime)<1000,\"life\",\"dead\")  FROM kiv.nodedata "
          "group by Nodename ",
          true, &life);
    }
    for (const auto& row : life) {
      if (row.size() >= 2) lifestatus[row[0]] = row[1];
    }
    if (snapshot) run(lease, "COMMIT", false);
  }

  std::string text = "[server status]\n";
  text += "SQLserver->" + SQLserverip + ":" + SQLserverPort;
  text += "\nserver listen to->*:" + serverPort;
  text += "\n\n[Nodestatus]\nRegister node numbers: " + valueOr(Nodestatus, "NodeNumbers");
  text += "\nActive node numbers: " + valueOr(Nodestatus, "acturalNodeNumber");
  text += "\n\n[life status]\n";
  for (const auto& entry : lifestatus) text += entry.first + ":" + entry.second + "\n";
  text += "\n[number of records]\n";
  for (const auto& entry : recordstatus) text += entry.first + ":" + entry.second + "\n";
  text += "\n[average data]\n";
  text += "NodeName | airPressure | lumen | humidity\n";
  for (const auto& entry : data1AVR) {
    text += entry.first + " | " + entry.second + " | " + valueOr(data2AVR, entry.first) + " | " +
            valueOr(data3AVR, entry.first) + "\n";
  }
  return text;
}

bool acceptSeriesRange(const httplib::Request& req, SeriesRequest& out, httplib::Response& res) {
  const std::string reason = readSeriesRange(req, out);
  if (reason.empty()) return true;
  res.status = 400;
  res.set_content(reason + "\n", "text/plain");
  return false;
}

void answerSeries(SQLconnectPool& pool, SeriesCache& cache, const httplib::Request& req,
                  httplib::Response& res) {
  {
    SeriesRequest request;
    std::string reason;
    if (!req.has_param("Nodename") || !req.has_param("DATAname")) {
      reason = "Nodename and DATAname are required";
    } else if (!isQuantity(req.get_param_value("DATAname"))) {
      reason = "DATAname must be airPressure, lumen or humidity";
    }
    if (!reason.empty()) {
      res.status = 400;
      res.set_content(reason + "\n", "text/plain");
      return;
    }
    if (!acceptSeriesRange(req, request, res)) return;
    request.DATAname = req.get_param_value("DATAname");
    request.Nodename = req.get_param_value("Nodename");
    std::vector<SeriesPoint> points;
    if (!cache.get(pool, request, points)) {
      res.status = 503;
      res.set_content("series not read: database unavailable\n", "text/plain");
      return;
    }
    res.set_content(seriesJson(points), "application/json");
  }
}
