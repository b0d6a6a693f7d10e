/*
 * Compares the wall clock with the steady clock to notice when the wall clock is set. observe
 * tracks their difference, logs a jump beyond the tolerance and keeps the highest difference seen,
 * from which latest derives a time that does not fall back with the wall clock. The mutex guards
 * these offsets across threads.
 */
#include "util/clock.h"

#include <algorithm>
#include <chrono>
#include <utility>

ClockWatch::Clocks ClockWatch::systemClocks() {
  Clocks clocks;
  clocks.wallMs = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  clocks.steadyMs = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  };
  return clocks;
}

ClockWatch::ClockWatch(std::function<void(const std::string&)> log, Clocks clocks,
                       std::int64_t toleranceMs)
    : log_(std::move(log)), clocks_(std::move(clocks)), toleranceMs_(toleranceMs) {
  // Takes the first difference as the baseline; it cannot count as a step.
  observe(clocks_.wallMs());
}

void ClockWatch::observe(std::int64_t wallMs) {
  const std::int64_t offset = wallMs - clocks_.steadyMs();
  std::string line;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!seen_) {
      seen_ = true;
      offset_ = highestOffset_ = offset;
      return;
    }
    const std::int64_t step = offset - offset_;
    // Two readings taken on two threads a moment apart differ a little;
    // only a jump beyond the tolerance is a step of the clock.
    if (step > toleranceMs_ || step < -toleranceMs_) {
      line = "[Server log]wall clock stepped " + std::string(step > 0 ? "forward" : "back") +
             " by " + std::to_string(step > 0 ? step : -step) + " ms";
      if (step < 0)
        line += "; times of readings are still judged against the clock before the step";
    }
    // Slow corrections (a clock slewed by a time service) follow along.
    offset_ = offset;
    highestOffset_ = std::max(highestOffset_, offset);
  }
  // Called after the lock is released, so a slow log holds up no other thread and may itself use
  // this object.
  if (!line.empty() && log_) log_(line);
}

std::int64_t ClockWatch::wallNow() {
  const std::int64_t wall = clocks_.wallMs();
  observe(wall);
  return wall;
}

std::int64_t ClockWatch::latest(std::int64_t wallMs) {
  const std::int64_t steady = clocks_.steadyMs();
  const std::lock_guard<std::mutex> hold(mutex_);
  // With highestOffset_ 5000 and steady time 200, a wall clock set back to 1200 still yields 5200.
  return std::max(wallMs, steady + highestOffset_);
}
