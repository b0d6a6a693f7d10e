#include "workers.h"

#include <algorithm>
#include <utility>

std::size_t Workers::usualCount() {
  const unsigned int hardware = std::thread::hardware_concurrency();
  return std::max(8u, hardware > 0 ? hardware - 1 : 0u);
}

Workers::Workers(std::size_t resident, std::size_t ceiling, std::chrono::milliseconds linger)
    : resident_(resident), ceiling_(std::max(resident, ceiling)), linger_(linger) {
  const std::lock_guard<std::mutex> hold(mutex_);
  for (std::size_t i = 0; i < resident_; ++i) startThread();
}

Workers::~Workers() { shutdown(); }

void Workers::startThread() {
  // The thread learns its own place in the list so that it can move itself
  // to finished_ when it ends; it cannot look before the lock is released.
  const auto self = threads_.emplace(threads_.end());
  *self = std::thread(&Workers::work, this, self);
}

void Workers::enqueue(std::function<void()> fn) {
  std::list<std::thread> done;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(fn));
    // An idle thread already woken for an earlier task still counts as idle
    // until it takes that task, so compare with every queued task.
    if (idle_ < tasks_.size() && threads_.size() < ceiling_) startThread();
    done.splice(done.end(), finished_);
  }
  ready_.notify_one();
  for (std::thread& t : done) t.join();
}

void Workers::shutdown() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (;;) {
    std::list<std::thread> done;
    bool all = false;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      gone_.wait(hold, [&] { return !finished_.empty() || threads_.empty(); });
      done.splice(done.end(), finished_);
      all = threads_.empty();
    }
    for (std::thread& t : done) t.join();
    if (all) return;
  }
}

std::size_t Workers::threadCount() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return threads_.size();
}

void Workers::work(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = ready_.wait_for(hold, linger_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      hold.unlock();
      task();
      task = nullptr;
      hold.lock();
      continue;
    }
    if (stopping_) break;
    if (!woken && threads_.size() > resident_) break;
  }
  finished_.splice(finished_.end(), threads_, self);
  gone_.notify_all();
}
