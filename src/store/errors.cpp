/*
 * Sorts database error codes into groups that callers can act on, and paces the repeats of a
 * failed operation, moving its lease to another server where the error calls for that.
 */
#include "store/errors.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <random>
#include <thread>

#include "store/lease.h"

bool isTransientConflict(unsigned int error) {
  return error == 1213 || error == 1047 || error == 1205 || error == 1317;
}

// Errors that mean the link to the database is gone (or never came up), so
// the connection must be opened anew before it can serve again.
bool isConnectionError(unsigned int code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

bool isContentError(unsigned int code) {
  switch (code) {
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_TRUNCATED_WRONG_VALUE:
    case WARN_DATA_TRUNCATED:
    case ER_DATA_TOO_LONG:
    case ER_BAD_NULL_ERROR:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_INVALID_CHARACTER_STRING:
    case ER_CANT_CREATE_GEOMETRY_OBJECT:
      return true;
    default:
      return false;
  }
}

// The policy's attempts include the first run: with 3, this returns true twice, after pauses of
// one step and then two, each plus a random part below the jitter.
bool Retries::again() {
  if (repeats_ + 1 >= policy_.attempts) return false;
  ++repeats_;
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto pause = policy_.step * repeats_;
  if (policy_.jitter.count() > 0)
    pause += std::chrono::microseconds(jitter() % static_cast<unsigned>(policy_.jitter.count()));
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return true;
}

bool Retries::again(ConnectionLease& lease, unsigned int code) {
  // Checked before notReady, so that a failure with no attempt left does not move the pool to
  // another server.
  if (repeats_ + 1 >= policy_.attempts) return false;
  if (code == ER_UNKNOWN_COM_ERROR) lease.notReady();
  return again();
}
