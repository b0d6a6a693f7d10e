#include "ingest/batch.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "ingest/ownagg.h"
#include "json.h"
#include "pages/escape.h"
#include "store/statements.h"
#include "tools.h"
#include "util/digits.h"

namespace {

// A decimal number as a node writes one: optional sign, digits with an
// optional fraction, optional exponent; finite as a double.
bool isDecimalNumber(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  if (i != n) return false;
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool isWholeNumber(const std::string& text) { return isDigits(text, 18); }

const std::string kEarliestText = "2000-01-01";

// Checks one line's record; returns the reason it is refused, or "".
std::string readLine(const Record& pairs, std::int64_t arrivalMs, std::int64_t latestMs,
                     BatchReading& reading) {
  const auto value = [&pairs](const char* key, bool& present) -> std::string {
    const auto it = pairs.find(key);
    present = it != pairs.end();
    return present ? it->second : std::string();
  };
  bool present = false;
  reading.Nodename = value("Nodename", present);
  if (reading.Nodename.empty()) return "missing Nodename";
  if (reading.Nodename.size() > kBatchMaxNameBytes)
    return "Nodename longer than " + std::to_string(kBatchMaxNameBytes) + " bytes";
  if (holdsControlByte(reading.Nodename)) return "Nodename holds a control byte";
  struct Quantity {
    const char* name;
    std::string* into;
  };
  for (const Quantity& q :
       {Quantity{"airPressure", &reading.airPressure}, Quantity{"lumen", &reading.lumen},
        Quantity{"humidity", &reading.humidity}}) {
    *q.into = value(q.name, present);
    if (!present || q.into->empty()) return std::string("missing ") + q.name;
    if (!isDecimalNumber(*q.into)) return std::string(q.name) + " is not a number";
  }
  bool hasTime = false, hasAgo = false;
  const std::string time = value("time", hasTime);
  const std::string ago = value("ago", hasAgo);
  if (hasTime && hasAgo) return "both time and ago";
  reading.receiveTime = arrivalMs;
  if (hasTime) {
    if (!isWholeNumber(time)) return "time is not a whole number of milliseconds";
    reading.receiveTime = std::stoll(time);
    // Judged against a "now" that a wall clock stepped back cannot pull
    // back (util/clock.h).
    if (reading.receiveTime > latestMs + kBatchFutureToleranceMs)
      return "time lies more than " + std::to_string(kBatchFutureToleranceMs) + " ms in the future";
    if (reading.receiveTime < kEarliestReadingMs) return "time lies before " + kEarliestText;
  }
  if (hasAgo) {
    if (!isWholeNumber(ago)) return "ago is not a whole number of milliseconds";
    const std::int64_t before = std::stoll(ago);
    if (before > arrivalMs) return "ago reaches before 1970";
    reading.receiveTime = arrivalMs - before;
    if (reading.receiveTime < kEarliestReadingMs) return "ago reaches before " + kEarliestText;
  }
  return std::string();
}

// Finds the end of the line that starts at `start`: the first CR, LF or
// CR LF. Returns its position (body.size() for the last line without one)
// and sets `next` to the start of the following line.
std::size_t lineEnd(const std::string& body, std::size_t start, std::size_t& next) {
  const std::size_t end = body.find_first_of("\r\n", start);
  if (end == std::string::npos) {
    next = body.size();
    return body.size();
  }
  next = end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
  return end;
}

}  // namespace

ParsedBatch parseBatch(const std::string& body, std::int64_t arrivalMs, std::int64_t latestMs) {
  ParsedBatch batch;
  std::size_t lines = 0;
  for (std::size_t start = 0, next = 0; start < body.size(); start = next) {
    lineEnd(body, start, next);
    ++lines;
  }
  if (lines > kBatchMaxLines) {
    batch.kind = ParsedBatch::Kind::tooLarge;
    batch.reason = "batch over " + std::to_string(kBatchMaxLines) + " lines";
    return batch;
  }
  batch.readings.reserve(lines);
  std::size_t next = 0;
  for (std::size_t number = 1, start = 0; start < body.size(); ++number, start = next) {
    const std::size_t length = lineEnd(body, start, next) - start;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (length > kBatchMaxLineBytes) {
      batch.reason = where + "longer than " + std::to_string(kBatchMaxLineBytes) + " bytes";
      batch.readings.clear();
      return batch;
    }
    if (length > 0) {
      const std::string text = body.substr(start, length);
      json reader;
      reader.json_to_map(text);
      if (!reader.repeated.empty()) {
        batch.reason = where + visibleControls(reader.repeated) + " given twice";
        batch.readings.clear();
        return batch;
      }
      BatchReading reading;
      const std::string problem = readLine(reader.record, arrivalMs, latestMs, reading);
      if (!problem.empty()) {
        batch.reason = where + problem;
        batch.readings.clear();
        return batch;
      }
      batch.readings.push_back(std::move(reading));
    }
  }
  if (batch.readings.empty()) {
    batch.reason = "batch holds no readings";
    return batch;
  }
  batch.kind = ParsedBatch::Kind::ok;
  return batch;
}

namespace {

// The statement that loads a batch's readings from memory: one line a
// reading, its fields as bytes between tabs (a name holds no control byte,
// the numbers were checked to be plain decimal numbers), nothing escaped.
const std::string kLoadReadings =
    "LOAD DATA LOCAL INFILE 'batch' INTO TABLE kiv.nodedata CHARACTER SET binary "
    "FIELDS TERMINATED BY '\\t' ESCAPED BY '' LINES TERMINATED BY '\\n' "
    "(receiveTime, Nodename, airPressure, lumen, humidity, id)";

// The lines of readings [from, to), each with its id.
std::string loadLines(const std::vector<BatchReading>& readings, const std::vector<long long>& ids,
                      std::size_t from, std::size_t to) {
  std::string lines;
  lines.reserve((to - from) * 72);
  for (std::size_t i = from; i < to; ++i) {
    const BatchReading& r = readings[i];
    lines += std::to_string(r.receiveTime);
    lines += '\t';
    lines += r.Nodename;
    lines += '\t';
    lines += r.airPressure;
    lines += '\t';
    lines += r.lumen;
    lines += '\t';
    lines += r.humidity;
    lines += '\t';
    lines += std::to_string(ids[i]);
    lines += '\n';
  }
  return lines;
}

// How one attempt at the transaction ended.
enum class Attempt {
  stored,
  repeat,
  refused,
  collision,
  conflict,
  linkLost,
  unknown,
  failed,
  gaveUp,
  otherBody
};

struct AttemptResult {
  Attempt kind = Attempt::failed;
  std::size_t previous = 0;  // the first batch's count, for a repeat
  std::string message;       // the database's words, for a refusal
  // For an unknown outcome: the connection the statement went out on.
  unsigned long threadId = 0;
};

// How the batch's statements are run: under the pool's deadline, and
// marked so that a statement left running in the database after a dropped
// link can be found and ended (see endLeftover).
struct Runner {
  StatementWatch& watch;
  std::timed_mutex& turn;
  std::chrono::milliseconds wait;
  std::string marker;  // "/*kiv-batch N*/ ", N the batch's first id
  bool gaveUp = false;
  unsigned int run(MYSQL* conn, const std::string& sql) {
    bool killed = false;
    const unsigned int code = runTextWithin(watch, conn, marker + sql, wait, killed);
    gaveUp = gaveUp || killed;
    return code;
  }
  // A LOAD DATA LOCAL INFILE of `data` from memory, as run() runs text: the
  // KILL at the deadline ends a load as it ends an INSERT (rolled back,
  // answered 1317), and the marker leads its text as it leads the others'.
  // It waits for its turn among the server's loads (SQLconnectPool::
  // loadTurn) within the same deadline; a load that does not get its turn
  // in time is given up on unsent, as one the database did not finish.
  unsigned int load(MYSQL* conn, const std::string& sql, const std::string& data) {
    std::unique_lock<std::timed_mutex> myTurn(turn, std::defer_lock);
    if (!myTurn.try_lock_for(wait)) {
      gaveUp = true;
      return ER_QUERY_INTERRUPTED;
    }
    StatementDeadline deadline(watch, conn, wait);
    const unsigned int code = runLoadFromMemory(conn, marker + sql, data);
    gaveUp = deadline.gaveUp(code) || gaveUp;
    return code;
  }
};

// Rolls back an open transaction; a link that cannot even do that is opened
// anew, so the connection never goes back to the pool inside a transaction.
void abandon(ConnectionLease& lease) {
  if (runText(lease.get(), "ROLLBACK") != 0) lease.reopen();
}

AttemptResult classify(ConnectionLease& lease, unsigned int code, bool inTransaction = true) {
  AttemptResult result;
  if (isConnectionError(code)) {
    lease.reopen();
    result.kind = Attempt::linkLost;
    return result;
  }
  result.message = mysql_error(lease.get());
  if (inTransaction) abandon(lease);
  if (isTransientConflict(code)) {
    result.kind = Attempt::conflict;
  } else if (code == ER_DUP_ENTRY) {
    result.kind = Attempt::collision;
  } else if (isContentError(code)) {
    result.kind = Attempt::refused;
  } else {
    result.kind = Attempt::failed;
  }
  return result;
}

// A load that stored fewer lines than it was given (a repeated id) or
// warned (a value the column could not take as it is): the transaction is
// rolled back and the outcome is the one its INSERT would have had.
AttemptResult loadRefused(ConnectionLease& lease, my_ulonglong lines) {
  AttemptResult result;
  const bool skipped = mysql_affected_rows(lease.get()) != lines;
  unsigned int error = 0;
  const QueryResult warnings = queryText(lease.get(), "SHOW WARNINGS LIMIT 1", error);
  MYSQL_ROW row = warnings ? mysql_fetch_row(warnings.get()) : nullptr;
  result.message = row != nullptr && row[2] != nullptr ? row[2] : "a reading was not taken whole";
  if (isConnectionError(error)) {
    lease.reopen();
    result.kind = Attempt::linkLost;  // nothing committed
    return result;
  }
  abandon(lease);
  result.kind = skipped ? Attempt::collision : Attempt::refused;
  return result;
}

// Claims `key` for the body whose digest is `digest` inside the open
// transaction. Returns 0 when the batch goes ahead, or the error of the
// statement that failed; sets `repeat` and `previous` when the key is
// already stored for the same body and still fresh, `otherBody` when it is
// stored for another body.
unsigned int claimKey(Runner& runner, MYSQL* conn, const std::string& key,
                      const std::string& digest, std::size_t count, std::int64_t nowMs,
                      bool& repeat, bool& otherBody, std::size_t& previous) {
  const std::string literal = hexLiteral(key);
  const std::string now = std::to_string(nowMs);
  const std::string body = hexLiteral(digest);
  unsigned int code = runner.run(
      conn, "INSERT INTO kiv.batchkeys (batchKey, storedAt, readings, bodyDigest) VALUES (" +
                literal + "," + now + "," + std::to_string(count) + "," + body + ")");
  if (code != ER_DUP_ENTRY) return code;
  // The insert waited for any other transaction holding the key, so the row
  // read here is committed.
  QueryResult row =
      queryText(conn,
                "SELECT storedAt, readings, bodyDigest IS NULL OR bodyDigest = " + body +
                    " FROM kiv.batchkeys WHERE batchKey = " + literal,
                code);
  if (!row) return code != 0 ? code : CR_UNKNOWN_ERROR;
  MYSQL_ROW fields = mysql_fetch_row(row.get());
  if (fields == nullptr || fields[0] == nullptr || fields[1] == nullptr || fields[2] == nullptr)
    return CR_UNKNOWN_ERROR;
  if (std::stoll(fields[0]) >= nowMs - kBatchKeyLifetimeMs) {
    // A key names one body: another body under it (another node's batch, a
    // node whose counter started again, a guessed key) is not a repeat.
    // Keys stored before digests were kept count as the same body.
    if (std::string(fields[2]) != "1") {
      otherBody = true;
      return 0;
    }
    repeat = true;
    previous = static_cast<std::size_t>(std::stoull(fields[1]));
    return 0;
  }
  // An expired key names a new batch.
  return runner.run(conn, "UPDATE kiv.batchkeys SET storedAt = " + now +
                              ", readings = " + std::to_string(count) + ", bodyDigest = " + body +
                              " WHERE batchKey = " + literal);
}

// Keeps the connection's own aggregate keeping on (kServerAggOn) for as
// long as it lives and turns it off again on every way out, so that the
// connection goes back to the pool counted by the trigger as before; a link
// that cannot take the statement is opened anew, which also ends the
// session and its variable.
class ServerAggregates {
 public:
  explicit ServerAggregates(ConnectionLease& lease) : lease_(lease) {}
  ~ServerAggregates() {
    if (on_ && runText(lease_.get(), kServerAggOff) != 0) lease_.reopen();
  }
  ServerAggregates(const ServerAggregates&) = delete;
  ServerAggregates& operator=(const ServerAggregates&) = delete;
  unsigned int turnOn() {
    on_ = true;
    return runText(lease_.get(), kServerAggOn);
  }

 private:
  ConnectionLease& lease_;
  bool on_ = false;
};

AttemptResult gaveUpOn(ConnectionLease& lease, bool inTransaction) {
  if (inTransaction) abandon(lease);
  AttemptResult result;
  result.kind = Attempt::gaveUp;
  return result;
}

// Every batch runs in a transaction, even one statement's worth without a
// key: its totals (one more statement) must commit with its readings. So a
// link lost before the COMMIT stored nothing and the batch may simply go
// again; only a COMMIT left unanswered needs settling by the batch's ids.
AttemptResult attempt(ConnectionLease& lease, Runner& runner,
                      const std::vector<BatchReading>& readings, const std::vector<long long>& ids,
                      const std::string& key, const std::string& digest, std::int64_t nowMs,
                      const std::string& totals) {
  // A link the database closed while the connection sat in the pool is
  // opened anew before anything is sent on it.
  if (closedWhileIdle(lease.get())) lease.reopen();
  runner.gaveUp = false;
  ServerAggregates own(lease);
  unsigned int code = own.turnOn();
  if (code == CR_SERVER_GONE_ERROR) {
    lease.reopen();
    AttemptResult result;
    result.kind = Attempt::linkLost;  // nothing of the batch sent
    return result;
  }
  if (code != 0) return classify(lease, code, false);
  MYSQL* conn = lease.get();
  const unsigned long threadId = mysql_thread_id(conn);
  code = runText(conn, "START TRANSACTION");
  if (code != 0) return classify(lease, code);
  if (!key.empty()) {
    bool repeat = false, otherBody = false;
    std::size_t previous = 0;
    code = claimKey(runner, conn, key, digest, readings.size(), nowMs, repeat, otherBody, previous);
    if (runner.gaveUp) return gaveUpOn(lease, true);
    if (code != 0) return classify(lease, code);
    if (otherBody) {
      abandon(lease);
      AttemptResult result;
      result.kind = Attempt::otherBody;
      return result;
    }
    if (repeat) {
      abandon(lease);
      AttemptResult result;
      result.kind = Attempt::repeat;
      result.previous = previous;
      return result;
    }
  }
  for (std::size_t from = 0; from < readings.size(); from += kBatchRowsPerStatement) {
    const std::size_t to = std::min(readings.size(), from + kBatchRowsPerStatement);
    // The load runs under the same deadline and marker as the batch's
    // other statements, so that a held-up load is killed and a leftover
    // one is found and ended before the batch is settled.
    code = runner.load(conn, kLoadReadings, loadLines(readings, ids, from, to));
    if (runner.gaveUp) return gaveUpOn(lease, true);
    if (code != 0) return classify(lease, code);
    // A load from the client turns what an INSERT refuses into warnings: a
    // repeated id skips its line, a value out of range is stored changed.
    // Either way nothing of the batch is kept.
    if (mysql_affected_rows(conn) != to - from || mysql_warning_count(conn) != 0)
      return loadRefused(lease, to - from);
  }
  // The aggregates after the readings: the node's aggregate rows, which the
  // chart-level keeper locks, are held only from here to the commit. Run
  // and given up on like the readings: nothing of the batch is committed
  // before the COMMIT below.
  code = runner.run(conn, totals);
  if (runner.gaveUp) return gaveUpOn(lease, true);
  if (code != 0) return classify(lease, code);
  code = runner.run(conn, "COMMIT");
  AttemptResult result;
  if (runner.gaveUp) {
    // Whether a commit that was interrupted took effect is for the
    // readings to say; the connection is still linked and runs nothing.
    abandon(lease);
    result.kind = Attempt::unknown;
    return result;
  }
  result.threadId = threadId;
  if (code == 0) {
    // Here the batch's readings are committed.
    result.kind = Attempt::stored;
    return result;
  }
  if (isConnectionError(code)) {
    // The commit may have reached the database before the link went.
    lease.reopen();
    result.kind = Attempt::unknown;
    return result;
  }
  return classify(lease, code);
}

// Asks the database whether the reading with id `id` is stored: 1 yes, 0 no,
// -1 cannot tell (the link is down; it is opened anew for the next ask).
int holdsReading(ConnectionLease& lease, long long id) {
  unsigned int code = 0;
  QueryResult row = queryText(
      lease.get(), "SELECT count(*) FROM kiv.nodedata WHERE id = " + std::to_string(id), code);
  if (!row) {
    if (isConnectionError(code)) lease.reopen();
    return -1;
  }
  MYSQL_ROW fields = mysql_fetch_row(row.get());
  if (fields == nullptr || fields[0] == nullptr) return -1;
  return std::string(fields[0]) == "0" ? 0 : 1;
}

// Asks whether every reading of the batch is stored: 1 yes, 0 no, -1 cannot
// tell. The batch's ids are one run from ids.front() (ReadingIds), so a
// range on the unique key counts them, however long the batch.
int holdsAll(ConnectionLease& lease, const std::vector<long long>& ids) {
  const long long last = ids.front() + static_cast<long long>(ids.size()) - 1;
  unsigned int code = 0;
  QueryResult row = queryText(lease.get(),
                              "SELECT count(*) FROM kiv.nodedata WHERE id BETWEEN " +
                                  std::to_string(ids.front()) + " AND " + std::to_string(last),
                              code);
  if (!row) {
    if (isConnectionError(code)) lease.reopen();
    return -1;
  }
  MYSQL_ROW fields = mysql_fetch_row(row.get());
  if (fields == nullptr || fields[0] == nullptr) return -1;
  return std::string(fields[0]) == std::to_string(ids.size()) ? 1 : 0;
}

// Ends a statement marked `marker` that the database still runs on the
// connection `threadId` (whose link this server dropped): 0 when none runs
// (any more), 1 when one still ran and was sent a KILL, -1 when the
// database cannot say. A connection number that the database gave anew
// after a restart runs no statement with this batch's marker.
int endLeftover(ConnectionLease& lease, unsigned long threadId, const std::string& marker) {
  if (threadId == 0) return 0;
  const std::string id = std::to_string(threadId);
  unsigned int code = 0;
  QueryResult row =
      queryText(lease.get(),
                "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                    " AND LEFT(INFO, " + std::to_string(marker.size()) + ") = '" + marker + "'",
                code);
  if (!row) {
    if (isConnectionError(code)) lease.reopen();
    return -1;
  }
  MYSQL_ROW fields = mysql_fetch_row(row.get());
  if (fields == nullptr || fields[0] == nullptr) return -1;
  if (std::string(fields[0]) == "0") return 0;
  runText(lease.get(), "KILL QUERY " + id);
  return 1;
}

// Reading ids for the unique key, as every stored reading gets one: a
// batch takes a run of consecutive ids from a random 62-bit start, so that
// its readings land side by side in the key's index (one or two pages a
// batch instead of a random page per reading) and still practically never
// meet another reading's id (a collision is refused by the key and the
// batch tries a new start).
class ReadingIds {
 public:
  ReadingIds()
      : bits_((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()) {
  }
  void fill(std::vector<long long>& ids) {
    const std::uint64_t span = (1ULL << 62) - ids.size() - 1;
    const auto start = static_cast<long long>(bits_() % span) + 1;
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = start + static_cast<long long>(i);
  }

 private:
  std::mt19937_64 bits_;
};

constexpr auto kUnknownOutcomeWait = std::chrono::seconds(10);
constexpr auto kUnknownOutcomePause = std::chrono::milliseconds(200);

void purgeExpiredKeys(ConnectionLease& lease, std::int64_t nowMs) {
  // Best effort, outside the batch's transaction: an old key left behind
  // now is purged by a later batch.
  runText(lease.get(), "DELETE FROM kiv.batchkeys WHERE storedAt < " +
                           std::to_string(nowMs - kBatchKeyLifetimeMs) +
                           " ORDER BY storedAt LIMIT 100");
}

BatchOutcome done(std::size_t count, bool repeat) {
  BatchOutcome outcome;
  outcome.outcome = {StoreOutcome::Kind::stored, std::string()};
  outcome.stored = count;
  outcome.repeat = repeat;
  return outcome;
}

BatchOutcome notStored(StoreOutcome::Kind kind, const std::string& reason) {
  BatchOutcome outcome;
  outcome.outcome = {kind, reason};
  return outcome;
}

}  // namespace

BatchOutcome storeBatch(SQLconnectPool& pool, const std::vector<BatchReading>& readings,
                        const std::string& key, std::int64_t nowMs, const std::string& digest) {
  std::vector<long long> ids(readings.size());
  ReadingIds newIds;
  newIds.fill(ids);
  BatchTotals totals;
  for (const BatchReading& r : readings) {
    const double values[3] = {std::strtod(r.airPressure.c_str(), nullptr),
                              std::strtod(r.lumen.c_str(), nullptr),
                              std::strtod(r.humidity.c_str(), nullptr)};
    totals.add(r.Nodename, r.receiveTime, values);
  }
  const std::string totalsStatement = totals.statement();
  ConnectionLease lease(pool);
  Runner runner{pool.watch(), pool.loadTurn(), pool.statementWait(), std::string(), false};
  Retries conflicts(kBatchRetry);
  int collisions = 0, unknowns = 0;
  bool retriedUnsent = false, resent = false;
  for (;;) {
    runner.marker = "/*kiv-batch " + std::to_string(ids.front()) + "*/ ";
    const AttemptResult result =
        attempt(lease, runner, readings, ids, key, digest, nowMs, totalsStatement);
    switch (result.kind) {
      case Attempt::stored:
        if (!key.empty()) purgeExpiredKeys(lease, nowMs);
        return done(readings.size(), false);
      case Attempt::repeat:
        return done(result.previous, true);
      case Attempt::refused:
        return notStored(StoreOutcome::Kind::refused, "batch not stored: " + result.message);
      case Attempt::otherBody:
        return notStored(StoreOutcome::Kind::conflict,
                         "batch not stored: key " + key +
                             " names another batch (a key stands for one body, byte for byte); "
                             "send this batch under a new key");
      case Attempt::gaveUp:
        return notStored(StoreOutcome::Kind::unavailable,
                         "batch not stored: the database did not finish it within " +
                             std::to_string(runner.wait.count()) +
                             " ms (another writer's lock or a load held it up); nothing of it "
                             "is stored, send it again");
      case Attempt::collision: {
        // After a resend the refusal may be of this batch's own earlier
        // copy; the batch is stored exactly when all of its ids are.
        if (resent) {
          const int all = holdsAll(lease, ids);
          if (all == 1) return done(readings.size(), false);
          if (all < 0)
            return notStored(StoreOutcome::Kind::unavailable,
                             "batch may not be stored: database unavailable");
        }
        // Another reading drew one of these ids (or, rarely, the key was
        // claimed and released meanwhile): nothing is stored, try anew.
        if (++collisions > 3)
          return notStored(StoreOutcome::Kind::unavailable,
                           "batch not stored: database unavailable");
        newIds.fill(ids);
        resent = false;
        continue;
      }
      case Attempt::conflict:
        if (!conflicts.again())
          return notStored(StoreOutcome::Kind::unavailable,
                           "batch not stored: database busy, try again");
        continue;
      case Attempt::linkLost:
        // The transaction had not been committed, so the database dropped
        // it with the link: one more try on the fresh link.
        if (retriedUnsent)
          return notStored(StoreOutcome::Kind::unavailable,
                           "batch not stored: database unavailable");
        retriedUnsent = true;
        continue;
      case Attempt::failed:
        return notStored(StoreOutcome::Kind::unavailable, "batch not stored: database unavailable");
      case Attempt::unknown:
        break;
    }
    // The link dropped with the batch sent. The database may still be
    // running it (it froze, or is slow, and answers again): it is ended
    // first, and only then does the first reading say whether the batch
    // (atomic, its totals with it) is stored: the first of its run of ids.
    const auto deadline = std::chrono::steady_clock::now() + kUnknownOutcomeWait;
    int held = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      const int left = endLeftover(lease, result.threadId, runner.marker);
      if (left == 0) {
        held = holdsReading(lease, ids.front());
        if (held >= 0) break;
      }
      std::this_thread::sleep_for(kUnknownOutcomePause);
    }
    if (held == 1) return done(readings.size(), false);
    if (held < 0 || ++unknowns > 3)
      return notStored(StoreOutcome::Kind::unavailable,
                       "batch may not be stored: database unavailable");
    // Not stored, and no copy of it runs: the whole batch goes again.
    resent = true;
  }
}

namespace {

bool isBatchKey(const std::string& key) {
  if (key.empty() || key.size() > kBatchMaxKeyBytes) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

// The SHA-256 of a batch's body, stored with its key: a guessed or reused
// key cannot be made to match another body.
std::string bodyDigest(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void tellListener(ReadingListener& listener, const std::vector<BatchReading>& readings) {
  std::vector<StoredReading> stored(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const BatchReading& r = readings[i];
    stored[i] = {&r.Nodename, r.receiveTime, {&r.airPressure, &r.lumen, &r.humidity}};
  }
  listener.readingsStored(stored.data(), stored.size());
}

void reply(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content(line + "\n", "text/plain");
}

}  // namespace

void answerBatch(SQLconnectPool& pool, ClockWatch& clock, const httplib::Request& req,
                 httplib::Response& res, ReadingListener* listener) {
  {
    // A form body would be capped at 8192 bytes and its pairs mixed into the
    // query's parameters, the batch key among them.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      return reply(res, 415, "send the batch as text/plain");
    std::string key;
    if (req.has_param("batch")) {
      key = req.get_param_value("batch");
      if (!isBatchKey(key))
        return reply(res, 400,
                     "batch key should be 1 to " + std::to_string(kBatchMaxKeyBytes) +
                         " printable ASCII characters");
    }
    timeb t;
    const std::int64_t arrival = getTimeStamp(t);
    clock.observe(arrival);
    const ParsedBatch batch = parseBatch(req.body, arrival, clock.latest(arrival));
    if (batch.kind == ParsedBatch::Kind::tooLarge) return reply(res, 413, batch.reason);
    if (batch.kind == ParsedBatch::Kind::bad) return reply(res, 400, batch.reason);
    const BatchOutcome outcome =
        storeBatch(pool, batch.readings, key, arrival, key.empty() ? "" : bodyDigest(req.body));
    if (!outcome.outcome.stored())
      return reply(res, outcome.outcome.status(), outcome.outcome.reason);
    if (listener != nullptr && !outcome.repeat) tellListener(*listener, batch.readings);
    if (outcome.repeat) res.set_header("X-Batch-Repeat", "1");
    reply(res, 200, std::to_string(outcome.stored) + " readings stored");
  }
}
