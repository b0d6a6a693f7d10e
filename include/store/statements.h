// Statements on a borrowed connection: run with the one retry policy
// (store/errors.h) through a lease, or sent as text on a bare connection;
// the result set as an owned object and its rows as texts; parameters;
// request bytes as hexadecimal literals; the time texts of exports and
// console lines.
//
// Thread safety: plain functions; a connection is used by its borrower only.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/errors.h"
#include "store/lease.h"

struct QueryResultFree {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
// A whole result set, released when it goes out of scope.
using QueryResult = std::unique_ptr<MYSQL_RES, QueryResultFree>;

// Runs `sql` on `conn` and discards any rows. Returns 0, or the client
// library's error code when the statement failed.
unsigned int runText(MYSQL* conn, const std::string& sql);

// Runs `sql` and returns its whole result (null when it failed or gave no
// result set; `error` then holds the code, 0 for a statement without rows).
QueryResult queryText(MYSQL* conn, const std::string& sql, unsigned int& error);

// Makes `conn` (not yet connected) able to run LOAD DATA LOCAL INFILE from
// memory through runLoadFromMemory, and unable to send any file: a request
// for a file outside runLoadFromMemory is refused, so a database that asks
// for one gets nothing from the server's disk.
void allowLoadFromMemoryOnly(MYSQL* conn);

// Runs `sql`, a LOAD DATA LOCAL INFILE statement, with `data` as the whole
// content of the file it names (the name is not looked at). Returns 0, or
// the client library's error code. `conn` must have been prepared by
// allowLoadFromMemoryOnly before it connected. Afterwards, file requests
// are refused again.
unsigned int runLoadFromMemory(MYSQL* conn, const std::string& sql, const std::string& data);

// Returns whether the database closed `conn` while no statement was
// outstanding (its socket is readable: end of stream or a parting error).
// Sends nothing.
bool closedWhileIdle(MYSQL* conn);

// Returns the bytes of `value` as an SQL hexadecimal literal (X'...'), which
// reaches a binary column byte for byte whatever the connection's character
// set; the empty text gives X''.
std::string hexLiteral(const std::string& value);

// Returns the time `ms` (milliseconds since the epoch, negative ones too) in
// ISO 8601 UTC with milliseconds, e.g. "2025-12-17T19:33:20.000Z"; years
// outside 0000-9999 get a sign and six digits ("+010000-01-01T00:00:00.000Z").
std::string isoTimeUtc(std::int64_t ms);

// As isoTimeUtc, appended to `out`.
void appendIsoTimeUtc(std::int64_t ms, std::string& out);

// Reads an optional sign and 1 to 18 decimal digits, nothing else, into
// `out`; returns false (leaving `out`) for any other text.
bool parseMilliseconds(const std::string& text, std::int64_t& out);

// Returns a parameter that binds `text` (and `length`, which must outlive
// the execute) as a string.
MYSQL_BIND textParameter(const std::string& text, unsigned long& length);

// When a statement that failed on a dropped link may run again on a fresh
// one: always for reads, and for writes only when the database cannot have
// received it.
enum class Retry { always, ifUnsent };

// Runs `sql` and returns its whole result, or null when it fails or gives no
// result set. A dropped link is opened anew and, where allowed, the
// statement runs once more; a transient conflict (rolled back, so nothing
// of it stayed) runs it again as kStatementRetry allows, a node that is not
// ready on a fresh link.
// `final` is a transient code that the caller handles itself (0: none).
QueryResult runQuery(ConnectionLease& lease, const std::string& sql, Retry retry,
                     unsigned int* error = nullptr, unsigned int final = 0);

// Returns field `i` of `row` as a text (empty for NULL).
std::string fieldOf(MYSQL_ROW row, const unsigned long* lengths, unsigned int i);

// Calls `each` with every row of `result` (nothing when it is null).
template <typename Each>
void forEachRow(const QueryResult& result, Each each) {
  if (!result) return;
  const unsigned int fields = mysql_num_fields(result.get());
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::string> values;
    values.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) values.push_back(fieldOf(row, lengths, i));
    each(values);
  }
}

// Returns the first field of the first row, or the empty text.
std::string firstField(const QueryResult& result);
