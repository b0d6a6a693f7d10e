// Deadlines for database statements: a statement the server gives up on is
// ended in the database, and its outcome is known before anything is tried
// again.
//
// Without this, the only bound on a statement is the client library's read
// time-out: the client closes its link and moves on, while the database goes
// on running the statement (waiting for another writer's row lock, a bulk
// load, a full disk) and commits it later. A resend then stores it twice.
//
// With a deadline, the statement's own connection stays open. When the call
// has not returned by the deadline, the watch's thread sends
// `KILL QUERY <id>` for that connection from a connection of its own to the
// same database server. The database ends the statement (rolling it back)
// and answers it on its own connection with 1317 ("Query execution was
// interrupted"), or with its ordinary result when it finished first. Either
// way the reply that the caller gets is the statement's real outcome, so it
// is settled. Only when the database does not answer at all (frozen, gone)
// does the read time-out still end the wait, with an unknown outcome, as
// before.
//
// Layer: any statement path can use it (text statements, prepared ones, a
// LOAD DATA): arm a StatementDeadline on the connection around the blocking
// call, then ask gaveUp() with the call's error code.
//
// Thread safety: StatementWatch is safe to use from any thread. A
// StatementDeadline belongs to the thread that runs the statement.
#pragma once

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class StatementWatch {
 public:
  // Opens a connection to the database server `host`:`port` for the KILLs,
  // or returns null when it cannot.
  using Connect = std::function<MYSQL*(const std::string& host, unsigned int port)>;

  // Starts the watch's thread; `connect` is called on it, lazily.
  explicit StatementWatch(Connect connect);
  // Stops and joins the thread; a KILL under way is finished first.
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // Returns how many statements were killed since the start.
  std::uint64_t kills();

 private:
  friend class StatementDeadline;
  enum class State { armed, killing, killed, missed };
  struct Entry {
    unsigned long threadId = 0;
    std::string host;
    unsigned int port = 0;
    std::chrono::steady_clock::time_point due;
    State state = State::armed;
  };
  // Returns the entry's number; 0 when nothing was armed.
  std::uint64_t arm(MYSQL* conn, std::chrono::milliseconds wait);
  // Removes the entry, after waiting for a KILL under way; returns whether
  // the KILL was answered (the statement was ended by it, or was done).
  bool disarm(std::uint64_t number);
  void run();
  // Sends the KILL; returns whether the database accepted it.
  bool kill(const Entry& entry);

  Connect connect_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable killed_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
  std::uint64_t kills_ = 0;
  bool stopping_ = false;
  // Used by the thread only.
  MYSQL* side_ = nullptr;
  std::string sideHost_;
  unsigned int sidePort_ = 0;
  std::thread thread_;
};

// A deadline over the blocking calls made on one connection while it lives.
// Move-only in spirit: neither copied nor moved.
class StatementDeadline {
 public:
  // Arms the deadline: when it is still alive `wait` from now, the
  // statement running on `conn` is killed. A `wait` of zero or less, or a
  // connection that is not connected, arms nothing.
  StatementDeadline(StatementWatch& watch, MYSQL* conn, std::chrono::milliseconds wait);
  // Disarms; when a KILL is under way, waits until the database has
  // answered it, so that it can never reach a later statement of the
  // connection.
  ~StatementDeadline();
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;

  // Disarms now and returns whether the statement was given up on: it
  // failed with `code` 1317 (interrupted) after the deadline's KILL. The
  // statement then stored nothing: the database rolled it back.
  bool gaveUp(unsigned int code);

 private:
  StatementWatch& watch_;
  std::uint64_t number_;
  bool fired_ = false;
};

// Runs `sql` on `conn` as runText does (include/sqltext.h), under a deadline
// of `wait`. Returns 0 or the error code; `gaveUp` tells whether the
// statement was killed at the deadline (it then stored nothing).
unsigned int runTextWithin(StatementWatch& watch, MYSQL* conn, const std::string& sql,
                           std::chrono::milliseconds wait, bool& gaveUp);
