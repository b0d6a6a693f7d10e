// Node names and registrations in kiv.nodestatus: the next name, a
// registration of one name, the registered names, and the report of their
// registration times (the right status report).
//
// Thread safety: safe to call from any thread; each call borrows one
// connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/errors.h"
#include "store/pool.h"

// Returns "ESP" followed by the number of registrations, or the empty text
// when the count cannot be read (after the attempts kStatementRetry allows
// through transient conflicts). Registers nothing.
std::string nextNodeName(SQLconnectPool& pool);

// Registers `name` with the time `createtime`. Returns `stored` when the row
// was inserted, `refused` when the name is taken already or another
// registration of it won a conflict (1062, 1213, 1317), and `unavailable`
// when the database cannot be reached or fails otherwise. A node that is
// not ready or a lock wait time-out is tried again as kStatementRetry
// allows. When `error` is not null it receives the database's code of the
// last attempt (0 when stored): 1062 alone says that the name is
// somebody's; after a conflict the same name may still be free.
StoreOutcome bindNodeName(SQLconnectPool& pool, std::int64_t createtime, std::string name,
                          unsigned int* error = nullptr);

// Returns the registered names in the order the database gives them; none
// when there are none or the statement fails.
std::vector<std::string> nodeNames(SQLconnectPool& pool);

// Returns the registered names, each in double quotes, joined by ",";
// the empty text when there are none or the statement fails.
std::string nodeNameList(SQLconnectPool& pool);

// Returns the right status report: the registration time of ESP0, ESP1, ...
// up to the number of registrations. A failed count gives the header alone.
std::string registrationReport(SQLconnectPool& pool);
