#include "store/reset.h"

#include <string>
#include <utility>
#include <vector>

#include "store/block_edits.h"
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

// Takes the archived readings of `node` before `cutoff` out, block by
// block, in transactions of their own; a transaction that loses a conflict
// runs again.
bool removeArchived(ConnectionLease& lease, const std::string& node, std::int64_t cutoff) {
  Retries retries(kStatementRetry);
  for (;;) {
    unsigned int code = 0;
    std::int64_t removed = -1;
    if (runText(lease.get(), "START TRANSACTION") == 0) {
      removed = removeArchivedBefore(lease.get(), node, cutoff, kClearBatch);
      if (removed >= 0 && runText(lease.get(), "COMMIT") != 0) removed = -1;
    }
    if (removed < 0) {
      code = mysql_errno(lease.get());
      runText(lease.get(), "ROLLBACK");
      if (isConnectionError(code)) lease.reopen();
      if (!isTransientConflict(code) || !retries.again()) return false;
      continue;
    }
    // Nothing deleted: no block before the cutoff is left (the one that
    // held it, if any, is rows now).
    if (removed == 0) return true;
  }
}

}  // namespace

// Deletes the readings that arrived before `cutoff`, node by node, in
// autocommit deletes of kClearBatch readings (the archived ones block by
// block). The aggregate triggers of a node's delete touch only that node's
// rows of this connection's slot, a slot that no other node of the cluster
// writes, so a delete conflicts with other servers' readings only while the
// cluster changes its members, and is then tried again.
bool clearInBatches(SQLconnectPool& pool, std::int64_t cutoff) {
  ConnectionLease lease(pool);
  unsigned int code = 0;
  std::vector<std::pair<std::string, std::string>> nodes;  // in hexadecimal, and as they are
  forEachRow(runQuery(lease,
                      "SELECT HEX(Nodename), Nodename FROM kiv.nodeagg GROUP BY Nodename "
                      "HAVING SUM(readings) > 0",
                      Retry::always, &code),
             [&](const std::vector<std::string>& row) { nodes.emplace_back(row[0], row[1]); });
  if (code != 0) return false;
  for (const auto& [hex, name] : nodes) {
    // The node's archived readings first, a few blocks per transaction
    // (each a row, however many readings it holds), until none before the
    // cutoff is left: the one that holds the cutoff, if any, goes back into
    // rows for the deletes below.
    if (!removeArchived(lease, name, cutoff)) return false;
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
