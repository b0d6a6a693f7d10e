// The database layer: the pool of MySQL connections, the data operations on
// the schema `kiv` and the two status reports.
//
// Every operation borrows exactly one connection through a ConnectionLease,
// runs its statements on it and gives it back on every path. A statement that
// fails counts as one that returned no rows, except where an operation's
// result says otherwise (SQLWrite and SQLBindName report whether the row was
// stored). Nothing here writes to the console except the pool's own lines.
//
// Thread safety: every function and the pool's borrow and give-back are safe
// to call from any worker thread at once. A borrowed connection belongs to
// one thread until it is given back.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "json.h"

// The flag of the pool lock, shared by every database operation.
extern std::atomic<bool> isbusy;

class GroupCommit;

// Time-outs of every database connection. A database that stops answering
// (frozen, or its machine gone without a reset) fails a connect after
// kConnectTimeoutSeconds and a statement after kReadTimeoutSeconds without a
// reply (kWriteTimeoutSeconds while sending), with a connection error, as a
// dropped link does; the client library waits once, without retries.
inline constexpr unsigned int kConnectTimeoutSeconds = 3;
inline constexpr unsigned int kReadTimeoutSeconds = 5;
inline constexpr unsigned int kWriteTimeoutSeconds = 5;

// How long an operation waits for a place at the operation gate before it
// gives up as if the database were unreachable: with the database frozen,
// the operations inside hold their places until their time-outs, and the
// callers behind them would otherwise queue for as long as it stays frozen.
inline constexpr std::chrono::milliseconds kLeaseWait{3000};

// Returns whether `code` is a refusal of a row for what it holds (strict
// mode's refusals of an empty or non-numeric quantity, say).
bool isContentError(unsigned int code);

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

// How many database operations run at once at most. The pool grows with the
// number of connections out at once, to 20, 44, 92, 188, ... connections; 28
// is the most that leave it at 44, the size that the library's 14 worker
// threads (on 15 hardware threads) used to reach, far under the 151
// connections a MySQL server accepts by default. In the benchmark
// (docs/INGEST.md) 60 at once stored no more readings per second and
// had a longer tail.
inline constexpr std::size_t kOperationsAtOnce = 28;

// DatabaseAddress, a database server that the pool may connect to, is
// declared with the settings (config/settings.h).

class SQLconnectPool {
 public:
  // Keeps the five pointers (not copies: they must outlive the pool) and
  // opens 8 connections. A connection that cannot be opened stays in the pool
  // and is opened again when it is first used.
  SQLconnectPool(const char* host, const char* port, const char* user, const char* password,
                 const char* table);

  // As above, with other servers of the same database cluster to fall back
  // on, in order of preference. While the first server (host, port) refuses
  // connections or is not ready, connections are opened to the next one that
  // takes them; an owned thread looks at the servers once a second and moves
  // the pool back to the first one that is ready. Each move prints one
  // console line. With no fallbacks this is the constructor above and no
  // thread runs.
  SQLconnectPool(const char* host, const char* port, const char* user, const char* password,
                 const char* table, std::vector<DatabaseAddress> fallbacks);

  // Stops the thread that looks at the servers, waits until every borrowed
  // connection is back, closes them all and prints the release lines.
  ~SQLconnectPool();

  SQLconnectPool(const SQLconnectPool&) = delete;
  SQLconnectPool& operator=(const SQLconnectPool&) = delete;

  // Returns the most recently given-back idle connection, first doubling the
  // pool (and printing its new size) when half or fewer of the target are
  // idle. Never returns null; waits while another thread holds the lock.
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

  // The group commit of readings that SQLWrite goes through (include/commit.h).
  GroupCommit& commits() { return *commits_; }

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
  // The servers in order of preference: (HOST, SQL_PORT) first.
  std::vector<DatabaseAddress> addresses_;
  std::atomic<std::size_t> current_{0};
  // The server each open connection is linked to; guarded by the pool lock.
  std::unordered_map<MYSQL*, std::size_t> addressOf_;
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool stopping_ = false;
  std::thread watcher_;
  std::unique_ptr<GroupCommit> commits_;
};

// A borrowed connection: given back when the lease ends. Move-only.
//
// A lease first waits at the pool's operation gate, so that however many
// HTTP connections the server serves, at most kOperationsAtOnce operations
// borrow at a time and the pool grows no further than that needs. Lock
// order: the registration lock, then the gate, then the pool lock. One
// thread must not hold more leases at once than the gate has places.
//
// The wait at the gate lasts at most kLeaseWait. A lease that got no place
// is not admitted: it holds a handle of its own that was never connected, so
// every statement on it fails at once with CR_SERVER_GONE_ERROR (as on a
// dropped link, having sent nothing), reopen() leaves it so, and nothing of
// the pool is taken.
class ConnectionLease {
 public:
  ConnectionLease(SQLconnectPool& pool, std::atomic<bool>& isbusy);
  ~ConnectionLease();
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ConnectionLease& operator=(ConnectionLease&&) = delete;

  MYSQL* get() const { return connection_; }

  // Returns whether the lease got a place at the gate and a pooled
  // connection.
  bool admitted() const { return admitted_; }

  // Opens the lease's connection anew after the database dropped it; does
  // nothing for a lease that was not admitted.
  void reopen();

  // After a "not ready" answer: opens the connection anew on another server
  // when the pool has one; returns whether it did.
  bool notReady();

  // Returns the statement `sql` prepared on the lease's connection, as
  // SQLconnectPool::preparedStatement does. The statement stays the pool's.
  MYSQL_STMT* prepared(const std::string& sql, unsigned int& error);

 private:
  SQLconnectPool* pool_;
  MYSQL* connection_;
  bool admitted_ = false;
};

// What became of a statement that stores data.
struct StoreOutcome {
  enum class Kind { stored, refused, unavailable };
  Kind kind = Kind::unavailable;
  // One line for the client when not stored.
  std::string reason;
  bool stored() const { return kind == Kind::stored; }
};

// Returns whether a client error code means the link to the database is
// gone (or never came up), so the connection must be opened anew.
bool isConnectionError(unsigned int code);

// Returns a parameter that binds `text` (and `length`, which must outlive
// the execute) as a string.
MYSQL_BIND textParameter(const std::string& text, unsigned long& length);

// Inserts one reading from the entries receiveTime, Nodename, airPressure,
// lumen and humidity of `rec_c` (absent ones as empty text), through the
// pool's group commit: readings posted at the same time share one multi-row
// INSERT (include/commit.h), and this returns once the reading's own batch is
// committed. Returns `refused` when the database rejects the row's content
// (an empty or non-numeric quantity, say) or the entry readingId is not a
// decimal number from 1 to 999999999999999999, and `unavailable` when the
// database cannot be reached or fails otherwise. When the link drops after
// the insert went out, the insert is repeated on a fresh link (for up to 10 s
// while the database is away) until the database says whether it holds the
// reading, so that `stored` and only `stored` means the row is there exactly
// once; "reading may not be stored" is the reply when it never says. A
// reading with a readingId that the same Nodename has already stored is
// answered `stored` and not stored again, so that a node may retry after
// such a reply.
StoreOutcome SQLWrite(SQLconnectPool& pool, Record rec_c, std::atomic<bool>& isbusy);

// Returns whether `error`, a MySQL error code, is a transient refusal of a
// database cluster that another attempt of the same transaction can get
// past: 1213 (deadlock, or a write set that lost certification), 1047 (the
// node is not ready, e.g. while it rejoins), 1205 (lock wait time-out) and
// 1317 (a statement interrupted, as a cluster node interrupts one that
// conflicts with a write set of another node). In each case the database
// rolled the transaction back: nothing of it is stored.
bool isTransientConflict(unsigned int error);

// Deletes every stored reading; registrations stay. Returns false when the
// database failed (nothing, or not everything, was deleted). On a Galera
// cluster it deletes the readings that arrived before the call in short
// batches, each tried again a bounded number of times when it loses a
// conflict with readings that other nodes store meanwhile.
bool SQLClear(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Returns "ESP" followed by the number of registrations, or the empty text
// when the count cannot be read (after a bounded number of attempts through
// transient conflicts). Registers nothing.
std::string SQLNewName(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Registers `name` with the time `createtime`. Returns `stored` when the row
// was inserted, `refused` when the name is taken already or another registration of it
// won a conflict (1062, 1213, 1317), and `unavailable` when the
// database cannot be reached or fails otherwise. A node that is not ready
// or a lock wait time-out is tried again a bounded number of times. When
// `error` is not null it receives the database's code of the last attempt
// (0 when stored): 1062 alone says that the name is somebody's; after a
// conflict the same name may still be free.
StoreOutcome SQLBindName(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::int64_t createtime,
                         std::string name, unsigned int* error = nullptr);

// Appends the arrival times and the values of the quantity `DATAname`
// (airPressure, lumen or humidity; any other name runs no statement) of
// every reading of `Nodename`, comma-separated, to the two texts. A failed
// statement appends nothing.
void SQLGetData(SQLconnectPool& pool, std::string DATAname, std::string Nodename,
                std::string& receiveTimeLists, std::string& dataLists, std::atomic<bool>& isbusy);

// Returns the registered names in the order the database gives them; none
// when there are none or the statement fails.
std::vector<std::string> SQLGetNodeNames(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Returns the registered names, each in double quotes, joined by ",";
// the empty text when there are none or the statement fails.
std::string SQLGetNodeNameList(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Returns the left status report: settings, node counts, life status,
// number of readings and averages per node. Failed statements leave their
// sections empty.
std::string GetstatusLeft(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::string SQLserverip,
                          std::string SQLserverPort, std::string serverPort);

// Returns the right status report: the registration time of ESP0, ESP1, ...
// up to the number of registrations. A failed count gives the header alone.
std::string GetstatusRight(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::string SQLserverip,
                           std::string SQLserverPort, std::string serverPort);
