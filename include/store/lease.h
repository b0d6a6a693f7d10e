// A borrowed connection of the pool, given back when the lease ends.
//
// Thread safety: a lease belongs to the thread that made it.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <string>

#include "store/pool.h"

// How long an operation waits for a place at the operation gate before it
// gives up as if the database were unreachable: with the database frozen,
// the operations inside hold their places until their time-outs, and the
// callers behind them would otherwise queue for as long as it stays frozen.
inline constexpr std::chrono::milliseconds kLeaseWait{3000};

// A borrowed connection: given back when the lease ends. Move-only.
//
// A lease first waits at the pool's operation gate, so that however many
// HTTP connections the server serves, at most kOperationsAtOnce operations
// borrow at a time and the pool grows no further than that needs. Lock
// order: the registration lock, then the gate, then the pool lock. One
// thread must not hold more leases at once than the gate has places.
//
// The wait at the gate lasts at most kLeaseWait. A lease that got no place
// is not admitted: it holds a handle of its own that was never connected, so
// every statement on it fails at once with CR_SERVER_GONE_ERROR (as on a
// dropped link, having sent nothing), reopen() leaves it so, and nothing of
// the pool is taken.
class ConnectionLease {
 public:
  explicit ConnectionLease(SQLconnectPool& pool);
  // The same; `isbusy` is the process-wide flag, left for the callers that
  // pass it: the pool's own lock is taken instead.
  ConnectionLease(SQLconnectPool& pool, std::atomic<bool>& isbusy);
  ~ConnectionLease();
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ConnectionLease& operator=(ConnectionLease&&) = delete;

  MYSQL* get() const { return connection_; }

  // Returns the pool the lease borrows from (null after a move).
  SQLconnectPool* pool() const { return pool_; }

  // Returns whether the lease got a place at the gate and a pooled
  // connection.
  bool admitted() const { return admitted_; }

  // Opens the lease's connection anew after the database dropped it; does
  // nothing for a lease that was not admitted.
  void reopen();

  // After a "not ready" answer: opens the connection anew on another server
  // when the pool has one; returns whether it did.
  bool notReady();

  // Returns the statement `sql` prepared on the lease's connection, as
  // SQLconnectPool::preparedStatement does. The statement stays the pool's.
  MYSQL_STMT* prepared(const std::string& sql, unsigned int& error);

 private:
  SQLconnectPool* pool_;
  MYSQL* connection_;
  bool admitted_ = false;
};

// A place among the heavy reads, taken before the read's lease (lock order:
// this gate, then the operation gate) and given back when it ends. Neither
// copied nor moved.
class HeavyReadPlace {
 public:
  // Waits up to `wait` for a place at the pool's heavy-read gate.
  explicit HeavyReadPlace(SQLconnectPool& pool, std::chrono::milliseconds wait = kHeavyReadWait)
      : gate_(pool.heavyReads()), admitted_(gate_.enterWithin(wait)) {}
  ~HeavyReadPlace() {
    if (admitted_) gate_.leave();
  }
  HeavyReadPlace(const HeavyReadPlace&) = delete;
  HeavyReadPlace& operator=(const HeavyReadPlace&) = delete;

  // Returns whether a place was taken; without one the read must not run.
  bool admitted() const { return admitted_; }

 private:
  OperationGate& gate_;
  const bool admitted_;
};
