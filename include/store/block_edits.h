// Edits of the archive's blocks (store/blocks.h) that keep the aggregates
// and the chart levels' bookkeeping of kiv.nodeagg right, as the triggers
// of kiv.nodedata keep them for rows: retention, the per-node reset and any
// other delete of archived readings go through these.
//
//   - unarchiveBlock puts a block's readings back into kiv.nodedata as rows
//     (same ids, times and values). They never left the aggregates, so
//     nothing is counted again; the block's times are marked as changed
//     (their 10 s summaries were deleted by the move) and `changes` counts
//     one more, so that the keeper summarises them again and the chart
//     cache reads its node anew.
//   - deleteBlock takes a block out of the aggregates without decoding it
//     (its row holds its count and exact sums; a block holds no wide value)
//     and deletes it, marking its times and counting one change, as the
//     delete trigger does for each of its readings.
//
// Each runs in the caller's transaction on `conn`. It locks the block's row
// first, as the archive's move locks what it moves (charts/archive.h), and
// updates one aggregate row of the node last, as the triggers do, so that
// the chart-level keeper, which locks the node's aggregate rows before it
// reads, sees the edit whole or not at all. The caller commits, or rolls
// back when one returns -1 (a deadlock with a move of the same times among
// them: nothing of it stays).
//
// Thread safety: plain functions; a connection is used by its borrower only.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>

// Moves the block of `node` that starts at `firstTime` back into rows of
// kiv.nodedata, deletes the block and marks its times in the node's
// aggregate rows. Returns the readings moved, 0 when the node has no such
// block (nothing changed), or -1 when the database failed or the block is
// damaged (the transaction then holds part of the work: roll it back).
// The session variable @kiv_server_agg is NULL afterwards in every case.
std::int64_t unarchiveBlock(MYSQL* conn, const std::string& node, std::int64_t firstTime);

// Takes the block of `node` that starts at `firstTime` out of the node's
// aggregates (its count and sums, one change, its times marked) and deletes
// it. Returns the readings it held, 0 when the node has no such block, or -1
// when the database failed (roll the transaction back).
std::int64_t deleteBlock(MYSQL* conn, const std::string& node, std::int64_t firstTime);

// Removes the archived readings of `node` older than `cutoff` in the
// caller's transaction, oldest block first, until `maxReadings` or more are
// gone: blocks wholly before the cutoff are deleted (deleteBlock; the first
// one whatever its size, so a call always gets on), and the block that
// holds the cutoff, if any, is put back into rows (unarchiveBlock), which
// the caller then deletes as rows. Returns the readings of the deleted
// blocks (those put back are not counted), or -1 when the database failed
// (roll the transaction back).
std::int64_t removeArchivedBefore(MYSQL* conn, const std::string& node, std::int64_t cutoff,
                                  std::int64_t maxReadings);
