// The archive's move: a node's readings of a UTC day, once older than the
// archive age (`archiveAfterDays`) and summarised in the chart levels, go
// from kiv.nodedata into compact blocks of kiv.nodeblocks
// (store/blocks.h), in one transaction. The aggregates stay as they are (a
// move, which the delete trigger does not count), the 200 s and 4,000 s
// chart summaries stay, and the day's 10 s summaries are deleted: readers
// decode the blocks instead (a chart of a short range of an archived day
// reads a day's block at most).
//
// A day is moved only when the node's aggregate rows all agree on
// `levelsUpTo` beyond the day, no change marked for the keeper touches it
// and the node holds no value too large for the exact sums (those nodes
// stay rows). A day is moved a block's worth a step, oldest first, so that
// a step stays short. Rows of times that are archived already (readings
// posted late with their own times, or written by an outside client) are
// merged into their blocks by the next step.
//
// The move touches no aggregate row, so it never holds back the node's
// writers (which update one in every transaction): it reads the rows and
// blocks it moves as they are now and locks them, with the gaps between
// them, until it commits, so no reading joins those times meanwhile; a
// keeper or archive of another server that reads them waits or reads them
// as they were, and on a cluster two servers' moves of the same rows
// conflict and one is rolled back. The chart levels stay right whatever
// runs beside it: a move changes no reading.
//
// Thread safety: the functions borrow their own connection and may run on
// any thread, on several servers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/pool.h"

// How long one move may run in the database before it is ended there and
// counts as failed.
inline constexpr std::chrono::milliseconds kArchiveStepWait{8000};

enum class ArchiveStep { nothing, moved, conflict, failed };

// Moves the oldest rows of `node` into blocks when their day is due (its
// end at most `nowMs - afterMs`): a block's worth (kBlockReadings) at most,
// with the blocks of those times, if any, merged again. `moved` says how
// many readings went into blocks.
ArchiveStep archiveStep(SQLconnectPool& pool, const std::string& node, std::int64_t nowMs,
                        std::int64_t afterMs, std::size_t* moved = nullptr);

// Runs archiveStep for every node with readings until none has rows due,
// `maxSteps` moves were made or `stop` (when given) is set. Returns the
// moves made, or -1 when the database failed; `moved` (when given) gets
// the readings that went into blocks.
long archiveAll(SQLconnectPool& pool, std::int64_t nowMs, std::int64_t afterMs, long maxSteps,
                const std::atomic<bool>* stop = nullptr, std::size_t* moved = nullptr);
