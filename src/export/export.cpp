#include "export/export.h"

#include <mysqld_error.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

#include "pages/escape.h"
#include "store/blocks.h"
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

// Marks the export's statements, so that a look at the database's process
// list tells them from the server's other work.
const std::string kTag = "/* export */ ";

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

// One reading of the page being read: its fields as the database gives
// them (or as a block keeps them: the same texts), and its key.
struct PageReading {
  std::int64_t time = 0;
  std::int64_t id = 0;
  std::string fields[5];  // receiveTime, id, airPressure, lumen, humidity
};

bool before(const PageReading& a, const PageReading& b) {
  return a.time != b.time ? a.time < b.time : a.id < b.id;
}

// Appends to `out` the rows of the cursor's node that follow the cursor
// (at most `limit`), oldest first. Returns false when the statement failed.
bool readRows(MYSQL* conn, const ExportQuery& query, const ExportCursor& cursor, std::size_t limit,
              std::vector<PageReading>& out) {
  std::string sql =
      kTag +
      "SELECT receiveTime, id, airPressure, lumen, humidity FROM kiv.nodedata WHERE Nodename = " +
      hexLiteral(cursor.node) + " AND receiveTime BETWEEN " +
      std::to_string(cursor.inNode ? cursor.receiveTime : query.from) + " AND " +
      std::to_string(query.to);
  // Rows of the last millisecond sent that follow the last id sent.
  if (cursor.inNode)
    sql +=
        " AND (receiveTime > " + std::to_string(cursor.receiveTime) + " OR id > " + cursor.id + ")";
  sql += " ORDER BY receiveTime, id LIMIT " + std::to_string(limit);
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return false;
  const QueryResult result(mysql_use_result(conn));
  if (!result) return false;
  while (MYSQL_ROW fields = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    PageReading r;
    for (int i = 0; i < 5; ++i)
      if (fields[i] != nullptr) r.fields[i].assign(fields[i], lengths[i]);
    r.time = millisecondsOf(r.fields[0]);
    r.id = std::strtoll(r.fields[1].c_str(), nullptr, 10);
    out.push_back(std::move(r));
  }
  return mysql_errno(conn) == 0;
}

// Appends to `out` the archived readings of the cursor's node that follow
// the cursor (store/blocks.h), oldest first: at most `limit`, and none
// after `rows`' last when it holds `limit` already (those could not be
// sent on this page). Reads and decodes one block at a time, and only the
// blocks that can give the page a reading. Returns false when the database
// failed or a block is damaged.
bool readArchivedRows(MYSQL* conn, const ExportQuery& query, const ExportCursor& cursor,
                      std::size_t limit, const std::vector<PageReading>& rows,
                      std::vector<PageReading>& out) {
  const std::int64_t from = cursor.inNode ? cursor.receiveTime : query.from;
  const std::int64_t afterId = cursor.inNode ? std::strtoll(cursor.id.c_str(), nullptr, 10) : 0;
  const bool full = rows.size() >= limit;
  // A block that holds a time of the range starts at most a day before it.
  const std::int64_t earliest = from < INT64_MIN + kBlockDayMs ? INT64_MIN : from - kBlockDayMs;
  const std::string node = hexLiteral(cursor.node);
  std::string where = "firstTime BETWEEN " + std::to_string(earliest) + " AND " +
                      std::to_string(query.to) + " AND lastTime >= " + std::to_string(from);
  std::vector<BlockReading> decoded;
  while (out.size() < limit) {
    unsigned int code = 0;
    const QueryResult result =
        queryText(conn,
                  kTag +
                      "SELECT firstTime, scaleAirPressure, scaleLumen, scaleHumidity, block FROM "
                      "kiv.nodeblocks WHERE Nodename = " +
                      node + " AND " + where + " ORDER BY firstTime LIMIT 1",
                  code);
    // A schema from before the archive has no blocks.
    if (!result) return code == ER_NO_SUCH_TABLE;
    MYSQL_ROW fields = mysql_fetch_row(result.get());
    if (fields == nullptr) return mysql_errno(conn) == 0;
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    const std::string firstTime(fields[0], lengths[0]);
    // Past the last row of a full page: nothing of this block is sent now.
    if (full && millisecondsOf(firstTime) > rows.back().time) return true;
    int scales[3];
    for (int q = 0; q < 3; ++q)
      scales[q] = fields[1 + q] == nullptr ? -2 : std::atoi(fields[1 + q]);
    decoded.clear();
    // Only the readings this page can take get their texts made.
    BlockWindow window;
    window.from = from;
    if (cursor.inNode) window.afterId = afterId;
    window.to = query.to;
    window.limit = limit - out.size();
    if (fields[4] == nullptr ||
        !decodeBlock(std::string(fields[4], lengths[4]), scales, decoded, window))
      return false;
    for (BlockReading& b : decoded) {
      PageReading r;
      r.time = b.time;
      r.id = b.id;
      r.fields[0] = std::to_string(b.time);
      r.fields[1] = std::to_string(b.id);
      for (int q = 0; q < 3; ++q) r.fields[2 + q] = std::move(b.values[q]);
      out.push_back(std::move(r));
    }
    where = "firstTime > " + firstTime + " AND firstTime <= " + std::to_string(query.to);
  }
  return true;
}

// Reads at most `limit` readings of the cursor's node that follow the
// cursor, its rows and its archived ones merged by time and id, appends
// them to `out` and moves the cursor to the last of them (it stays when
// there was none). Returns how many, or -1 when a statement failed.
long readNodeRows(MYSQL* conn, const ExportQuery& query, ExportCursor& cursor, std::size_t limit,
                  std::string& out) {
  std::vector<PageReading> rows, archived;
  if (!readRows(conn, query, cursor, limit, rows) ||
      !readArchivedRows(conn, query, cursor, limit, rows, archived)) {
    return -1;
  }
  const bool csv = query.format == ExportFormat::csv;
  ExportRow row;
  row.Nodename = cursor.node;
  std::size_t r = 0, a = 0;
  long sent = 0;
  // The page's readings are held until formatted: two pages at most.
  for (; static_cast<std::size_t>(sent) < limit && (r < rows.size() || a < archived.size());
       ++sent) {
    const bool fromRows = a == archived.size() || (r < rows.size() && before(rows[r], archived[a]));
    const PageReading& next = fromRows ? rows[r++] : archived[a++];
    row.receiveTime = next.fields[0];
    row.id = next.fields[1];
    row.airPressure = next.fields[2];
    row.lumen = next.fields[3];
    row.humidity = next.fields[4];
    if (csv) {
      appendCsvLine(row, out);
    } else {
      appendJsonLine(row, out);
    }
    cursor.inNode = true;
    cursor.receiveTime = next.time;
    cursor.id = next.fields[1];
  }
  return sent;
}

// Moves the cursor to the node after its current one (the first node when
// it has none yet). Returns false when the statement failed.
bool nextNode(MYSQL* conn, ExportCursor& cursor) {
  // Nodes with rows and nodes whose readings are all archived.
  const std::string after =
      cursor.started ? " WHERE Nodename > " + hexLiteral(cursor.node) : std::string();
  const std::string sql = kTag + "SELECT min(n) FROM (SELECT min(Nodename) AS n FROM kiv.nodedata" +
                          after + " UNION ALL SELECT min(Nodename) FROM kiv.nodeblocks" + after +
                          ") AS first";
  unsigned int code = 0;
  QueryResult result = queryText(conn, sql, code);
  // A schema from before the archive has no blocks.
  if (!result && code == ER_NO_SUCH_TABLE)
    result = queryText(conn, kTag + "SELECT min(Nodename) FROM kiv.nodedata" + after, code);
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
    // One snapshot for the page: a reading that the archive moves meanwhile
    // is read once, as a row or from its block, never both or neither.
    bool ok =
        runText(lease.get(), kTag + "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY") == 0;
    if (ok && !next.started) {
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
    ok = ok && runText(lease.get(), kTag + "COMMIT") == 0;
    if (ok) {
      cursor = next;
      return true;
    }
    const unsigned int code = mysql_errno(lease.get());
    runText(lease.get(), kTag + "ROLLBACK");
    if (!isConnectionError(code)) break;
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
