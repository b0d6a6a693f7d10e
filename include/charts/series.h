// Series and aggregates: the chart points of one node's quantity, capped so
// that a reply stays small however many readings a node has stored; the left
// status report from the per-node aggregates that the database keeps
// (kiv.nodeagg, maintained by triggers on kiv.nodedata, see sql/schema.sql);
// and the deletes of readings that keep those aggregates exact.
//
// A chart of up to `points` readings is every reading, oldest first. Above
// that it is the M4 reduction (Jugel et al., PVLDB 7(10), 2014): the time
// range is cut into points / 4 columns of equal width, and of each column the
// first, the last, the smallest and the largest reading are kept, which draws
// the same pixels as the whole series on a chart up to that many columns
// wide. Times and values stay the database's own texts.
//
// Thread safety: every function is safe to call from any worker thread at
// once; each borrows its own connection.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pages/chart_page.h"
#include "store/statements.h"

// kChartPoints, the default cap of a chart's points, is the chart page's
// (pages/chart_page.h).
// The bounds of `points`: one M4 column at least, and a reply far below the
// size that slows a browser down at most.
inline constexpr std::size_t kMinChartPoints = 4;
inline constexpr std::size_t kMaxChartPoints = 100000;

// Which readings a chart shows: a node, a quantity, an inclusive time range
// in milliseconds since the epoch (open ends by default) and the cap.
struct SeriesRequest {
  std::string DATAname;
  std::string Nodename;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  std::size_t points = kChartPoints;
};

// Reads the optional query parameters `from`, `to` and `points` of `req`
// into `out` (the first value of each counts). Returns the empty text when
// they are absent or good, otherwise a one-line reason for a 400 reply: a
// value that is not a decimal integer in range, `from` after `to`, or
// `points` outside [kMinChartPoints, kMaxChartPoints].
std::string readSeriesRange(const httplib::Request& req, SeriesRequest& out);

// Reads the range as readSeriesRange does; on a bad value sets a 400 reply
// with the reason as plain text and returns false.
bool acceptSeriesRange(const httplib::Request& req, SeriesRequest& out, httplib::Response& res);

// One reading of a series: its time, id and value as numbers for choosing,
// and its time and value as the database's texts for the reply.
struct SeriesPoint {
  std::int64_t time = 0;
  std::int64_t id = 0;
  double value = 0;
  std::string timeText;
  std::string valueText;
};

// The M4 reduction of a series, one reading at a time, in any order: a
// reading comes before another by time, then id, then the order of adding.
// Keeps at most four readings per column and so uses memory for `columns`
// columns only, however long the series. Adding a reading twice (same time
// and id) keeps it once.
class M4Columns {
 public:
  // The columns cut [first, last] into `columns` (at least 1) slices of
  // equal width; readings outside the range are ignored.
  M4Columns(std::int64_t first, std::int64_t last, std::size_t columns);

  // The columns on a grid of `buckets` buckets `width` ms wide from bucket
  // `origin` on, cut into `columns` slices of as equal a number of whole
  // buckets as can be, so that a bucket's readings always fall into one
  // column; readings outside those buckets are ignored.
  static M4Columns onGrid(std::int64_t origin, std::int64_t width, std::int64_t buckets,
                          std::size_t columns);

  void add(SeriesPoint point);

  // Returns the kept readings oldest first, each once: per column its first,
  // smallest, largest and last reading (the earliest one of equal values).
  std::vector<SeriesPoint> take();

 private:
  struct Kept {
    SeriesPoint point;
    std::uint64_t order = 0;
  };
  struct Column {
    bool used = false;
    Kept first, last, low, high;
  };
  // The column of `time`, or columns_.size() when it is outside them.
  std::size_t columnOf(std::int64_t time) const;

  std::int64_t first_;
  std::int64_t last_;
  std::int64_t width_ = 0;  // 0: equal slices of [first_, last_]
  std::int64_t buckets_ = 1;
  std::vector<Column> columns_;
  std::uint64_t seen_ = 0;
};

// The grid of a reduced chart whose readings span [first, last]: the
// coarsest level width (levels.h) of which the span touches at least
// `points` buckets, cut into points / 4 columns of whole buckets (four at
// least each). `width` is 0 when no level is that fine (equal slices then).
struct ChartGrid {
  std::int64_t width = 0;
  std::int64_t origin = 0;  // the first bucket
  std::int64_t buckets = 0;
  std::size_t columns = 0;
};
ChartGrid chartGrid(std::int64_t first, std::int64_t last, std::size_t points);

// The grid of a chart too short for chartGrid (fewer than `points` buckets
// of the finest level) once its node's levels exist: the finest level's
// buckets spanned by [first, last], cut into points / 4 columns of whole
// buckets, or one column per bucket when there are fewer buckets than that.
ChartGrid fineChartGrid(std::int64_t first, std::int64_t last, std::size_t points);

// The most readings a chart on the fine grid reads themselves to draw equal
// columns instead: a range that holds more is drawn on fineChartGrid, and
// the readings of its times that no trusted summary covers are read up to
// this many, beyond which the database reduces them (one row per column's
// first, last, smallest and largest reading).
inline std::size_t rawChartReadings(std::size_t points) { return 2 * points; }

// What a chart read from the database: summary rows of the chart levels,
// readings, and rows of the reductions the database made.
struct SeriesReads {
  std::int64_t levelRows = 0;
  std::int64_t readingRows = 0;
  std::int64_t reducedRows = 0;
  std::int64_t total() const { return levelRows + readingRows + reducedRows; }
};

// Fills `out` (cleared first) with the chart points of `request`: every
// reading in the range when there are at most `request.points`, else their
// M4 reduction. A range that spans at least `points` buckets of a chart
// level (summaries.h) is reduced on that level's grid (the coarsest such
// level), from the buckets' summaries where they are trusted and from the
// readings elsewhere. A shorter range of a node whose levels exist that
// holds more than rawChartReadings(points) readings is reduced the same way
// on fineChartGrid; with fewer, or before the node's levels exist, in equal
// slices from its readings. Where summaries are not trusted, a chart on a
// grid reads at most rawChartReadings(points) readings and has the database
// reduce the rest. Everything is read in one snapshot. Returns false when
// the quantity is not one of the three (nothing is read) or the database
// failed; `out` is then empty. `reads`, when given, gets what was read.
bool SQLGetSeries(SQLconnectPool& pool, const SeriesRequest& request, std::vector<SeriesPoint>& out,
                  SeriesReads* reads = nullptr);

// Appends the points' times and values, comma-separated, to the two texts
// (the chart page's two arrays).
void appendSeriesLists(const std::vector<SeriesPoint>& points, std::string& receiveTimeLists,
                       std::string& dataLists);

// Returns {"receiveTime":[...],"values":[...]} of the points.
std::string seriesJson(const std::vector<SeriesPoint>& points);

// Deletes at most `maxRows` readings with receiveTime < cutoffMs, oldest of
// each node first, in one short transaction; the triggers keep the
// aggregates exact. Archived readings (store/blocks.h) go with their
// blocks: a block wholly before the cutoff is deleted whole (one row,
// however many readings it holds, so a call may delete more than `maxRows`
// then), one that holds the cutoff is put back into rows first
// (store/block_edits.h). Returns how many it deleted (0 when none is left),
// or -1 when the database failed (then nothing is deleted).
std::int64_t deleteReadingsBefore(SQLconnectPool& pool, std::int64_t cutoffMs, std::size_t maxRows);

// Deletes every reading, archived ones included, in time independent of
// their number (TRUNCATE of the rows and of the blocks) and rebuilds the
// aggregates from the readings that arrived meanwhile. Returns false when
// the database failed.
bool clearReadings(SQLconnectPool& pool);

// Replaces the aggregates (kiv.nodeagg) by sums over the stored readings,
// rows and archived blocks alike, in one transaction, and starts the chart
// levels over (their bookkeeping lives in the aggregate rows). Returns
// false when the database failed (then nothing changed).
bool rebuildAggregates(SQLconnectPool& pool);

// Returns the left status report (the text GetstatusLeft returns) from the
// aggregates; the averages of a node that holds a value the aggregates do
// not sum exactly come from its readings. All sections are read in one
// snapshot. Failed statements leave their sections empty.
std::string statusLeftReport(SQLconnectPool& pool, const std::string& SQLserverip,
                             const std::string& SQLserverPort, const std::string& serverPort);

class SeriesCache;

// Answers GET "/GetSeries" (a row of the route table): the chart points as
// JSON, through `cache` (charts/series_cache.h), which answers a range asked
// again while nothing of its node changed without reading it.
void answerSeries(SQLconnectPool& pool, SeriesCache& cache, const httplib::Request& req,
                  httplib::Response& res);
