#include "direct.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// unique_ptr skips the deleter for a null pointer, so a statement without a result set needs no
// special case.
struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// A statement has to be closed before its connection. The functions here declare the connection
// first, so destruction in reverse order sees to that.
struct StatementDeleter {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

Statement prepare(DirectConnection& db, const std::string& sql) {
  Statement statement(mysql_stmt_init(db.handle()));
  if (!statement || mysql_stmt_prepare(statement.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error("prepare failed: " + sql + ": " + mysql_error(db.handle()));
  }
  return statement;
}

// The bind keeps pointers to both arguments. They must stay alive and unchanged until the
// statement has been executed.
MYSQL_BIND textBind(std::string& text, unsigned long& length) {
  MYSQL_BIND bind{};
  length = static_cast<unsigned long>(text.size());
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = text.data();
  bind.buffer_length = length;
  bind.length = &length;
  return bind;
}

// Wall-clock time, because it is stored as receiveTime; durations are measured with the steady
// Clock instead.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `step` until `maxCount` calls in all threads or `maxSeconds`, timing
// each call; `step` returns false for a failed statement.
template <typename Step>
void timedLoop(DirectRun& run, std::atomic<std::uint64_t>& budget, std::uint64_t maxCount,
               Clock::time_point deadline, Step step) {
  // fetch_add returns the value before the addition: with maxCount 100, the calls that get 0 to 99
  // run and the one that gets 100 stops, whichever threads they are on. Failed calls use up budget
  // as well. The deadline is checked between calls, so a step that has begun may end after it.
  while (Clock::now() < deadline && budget.fetch_add(1) < maxCount) {
    const Clock::time_point start = Clock::now();
    const bool ok = step();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    if (!ok) {
      // A failure leaves no latency behind, so latencyMicros has exactly one entry per completed
      // call.
      ++run.failures;
      continue;
    }
    ++run.completed;
    run.latencyMicros.push_back(static_cast<std::uint32_t>(micros));
  }
}

Clock::time_point deadlineAfter(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

// The inserting thread: one prepared INSERT, values varied as the HTTP load
// varies them.
void insertThread(const DbAccount& account, int index, std::atomic<std::uint64_t>& budget,
                  std::uint64_t maxCount, Clock::time_point deadline, DirectRun& run) {
  DirectConnection db(account);
  Statement insert = prepare(db,
                             "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, "
                             "lumen, humidity) VALUES (?, ?, ?, ?, ?)");
  // Declared outside the step because the binds point into these variables until the execute is
  // done.
  long long receiveTime = 0;
  std::string texts[4];
  unsigned long lengths[4] = {};
  // Threads start one apart and count up by one, so they send the same sequence of values,
  // shifted.
  std::uint64_t n = static_cast<std::uint64_t>(index);
  timedLoop(run, budget, maxCount, deadline, [&] {
    // The values follow from n alone: n = 50 gives ESP2, pressure 993, lumen 450 and humidity 48.
    texts[0] = "ESP" + std::to_string(n % 16);
    texts[1] = std::to_string(990 + n % 47);
    texts[2] = std::to_string(100 + (n * 7) % 800);
    texts[3] = std::to_string(20 + (n * 3) % 61);
    ++n;
    MYSQL_BIND params[5]{};
    receiveTime = nowMillis();
    params[0].buffer_type = MYSQL_TYPE_LONGLONG;
    params[0].buffer = &receiveTime;
    for (int i = 0; i < 4; ++i) params[i + 1] = textBind(texts[i], lengths[i]);
    // Bound anew for each call, since assigning the texts can change their addresses and lengths.
    return mysql_stmt_bind_param(insert.get(), params) == 0 &&
           mysql_stmt_execute(insert.get()) == 0;
  });
}

// Fetches every row of an executed statement into two text columns.
bool fetchAll(MYSQL_STMT* statement, std::uint64_t& rows) {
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
  // Storing brings the whole result to the client, so the measured time includes the transfer of
  // all rows.
  if (mysql_stmt_bind_result(statement, columns) != 0 || mysql_stmt_store_result(statement) != 0)
    return false;
  // Reset on each call, so after repeated runs the caller sees the count of the last one and not a
  // sum.
  rows = 0;
  for (;;) {
    const int fetched = mysql_stmt_fetch(statement);
    // A value longer than its 64-byte buffer is cut and reported as truncated, but its row has
    // been read and counts.
    if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) break;
    ++rows;
  }
  // Releases the stored rows so that the next step can execute the same statement again.
  mysql_stmt_free_result(statement);
  return true;
}

}  // namespace

DirectConnection::DirectConnection(const DbAccount& account) : conn_(mysql_init(nullptr)) {
  if (conn_ == nullptr) throw std::runtime_error("mysql_init failed");
  if (mysql_real_connect(conn_, account.host.c_str(), account.user.c_str(),
                         account.password.c_str(), "kiv", account.port, nullptr, 0) == nullptr) {
    // The message is copied before the close, which frees the memory it lives in. The handle is
    // closed by hand because the destructor does not run when a constructor throws.
    const std::string message = mysql_error(conn_);
    mysql_close(conn_);
    throw std::runtime_error("cannot connect to the database: " + message);
  }
  mysql_set_character_set(conn_, "GBK");
}

DirectConnection::~DirectConnection() { mysql_close(conn_); }

void DirectConnection::exec(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0)
    throw std::runtime_error(sql + ": " + mysql_error(conn_));
  // The result has to be taken off the connection before the next statement can be sent. For an
  // INSERT it is null.
  Result result(mysql_store_result(conn_));
}

std::string DirectConnection::scalar(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0)
    throw std::runtime_error(sql + ": " + mysql_error(conn_));
  Result result(mysql_store_result(conn_));
  // No result set, no row and a NULL field all give "", so callers cannot tell them apart.
  if (!result) return std::string();
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || row[0] == nullptr) return std::string();
  return std::string(row[0], mysql_fetch_lengths(result.get())[0]);
}

// Also returns -1 for a statement that yields no result set, while a SELECT without matches
// returns 0.
long long DirectConnection::drain(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return -1;
  Result result(mysql_store_result(conn_));
  if (!result) return -1;
  long long rows = 0;
  while (mysql_fetch_row(result.get()) != nullptr) ++rows;
  return rows;
}

int databasePid(const DbAccount& account) {
  DirectConnection db(account);
  std::ifstream in(db.scalar("SELECT @@pid_file"));
  int pid = 0;
  in >> pid;
  return pid;
}

double DirectRun::perSecond() const {
  return seconds > 0 ? static_cast<double>(completed) / seconds : 0;
}

// Sums the seconds, which suits runs made one after another; for parallel threads the caller must
// set the time itself, as directInserts does.
void DirectRun::add(const DirectRun& later) {
  completed += later.completed;
  failures += later.failures;
  seconds += later.seconds;
  latencyMicros.insert(latencyMicros.end(), later.latencyMicros.begin(), later.latencyMicros.end());
}

DirectRun directInserts(const DbAccount& account, int threads, std::uint64_t maxCount,
                        double maxSeconds) {
  std::atomic<std::uint64_t> budget{0};
  // Sized before the threads start and not resized afterwards, so each thread can keep a reference
  // to its own slot without a lock.
  std::vector<DirectRun> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  const Clock::time_point start = Clock::now();
  // One deadline for all threads, set before they connect, so connecting and preparing use up part
  // of maxSeconds.
  const Clock::time_point deadline = deadlineAfter(maxSeconds);
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      insertThread(account, t, budget, maxCount, deadline, parts[static_cast<std::size_t>(t)]);
    });
  }
  for (std::thread& t : running) t.join();
  DirectRun total;
  for (const DirectRun& part : parts) total.add(part);
  // Wall time of the whole run. The parts leave their seconds at 0, and summing overlapping
  // threads would understate the rate.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

DirectRun directChart(const DbAccount& account, const std::string& node,
                      const std::string& quantity, std::uint64_t maxCount, double maxSeconds,
                      std::uint64_t& rows) {
  DirectConnection db(account);
  // A placeholder can stand for a value but not for a column, so quantity becomes part of the SQL
  // text and must name a column of kiv.nodedata.
  Statement select =
      prepare(db, "SELECT receiveTime, " + quantity + " FROM kiv.nodedata WHERE Nodename = ?");
  std::string name = node;
  unsigned long length = 0;
  MYSQL_BIND param = textBind(name, length);
  std::atomic<std::uint64_t> budget{0};
  DirectRun run;
  // Taken after the prepare, so unlike in directInserts the connection setup is not part of the
  // time.
  const Clock::time_point start = Clock::now();
  timedLoop(run, budget, maxCount, deadlineAfter(maxSeconds), [&] {
    return mysql_stmt_bind_param(select.get(), &param) == 0 &&
           mysql_stmt_execute(select.get()) == 0 && fetchAll(select.get(), rows);
  });
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

DirectRun directStatusLeft(const DbAccount& account, std::uint64_t maxCount, double maxSeconds) {
  // The report's fixed statements, as the server sends them.
  static const char* const kStatements[] = {
      "SELECT Nodename ,count(*) FROM kiv.nodedata GROUP by Nodename",
      "SELECT count(Nodename) FROM kiv.nodestatus",
      "select count(distinct Nodename) FROM kiv.nodedata",
      "SELECT Nodename,cast(avg(airPressure) as decimal(38, 2)) FROM kiv.nodedata GROUP by "
      "Nodename",
      "SELECT Nodename,cast(avg(lumen) as decimal(38, 2)) FROM kiv.nodedata GROUP by Nodename",
      "SELECT Nodename,cast(avg(humidity) as decimal(38, 2)) FROM kiv.nodedata GROUP by Nodename",
      "select Nodename,if(REPLACE(unix_timestamp(NOW(3)), '.', '')-max(receiveTime)<1000,"
      "\"life\",\"dead\")  FROM kiv.nodedata group by Nodename ",
  };
  DirectConnection db(account);
  std::atomic<std::uint64_t> budget{0};
  DirectRun run;
  const Clock::time_point start = Clock::now();
  timedLoop(run, budget, maxCount, deadlineAfter(maxSeconds), [&] {
    // One timed step is the whole report: maxCount counts reports, a latency covers all the
    // statements, and the first one that fails makes the step a failure.
    for (const char* sql : kStatements) {
      if (db.drain(sql) < 0) return false;
    }
    return true;
  });
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

void loadNodeReadings(DirectConnection& db, const std::string& node, std::uint64_t count) {
  // The sequence starts at 1, so with a count of 1000 the times run from now - 999 to now. The
  // node name goes between quotes in the SQL text and must not contain one.
  const std::string first = std::to_string(nowMillis() - static_cast<std::int64_t>(count));
  db.exec(
      "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
      "SELECT " +
      first + " + seq, '" + node +
      "', 990 + seq % 47, 100 + (seq * 7) % 800, 20 + (seq * 3) % 61 "
      "FROM kiv.seq_1_to_" +
      std::to_string(count));
}

std::uint64_t growReadings(DirectConnection& db, int nodes, std::uint64_t total) {
  const std::uint64_t have =
      std::stoull(db.scalar("SELECT count(*) FROM kiv.nodedata WHERE Nodename LIKE 'ESP%'"));
  // Rows are added but not removed: a table that is already large enough stays as it is.
  if (have >= total) return 0;
  // In slices, so that no single transaction grows large.
  constexpr std::uint64_t kSlice = 100000;
  // Read once for all slices, so the timestamps continue evenly from one slice to the next.
  const std::int64_t now = nowMillis();
  // The sequence goes on from the existing count: growing from 250000 to 400000 inserts 250000 to
  // 349999 and then 350000 to 399999. The upper end in the table name is inclusive, hence to - 1.
  for (std::uint64_t from = have; from < total; from += kSlice) {
    const std::uint64_t to = std::min(total, from + kSlice);
    // With 16 nodes, seq 0 to 15 give each node one reading at the same millisecond, and seq 16
    // starts the next. Times begin 10,000 seconds before now and stay in the past while total /
    // nodes is below 10 million.
    db.exec(
        "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity) "
        "SELECT " +
        std::to_string(now - 10000000) + " + seq DIV " + std::to_string(nodes) +
        ", CONCAT('ESP', seq % " + std::to_string(nodes) +
        "), 990 + seq % 47, 100 + (seq * 7) % 800, 20 + (seq * 3) % 61 "
        "FROM kiv.seq_" +
        std::to_string(from) + "_to_" + std::to_string(to - 1));
  }
  return total - have;
}
