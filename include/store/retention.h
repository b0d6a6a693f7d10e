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

class Retention {
 public:
  // Readings deleted per statement, and the pause between two statements
  // that lets other writers through.
  static constexpr std::size_t kChunkRows = 1000;
  static constexpr int kPauseMs = 20;
  // Time between the start of one purge and the next.
  static constexpr int kIntervalSeconds = 600;

  // With keepDays > 0, starts the thread, which purges at once and then
  // every kIntervalSeconds; with 0 starts nothing. What `deleteBefore`
  // uses must outlive the object.
  // Its console lines go to `log`, which must outlive the object.
  Retention(DeleteReadings deleteBefore, int keepDays, LogSink& log = standardOutput());
  // Wakes the thread, lets it finish its current statement and joins it.
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

 private:
  void run();
  // Deletes every reading older than the cutoff of `nowMs`, chunk by chunk,
  // until none is left, the database fails or the object is stopped.
  void purge(std::int64_t nowMs);
  // Waits `ms` or until stopped; returns whether it was stopped.
  bool pause(int ms);

  const DeleteReadings deleteBefore_;
  const int keepDays_;
  LogSink& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
