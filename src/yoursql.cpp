#include "yoursql.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "charts/series.h"
#include "ingest/group_commit.h"
#include "store/statements.h"
#include "tools.h"

std::atomic<bool> isbusy{false};

namespace {

struct StatementDeleter {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

}  // namespace

SQLconnectPool::SQLconnectPool(const char* host, const char* port, const char* user,
                               const char* password, const char* table)
    : SQLconnectPool(host, port, user, password, table, {}) {}

SQLconnectPool::SQLconnectPool(const char* host, const char* port, const char* user,
                               const char* password, const char* table,
                               std::vector<DatabaseAddress> fallbacks)
    : Connectsize(8),
      HOST(host),
      USER(user),
      PASSWORD(password),
      TABLE(table),
      SQL_PORT(port),
      operations_(kOperationsAtOnce),
      commits_(std::make_unique<GroupCommit>(*this)) {
  addresses_.push_back({HOST, static_cast<unsigned int>(cti(SQL_PORT))});
  for (DatabaseAddress& other : fallbacks) {
    if (std::find(addresses_.begin(), addresses_.end(), other) == addresses_.end())
      addresses_.push_back(std::move(other));
  }
  while (SQLconnectPoolStack.size() < static_cast<std::size_t>(Connectsize)) {
    std::size_t address = 0;
    MYSQL* handle = openConnection(address);
    if (handle == nullptr) break;
    SQLconnectPoolStack.push(handle);
    addressOf_[handle] = address;
  }
  if (addresses_.size() > 1) watcher_ = std::thread([this] { watchServers(); });
}

SQLconnectPool::~SQLconnectPool() {
  if (watcher_.joinable()) {
    {
      const std::lock_guard<std::mutex> hold(watchLock_);
      stopping_ = true;
    }
    watchWake_.notify_all();
    watcher_.join();
  }
  lock();
  writeLine(stdout, "[prerelease]busy number:" + std::to_string(SQLconnectBusySet.size()) +
                        "|pool number:" + std::to_string(SQLconnectPoolStack.size()));
  while (!SQLconnectBusySet.empty()) {
    writeLine(stdout,
              "can not exit! " + std::to_string(SQLconnectBusySet.size()) + " link busying");
    unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock();
  }
  while (!SQLconnectPoolStack.empty()) {
    writeLine(stdout, "[releasing]" + std::to_string(SQLconnectPoolStack.size()) + " left");
    MYSQL* handle = SQLconnectPoolStack.top();
    const StatementsByText statements = takeStatements(handle);
    unconnected_.erase(handle);
    addressOf_.erase(handle);
    mysql_close(handle);
    closeAll(statements);
    SQLconnectPoolStack.pop();
  }
  writeLine(stdout, "[released]");
  unlock();
}

MYSQL* SQLconnectPool::newHandle(unsigned int connectTimeout) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return nullptr;
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &kReadTimeoutSeconds);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &kWriteTimeoutSeconds);
  // Batches of readings go in as LOAD DATA LOCAL INFILE from memory
  // (ingest/batch.h); no file of the server is ever sent.
  allowLoadFromMemoryOnly(handle);
  return handle;
}

namespace {

std::string addressText(const DatabaseAddress& address) {
  return address.host + ":" + std::to_string(address.port);
}

// Returns the rows of a statement of two text columns, or false when it
// fails.
bool pairsOf(MYSQL* conn, const char* sql, std::map<std::string, std::string>& pairs) {
  if (mysql_query(conn, sql) != 0) return false;
  MYSQL_RES* result = mysql_store_result(conn);
  if (result == nullptr) return false;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    if (row[0] != nullptr) pairs[row[0]] = row[1] == nullptr ? "" : row[1];
  }
  mysql_free_result(result);
  return true;
}

// Whether a connected server takes statements: a cluster node only once it
// is synced (a donor or joiner holds writes back, a node cut off from the
// majority refuses them); a server without replication always (its wsrep
// status variables exist, but say OFF, when replication is off).
bool isReady(MYSQL* conn) {
  std::map<std::string, std::string> on, status;
  if (!pairsOf(conn, "SHOW VARIABLES LIKE 'wsrep_on'", on)) return false;
  if (on["wsrep_on"] != "ON") return true;
  if (!pairsOf(conn,
               "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment')",
               status))
    return false;
  return status["wsrep_ready"] == "ON" && status["wsrep_local_state_comment"] == "Synced";
}

}  // namespace

MYSQL* SQLconnectPool::openConnection(std::size_t& address) {
  // With servers to fall back on a silent one is given up sooner, so that
  // the move to the next takes no more than about two seconds.
  const unsigned int timeout = addresses_.size() > 1 ? 1 : kConnectTimeoutSeconds;
  const std::size_t first = current_.load();
  for (std::size_t k = 0;; ++k) {
    const std::size_t i = (first + k) % addresses_.size();
    MYSQL* handle = newHandle(timeout);
    if (handle == nullptr) return nullptr;
    // A refused connect is not reported: the handle is lent out like any
    // other and opened again when a statement finds it unconnected.
    const bool up = mysql_real_connect(handle, addresses_[i].host.c_str(), USER, PASSWORD, TABLE,
                                       addresses_[i].port, nullptr, 0) != nullptr;
    if (up || k + 1 == addresses_.size()) {
      mysql_set_character_set(handle, "GBK");
      address = up ? i : first;
      if (up && i != first) moveTo(i, first, "unavailable");
      return handle;
    }
    mysql_close(handle);
  }
}

void SQLconnectPool::moveTo(std::size_t to, std::size_t from, const char* why) {
  if (!current_.compare_exchange_strong(from, to)) return;
  if (why == nullptr) {
    writeLine(stdout, "[Server log]database " + addressText(addresses_[to]) +
                          " is ready again, connections go back to it");
  } else {
    writeLine(stdout, "[Server log]database " + addressText(addresses_[from]) + " " + why +
                          ", connections go to " + addressText(addresses_[to]));
  }
}

DatabaseAddress SQLconnectPool::currentAddress() const { return addresses_[current_.load()]; }

bool SQLconnectPool::elsewhere(MYSQL* conn) {
  if (addresses_.size() < 2) return false;
  lock();
  const auto it = addressOf_.find(conn);
  const bool moved = it != addressOf_.end() && it->second != current_.load();
  unlock();
  return moved;
}

bool SQLconnectPool::notReady(MYSQL* conn) {
  if (addresses_.size() < 2) return false;
  lock();
  const auto it = addressOf_.find(conn);
  const std::size_t linked = it == addressOf_.end() ? current_.load() : it->second;
  unlock();
  moveTo((linked + 1) % addresses_.size(), linked, "not ready");
  return true;
}

void SQLconnectPool::watchServers() {
  std::unique_lock<std::mutex> hold(watchLock_);
  while (!watchWake_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_; })) {
    hold.unlock();
    // The first ready server in order of preference; none ready, no move.
    std::size_t ready = addresses_.size();
    for (std::size_t i = 0; i < addresses_.size() && ready == addresses_.size(); ++i) {
      MYSQL* probe = mysql_init(nullptr);
      if (probe == nullptr) break;
      const unsigned int timeout = 1;
      mysql_options(probe, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      mysql_options(probe, MYSQL_OPT_READ_TIMEOUT, &timeout);
      if (mysql_real_connect(probe, addresses_[i].host.c_str(), USER, PASSWORD, TABLE,
                             addresses_[i].port, nullptr, 0) != nullptr &&
          isReady(probe))
        ready = i;
      mysql_close(probe);
    }
    const std::size_t current = current_.load();
    if (ready < addresses_.size() && ready != current) {
      moveTo(ready, current, ready < current ? nullptr : "not ready");
    }
    hold.lock();
  }
}

void SQLconnectPool::lock() {
  while (isbusy.exchange(true, std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

void SQLconnectPool::unlock() { isbusy.store(false, std::memory_order_release); }

MYSQL* SQLconnectPool::applySQLConnect(std::atomic<bool>& flag) {
  // The pool's lock is the one process-wide flag; every caller passes it.
  assert(&flag == &isbusy);
  (void)flag;
  for (;;) {
    lock();
    if (Connectsize / 2 >= static_cast<std::int32_t>(SQLconnectPoolStack.size())) {
      Connectsize *= 2;
      writeLine(stdout, std::to_string(Connectsize));
      while (SQLconnectPoolStack.size() < static_cast<std::size_t>(Connectsize)) {
        MYSQL* handle = newHandle();
        if (handle == nullptr) break;
        unconnected_.insert(handle);
        SQLconnectPoolStack.push(handle);
      }
    }
    if (!SQLconnectPoolStack.empty()) {
      MYSQL* handle = SQLconnectPoolStack.top();
      SQLconnectPoolStack.pop();
      const bool fresh = SQLconnectBusySet.insert(handle).second;
      assert(fresh && "a connection was handed out twice");
      (void)fresh;
      const bool connect = unconnected_.erase(handle) == 1;
      unlock();
      // Opened by its borrower, outside the lock, on the server the pool
      // now uses.
      if (connect) return reopenSQLConnect(handle);
      return handle;
    }
    // Only when mysql_init could not allocate a handle: wait for memory or a
    // given-back connection rather than hand out null.
    unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SQLconnectPool::unapplySQLConnect(MYSQL* input) {
  lock();
  const bool wasBusy = SQLconnectBusySet.erase(input) == 1;
  assert(wasBusy && "a connection was given back that was not borrowed");
  (void)wasBusy;
  SQLconnectPoolStack.push(input);
  unlock();
}

MYSQL* SQLconnectPool::reopenSQLConnect(MYSQL* input) {
  std::size_t address = 0;
  MYSQL* fresh = openConnection(address);
  if (fresh == nullptr) return input;
  lock();
  SQLconnectBusySet.erase(input);
  SQLconnectBusySet.insert(fresh);
  addressOf_.erase(input);
  addressOf_[fresh] = address;
  // The entry goes before mysql_close frees the handle, whose address a new
  // connection may get.
  const StatementsByText statements = takeStatements(input);
  unlock();
  mysql_close(input);
  closeAll(statements);
  return fresh;
}

SQLconnectPool::StatementsByText SQLconnectPool::takeStatements(MYSQL* conn) {
  StatementsByText statements;
  const auto it = prepared_.find(conn);
  if (it != prepared_.end()) {
    statements.swap(it->second);
    prepared_.erase(it);
  }
  return statements;
}

void SQLconnectPool::closeAll(const StatementsByText& statements) {
  // After mysql_close the statements are detached from their connection, so
  // closing them only frees them.
  for (const auto& entry : statements) mysql_stmt_close(entry.second);
}

namespace {

// Whether the database closed the connection while it sat unused: its
// socket is readable (end of stream or a parting error packet) although no
// statement is outstanding. Sends nothing.
bool closedByDatabase(MYSQL* conn) {
  const my_socket fd = mysql_get_socket(conn);
  if (fd == MARIADB_INVALID_SOCKET) return true;
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) != 0;
}

}  // namespace

MYSQL_STMT* SQLconnectPool::preparedStatement(MYSQL* conn, const std::string& sql,
                                              unsigned int& error) {
  MYSQL_STMT* statement = nullptr;
  lock();
  const auto it = prepared_.find(conn);
  if (it != prepared_.end()) {
    const auto found = it->second.find(sql);
    if (found != it->second.end()) statement = found->second;
  }
  unlock();
  if (statement != nullptr) {
    // The first packet sent would run the statement; had the database gone
    // meanwhile, a lost reply could not tell whether it ran.
    if (!closedByDatabase(conn)) return statement;
    error = CR_SERVER_GONE_ERROR;
    return nullptr;
  }
  Statement fresh(mysql_stmt_init(conn));
  if (!fresh) {
    error = CR_OUT_OF_MEMORY;
    return nullptr;
  }
  if (mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
    error = mysql_stmt_errno(fresh.get());
    return nullptr;
  }
  statement = fresh.release();
  lock();
  prepared_[conn][sql] = statement;
  unlock();
  return statement;
}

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

std::size_t SQLconnectPool::idleCount() {
  lock();
  const std::size_t n = SQLconnectPoolStack.size();
  unlock();
  return n;
}

std::size_t SQLconnectPool::busyCount() {
  lock();
  const std::size_t n = SQLconnectBusySet.size();
  unlock();
  return n;
}

int SQLconnectPool::targetSize() {
  lock();
  const int n = Connectsize;
  unlock();
  return n;
}

namespace {

// A handle that was never connected, for a lease without a place: every
// statement on it fails with CR_SERVER_GONE_ERROR before anything is sent.
MYSQL* refusalHandle() { return mysql_init(nullptr); }

}  // namespace

ConnectionLease::ConnectionLease(SQLconnectPool& pool, std::atomic<bool>& flag)
    : pool_(&pool), connection_(nullptr) {
  if (!pool.operations().enterWithin(kLeaseWait)) {
    connection_ = refusalHandle();
    if (connection_ != nullptr) return;
    // Without memory for even a bare handle, wait for a place after all:
    // a null handle must never reach a statement.
    pool.operations().enter();
  }
  connection_ = pool.applySQLConnect(flag);
  admitted_ = true;
  // A link to a server the pool has moved away from (or not yet back to).
  if (pool.elsewhere(connection_)) reopen();
}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(other.pool_), connection_(other.connection_), admitted_(other.admitted_) {
  other.pool_ = nullptr;
  other.connection_ = nullptr;
}

ConnectionLease::~ConnectionLease() {
  if (pool_ == nullptr) return;
  if (!admitted_) {
    mysql_close(connection_);
    return;
  }
  pool_->unapplySQLConnect(connection_);
  pool_->operations().leave();
}

MYSQL_STMT* ConnectionLease::prepared(const std::string& sql, unsigned int& error) {
  if (!admitted_) {
    error = CR_SERVER_GONE_ERROR;
    return nullptr;
  }
  return pool_->preparedStatement(connection_, sql, error);
}

void ConnectionLease::reopen() {
  if (admitted_) connection_ = pool_->reopenSQLConnect(connection_);
}

bool ConnectionLease::notReady() {
  if (!admitted_ || !pool_->notReady(connection_)) return false;
  reopen();
  return true;
}

bool isTransientConflict(unsigned int error) {
  return error == 1213 || error == 1047 || error == 1205 || error == 1317;
}

// Errors that mean the link to the database is gone (or never came up), so
// the connection must be opened anew before it can serve again.
bool isConnectionError(unsigned int code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

MYSQL_BIND textParameter(const std::string& text, unsigned long& length) {
  MYSQL_BIND bind{};
  length = static_cast<unsigned long>(text.size());
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = const_cast<char*>(text.data());
  bind.buffer_length = length;
  bind.length = &length;
  return bind;
}

namespace {

struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

}  // namespace

bool isContentError(unsigned int code) {
  switch (code) {
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_TRUNCATED_WRONG_VALUE:
    case WARN_DATA_TRUNCATED:
    case ER_DATA_TOO_LONG:
    case ER_BAD_NULL_ERROR:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_INVALID_CHARACTER_STRING:
    case ER_CANT_CREATE_GEOMETRY_OBJECT:
      return true;
    default:
      return false;
  }
}

namespace {

// When a statement that failed on a dropped link may run again on a fresh
// one: always for reads, and for writes only when the database cannot have
// received it.
enum class Retry { always, ifUnsent };

bool mayRetry(Retry retry, unsigned int code) {
  return retry == Retry::always || code == CR_SERVER_GONE_ERROR;
}

// How often a statement refused by a transient conflict runs again, and the
// pause before the n-th repeat (n times the step, plus up to one step at
// random so that two servers that collided do not collide again in step).
constexpr int kTransientRepeats = 6;
constexpr int kTransientPauseStepMs = 15;

void pauseAfterConflict(int repeat) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::milliseconds(
      kTransientPauseStepMs * repeat + static_cast<int>(jitter() % kTransientPauseStepMs)));
}

// Runs `sql` and returns its whole result, or null when it fails or gives no
// result set. A dropped link is opened anew and, where allowed, the
// statement runs once more; a transient conflict (rolled back, so nothing
// of it stayed) runs it again up to kTransientRepeats times, a node that is
// not ready on a fresh link.
// `final` is a transient code that the caller handles itself (0: none).
Result runQuery(ConnectionLease& lease, const std::string& sql, Retry retry,
                unsigned int* error = nullptr, unsigned int final = 0) {
  int repeats = 0;
  for (int attempt = 0;; ++attempt) {
    if (mysql_real_query(lease.get(), sql.data(), sql.size()) == 0) {
      if (error != nullptr) *error = 0;
      return Result(mysql_store_result(lease.get()));
    }
    const unsigned int code = mysql_errno(lease.get());
    if (error != nullptr) *error = code;
    if (isTransientConflict(code) && code != final && repeats < kTransientRepeats) {
      if (code == ER_UNKNOWN_COM_ERROR) lease.notReady();
      pauseAfterConflict(++repeats);
      continue;
    }
    if (!isConnectionError(code)) return nullptr;
    lease.reopen();
    if (attempt > 0 || !mayRetry(retry, code)) return nullptr;
  }
}

std::string field(MYSQL_ROW row, const unsigned long* lengths, unsigned int i) {
  if (row[i] == nullptr) return std::string();
  return std::string(row[i], lengths[i]);
}

// Calls `each` with every row of `result` (nothing when it is null).
template <typename Each>
void forEachRow(const Result& result, Each each) {
  if (!result) return;
  const unsigned int fields = mysql_num_fields(result.get());
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::string> values;
    values.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) values.push_back(field(row, lengths, i));
    each(values);
  }
}

// Returns the first field of the first row, or the empty text.
std::string firstField(const Result& result) {
  std::string value;
  bool seen = false;
  forEachRow(result, [&](const std::vector<std::string>& row) {
    if (!seen && !row.empty()) value = row[0];
    seen = true;
  });
  return value;
}

StoreOutcome unavailable(const std::string& what) {
  return {StoreOutcome::Kind::unavailable, what + " not stored: database unavailable"};
}

}  // namespace

StoreOutcome SQLWrite(SQLconnectPool& pool, Record rec_c, std::atomic<bool>& isbusy) {
  return pool.commits().store(rec_c, isbusy);
}

namespace {

// Whether the pool's database is a node of a Galera cluster: 1 yes, 0 no,
// -1 when the database could not say (a TRUNCATE then must not be tried on
// what may be a cluster).
int onCluster(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  ConnectionLease lease(pool, isbusy);
  const Result result = runQuery(lease, "SELECT @@GLOBAL.wsrep_on", Retry::always);
  if (!result || mysql_num_rows(result.get()) == 0) return -1;
  return firstField(result) == "1" ? 1 : 0;
}

// Readings per delete of a reset on a cluster.
constexpr unsigned long kClearBatch = 1000;

// Deletes the readings that arrived before `cutoff`, node by node, in
// autocommit deletes of kClearBatch readings. The aggregate triggers of a
// node's delete touch only that node's rows of this connection's slot, a
// slot that no other node of the cluster writes, so a delete conflicts with
// other servers' readings only while the cluster changes its members, and is
// then tried again.
bool clearInBatches(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::int64_t cutoff) {
  ConnectionLease lease(pool, isbusy);
  unsigned int code = 0;
  std::vector<std::string> nodes;
  forEachRow(runQuery(lease,
                      "SELECT HEX(Nodename) FROM kiv.nodeagg GROUP BY Nodename "
                      "HAVING SUM(readings) > 0",
                      Retry::always, &code),
             [&](const std::vector<std::string>& row) { nodes.push_back(row[0]); });
  if (code != 0) return false;
  for (const std::string& hex : nodes) {
    // The name as a hexadecimal literal: any bytes, no quote to close.
    const std::string sql = "DELETE FROM kiv.nodedata WHERE Nodename = X'" + hex +
                            "' AND receiveTime < " + std::to_string(cutoff) +
                            " ORDER BY receiveTime, id LIMIT " + std::to_string(kClearBatch);
    do {
      runQuery(lease, sql, Retry::always, &code);
      if (code != 0) return false;
    } while (mysql_affected_rows(lease.get()) == kClearBatch);
  }
  return true;
}

}  // namespace

bool SQLClear(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  const int cluster = onCluster(pool, isbusy);
  if (cluster < 0) return false;
  if (cluster == 0) return clearReadings(pool);
  // On a cluster the TRUNCATE runs on every node, but the rebuild of the
  // aggregates after it is one transaction over every node's aggregate row,
  // which any reading posted meanwhile through another node makes lose
  // certification: the reset then answered 503 with every reading gone and
  // the report still counting them. Short deletes instead, whose triggers
  // keep the aggregates exact; readings that arrive after the reset began
  // stay.
  timeb t;
  return clearInBatches(pool, isbusy, getTimeStamp(t) + 1);
}

std::string SQLNewName(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  ConnectionLease lease(pool, isbusy);
  const Result result = runQuery(lease, "SELECT count(*) FROM kiv.nodestatus", Retry::always);
  if (!result || mysql_num_rows(result.get()) == 0) return std::string();
  return "ESP" + firstField(result);
}

StoreOutcome SQLBindName(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::int64_t createtime,
                         std::string name, unsigned int* error) {
  const std::string sql = "INSERT INTO kiv.nodestatus  (Nodename ,createTime) VALUES (\"" + name +
                          "\"," + std::to_string(createtime) + ")";
  ConnectionLease lease(pool, isbusy);
  unsigned int code = 0;
  runQuery(lease, sql, Retry::ifUnsent, &code, ER_LOCK_DEADLOCK);
  if (error != nullptr) *error = code;
  if (code == 0) return {StoreOutcome::Kind::stored, std::string()};
  if (code == ER_DUP_ENTRY)
    return {StoreOutcome::Kind::refused, "registration not stored: " + name + " is taken"};
  if (code == ER_LOCK_DEADLOCK || code == ER_QUERY_INTERRUPTED)
    return {StoreOutcome::Kind::refused, "registration not stored: " + name + " lost a conflict"};
  return unavailable("registration");
}

void SQLGetData(SQLconnectPool& pool, std::string DATAname, std::string Nodename,
                std::string& receiveTimeLists, std::string& dataLists, std::atomic<bool>& isbusy) {
  (void)isbusy;
  SeriesRequest request;
  request.DATAname = std::move(DATAname);
  request.Nodename = std::move(Nodename);
  std::vector<SeriesPoint> points;
  if (SQLGetSeries(pool, request, points)) appendSeriesLists(points, receiveTimeLists, dataLists);
}

std::vector<std::string> SQLGetNodeNames(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  ConnectionLease lease(pool, isbusy);
  const Result result = runQuery(lease, "SELECT Nodename FROM kiv.nodestatus", Retry::always);
  std::vector<std::string> names;
  forEachRow(result, [&](const std::vector<std::string>& row) { names.push_back(row[0]); });
  return names;
}

std::string SQLGetNodeNameList(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  std::string list;
  bool first = true;
  for (const std::string& name : SQLGetNodeNames(pool, isbusy)) {
    if (!first) list += ',';
    first = false;
    list += '"';
    list += name;
    list += '"';
  }
  return list;
}

namespace {

using TextMap = std::map<std::string, std::string>;

// Puts every row's first field as key and second as value (the later row
// wins for a repeated key).
void collectPairs(const Result& result, TextMap& into) {
  forEachRow(result, [&](const std::vector<std::string>& row) {
    if (row.size() >= 2) into[row[0]] = row[1];
  });
}

std::string valueOr(const TextMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string GetstatusLeft(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::string SQLserverip,
                          std::string SQLserverPort, std::string serverPort) {
  (void)isbusy;
  return statusLeftReport(pool, SQLserverip, SQLserverPort, serverPort);
}

std::string GetstatusRight(SQLconnectPool& pool, std::atomic<bool>& isbusy,
                           std::string /*SQLserverip*/, std::string /*SQLserverPort*/,
                           std::string /*serverPort*/) {
  TextMap nodestatus;
  TextMap Nodestatus;
  {
    ConnectionLease lease(pool, isbusy);
    collectPairs(runQuery(lease, "select * from kiv.nodestatus u ", Retry::always), nodestatus);
    const Result count =
        runQuery(lease, "SELECT count(Nodename) FROM kiv.nodestatus", Retry::always);
    if (count && mysql_num_rows(count.get()) > 0) Nodestatus["NodeNumbers"] = firstField(count);
  }
  long long registered = 0;
  try {
    registered = std::stoll(valueOr(Nodestatus, "NodeNumbers"));
  } catch (const std::exception&) {
    registered = 0;
  }
  std::string text = "[Node register time]\n";
  for (long long i = 0; i < registered; ++i) {
    const std::string name = "ESP" + std::to_string(i);
    text += name + ":" + valueOr(nodestatus, name) + "\n";
  }
  return text;
}
