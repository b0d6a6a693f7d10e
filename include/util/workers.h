// The HTTP server's worker threads.
//
// The library serves each accepted connection on one worker thread for as
// long as the connection lasts (up to the keep-alive count of requests), and
// a connection that sends half a request holds its worker until the 5-second
// read time-out. With a fixed number of workers, that many stalled clients
// make every other client wait in the queue behind them. Workers therefore
// keeps the library's usual number of threads and adds one whenever a
// connection arrives while every thread is busy, up to a ceiling; threads
// beyond the usual number end after they have been idle for a while (at
// once while a thread start has failed, so that their stacks go back).
//
// Each thread runs on a small stack of its own size (kStackBytes) instead of
// the system's 8 MiB, so that a thousand threads reserve little address
// space. A thread that cannot be started (no memory, a thread limit) is not
// an error: its task stays queued for the next free thread.
//
// Thread safety: enqueue and shutdown may be called from any thread; the
// server calls enqueue from its accepting thread and shutdown once when
// listening ends.
#pragma once

#include <httplib.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

class Workers : public httplib::TaskQueue {
 public:
  // The library's own count: max(8, hardware threads - 1).
  static std::size_t usualCount();

  // Connections served at once by default: a stalled client holds one thread
  // for up to the read and keep-alive time-outs, so it takes this many of
  // them to keep a new client waiting.
  static constexpr std::size_t kDefaultCeiling = 1024;

  // The stack of every worker thread; the sanitizers need room for their
  // own frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kStackBytes = 4u << 20;
#else
  static constexpr std::size_t kStackBytes = 512u << 10;
#endif

  // Starts `resident` threads that stay for the queue's whole life; up to
  // `ceiling` threads run at once (at least `resident`). A thread above
  // `resident` ends after `linger` without a task.
  explicit Workers(std::size_t resident = usualCount(), std::size_t ceiling = kDefaultCeiling,
                   std::chrono::milliseconds linger = std::chrono::seconds(10));

  // Calls shutdown.
  ~Workers() override;

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `fn`; starts a thread for it when none is free and the ceiling
  // allows. When that thread cannot be started, `fn` waits for a running
  // thread. Never blocks on running tasks. Tasks queued after shutdown are
  // dropped.
  void enqueue(std::function<void()> fn) override;

  // Runs every queued task, then ends and joins every thread. A second call
  // does nothing.
  void shutdown() override;

  // Returns the number of threads now running (busy or idle).
  std::size_t threadCount();

  // Returns how many threads could not be started so far.
  std::size_t failedStarts();

 private:
  struct Thread {
    pthread_t handle{};
    Workers* owner = nullptr;
    std::list<Thread>::iterator self;
  };
  static void* run(void* thread);
  void work(std::list<Thread>::iterator self);
  // Starts one thread; false (and nothing started) when the system refuses.
  bool startThread();
  static void join(std::list<Thread>& done);

  const std::size_t resident_;
  const std::size_t ceiling_;
  const std::chrono::milliseconds linger_;

  std::mutex mutex_;
  std::condition_variable ready_;
  // Told when a thread ends.
  std::condition_variable gone_;
  std::deque<std::function<void()>> tasks_;
  std::list<Thread> threads_;
  // Threads that have left their loop and wait to be joined.
  std::list<Thread> finished_;
  std::size_t idle_ = 0;
  std::size_t failedStarts_ = 0;
  // A start failed since the threads were last down to the resident ones:
  // extra threads then end without lingering.
  bool shortOfThreads_ = false;
  bool stopping_ = false;
};
