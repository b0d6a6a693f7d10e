/*
 * Registers nodes as rows of kiv.nodestatus and reads them back as names, a quoted list or a text
 * report. Names are "ESP" plus a number from 0, and the row count serves as the next free number,
 * so the scheme depends on numbering without gaps. Each function borrows its own connection for
 * its queries.
 */
#include "store/names.h"

#include <mysqld_error.h>

#include <map>
#include <string>
#include <vector>

#include "store/lease.h"
#include "store/statements.h"

namespace {

StoreOutcome unavailable(const std::string& what) {
  return {StoreOutcome::Kind::unavailable, what + " not stored: database unavailable"};
}

using TextMap = std::map<std::string, std::string>;

// Puts every row's first field as key and second as value (the later row
// wins for a repeated key).
void collectPairs(const QueryResult& result, TextMap& into) {
  forEachRow(result, [&](const std::vector<std::string>& row) {
    if (row.size() >= 2) into[row[0]] = row[1];
  });
}

std::string valueOr(const TextMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

// With 3 rows the answer is "ESP3"; an empty string means the count could not be read. Nothing is
// reserved here, so two callers can get the same name, and the insert in bindNodeName decides
// between them.
std::string nextNodeName(SQLconnectPool& pool) {
  ConnectionLease lease(pool);
  const QueryResult result = runQuery(lease, "SELECT count(*) FROM kiv.nodestatus", Retry::always);
  if (!result || mysql_num_rows(result.get()) == 0) return std::string();
  return "ESP" + firstField(result);
}

StoreOutcome bindNodeName(SQLconnectPool& pool, std::int64_t createtime, std::string name,
                          unsigned int* error) {
  const std::string sql = "INSERT INTO kiv.nodestatus  (Nodename ,createTime) VALUES (\"" + name +
                          "\"," + std::to_string(createtime) + ")";
  ConnectionLease lease(pool);
  unsigned int code = 0;
  runQuery(lease, sql, Retry::ifUnsent, &code, ER_LOCK_DEADLOCK);
  // Both a taken name and a lost conflict come back as refused; registerNextName needs the code to
  // tell them apart, moving past a taken name but trying the other again.
  if (error != nullptr) *error = code;
  if (code == 0) return {StoreOutcome::Kind::stored, std::string()};
  if (code == ER_DUP_ENTRY)
    return {StoreOutcome::Kind::refused, "registration not stored: " + name + " is taken"};
  if (code == ER_LOCK_DEADLOCK || code == ER_QUERY_INTERRUPTED)
    return {StoreOutcome::Kind::refused, "registration not stored: " + name + " lost a conflict"};
  return unavailable("registration");
}

std::vector<std::string> nodeNames(SQLconnectPool& pool) {
  ConnectionLease lease(pool);
  const QueryResult result = runQuery(lease, "SELECT Nodename FROM kiv.nodestatus", Retry::always);
  std::vector<std::string> names;
  forEachRow(result, [&](const std::vector<std::string>& row) { names.push_back(row[0]); });
  return names;
}

std::string nodeNameList(SQLconnectPool& pool) {
  std::string list;
  bool first = true;
  for (const std::string& name : nodeNames(pool)) {
    if (!first) list += ',';
    first = false;
    list += '"';
    list += name;
    list += '"';
  }
  return list;
}

// Lists names by number rather than in row order: a count of 2 gives lines for ESP0 and ESP1, with
// an empty value where no row has that name.
std::string registrationReport(SQLconnectPool& pool) {
  TextMap nodestatus;
  TextMap Nodestatus;
  {
    ConnectionLease lease(pool);
    collectPairs(runQuery(lease, "select * from kiv.nodestatus u ", Retry::always), nodestatus);
    const QueryResult count =
        runQuery(lease, "SELECT count(Nodename) FROM kiv.nodestatus", Retry::always);
    if (count && mysql_num_rows(count.get()) > 0) Nodestatus["NodeNumbers"] = firstField(count);
  }
  long long registered = 0;
  try {
    // Without a count the text is empty and stoll throws, which leaves only the heading in the
    // report.
    registered = std::stoll(valueOr(Nodestatus, "NodeNumbers"));
  } catch (const std::exception&) {
    registered = 0;
  }
  std::string text = "[Node register time]\n";
  for (long long i = 0; i < registered; ++i) {
    const std::string name = "ESP" + std::to_string(i);
    text += name + ":" + valueOr(nodestatus, name) + "\n";
  }
  return text;
}
