#include "store/reset.h"

#include <string>
#include <vector>

#include "store/lease.h"
#include "store/statements.h"

// Whether the pool's database is a node of a Galera cluster: 1 yes, 0 no,
// -1 when the database could not say (a TRUNCATE then must not be tried on
// what may be a cluster).
int onCluster(SQLconnectPool& pool) {
  ConnectionLease lease(pool);
  const QueryResult result = runQuery(lease, "SELECT @@GLOBAL.wsrep_on", Retry::always);
  if (!result || mysql_num_rows(result.get()) == 0) return -1;
  return firstField(result) == "1" ? 1 : 0;
}

namespace {

// Readings per delete of a reset on a cluster.
constexpr unsigned long kClearBatch = 1000;

}  // namespace

// Deletes the readings that arrived before `cutoff`, node by node, in
// autocommit deletes of kClearBatch readings. The aggregate triggers of a
// node's delete touch only that node's rows of this connection's slot, a
// slot that no other node of the cluster writes, so a delete conflicts with
// other servers' readings only while the cluster changes its members, and is
// then tried again.
bool clearInBatches(SQLconnectPool& pool, std::int64_t cutoff) {
  ConnectionLease lease(pool);
  unsigned int code = 0;
  std::vector<std::string> nodes;
  forEachRow(runQuery(lease,
                      "SELECT HEX(Nodename) FROM kiv.nodeagg GROUP BY Nodename "
                      "HAVING SUM(readings) > 0",
                      Retry::always, &code),
             [&](const std::vector<std::string>& row) { nodes.push_back(row[0]); });
  if (code != 0) return false;
  for (const std::string& hex : nodes) {
    // The name as a hexadecimal literal: any bytes, no quote to close.
    const std::string sql = "DELETE FROM kiv.nodedata WHERE Nodename = X'" + hex +
                            "' AND receiveTime < " + std::to_string(cutoff) +
                            " ORDER BY receiveTime, id LIMIT " + std::to_string(kClearBatch);
    do {
      runQuery(lease, sql, Retry::always, &code);
      if (code != 0) return false;
    } while (mysql_affected_rows(lease.get()) == kClearBatch);
  }
  return true;
}
