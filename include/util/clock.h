// The server's view of time: the wall clock as the system gives it, and a
// bound for "now" that a step of the wall clock cannot pull back.
//
// A node's own time (`time=` in a batch) is refused when it lies too far in
// the future. Judged against the wall clock alone, a server whose clock is
// stepped back by an hour refuses every correct reading as "in the future".
// The bound here is the monotonic time since start plus the largest
// difference between the wall clock and the monotonic clock seen so far: it
// moves forward with the monotonic clock, follows a wall clock that steps
// forward, and ignores one that steps back. (A wall clock that was ahead
// and is then set right keeps the bound ahead: the check is then lenient,
// never wrong about a correct reading.)
//
// Each reading of the wall clock is compared with what the monotonic clock
// says it should be; a difference of more than the tolerance is a step, told
// once on the console ("[Server log]wall clock stepped ...").
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The earliest time a reading may carry: 2000-01-01T00:00:00Z. Earlier ones
// (time=0, an `ago` equal to now) are a node without a set clock.
inline constexpr std::int64_t kEarliestReadingMs = 946684800000;

class ClockWatch {
 public:
  // The clocks read, in milliseconds: the wall clock since the epoch, and a
  // monotonic clock from any origin. The seam is there for tests, which
  // cannot step the machine's clock; the server uses systemClocks().
  struct Clocks {
    std::function<std::int64_t()> wallMs;
    std::function<std::int64_t()> steadyMs;
  };
  static Clocks systemClocks();

  // `log` gets one line per step seen (without its line end); a step is a
  // difference of more than `toleranceMs` between the two clocks' progress.
  explicit ClockWatch(std::function<void(const std::string&)> log, Clocks clocks = systemClocks(),
                      std::int64_t toleranceMs = 2000);

  // Notes a wall-clock reading `wallMs` taken just now (for example the
  // arrival stamp of a reading), telling a step on the console.
  void observe(std::int64_t wallMs);

  // Reads the wall clock, notes it (as observe) and returns it.
  std::int64_t wallNow();

  // Returns the bound for "now": never less than `wallMs` (a reading just
  // taken) nor than the bound returned before.
  std::int64_t latest(std::int64_t wallMs);

 private:
  std::function<void(const std::string&)> log_;
  Clocks clocks_;
  const std::int64_t toleranceMs_;
  std::mutex mutex_;
  bool seen_ = false;
  // wall - steady of the last reading, and the largest one seen.
  std::int64_t offset_ = 0;
  std::int64_t highestOffset_ = 0;
};
