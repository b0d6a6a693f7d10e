// Batched uploads: POST "/postBatch" takes many readings in one body, one
// reading a line, and stores them all or none in one transaction.
//
// A line holds the same flat pairs as a "/postData" body (read by the same
// reader, nothing decoded) plus, optionally, the reading's own time: `time`
// in milliseconds since the epoch, or `ago`, milliseconds before the batch
// arrived. A line without either gets the arrival time. Empty lines are
// skipped; a line may end in CR LF. A batch may carry a key
// ("/postBatch?batch=KEY"): a batch whose key was stored in the last 24 hours
// is answered as it was the first time and stores nothing new.
//
// Thread safety: every function is safe to call from any worker thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/statements.h"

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
// multi-row INSERT); a larger batch takes several, in one transaction.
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

// Reads a batch body that arrived at `arrivalMs`. Returns `tooLarge` for
// more than kBatchMaxLines lines, `bad` naming the first bad line (missing
// field, non-number, bad or future time, line over kBatchMaxLineBytes) or
// a batch without readings, and `ok` with every reading otherwise.
ParsedBatch parseBatch(const std::string& body, std::int64_t arrivalMs);

// What became of a batch.
struct BatchOutcome {
  StoreOutcome outcome;
  // Readings stored by this batch, or by the first one with the same key.
  std::size_t stored = 0;
  // Whether the key had been stored within kBatchKeyLifetimeMs already.
  bool repeat = false;
};

// Stores `readings` in one transaction, each with a new random id; with a
// non-empty `key` (at most kBatchMaxKeyBytes) also the key, in the same
// transaction, unless it was stored within kBatchKeyLifetimeMs, which stores
// nothing and answers with the first batch's count. Transient conflicts of
// a cluster are tried again a few times. When the link drops while the
// commit is under way, waits (up to 10 s) until the database can say
// whether it holds the batch. Returns `stored`, `refused` (the database
// rejected a row; nothing stored) or `unavailable` (nothing stored, or, when
// the reason says "may", not known).
BatchOutcome storeBatch(SQLconnectPool& pool, const std::vector<BatchReading>& readings,
                        const std::string& key, std::int64_t nowMs);

// Answers POST "/postBatch" (a row of the route table, which refuses a
// request from another site's page first). Replies (text/plain, one line):
// 200 "N readings stored"; 400 naming the first bad line, or a bad key; 413 over
// kBatchMaxLines; 415 for a form-encoded body; 503 when the database is
// unavailable, nothing stored.
void answerBatch(SQLconnectPool& pool, const httplib::Request& req, httplib::Response& res);
