// What the database's answers mean: a row stored or not, a link gone, a
// refusal for the row's content, a transient conflict of a cluster; and the
// one retry policy for transient conflicts that every operation uses.
//
// Thread safety: plain functions; the pauses sleep the calling thread only.
#pragma once

#include <mysql.h>

#include <chrono>
#include <string>

class ConnectionLease;

// What became of a statement that stores data.
struct StoreOutcome {
  // `conflict`: a key (a batch key, a node's readingId) already names
  // other data; nothing was stored.
  enum class Kind { stored, refused, unavailable, conflict };
  Kind kind = Kind::unavailable;
  // One line for the client when not stored.
  std::string reason;
  bool stored() const { return kind == Kind::stored; }
  // Returns the reply's status: 200, 400 refused, 409 conflict, 503.
  int status() const {
    switch (kind) {
      case Kind::stored:
        return 200;
      case Kind::refused:
        return 400;
      case Kind::conflict:
        return 409;
      case Kind::unavailable:
        break;
    }
    return 503;
  }
};

// Returns whether a client error code means the link to the database is
// gone (or never came up), so the connection must be opened anew.
bool isConnectionError(unsigned int code);

// Returns whether `code` is a refusal of a row for what it holds (strict
// mode's refusals of an empty or non-numeric quantity, say).
bool isContentError(unsigned int code);

// Returns whether `error`, a MySQL error code, is a transient refusal of a
// database cluster that another attempt of the same transaction can get
// past: 1213 (deadlock, or a write set that lost certification), 1047 (the
// node is not ready, e.g. while it rejoins), 1205 (lock wait time-out) and
// 1317 (a statement interrupted, as a cluster node interrupts one that
// conflicts with a write set of another node). In each case the database
// rolled the transaction back: nothing of it is stored.
bool isTransientConflict(unsigned int error);

// The one retry policy for transient conflicts (isTransientConflict, and
// for registrations a name that another server took meanwhile): how many
// attempts an operation makes in all, and the pause before its n-th repeat,
// n times `step` plus up to `jitter` at random, so that two servers that
// collided do not collide again in step. Each kind of operation has its own
// row below.
struct RetryPolicy {
  int attempts;
  std::chrono::microseconds step;
  std::chrono::microseconds jitter;
};

// A statement of an operation (the reads and writes of store/ and charts/):
// 6 repeats.
inline constexpr RetryPolicy kStatementRetry{7, std::chrono::milliseconds(15),
                                             std::chrono::milliseconds(15)};
// One INSERT of the group commit, a batch of posted readings or one of them.
inline constexpr RetryPolicy kReadingRetry{4, std::chrono::milliseconds(5),
                                           std::chrono::microseconds(0)};
// The transaction of a /postBatch upload.
inline constexpr RetryPolicy kBatchRetry{5, std::chrono::milliseconds(10),
                                         std::chrono::microseconds(0)};
// A registration's name, tried anew while other servers take names: many
// short attempts.
inline constexpr RetryPolicy kRegistrationRetry{64, std::chrono::microseconds(0),
                                                std::chrono::microseconds(4000)};

// The attempts of one operation under a policy.
class Retries {
 public:
  explicit Retries(const RetryPolicy& policy) : policy_(policy) {}

  // Counts a failed attempt. Returns true, having paused, when the policy
  // allows another one; false when the attempts are used up.
  bool again();

  // As again(), after a transient conflict with code `code` on `lease`: a
  // cluster node that is not ready (1047) is left for another server first,
  // when the pool has one.
  bool again(ConnectionLease& lease, unsigned int code);

  // The repeats so far.
  int repeats() const { return repeats_; }

 private:
  const RetryPolicy policy_;
  int repeats_ = 0;
};
