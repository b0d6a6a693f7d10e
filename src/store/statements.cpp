/*
 * Wraps the MariaDB client calls that run SQL text, and converts values on their way into and out
 * of it. runText and queryText run a statement once on a given connection; runQuery works through
 * a lease and may repeat the statement after a transient conflict or a lost connection. LOAD DATA
 * LOCAL is served from memory: the installed handler refuses, except while runLoadFromMemory
 * points it at a text.
 */
#include "store/statements.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstdio>

#include "util/digits.h"

unsigned int runText(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return mysql_errno(conn);
  // A statement may still hand back rows; they are read and dropped so that
  // the connection is ready for the next one.
  QueryResult rows(mysql_store_result(conn));
  // No result and no columns is a statement such as DELETE that succeeded; no result despite
  // columns means that reading the rows failed.
  return rows || mysql_field_count(conn) == 0 ? 0 : mysql_errno(conn);
}

namespace {

// The file a LOAD DATA LOCAL INFILE reads: a text in memory, or none.
struct MemoryFile {
  const std::string* data = nullptr;
  std::size_t at = 0;
};

int openMemory(void** state, const char*, void* userdata) {
  auto* file = static_cast<MemoryFile*>(userdata);
  *state = file;
  // Non-zero makes the client give up the load and fetch its message from memoryError. The file
  // name in the statement is ignored.
  return file == nullptr || file->data == nullptr ? 1 : 0;
}

int readMemory(void* state, char* buffer, unsigned int length) {
  auto* file = static_cast<MemoryFile*>(state);
  if (file == nullptr || file->data == nullptr) return -1;
  const std::size_t left = file->data->size() - file->at;
  const std::size_t n = left < length ? left : length;
  file->data->copy(buffer, n, file->at);
  file->at += n;
  return static_cast<int>(n);
}

void closeMemory(void*) {}

int memoryError(void*, char* message, unsigned int length) {
  std::snprintf(message, length, "%s", "no file is sent from this server");
  return CR_UNKNOWN_ERROR;
}

void refuseFiles(MYSQL* conn) {
  mysql_set_local_infile_handler(conn, openMemory, readMemory, closeMemory, memoryError, nullptr);
}

}  // namespace

void allowLoadFromMemoryOnly(MYSQL* conn) {
  const unsigned int on = 1;
  mysql_options(conn, MYSQL_OPT_LOCAL_INFILE, &on);
  // With the option on, the client's own handler would open files on disk, so the refusing one
  // replaces it at once.
  refuseFiles(conn);
}

unsigned int runLoadFromMemory(MYSQL* conn, const std::string& sql, const std::string& data) {
  MemoryFile file{&data, 0};
  mysql_set_local_infile_handler(conn, openMemory, readMemory, closeMemory, memoryError, &file);
  const unsigned int code = runText(conn, sql);
  // `file` lives in this stack frame, so the handler must let go of it before the return, after a
  // failed load too.
  refuseFiles(conn);
  return code;
}

QueryResult queryText(MYSQL* conn, const std::string& sql, unsigned int& error) {
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    error = mysql_errno(conn);
    return nullptr;
  }
  QueryResult rows(mysql_store_result(conn));
  error = rows ? 0 : mysql_errno(conn);
  return rows;
}

bool closedWhileIdle(MYSQL* conn) {
  const my_socket fd = mysql_get_socket(conn);
  if (fd == MARIADB_INVALID_SOCKET) return true;
  pollfd watch{fd, POLLIN, 0};
  // Between statements the server owes no data, so readable bytes, a hang-up or an error all count
  // as closed. The zero timeout keeps this from waiting.
  return ::poll(&watch, 1, 0) != 0;
}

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

void appendIsoTimeUtc(std::int64_t ms, std::string& out) {
  // Floor division, so that times before 1970 keep a millisecond part of
  // 0..999 within the second before.
  std::int64_t days = ms / 86400000;
  std::int64_t inDay = ms % 86400000;
  // For ms -1 the division gives day 0 and -1 ms; this makes them day -1 and 86399999, the last
  // millisecond of 1969.
  if (inDay < 0) {
    inDay += 86400000;
    days -= 1;
  }
  // The proleptic Gregorian date of a day count (H. Hinnant's civil_from_days),
  // without the C library's calls, which take most of an export's time.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Filled from the end, because digits come out lowest first. The widest 64-bit year takes nine
  // digits and a sign, with 20 characters after it, so 40 are enough.
  char text[40];
  char* p = text + sizeof text;
  const auto put = [&p](std::int64_t value, int digits) {
    for (int i = 0; i < digits; ++i) {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  *--p = 'Z';
  put(inDay % 1000, 3);
  *--p = '.';
  put(inDay / 1000 % 60, 2);
  *--p = ':';
  put(inDay / 60000 % 60, 2);
  *--p = ':';
  put(inDay / 3600000, 2);
  *--p = 'T';
  put(day, 2);
  *--p = '-';
  put(month, 2);
  *--p = '-';
  if (year >= 0 && year <= 9999) {
    put(year, 4);
  } else {
    // Outside four digits as ECMAScript writes them: a sign and six digits.
    std::int64_t magnitude = year < 0 ? -year : year;
    int digits = 0;
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (++digits < 6 || magnitude > 0);
    *--p = year < 0 ? '-' : '+';
  }
  out.append(p, static_cast<std::size_t>(text + sizeof text - p));
}

std::string isoTimeUtc(std::int64_t ms) {
  std::string text;
  appendIsoTimeUtc(ms, text);
  return text;
}

bool parseMilliseconds(const std::string& text, std::int64_t& out) {
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (!isDigits(std::string_view(text).substr(i), 18)) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) value = value * 10 + (text[i] - '0');
  out = text[0] == '-' ? -value : value;
  return true;
}

// The bind only points at `text` and `length`, so both must stay alive and unchanged until the
// statement has executed.
MYSQL_BIND textParameter(const std::string& text, unsigned long& length) {
  MYSQL_BIND bind{};
  length = static_cast<unsigned long>(text.size());
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = const_cast<char*>(text.data());
  bind.buffer_length = length;
  bind.length = &length;
  return bind;
}

namespace {

// CR_SERVER_GONE_ERROR means the statement could not be sent. After other connection errors it may
// have run already, so only Retry::always repeats it.
bool mayRetry(Retry retry, unsigned int code) {
  return retry == Retry::always || code == CR_SERVER_GONE_ERROR;
}

}  // namespace

QueryResult runQuery(ConnectionLease& lease, const std::string& sql, Retry retry,
                     unsigned int* error, unsigned int final) {
  Retries retries(kStatementRetry);
  for (int attempt = 0;; ++attempt) {
    if (mysql_real_query(lease.get(), sql.data(), sql.size()) == 0) {
      if (error != nullptr) *error = 0;
      // A statement without rows gives null here too; `error` at 0 tells it from a failed one.
      return QueryResult(mysql_store_result(lease.get()));
    }
    const unsigned int code = mysql_errno(lease.get());
    if (error != nullptr) *error = code;
    if (isTransientConflict(code) && code != final && retries.again(lease, code)) continue;
    if (!isConnectionError(code)) return nullptr;
    lease.reopen();
    // `attempt` also counts repeats after conflicts, so a lost connection is retried only when it
    // hits the first try. The lease has been reopened either way.
    if (attempt > 0 || !mayRetry(retry, code)) return nullptr;
  }
}

std::string fieldOf(MYSQL_ROW row, const unsigned long* lengths, unsigned int i) {
  if (row[i] == nullptr) return std::string();
  return std::string(row[i], lengths[i]);
}

// Returns the first field of the first row, or the empty text.
std::string firstField(const QueryResult& result) {
  std::string value;
  bool seen = false;
  forEachRow(result, [&](const std::vector<std::string>& row) {
    if (!seen && !row.empty()) value = row[0];
    seen = true;
  });
  return value;
}
