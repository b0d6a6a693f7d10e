// Chart series and the readings' upkeep: deleting readings by age.
//
// Thread safety: every function is safe to call from any worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yoursql.h"

// Deletes at most `maxRows` readings with receiveTime < `cutoffMs` in one
// short transaction. Returns the number deleted (0 when none is left), or -1
// when the database failed.
std::int64_t deleteReadingsBefore(SQLconnectPool& pool, std::int64_t cutoffMs, std::size_t maxRows);
