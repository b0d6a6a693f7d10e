// Export: GET "/export" streams stored readings as CSV or JSON lines.
//
// "/export?Nodename=ESP0&from=...&to=...&format=csv|jsonl" answers one node's
// readings (every node's without `Nodename`, node by node in the byte order
// of their names) with `receiveTime` from `from` to `to` inclusive (integer
// milliseconds since the epoch; either may be left out), each node's oldest
// first. Readings moved into the archive's blocks (store/blocks.h) come as
// their rows did, merged with the node's rows by time and id. The reply
// streams: the rows are read in pages through the table's clustered key
// (Nodename, receiveTime, id) and the blocks one at a time through theirs (a
// page decodes only the blocks it takes readings from), each page in one
// snapshot on a connection borrowed for that page only, so neither the
// server's memory nor a database connection depends on how many rows there
// are or how slowly the client reads: a client that stops reading holds two
// formatted pages (the one being written and the one read ahead, together
// under 1 MiB even for the longest names; about 0.3 MiB for short ones) and
// no connection, and the front door's send deadline (guard.h) ends it.
//
// Thread safety: every function is safe to call from any worker thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/statements.h"

// Rows read per page, on one borrowed connection. Small enough that a stalled
// export holds little memory and a page's read holds its connection briefly;
// pages of 20,000 rows had cost 4.2 MB of resident memory per stalled export.
inline constexpr std::size_t kExportPageRows = 2000;

enum class ExportFormat { csv, jsonl };

struct ExportQuery {
  bool oneNode = false;
  std::string Nodename;  // when oneNode
  std::int64_t from = INT64_MIN;
  std::int64_t to = INT64_MAX;
  ExportFormat format = ExportFormat::csv;
};

// Reads `Nodename`, `from`, `to` and `format` from a request's parameters
// into `query`. Returns the empty text, or the reason for a 400: an empty
// Nodename, a bound that is no integer of at most 18 digits, `from` after
// `to`, a format other than csv and jsonl.
std::string readExportQuery(const httplib::Params& params, ExportQuery& query);

// One stored reading as the database gives its fields as text; the views
// point into the caller's buffers.
struct ExportRow {
  std::string_view Nodename;
  std::string_view receiveTime;  // decimal digits
  std::string_view id;
  std::string_view airPressure;
  std::string_view lumen;
  std::string_view humidity;
};

// Returns the CSV header line (CR LF ended).
std::string csvHeader();

// Appends one CSV line (CR LF ended) to `out`: receiveTime, the same time in
// ISO 8601 UTC, the name (quoted, quotes doubled, when it holds a quote, a
// comma, a control byte or a byte 0x80-0xFF) and the three quantities.
void appendCsvLine(const ExportRow& row, std::string& out);

// Appends one JSON object and a line feed to `out`. The name is a JSON string:
// valid UTF-8 stays as it is, every byte of an invalid sequence becomes the
// code point of the same number (\u0080..\u00ff).
void appendJsonLine(const ExportRow& row, std::string& out);

// Returns the attachment's file name, e.g. "kiv-ESP0-1766000000000-1766003600000.csv";
// bytes of the name other than letters, digits, '.', '-' and '_' become '_'.
std::string exportFileName(const ExportQuery& query);

// Where an export has come to: the node and the key of the last row sent.
struct ExportCursor {
  bool started = false;   // whether `node` is set
  bool finished = false;  // no rows are left
  std::string node;
  bool inNode = false;  // whether a row of `node` has been sent
  std::int64_t receiveTime = 0;
  std::string id;
};

// Reads the readings, rows and archived ones, that follow `cursor` (at most
// kExportPageRows, from one node or the next ones in name order), appends them to `out` in the
// query's format (without the CSV header) and moves the cursor on; sets `cursor.finished` when none
// are left. Returns false when the database failed; the cursor and `out` then stay as they were.
bool readExportPage(SQLconnectPool& pool, const ExportQuery& query, ExportCursor& cursor,
                    std::string& out);

// Answers GET "/export" (a row of the route table): 200 with the streamed file
// (Content-Disposition attachment), 400 text for bad parameters, 503 text
// when the database cannot give the first page. A failure later cuts the
// stream short (no final chunk), so a client sees an incomplete transfer.
void answerExport(SQLconnectPool& pool, const httplib::Request& req, httplib::Response& res);
