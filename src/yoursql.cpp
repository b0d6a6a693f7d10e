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

#include "tools.h"

std::atomic<bool> isbusy{false};

namespace {

constexpr unsigned int kConnectTimeoutSeconds = 5;

struct StatementDeleter {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

}  // namespace

SQLconnectPool::SQLconnectPool(const char* host, const char* port, const char* user,
                               const char* password, const char* table)
    : Connectsize(8),
      HOST(host),
      USER(user),
      PASSWORD(password),
      TABLE(table),
      SQL_PORT(port),
      operations_(kOperationsAtOnce) {
  while (SQLconnectPoolStack.size() < static_cast<std::size_t>(Connectsize)) {
    MYSQL* handle = openConnection();
    if (handle == nullptr) break;
    SQLconnectPoolStack.push(handle);
  }
}

SQLconnectPool::~SQLconnectPool() {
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
    mysql_close(handle);
    closeAll(statements);
    SQLconnectPoolStack.pop();
  }
  writeLine(stdout, "[released]");
  unlock();
}

MYSQL* SQLconnectPool::openConnection() const {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return nullptr;
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  // A refused connect is not reported: the handle is lent out like any other
  // and opened again when a statement finds it unconnected.
  mysql_real_connect(handle, HOST, USER, PASSWORD, TABLE, static_cast<unsigned int>(cti(SQL_PORT)),
                     nullptr, 0);
  mysql_set_character_set(handle, "GBK");
  return handle;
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
        MYSQL* handle = openConnection();
        if (handle == nullptr) break;
        SQLconnectPoolStack.push(handle);
      }
    }
    if (!SQLconnectPoolStack.empty()) {
      MYSQL* handle = SQLconnectPoolStack.top();
      SQLconnectPoolStack.pop();
      const bool fresh = SQLconnectBusySet.insert(handle).second;
      assert(fresh && "a connection was handed out twice");
      (void)fresh;
      unlock();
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
  MYSQL* fresh = openConnection();
  if (fresh == nullptr) return input;
  lock();
  SQLconnectBusySet.erase(input);
  SQLconnectBusySet.insert(fresh);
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

MYSQL* enterAndBorrow(SQLconnectPool& pool, std::atomic<bool>& flag) {
  pool.operations().enter();
  return pool.applySQLConnect(flag);
}

}  // namespace

ConnectionLease::ConnectionLease(SQLconnectPool& pool, std::atomic<bool>& flag)
    : pool_(&pool), connection_(enterAndBorrow(pool, flag)) {}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(other.pool_), connection_(other.connection_) {
  other.pool_ = nullptr;
  other.connection_ = nullptr;
}

ConnectionLease::~ConnectionLease() {
  if (pool_ == nullptr) return;
  pool_->unapplySQLConnect(connection_);
  pool_->operations().leave();
}

MYSQL_STMT* ConnectionLease::prepared(const std::string& sql, unsigned int& error) {
  return pool_->preparedStatement(connection_, sql, error);
}

void ConnectionLease::reopen() { connection_ = pool_->reopenSQLConnect(connection_); }

namespace {

struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

}  // namespace

bool isTransientConflict(unsigned int error) {
  return error == 1213 || error == 1047 || error == 1205;
}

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

// Runs `sql` and returns its whole result, or null when it fails or gives no
// result set. A dropped link is opened anew and, where allowed, the
// statement runs once more.
Result runQuery(ConnectionLease& lease, const std::string& sql, Retry retry,
                unsigned int* error = nullptr) {
  for (int attempt = 0;; ++attempt) {
    if (mysql_real_query(lease.get(), sql.data(), sql.size()) == 0) {
      if (error != nullptr) *error = 0;
      return Result(mysql_store_result(lease.get()));
    }
    const unsigned int code = mysql_errno(lease.get());
    if (error != nullptr) *error = code;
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

MYSQL_BIND textParameter(const std::string& text, unsigned long& length) {
  MYSQL_BIND bind{};
  length = static_cast<unsigned long>(text.size());
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = const_cast<char*>(text.data());
  bind.buffer_length = length;
  bind.length = &length;
  return bind;
}

bool isDecimalDigits(const std::string& text) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string oneLine(const char* message) {
  std::string line = message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

StoreOutcome unavailable(const std::string& what) {
  return {StoreOutcome::Kind::unavailable, what + " not stored: database unavailable"};
}

}  // namespace

namespace {

// A reading's own key: 62 random bits, so that two readings never share one
// and a repeated insert of the same reading is refused by the unique key.
long long newReadingId() {
  std::random_device random;
  const unsigned long long high = random(), low = random();
  const long long id = static_cast<long long>(((high << 32) | low) & ((1ULL << 62) - 1));
  return id == 0 ? 1 : id;
}

// How long a reading whose insert went out on a link that then dropped is
// tried again before the reply gives up: the database may have stored it,
// and only the database, once back, can say.
constexpr auto kUnknownOutcomeWait = std::chrono::seconds(10);
constexpr auto kUnknownOutcomePause = std::chrono::milliseconds(200);

}  // namespace

StoreOutcome SQLWrite(SQLconnectPool& pool, Record rec_c, std::atomic<bool>& isbusy) {
  static const std::string kInsert =
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, "
      "humidity, id) VALUES (?, ?, ?, ?, ?, ?)";
  const std::string texts[5] = {rec_c["receiveTime"], rec_c["Nodename"], rec_c["airPressure"],
                                rec_c["lumen"], rec_c["humidity"]};
  unsigned long lengths[5] = {};
  MYSQL_BIND params[6];
  for (int i = 0; i < 5; ++i) params[i] = textParameter(texts[i], lengths[i]);
  long long receiveTime = 0;
  if (isDecimalDigits(texts[0])) {
    receiveTime = std::stoll(texts[0]);
    params[0] = MYSQL_BIND{};
    params[0].buffer_type = MYSQL_TYPE_LONGLONG;
    params[0].buffer = &receiveTime;
  }
  long long id = newReadingId();
  params[5] = MYSQL_BIND{};
  params[5].buffer_type = MYSQL_TYPE_LONGLONG;
  params[5].buffer = &id;

  ConnectionLease lease(pool, isbusy);
  // Set once an insert of this reading reached the database without an
  // answer: from then on a refusal of the reading's key means it is stored.
  bool maybeStored = false;
  bool retriedUnsent = false;
  const auto deadline = std::chrono::steady_clock::now() + kUnknownOutcomeWait;
  for (;;) {
    unsigned int code = 0;
    bool sent = false;
    MYSQL_STMT* insert = lease.prepared(kInsert, code);
    if (insert == nullptr) {
      // code says why; nothing was sent that could store a row
    } else if (mysql_stmt_bind_param(insert, params) != 0) {
      code = mysql_stmt_errno(insert);
    } else if (mysql_stmt_execute(insert) != 0) {
      code = mysql_stmt_errno(insert);
      sent = code != CR_SERVER_GONE_ERROR;
    } else {
      return {StoreOutcome::Kind::stored, std::string()};
    }
    if (code == ER_DUP_ENTRY) {
      if (maybeStored) return {StoreOutcome::Kind::stored, std::string()};
      // Another reading drew the same key; this one was not stored.
      id = newReadingId();
      continue;
    }
    if (insert != nullptr && isContentError(code)) {
      return {StoreOutcome::Kind::refused,
              "reading not stored: " + oneLine(mysql_stmt_error(insert))};
    }
    if (!isConnectionError(code)) return unavailable("reading");
    lease.reopen();
    maybeStored = maybeStored || sent;
    if (!maybeStored) {
      // A prepare stores nothing, and a link found closed before the
      // execute was sent carried nothing, so such a reading is safe to send
      // once more on the fresh link.
      if (retriedUnsent) return unavailable("reading");
      retriedUnsent = true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {StoreOutcome::Kind::unavailable, "reading may not be stored: database unavailable"};
    }
    std::this_thread::sleep_for(kUnknownOutcomePause);
  }
}

void SQLClear(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  ConnectionLease lease(pool, isbusy);
  runQuery(lease, "DELETE FROM kiv.nodedata", Retry::always);
}

std::string SQLNewName(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  ConnectionLease lease(pool, isbusy);
  const Result result = runQuery(lease, "SELECT count(*) FROM kiv.nodestatus", Retry::always);
  if (!result || mysql_num_rows(result.get()) == 0) return std::string();
  return "ESP" + firstField(result);
}

StoreOutcome SQLBindName(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::int64_t createtime,
                         std::string name) {
  const std::string sql = "INSERT INTO kiv.nodestatus  (Nodename ,createTime) VALUES (\"" + name +
                          "\"," + std::to_string(createtime) + ")";
  ConnectionLease lease(pool, isbusy);
  unsigned int code = 0;
  runQuery(lease, sql, Retry::ifUnsent, &code);
  if (code == 0) return {StoreOutcome::Kind::stored, std::string()};
  return unavailable("registration");
}

void SQLGetData(SQLconnectPool& pool, std::string DATAname, std::string Nodename,
                std::string& receiveTimeLists, std::string& dataLists, std::atomic<bool>& isbusy) {
  if (DATAname != "airPressure" && DATAname != "lumen" && DATAname != "humidity") return;
  const std::string sql =
      "SELECT receiveTime, " + DATAname + " FROM kiv.nodedata WHERE Nodename = ?";
  unsigned long nameLength = 0;
  MYSQL_BIND param = textParameter(Nodename, nameLength);

  ConnectionLease lease(pool, isbusy);
  for (int attempt = 0;; ++attempt) {
    unsigned int code = 0;
    MYSQL_STMT* select = lease.prepared(sql, code);
    if (select == nullptr || mysql_stmt_bind_param(select, &param) != 0 ||
        mysql_stmt_execute(select) != 0) {
      if (select != nullptr) code = mysql_stmt_errno(select);
      if (!isConnectionError(code)) return;
      lease.reopen();
      if (attempt > 0) return;
      continue;
    }
    char buffers[2][64];
    unsigned long lengths[2] = {};
    my_bool nulls[2] = {};
    MYSQL_BIND columns[2]{};
    for (int i = 0; i < 2; ++i) {
      columns[i].buffer_type = MYSQL_TYPE_STRING;
      columns[i].buffer = buffers[i];
      columns[i].buffer_length = sizeof buffers[i];
      columns[i].length = &lengths[i];
      columns[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(select, columns) == 0 && mysql_stmt_store_result(select) == 0) {
      // Every row is here now, so nothing below can fail half-way; the texts
      // grow once instead of doubling through a megabyte.
      const std::size_t rows = static_cast<std::size_t>(mysql_stmt_num_rows(select));
      receiveTimeLists.reserve(receiveTimeLists.size() + rows * 14);
      dataLists.reserve(dataLists.size() + rows * 8);
      bool first = true;
      for (;;) {
        const int fetched = mysql_stmt_fetch(select);
        if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) break;
        if (!first) {
          receiveTimeLists += ',';
          dataLists += ',';
        }
        first = false;
        if (!nulls[0]) receiveTimeLists.append(buffers[0], std::min<unsigned long>(lengths[0], 64));
        if (!nulls[1]) dataLists.append(buffers[1], std::min<unsigned long>(lengths[1], 64));
      }
    }
    // The statement stays prepared for the next chart; its rows go now.
    mysql_stmt_free_result(select);
    return;
  }
}

std::string SQLGetNodeNameList(SQLconnectPool& pool, std::atomic<bool>& isbusy) {
  ConnectionLease lease(pool, isbusy);
  const Result result = runQuery(lease, "SELECT Nodename FROM kiv.nodestatus", Retry::always);
  std::string list;
  bool first = true;
  forEachRow(result, [&](const std::vector<std::string>& row) {
    if (!first) list += ',';
    first = false;
    list += '"';
    list += row[0];
    list += '"';
  });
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
  TextMap Nodestatus;
  TextMap lifestatus;
  TextMap recordstatus;
  TextMap data1AVR;
  TextMap data2AVR;
  TextMap data3AVR;
  {
    ConnectionLease lease(pool, isbusy);
    collectPairs(runQuery(lease, "SELECT Nodename ,count(*) FROM kiv.nodedata GROUP by Nodename",
                          Retry::always),
                 recordstatus);
    {
      const Result count =
          runQuery(lease, "SELECT count(Nodename) FROM kiv.nodestatus", Retry::always);
      if (count && mysql_num_rows(count.get()) > 0) Nodestatus["NodeNumbers"] = firstField(count);
    }
    {
      const Result count =
          runQuery(lease, "select count(distinct Nodename) FROM kiv.nodedata", Retry::always);
      if (count && mysql_num_rows(count.get()) > 0)
        Nodestatus["acturalNodeNumber"] = firstField(count);
    }
    collectPairs(runQuery(lease,
                          "SELECT Nodename,cast(avg(airPressure) as decimal(38, 2)) FROM "
                          "kiv.nodedata GROUP by Nodename",
                          Retry::always),
                 data1AVR);
    collectPairs(runQuery(lease,
                          "SELECT Nodename,cast(avg(lumen) as decimal(38, 2)) FROM "
                          "kiv.nodedata GROUP by Nodename",
                          Retry::always),
                 data2AVR);
    collectPairs(runQuery(lease,
                          "SELECT Nodename,cast(avg(humidity) as decimal(38, 2)) FROM "
                          "kiv.nodedata GROUP by Nodename",
                          Retry::always),
                 data3AVR);
    collectPairs(runQuery(lease,
                          "select Nodename,if(REPLACE(unix_timestamp(NOW(3)), '.', "
                          "'')-max(receiveTime)<1000,\"life\",\"dead\")  FROM kiv.nodedata "
                          "group by Nodename ",
                          Retry::always),
                 lifestatus);
  }

  std::string text = "[server status]\n";
  text += "SQLserver->" + SQLserverip + ":" + SQLserverPort;
  text += "\nserver listen to->*:" + serverPort;
  text += "\n\n[Nodestatus]\nRegister node numbers: " + valueOr(Nodestatus, "NodeNumbers");
  text += "\nActive node numbers: " + valueOr(Nodestatus, "acturalNodeNumber");
  text += "\n\n[life status]\n";
  for (const auto& entry : lifestatus) text += entry.first + ":" + entry.second + "\n";
  text += "\n[number of records]\n";
  for (const auto& entry : recordstatus) text += entry.first + ":" + entry.second + "\n";
  text += "\n[average data]\n";
  text += "NodeName | airPressure | lumen | humidity\n";
  for (const auto& entry : data1AVR) {
    text += entry.first + " | " + entry.second + " | " + valueOr(data2AVR, entry.first) + " | " +
            valueOr(data3AVR, entry.first) + "\n";
  }
  return text;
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
