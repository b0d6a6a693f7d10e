// The reset of stored readings on a database cluster, where one TRUNCATE
// and a rebuild of the aggregates would lose certification against the
// readings other nodes store meanwhile (a single server is reset by
// clearReadings, charts/series.h, with the summaries).
//
// Thread safety: safe to call from any thread; each call borrows one
// connection.
#pragma once

#include <cstdint>

#include "store/pool.h"

// Whether the pool's database is a node of a Galera cluster: 1 yes, 0 no,
// -1 when the database could not say (a TRUNCATE then must not be tried on
// what may be a cluster).
int onCluster(SQLconnectPool& pool);

// Deletes the readings that arrived before `cutoff` (milliseconds since the
// epoch), node by node, in short autocommit deletes whose triggers keep the
// aggregates exact, and the node's archived readings with their blocks
// (store/block_edits.h), which keep them exact too. Returns false when the
// database failed.
bool clearInBatches(SQLconnectPool& pool, std::int64_t cutoff);
