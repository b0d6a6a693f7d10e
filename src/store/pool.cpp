#include "store/pool.h"

#include <errmsg.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "store/statements.h"
#include "tools.h"

namespace {

struct StatementDeleter {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

}  // namespace

SQLconnectPool::SQLconnectPool(const char* host, const char* port, const char* user,
                               const char* password, const char* table, LogSink& log)
    : SQLconnectPool(host, port, user, password, table, {}, log) {}

SQLconnectPool::SQLconnectPool(const char* host, const char* port, const char* user,
                               const char* password, const char* table,
                               std::vector<DatabaseAddress> fallbacks, LogSink& log)
    : log_(log),
      Connectsize(8),
      HOST(host),
      USER(user),
      PASSWORD(password),
      TABLE(table),
      SQL_PORT(port),
      operations_(kOperationsAtOnce),
      heavyReads_(kHeavyReadsAtOnce),
      watch_(std::make_unique<StatementWatch>([this](const std::string& host, unsigned int port) {
        // The watch's own connection, with short waits: a database that does
        // not answer a KILL leaves the statement to the read time-out, as
        // without a deadline.
        MYSQL* handle = newHandle(2);
        if (handle == nullptr) return handle;
        if (mysql_real_connect(handle, host.c_str(), USER, PASSWORD, nullptr, port, nullptr, 0) ==
            nullptr) {
          mysql_close(handle);
          return static_cast<MYSQL*>(nullptr);
        }
        return handle;
      })) {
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
  log_.line("[prerelease]busy number:" + std::to_string(SQLconnectBusySet.size()) +
            "|pool number:" + std::to_string(SQLconnectPoolStack.size()));
  while (!SQLconnectBusySet.empty()) {
    log_.line("can not exit! " + std::to_string(SQLconnectBusySet.size()) + " link busying");
    unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock();
  }
  while (!SQLconnectPoolStack.empty()) {
    log_.line("[releasing]" + std::to_string(SQLconnectPoolStack.size()) + " left");
    MYSQL* handle = SQLconnectPoolStack.top();
    const StatementsByText statements = takeStatements(handle);
    unconnected_.erase(handle);
    addressOf_.erase(handle);
    mysql_close(handle);
    closeAll(statements);
    SQLconnectPoolStack.pop();
  }
  log_.line("[released]");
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
    log_.line("[Server log]database " + addressText(addresses_[to]) +
              " is ready again, connections go back to it");
  } else {
    log_.line("[Server log]database " + addressText(addresses_[from]) + " " + why +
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
      // Out of memory reading the answer: this server counts as not ready
      // this time (an exception would end the thread and the process).
      try {
        if (mysql_real_connect(probe, addresses_[i].host.c_str(), USER, PASSWORD, TABLE,
                               addresses_[i].port, nullptr, 0) != nullptr &&
            isReady(probe))
          ready = i;
      } catch (const std::exception&) {
      }
      mysql_close(probe);
    }
    const std::size_t current = current_.load();
    if (ready < addresses_.size() && ready != current) {
      try {
        moveTo(ready, current, ready < current ? nullptr : "not ready");
      } catch (const std::exception&) {
        // The move is made; only its log line found no memory.
      }
    }
    hold.lock();
  }
}

namespace {

// Runs `f` once: at now() or when it goes out of scope, so that a lock is
// given back also when an allocation under it throws.
template <typename F>
class Unlocks {
 public:
  explicit Unlocks(F f) : f_(f) {}
  ~Unlocks() { now(); }
  Unlocks(const Unlocks&) = delete;
  Unlocks& operator=(const Unlocks&) = delete;
  void now() {
    if (!armed_) return;
    armed_ = false;
    f_();
  }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace

void SQLconnectPool::lock() {
  while (busy_.exchange(true, std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

void SQLconnectPool::unlock() { busy_.store(false, std::memory_order_release); }

MYSQL* SQLconnectPool::applySQLConnect(std::atomic<bool>&) { return applySQLConnect(); }

MYSQL* SQLconnectPool::applySQLConnect() {
  for (;;) {
    MYSQL* taken = nullptr;
    bool connect = false;
    lock();
    // An allocation here can fail (a server whose address space is capped
    // runs out of it while its connections hold every byte): the lock is
    // then given back and every handle stays in one place, so that the pool
    // goes on once memory is free again.
    try {
      if (Connectsize / 2 >= static_cast<std::int32_t>(SQLconnectPoolStack.size())) {
        Connectsize *= 2;
        log_.line(std::to_string(Connectsize));
        while (SQLconnectPoolStack.size() < static_cast<std::size_t>(Connectsize)) {
          MYSQL* handle = newHandle();
          if (handle == nullptr) break;
          try {
            unconnected_.insert(handle);
            SQLconnectPoolStack.push(handle);
          } catch (...) {
            unconnected_.erase(handle);
            mysql_close(handle);
            throw;
          }
        }
      }
      if (!SQLconnectPoolStack.empty()) {
        MYSQL* handle = SQLconnectPoolStack.top();
        // Marked busy before it leaves the stack: a failed insert leaves it
        // there.
        const bool fresh = SQLconnectBusySet.insert(handle).second;
        assert(fresh && "a connection was handed out twice");
        (void)fresh;
        SQLconnectPoolStack.pop();
        connect = unconnected_.erase(handle) == 1;
        taken = handle;
      }
    } catch (...) {
      unlock();
      throw;
    }
    if (taken != nullptr) {
      unlock();
      if (!connect) return taken;
      // Opened by its borrower, outside the lock, on the server the pool
      // now uses.
      try {
        return reopenSQLConnect(taken);
      } catch (...) {
        unapplySQLConnect(taken);
        throw;
      }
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
  try {
    SQLconnectPoolStack.push(input);
  } catch (...) {
    // No memory to keep it (this runs in a lease's destructor, which must
    // not throw): the connection is closed; the pool opens another when one
    // is wanted.
    const StatementsByText statements = takeStatements(input);
    addressOf_.erase(input);
    unlock();
    mysql_close(input);
    closeAll(statements);
    return;
  }
  unlock();
}

MYSQL* SQLconnectPool::reopenSQLConnect(MYSQL* input) {
  std::size_t address = 0;
  MYSQL* fresh = openConnection(address);
  if (fresh == nullptr) return input;
  lock();
  // What can fail for want of memory comes first, while `input` is still
  // the borrower's: on a failure the borrower keeps it.
  try {
    addressOf_[fresh] = address;
    try {
      SQLconnectBusySet.insert(fresh);
    } catch (...) {
      addressOf_.erase(fresh);
      throw;
    }
  } catch (const std::exception&) {
    unlock();
    mysql_close(fresh);
    return input;
  }
  SQLconnectBusySet.erase(input);
  addressOf_.erase(input);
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
    if (!closedWhileIdle(conn)) return statement;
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
  Unlocks held([this] { unlock(); });
  prepared_[conn][sql] = statement;
  return statement;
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
