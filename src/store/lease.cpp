#include "store/lease.h"

#include <errmsg.h>

namespace {

// A handle that was never connected, for a lease without a place: every
// statement on it fails with CR_SERVER_GONE_ERROR before anything is sent.
MYSQL* refusalHandle() { return mysql_init(nullptr); }

}  // namespace

ConnectionLease::ConnectionLease(SQLconnectPool& pool, std::atomic<bool>&)
    : ConnectionLease(pool) {}

ConnectionLease::ConnectionLease(SQLconnectPool& pool) : pool_(&pool), connection_(nullptr) {
  if (!pool.operations().enterWithin(kLeaseWait)) {
    connection_ = refusalHandle();
    if (connection_ != nullptr) return;
    // Without memory for even a bare handle, wait for a place after all:
    // a null handle must never reach a statement.
    pool.operations().enter();
  }
  try {
    connection_ = pool.applySQLConnect();
    // A link to a server the pool has moved away from (or not yet back to).
    if (pool.elsewhere(connection_)) connection_ = pool.reopenSQLConnect(connection_);
  } catch (...) {
    // Out of memory: no destructor runs for this lease, so its connection
    // and its place at the gate are given back here.
    if (connection_ != nullptr) pool.unapplySQLConnect(connection_);
    pool.operations().leave();
    throw;
  }
  admitted_ = true;
}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(other.pool_), connection_(other.connection_), admitted_(other.admitted_) {
  other.pool_ = nullptr;
  other.connection_ = nullptr;
}

ConnectionLease::~ConnectionLease() {
  if (pool_ == nullptr) return;
  if (!admitted_) {
    mysql_close(connection_);
    return;
  }
  pool_->unapplySQLConnect(connection_);
  pool_->operations().leave();
}

MYSQL_STMT* ConnectionLease::prepared(const std::string& sql, unsigned int& error) {
  if (!admitted_) {
    error = CR_SERVER_GONE_ERROR;
    return nullptr;
  }
  return pool_->preparedStatement(connection_, sql, error);
}

void ConnectionLease::reopen() {
  if (admitted_) connection_ = pool_->reopenSQLConnect(connection_);
}

bool ConnectionLease::notReady() {
  if (!admitted_ || !pool_->notReady(connection_)) return false;
  reopen();
  return true;
}
