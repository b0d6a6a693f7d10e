// The pool of MySQL connections to the schema `kiv`: its growth, the
// database servers of a cluster it falls back on (and the thread that moves
// it back), the statements prepared on each connection, and the gate that
// bounds the operations at once. Operations borrow through a
// ConnectionLease (store/lease.h). Nothing here writes to the console but
// the pool's own lines.
//
// Thread safety: every member function is safe to call from any thread; the
// pool's own lock guards its stacks and maps. A borrowed connection belongs
// to one thread until it is given back.
#pragma once

#include <mysql.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stack>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/settings.h"
#include "store/deadline.h"
#include "store/gate.h"
#include "util/log.h"

// Time-outs of every database connection. A database that stops answering
// (frozen, or its machine gone without a reset) fails a connect after
// kConnectTimeoutSeconds and a statement after kReadTimeoutSeconds without a
// reply (kWriteTimeoutSeconds while sending), with a connection error, as a
// dropped link does; the client library waits once, without retries.
inline constexpr unsigned int kConnectTimeoutSeconds = 3;
inline constexpr unsigned int kReadTimeoutSeconds = 5;
inline constexpr unsigned int kWriteTimeoutSeconds = 5;

// How many database operations run at once at most. The pool grows with the
// number of connections out at once, to 20, 44, 92, 188, ... connections; 28
// is the most that leave it at 44, the size that the library's 14 worker
// threads (on 15 hardware threads) used to reach, far under the 151
// connections a MySQL server accepts by default. In the benchmark
// (docs/INGEST.md) 60 at once stored no more readings per second and
// had a longer tail.
inline constexpr std::size_t kOperationsAtOnce = 28;

// How long a statement that stores readings may run before the server gives
// up on it and ends it in the database (store/deadline.h): under the read
// time-out, so that the KILL and its answer come before the client library
// would drop the link. config.txt's `statementWaitMs` sets another.
inline constexpr std::chrono::milliseconds kStatementWait{4000};

class SQLconnectPool {
 public:
  // Keeps the five pointers (not copies: they must outlive the pool) and
  // opens 8 connections. A connection that cannot be opened stays in the pool
  // and is opened again when it is first used.
  SQLconnectPool(const char* host, const char* port, const char* user, const char* password,
                 const char* table, LogSink& log = standardOutput());

  // As above, with other servers of the same database cluster to fall back
  // on, in order of preference. While the first server (host, port) refuses
  // connections or is not ready, connections are opened to the next one that
  // takes them; an owned thread looks at the servers once a second and moves
  // the pool back to the first one that is ready. Each move prints one
  // console line. With no fallbacks this is the constructor above and no
  // thread runs.
  // The pool's console lines go to `log`, which must outlive the pool.
  SQLconnectPool(const char* host, const char* port, const char* user, const char* password,
                 const char* table, std::vector<DatabaseAddress> fallbacks,
                 LogSink& log = standardOutput());

  // Stops the thread that looks at the servers, waits until every borrowed
  // connection is back, closes them all and prints the release lines.
  ~SQLconnectPool();

  SQLconnectPool(const SQLconnectPool&) = delete;
  SQLconnectPool& operator=(const SQLconnectPool&) = delete;

  // Returns the most recently given-back idle connection, first doubling the
  // pool (and printing its new size) when half or fewer of the target are
  // idle. Never returns null; waits while another thread holds the pool's
  // lock.
  MYSQL* applySQLConnect();
  // The same; `isbusy` is the process-wide flag that callers have always
  // passed, and the pool's own lock is taken instead.
  MYSQL* applySQLConnect(std::atomic<bool>& isbusy);

  // Gives back a connection that applySQLConnect returned.
  void unapplySQLConnect(MYSQL* input);

  // Replaces a borrowed connection whose link the database dropped by a newly
  // opened one, which stays borrowed; closes the old handle. Returns the new
  // handle (never null).
  MYSQL* reopenSQLConnect(MYSQL* input);

  // Returns the statement `sql` prepared on `conn`, a connection borrowed
  // from this pool, preparing it on first use and keeping it until the
  // connection is closed. Returns null when the prepare fails, with the
  // client library's error code in `error`; also when the database has
  // closed the connection since its last statement, with the code
  // CR_SERVER_GONE_ERROR, having sent nothing.
  MYSQL_STMT* preparedStatement(MYSQL* conn, const std::string& sql, unsigned int& error);

  // Returns whether `conn`, a borrowed connection, is linked to another
  // server than the one that new connections go to now (it should be opened
  // anew).
  bool elsewhere(MYSQL* conn);

  // Tells the pool that the server behind `conn`, a borrowed connection,
  // answered "not ready" (1047). Returns true when there is another server
  // to try, which new connections then go to.
  bool notReady(MYSQL* conn);

  // Returns the server that new connections go to now.
  DatabaseAddress currentAddress() const;

  // The gate that every ConnectionLease passes (kOperationsAtOnce places).
  OperationGate& operations() { return operations_; }
  // The gate that heavy reads pass first (kHeavyReadsAtOnce places; see
  // HeavyReadPlace in store/lease.h).
  OperationGate& heavyReads() { return heavyReads_; }

  // The watch that ends statements given up on (store/deadline.h), with a
  // connection of its own, and how long a statement that stores readings
  // may take (kStatementWait unless set).
  StatementWatch& watch() { return *watch_; }
  std::chrono::milliseconds statementWait() const {
    return std::chrono::milliseconds(statementWaitMs_.load());
  }
  // Sets the wait for statements that store readings; at least 1 ms.
  void setStatementWait(std::chrono::milliseconds wait) {
    statementWaitMs_.store(wait.count() < 1 ? 1 : static_cast<long long>(wait.count()));
  }

  // The turn of bulk loads (LOAD DATA into kiv.nodedata): one at a time.
  // Such a load takes the table's AUTO-INC lock for its whole statement
  // (the `id` column is AUTO_INCREMENT; innodb_autoinc_lock_mode 1), so the
  // database runs them one after another anyway; loads queued there also
  // hold up every single-row INSERT of the table behind all of them, while
  // loads queued here leave such an INSERT at most one load to wait for.
  std::timed_mutex& loadTurn() { return loadTurn_; }

  // Returns the idle, busy and target counts, read under the lock.
  std::size_t idleCount();
  std::size_t busyCount();
  int targetSize();

 private:
  // Returns a handle with the connection options (the time-outs, connecting
  // after `connectTimeout` seconds) set but not yet connected (null when
  // mysql_init fails).
  static MYSQL* newHandle(unsigned int connectTimeout = kConnectTimeoutSeconds);
  // Opens a connection to the current server or, failing that, to the next
  // one that takes it; `address` gets the index of the server it is linked
  // to (the current one when none took it).
  MYSQL* openConnection(std::size_t& address);
  // Makes `to` the current server if `from` still is, with one console line
  // saying `why` `from` is left (null: `to` is preferred and ready again).
  void moveTo(std::size_t to, std::size_t from, const char* why);
  // Every second until the pool ends: moves to the first ready server.
  void watchServers();
  void lock();
  void unlock();
  using StatementsByText = std::unordered_map<std::string, MYSQL_STMT*>;
  // Removes and returns the statements prepared on `conn`; the caller holds
  // the pool lock.
  StatementsByText takeStatements(MYSQL* conn);
  // Frees statements whose connection has been closed.
  static void closeAll(const StatementsByText& statements);

  std::unordered_set<MYSQL*> SQLconnectBusySet;
  std::stack<MYSQL*, std::deque<MYSQL*>> SQLconnectPoolStack;
  LogSink& log_;
  std::int32_t Connectsize;
  const char* HOST;
  const char* USER;
  const char* PASSWORD;
  const char* TABLE;
  const char* SQL_PORT;
  // Statements prepared on each open connection, by statement text; guarded
  // by the pool lock, but a statement is used only by the connection's
  // borrower.
  std::unordered_map<MYSQL*, StatementsByText> prepared_;
  // Handles added by growth that have not been connected yet: growth only
  // creates them under the lock, and the borrower connects its own outside
  // it, so that a database that does not answer holds up no one else.
  std::unordered_set<MYSQL*> unconnected_;
  OperationGate operations_;
  OperationGate heavyReads_;
  // The servers in order of preference: (HOST, SQL_PORT) first.
  std::vector<DatabaseAddress> addresses_;
  std::atomic<std::size_t> current_{0};
  // The server each open connection is linked to; guarded by the pool lock.
  std::unordered_map<MYSQL*, std::size_t> addressOf_;
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool stopping_ = false;
  std::thread watcher_;
  // The pool's own lock over the stacks and maps above.
  std::atomic<bool> busy_{false};
  std::atomic<long long> statementWaitMs_{kStatementWait.count()};
  std::timed_mutex loadTurn_;
  // Last, so that it is destroyed first, after every lease is back.
  std::unique_ptr<StatementWatch> watch_;
};
