// The operation gate: at most a fixed number of callers at once, the others
// let through in the order in which they came.
//
// Thread safety: safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

// Lets at most a fixed number of callers through at once; the others wait
// and are let through in the order in which they came. Safe to use from any
// thread.
class OperationGate {
 public:
  // `limit` is at least 1.
  explicit OperationGate(std::size_t limit);
  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // Waits, without spinning, until a place is free and takes it.
  void enter();
  // As enter(), but waits at most `wait`; returns false, holding no place,
  // when none became free in time.
  bool enterWithin(std::chrono::milliseconds wait);
  // Gives back a place taken by enter(); the longest waiter gets it.
  void leave();

  std::size_t limit() const { return limit_; }
  // Returns how many callers wait in enter().
  std::size_t waiting();

 private:
  struct Waiter {
    std::condition_variable admitted;
    bool ready = false;
  };
  const std::size_t limit_;
  std::mutex lock_;
  std::size_t inside_ = 0;
  std::deque<Waiter*> waiting_;
};

// How many heavy reads (charts, export pages: reads whose size the data
// decides) hold a database operation at once at most; the others wait at a
// gate of their own, so that however many readers come, the operation gate's
// other places stay for everything else, the writes first of all.
inline constexpr std::size_t kHeavyReadsAtOnce = 8;
// How long a heavy read waits for its place before it fails as if the
// database were unavailable.
inline constexpr std::chrono::milliseconds kHeavyReadWait{30000};
