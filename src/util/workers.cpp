#include "util/workers.h"

#include <algorithm>
#include <thread>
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

void* Workers::run(void* thread) {
  Thread* self = static_cast<Thread*>(thread);
  self->owner->work(self->self);
  return nullptr;
}

bool Workers::startThread() {
  // The thread learns its own place in the list so that it can move itself
  // to finished_ when it ends; it cannot look before the lock is released.
  const auto self = threads_.emplace(threads_.end());
  self->owner = this;
  self->self = self;
  pthread_attr_t attributes;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, kStackBytes) == 0 &&
              pthread_create(&self->handle, &attributes, &Workers::run, &*self) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    threads_.erase(self);
    ++failedStarts_;
    shortOfThreads_ = true;
  }
  return started;
}

void Workers::join(std::list<Thread>& done) {
  for (Thread& t : done) pthread_join(t.handle, nullptr);
  done.clear();
}

void Workers::enqueue(std::function<void()> fn) {
  std::list<Thread> done;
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
  join(done);
}

void Workers::shutdown() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (;;) {
    std::list<Thread> done;
    bool all = false;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      gone_.wait(hold, [&] { return !finished_.empty() || threads_.empty(); });
      done.splice(done.end(), finished_);
      all = threads_.empty();
      // Tasks that no thread could take (every start failed) are dropped
      // here; their owners release what they hold.
      if (all) tasks_.clear();
    }
    join(done);
    if (all) return;
  }
}

std::size_t Workers::threadCount() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return threads_.size();
}

std::size_t Workers::failedStarts() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return failedStarts_;
}

void Workers::work(std::list<Thread>::iterator self) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    ++idle_;
    // Once a start has failed, the extra threads end as soon as they are
    // idle: their stacks (and the memory each keeps for its own next
    // allocations) would otherwise fill the address space for the whole
    // linger, and new connections would find no memory to be served with.
    const std::chrono::milliseconds linger =
        shortOfThreads_ ? std::chrono::milliseconds(0) : linger_;
    const bool woken = ready_.wait_for(hold, linger, [&] { return !tasks_.empty() || stopping_; });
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
  if (threads_.size() <= resident_) shortOfThreads_ = false;
  gone_.notify_all();
}
