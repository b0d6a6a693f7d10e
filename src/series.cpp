#include "series.h"

#include <string>

#include "sqltext.h"

std::int64_t deleteReadingsBefore(SQLconnectPool& pool, std::int64_t cutoffMs,
                                  std::size_t maxRows) {
  const std::string cutoff = std::to_string(cutoffMs);
  ConnectionLease lease(pool, isbusy);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // One node at a time, so that the delete is a range of the clustered
    // key (Nodename, receiveTime, id); the node is found from the first key
    // of each node.
    unsigned int code = 0;
    const QueryResult node = queryText(lease.get(),
                                       "SELECT Nodename FROM kiv.nodedata GROUP BY Nodename "
                                       "HAVING min(receiveTime) < " +
                                           cutoff + " LIMIT 1",
                                       code);
    if (node) {
      MYSQL_ROW fields = mysql_fetch_row(node.get());
      if (fields == nullptr) return 0;
      const std::string name(fields[0], mysql_fetch_lengths(node.get())[0]);
      code = runText(lease.get(), "DELETE FROM kiv.nodedata WHERE Nodename = " + hexLiteral(name) +
                                      " AND receiveTime < " + cutoff +
                                      " ORDER BY receiveTime, id LIMIT " + std::to_string(maxRows));
      if (code == 0) return static_cast<std::int64_t>(mysql_affected_rows(lease.get()));
    }
    if (isConnectionError(code)) {
      lease.reopen();
      if (attempt > 0) return -1;
    } else if (!isTransientConflict(code)) {
      return -1;
    }
  }
  return -1;
}
