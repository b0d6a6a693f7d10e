// Several servers on one database cluster (MariaDB Galera): the database
// servers to fall back on, and registration names that stay unique when
// servers on different nodes register at once.
//
// Thread safety: every function is safe to call from any worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "json.h"
#include "store/statements.h"

// (The `SQLfailover` list itself is read by config/settings.h.)

// Registers the next node name at time `createtime`: "ESP" followed by the
// number of registrations. When the insert is refused because another
// server registered that name first (a duplicate key), the next name is
// taken: the number of registrations read again, or one more than the
// refused name when the count has not yet caught up; when it lost a
// conflict (a write set that lost certification, a deadlock), the same name
// is tried again unless the count has passed it. A bounded number of
// attempts in all. Returns `stored` with the
// name in `name` (when not null), or `unavailable` when the database could
// not be reached or no attempt succeeded. With `cap` > 0, a name whose
// number is `cap` or more is not registered: `conflict` with a reason that
// says the cap is reached.
StoreOutcome registerNextName(SQLconnectPool& pool, std::int64_t createtime,
                              std::string* name = nullptr, long long cap = 0);
