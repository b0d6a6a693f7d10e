#include "export/export.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

#include "pages/escape.h"
#include "store/statements.h"

std::string readExportQuery(const httplib::Params& params, ExportQuery& query) {
  const auto first = [&params](const char* key, bool& present) -> std::string {
    const auto it = params.find(key);
    present = it != params.end();
    return present ? it->second : std::string();
  };
  bool present = false;
  query.Nodename = first("Nodename", present);
  query.oneNode = present;
  if (present && query.Nodename.empty()) return "Nodename is empty";
  for (const auto& [key, bound] : {std::pair<const char*, std::int64_t*>{"from", &query.from},
                                   std::pair<const char*, std::int64_t*>{"to", &query.to}}) {
    const std::string text = first(key, present);
    if (present && !parseMilliseconds(text, *bound))
      return std::string(key) + " should be an integer of milliseconds since the epoch";
  }
  if (query.from > query.to) return "from lies after to";
  const std::string format = first("format", present);
  if (!present || format == "csv") {
    query.format = ExportFormat::csv;
  } else if (format == "jsonl") {
    query.format = ExportFormat::jsonl;
  } else {
    return "format should be csv or jsonl";
  }
  return std::string();
}

std::string csvHeader() { return "receiveTime,time,Nodename,airPressure,lumen,humidity\r\n"; }

namespace {

bool needsCsvQuotes(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == ',' || byte < 0x20 || byte >= 0x7F) return true;
  }
  return false;
}

void appendCsvField(std::string_view text, std::string& out) {
  if (!needsCsvQuotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendJsonString(std::string_view text, std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\u00";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
}

// The text comes from the database's BIGINT: digits, perhaps a minus sign.
std::int64_t millisecondsOf(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::int64_t value = 0;
  for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

}  // namespace

void appendCsvLine(const ExportRow& row, std::string& out) {
  out += row.receiveTime;
  out += ',';
  appendIsoTimeUtc(millisecondsOf(row.receiveTime), out);
  out += ',';
  appendCsvField(row.Nodename, out);
  out += ',';
  out += row.airPressure;
  out += ',';
  out += row.lumen;
  out += ',';
  out += row.humidity;
  out += "\r\n";
}

void appendJsonLine(const ExportRow& row, std::string& out) {
  out += "{\"receiveTime\":";
  out += row.receiveTime;
  out += ",\"time\":\"";
  appendIsoTimeUtc(millisecondsOf(row.receiveTime), out);
  out += "\",\"Nodename\":";
  appendJsonString(row.Nodename, out);
  out += ",\"airPressure\":";
  out += row.airPressure;
  out += ",\"lumen\":";
  out += row.lumen;
  out += ",\"humidity\":";
  out += row.humidity;
  out += "}\n";
}

std::string exportFileName(const ExportQuery& query) {
  std::string name = "kiv-";
  if (!query.oneNode) name += "all";
  for (const char c : query.Nodename) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (query.from != INT64_MIN) name += "-from" + std::to_string(query.from);
  if (query.to != INT64_MAX) name += "-to" + std::to_string(query.to);
  return name + (query.format == ExportFormat::csv ? ".csv" : ".jsonl");
}

namespace {

// Reads at most `limit` rows of the cursor's node that follow the cursor,
// appends them to `out` and moves the cursor to the last of them (it stays
// when there was none). Returns how many, or -1 when the statement failed.
long readNodeRows(MYSQL* conn, const ExportQuery& query, ExportCursor& cursor, std::size_t limit,
                  std::string& out) {
  std::string sql =
      "SELECT receiveTime, id, airPressure, lumen, humidity FROM kiv.nodedata WHERE Nodename = " +
      hexLiteral(cursor.node) + " AND receiveTime BETWEEN " +
      std::to_string(cursor.inNode ? cursor.receiveTime : query.from) + " AND " +
      std::to_string(query.to);
  // Rows of the last millisecond sent that follow the last id sent.
  if (cursor.inNode)
    sql +=
        " AND (receiveTime > " + std::to_string(cursor.receiveTime) + " OR id > " + cursor.id + ")";
  sql += " ORDER BY receiveTime, id LIMIT " + std::to_string(limit);
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return -1;
  // The rows are formatted as they arrive; only the formatted page is kept.
  const QueryResult result(mysql_use_result(conn));
  if (!result) return -1;
  const bool csv = query.format == ExportFormat::csv;
  long rows = 0;
  ExportRow row;
  row.Nodename = cursor.node;
  while (MYSQL_ROW fields = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::string_view* into[5] = {&row.receiveTime, &row.id, &row.airPressure, &row.lumen,
                                 &row.humidity};
    for (int i = 0; i < 5; ++i)
      *into[i] =
          fields[i] == nullptr ? std::string_view() : std::string_view(fields[i], lengths[i]);
    if (csv) {
      appendCsvLine(row, out);
    } else {
      appendJsonLine(row, out);
    }
    cursor.inNode = true;
    cursor.receiveTime = millisecondsOf(row.receiveTime);
    cursor.id.assign(row.id);
    ++rows;
  }
  return mysql_errno(conn) == 0 ? rows : -1;
}

// Moves the cursor to the node after its current one (the first node when
// it has none yet). Returns false when the statement failed.
bool nextNode(MYSQL* conn, ExportCursor& cursor) {
  std::string sql = "SELECT min(Nodename) FROM kiv.nodedata";
  if (cursor.started) sql += " WHERE Nodename > " + hexLiteral(cursor.node);
  unsigned int code = 0;
  const QueryResult result = queryText(conn, sql, code);
  if (!result) return false;
  MYSQL_ROW fields = mysql_fetch_row(result.get());
  cursor.started = true;
  cursor.inNode = false;
  if (fields == nullptr || fields[0] == nullptr) {
    cursor.finished = true;
    return true;
  }
  cursor.node.assign(fields[0], mysql_fetch_lengths(result.get())[0]);
  return true;
}

}  // namespace

bool readExportPage(SQLconnectPool& pool, const ExportQuery& query, ExportCursor& cursor,
                    std::string& out) {
  if (cursor.finished) return true;
  const std::size_t kept = out.size();
  out.reserve(kept + kExportPageRows * 80);
  // A page is a heavy read: exports hold at most kHeavyReadsAtOnce of the
  // database's operations, charts included.
  const HeavyReadPlace place(pool);
  if (!place.admitted()) return false;
  ConnectionLease lease(pool);
  // A link found dropped is opened anew once; reads are safe to repeat.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) lease.reopen();
    out.resize(kept);
    ExportCursor next = cursor;
    bool ok = true;
    if (!next.started) {
      if (query.oneNode) {
        next.started = true;
        next.node = query.Nodename;
      } else {
        ok = nextNode(lease.get(), next);
      }
    }
    // A page is filled from as many nodes as it takes; a node that gives
    // fewer rows than asked for has none left.
    std::size_t left = kExportPageRows;
    while (ok && !next.finished && left > 0) {
      const long rows = readNodeRows(lease.get(), query, next, left, out);
      ok = rows >= 0;
      if (!ok || static_cast<std::size_t>(rows) == left) break;
      left -= static_cast<std::size_t>(rows);
      if (query.oneNode) {
        next.finished = true;
      } else {
        ok = nextNode(lease.get(), next);
      }
    }
    if (ok) {
      cursor = next;
      return true;
    }
    if (!isConnectionError(mysql_errno(lease.get()))) break;
  }
  out.resize(kept);
  return false;
}

namespace {

struct ExportStream {
  ExportQuery query;
  ExportCursor cursor;
  std::string page;  // formatted, not yet written
  std::string following;
  // Reads `following` while `page` is being written; its destructor waits
  // for that read, so the thread never outlives the stream.
  std::future<bool> reading;
};

// Writes the page read last (after the header, at first) and reads the
// next one; ends the reply after the last. Returns false to cut the reply
// short when the client or the database failed.
bool writeNextPage(ExportStream& stream, SQLconnectPool& pool, httplib::DataSink& sink) {
  if (stream.page.empty() && stream.cursor.finished) {
    sink.done();
    return true;
  }
  // The next page is read from the database while this one goes to the
  // client, so that neither waits for the other; the read borrows its
  // connection only for itself, however slowly the client reads.
  const bool more = !stream.cursor.finished;
  if (more) {
    try {
      stream.reading = std::async(std::launch::async, [&stream, &pool] {
        return readExportPage(pool, stream.query, stream.cursor, stream.following);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the page is read after the write instead.
    }
  }
  if (!stream.page.empty() && !sink.write(stream.page.data(), stream.page.size())) return false;
  stream.page.clear();
  if (!more) return true;
  const bool read = stream.reading.valid()
                        ? stream.reading.get()
                        : readExportPage(pool, stream.query, stream.cursor, stream.following);
  if (!read) return false;
  stream.page.swap(stream.following);
  return true;
}

void replyText(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content(line + "\n", "text/plain");
}

}  // namespace

void answerExport(SQLconnectPool& pool, const httplib::Request& req, httplib::Response& res) {
  {
    auto stream = std::make_shared<ExportStream>();
    const std::string problem = readExportQuery(req.params, stream->query);
    if (!problem.empty()) return replyText(res, 400, problem);
    // The first page is read before the reply starts, so that a database
    // that is down gets a status of its own.
    if (stream->query.format == ExportFormat::csv) stream->page = csvHeader();
    if (!readExportPage(pool, stream->query, stream->cursor, stream->page))
      return replyText(res, 503, "export failed: database unavailable");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + exportFileName(stream->query) + "\"");
    res.set_chunked_content_provider(
        stream->query.format == ExportFormat::csv ? "text/csv" : "application/x-ndjson",
        [stream, &pool](std::size_t, httplib::DataSink& sink) {
          return writeNextPage(*stream, pool, sink);
        });
  }
}
