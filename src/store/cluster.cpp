#include "store/cluster.h"

#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "store/names.h"
#include "util/digits.h"

namespace {

// The number in a name "ESP<n>", or -1.
long long numberOf(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "ESP") != 0 || name.size() > 21) return -1;
  if (!allDigits(std::string_view(name).substr(3))) return -1;
  long long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) n = n * 10 + (name[i] - '0');
  return n;
}

StoreOutcome noName() {
  return {StoreOutcome::Kind::unavailable, "registration not stored: database unavailable"};
}

}  // namespace

StoreOutcome registerNextName(SQLconnectPool& pool, std::int64_t createtime, std::string* name,
                              long long cap) {
  long long next = numberOf(nextNodeName(pool));
  if (next < 0) return noName();
  const auto capped = [cap](long long n) { return cap > 0 && n >= cap; };
  const StoreOutcome full = {StoreOutcome::Kind::conflict,
                             "registration refused: " + std::to_string(cap) +
                                 " nodes are registered, the most this server takes "
                                 "(registrationCap in config.txt)"};
  if (capped(next)) return full;
  // Two servers that just collided would otherwise go on in step: the
  // policy pauses at random between attempts.
  Retries retries(kRegistrationRetry);
  do {
    const std::string candidate = "ESP" + std::to_string(next);
    unsigned int code = 0;
    const StoreOutcome outcome = bindNodeName(pool, createtime, candidate, &code);
    if (outcome.kind != StoreOutcome::Kind::refused) {
      if (outcome.stored() && name != nullptr) *name = candidate;
      return outcome;
    }
    const long long counted = numberOf(nextNodeName(pool));
    if (counted < 0) return noName();
    // A duplicate key: the name is somebody's now. This node may not yet
    // have applied that registration, so the count can still be the old
    // one; the name after the refused one is then the next. A conflict
    // (another node's registration of it, or a deadlock with one) does not
    // say that the name was taken: skipping it would leave a gap when no
    // one else registers after, so it is tried again unless the count has
    // passed it.
    next = std::max(counted, code == ER_DUP_ENTRY ? next + 1 : next);
    if (capped(next)) return full;
  } while (retries.again());
  return noName();
}
