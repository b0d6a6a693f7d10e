/*
 * Runs a background thread that deletes readings older than keepDays, once at start and then after
 * each interval. A purge asks for the newest reading's time and turns it into a reference that
 * neither a wrong wall clock nor a reading from the future can push ahead on its own. It then
 * deletes in chunks up to the cutoff, until nothing is left, a call fails or the destructor asks
 * it to stop.
 */
#include "store/retention.h"

#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "store/lease.h"
#include "store/statements.h"
#include "tools.h"

std::int64_t RetentionReference::next(std::int64_t nowMs, bool hasNewest, std::int64_t newestMs,
                                      std::int64_t steadyMs) {
  std::int64_t reference = hasNewest ? std::min(nowMs, newestMs) : nowMs;
  // Once started, the reference advances no faster than the steady clock. With reference_ 1000 at
  // steady time 500, a call at 700 gives at most 1200, even if wall clock and newest reading both
  // jumped a day ahead.
  if (started_) reference = std::min(reference, reference_ + (steadyMs - at_));
  if (hasNewest) {
    started_ = true;
    reference_ = reference;
    at_ = steadyMs;
  }
  return reference;
}

namespace {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int newestReadingTime(SQLconnectPool& pool, std::int64_t& newest) {
  ConnectionLease lease(pool);
  unsigned int code = 0;
  // The archived readings too (store/blocks.h): a node's blocks share no
  // time, so its last block holds its newest archived reading.
  QueryResult row = queryText(
      lease.get(),
      "SELECT MAX(m) FROM (SELECT MAX(receiveTime) AS m FROM kiv.nodedata GROUP BY Nodename "
      "UNION ALL SELECT b.lastTime FROM (SELECT Nodename, MAX(firstTime) AS f FROM "
      "kiv.nodeblocks GROUP BY Nodename) AS l JOIN kiv.nodeblocks b ON b.Nodename = l.Nodename "
      "AND b.firstTime = l.f) AS newest",
      code);
  // A schema from before the archive has no blocks.
  if (!row && code == ER_NO_SUCH_TABLE) {
    row = queryText(lease.get(),
                    "SELECT MAX(m) FROM (SELECT MAX(receiveTime) AS m FROM kiv.nodedata GROUP BY "
                    "Nodename) AS newest",
                    code);
  }
  MYSQL_ROW fields = row ? mysql_fetch_row(row.get()) : nullptr;
  if (fields == nullptr) {
    if (isConnectionError(code)) lease.reopen();
    return -1;
  }
  // MAX over no rows yields one row holding NULL: the query worked, there is no reading, and
  // `newest` stays untouched.
  if (fields[0] == nullptr) return 0;
  newest = std::stoll(fields[0]);
  return 1;
}

Retention::Retention(DeleteReadings deleteBefore, NewestReading newest, int keepDays, LogSink& log,
                     std::function<std::int64_t()> wallMs)
    : deleteBefore_(std::move(deleteBefore)),
      keepDays_(keepDays),
      newest_(std::move(newest)),
      log_(log),
      wallMs_(std::move(wallMs)) {
  if (!wallMs_) {
    wallMs_ = [] {
      timeb t;
      return getTimeStamp(t);
    };
  }
  // Started last, since run uses wallMs_ at once. With keepDays 0 or less there is no thread and
  // no purge.
  if (keepDays_ > 0) thread_ = std::thread([this] { run(); });
}

Retention::~Retention() {
  {
    // Set under the mutex, so that pause cannot miss the wake-up between testing stopping_ and
    // going to sleep.
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Retention::pause(int ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  return wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Retention::run() {
  do {
    // Out of memory ends this purge like a failed database; the next one
    // comes after the usual interval (an exception left to end the thread
    // would end the whole server).
    try {
      purge(wallMs_());
    } catch (const std::exception&) {
    }
  } while (!pause(kIntervalSeconds * 1000));
}

void Retention::purge(std::int64_t nowMs) {
  std::int64_t newest = 0;
  const int found = newest_(newest);
  if (found < 0) {
    log_.line("[retention]the newest reading could not be read; nothing deleted; next purge in " +
              std::to_string(kIntervalSeconds) + " s");
    return;
  }
  const std::int64_t reference = reference_.next(nowMs, found == 1, newest, steadyMs());
  if (found == 0) return;
  // Widened before multiplying: 25 days are already 2160000000 ms, more than a 32-bit int holds.
  const std::int64_t cutoff = reference - static_cast<std::int64_t>(keepDays_) * 86400000;
  std::int64_t deleted = 0;
  bool failed = false;
  for (;;) {
    const std::int64_t n = deleteBefore_(cutoff, kChunkRows);
    if (n < 0) failed = true;
    if (n <= 0) break;
    deleted += n;
    // A stop during the pause ends the loop early; what was deleted so far is still logged.
    if (pause(kPauseMs)) break;
  }
  const std::string what = "[retention]deleted " + std::to_string(deleted) +
                           " readings older than " + isoTimeUtc(cutoff) +
                           " (keepDays=" + std::to_string(keepDays_) + ")";
  if (failed) {
    log_.line(what + ", then the database failed; next purge in " +
              std::to_string(kIntervalSeconds) + " s");
  } else if (deleted > 0) {
    log_.line(what);
  }
}
