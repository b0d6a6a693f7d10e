#include "store/gate.h"

#include <algorithm>

OperationGate::OperationGate(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

void OperationGate::enter() {
  std::unique_lock<std::mutex> hold(lock_);
  if (inside_ < limit_ && waiting_.empty()) {
    ++inside_;
    return;
  }
  Waiter self;
  waiting_.push_back(&self);
  self.admitted.wait(hold, [&self] { return self.ready; });
}

bool OperationGate::enterWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(lock_);
  if (inside_ < limit_ && waiting_.empty()) {
    ++inside_;
    return true;
  }
  Waiter self;
  waiting_.push_back(&self);
  if (self.admitted.wait_for(hold, wait, [&self] { return self.ready; })) return true;
  // Not handed a place in time: leave the line. (A place handed over at the
  // last moment sets ready under this lock, which the wait has seen.)
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
  return false;
}

std::size_t OperationGate::waiting() {
  const std::lock_guard<std::mutex> hold(lock_);
  return waiting_.size();
}

void OperationGate::leave() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (waiting_.empty()) {
    --inside_;
    return;
  }
  // The place goes straight to the first waiter, so none can overtake it.
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->ready = true;
  next->admitted.notify_one();
}
