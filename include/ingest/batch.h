// Batched uploads: POST "/postBatch" takes many readings in one body, one
// reading a line, and stores them all or none in one transaction.
//
// A line holds the same flat pairs as a "/postData" body (read by the same
// reader, nothing decoded) plus, optionally, the reading's own time: `time`
// in milliseconds since the epoch, or `ago`, milliseconds before the batch
// arrived. A line without either gets the arrival time. Empty lines are
// skipped; a line ends at LF, CR LF or CR alone. A batch may carry a key
// ("/postBatch?batch=KEY"): a batch whose key was stored in the last 24 hours
// is answered as it was the first time and stores nothing new.
//
// Thread safety: every function is safe to call from any worker thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/reading_listener.h"
#include "store/statements.h"
#include "util/clock.h"

// The stated limits of one batch. A body over the server's payload limit
// (1 MiB) is refused by the HTTP layer with 413 before it is read.
inline constexpr std::size_t kBatchMaxLines = 10000;
inline constexpr std::size_t kBatchMaxLineBytes = 1024;
inline constexpr std::size_t kBatchMaxKeyBytes = 64;
inline constexpr std::size_t kBatchMaxNameBytes = 255;
// How far a reading's own time may lie ahead of the server's clock.
inline constexpr std::int64_t kBatchFutureToleranceMs = 60 * 1000;
// How long a stored batch key makes a resend a repeat.
inline constexpr std::int64_t kBatchKeyLifetimeMs = 24LL * 3600 * 1000;
// Readings per statement (a LOAD DATA LOCAL INFILE from memory, which
// measured about twice as cheap for the database as the same rows in a
// multi-row INSERT); a larger batch takes several, in one transaction. Each
// load holds the table's AUTO-INC lock while it runs (about 5 ms here), and
// a single reading's INSERT that arrives meanwhile waits for it; 250 rows a
// load cut that wait but, the loads taking turns, cost a quarter of the
// batches' rate (docs/INGEST.md).
inline constexpr std::size_t kBatchRowsPerStatement = 1000;

// One reading of a batch, checked: a name of 1 to 255 bytes without control
// bytes, three decimal numbers (as sent) and the time to store.
struct BatchReading {
  std::int64_t receiveTime = 0;
  std::string Nodename;
  std::string airPressure;
  std::string lumen;
  std::string humidity;
};

struct ParsedBatch {
  enum class Kind { ok, bad, tooLarge };
  Kind kind = Kind::bad;
  std::vector<BatchReading> readings;
  // Why a batch is refused, one line without its line end, e.g.
  // "line 3: missing humidity".
  std::string reason;
};

// Reads a batch body that arrived at `arrivalMs` (the wall clock), with
// `latestMs` the server's bound for "now" (util/clock.h: not less than
// arrivalMs). A line ends at CR, LF or CR LF. Returns `tooLarge` for more
// than kBatchMaxLines lines, `bad` naming the first bad line (missing field,
// non-number, a key given twice, a time more than kBatchFutureToleranceMs
// after `latestMs` or before kEarliestReadingMs, an `ago` that reaches
// before it, a line over kBatchMaxLineBytes) or a batch without readings,
// and `ok` with every reading otherwise.
ParsedBatch parseBatch(const std::string& body, std::int64_t arrivalMs, std::int64_t latestMs);
// As above with `latestMs` = `arrivalMs`.
inline ParsedBatch parseBatch(const std::string& body, std::int64_t arrivalMs) {
  return parseBatch(body, arrivalMs, arrivalMs);
}

// What became of a batch.
struct BatchOutcome {
  StoreOutcome outcome;
  // Readings stored by this batch, or by the first one with the same key.
  std::size_t stored = 0;
  // Whether the key had been stored within kBatchKeyLifetimeMs already.
  bool repeat = false;
};

// Stores `readings` in one transaction, with a run of new ids from a random
// start, and their aggregates (ingest/ownagg.h); with a non-empty `key` (at
// most kBatchMaxKeyBytes) also the key with `digest` (the SHA-256 of the
// batch's body), in the same transaction, unless it was stored within
// kBatchKeyLifetimeMs: for the same digest that stores nothing and answers
// with the first batch's count (a repeat); for another digest it stores
// nothing and returns `conflict`. Every statement runs under the pool's
// statementWait (deadline.h): one the database has not finished by then is
// killed in the database, and the batch is `unavailable` with a reason that
// says so, nothing stored. Transient conflicts of a cluster are tried again
// a few times. A link lost before the COMMIT stored nothing: the batch goes
// once more. When the link drops while the COMMIT is under way, waits (up to
// 10 s) until the database can say whether it holds the batch, first ending
// any copy of the statement that it still runs; a batch with a key and one
// without are settled alike, by their ids. Returns `stored`, `refused` (the
// database rejected a row; nothing stored), `conflict` or `unavailable`
// (nothing stored, or, when the reason says "may", not known).
BatchOutcome storeBatch(SQLconnectPool& pool, const std::vector<BatchReading>& readings,
                        const std::string& key, std::int64_t nowMs,
                        const std::string& digest = std::string());

// Answers POST "/postBatch" (a row of the route table, which refuses a
// request from another site's page first). Replies (text/plain, one line):
// 200 "N readings stored"; 400 naming the first bad line, or a bad key; 409
// for a key used already for another body; 413 over kBatchMaxLines; 415 for
// a form-encoded body; 503 when the database is unavailable or did not
// finish the batch in time, nothing stored. `clock` judges the lines' own
// times and tells steps of the wall clock. A stored batch (not a repeat) is
// handed to `listener` when it is not null.
void answerBatch(SQLconnectPool& pool, ClockWatch& clock, const httplib::Request& req,
                 httplib::Response& res, ReadingListener* listener = nullptr);
