#include "store/retention.h"

#include <chrono>
#include <utility>

#include "store/statements.h"
#include "tools.h"

Retention::Retention(DeleteReadings deleteBefore, int keepDays, LogSink& log)
    : deleteBefore_(std::move(deleteBefore)), keepDays_(keepDays), log_(log) {
  if (keepDays_ > 0) thread_ = std::thread([this] { run(); });
}

Retention::~Retention() {
  {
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
    timeb t;
    purge(getTimeStamp(t));
  } while (!pause(kIntervalSeconds * 1000));
}

void Retention::purge(std::int64_t nowMs) {
  const std::int64_t cutoff = nowMs - static_cast<std::int64_t>(keepDays_) * 86400000;
  std::int64_t deleted = 0;
  bool failed = false;
  for (;;) {
    const std::int64_t n = deleteBefore_(cutoff, kChunkRows);
    if (n < 0) failed = true;
    if (n <= 0) break;
    deleted += n;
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
