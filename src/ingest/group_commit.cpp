#include "ingest/group_commit.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "store/statements.h"
#include "util/digits.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kColumns =
    "INSERT INTO kiv.nodedata (receiveTime, Nodename, airPressure, lumen, humidity, id) VALUES ";
const char* const kRow = "(?, ?, ?, ?, ?, ?)";

// The INSERT of `rows` readings; for one reading the single-row statement.
std::string insertText(std::size_t rows) {
  std::string sql = kColumns;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += kRow;
  }
  return sql;
}

// A reading's own key: 62 random bits, so that two readings never share one
// and a repeated insert of the same reading is refused by the unique key.
// Each thread draws from its own generator, seeded once from the system's
// entropy: opening a random device per reading cost more of the server's
// time than any other function of its own at 64 clients.
long long newReadingId() {
  thread_local std::mt19937_64 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  const long long id = static_cast<long long>(random() & ((1ULL << 62) - 1));
  return id == 0 ? 1 : id;
}

bool isDecimalDigits(const std::string& text) { return isDigits(text, 18); }

std::string oneLine(const char* message) {
  std::string line = message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

StoreOutcome stored() { return {StoreOutcome::Kind::stored, std::string()}; }
StoreOutcome notStored() {
  return {StoreOutcome::Kind::unavailable, "reading not stored: database unavailable"};
}
StoreOutcome mayNotBeStored() {
  return {StoreOutcome::Kind::unavailable, "reading may not be stored: database unavailable"};
}

// How long a reading whose insert went out on a link that then dropped is
// tried again before the reply gives up: the database may have stored it,
// and only the database, once back, can say.
constexpr auto kUnknownOutcomeWait = std::chrono::seconds(10);
constexpr auto kUnknownOutcomePause = std::chrono::milliseconds(200);
// A statement that a cluster refused with a transient conflict was rolled
// back, so it is safe to send again, as kReadingRetry allows
// (store/errors.h).

// The six parameters of each reading, in the statement's column order.
class Parameters {
 public:
  explicit Parameters(const std::vector<Reading*>& readings)
      : binds_(readings.size() * 6), lengths_(readings.size() * 5) {
    for (std::size_t r = 0; r < readings.size(); ++r) {
      Reading& reading = *readings[r];
      MYSQL_BIND* row = &binds_[r * 6];
      for (int i = 0; i < 5; ++i) row[i] = textParameter(reading.texts[i], lengths_[r * 5 + i]);
      if (reading.numericTime) {
        row[0] = MYSQL_BIND{};
        row[0].buffer_type = MYSQL_TYPE_LONGLONG;
        row[0].buffer = &reading.receiveTime;
      }
      row[5] = MYSQL_BIND{};
      row[5].buffer_type = MYSQL_TYPE_LONGLONG;
      row[5].buffer = &reading.id;
    }
  }
  MYSQL_BIND* get() { return binds_.data(); }

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

// Runs the INSERT of `readings` once; returns 0 when it succeeded, else the
// error code, with `sent` telling whether the statement may have reached the
// database and `prepared` whether it got as far as a prepared statement.
// The execute runs under the pool's statement deadline (deadline.h):
// `gaveUp` tells that the database had not finished it by then and ended it,
// so that nothing of it is stored.
unsigned int executeOnce(ConnectionLease& lease, const std::vector<Reading*>& readings, bool& sent,
                         MYSQL_STMT*& statement, bool& gaveUp) {
  sent = false;
  gaveUp = false;
  unsigned int code = 0;
  statement = lease.prepared(insertText(readings.size()), code);
  if (statement == nullptr) return code;
  Parameters params(readings);
  if (mysql_stmt_bind_param(statement, params.get()) != 0) return mysql_stmt_errno(statement);
  StatementDeadline deadline(lease.pool()->watch(), lease.get(), lease.pool()->statementWait());
  if (mysql_stmt_execute(statement) == 0) return 0;
  code = mysql_stmt_errno(statement);
  gaveUp = deadline.gaveUp(code);
  sent = code != CR_SERVER_GONE_ERROR;
  return code;
}

StoreOutcome tooSlow(ConnectionLease& lease) {
  return {StoreOutcome::Kind::unavailable,
          "reading not stored: the database did not finish it within " +
              std::to_string(lease.pool()->statementWait().count()) +
              " ms (another writer's lock or a load held it up); send it again"};
}

// After the unique key refused a reading with the node's own readingId:
// `stored` when the row under that key holds this reading (same node, same
// three values), `conflict` when it holds another.
StoreOutcome sameReadingStored(ConnectionLease& lease, const Reading& reading) {
  const auto number = [](const std::string& text) {
    return "CAST(" + hexLiteral(text) + " AS CHAR)";
  };
  unsigned int code = 0;
  const QueryResult row =
      queryText(lease.get(),
                "SELECT Nodename = " + hexLiteral(reading.texts[1]) + " AND airPressure = " +
                    number(reading.texts[2]) + " AND lumen = " + number(reading.texts[3]) +
                    " AND humidity = " + number(reading.texts[4]) +
                    " FROM kiv.nodedata WHERE id = " + std::to_string(reading.id),
                code);
  MYSQL_ROW fields = row ? mysql_fetch_row(row.get()) : nullptr;
  if (fields == nullptr || fields[0] == nullptr) {
    if (isConnectionError(code)) lease.reopen();
    return mayNotBeStored();
  }
  if (std::string(fields[0]) == "1") return stored();
  return {StoreOutcome::Kind::conflict,
          "reading not stored: readingId of " + reading.texts[1] +
              " names another reading already (a readingId stands for one reading); send it "
              "under a new readingId"};
}

// Stores one reading on the lease's connection. `maybeStored`: an insert of
// it already went out without an answer, so a refusal of its key means it is
// there. Gives up at `deadline` while the outcome is unknown.
StoreOutcome insertOne(ConnectionLease& lease, Reading& reading, bool maybeStored,
                       Clock::time_point deadline) {
  const std::vector<Reading*> one{&reading};
  bool retriedUnsent = false;
  Retries conflicts(kReadingRetry);
  for (;;) {
    bool sent = false, gaveUp = false;
    MYSQL_STMT* insert = nullptr;
    const unsigned int code = executeOnce(lease, one, sent, insert, gaveUp);
    if (code == 0) return stored();
    if (gaveUp) return tooSlow(lease);
    if (code == ER_DUP_ENTRY) {
      // The node's own id marks a reading it has sent before, but only the
      // same reading: another under that id is not a repeat.
      if (reading.nodeId) return sameReadingStored(lease, reading);
      if (maybeStored) return stored();
      // Another reading drew the same key; this one was not stored.
      reading.id = newReadingId();
      continue;
    }
    if (insert != nullptr && isContentError(code)) {
      return {StoreOutcome::Kind::refused,
              "reading not stored: " + oneLine(mysql_stmt_error(insert))};
    }
    if (isTransientConflict(code) && conflicts.again(lease, code)) continue;
    if (!isConnectionError(code)) return maybeStored ? mayNotBeStored() : notStored();
    maybeStored = maybeStored || sent;
    // Past the deadline no new link is tried: each reading of a batch that
    // is settled one by one costs one attempt then, not a connect time-out.
    if (maybeStored && Clock::now() >= deadline) return mayNotBeStored();
    lease.reopen();
    if (!maybeStored) {
      // A prepare stores nothing, and a link found closed before the
      // execute was sent carried nothing, so such a reading is safe to send
      // once more on the fresh link.
      if (retriedUnsent) return notStored();
      retriedUnsent = true;
      continue;
    }
    if (Clock::now() >= deadline) return mayNotBeStored();
    std::this_thread::sleep_for(kUnknownOutcomePause);
  }
}

// Stores the readings one at a time, each with its own outcome.
void insertEach(ConnectionLease& lease, const std::vector<Reading*>& readings, bool maybeStored,
                Clock::time_point deadline, std::vector<StoreOutcome>& outcomes) {
  for (std::size_t i = 0; i < readings.size(); ++i)
    outcomes[i] = insertOne(lease, *readings[i], maybeStored, deadline);
}

// Stores a batch of two or more readings with one INSERT, falling back to
// one at a time where the batch cannot tell each reading's outcome.
void insertBatch(ConnectionLease& lease, const std::vector<Reading*>& readings,
                 Clock::time_point deadline, std::vector<StoreOutcome>& outcomes) {
  bool retriedUnsent = false;
  Retries conflicts(kReadingRetry);
  for (;;) {
    bool sent = false, gaveUp = false;
    MYSQL_STMT* insert = nullptr;
    const unsigned int code = executeOnce(lease, readings, sent, insert, gaveUp);
    if (code == 0) {
      std::fill(outcomes.begin(), outcomes.end(), stored());
      return;
    }
    if (gaveUp) {
      std::fill(outcomes.begin(), outcomes.end(), tooSlow(lease));
      return;
    }
    // One statement: refused, it stored none of its rows.
    if (code == ER_DUP_ENTRY || (insert != nullptr && isContentError(code))) {
      return insertEach(lease, readings, false, deadline, outcomes);
    }
    if (isTransientConflict(code)) {
      if (conflicts.again(lease, code)) continue;
      return insertEach(lease, readings, false, deadline, outcomes);
    }
    if (!isConnectionError(code)) {
      std::fill(outcomes.begin(), outcomes.end(), notStored());
      return;
    }
    lease.reopen();
    if (sent) return insertEach(lease, readings, true, deadline, outcomes);
    if (retriedUnsent) {
      std::fill(outcomes.begin(), outcomes.end(), notStored());
      return;
    }
    retriedUnsent = true;
  }
}

// Mixes 64 bits (the finaliser of splitmix64).
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

long long nodeReadingKey(const std::string& nodename, long long readingId) {
  // FNV-1a over the name's bytes, then the number mixed in.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : nodename) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t key =
      mix(mix(h) ^ (static_cast<std::uint64_t>(readingId) * 0x9e3779b97f4a7c15ULL)) &
      ((1ULL << 62) - 1);
  return key == 0 ? 1 : static_cast<long long>(key);
}

bool readingOf(const Record& record, Reading& reading, StoreOutcome& refusal) {
  static const char* const kKeys[5] = {"receiveTime", "Nodename", "airPressure", "lumen",
                                       "humidity"};
  for (int i = 0; i < 5; ++i) {
    const auto it = record.find(kKeys[i]);
    reading.texts[i] = it == record.end() ? std::string() : it->second;
  }
  reading.numericTime = isDecimalDigits(reading.texts[0]);
  if (reading.numericTime) reading.receiveTime = std::stoll(reading.texts[0]);
  const auto node = record.find("readingId");
  if (node == record.end()) {
    reading.id = newReadingId();
    reading.nodeId = false;
    return true;
  }
  if (!isDecimalDigits(node->second) || std::stoll(node->second) < 1) {
    refusal = {StoreOutcome::Kind::refused,
               "reading not stored: readingId must be a decimal number from 1 to " +
                   std::to_string(kMaxNodeReadingId)};
    return false;
  }
  reading.id = nodeReadingKey(reading.texts[1], std::stoll(node->second));
  reading.nodeId = true;
  return true;
}

GroupCommit::GroupCommit(SQLconnectPool& pool, std::size_t writers, std::size_t maxBatch)
    : pool_(pool),
      writers_(std::max<std::size_t>(1, writers)),
      maxBatch_(std::max<std::size_t>(1, maxBatch)),
      nextId_((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()) {
  stats_.bySize.assign(maxBatch_ + 1, 0);
}

void GroupCommit::writeBatch(const Batch& batch) {
  // The rows go out in the order of their node names. Each row's trigger
  // updates its node's aggregate row of the connection's slot and holds it
  // until the commit; two connections that share a slot then take those
  // rows in the same order, and wait for each other instead of
  // deadlocking (which rolled a batch back and sent it again).
  std::vector<std::size_t> order(batch.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&batch](std::size_t a, std::size_t b) {
    return batch[a]->reading->texts[1] < batch[b]->reading->texts[1];
  });
  std::vector<Reading*> readings;
  readings.reserve(batch.size());
  for (const std::size_t i : order) {
    Reading* reading = batch[i]->reading;
    // One sequence for the server's readings, from a random start: a
    // node's readings get ids a few apart, which the archive's blocks keep
    // in a byte or two instead of eight, and they still practically never
    // meet another server's (a collision is refused by the unique key and
    // the reading takes a random id).
    if (!reading->nodeId) reading->id = static_cast<long long>(nextId_++ % kIdSpan) + 1;
    readings.push_back(reading);
  }
  std::vector<StoreOutcome> outcomes(batch.size(), mayNotBeStored());
  const Clock::time_point deadline = Clock::now() + kUnknownOutcomeWait;
  try {
    ConnectionLease lease(pool_);
    if (readings.size() == 1) {
      outcomes[0] = insertOne(lease, *readings[0], false, deadline);
    } else {
      insertBatch(lease, readings, deadline, outcomes);
    }
  } catch (const std::exception&) {
    // Out of memory, say: whatever was not settled keeps "may not be
    // stored", which is true whether or not its insert went out.
  }
  if (ReadingListener* listener = listener_.load()) {
    std::vector<StoredReading> stored;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      if (!outcomes[i].stored() || !readings[i]->numericTime) continue;
      const Reading& r = *readings[i];
      stored.push_back({&r.texts[1], r.receiveTime, {&r.texts[2], &r.texts[3], &r.texts[4]}});
    }
    if (!stored.empty()) listener->readingsStored(stored.data(), stored.size());
  }
  for (std::size_t i = 0; i < batch.size(); ++i) batch[order[i]]->outcome = std::move(outcomes[i]);
}

void GroupCommit::settle(const Batch& batch) {
  ++stats_.batches;
  stats_.readings += batch.size();
  ++stats_.bySize[batch.size()];
  for (const WaiterPtr& w : batch) w->done = true;
}

void GroupCommit::takeWaiting(Batch& batch) {
  while (!waiting_.empty() && batch.size() < maxBatch_) {
    batch.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

StoreOutcome GroupCommit::store(const Record& record) {
  Reading reading;
  StoreOutcome refusal;
  if (!readingOf(record, reading, refusal)) return refusal;
  const WaiterPtr self = std::make_shared<Waiter>();
  self->reading = &reading;
  std::unique_lock<std::mutex> hold(mutex_);
  if (leaders_ < writers_) {
    ++leaders_;
    self->lead = true;
  } else {
    waiting_.push_back(self);
    const auto woken = [&self] { return self->done || self->lead; };
    if (!self->wake.wait_for(hold, kLeaseWait, woken)) {
      const auto place = std::find(waiting_.begin(), waiting_.end(), self);
      if (place != waiting_.end()) {
        // Still waiting after as long as an operation waits for the gate:
        // the batches ahead are stuck on a database that does not answer.
        // Nothing of this reading was sent.
        waiting_.erase(place);
        return notStored();
      }
      // Taken into a batch already: its outcome comes with the batch's.
      self->wake.wait(hold, woken);
    }
    if (self->done) return std::move(self->outcome);
  }
  // Lead a batch: this reading and whatever waits now, oldest first.
  Batch batch{self};
  takeWaiting(batch);
  hold.unlock();
  writeBatch(batch);
  hold.lock();
  settle(batch);
  WaiterPtr next;
  if (waiting_.empty()) {
    --leaders_;
  } else {
    // The place goes to the longest waiter, who takes the next batch.
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->lead = true;
  }
  hold.unlock();
  // Woken after the lock is let go, so that a woken follower does not wait
  // for it; each waiter is shared, so it outlives a follower that sees
  // `done` and returns first.
  if (next) next->wake.notify_one();
  for (std::size_t i = 1; i < batch.size(); ++i) batch[i]->wake.notify_one();
  return std::move(self->outcome);
}

GroupCommit::Stats GroupCommit::stats() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return stats_;
}

void answerCommitStats(GroupCommit& commits, const httplib::Request&, httplib::Response& res) {
  {
    const GroupCommit::Stats s = commits.stats();
    std::string text = "writers " + std::to_string(commits.writers()) + "\nbatches " +
                       std::to_string(s.batches) + "\nreadings " + std::to_string(s.readings) +
                       "\n";
    for (std::size_t n = 1; n < s.bySize.size(); ++n) {
      if (s.bySize[n] > 0)
        text += "size " + std::to_string(n) + " " + std::to_string(s.bySize[n]) + "\n";
    }
    res.set_content(text, "text/plain");
  }
}
