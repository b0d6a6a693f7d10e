// A small cache of answered chart ranges: a chart asked again is answered
// from memory while nothing of its node changed, after one cheap look at
// the database instead of the range's readings.
//
// "Nothing changed" is read from the database on every ask, so it holds
// whoever writes (the server, another server on the same database or
// cluster, any SQL client): the node's fingerprint is its aggregate rows'
// count of readings and count of changes (kiv.nodeagg `changes`, which every
// insert and delete of a reading raises, by the triggers or the server's own
// batches, in the writer's transaction, and the edits of archived blocks,
// store/block_edits.h) and the time and id of its newest row and the times
// and count of its newest archived block (which tell a node emptied by a
// reset and filled again apart, whether its readings are rows or
// archived). Any insert or delete of the node's readings thus makes the
// next ask read the range again; an UPDATE of a stored reading's values is
// not seen (the aggregates do not see one either: readings are written
// once). The archive's move of readings into blocks changes no chart: it
// leaves the counts as they are, and an answer kept from before it stays
// right (the move may make the next ask read again, never answer wrongly).
//
// Thread safety: every member may be called from any thread at once; a
// lookup holds the cache's lock only to copy an answer in or out, never
// while a statement runs.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "charts/series.h"
#include "store/pool.h"

class SeriesCache {
 public:
  // Keeps the answers of up to `capacity` ranges (at least 1), the least
  // recently asked one leaving first.
  explicit SeriesCache(std::size_t capacity = 32);
  SeriesCache(const SeriesCache&) = delete;
  SeriesCache& operator=(const SeriesCache&) = delete;

  // As SQLGetSeries: fills `points` and returns true, or returns false when
  // the database failed (nothing is kept then). When the fingerprint cannot
  // be read, the range is read as without a cache and not kept.
  bool get(SQLconnectPool& pool, const SeriesRequest& request, std::vector<SeriesPoint>& points);

  struct Stats {
    std::size_t hits = 0;
    std::size_t misses = 0;
  };
  Stats stats();

 private:
  struct Entry {
    std::string key;
    std::string fingerprint;
    std::vector<SeriesPoint> points;
  };
  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently asked first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  Stats stats_;
};

// Returns the fingerprint of `node`'s readings described above, or "" when
// the database failed.
std::string seriesFingerprint(SQLconnectPool& pool, const std::string& node);
