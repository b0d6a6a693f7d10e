// Chart levels: per node and time bucket (10 s, 200 s and 4,000 s wide), a
// summary of the bucket's readings that holds exactly what the M4 columns of
// a chart take from them (count, first and last reading, and per quantity
// the smallest and largest value with its reading's time and id), kept in
// kiv.chartlevel. A chart of a long range reads one summary per bucket
// instead of every reading (see SQLGetSeries in series.h).
//
// Who writes what: a `LevelKeeper` thread of the server summarises each
// node's readings older than half a minute, step by step, and records in the
// node's kiv.nodeagg rows up to which time it has (`levelsUpTo`). The
// triggers on kiv.nodedata only mark a reading inserted or deleted below
// that time (`changedFrom`..`changedTo`), whoever writes it; the keeper then
// summarises the marked buckets again. A chart trusts a summary only below
// `levelsUpTo` and outside the marks, and reads the rest from the readings,
// so it is exact at every moment; the levels only make it cheap.
//
// A step of the keeper first locks the node's aggregate rows, which every
// writer of the node updates in its own transaction (waiting at most a
// second, while it holds nothing a writer could be waiting for), then reads
// the readings in a snapshot taken after that lock: it takes no lock on the
// readings, so it never delays a writer of another node or a bulk load.
//
// Thread safety: the functions borrow their own connection and may run on
// any thread; several keepers (several servers on one database or cluster)
// may run at once: they wait for each other's lock, and a step that finds
// the lock taken for longer gives up and is tried again later.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "charts/series.h"
#include "store/statements.h"
#include "util/log.h"

// The bucket widths in milliseconds, finest first.
inline constexpr std::int64_t kLevelWidths[] = {10000, 200000, 4000000};
// How far behind the newest readings the keeper stays, so that it rarely
// waits for a commit under way.
inline constexpr std::int64_t kLevelLagMs = 30000;

// How long one step of the keeper may run in the database before it is
// ended there (store/deadline.h: KILL QUERY) and counts as failed: an
// outside bulk load slows the step's snapshot read, and a step given up on
// must not run on beside the next round's copy of it.
inline constexpr std::chrono::milliseconds kLevelStepWait{4000};
// The longest pause of the keeper after failed rounds (it doubles from the
// keeper's interval).
inline constexpr long kLevelBackoffMs = 64000;

// Floor division for times (negative times allowed).
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

// The levels' bookkeeping of one node, read in the caller's transaction.
// `summarised` is false when the node has no summary yet (or its rows
// disagree, e.g. while a reset rebuilds them): then nothing is trusted.
struct LevelState {
  bool summarised = false;
  std::int64_t upTo = 0;  // readings with receiveTime < upTo are summarised
  bool changed = false;   // [changedFrom, changedTo] is not trusted
  std::int64_t changedFrom = 0;
  std::int64_t changedTo = 0;
};

// Reads the bookkeeping of `node` on `lease` (no transaction of its own).
// Returns false when the database failed.
bool readLevelState(ConnectionLease& lease, const std::string& node, LevelState& out);

// The interval of times [from, to) that summaries of width `width` may be
// trusted for, given the state: buckets that end at or before `upTo` and
// lie wholly outside the changed times (widened to whole buckets of the
// coarsest width). Up to two such runs; `runs` gets them as [from, to).
void trustedRuns(const LevelState& state, std::int64_t width,
                 std::vector<std::pair<std::int64_t, std::int64_t>>& runs);

// One summary row of a bucket for one quantity, as the chart reads it: its
// first, last, smallest and largest reading (time, id and value), with the
// database's texts of the time and the value.
struct LevelRow {
  std::int64_t readings = 0;
  SeriesPoint first, last, low, high;
};

// Hands each summary of `node` at `width` with bucket in [firstBucket,
// lastBucket] to `each`, oldest first, for the quantity `DATAname` (one of
// the three), read through a prepared statement in binary rows (no number
// becomes text in the database; a value's text is the client library's,
// which is the database's own text of the double). `each` may move from the
// row. Returns false when the database failed.
bool forEachLevelRow(ConnectionLease& lease, const std::string& node, const std::string& DATAname,
                     std::int64_t width, std::int64_t firstBucket, std::int64_t lastBucket,
                     const std::function<void(LevelRow&)>& each);

// What one step of the keeper did for a node.
enum class LevelStep { nothing, advanced, repaired, conflict, failed };

// Does one bounded step for `node` (at most `maxReadings` readings read):
// summarises again the marked changes if there are any, else summarises the
// readings from `levelsUpTo` up to `nowMs - kLevelLagMs`. A step still
// running after kLevelStepWait is ended in the database and is `failed`.
LevelStep summariseStep(SQLconnectPool& pool, const std::string& node, std::int64_t nowMs,
                        std::size_t maxReadings);

// Fills `out` with the names of the nodes whose aggregates count readings
// (with `withoutWide`, only those without a value too large for the exact
// sums). Returns false when the database failed.
bool nodesWithReadings(SQLconnectPool& pool, bool withoutWide, std::vector<std::string>& out);

// Runs summariseStep for every node that holds readings until none has work
// left, `maxSteps` steps were done or `stop` (when given) is set. Returns the steps that did
// something, or -1 when the database failed.
long summariseAll(SQLconnectPool& pool, std::int64_t nowMs, std::size_t maxReadings, long maxSteps,
                  const std::atomic<bool>* stop = nullptr);

// Deletes every summary in the transaction open on `lease` (after every
// reading was deleted). Returns false when the database failed.
bool clearLevels(ConnectionLease& lease);

// The background pass: one owned thread that runs summariseAll every
// `intervalMs` (and, with an `archiveAfterMs` above 0, then archiveAll of
// charts/archive.h for the days older than that) until destroyed (the destructor wakes and joins
// it). The thread runs on a worker's small stack (workers.h), so that it takes little of a capped
// address space; when it cannot start, there is no background pass and charts read the readings.
class LevelKeeper {
 public:
  // `log` (when given, outliving the keeper) gets a line for each round
  // of the archive that moved readings.
  LevelKeeper(SQLconnectPool& pool, long intervalMs, std::int64_t archiveAfterMs = 0,
              LogSink* log = nullptr);
  ~LevelKeeper();
  LevelKeeper(const LevelKeeper&) = delete;
  LevelKeeper& operator=(const LevelKeeper&) = delete;

 private:
  static void* start(void* keeper);
  void run();

  SQLconnectPool& pool_;
  const long intervalMs_;
  const std::int64_t archiveAfterMs_;
  LogSink* const log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  pthread_t thread_{};
  bool started_ = false;
};
