/*
 * Limits how long statements may run by sending KILL QUERY for late ones over a separate
 * connection. A StatementDeadline arms an entry before its statement runs and disarms it
 * afterwards; the watch's single thread sleeps until the earliest due time and does the killing.
 * Entries, the stop flag and the kill count are shared under mutex_, while the side connection
 * belongs to that thread until it is joined.
 */
#include "store/deadline.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <utility>

#include "store/statements.h"

StatementWatch::StatementWatch(Connect connect) : connect_(std::move(connect)) {
  thread_ = std::thread([this] { run(); });
}

StatementWatch::~StatementWatch() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread uses side_ without the lock, so it must have ended before that connection is
  // closed.
  thread_.join();
  if (side_ != nullptr) mysql_close(side_);
}

std::uint64_t StatementWatch::kills() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return kills_;
}

// Returns the entry's number for disarm, or 0 when nothing was armed; the statement then runs
// unwatched.
std::uint64_t StatementWatch::arm(MYSQL* conn, std::chrono::milliseconds wait) {
  if (wait.count() <= 0 || conn == nullptr) return 0;
  const unsigned long id = mysql_thread_id(conn);
  if (id == 0) return 0;
  Entry entry;
  entry.threadId = id;
  const char* host = nullptr;
  unsigned int port = 0;
  if (mariadb_get_infov(conn, MARIADB_CONNECTION_HOST, &host) != 0 || host == nullptr) return 0;
  mariadb_get_infov(conn, MARIADB_CONNECTION_PORT, &port);
  entry.host = host;
  entry.port = port;
  entry.due = std::chrono::steady_clock::now() + wait;
  std::uint64_t number = 0;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return 0;
    number = ++next_;
    entries_.emplace(number, std::move(entry));
  }
  // The new entry may be due before the one the thread sleeps for, so it has to choose again.
  wake_.notify_all();
  return number;
}

bool StatementWatch::disarm(std::uint64_t number) {
  if (number == 0) return false;
  std::unique_lock<std::mutex> hold(mutex_);
  const auto it = entries_.find(number);
  if (it == entries_.end()) return false;
  // KILL QUERY names a connection, not a statement: returning while one is under way could let it
  // hit the next statement on this connection.
  killed_.wait(hold, [&it] { return it->second.state != State::killing; });
  const bool fired = it->second.state == State::killed;
  entries_.erase(it);
  return fired;
}

void StatementWatch::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    auto due = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.state == State::armed &&
          (due == entries_.end() || it->second.due < due->second.due))
        due = it;
    }
    if (due == entries_.end()) {
      wake_.wait(hold);
      continue;
    }
    // A copy: the entry may be disarmed and erased while this waits.
    const auto until = due->second.due;
    if (std::chrono::steady_clock::now() < until) {
      wake_.wait_until(hold, until);
      continue;
    }
    // The entry stays while it is being killed: its disarm waits for this.
    due->second.state = State::killing;
    // Working from a copy lets the lock go during the network calls, so other statements can be
    // armed and disarmed meanwhile.
    const Entry entry = due->second;
    hold.unlock();
    const bool done = kill(entry);
    hold.lock();
    due->second.state = done ? State::killed : State::missed;
    if (done) ++kills_;
    killed_.notify_all();
  }
}

bool StatementWatch::kill(const Entry& entry) {
  const std::string sql = "KILL QUERY " + std::to_string(entry.threadId);
  // The second attempt is for a side connection that broke in use: it is closed and opened anew
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (side_ != nullptr &&
        (sideHost_ != entry.host || sidePort_ != entry.port || closedWhileIdle(side_))) {
      mysql_close(side_);
      side_ = nullptr;
    }
    if (side_ == nullptr) {
      side_ = connect_(entry.host, entry.port);
      if (side_ == nullptr) return false;
      sideHost_ = entry.host;
      sidePort_ = entry.port;
    }
    const unsigned int code = runText(side_, sql);
    if (code == 0) return true;
    // The statement's connection is gone already: nothing left to end.
    if (code == ER_NO_SUCH_THREAD) return false;
    mysql_close(side_);
    side_ = nullptr;
  }
  return false;
}

StatementDeadline::StatementDeadline(StatementWatch& watch, MYSQL* conn,
                                     std::chrono::milliseconds wait)
    : watch_(watch), number_(watch.arm(conn, wait)) {}

StatementDeadline::~StatementDeadline() {
  if (number_ != 0) watch_.disarm(number_);
}

// True only if the KILL was accepted and the statement ended as interrupted; one that finished
// with code 0 just before the KILL counts as completed. The first call disarms, and fired_ keeps
// the answer for later calls.
bool StatementDeadline::gaveUp(unsigned int code) {
  if (number_ != 0) {
    fired_ = watch_.disarm(number_);
    number_ = 0;
  }
  return fired_ && code == ER_QUERY_INTERRUPTED;
}

unsigned int runTextWithin(StatementWatch& watch, MYSQL* conn, const std::string& sql,
                           std::chrono::milliseconds wait, bool& gaveUp) {
  StatementDeadline deadline(watch, conn, wait);
  const unsigned int code = runText(conn, sql);
  gaveUp = deadline.gaveUp(code);
  return code;
}
