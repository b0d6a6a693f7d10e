// The archive's benchmark: the disk a reading takes all in (its rows,
// their indexes, the chart levels and the aggregates) before and after the
// archive moves old days into blocks, the CPU the move costs, and the
// first asks of charts read from rows against the same charts read from
// blocks, all in one run on the realistic workload (bench/workload.h).
//
// Thread safety: archiveBench starts its own servers and threads and
// returns when they have ended.
#pragma once

#include "dataio.h"

// Loads 10 million readings (1 million in quick mode) of days that ended
// more than a day ago through "/postBatch", waits for the chart levels,
// measures, restarts the server with archiveAfterDays=1, waits until every
// reading is archived and measures again. Throws std::runtime_error when
// the database fails or a wait runs out of time.
BenchSection archiveBench(const DataioBenchSetup& setup);
