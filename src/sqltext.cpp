/*
 * Runs SQL over a MariaDB connection and converts values to and from the text that statements use.
 * runText and queryText both fetch the whole result before returning, which leaves the connection
 * free for the next statement.
 */
#include "sqltext.h"

#include <poll.h>

#include <cstdio>
#include <ctime>

unsigned int runText(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return mysql_errno(conn);
  // A statement may still hand back rows; they are read and dropped so that
  // the connection is ready for the next one.
  QueryResult rows(mysql_store_result(conn));
  // No rows is a success only if the statement has no columns; otherwise fetching the result
  // failed.
  return rows || mysql_field_count(conn) == 0 ? 0 : mysql_errno(conn);
}

QueryResult queryText(MYSQL* conn, const std::string& sql, unsigned int& error) {
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    error = mysql_errno(conn);
    return nullptr;
  }
  QueryResult rows(mysql_store_result(conn));
  // An empty result is still non-null. Null with error 0 means the statement returns no result
  // set.
  error = rows ? 0 : mysql_errno(conn);
  return rows;
}

bool closedWhileIdle(MYSQL* conn) {
  const my_socket fd = mysql_get_socket(conn);
  if (fd == MARIADB_INVALID_SOCKET) return true;
  pollfd watch{fd, POLLIN, 0};
  // Between statements the server owes nothing, so a readable socket means a hang-up or stray
  // bytes. Ask only when no reply is pending; a failed poll also counts as closed.
  return ::poll(&watch, 1, 0) != 0;
}

// Hex digits need no escaping, whatever bytes the value holds: A1 becomes X'4131'.
std::string hexLiteral(const std::string& value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "X'";
  text.reserve(value.size() * 2 + 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  text += '\'';
  return text;
}

std::string isoTimeUtc(std::int64_t ms) {
  // Floor division, so that times before 1970 keep a millisecond part of
  // 0..999 within the second before.
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // -1 ms becomes second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool parseMilliseconds(const std::string& text, std::int64_t& out) {
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  const std::size_t digits = text.size() - i;
  // Eighteen digits stay below 1e18, so the sum below cannot overflow. On failure out keeps its
  // old value.
  if (digits == 0 || digits > 18) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = text[0] == '-' ? -value : value;
  return true;
}
