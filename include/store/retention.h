// Retention: with the optional config.txt setting `keepDays`, a background
// thread deletes readings whose receiveTime is older than that many days,
// in small chunks, and prints one console line per purge that deleted
// anything or failed. Without the setting every reading is kept.
//
// Thread safety: the config functions are pure. A Retention object is
// created and destroyed by one thread (main); its own thread is the only
// other user of its state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "util/log.h"

// Deletes at most `maxRows` readings older than `cutoffMs`; returns how many,
// or -1 when the database failed. The chart reads own the deletes
// (deleteReadingsBefore in charts/series.h, which keeps the summaries
// right); the server hands that function over (app/services.h).
using DeleteReadings = std::function<std::int64_t(std::int64_t cutoffMs, std::size_t maxRows)>;

// Reads the newest stored reading's time into `newestMs`: returns 1, or 0
// when none is stored, -1 when the database failed.
using NewestReading = std::function<int(std::int64_t& newestMs)>;

class SQLconnectPool;

// The NewestReading of the readings in `pool`'s database, archived ones
// included: one row per node from the clustered key, and its last block.
int newestReadingTime(SQLconnectPool& pool, std::int64_t& newestMs);

// The time that retention counts `keepDays` back from. A clock that jumps
// forward must delete nothing recent, so the reference is the smallest of
// the wall clock, the newest reading stored, and the previous reference
// plus the monotonic time since: it never runs ahead of the data, and never
// faster than real time, whatever the wall clock or readings stamped by it
// say after a jump. A reference that started low (every node silent for a
// while) stays low while the process runs: retention then keeps more, never
// less. Used by one thread.
class RetentionReference {
 public:
  // Returns the reference for a purge at wall-clock time `nowMs` and
  // monotonic time `steadyMs`, with `newestMs` the newest stored reading's
  // time (`hasNewest` false when none is stored: nothing to delete, and the
  // reference is not taken as a start).
  std::int64_t next(std::int64_t nowMs, bool hasNewest, std::int64_t newestMs,
                    std::int64_t steadyMs);

 private:
  bool started_ = false;
  std::int64_t reference_ = 0;
  std::int64_t at_ = 0;
};

class Retention {
 public:
  // Readings deleted per statement, and the pause between two statements
  // that lets other writers through.
  static constexpr std::size_t kChunkRows = 1000;
  static constexpr int kPauseMs = 20;
  // Time between the start of one purge and the next.
  static constexpr int kIntervalSeconds = 600;

  // With keepDays > 0, starts the thread, which purges at once and then
  // every kIntervalSeconds; with 0 starts nothing. What `deleteBefore` and
  // `newest` use must outlive the object. Its console lines go to `log`,
  // which must outlive the object. The wall clock is read from `wallMs`
  // (the machine's when empty): a seam for tests, which cannot step the
  // machine's clock.
  Retention(DeleteReadings deleteBefore, NewestReading newest, int keepDays,
            LogSink& log = standardOutput(), std::function<std::int64_t()> wallMs = nullptr);
  // Wakes the thread, lets it finish its current statement and joins it.
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

 private:
  void run();
  // Deletes every reading older than keepDays before the reference
  // (RetentionReference) of `nowMs`, chunk by chunk, until none is left, the
  // database fails or the object is stopped. Deletes nothing when the
  // newest reading cannot be read.
  void purge(std::int64_t nowMs);
  // Waits `ms` or until stopped; returns whether it was stopped.
  bool pause(int ms);

  const DeleteReadings deleteBefore_;
  const int keepDays_;
  const NewestReading newest_;
  LogSink& log_;
  std::function<std::int64_t()> wallMs_;
  RetentionReference reference_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
