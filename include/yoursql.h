// The database layer's face: the connection pool and the data operations on
// the schema `kiv` under the names the system has always had, each a thin
// call into the module that does the work:
//   store/pool.h, store/lease.h, store/gate.h  the pool, the lease of one
//                                              connection, the operation gate
//   store/errors.h, store/statements.h        what answers mean, the one
//                                              retry policy, running statements
//   store/names.h, store/reset.h              names and registrations, reset
//   ingest/group_commit.h                     SQLWrite's INSERT
//   charts/series.h                           SQLGetData, the left report
// `isbusy` is the process-wide flag that these functions have always taken;
// the pool keeps a lock of its own, so the flag is not used.
//
// Thread safety: every function is safe to call from any worker thread at
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "json.h"
#include "store/errors.h"
#include "store/lease.h"
#include "store/pool.h"

// The flag that callers pass to the operations (unused: see above).
extern std::atomic<bool> isbusy;

// Inserts one reading from the entries receiveTime, Nodename, airPressure,
// lumen and humidity of `rec_c` (absent ones as empty text), as a batch of
// its own of the group commit (ingest/group_commit.h; the server's
// "/postData" goes through the group commit that app/services.h builds
// beside the pool, where readings posted at the same time share one
// multi-row INSERT), and returns once it is committed. Returns `refused` when the database rejects
// the row's content (an empty or non-numeric quantity, say) or the entry readingId is not a decimal
// number from 1 to 999999999999999999, and `unavailable` when the database cannot be reached or
// fails otherwise. When the link drops after the insert went out, the insert is repeated on a fresh
// link (for up to 10 s while the database is away) until the database says whether it holds the
// reading, so that `stored` and only `stored` means the row is there exactly
// once; "reading may not be stored" is the reply when it never says. A
// reading with a readingId that the same Nodename has already stored is
// answered `stored` and not stored again, so that a node may retry after
// such a reply.
StoreOutcome SQLWrite(SQLconnectPool& pool, Record rec_c, std::atomic<bool>& isbusy);

// Deletes every stored reading; registrations stay. Returns false when the
// database failed (nothing, or not everything, was deleted). On a Galera
// cluster it deletes the readings that arrived before the call in short
// batches, each tried again a bounded number of times when it loses a
// conflict with readings that other nodes store meanwhile.
bool SQLClear(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Returns "ESP" followed by the number of registrations, or the empty text
// when the count cannot be read (after a bounded number of attempts through
// transient conflicts). Registers nothing.
std::string SQLNewName(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Registers `name` with the time `createtime`. Returns `stored` when the row
// was inserted, `refused` when the name is taken already or another registration of it
// won a conflict (1062, 1213, 1317), and `unavailable` when the
// database cannot be reached or fails otherwise. A node that is not ready
// or a lock wait time-out is tried again a bounded number of times. When
// `error` is not null it receives the database's code of the last attempt
// (0 when stored): 1062 alone says that the name is somebody's; after a
// conflict the same name may still be free.
StoreOutcome SQLBindName(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::int64_t createtime,
                         std::string name, unsigned int* error = nullptr);

// Appends the arrival times and the values of the quantity `DATAname`
// (airPressure, lumen or humidity; any other name runs no statement) of
// every reading of `Nodename`, comma-separated, to the two texts. A failed
// statement appends nothing.
void SQLGetData(SQLconnectPool& pool, std::string DATAname, std::string Nodename,
                std::string& receiveTimeLists, std::string& dataLists, std::atomic<bool>& isbusy);

// Returns the registered names in the order the database gives them; none
// when there are none or the statement fails.
std::vector<std::string> SQLGetNodeNames(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Returns the registered names, each in double quotes, joined by ",";
// the empty text when there are none or the statement fails.
std::string SQLGetNodeNameList(SQLconnectPool& pool, std::atomic<bool>& isbusy);

// Returns the left status report: settings, node counts, life status,
// number of readings and averages per node. Failed statements leave their
// sections empty.
std::string GetstatusLeft(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::string SQLserverip,
                          std::string SQLserverPort, std::string serverPort);

// Returns the right status report: the registration time of ESP0, ESP1, ...
// up to the number of registrations. A failed count gives the header alone.
std::string GetstatusRight(SQLconnectPool& pool, std::atomic<bool>& isbusy, std::string SQLserverip,
                           std::string SQLserverPort, std::string serverPort);
