/*
 * Answers GET /GetSeries with one node's readings of one quantity as two parallel JSON arrays,
 * times and values. The route handler refuses bad input with 400 before it takes a connection;
 * seriesJson then runs a prepared statement on a leased connection and builds the text. When it
 * returns false the handler sends 503, so a client can tell its own mistake from a failed read.
 */
#include "liveseries.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <limits>

namespace {

// Whole decimal numbers only: "12abc", "1e3" and " 5" are refused, unlike the
// lax conversion of the configuration's ports.
bool wholeNumber(const std::string& text, std::int64_t& value) {
  std::size_t at = text.empty() || text[0] != '-' ? 0 : 1;
  // An empty text or a lone "-" has no digits. Eighteen digits stay below 10^18, which
  // std::int64_t holds, so the loop cannot overflow.
  if (at == text.size() || text.size() - at > 18) return false;
  std::int64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    magnitude = magnitude * 10 + (text[at] - '0');
  }
  // Written only on success: a refused text leaves the caller's value as it was.
  value = text[0] == '-' ? -magnitude : magnitude;
  return true;
}

// The bind keeps the address of value, not a copy, so the variable must outlive the statement's
// execution.
MYSQL_BIND longParameter(std::int64_t& value) {
  MYSQL_BIND bind{};
  bind.buffer_type = MYSQL_TYPE_LONGLONG;
  bind.buffer = &value;
  return bind;
}

}  // namespace

bool seriesJson(SQLconnectPool& pool, const std::string& DATAname, const std::string& Nodename,
                std::int64_t from, std::int64_t to, std::string& json) {
  // A column name cannot be a ? parameter; it is joined into the SQL text, so only these three
  // names may get that far.
  if (DATAname != "airPressure" && DATAname != "lumen" && DATAname != "humidity") return false;
  const std::string sql = "SELECT receiveTime, " + DATAname +
                          " FROM kiv.nodedata WHERE Nodename = ? AND receiveTime >= ? AND "
                          "receiveTime <= ? ORDER BY receiveTime, id";
  std::string name = Nodename;
  unsigned long nameLength = static_cast<unsigned long>(name.size());
  MYSQL_BIND params[3]{};
  params[0].buffer_type = MYSQL_TYPE_STRING;
  params[0].buffer = name.data();
  params[0].buffer_length = nameLength;
  params[0].length = &nameLength;
  params[1] = longParameter(from);
  params[2] = longParameter(to);

  ConnectionLease lease(pool, isbusy);
  for (int attempt = 0; attempt < 2; ++attempt) {
    unsigned int code = 0;
    // Asked for again in the second pass, because a prepared statement belongs to the connection
    // it was made on.
    MYSQL_STMT* select = lease.prepared(sql, code);
    if (select == nullptr || mysql_stmt_bind_param(select, params) != 0 ||
        mysql_stmt_execute(select) != 0) {
      if (select != nullptr) code = mysql_stmt_errno(select);
      // A client-side error (a dropped connection) opens the connection again
      // once; a statement the server refused, or a second failure, is final.
      if (code < CR_MIN_ERROR || code > CR_MAX_ERROR) return false;
      lease.reopen();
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
    if (mysql_stmt_bind_result(select, columns) != 0 || mysql_stmt_store_result(select) != 0) {
      mysql_stmt_free_result(select);
      return false;
    }
    std::string times;
    std::string values;
    for (;;) {
      const int fetched = mysql_stmt_fetch(select);
      // A truncated column still counts as a row. Its length is then the full one, say 80, and
      // std::min limits the copy to the buffer's 64 bytes.
      if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) break;
      if (!times.empty()) {
        times += ',';
        values += ',';
      }
      times.append(buffers[0], std::min<unsigned long>(lengths[0], sizeof buffers[0]));
      // A NULL still takes a place, so that each value keeps the same index as its time.
      if (nulls[1])
        values += "null";
      else
        values.append(buffers[1], std::min<unsigned long>(lengths[1], sizeof buffers[1]));
    }
    mysql_stmt_free_result(select);
    // json is appended to, and only here, so a failed read leaves it untouched. No rows give two
    // empty arrays and still true.
    json += "{\"receiveTime\":[" + times + "],\"values\":[" + values + "]}";
    return true;
  }
  return false;
}

void registerLiveSeriesRoute(httplib::Server& server, SQLconnectPool& pool) {
  server.Get("/GetSeries", [&pool](const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&res](const std::string& reason) {
      res.status = 400;
      res.set_content(reason + "\n", "text/plain");
    };
    const std::string quantity = req.get_param_value("DATAname");
    // seriesJson refuses other names too, but its false ends in a 503; checked here, a wrong name
    // gets a 400.
    if (quantity != "airPressure" && quantity != "lumen" && quantity != "humidity")
      return refuse("DATAname should be airPressure, lumen or humidity");
    if (!req.has_param("Nodename")) return refuse("Nodename is missing");
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::int64_t to = std::numeric_limits<std::int64_t>::max();
    std::int64_t points = 0;
    if (req.has_param("from") && !wholeNumber(req.get_param_value("from"), from))
      return refuse("from should be a whole number of milliseconds since the epoch");
    if (req.has_param("to") && !wholeNumber(req.get_param_value("to"), to))
      return refuse("to should be a whole number of milliseconds since the epoch");
    if (from > to) return refuse("from should not be after to");
    if (req.has_param("points") &&
        (!wholeNumber(req.get_param_value("points"), points) || points < 1))
      return refuse("points should be a whole number above 0");
    std::string json;
    if (!seriesJson(pool, quantity, req.get_param_value("Nodename"), from, to, json)) {
      res.status = 503;
      res.set_content("series not read: database unavailable\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(json, "application/json");
  });
}
