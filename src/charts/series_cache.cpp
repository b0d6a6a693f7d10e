/*
 * Keeps answered chart series in memory and hands one out again only while the node's fingerprint,
 * read from the database at each ask, still equals the one stored with it. A hit therefore costs
 * the fingerprint query but not the series read. The list holds the answers with the latest used
 * in front, the index finds them by key, and one mutex guards both and the counters.
 */
#include "charts/series_cache.h"

#include <mysqld_error.h>

#include "store/statements.h"

// A node without rows or blocks gives "0 0 0 - -", which can be cached; an empty string means the
// query failed.
std::string seriesFingerprint(SQLconnectPool& pool, const std::string& node) {
  const std::string name = hexLiteral(node);
  ConnectionLease lease(pool);
  unsigned int error = 0;
  const std::string counts =
      "SELECT (SELECT CONCAT(COUNT(*), ' ', IFNULL(SUM(readings), 0), ' ', "
      "IFNULL(SUM(changes), 0)) FROM kiv.nodeagg WHERE Nodename = " +
      name + "), (SELECT CONCAT(receiveTime, ' ', id) FROM kiv.nodedata WHERE Nodename = " + name +
      " ORDER BY receiveTime DESC, id DESC LIMIT 1)";
  QueryResult result = queryText(lease.get(),
                                 counts +
                                     ", (SELECT CONCAT(firstTime, ' ', lastTime, ' ', readings) "
                                     "FROM kiv.nodeblocks WHERE Nodename = " +
                                     name + " ORDER BY firstTime DESC LIMIT 1)",
                                 error);
  // A schema from before the archive has no blocks.
  if (!result && error == ER_NO_SUCH_TABLE)
    result = queryText(lease.get(), counts + ", NULL", error);
  MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
  if (row == nullptr || row[0] == nullptr) return std::string();
  return std::string(row[0]) + " " + (row[1] == nullptr ? "-" : row[1]) + " " +
         (row[2] == nullptr ? "-" : row[2]);
}

// At least one entry, so the answer just stored is never the one evicted.
SeriesCache::SeriesCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool SeriesCache::get(SQLconnectPool& pool, const SeriesRequest& request,
                      std::vector<SeriesPoint>& points) {
  // Read before the range, so that a write between the two makes the kept
  // answer's fingerprint older than the data, never newer: the next ask
  // then reads again.
  const std::string fingerprint = seriesFingerprint(pool, request.Nodename);
  // The zero bytes keep neighbouring fields apart: without them, points 1 and 23 would read like
  // 12 and 3.
  const std::string key = request.Nodename + '\0' + request.DATAname + '\0' +
                          std::to_string(request.from) + '\0' + std::to_string(request.to) + '\0' +
                          std::to_string(request.points);
  // Without a fingerprint the ask counts as neither hit nor miss, and its answer is not kept.
  if (!fingerprint.empty()) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto it = index_.find(key);
    if (it != index_.end() && it->second->fingerprint == fingerprint) {
      entries_.splice(entries_.begin(), entries_, it->second);
      points = it->second->points;
      ++stats_.hits;
      return true;
    }
    ++stats_.misses;
  }
  if (!SQLGetSeries(pool, request, points)) return false;
  if (fingerprint.empty()) return true;
  const std::lock_guard<std::mutex> hold(mutex_);
  // Searched again because the lock was free during the database read: another thread may have
  // stored or evicted this key.
  const auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->fingerprint = fingerprint;
    it->second->points = points;
    entries_.splice(entries_.begin(), entries_, it->second);
    return true;
  }
  entries_.push_front(Entry{key, fingerprint, points});
  index_[key] = entries_.begin();
  if (entries_.size() > capacity_) {
    // The index goes first, since its key is read from the entry that pop_back destroys.
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  return true;
}

SeriesCache::Stats SeriesCache::stats() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return stats_;
}
